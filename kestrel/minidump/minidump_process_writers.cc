/*
 * Turns a snapshot's memory map and handle list into two minidump streams, both a header followed
 * by a packed array of fixed-size records. InitializeFromSnapshot copies the data in while the
 * writer is mutable, Freeze fills the header once the record count is final, and SizeOfObject and
 * WriteObject must agree on the byte count. Handle type names live outside the stream as child
 * strings, and Freeze registers the descriptor fields that are to receive their file offsets.
 */
#include "kestrel/minidump/minidump_process_writers.h"

#include <cstring>

#include "base/logging.h"

namespace kestrel {

void MinidumpMemoryInfoListWriter::InitializeFromSnapshot(
    const std::vector<const MemoryMapRegionSnapshot*>& memory_map) {
  DCHECK_EQ(state(), kStateMutable);
  for (const MemoryMapRegionSnapshot* region : memory_map) {
    const auto& info = region->AsMinidumpMemoryInfo();
    // sizeof on a reference measures the type it refers to, so this compares the two record types
    // and stops the build if the memcpy below would not cover both exactly.
    static_assert(sizeof(info) == sizeof(MinidumpMemoryInfo));
    MinidumpMemoryInfo item;
    memcpy(&item, &info, sizeof(item));
    items_.push_back(item);
  }
}

bool MinidumpMemoryInfoListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  header_.SizeOfHeader = sizeof(header_);
  header_.SizeOfEntry = sizeof(MinidumpMemoryInfo);
  header_.NumberOfEntries = items_.size();
  return true;
}

size_t MinidumpMemoryInfoListWriter::SizeOfObject() {
  return sizeof(header_) + items_.size() * sizeof(MinidumpMemoryInfo);
}

bool MinidumpMemoryInfoListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  // An empty list is still written as a header with a count of zero.
  if (!items_.empty()) iovecs.push_back({items_.data(), items_.size() * sizeof(items_[0])});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpHandleDataWriter::MinidumpHandleDataWriter() = default;
MinidumpHandleDataWriter::~MinidumpHandleDataWriter() = default;

void MinidumpHandleDataWriter::InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles) {
  DCHECK_EQ(state(), kStateMutable);
  for (const HandleSnapshot& handle : handles) {
    // Zeroing leaves TypeNameRva at 0, which a handle without a type name keeps, since Freeze
    // skips it.
    MinidumpHandleDescriptor descriptor = {};
    descriptor.Handle = handle.handle;
    descriptor.ObjectNameRva = 0;
    descriptor.Attributes = handle.attributes;
    descriptor.GrantedAccess = handle.granted_access;
    descriptor.HandleCount = handle.handle_count;
    descriptor.PointerCount = handle.pointer_count;
    descriptors_.push_back(descriptor);
    type_names_.push_back(handle.type_name);
    // Handles of one type share a string: two File handles and one Key make three descriptors but
    // two strings.
    if (!handle.type_name.empty() && !type_name_strings_.count(handle.type_name)) {
      auto name = std::make_unique<MinidumpUTF16StringWriter>();
      name->SetUTF8(handle.type_name);
      type_name_strings_[handle.type_name] = std::move(name);
    }
  }
}

bool MinidumpHandleDataWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (descriptors_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "handle_count " << descriptors_.size() << " out of range";
    return false;
  }
  header_.SizeOfHeader = sizeof(header_);
  header_.SizeOfDescriptor = sizeof(MinidumpHandleDescriptor);
  header_.NumberOfDescriptors = static_cast<uint32_t>(descriptors_.size());
  header_.Reserved = 0;
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    if (type_names_[i].empty()) continue;
    // The address points into descriptors_, so the vector must not grow after this. Handles with
    // the same type name register their fields with the same string writer.
    type_name_strings_.at(type_names_[i])->RegisterRVA(&descriptors_[i].TypeNameRva);
  }
  return true;
}

size_t MinidumpHandleDataWriter::SizeOfObject() {
  return sizeof(header_) + descriptors_.size() * sizeof(MinidumpHandleDescriptor);
}

std::vector<MinidumpWritable*> MinidumpHandleDataWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& [name, writer] : type_name_strings_) children.push_back(writer.get());
  return children;
}

bool MinidumpHandleDataWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  if (!descriptors_.empty()) {
    iovecs.push_back({descriptors_.data(), descriptors_.size() * sizeof(descriptors_[0])});
  }
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace kestrel
