// The sandboxed child's own view of how far it has lowered itself. Owned by
// the target services; read by the interceptors, which may run on any thread
// and during the loader, so it is constant-initialised and lock-free.
#ifndef SANDBOX_WIN_SRC_TARGET_PROCESS_STATE_H_
#define SANDBOX_WIN_SRC_TARGET_PROCESS_STATE_H_

#include <atomic>

namespace sandbox {

enum class ProcessStateValue : int {
  kNone = 0,
  kInitCalled = 1,
  kRevertedToSelf = 2,
  kLowered = 3,
};

class ProcessState {
 public:
  constexpr ProcessState() = default;
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  ProcessStateValue value() const {
    return static_cast<ProcessStateValue>(value_.load(std::memory_order_acquire));
  }
  bool InitCalled() const { return value() >= ProcessStateValue::kInitCalled; }
  bool RevertedToSelf() const { return value() >= ProcessStateValue::kRevertedToSelf; }

  // Moves forward only: a later call never undoes a step.
  void Advance(ProcessStateValue to) {
    int current = value_.load(std::memory_order_relaxed);
    while (
        current < static_cast<int>(to) &&
        !value_.compare_exchange_weak(current, static_cast<int>(to), std::memory_order_acq_rel)) {
    }
  }

 private:
  std::atomic<int> value_{0};
};

struct TargetState {
  ProcessState process_state;
  // False once the handle closer has closed the Windows subsystem's ports.
  std::atomic<bool> csrss_connected{true};
};

// The one instance of this process.
inline constinit TargetState g_target_state;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_PROCESS_STATE_H_
