// A dispatcher for the IPC tests: the two ping calls and a few test-only
// calls that report what the broker received.
#ifndef SANDBOX_WIN_SRC_TEST_IPC_TEST_DISPATCHER_H_
#define SANDBOX_WIN_SRC_TEST_IPC_TEST_DISPATCHER_H_

#include <windows.h>

#include <atomic>
#include <functional>

#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"

namespace sandbox {

// Test-only tags, beyond every real service.
constexpr IpcTag kTestEchoCall = static_cast<IpcTag>(100);      // S U P B
constexpr IpcTag kTestBlockingCall = static_cast<IpcTag>(101);  // U
constexpr IpcTag kTestStringCall = static_cast<IpcTag>(102);    // S: answers its length

class IpcTestDispatcher : public Dispatcher {
 public:
  IpcTestDispatcher();

  // kTestBlockingCall signals `entered` and waits for `gate` (manual reset).
  base::win::ScopedHandle entered;
  base::win::ScopedHandle gate;
  std::atomic<int> calls{0};
  std::atomic<int> in_blocking_call{0};
  std::atomic<int> most_in_blocking_call{0};
  // Runs inside kTestEchoCall before the arguments are read.
  std::function<void()> during_echo;

 private:
  static bool Ping1(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool Ping2(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool Echo(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool StringLength(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool Blocking(Dispatcher* self, RequestContext* context, IpcArgs* args);
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TEST_IPC_TEST_DISPATCHER_H_
