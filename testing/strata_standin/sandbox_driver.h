// The stand-in main library's driver of the broker services (see the
// variables at the top of sandbox_driver.cc).
#ifndef TESTING_STRATA_STANDIN_SANDBOX_DRIVER_H_
#define TESTING_STRATA_STANDIN_SANDBOX_DRIVER_H_

namespace sandbox {
struct SandboxInterfaces;
}

namespace standin {

// In the browser process, drives the broker services when asked to; in a
// child it started, waits until told to end. False when it had nothing to do.
bool DriveSandbox(sandbox::SandboxInterfaces* sandbox);

}  // namespace standin

#endif  // TESTING_STRATA_STANDIN_SANDBOX_DRIVER_H_
