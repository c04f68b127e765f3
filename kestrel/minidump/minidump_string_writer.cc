/*
 * Serialises strings, byte arrays and string lists as minidump objects that start with a 32-bit
 * length or count. Freeze measures the content, rejects what 32 bits cannot hold and stores the
 * result. The string and byte array writers compute their size from that stored length, so
 * SizeOfObject is right only after Freeze. The list writer owns one child per string and writes an
 * array of file offsets, whose slots it registers with the children at Freeze.
 */
#include "kestrel/minidump/minidump_string_writer.h"

#include "base/logging.h"

namespace kestrel {

bool MinidumpUTF16StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // The length counts bytes and leaves out the NUL, so "ab" gives 4. Widening first keeps the
  // product from wrapping where size_t has 32 bits.
  uint64_t bytes = static_cast<uint64_t>(units_.size()) * sizeof(char16_t);
  if (bytes > 0xFFFFFFFFu) {
    LOG(ERROR) << "string_bytes " << bytes << " out of range";
    return false;
  }
  length_ = static_cast<uint32_t>(bytes);
  return true;
}

size_t MinidumpUTF16StringWriter::SizeOfObject() {
  // For "ab" this is 4 + 4 + 2 = 10 bytes.
  return sizeof(length_) + length_ + sizeof(char16_t);
}

bool MinidumpUTF16StringWriter::WriteObject(FileWriterInterface* file_writer) {
  static constexpr char16_t kNul = 0;
  std::vector<WritableIoVec> iovecs = {
      {&length_, sizeof(length_)}, {units_.data(), length_}, {&kNul, sizeof(kNul)}};
  return file_writer->WriteIoVec(&iovecs);
}

bool MinidumpUTF8StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (text_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "string_bytes " << text_.size() << " out of range";
    return false;
  }
  length_ = static_cast<uint32_t>(text_.size());
  return true;
}

size_t MinidumpUTF8StringWriter::SizeOfObject() { return sizeof(length_) + length_ + 1; }

bool MinidumpUTF8StringWriter::WriteObject(FileWriterInterface* file_writer) {
  // c_str() guarantees a NUL after the text, so reading one byte past the length supplies the
  // terminator without a third entry.
  std::vector<WritableIoVec> iovecs = {{&length_, sizeof(length_)},
                                       {text_.c_str(), static_cast<size_t>(length_) + 1}};
  return file_writer->WriteIoVec(&iovecs);
}

bool MinidumpByteArrayWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (data_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "data size " << data_.size() << " is out of range";
    return false;
  }
  length_ = static_cast<uint32_t>(data_.size());
  return true;
}

size_t MinidumpByteArrayWriter::SizeOfObject() { return sizeof(length_) + length_; }

bool MinidumpByteArrayWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&length_, sizeof(length_)}};
  // There is no terminator here, so an empty array is written as its zero length alone.
  if (length_) iovecs.push_back({data_.data(), length_});
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpUTF8StringListWriter::InitializeFromVector(const std::vector<std::string>& strings) {
  DCHECK_EQ(state(), kStateMutable);
  DCHECK(children_.empty());
  for (const std::string& text : strings) {
    auto child = std::make_unique<MinidumpUTF8StringWriter>();
    child->SetUTF8(text);
    children_.push_back(std::move(child));
  }
}

bool MinidumpUTF8StringListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (children_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "child_count " << children_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(children_.size());
  // Sized in full before the addresses are taken, because a later reallocation would leave the
  // registered pointers dangling.
  rvas_.assign(children_.size(), 0);
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->RegisterRVA(&rvas_[i]);
  return true;
}

size_t MinidumpUTF8StringListWriter::SizeOfObject() {
  return sizeof(count_) + children_.size() * sizeof(uint32_t);
}

std::vector<MinidumpWritable*> MinidumpUTF8StringListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& child : children_) children.push_back(child.get());
  return children;
}

bool MinidumpUTF8StringListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  if (!rvas_.empty()) iovecs.push_back({rvas_.data(), rvas_.size() * sizeof(uint32_t)});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace kestrel
