// A scope of at-exit callbacks: the newest scope is current; destroying it
// runs its callbacks newest first and makes the previous scope current again.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <functional>
#include <mutex>
#include <vector>

namespace base {

class AtExitManager {
 public:
  using Callback = std::function<void()>;

  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  ~AtExitManager();

  static void RegisterCallback(Callback callback);
  static void ProcessCallbacksNow();

 private:
  std::mutex lock_;
  std::vector<Callback> stack_;
  AtExitManager* next_manager_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
