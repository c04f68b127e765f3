// Calls slot SLOT of OBJECT's function table the way code built by another
// compiler does (the main library, say): the object pointer first, then the
// arguments. Tests of published tables go through it to check their order.
#ifndef TESTING_SUPPORT_CALL_SLOT_H_
#define TESTING_SUPPORT_CALL_SLOT_H_

#include <cstddef>

namespace testing_support {

template <typename R, typename Object, typename... Args>
R CallSlot(Object* object, size_t slot, Args... args) {
  void** table = *reinterpret_cast<void***>(object);
  using Function = R (*)(Object*, Args...);
  return reinterpret_cast<Function>(table[slot])(object, args...);
}

}  // namespace testing_support

#endif  // TESTING_SUPPORT_CALL_SLOT_H_
