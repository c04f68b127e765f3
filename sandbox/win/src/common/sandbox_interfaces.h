// The record through which the executable hands its sandbox to the main
// library: at most one of the two pointers is set.
#ifndef SANDBOX_WIN_SRC_COMMON_SANDBOX_INTERFACES_H_
#define SANDBOX_WIN_SRC_COMMON_SANDBOX_INTERFACES_H_

namespace sandbox {

class BrokerServices;
class TargetServices;

struct SandboxInterfaces {
  BrokerServices* broker_services = nullptr;
  TargetServices* target_services = nullptr;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_SANDBOX_INTERFACES_H_
