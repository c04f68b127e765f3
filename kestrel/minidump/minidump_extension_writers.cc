/*
 * Builds the crash-info stream and the user streams of a minidump from snapshots. The
 * InitializeFrom methods fill a tree of writers while it is still mutable, and children that turn
 * out empty are dropped. Freeze then fixes the counts and tells each child which field of its
 * parent's record is to hold its location. After that SizeOfObject and WriteObject have to agree
 * on the byte count, since what follows is placed by it. User streams take their bytes from a
 * ContentsWriter, which pulls them from a memory snapshot or a data source through a callback.
 */
#include "kestrel/minidump/minidump_extension_writers.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

void MinidumpSimpleStringDictionaryEntryWriter::SetKeyValue(const std::string& key,
                                                            const std::string& value) {
  key_.SetUTF8(key);
  value_.SetUTF8(value);
}

bool MinidumpSimpleStringDictionaryEntryWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // Each string writer gets the address of the field that is to hold its position, so entry_ must
  // stay where it is from now on.
  key_.RegisterRVA(&entry_.key);
  value_.RegisterRVA(&entry_.value);
  return true;
}

MinidumpSimpleStringDictionaryWriter::MinidumpSimpleStringDictionaryWriter() = default;
MinidumpSimpleStringDictionaryWriter::~MinidumpSimpleStringDictionaryWriter() = default;

void MinidumpSimpleStringDictionaryWriter::InitializeFromMap(
    const std::map<std::string, std::string>& map) {
  DCHECK_EQ(state(), kStateMutable);
  for (const auto& [key, value] : map) {
    auto entry = std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>();
    entry->SetKeyValue(key, value);
    AddEntry(std::move(entry));
  }
}

void MinidumpSimpleStringDictionaryWriter::AddEntry(
    std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry) {
  DCHECK_EQ(state(), kStateMutable);
  std::string key = entry->Key();
  // Replacing an entry destroys the earlier writer, and a pointer to it from Children() would
  // dangle. That is one reason entries may be added only while the state is mutable.
  entries_[key] = std::move(entry);
}

bool MinidumpSimpleStringDictionaryWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // The count field in the file has 32 bits, while size_t may have 64.
  if (entries_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "entry_count " << entries_.size() << " out of range";
    return false;
  }
  // Set here and not in AddEntry, because a replaced key adds no entry.
  count_ = static_cast<uint32_t>(entries_.size());
  return true;
}

size_t MinidumpSimpleStringDictionaryWriter::SizeOfObject() {
  // Covers the count and the fixed records but not the strings, which are children with sizes of
  // their own. Three entries take 4 + 3 * 8 = 28 bytes.
  return sizeof(count_) + entries_.size() * sizeof(MinidumpSimpleStringDictionaryEntry);
}

std::vector<MinidumpWritable*> MinidumpSimpleStringDictionaryWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& [key, entry] : entries_) children.push_back(entry.get());
  return children;
}

bool MinidumpSimpleStringDictionaryWriter::WriteObject(FileWriterInterface* file_writer) {
  // The pieces point at count_ and into the entries without copying, so both must stay alive and
  // unchanged until WriteIoVec returns.
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& [key, entry] : entries_) {
    // The records go out here in key order, directly after the count. The entry writers themselves
    // write nothing, so no record appears twice.
    iovecs.push_back({entry->Entry(), sizeof(MinidumpSimpleStringDictionaryEntry)});
  }
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpAnnotationWriter::InitializeFromSnapshot(const AnnotationSnapshot& snapshot) {
  DCHECK_EQ(state(), kStateMutable);
  name_.SetUTF8(snapshot.name);
  annotation_.type = snapshot.type;
  annotation_.reserved = 0;
  // The value is passed on as raw bytes, with no text conversion such as the name gets.
  value_.set_data(snapshot.value);
}

bool MinidumpAnnotationWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // As with dictionary entries, the addresses of two fields are handed out, so annotation_ must
  // not move afterwards.
  name_.RegisterRVA(&annotation_.name);
  value_.RegisterRVA(&annotation_.value);
  return true;
}

MinidumpAnnotationListWriter::MinidumpAnnotationListWriter() = default;
MinidumpAnnotationListWriter::~MinidumpAnnotationListWriter() = default;

void MinidumpAnnotationListWriter::InitializeFromList(const std::vector<AnnotationSnapshot>& list) {
  DCHECK_EQ(state(), kStateMutable);
  // Unlike the dictionary, the list keeps the order of the snapshot and also annotations that
  // share a name.
  for (const AnnotationSnapshot& annotation : list) {
    auto writer = std::make_unique<MinidumpAnnotationWriter>();
    writer->InitializeFromSnapshot(annotation);
    objects_.push_back(std::move(writer));
  }
}

bool MinidumpAnnotationListWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (objects_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "annotation list size " << objects_.size() << " is out of range";
    return false;
  }
  // WriteObject sends this number ahead of the records, so the list must not change after Freeze.
  count_ = static_cast<uint32_t>(objects_.size());
  return true;
}

size_t MinidumpAnnotationListWriter::SizeOfObject() {
  return sizeof(count_) + objects_.size() * sizeof(MinidumpAnnotation);
}

std::vector<MinidumpWritable*> MinidumpAnnotationListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& object : objects_) children.push_back(object.get());
  return children;
}

bool MinidumpAnnotationListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& object : objects_) {
    // The list writes its annotations' records in one run; names and values follow as children of
    // the annotation writers.
    iovecs.push_back({object->Annotation(), sizeof(MinidumpAnnotation)});
  }
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpModuleKestrelInfoWriter::MinidumpModuleKestrelInfoWriter() {
  module_.version = kMinidumpModuleKestrelInfoVersion;
}
MinidumpModuleKestrelInfoWriter::~MinidumpModuleKestrelInfoWriter() = default;

void MinidumpModuleKestrelInfoWriter::InitializeFromSnapshot(const ModuleSnapshot* module) {
  DCHECK_EQ(state(), kStateMutable);
  auto list = std::make_unique<MinidumpUTF8StringListWriter>();
  list->InitializeFromVector(module->AnnotationsVector());
  // A writer without content is discarded and its pointer stays null. Freeze and Children then
  // skip it, and its location in module_ stays zero.
  if (list->IsUseful()) list_annotations_ = std::move(list);

  auto dictionary = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  dictionary->InitializeFromMap(module->AnnotationsSimpleMap());
  if (dictionary->IsUseful()) simple_annotations_ = std::move(dictionary);

  auto objects = std::make_unique<MinidumpAnnotationListWriter>();
  objects->InitializeFromList(module->AnnotationObjects());
  if (objects->IsUseful()) annotation_objects_ = std::move(objects);
}

bool MinidumpModuleKestrelInfoWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  // The null checks here must match those in Children: a location registered for a writer that is
  // not returned as a child would point at nothing laid out.
  if (list_annotations_) list_annotations_->RegisterLocationDescriptor(&module_.list_annotations);
  if (simple_annotations_) {
    simple_annotations_->RegisterLocationDescriptor(&module_.simple_annotations);
  }
  if (annotation_objects_) {
    annotation_objects_->RegisterLocationDescriptor(&module_.annotation_objects);
  }
  return true;
}

std::vector<MinidumpWritable*> MinidumpModuleKestrelInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (list_annotations_) children.push_back(list_annotations_.get());
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (annotation_objects_) children.push_back(annotation_objects_.get());
  return children;
}

bool MinidumpModuleKestrelInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&module_, sizeof(module_)}};
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpModuleKestrelInfoListWriter::MinidumpModuleKestrelInfoListWriter() = default;
MinidumpModuleKestrelInfoListWriter::~MinidumpModuleKestrelInfoListWriter() = default;

void MinidumpModuleKestrelInfoListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& modules) {
  DCHECK_EQ(state(), kStateMutable);
  for (size_t index = 0; index < modules.size(); ++index) {
    auto module = std::make_unique<MinidumpModuleKestrelInfoWriter>();
    module->InitializeFromSnapshot(modules[index]);
    // The index is the position in the full module list, not among the links. If only the third of
    // three modules has annotations, the list holds one link with index 2.
    if (module->IsUseful()) AddModule(std::move(module), index);
  }
}

void MinidumpModuleKestrelInfoListWriter::AddModule(
    std::unique_ptr<MinidumpModuleKestrelInfoWriter> module, size_t module_index) {
  DCHECK_EQ(state(), kStateMutable);
  if (static_cast<uint64_t>(module_index) > 0xFFFFFFFFu) {
    LOG(ERROR) << "minidump_module_list_index " << module_index << " out of range";
    // The module is destroyed on return, and neither vector has been touched, so they stay the
    // same length.
    return;
  }
  MinidumpModuleKestrelInfoLink link = {};
  // The link's location stays zero until Freeze registers it with the module writer.
  link.minidump_module_list_index = static_cast<uint32_t>(module_index);
  links_.push_back(link);
  modules_.push_back(std::move(module));
}

bool MinidumpModuleKestrelInfoListWriter::Freeze() {
  // Link i describes module i, so unequal lengths would pair links with the wrong modules; that
  // stops the process.
  CHECK_EQ(modules_.size(), links_.size());
  if (!MinidumpWritable::Freeze()) return false;
  if (modules_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(modules_.size());
  for (size_t i = 0; i < modules_.size(); ++i) {
    // These addresses point into the vector's storage. Adding a link afterwards could move it,
    // which is why AddModule requires the mutable state.
    modules_[i]->RegisterLocationDescriptor(&links_[i].location);
  }
  return true;
}

size_t MinidumpModuleKestrelInfoListWriter::SizeOfObject() {
  return sizeof(count_) + links_.size() * sizeof(MinidumpModuleKestrelInfoLink);
}

std::vector<MinidumpWritable*> MinidumpModuleKestrelInfoListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_) children.push_back(module.get());
  return children;
}

bool MinidumpModuleKestrelInfoListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  // The links lie next to each other in the vector, so a single piece covers them all. Without
  // links only the zero count is written.
  if (!links_.empty()) iovecs.push_back({links_.data(), links_.size() * sizeof(links_[0])});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpKestrelInfoWriter::MinidumpKestrelInfoWriter() {
  info_.version = kMinidumpKestrelInfoVersion;
}
MinidumpKestrelInfoWriter::~MinidumpKestrelInfoWriter() = default;

void MinidumpKestrelInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process) {
  DCHECK_EQ(state(), kStateMutable);
  UUID report_id, client_id;
  process->ReportID(&report_id);
  process->ClientID(&client_id);
  // The identifiers are copied byte for byte as they lie in memory, with no reordering of the
  // UUID's fields.
  memcpy(info_.report_id, &report_id, sizeof(info_.report_id));
  memcpy(info_.client_id, &client_id, sizeof(info_.client_id));

  auto dictionary = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  dictionary->InitializeFromMap(process->AnnotationsSimpleMap());
  if (dictionary->IsUseful()) simple_annotations_ = std::move(dictionary);

  // Without a system snapshot the mask keeps its initial zero.
  if (const SystemSnapshot* system = process->System()) info_.address_mask = system->AddressMask();

  auto modules = std::make_unique<MinidumpModuleKestrelInfoListWriter>();
  modules->InitializeFromSnapshot(process->Modules());
  // The module list is dropped when no module had annotations, even if the process had modules.
  if (modules->IsUseful()) module_list_ = std::move(modules);
}

// An identifier counts once any of its 16 bytes is nonzero. The version and the address mask do
// not count, so a stream holding just those is not useful.
bool MinidumpKestrelInfoWriter::IsUseful() const {
  auto nonzero = [](const uint8_t* bytes) {
    return std::any_of(bytes, bytes + 16, [](uint8_t b) { return b != 0; });
  };
  return nonzero(info_.report_id) || nonzero(info_.client_id) || simple_annotations_ ||
         module_list_;
}

bool MinidumpKestrelInfoWriter::Freeze() {
  // The stream base class has its own Freeze, so that one is called and not MinidumpWritable's.
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (simple_annotations_)
    simple_annotations_->RegisterLocationDescriptor(&info_.simple_annotations);
  if (module_list_) module_list_->RegisterLocationDescriptor(&info_.module_list);
  return true;
}

std::vector<MinidumpWritable*> MinidumpKestrelInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (simple_annotations_) children.push_back(simple_annotations_.get());
  if (module_list_) children.push_back(module_list_.get());
  return children;
}

bool MinidumpKestrelInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&info_, sizeof(info_)}};
  return file_writer->WriteIoVec(&iovecs);
}

namespace {

// Writes a memory snapshot by passing itself to Read as the delegate. The snapshot then calls
// MemorySnapshotDelegateRead, which forwards the bytes to the file writer of the current call.
class SnapshotContentsWriter final : public MinidumpUserStreamWriter::ContentsWriter,
                                     private MemorySnapshot::Delegate {
 public:
  explicit SnapshotContentsWriter(const MemorySnapshot* snapshot) : snapshot_(snapshot) {}

  bool WriteContents(FileWriterInterface* file_writer) override {
    // Without a snapshot nothing is written, in agreement with the size of 0 that GetSize reports.
    if (!snapshot_) return true;
    file_writer_ = file_writer;
    bool result = snapshot_->Read(this);
    // The file writer is borrowed for one call; clearing the pointer keeps it from being used
    // later.
    file_writer_ = nullptr;
    return result;
  }
  size_t GetSize() const override { return snapshot_ ? snapshot_->Size() : 0; }

 private:
  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    // The memory must arrive in one piece of the full size, because that size has already been
    // promised by GetSize.
    if (size != snapshot_->Size()) return false;
    return size == 0 || file_writer_->Write(data, size);
  }

  const MemorySnapshot* snapshot_;
  FileWriterInterface* file_writer_ = nullptr;
};

// Writes what a data source delivers through its callback. Unlike a memory snapshot, the source
// may deliver in several pieces, so the bytes are counted against the size it declared.
class ExtensionStreamContentsWriter final
    : public MinidumpUserStreamWriter::ContentsWriter,
      private MinidumpUserExtensionStreamDataSource::Delegate {
 public:
  // The size is asked for once and kept, so that the layout and the later check use the same
  // number. Members are initialized in declaration order, so data_source_ already holds the
  // pointer when size_ is computed.
  explicit ExtensionStreamContentsWriter(
      std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source)
      : data_source_(std::move(data_source)), size_(data_source_->StreamDataSize()) {}

  bool WriteContents(FileWriterInterface* file_writer) override {
    file_writer_ = file_writer;
    // Counting starts again with each call, or a second write would be refused as too long.
    written_ = 0;
    bool result = data_source_->ReadStreamData(this);
    file_writer_ = nullptr;
    // Fewer or more bytes than declared would break the layout of what follows.
    if (result && written_ != size_) {
      LOG(ERROR) << "stream of type " << data_source_->stream_type() << " delivered " << written_
                 << " bytes, declared " << size_;
      return false;
    }
    return result;
  }
  size_t GetSize() const override { return size_; }

 private:
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    // written_ never exceeds size_, so the subtraction cannot wrap, whereas adding size to
    // written_ could. With 100 declared and 90 written, a piece of 10 passes and one of 11 is
    // refused.
    if (size > size_ - written_) return false;
    written_ += size;
    return size == 0 || file_writer_->Write(data, size);
  }

  std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source_;
  size_t size_;
  size_t written_ = 0;
  FileWriterInterface* file_writer_ = nullptr;
};

}  // namespace

MinidumpUserStreamWriter::MinidumpUserStreamWriter() = default;
MinidumpUserStreamWriter::~MinidumpUserStreamWriter() = default;

void MinidumpUserStreamWriter::InitializeFromSnapshot(const UserMinidumpStream* stream) {
  DCHECK_EQ(state(), kStateMutable);
  stream_type_ = stream->stream_type();
  contents_writer_ = std::make_unique<SnapshotContentsWriter>(stream->memory());
}

void MinidumpUserStreamWriter::InitializeFromUserExtensionStream(
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source) {
  DCHECK_EQ(state(), kStateMutable);
  // The type must be read before the next line, which moves data_source away and leaves it null.
  stream_type_ = data_source->stream_type();
  contents_writer_ = std::make_unique<ExtensionStreamContentsWriter>(std::move(data_source));
}

size_t MinidumpUserStreamWriter::SizeOfObject() {
  // A stream on which neither InitializeFrom method was called has no size to report, so the
  // process stops here.
  CHECK(contents_writer_) << "user stream without contents";
  return contents_writer_->GetSize();
}

bool MinidumpUserStreamWriter::WriteObject(FileWriterInterface* file_writer) {
  // Reports failure if the source fails or, for a data source, if it delivers the wrong number of
  // bytes.
  return contents_writer_->WriteContents(file_writer);
}

}  // namespace kestrel
