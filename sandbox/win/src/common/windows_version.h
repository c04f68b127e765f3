// The Windows 10/11 build number that the sandbox's version gates compare.
#ifndef SANDBOX_WIN_SRC_COMMON_WINDOWS_VERSION_H_
#define SANDBOX_WIN_SRC_COMMON_WINDOWS_VERSION_H_

#include <cstdint>

namespace sandbox {

// Build thresholds of the version gates.
constexpr uint32_t kBuild10586 = 10586;
constexpr uint32_t kBuild14393 = 14393;
constexpr uint32_t kBuild15063 = 15063;
constexpr uint32_t kBuild16299 = 16299;
constexpr uint32_t kBuild17763 = 17763;
constexpr uint32_t kBuild19041 = 19041;
constexpr uint32_t kBuild19045 = 19045;
constexpr uint32_t kBuild26100 = 26100;

// The build of this system; 0 before Windows 10 (older than every gate).
uint32_t GetWindowsBuild();

// Builds 10586 up to 14393 are one version step that two rules single out.
inline bool IsBuild10586Step(uint32_t build) { return build >= kBuild10586 && build < kBuild14393; }

// Makes GetWindowsBuild report BUILD while it lives.
class ScopedWindowsBuildForTesting {
 public:
  explicit ScopedWindowsBuildForTesting(uint32_t build);
  ScopedWindowsBuildForTesting(const ScopedWindowsBuildForTesting&) = delete;
  ScopedWindowsBuildForTesting& operator=(const ScopedWindowsBuildForTesting&) = delete;
  ~ScopedWindowsBuildForTesting();

 private:
  uint32_t previous_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_WINDOWS_VERSION_H_
