// The stub's owned Windows objects. install_stub shares no code with the
// browser, so it keeps these few of its own.
#ifndef INSTALLER_SCOPED_HANDLE_H_
#define INSTALLER_SCOPED_HANDLE_H_

#include <windows.h>

namespace installer {

// Owns a kernel handle; both NULL and INVALID_HANDLE_VALUE mean none.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  bool is_valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

  void Set(HANDLE handle) {
    Close();
    handle_ = handle;
  }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closes now; true when there was nothing to close or closing worked.
  bool Close() {
    if (!is_valid()) {
      handle_ = nullptr;
      return true;
    }
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = nullptr;
    return closed != FALSE;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Owns memory that the system allocated with LocalAlloc.
template <typename T>
class ScopedLocalAlloc {
 public:
  ScopedLocalAlloc() = default;
  explicit ScopedLocalAlloc(T pointer) : pointer_(pointer) {}
  ScopedLocalAlloc(const ScopedLocalAlloc&) = delete;
  ScopedLocalAlloc& operator=(const ScopedLocalAlloc&) = delete;
  ~ScopedLocalAlloc() { Reset(); }

  T get() const { return pointer_; }
  T* Receive() {
    Reset();
    return &pointer_;
  }
  void Reset() {
    if (pointer_) ::LocalFree(reinterpret_cast<HLOCAL>(pointer_));
    pointer_ = nullptr;
  }

 private:
  T pointer_ = nullptr;
};

// Owns an open registry key.
class ScopedRegKey {
 public:
  ScopedRegKey() = default;
  ScopedRegKey(const ScopedRegKey&) = delete;
  ScopedRegKey& operator=(const ScopedRegKey&) = delete;
  ~ScopedRegKey() {
    if (key_) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* Receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// Owns a block of the process heap.
class ScopedHeapBlock {
 public:
  explicit ScopedHeapBlock(SIZE_T size) : block_(::HeapAlloc(::GetProcessHeap(), 0, size)) {}
  ScopedHeapBlock(const ScopedHeapBlock&) = delete;
  ScopedHeapBlock& operator=(const ScopedHeapBlock&) = delete;
  ~ScopedHeapBlock() {
    if (block_) ::HeapFree(::GetProcessHeap(), 0, block_);
  }
  void* get() const { return block_; }

 private:
  void* block_;
};

}  // namespace installer

#endif  // INSTALLER_SCOPED_HANDLE_H_
