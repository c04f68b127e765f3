// The fixed-size key/value table that a module's crash-info record points to:
// 64 entries of a 256-byte key and a 256-byte value, each NUL-terminated in
// its field. The handler reads it from outside by its layout alone, so it
// holds no pointers and never allocates.
#ifndef KESTREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_
#define KESTREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrel/snapshot/kestrel_info.h"

namespace kestrel {

class SimpleStringDictionary {
 public:
  static constexpr size_t kNumEntries = kSimpleStringDictionaryEntries;
  // Longest key or value kept; one byte of each field is its terminator.
  static constexpr size_t kMaxLength = kSimpleStringDictionaryFieldSize - 1;

  constexpr SimpleStringDictionary() = default;
  SimpleStringDictionary(const SimpleStringDictionary&) = delete;
  SimpleStringDictionary& operator=(const SimpleStringDictionary&) = delete;

  // Sets KEY to VALUE, both cut at the first NUL and at kMaxLength bytes.
  // An existing key keeps its entry. False for an empty key or a full table.
  bool SetKeyValue(std::string_view key, std::string_view value);
  void RemoveKey(std::string_view key);
  std::optional<std::string> GetValueForKey(std::string_view key) const;
  size_t GetCount() const;

 private:
  struct Entry {
    char key[kSimpleStringDictionaryFieldSize];
    char value[kSimpleStringDictionaryFieldSize];
  };

  Entry* Find(std::string_view key);
  const Entry* Find(std::string_view key) const;

  Entry entries_[kNumEntries] = {};
};

static_assert(sizeof(SimpleStringDictionary) == kSimpleStringDictionarySize);

}  // namespace kestrel

#endif  // KESTREL_CLIENT_SIMPLE_STRING_DICTIONARY_H_
