// Values shared by every part of the Windows sandbox and by the main library,
// which passes and receives them through the sandbox's interfaces.
#ifndef SANDBOX_WIN_SRC_COMMON_SANDBOX_TYPES_H_
#define SANDBOX_WIN_SRC_COMMON_SANDBOX_TYPES_H_

#include <cstdint>

namespace sandbox {

// Numbers not listed are never produced and never reused.
enum SandboxResult : uint32_t {
  kOk = 0,
  kGenericError = 1,
  kBadParams = 2,
  kUnsupported = 3,
  kNoSpace = 4,
  kBadIpc = 5,
  kIpcFailed = 6,
  kNoModuleHandle = 7,
  kUnexpectedCall = 8,
  kChannelError = 10,
  kDesktopCreateFailed = 11,
  kStationCreateFailed = 12,
  kStationRestoreFailed = 13,
  kAttributeListFailed = 17,
  kProcessCreateFailed = 18,
  kThreadTokenFailed = 21,
  kSectionCreateFailed = 25,
  kSectionDuplicateFailed = 26,
  kSectionMapFailed = 27,
  kBaseInterceptionsFailed = 29,
  kInterceptionServiceFailed = 30,
  kNtdllTableFailed = 32,
  kHandleCloserFailed = 33,
  kStationQueryFailed = 34,
  kStationSecurityFailed = 35,
  kDesktopQueryFailed = 36,
  kDesktopSecurityFailed = 37,
  kInterceptionBufferFailed = 38,
  kChildCopyFailed = 39,
  kThunkSetupFailed = 40,
  kThunkWriteFailed = 42,
  kAppContainerFailed = 44,
  kJobCreateFailed = 47,
  kBadLowboxSid = 48,
  kRestrictedTokenFailed = 49,
  kDesktopLabelFailed = 50,
  kLowboxTokenFailed = 51,
  kLowboxDaclFailed = 52,
  kImpersonationTokenFailed = 53,
  kVariableWriteFailed = 57,
  kVariableWriteSize = 58,
  kBrokerInitFailed = 59,
  kJobLimitFailed = 60,
  kLowboxImpersonationFailed = 61,
  kBadLinkState = 64,
  kVariableReadFailed = 66,
  kVariableReadSize = 67,
  kBadTargetBase = 68,
  kFreezeFailed = 69,
  kAppShimFailed = 72,
};

// Lower is more restrictive.
enum TokenLevel : uint32_t {
  USER_LOCKDOWN = 0,
  USER_LIMITED = 1,
  USER_INTERACTIVE = 2,
  USER_RESTRICTED_NON_ADMIN = 3,
  USER_RESTRICTED_SAME_ACCESS = 4,
  USER_NONE = 5,
  USER_UNKNOWN = 6,  // not a level: yields no token
};

enum class JobLevel : uint32_t {
  kLockdown = 0,
  kLimitedUser = 1,
  kInteractive = 2,
  kUnprotected = 3,
};

enum IntegrityLevel : uint32_t {
  IL_SYSTEM = 0,
  IL_HIGH = 1,
  IL_MEDIUM = 2,
  IL_MEDIUM_LOW = 3,
  IL_LOW = 4,
  IL_BELOW_LOW = 5,
  IL_UNTRUSTED = 6,
  IL_DEFAULT = 7,  // not set: no label is applied
};

// The mandatory-label SID of a level; null for IL_DEFAULT and out-of-range values.
const wchar_t* GetIntegrityLevelSid(IntegrityLevel level);

enum class DesktopChoice : uint32_t {
  kUserDesktop = 0,
  kPrivateDesktop = 1,
  kPrivateStation = 2,
};

// Kernel objects a child closes before it is locked down.
enum class CloseKind : uint32_t {
  kShellCounters = 0,
  kDeviceApiFile = 1,
  kKsecFile = 2,
  kCsrssPort = 3,  // every ALPC port
};
constexpr uint32_t kCloseKindCount = 4;

enum class FileAccess : uint32_t {
  kAnyAccess = 0,
  kReadOnly = 1,
};

using MitigationSet = uint64_t;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_SANDBOX_TYPES_H_
