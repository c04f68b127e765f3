#include "sandbox/win/src/broker/wine_file_refusal.h"

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "sandbox/win/src/common/interception.h"

namespace sandbox {

uint32_t WineFileRefusalFor(TokenLevel lockdown_level) {
  return lockdown_level == USER_LOCKDOWN && base::win::platform_gaps::RunningUnderWine() ? 1 : 0;
}

bool AddWineRefusalInterceptions(InterceptionPlan* plan, TokenLevel lockdown_level) {
  if (!WineFileRefusalFor(lockdown_level)) return true;
  struct Refused {
    const char* function;
    InterceptorId id;
  };
  static constexpr Refused kRefused[] = {
      {"NtCreateFile", kCreateFileId},
      {"NtOpenFile", kOpenFileId},
      {"NtQueryAttributesFile", kQueryAttributesFileId},
      {"NtQueryFullAttributesFile", kQueryFullAttributesFileId},
      {"NtSetInformationFile", kSetInformationFileId},
      {"NtDeleteFile", kDeleteFileId},
      // A server under a name a peer of the browser would connect to.
      {"NtCreateNamedPipeFile", kCreateNamedPipeFileId},
      {"NtCreateMailslotFile", kCreateMailslotFileId},
      // Wine's own export answers whether a path exists.
      {"wine_nt_to_unix_file_name", kNtToUnixFileNameId},
      {"NtCreateKey", kCreateKeyId},
      {"NtCreateKeyTransacted", kCreateKeyTransactedId},
      {"NtOpenKey", kOpenKeyId},
      {"NtOpenKeyEx", kOpenKeyExId},
      {"NtOpenKeyTransacted", kOpenKeyTransactedId},
      {"NtOpenKeyTransactedEx", kOpenKeyTransactedExId},
      {"NtSetValueKey", kSetValueKeyId},
      {"NtDeleteKey", kDeleteKeyId},
      {"NtDeleteValueKey", kDeleteValueKeyId},
      {"NtRenameKey", kRenameKeyId},
      {"NtSetInformationKey", kSetInformationKeyId},
      {"NtRestoreKey", kRestoreKeyId},
      {"NtReplaceKey", kReplaceKeyId},
      // Loading, unloading and saving hives need privileges the lowered
      // token lacks, and Wine checks them.
      // Wine keeps no job's process limit: a new process would run unsandboxed.
      {"NtCreateUserProcess", kCreateUserProcessId},
  };
  for (const Refused& refused : kRefused) {
    bool present = false;
    for (const InterceptionPlan::Entry& entry : plan->entries()) {
      present = present || (entry.type == kServiceStubPatch && entry.id == refused.id);
    }
    if (!present &&
        !plan->AddStubPatch(L"ntdll.dll", refused.function, kServiceStubPatch, refused.id)) {
      return false;
    }
  }
  return true;
}

}  // namespace sandbox
