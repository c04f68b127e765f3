// Owned operating-system resources: one owner template for every kind, each
// kind described by a traits type. Kernel handles are closed through the
// process-wide handle verifier; nothing else calls the system's CloseHandle.
//
// A traits type names what happens when the system refuses to close:
//   CloseOrDie(h)  the failure is a broken invariant (a handle closed twice or
//                  never ours) and stops the process;
//   CloseOrLog(h)  the failure is logged with the system error, the
//                  resource is given up, and false is returned.
// It defines exactly one of the two, plus Handle, IsHandleValid and NullHandle.
#ifndef BASE_WIN_SCOPED_HANDLE_H_
#define BASE_WIN_SCOPED_HANDLE_H_

#include <windows.h>

#include <cstdint>
#include <utility>

namespace base::win {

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
  Handle Get() const { return handle_; }

  // Closes what is held and owns HANDLE instead; a value the traits call
  // invalid is not kept.
  void Set(Handle handle) {
    if (handle == handle_) return;
    Close();
    if (Traits::IsHandleValid(handle)) handle_ = handle;
  }
  // Gives up ownership without closing.
  [[nodiscard]] Handle Take() { return std::exchange(handle_, Traits::NullHandle()); }
  // True when nothing was held or the system closed it.
  bool Close() {
    const bool closed = !Traits::IsHandleValid(handle_) || CloseHeld(handle_);
    handle_ = Traits::NullHandle();
    return closed;
  }
  // For a call that returns the resource through a pointer: closes what is
  // held and hands out the slot to write into.
  [[nodiscard]] Handle* Receive() {
    Close();
    return &handle_;
  }

 private:
  static bool CloseHeld(Handle handle) {
    constexpr bool kDies = requires { Traits::CloseOrDie(handle); };
    constexpr bool kLogs = requires { Traits::CloseOrLog(handle); };
    static_assert(kDies != kLogs, "traits define exactly one of CloseOrDie and CloseOrLog");
    if constexpr (kDies) {
      Traits::CloseOrDie(handle);
      return true;
    } else {
      return Traits::CloseOrLog(handle);
    }
  }

  Handle handle_ = Traits::NullHandle();
};

// Kernel handles. Null, INVALID_HANDLE_VALUE and the other pseudo-handles are
// never closed.
struct HandleTraits {
  using Handle = HANDLE;
  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr &&
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) < 0xFFFFFFF4u;
  }
  static HANDLE NullHandle() { return nullptr; }
  static void CloseOrDie(HANDLE handle);
};

using ScopedHandle = GenericScopedHandle<HandleTraits>;

// Duplicates a handle of this process with the same access; invalid on failure.
ScopedHandle DuplicateOwnHandle(HANDLE handle, bool inheritable = false);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_H_
