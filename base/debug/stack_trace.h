// The calling thread's return addresses, printed as module+offset.
#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

#include <cstddef>
#include <string>

namespace base::debug {

class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 250;

  StackTrace();
  StackTrace(const void* const* frames, size_t count);

  const void* const* frames() const { return frames_; }
  size_t count() const { return count_; }
  std::string ToString() const;

 private:
  const void* frames_[kMaxFrames];
  size_t count_ = 0;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
