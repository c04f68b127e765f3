// The stub's owned Windows objects. install_stub shares no code with the
// browser, so it keeps this small owner of its own, with the browser's names
// (is_valid, Get, Set, Take, Close, Receive).
//
// Each traits type's CloseOrReport returns whether the system closed the
// object: Close() hands that answer to a caller that asks, the destructor
// drops it.
#ifndef INSTALLER_SCOPED_HANDLE_H_
#define INSTALLER_SCOPED_HANDLE_H_

#include <windows.h>

namespace installer {

template <typename Traits>
class GenericScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  GenericScopedHandle() = default;
  explicit GenericScopedHandle(Handle handle) : handle_(handle) {}
  GenericScopedHandle(const GenericScopedHandle&) = delete;
  GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;
  ~GenericScopedHandle() { Close(); }

  bool is_valid() const { return Traits::IsHandleValid(handle_); }
  Handle Get() const { return handle_; }

  void Set(Handle handle) {
    Close();
    handle_ = handle;
  }
  // Gives up ownership without closing.
  [[nodiscard]] Handle Take() {
    const Handle handle = handle_;
    handle_ = Handle();
    return handle;
  }
  // Closes now; true when there was nothing to close or closing worked.
  bool Close() {
    const bool closed = !is_valid() || Traits::CloseOrReport(handle_);
    handle_ = Handle();
    return closed;
  }
  // For a call that returns the object through a pointer.
  [[nodiscard]] Handle* Receive() {
    Close();
    return &handle_;
  }

 private:
  Handle handle_ = Handle();
};

// Kernel handles; both NULL and INVALID_HANDLE_VALUE mean none.
struct HandleTraits {
  using Handle = HANDLE;
  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }
  static bool CloseOrReport(HANDLE handle) { return ::CloseHandle(handle) != FALSE; }
};
using ScopedHandle = GenericScopedHandle<HandleTraits>;

// Memory that the system allocated with LocalAlloc; POINTER is the pointer
// type it hands out.
template <typename Pointer>
struct LocalAllocTraits {
  using Handle = Pointer;
  static bool IsHandleValid(Pointer pointer) { return pointer != nullptr; }
  static bool CloseOrReport(Pointer pointer) {
    return ::LocalFree(reinterpret_cast<HLOCAL>(pointer)) == nullptr;
  }
};
template <typename Pointer>
using ScopedLocalAlloc = GenericScopedHandle<LocalAllocTraits<Pointer>>;

// An open registry key.
struct RegKeyTraits {
  using Handle = HKEY;
  static bool IsHandleValid(HKEY key) { return key != nullptr; }
  static bool CloseOrReport(HKEY key) { return ::RegCloseKey(key) == ERROR_SUCCESS; }
};
using ScopedRegKey = GenericScopedHandle<RegKeyTraits>;

// A block of the process heap.
struct HeapBlockTraits {
  using Handle = void*;
  static bool IsHandleValid(void* block) { return block != nullptr; }
  static bool CloseOrReport(void* block) { return ::HeapFree(::GetProcessHeap(), 0, block); }
};
using ScopedHeapBlock = GenericScopedHandle<HeapBlockTraits>;

}  // namespace installer

#endif  // INSTALLER_SCOPED_HANDLE_H_
