// Access to fields that live in memory other processes map and write: every
// read and write is atomic, so a field being changed elsewhere is never seen
// torn.
#ifndef BASE_METRICS_SHARED_MEMORY_ACCESS_H_
#define BASE_METRICS_SHARED_MEMORY_ACCESS_H_

#include <atomic>

namespace base::metrics_internal {

template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

template <typename T>
T Load(const T& value) {
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_acquire);
}

template <typename T>
bool CompareExchange(T& value, T expected, T desired) {
  return std::atomic_ref<T>(value).compare_exchange_strong(expected, desired,
                                                           std::memory_order_acq_rel);
}

}  // namespace base::metrics_internal

#endif  // BASE_METRICS_SHARED_MEMORY_ACCESS_H_
