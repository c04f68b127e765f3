// Kept apart from the planning: the dispatcher's and the target process's
// headers each define the IPC area constants.
#include "sandbox/win/src/child_interception_setup.h"

#include "sandbox/win/src/config_base.h"
#include "sandbox/win/src/interception.h"
#include "sandbox/win/src/nt_function_table.h"
#include "sandbox/win/src/target_process.h"
#include "sandbox/win/src/target_variables.h"
#include "sandbox/win/src/wine_file_refusal.h"

namespace sandbox {

SandboxResult SetupChildInterceptions(Dispatcher& dispatcher, ConfigBase& config,
                                      TargetProcess& target, DWORD* last_error) {
  InterceptionPlan plan(target.process());
  // A planning failure returns before this function has written anything to last_error, unlike the
  // steps below.
  if (const SandboxResult result = PlanChildInterceptions(dispatcher, config, &plan);
      result != kOk) {
    return result;
  }
  ::SetLastError(ERROR_SUCCESS);
  // The last error was cleared just above, so a failure that sets none reports ERROR_SUCCESS and
  // not a stale code.
  if (const SandboxResult result = plan.InstallInterceptions(); result != kOk) {
    *last_error = ::GetLastError();
    return result;
  }

  FillNtFunctionTable(g_nt_function_table);
  // The table is passed both as the variable to write and as the source of its bytes, so it must
  // be filled first.
  if (target.WriteVariable(g_nt_function_table, g_nt_function_table, sizeof(g_nt_function_table),
                           last_error) != kOk) {
    return kNtdllTableFailed;
  }
  // The value is written even when it is 0.
  const uint32_t refusal = WineFileRefusalFor(config.GetLockdownTokenLevel());
  return target.WriteVariable(&g_wine_file_refusal, &refusal, sizeof(refusal), last_error);
}

}  // namespace sandbox
