#include "sandbox/win/src/target/wine_file_refusal.h"

#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/target/process_state.h"

namespace sandbox {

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
