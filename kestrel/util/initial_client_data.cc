/*
 * Converts the client's five handles and three addresses to and from one comma-separated line.
 * Parsing splits the text, demands exactly eight parts, then converts them from left to right and
 * stops at the first bad one. Formatting writes the same fields in the same order, so the two must
 * change together. The handles are held as plain values and are not closed here.
 */
#include "kestrel/util/initial_client_data.h"

#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

namespace {

// Empty parts are kept, so "1,2," gives three parts and a trailing comma changes the count; only
// an empty text gives none. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> SplitAtCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// An unsigned number whose base follows its prefix ("0x" hexadecimal, a
// leading "0" octal, else decimal), with every character a digit of that base.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  unsigned base = 10;
  // The size tests leave a lone "0" as decimal zero, while "0x" loses its prefix and is rejected
  // below as empty.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int value_of_digit = base::HexDigitToInt(static_cast<unsigned char>(c));
    if (value_of_digit < 0) return std::nullopt;
    const unsigned digit = static_cast<unsigned>(value_of_digit);
    // HexDigitToInt also takes digits too large for the smaller bases, so "08" is refused here
    // because 8 is not an octal digit.
    if (digit >= base) return std::nullopt;
    // Tests value * base + digit > max without forming a product that could overflow. For
    // "0x100000000" and a 32-bit max, value is 0x10000000 at the last digit, above 0xFFFFFFFF / 16
    // = 0x0FFFFFFF, so it fails.
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<HANDLE> ParseHandle(std::string_view text) {
  const std::optional<uint64_t> value = ParseUnsigned(text, 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  // Going through int32_t sign-extends the 32-bit text form to pointer width: 0x80000004 becomes
  // -0x7ffffffc. StringRepresentation cuts it back to the same 32 bits.
  const HANDLE handle = IntToHandle(static_cast<int32_t>(static_cast<uint32_t>(*value)));
  // Null and the pseudo-handles (INVALID_HANDLE_VALUE is the current process)
  // never name an inherited object; taking one would point the handler at
  // itself.
  if (handle == nullptr || static_cast<uint32_t>(*value) >= 0xFFFFFFF4u) return std::nullopt;
  return handle;
}

}  // namespace

// Takes the values as given and is valid at once, without the checks ParseHandle makes on text.
InitialClientData::InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                                     HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                                     HANDLE client_process,
                                     WinVMAddress crash_exception_information,
                                     WinVMAddress non_crash_exception_information,
                                     WinVMAddress debug_critical_section_address)
    : crash_exception_information_(crash_exception_information),
      non_crash_exception_information_(non_crash_exception_information),
      debug_critical_section_address_(debug_critical_section_address),
      request_crash_dump_(request_crash_dump),
      request_non_crash_dump_(request_non_crash_dump),
      non_crash_dump_completed_(non_crash_dump_completed),
      first_pipe_instance_(first_pipe_instance),
      client_process_(client_process),
      is_valid_(true) {}

bool InitialClientData::InitializeFromString(std::string_view text) {
  std::string error;
  if (ParseString(text, &error)) return true;
  LOG(ERROR) << error;
  return false;
}

bool InitialClientData::ParseString(std::string_view text, std::string* error) {
  const std::vector<std::string_view> parts = SplitAtCommas(text);
  if (parts.size() != 8) {
    *error = "expected 8 comma separated arguments";
    return false;
  }
  // This order is the order of the parts in the text, not that of the members in the class.
  HANDLE* const handles[] = {&request_crash_dump_, &request_non_crash_dump_,
                             &non_crash_dump_completed_, &first_pipe_instance_, &client_process_};
  for (size_t i = 0; i < 5; ++i) {
    const std::optional<HANDLE> handle = ParseHandle(parts[i]);
    if (!handle) {
      *error = "could not convert '" + std::string(parts[i]) + "' to HANDLE";
      return false;
    }
    *handles[i] = *handle;
  }
  WinVMAddress* const addresses[] = {&crash_exception_information_,
                                     &non_crash_exception_information_,
                                     &debug_critical_section_address_};
  for (size_t i = 0; i < 3; ++i) {
    // Unlike a handle, an address may be zero and may use all 64 bits.
    const std::optional<uint64_t> address = ParseUnsigned(parts[5 + i], UINT64_MAX);
    if (!address) {
      *error = "could not convert '" + std::string(parts[5 + i]) + "' to WinVMAddress";
      return false;
    }
    *addresses[i] = *address;
  }
  // Fields are stored as they are parsed, so a failure can leave some of them filled in. Setting
  // the flag last keeps a fresh object invalid in that case.
  is_valid_ = true;
  return true;
}

std::string InitialClientData::StringRepresentation() const {
  // Without the cast to 32 bits a sign-extended handle would not print in the form ParseHandle
  // accepts. A null handle prints as 0x0, which ParseHandle refuses, so only data with real
  // handles can be read back.
  auto as_unsigned = [](HANDLE handle) { return static_cast<unsigned>(HandleToInt(handle)); };
  return base::StringPrintf("0x%x,0x%x,0x%x,0x%x,0x%x,0x%llx,0x%llx,0x%llx",
                            as_unsigned(request_crash_dump_), as_unsigned(request_non_crash_dump_),
                            as_unsigned(non_crash_dump_completed_),
                            as_unsigned(first_pipe_instance_), as_unsigned(client_process_),
                            static_cast<unsigned long long>(crash_exception_information_),
                            static_cast<unsigned long long>(non_crash_exception_information_),
                            static_cast<unsigned long long>(debug_critical_section_address_));
}

}  // namespace kestrel
