// Pseudo-handles (the current process and thread, INVALID_HANDLE_VALUE and
// their kin) are the top twelve 32-bit values; they are never closed or shared.
#ifndef BASE_WIN_PSEUDO_HANDLE_H_
#define BASE_WIN_PSEUDO_HANDLE_H_

#include <windows.h>

#include <cstdint>

namespace base::win {

inline bool IsPseudoHandle(HANDLE handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)) >= 0xFFFFFFF4u;
}

}  // namespace base::win

#endif  // BASE_WIN_PSEUDO_HANDLE_H_
