// A small JSON document model and writer for the policy diagnostics: objects
// keep their members in insertion order.
#ifndef SANDBOX_WIN_SRC_CONFIG_JSON_WRITER_H_
#define SANDBOX_WIN_SRC_CONFIG_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kInteger, kString, kArray, kObject };

  JsonValue() = default;
  static JsonValue Bool(bool value);
  static JsonValue Integer(int64_t value);
  static JsonValue String(std::string utf8);
  static JsonValue Array();
  static JsonValue Object();

  // For arrays and objects.
  JsonValue& Append(JsonValue item);
  JsonValue& Set(std::string key, JsonValue value);

  Kind kind() const { return kind_; }

 private:
  friend class JsonWriter;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  int64_t integer_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// Compact text; nullopt when the nesting exceeds MAX_DEPTH.
std::optional<std::string> WriteJson(const JsonValue& value, int max_depth);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CONFIG_JSON_WRITER_H_
