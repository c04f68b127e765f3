// Bounded UTF-16 text in a fixed buffer; the stub uses no growing containers.
#ifndef INSTALLER_FIXED_STRING_H_
#define INSTALLER_FIXED_STRING_H_

#include <stddef.h>
#include <wchar.h>

namespace installer {

// Capacities count the terminating NUL.
inline constexpr size_t kMaxPath = 260;
inline constexpr size_t kMaxCommandLine = 1300;
inline constexpr size_t kMaxResourceType = 3;

// A copy that does not fit fails and leaves an empty string; an append that
// does not fit fails and leaves the text as it was.
template <size_t N>
class FixedString {
 public:
  static_assert(N > 0);

  FixedString() { buffer_[0] = L'\0'; }
  FixedString(const FixedString&) = default;
  FixedString& operator=(const FixedString&) = default;

  bool Assign(const wchar_t* text) {
    clear();
    return Append(text);
  }

  bool Append(const wchar_t* text) { return AppendN(text, wcslen(text)); }

  bool AppendN(const wchar_t* text, size_t count) {
    const size_t current = length();
    if (count >= N - current) return false;
    wmemcpy(buffer_ + current, text, count);
    buffer_[current + count] = L'\0';
    return true;
  }

  void clear() { buffer_[0] = L'\0'; }
  bool empty() const { return buffer_[0] == L'\0'; }
  size_t length() const { return wcslen(buffer_); }
  static constexpr size_t capacity() { return N; }
  const wchar_t* get() const { return buffer_; }
  // For calls that fill the buffer themselves (at most capacity() characters).
  wchar_t* data() { return buffer_; }

 private:
  wchar_t buffer_[N];
};

using PathString = FixedString<kMaxPath>;
using CommandLineString = FixedString<kMaxCommandLine>;
using ResourceTypeString = FixedString<kMaxResourceType>;

}  // namespace installer

#endif  // INSTALLER_FIXED_STRING_H_
