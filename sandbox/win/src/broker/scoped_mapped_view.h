// An owned view of a file mapping.
#ifndef SANDBOX_WIN_SRC_BROKER_SCOPED_MAPPED_VIEW_H_
#define SANDBOX_WIN_SRC_BROKER_SCOPED_MAPPED_VIEW_H_

#include <windows.h>

#include <utility>

namespace sandbox {

// Owns a single mapped view and unmaps it on destruction. It can be moved but not copied, so two
// objects do not unmap the same address.
class ScopedMappedView {
 public:
  ScopedMappedView() = default;
  explicit ScopedMappedView(void* address) : address_(address) {}
  ScopedMappedView(ScopedMappedView&& other) noexcept : address_(other.Take()) {}
  ScopedMappedView& operator=(ScopedMappedView&& other) noexcept {
    // Take empties OTHER before Reset unmaps the old view.
    if (this != &other) Reset(other.Take());
    return *this;
  }
  ~ScopedMappedView() { Reset(); }

  void* get() const { return address_; }
  bool is_valid() const { return address_ != nullptr; }
  [[nodiscard]] void* Take() { return std::exchange(address_, nullptr); }
  // ADDRESS must not be the view already held, because that one is unmapped first.
  void Reset(void* address = nullptr) {
    if (address_) ::UnmapViewOfFile(address_);
    address_ = address;
  }

 private:
  void* address_ = nullptr;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_SCOPED_MAPPED_VIEW_H_
