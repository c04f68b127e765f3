// What the client's test handler and test child agree on.
#ifndef KESTREL_CLIENT_TEST_TEST_CRASH_HANDLER_H_
#define KESTREL_CLIENT_TEST_TEST_CRASH_HANDLER_H_

namespace kestrel_test {

// The exit code the test handler's delegate gives a crashed client.
constexpr unsigned int kTestHandlerExitCode = 0xE0000ABC;

}  // namespace kestrel_test

#endif  // KESTREL_CLIENT_TEST_TEST_CRASH_HANDLER_H_
