// Owned Windows handles. Every handle the program owns is closed through the
// process-wide handle verifier; nothing else calls the system's CloseHandle.
#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

#include <cstdint>
#include <utility>

namespace base::win {

struct HandleTraits {
  using Handle = HANDLE;
  // Null, INVALID_HANDLE_VALUE and the other pseudo-handles are never closed.
  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr &&
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) < 0xFFFFFFF4u;
  }
  static HANDLE NullHandle() { return nullptr; }
  static bool CloseHandle(HANDLE handle);
};

template <typename Traits>
class GenericScopedHandle {
 public:
  using Handle = typename Traits::Handle;

  GenericScopedHandle() = default;
  explicit GenericScopedHandle(Handle handle) { Set(handle); }
  GenericScopedHandle(GenericScopedHandle&& other) noexcept : handle_(other.Take()) {}
  GenericScopedHandle& operator=(GenericScopedHandle&& other) noexcept {
    if (this != &other) Set(other.Take());
    return *this;
  }
  GenericScopedHandle(const GenericScopedHandle&) = delete;
  GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;
  ~GenericScopedHandle() { Close(); }

  bool is_valid() const { return Traits::IsHandleValid(handle_); }
  bool IsValid() const { return is_valid(); }
  explicit operator bool() const { return is_valid(); }

  void Set(Handle handle) {
    if (handle == handle_) return;
    Close();
    if (Traits::IsHandleValid(handle)) handle_ = handle;
  }
  Handle Get() const { return handle_; }
  Handle get() const { return handle_; }
  // Gives up ownership without closing.
  [[nodiscard]] Handle Take() { return std::exchange(handle_, Traits::NullHandle()); }
  [[nodiscard]] Handle release() { return Take(); }
  void Close() {
    if (Traits::IsHandleValid(handle_)) Traits::CloseHandle(handle_);
    handle_ = Traits::NullHandle();
  }
  void reset(Handle handle = Traits::NullHandle()) { Set(handle); }

 private:
  Handle handle_ = Traits::NullHandle();
};

using ScopedHandle = GenericScopedHandle<HandleTraits>;

// Duplicates a handle of this process with the same access; invalid on failure.
ScopedHandle DuplicateOwnHandle(HANDLE handle, bool inheritable = false);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
