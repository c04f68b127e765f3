// Which kind of sandbox a process of this executable belongs to, read from
// its command line. The main library uses the same numbering.
#ifndef SANDBOX_POLICY_SANDBOX_TYPE_H_
#define SANDBOX_POLICY_SANDBOX_TYPE_H_

#include <cstdint>

#include "base/command_line.h"

namespace sandbox::policy {

enum class Sandbox : uint32_t {
  kService = 0,
  kServiceWithJit = 1,
  kUtility = 2,
  kAudio = 3,
  kCdm = 4,
  kNetwork = 5,
  kOnDeviceModelExecution = 6,
  kWebnnModelCompilation = 7,
  kNone = 8,
  kGpuProcess = 9,
  kPrintCompositor = 10,
  kRenderer = 11,
  kSpeechRecognition = 12,
  kIconReader = 13,
  kMfCdm = 14,
  kNoneAndElevated = 15,
  kPdfConversion = 16,
  kPrintBackend = 17,
  kScreenAi = 18,
  kPlatformRuntime = 19,
  kXrCompositing = 20,
  kProxyResolver = 21,
};

// A process type or service sandbox type that is not known stops the
// process: running it unsandboxed by mistake is worse.
Sandbox ReadSandboxType(const base::CommandLine& command_line);

}  // namespace sandbox::policy

#endif  // SANDBOX_POLICY_SANDBOX_TYPE_H_
