/*
 * Decides from names, masks and raw bytes alone whether a file request may go on. FileRuleAllows
 * screens the name with IsBrokerableName before it evaluates the configured rules. The other
 * functions parse or convert names, and report a form they do not accept through false or an empty
 * optional.
 */
#include "sandbox/win/src/config/filesystem_policy.h"

#include <cstring>

#include "base/strings/string_util.h"
#include "sandbox/win/src/config/config_base.h"

namespace sandbox {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool StartsWithAsciiIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         base::EqualsCaseInsensitiveASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool IsBrokerableName(std::wstring_view name) {
  if (name.find(L'\0') != std::wstring_view::npos) return false;
  size_t start = 0;
  // Whole components are compared, so "a\..\b" is refused while "a\..b" passes. After the last
  // component start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == L"..") return false;
    start = end + 1;
  }
  return true;
}

bool IsPipeName(std::wstring_view name) {
  return StartsWithAsciiIgnoringCase(name, L"\\??\\pipe\\");
}

bool FileRuleAllows(const ConfigBase& config, IpcTag tag, std::wstring_view name, uint32_t access,
                    uint32_t open_only) {
  if (!IsBrokerableName(name)) return false;
  ParamList params;
  params.count = 3;
  // Rules refer to parameters by index, so this order is fixed: name, access, open-only flag.
  params.parameters[0] = ParamView::String(name);
  params.parameters[1] = ParamView::Number(access);
  params.parameters[2] = ParamView::Number(open_only);
  return config.EvaluateRules(tag, &params).action == kAskBroker;
}

std::optional<std::wstring> RenameTargetName(const uint8_t* info, size_t buffer_size,
                                             uint32_t length, uint32_t info_class) {
  if (info_class != kFileRenameInformationClass || length != buffer_size || length <= 23) {
    return std::nullopt;
  }
  uint64_t root = 0;
  std::memcpy(&root, info + kRenameRootOffset, sizeof(root));
  uint32_t name_length = 0;
  std::memcpy(&name_length, info + kRenameNameLengthOffset, sizeof(name_length));
  // The length is at least 24 here, so subtracting the name offset of 20 cannot wrap. A 24-byte
  // record leaves room for 4 name bytes, below the minimum of 8, so the shortest record that
  // passes has 28 bytes.
  if (root != 0 || name_length < 8 || name_length > 65535 || name_length % 2 != 0 ||
      name_length > length - kRenameNameOffset) {
    return std::nullopt;
  }
  std::wstring name(name_length / sizeof(wchar_t), L'\0');
  std::memcpy(name.data(), info + kRenameNameOffset, name_length);
  if (name.compare(0, 4, L"\\??\\") != 0) return std::nullopt;
  return name;
}

bool SplitLastComponent(std::wstring_view name, std::wstring* parent, std::wstring* leaf) {
  const size_t separator = name.find_last_of(L"\\/");
  // Refuses "new.txt", "\new.txt" and "c:\dir\", and leaves both outputs untouched.
  if (separator == std::wstring_view::npos || separator == 0 || separator + 1 == name.size()) {
    return false;
  }
  parent->assign(name.substr(0, separator));
  leaf->assign(name.substr(separator + 1));
  return true;
}

std::optional<std::wstring> NtNameOfFinalPath(std::wstring_view final_path) {
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  // The three extra characters make rest[0] to rest[2] readable in the drive check below.
  if (final_path.size() < kPrefix.size() + 3 || final_path.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  const std::wstring_view rest = final_path.substr(kPrefix.size());
  if (StartsWithAsciiIgnoringCase(rest, L"UNC\\")) return L"\\??\\" + std::wstring(rest);
  const wchar_t drive = AsciiLower(rest[0]);
  if (drive < L'a' || drive > L'z' || rest[1] != L':' || rest[2] != L'\\') return std::nullopt;
  return L"\\??\\" + std::wstring(rest);
}

}  // namespace sandbox
