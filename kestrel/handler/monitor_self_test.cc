/*
 * Checks the argument list built for the monitor and the refusal to monitor a monitor. Neither
 * test starts a process: one only builds strings, the other returns before the client is created.
 */
#include "kestrel/handler/monitor_self.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(MonitorSelfTest, MonitorArgumentsFollowTheOptions) {
  Options options;
  options.monitor_self_arguments = {"--type=kestrel-handler", "--x"};
  options.identify_client_via_url = false;
  options.upload_gzip = false;
  // Given as b, a but expected as a, b, because the options hold the annotations sorted by key.
  options.monitor_self_annotations = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(
      MonitorSelfArguments(options),
      (std::vector<std::string>{"--type=kestrel-handler", "--x", "--no-identify-client-via-url",
                                "--no-periodic-tasks", "--no-upload-gzip",
                                "--monitor-self-annotation=a=1", "--monitor-self-annotation=b=2"}));
  Options plain;
  EXPECT_EQ(MonitorSelfArguments(plain), std::vector<std::string>{"--no-periodic-tasks"});
}

// Global because the callback is a plain function pointer, which a capturing lambda cannot become.
int g_reinstalled = 0;

TEST(MonitorSelfTest, MonitorOfAMonitorIsRefused) {
  Options options;
  options.monitor_self_arguments = {"--monitor-self"};
  MonitorSelf(options, [] { ++g_reinstalled; });
  EXPECT_EQ(g_reinstalled, 0);
}

}  // namespace
}  // namespace kestrel
