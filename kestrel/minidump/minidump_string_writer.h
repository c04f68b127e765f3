// String, byte array and RVA list nodes.
#ifndef KESTREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/minidump/minidump_writer_util.h"

namespace kestrel {

// A MINIDUMP_STRING: byte length, UTF-16 units, a NUL unit.
class MinidumpUTF16StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF16StringWriter() = default;
  void SetUTF8(std::string_view text) { units_ = UTF8ToUTF16Logged(text); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::u16string units_;
  uint32_t length_ = 0;
};

// A MinidumpUTF8String: byte length, the bytes, a NUL.
class MinidumpUTF8StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringWriter() = default;
  void SetUTF8(std::string_view text) { text_ = text; }
  const std::string& UTF8() const { return text_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::string text_;
  uint32_t length_ = 0;
};

// A MinidumpByteArray: length, then the bytes.
class MinidumpByteArrayWriter final : public MinidumpWritable {
 public:
  MinidumpByteArrayWriter() = default;
  void set_data(std::vector<uint8_t> data) { data_ = std::move(data); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<uint8_t> data_;
  uint32_t length_ = 0;
};

// A MinidumpRVAList of UTF-8 strings, which follow the list in the file.
class MinidumpUTF8StringListWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringListWriter() = default;
  void InitializeFromVector(const std::vector<std::string>& strings);
  bool IsUseful() const { return !children_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpUTF8StringWriter>> children_;
  uint32_t count_ = 0;
  std::vector<uint32_t> rvas_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_STRING_WRITER_H_
