// Address space held back so that, when memory runs out, releasing it lets
// the failing allocation (and the crash report after it) succeed once more.
#ifndef BASE_ALLOCATOR_OOM_RESERVATION_H_
#define BASE_ALLOCATOR_OOM_RESERVATION_H_

#include <cstddef>

namespace base::allocator {

inline constexpr size_t kDefaultOomReservationBytes = 256u << 20;

// Reserves the address space once; later calls do nothing.
void ReserveAddressSpaceForOom(size_t bytes = kDefaultOomReservationBytes);
// Whether a reservation existed and has now been released.
bool ReleaseReservation();

}  // namespace base::allocator

#endif  // BASE_ALLOCATOR_OOM_RESERVATION_H_
