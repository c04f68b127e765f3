/*
 * Turns a command line into a sandbox kind, or ends the process when it cannot. The switch that
 * turns sandboxing off is looked at first, then the process type, and for utility processes a
 * table lookup of the service's name. Text that matches nothing never falls back to a default.
 */
#include "sandbox/policy/sandbox_type.h"

#include <string_view>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace sandbox::policy {
namespace {

struct ServiceSandbox {
  std::string_view name;
  Sandbox sandbox;
};
// Names are compared exactly, case included. The renderer and GPU kinds have no entry because they
// are chosen by process type alone.
constexpr ServiceSandbox kServiceSandboxes[] = {
    {"service", Sandbox::kService},
    {"service_with_jit", Sandbox::kServiceWithJit},
    {"utility", Sandbox::kUtility},
    {"audio", Sandbox::kAudio},
    {"cdm", Sandbox::kCdm},
    {"network", Sandbox::kNetwork},
    {"on_device_model_execution", Sandbox::kOnDeviceModelExecution},
    {"webnn_model_compilation", Sandbox::kWebnnModelCompilation},
    {"none", Sandbox::kNone},
    {"print_compositor", Sandbox::kPrintCompositor},
    {"speech_recognition", Sandbox::kSpeechRecognition},
    {"icon_reader", Sandbox::kIconReader},
    {"mf_cdm", Sandbox::kMfCdm},
    {"none_and_elevated", Sandbox::kNoneAndElevated},
    {"pdf_conversion", Sandbox::kPdfConversion},
    {"print_backend", Sandbox::kPrintBackend},
    {"screen_ai", Sandbox::kScreenAi},
    {"platform_runtime", Sandbox::kPlatformRuntime},
    {"xr_compositing", Sandbox::kXrCompositing},
    {"proxy_resolver", Sandbox::kProxyResolver},
};

constexpr char kInvalidConfiguration[] =
    "Command line does not provide a valid sandbox configuration: ";

}  // namespace

std::optional<std::string> ReadProcessType(const base::CommandLine& command_line) {
  const std::wstring value = command_line.GetSwitchValueNative("type");
  if (!base::IsStringASCII(value)) return std::nullopt;
  return base::WideToASCII(value);
}

Sandbox ReadSandboxType(const base::CommandLine& command_line) {
  // Comes before the type is read, so even an unknown type gives kNone here.
  if (command_line.HasSwitch("no-sandbox")) return Sandbox::kNone;
  const std::optional<std::string> type = ReadProcessType(command_line);
  // This call does not return, which is why TYPE can be dereferenced below.
  if (!type) StopForUnknownConfiguration(command_line);
  const std::string& process_type = *type;
  if (process_type.empty()) return Sandbox::kNone;
  if (process_type == "renderer") return Sandbox::kRenderer;
  if (process_type == "gpu-process") {
    // The GPU switch counts only for this type; a renderer that carries it stays sandboxed.
    return command_line.HasSwitch("disable-gpu-sandbox") ? Sandbox::kNone : Sandbox::kGpuProcess;
  }
  if (process_type == "utility") {
    const std::string service = command_line.GetSwitchValueASCII("service-sandbox-type");
    for (const ServiceSandbox& entry : kServiceSandboxes) {
      if (entry.name == service) return entry.sandbox;
    }
    // Logs just the service name, which is empty when the switch is missing; a bad process type
    // logs the whole command line.
    LOG(FATAL) << kInvalidConfiguration << service;
  }
  StopForUnknownConfiguration(command_line);
}

void StopForUnknownConfiguration(const base::CommandLine& command_line) {
  LOG(FATAL) << kInvalidConfiguration << base::WideToUTF8(command_line.GetCommandLineString());
  // LOG(FATAL) ends the process; this tells the compiler so, as [[noreturn]] demands.
  __builtin_unreachable();
}

}  // namespace sandbox::policy
