// The installation's details as the early library hands them over: read-only
// views of the few fields this executable uses.
#ifndef APP_INSTALL_DETAILS_H_
#define APP_INSTALL_DETAILS_H_

#include <string_view>

namespace app {

class InstallDetails {
 public:
  // Wraps the early library's record, which stays valid for the process's life.
  explicit InstallDetails(const void* payload)
      : payload_(static_cast<const unsigned char*>(payload)) {}

  // Installs the process-wide details; set once at start-up, never freed.
  static void SetForProcess(const void* payload);
  static const InstallDetails& Get();
  static bool IsSet();

  // Empty for the default install mode.
  std::wstring_view install_suffix() const;
  std::wstring_view channel() const;
  bool is_extended_stable_channel() const;

 private:
  const unsigned char* payload_;
};

}  // namespace app

#endif  // APP_INSTALL_DETAILS_H_
