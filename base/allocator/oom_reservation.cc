/*
 * Keeps at most one block of reserved, uncommitted address space in an atomic pointer until it is
 * released.
 */
#include "base/allocator/oom_reservation.h"

#include <windows.h>

#include <atomic>

namespace base::allocator {
namespace {
std::atomic<void*> g_reservation{nullptr};
}  // namespace

void ReserveAddressSpaceForOom(size_t bytes) {
  if (g_reservation.load()) return;
  void* reserved = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
  void* expected = nullptr;
  // A thread that loses the race to store its block frees it.
  if (reserved && !g_reservation.compare_exchange_strong(expected, reserved))
    ::VirtualFree(reserved, 0, MEM_RELEASE);
}

bool ReleaseReservation() {
  // The exchange hands the block to one caller, so it is freed once.
  void* reserved = g_reservation.exchange(nullptr);
  return reserved && ::VirtualFree(reserved, 0, MEM_RELEASE);
}

}  // namespace base::allocator
