#ifndef KESTREL_UTIL_STOPPABLE_H_
#define KESTREL_UTIL_STOPPABLE_H_

namespace kestrel {

// A background service the crash handler starts and stops; it knows nothing
// else about it.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Start() = 0;
  // Returns once the service's thread has ended.
  virtual void Stop() = 0;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_STOPPABLE_H_
