#include "sandbox/win/src/common/wine_file_refusal.h"

#include "base/win/platform_gaps/wine_syscall_stub.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/target/process_state.h"

namespace sandbox {

uint32_t g_wine_file_refusal = 0;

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

bool LoweredLockdownUnderWine() {
  return *static_cast<const volatile uint32_t*>(&g_wine_file_refusal) != 0 &&
         g_target_state.process_state.value() == ProcessStateValue::kLowered;
}

SetFileInformation SetFileInformationFor(ULONG info_class) {
  switch (info_class) {
    case 10:  // FileRenameInformation
      return SetFileInformation::kBrokeredRename;
    case 13:  // FileDispositionInformation
    case 64:  // FileDispositionInformationEx
      return SetFileInformation::kDirectWithDelete;
    case 11:  // FileLinkInformation
    case 31:  // FileMoveClusterInformation
    case 40:  // FileShortNameInformation
    case 56:  // FileRenameInformationBypassAccessCheck
    case 59:  // FileLinkInformationBypassAccessCheck
    case 65:  // FileRenameInformationEx
    case 66:  // FileRenameInformationExBypassAccessCheck
    case 72:  // FileLinkInformationEx
    case 73:  // FileLinkInformationExBypassAccessCheck
      return SetFileInformation::kRefused;
    default:
      return SetFileInformation::kDirect;
  }
}

}  // namespace sandbox
