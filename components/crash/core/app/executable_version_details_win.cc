/*
 * Collects the product name, version, special build and channel that label a report. The first
 * three come from the executable's version resource, which is loaded whole into memory and then
 * queried by name. The channel is passed in by the caller, and fixed defaults for name and version
 * remain when no resource can be read.
 */
#include "components/crash/core/app/executable_version_details_win.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace crash_reporter {
namespace {

class VersionResource {
 public:
  explicit VersionResource(const std::wstring& path) {
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return;
    data_.resize(size);
    // is_valid() tells success by a non-empty buffer, so a failed read must not leave the sized
    // but unfilled bytes behind.
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data_.data())) data_.clear();
  }

  bool is_valid() const { return !data_.empty(); }

  // The value of NAME in the first translation's string table, falling back
  // to the user's language and to code page 1252.
  std::wstring GetValue(const wchar_t* name) const {
    struct Translation {
      WORD language;
      WORD code_page;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    if (!::VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                          reinterpret_cast<void**>(&translations), &size) ||
        size < sizeof(Translation)) {
      return {};
    }
    const WORD language = translations[0].language;
    const WORD code_page = translations[0].code_page;
    const WORD user_language = ::GetUserDefaultLangID();
    // Language 0x0409 with code page 1200 first looks under \StringFileInfo\040904b0; the last two
    // attempts end in 04e4, which is 1252 in hexadecimal.
    const Translation attempts[] = {
        {language, code_page}, {user_language, code_page}, {language, 1252}, {user_language, 1252}};
    for (const Translation& attempt : attempts) {
      wchar_t sub_block[128];
      std::swprintf(sub_block, std::size(sub_block), L"\\StringFileInfo\\%04hx%04hx\\%ls",
                    attempt.language, attempt.code_page, name);
      wchar_t* value = nullptr;
      UINT length = 0;
      if (::VerQueryValueW(data_.data(), sub_block, reinterpret_cast<void**>(&value), &length) &&
          value) {
        // The value points into data_, so it is copied. The length can count the terminator: "1.2"
        // may report 4, and wcsnlen cuts it to 3.
        return std::wstring(value, wcsnlen(value, length));
      }
    }
    return {};
  }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace

ExecutableVersionDetails GetExecutableVersionDetails(const std::wstring& exe_path,
                                                     std::wstring_view install_channel,
                                                     bool is_extended_stable_channel) {
  ExecutableVersionDetails details;
  details.product_name = L"Strata";
  details.version = L"0.0.0.0-devel";
  const VersionResource resource(exe_path);
  if (resource.is_valid()) {
    details.version = resource.GetValue(L"ProductVersion");
    if (resource.GetValue(L"Official Build") != L"1") details.version += L"-devel";
    details.product_name = resource.GetValue(L"ProductShortName");
    details.special_build = resource.GetValue(L"SpecialBuild");
  }
  details.channel_name =
      is_extended_stable_channel ? std::wstring(L"extended") : std::wstring(install_channel);
  return details;
}

}  // namespace crash_reporter
