/*
 * Checks how the handler's argument vector is cleaned: the launcher's switches and system
 * arguments go, and the user stream region arguments are taken out.
 */
#include "kestrel/handler/handler_main.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(HandlerMainTest, ArgumentsLoseTheLauncherSwitchesAndSystemArguments) {
  // Switches are matched by their whole name, so --typed stays although it begins with "type", and
  // the URL stays because its slashes do not lead the argument.
  const auto command_line = base::CommandLine::FromString(
      L"C:\\o\\orvane-browser.exe --type=kestrel-handler /prefetch:7 --database=C:\\db "
      L"--user-data-dir=C:\\u --url=http://127.0.0.1/ --typed=x \"/slash\"");
  EXPECT_EQ(HandlerArgumentsFromCommandLine(command_line, "type", "user-data-dir"),
            (std::vector<std::string>{"C:\\o\\orvane-browser.exe", "--database=C:\\db",
                                      "--url=http://127.0.0.1/", "--typed=x"}));
}

TEST(HandlerMainTest, UserStreamRegionArgumentsAreTakenOutWhetherAcceptedOrNot) {
  std::vector<std::string> arguments = {"h.exe", "--user-stream-region=12,4096", "--database=d",
                                        "--user-stream-region=bad", "--user-stream-region=x"};
  EXPECT_TRUE(TakeUserStreamRegions(&arguments).empty());
  EXPECT_EQ(arguments, (std::vector<std::string>{"h.exe", "--database=d"}));
}

}  // namespace
}  // namespace kestrel
