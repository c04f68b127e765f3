// The product details that the fallback crash handler writes into its
// reports, read from the executable's version resource.
#ifndef COMPONENTS_CRASH_CORE_APP_EXECUTABLE_VERSION_DETAILS_WIN_H_
#define COMPONENTS_CRASH_CORE_APP_EXECUTABLE_VERSION_DETAILS_WIN_H_

#include <string>
#include <string_view>

namespace crash_reporter {

struct ExecutableVersionDetails {
  std::wstring product_name;
  std::wstring version;
  std::wstring special_build;
  std::wstring channel_name;
};

// The channel comes from the early library's installation details, which
// the caller reads: "extended" when they mark the extended channel, else
// their channel name.
ExecutableVersionDetails GetExecutableVersionDetails(const std::wstring& exe_path,
                                                     std::wstring_view install_channel,
                                                     bool is_extended_stable_channel);

}  // namespace crash_reporter

#endif  // COMPONENTS_CRASH_CORE_APP_EXECUTABLE_VERSION_DETAILS_WIN_H_
