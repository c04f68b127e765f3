/*
 * Checks the dictionary through its raw bytes as well as through its methods, since the handler
 * reads the memory directly. The helper turns an entry index into an offset from the object's own
 * address, so the tests also pin that the entries start at offset 0. Within a test the calls build
 * on one dictionary, and later checks depend on what earlier calls left in it.
 */
#include "kestrel/client/simple_string_dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kestrel {
namespace {

// The entry at INDEX as the handler reads it: a key field, then a value field.
std::string Field(const SimpleStringDictionary& dictionary, size_t index, bool value) {
  // Entry 1's value, for example, starts 1 * 2 + 1 = 3 fields into the object.
  const char* field = reinterpret_cast<const char*>(&dictionary) +
                      index * 2 * kSimpleStringDictionaryFieldSize +
                      (value ? kSimpleStringDictionaryFieldSize : 0);
  // The bound keeps a field without a terminator from running on into the next one.
  return std::string(field, strnlen(field, kSimpleStringDictionaryFieldSize));
}

TEST(SimpleStringDictionaryTest, EntriesAreStoredInTheLayoutTheHandlerReads) {
  SimpleStringDictionary dictionary;
  EXPECT_TRUE(dictionary.SetKeyValue("ptype", "kestrel-handler"));
  EXPECT_TRUE(dictionary.SetKeyValue("b", ""));
  EXPECT_TRUE(dictionary.SetKeyValue("ptype", "monitor"));  // keeps its entry
  // The explicit lengths carry the embedded NULs into the call; only the text before them is
  // stored.
  EXPECT_TRUE(dictionary.SetKeyValue(std::string("c\0d", 3), std::string("v\0w", 3)));
  EXPECT_FALSE(dictionary.SetKeyValue("", "x"));
  // Cut at its NUL this key is empty, so it is refused like the one above.
  EXPECT_FALSE(dictionary.SetKeyValue(std::string("\0k", 2), "x"));
  // "ptype", "b" and "c": the repeated key and the two refused calls add nothing.
  EXPECT_EQ(dictionary.GetCount(), 3u);
  EXPECT_EQ(Field(dictionary, 0, false), "ptype");
  EXPECT_EQ(Field(dictionary, 0, true), "monitor");
  EXPECT_EQ(Field(dictionary, 1, false), "b");
  EXPECT_EQ(Field(dictionary, 1, true), "");
  EXPECT_EQ(Field(dictionary, 2, false), "c");
  EXPECT_EQ(dictionary.GetValueForKey("c"), "v");

  // A freed entry is taken by the next new key, wholly rewritten.
  dictionary.RemoveKey("ptype");
  EXPECT_EQ(dictionary.GetValueForKey("ptype"), std::nullopt);
  EXPECT_TRUE(dictionary.SetKeyValue("e", "f"));
  EXPECT_EQ(Field(dictionary, 0, false), "e");
  EXPECT_EQ(Field(dictionary, 0, true), "f");
  const char* entry = reinterpret_cast<const char*>(&dictionary);
  // Offset 2 skips "e" and its terminator. Overwriting only those two bytes would leave "ype" of
  // the old key behind.
  EXPECT_EQ(std::string(entry + 2, kSimpleStringDictionaryFieldSize - 2),
            std::string(kSimpleStringDictionaryFieldSize - 2, '\0'));
}

TEST(SimpleStringDictionaryTest, LongTextIsCutAndAFullTableRefusesNewKeys) {
  SimpleStringDictionary dictionary;
  const std::string long_key(300, 'k');
  const std::string long_value(300, 'v');
  ASSERT_TRUE(dictionary.SetKeyValue(long_key, long_value));
  // Each field keeps its terminator, and the cut key still finds the entry.
  EXPECT_EQ(Field(dictionary, 0, false), std::string(255, 'k'));
  EXPECT_EQ(Field(dictionary, 0, true), std::string(255, 'v'));
  EXPECT_EQ(dictionary.GetValueForKey(long_key), std::string(255, 'v'));

  // Starts at 1 because the long key already holds an entry.
  for (size_t i = 1; i < SimpleStringDictionary::kNumEntries; ++i) {
    ASSERT_TRUE(dictionary.SetKeyValue("key" + std::to_string(i), "v"));
  }
  EXPECT_FALSE(dictionary.SetKeyValue("one-too-many", "v"));
  // Replacing a value needs no free entry, so it works in a full table.
  EXPECT_TRUE(dictionary.SetKeyValue("key7", "replaced"));
  EXPECT_EQ(dictionary.GetCount(), SimpleStringDictionary::kNumEntries);
}

}  // namespace
}  // namespace kestrel
