// Which kind of sandbox a process of this executable belongs to, read from
// its command line. The main library uses the same numbering.
#ifndef SANDBOX_POLICY_SANDBOX_TYPE_H_
#define SANDBOX_POLICY_SANDBOX_TYPE_H_

#include <cstdint>
#include <optional>
#include <string>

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

// The value of the `type` switch ("" for the browser process), or nullopt
// when the switch holds text that is not ASCII: such a type names no road
// and no sandbox, and must never pass for the browser's empty type.
std::optional<std::string> ReadProcessType(const base::CommandLine& command_line);

// A process type or service sandbox type that is not known stops the
// process: running it unsandboxed by mistake is worse.
Sandbox ReadSandboxType(const base::CommandLine& command_line);

// Stops the process as one whose command line names no known configuration.
[[noreturn]] void StopForUnknownConfiguration(const base::CommandLine& command_line);

}  // namespace sandbox::policy

#endif  // SANDBOX_POLICY_SANDBOX_TYPE_H_
