/*
 * Builds JSON documents in memory and turns them into compact text. The static factories create a
 * value of one kind, Append and Set fill containers, and WriteJson runs a JsonWriter that recurses
 * through the tree into a single output string. Nesting is bounded by a depth limit, and a
 * document that exceeds it yields no text at all.
 */
#include "sandbox/win/src/config/json_writer.h"

#include "base/json/json_string.h"

namespace sandbox {

JsonValue JsonValue::Bool(bool value) {
  JsonValue v;
  v.kind_ = Kind::kBool;
  v.bool_ = value;
  return v;
}

JsonValue JsonValue::Integer(int64_t value) {
  JsonValue v;
  v.kind_ = Kind::kInteger;
  v.integer_ = value;
  return v;
}

JsonValue JsonValue::String(std::string utf8) {
  JsonValue v;
  v.kind_ = Kind::kString;
  v.string_ = std::move(utf8);
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.kind_ = Kind::kArray;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.kind_ = Kind::kObject;
  return v;
}

// The returned reference points into a vector, so the next Append to the same value may invalidate
// it. The kind is not changed: items added to a non-array are never written.
JsonValue& JsonValue::Append(JsonValue item) {
  items_.push_back(std::move(item));
  return items_.back();
}

// Keys are not checked for duplicates; setting one twice writes both members. The returned
// reference lasts only until the next Set on the same value.
JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

class JsonWriter {
 public:
  explicit JsonWriter(int max_depth) : max_depth_(max_depth) {}

  bool Write(const JsonValue& value, int depth) {
    switch (value.kind_) {
      case JsonValue::Kind::kNull:
        out_ += "null";
        return true;
      case JsonValue::Kind::kBool:
        out_ += value.bool_ ? "true" : "false";
        return true;
      case JsonValue::Kind::kInteger:
        out_ += std::to_string(value.integer_);
        return true;
      case JsonValue::Kind::kString:
        WriteString(value.string_);
        return true;
      case JsonValue::Kind::kArray: {
        // Only containers count towards the limit. With a limit of 1, "[1]" is written but "[[]]"
        // fails, because the inner array sits at depth 1.
        if (depth >= max_depth_) return false;
        out_ += '[';
        bool first = true;
        for (const JsonValue& item : value.items_) {
          if (!first) out_ += ',';
          first = false;
          if (!Write(item, depth + 1)) return false;
        }
        out_ += ']';
        return true;
      }
      case JsonValue::Kind::kObject: {
        if (depth >= max_depth_) return false;
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : value.members_) {
          if (!first) out_ += ',';
          first = false;
          WriteString(key);
          out_ += ':';
          if (!Write(member, depth + 1)) return false;
        }
        out_ += '}';
        return true;
      }
    }
    return false;
  }

  std::string& out() { return out_; }

 private:
  void WriteString(const std::string& text) { base::AppendJsonQuoted(text, &out_); }

  const int max_depth_;
  std::string out_;
};

std::optional<std::string> WriteJson(const JsonValue& value, int max_depth) {
  JsonWriter writer(max_depth);
  // A failed write leaves partial text in the writer, which is dropped here.
  if (!writer.Write(value, 0)) return std::nullopt;
  return std::move(writer.out());
}

}  // namespace sandbox
