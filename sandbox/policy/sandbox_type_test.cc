/*
 * Checks ReadSandboxType from both sides: a table of command lines with the kind each must give,
 * and a few that must end the process with the right message. Command lines are parsed from text,
 * so switch parsing is tested along with the mapping.
 */
#include "sandbox/policy/sandbox_type.h"

#include <gtest/gtest.h>

#include "base/strings/string_util.h"

namespace sandbox::policy {
namespace {

// Takes in each service name the lookup knows, so a new one needs a row here too. The other rows
// fix the order of the checks: "--no-sandbox" wins even over the unknown type "bogus", and
// "--disable-gpu-sandbox" changes the GPU process but not a renderer.
TEST(SandboxTypeTest, EverySwitchCombinationMapsToItsType) {
  struct Case {
    const wchar_t* switches;
    Sandbox expected;
  } cases[] = {
      {L"", Sandbox::kNone},
      {L"--no-sandbox --type=renderer", Sandbox::kNone},
      {L"--no-sandbox --type=bogus", Sandbox::kNone},
      {L"--type=renderer", Sandbox::kRenderer},
      {L"--type=gpu-process", Sandbox::kGpuProcess},
      {L"--type=gpu-process --disable-gpu-sandbox", Sandbox::kNone},
      {L"--type=renderer --disable-gpu-sandbox", Sandbox::kRenderer},
      {L"--type=utility --service-sandbox-type=service", Sandbox::kService},
      {L"--type=utility --service-sandbox-type=service_with_jit", Sandbox::kServiceWithJit},
      {L"--type=utility --service-sandbox-type=utility", Sandbox::kUtility},
      {L"--type=utility --service-sandbox-type=audio", Sandbox::kAudio},
      {L"--type=utility --service-sandbox-type=cdm", Sandbox::kCdm},
      {L"--type=utility --service-sandbox-type=network", Sandbox::kNetwork},
      {L"--type=utility --service-sandbox-type=on_device_model_execution",
       Sandbox::kOnDeviceModelExecution},
      {L"--type=utility --service-sandbox-type=webnn_model_compilation",
       Sandbox::kWebnnModelCompilation},
      {L"--type=utility --service-sandbox-type=none", Sandbox::kNone},
      {L"--type=utility --service-sandbox-type=print_compositor", Sandbox::kPrintCompositor},
      {L"--type=utility --service-sandbox-type=speech_recognition", Sandbox::kSpeechRecognition},
      {L"--type=utility --service-sandbox-type=icon_reader", Sandbox::kIconReader},
      {L"--type=utility --service-sandbox-type=mf_cdm", Sandbox::kMfCdm},
      {L"--type=utility --service-sandbox-type=none_and_elevated", Sandbox::kNoneAndElevated},
      {L"--type=utility --service-sandbox-type=pdf_conversion", Sandbox::kPdfConversion},
      {L"--type=utility --service-sandbox-type=print_backend", Sandbox::kPrintBackend},
      {L"--type=utility --service-sandbox-type=screen_ai", Sandbox::kScreenAi},
      {L"--type=utility --service-sandbox-type=platform_runtime", Sandbox::kPlatformRuntime},
      {L"--type=utility --service-sandbox-type=xr_compositing", Sandbox::kXrCompositing},
      {L"--type=utility --service-sandbox-type=proxy_resolver", Sandbox::kProxyResolver},
  };
  for (const Case& c : cases) {
    // The first word is taken as the program, so one is put before the switches; without it the
    // first switch would be lost.
    const auto command_line =
        base::CommandLine::FromString(std::wstring(L"orvane-browser.exe ") + c.switches);
    // The switches are printed on failure, since all rows share this one line.
    EXPECT_EQ(ReadSandboxType(command_line), c.expected) << base::WideToUTF8(c.switches);
  }
}

TEST(SandboxTypeDeathTest, UnknownConfigurationsStopTheProcess) {
  // Repeats the text in the implementation, so the two must change together. EXPECT_DEATH looks
  // for it as a regular expression in the stderr of a child process, which lets the test go on
  // after each death.
  const char kMessage[] = "Command line does not provide a valid sandbox configuration: ";
  EXPECT_DEATH(ReadSandboxType(base::CommandLine::FromString(L"x.exe --type=utility")), kMessage);
  // "Network" differs from the known "network" only in case, and the message must name that value.
  EXPECT_DEATH(ReadSandboxType(base::CommandLine::FromString(
                   L"x.exe --type=utility --service-sandbox-type=Network")),
               std::string(kMessage) + "Network");
  // A bad process type must report the whole command line, not just the value.
  EXPECT_DEATH(ReadSandboxType(base::CommandLine::FromString(L"x.exe --type=Renderer")),
               std::string(kMessage) + "x.exe --type=Renderer");
  // A type that is not ASCII is unknown, never the browser's empty type.
  EXPECT_DEATH(ReadSandboxType(base::CommandLine::FromString(L"x.exe --type=\u00FCtility")),
               kMessage);
}

}  // namespace
}  // namespace sandbox::policy
