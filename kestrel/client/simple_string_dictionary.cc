/*
 * Keeps keys and values in fixed, zero-filled fields and finds them by linear search. An entry
 * whose key starts with NUL is free, which is why empty keys are refused.
 */
#include "kestrel/client/simple_string_dictionary.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrel {
namespace {

// What fits in a field: up to the first NUL, at most kMaxLength bytes.
std::string_view Storable(std::string_view text) {
  // Without a NUL, find gives npos and the minimum is kMaxLength, so 300 bytes become 255; substr
  // leaves shorter text whole.
  text = text.substr(0, std::min(text.find('\0'), SimpleStringDictionary::kMaxLength));
  return text;
}

void Store(std::string_view text, char (&field)[kSimpleStringDictionaryFieldSize]) {
  // Clearing first supplies the terminator and removes the tail of a longer earlier value. The
  // text must already have passed through Storable to fit.
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), text.size());
}

std::string_view FieldText(const char (&field)[kSimpleStringDictionaryFieldSize]) {
  return std::string_view(field, strnlen(field, sizeof(field)));
}

}  // namespace

bool SimpleStringDictionary::SetKeyValue(std::string_view key, std::string_view value) {
  // Cut before the lookup, so keys that agree in their first 255 bytes share one entry.
  key = Storable(key);
  if (key.empty()) return false;
  Entry* entry = Find(key);
  if (!entry) {
    entry = std::find_if(std::begin(entries_), std::end(entries_),
                         [](const Entry& e) { return e.key[0] == '\0'; });
    if (entry == std::end(entries_)) return false;
    Store(key, entry->key);
  }
  Store(Storable(value), entry->value);
  return true;
}

void SimpleStringDictionary::RemoveKey(std::string_view key) {
  // An all-zero entry counts as free, and SetKeyValue can use it again.
  if (Entry* entry = Find(Storable(key))) *entry = Entry{};
}

std::optional<std::string> SimpleStringDictionary::GetValueForKey(std::string_view key) const {
  const Entry* entry = Find(Storable(key));
  if (!entry) return std::nullopt;
  return std::string(FieldText(entry->value));
}

size_t SimpleStringDictionary::GetCount() const {
  return std::count_if(std::begin(entries_), std::end(entries_),
                       [](const Entry& e) { return e.key[0] != '\0'; });
}

SimpleStringDictionary::Entry* SimpleStringDictionary::Find(std::string_view key) {
  // as_const selects the const overload; without it this function would call itself.
  return const_cast<Entry*>(std::as_const(*this).Find(key));
}

const SimpleStringDictionary::Entry* SimpleStringDictionary::Find(std::string_view key) const {
  // An empty key would otherwise match the first free entry.
  if (key.empty()) return nullptr;
  const Entry* entry = std::find_if(std::begin(entries_), std::end(entries_),
                                    [key](const Entry& e) { return FieldText(e.key) == key; });
  return entry == std::end(entries_) ? nullptr : entry;
}

}  // namespace kestrel
