/*
 * Chooses which calls of a suspended child get intercepted, patches the child accordingly and then
 * hands it two variables. PlanChildInterceptions just fills the plan; SetupChildInterceptions
 * calls it, installs the result and afterwards writes the table of ntdll functions and the refusal
 * value for the lockdown token level. The first failing step ends the setup with a result code,
 * and the steps before it are not undone here.
 */
#include "sandbox/win/src/broker/child_interception_setup.h"

#include "sandbox/win/src/broker/target_process.h"
#include "sandbox/win/src/broker/wine_file_refusal.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/common/ipc_dispatcher.h"
#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/nt_function_table.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/config/config_base.h"

namespace sandbox {
namespace {

struct BaseInterception {
  const char* function;
  InterceptorId id;
};
constexpr BaseInterception kBaseInterceptions[] = {
    {"NtSetInformationThread", kSetInformationThreadId},
    {"NtOpenThreadToken", kOpenThreadTokenId},
    {"NtOpenThreadTokenEx", kOpenThreadTokenExId},
    {"NtOpenThread", kOpenThreadId},
    {"NtOpenProcess", kOpenProcessId},
    {"NtOpenProcessToken", kOpenProcessTokenId},
    {"NtOpenProcessTokenEx", kOpenProcessTokenExId},
};

}  // namespace

SandboxResult PlanChildInterceptions(Dispatcher& dispatcher, ConfigBase& config,
                                     InterceptionPlan* plan) {
  const PolicyBlock* policy = config.policy();
  for (size_t tag = 0; tag < kMaxServiceCount; ++tag) {
    // A null policy skips all tags, which leaves such a child with the unloads and the base
    // patches. A tag without a rule list is skipped too, so its calls get no interception from the
    // dispatcher.
    if (!policy || !policy->List(static_cast<IpcTag>(tag))) continue;
    if (!dispatcher.RegisterInterceptions(plan, static_cast<IpcTag>(tag))) {
      return kInterceptionServiceFailed;
    }
  }
  for (const std::wstring& module : config.dlls_to_unload()) plan->AddModuleUnload(module.c_str());
  for (const BaseInterception& base : kBaseInterceptions) {
    if (!plan->AddStubPatch(L"ntdll.dll", base.function, kServiceStubPatch, base.id)) {
      return kBaseInterceptionsFailed;
    }
  }
  if (!AddWineRefusalInterceptions(plan, config.GetLockdownTokenLevel())) {
    return kBaseInterceptionsFailed;
  }
  if (!config.is_csrss_connected() &&
      !plan->AddStubPatch(L"kernel32.dll", "CreateThread", kExportRedirect, kCreateThreadId)) {
    return kBaseInterceptionsFailed;
  }
  return kOk;
}

SandboxResult SetupChildInterceptions(Dispatcher& dispatcher, ConfigBase& config,
                                      TargetProcess& target, DWORD* last_error) {
  InterceptionPlan plan(target.process());
  if (const SandboxResult result = PlanChildInterceptions(dispatcher, config, &plan);
      result != kOk) {
    return result;
  }
  ::SetLastError(ERROR_SUCCESS);
  // The last error was cleared just before, so a failure that sets none is reported as
  // ERROR_SUCCESS and not as a stale code.
  if (const SandboxResult result = plan.InstallInterceptions(); result != kOk) {
    *last_error = ::GetLastError();
    return result;
  }

  FillNtFunctionTable(g_nt_function_table);
  // The same global gives the address in the child and the bytes in the broker. The refusal value
  // below comes from a local instead, so the broker's own g_wine_file_refusal stays as it is.
  if (target.WriteVariable(g_nt_function_table, g_nt_function_table, sizeof(g_nt_function_table),
                           last_error) != kOk) {
    return kNtdllTableFailed;
  }
  const uint32_t refusal = WineFileRefusalFor(config.GetLockdownTokenLevel());
  return target.WriteVariable(&g_wine_file_refusal, &refusal, sizeof(refusal), last_error);
}

}  // namespace sandbox
