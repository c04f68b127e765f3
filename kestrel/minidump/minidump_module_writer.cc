/*
 * Turns module snapshots into the streams of loaded and unloaded modules. Initializing copies
 * fixed-size fields into records and creates child nodes for what varies in length: the names and,
 * for loaded modules, an optional debug record. Freeze then ties each child to the field of its
 * record that must hold the child's file position, and WriteObject puts out a count or header
 * followed by the records. Records and children are matched by index, so both vectors must grow
 * together and stay unchanged after Freeze.
 */
#include "kestrel/minidump/minidump_module_writer.h"

#include <cstring>

#include "base/logging.h"
#include "kestrel/minidump/minidump_writer_util.h"

namespace kestrel {

namespace {

// A type outside the listed ones gives 0, the same value a zeroed record holds.
uint32_t FileTypeFor(ModuleType type) {
  switch (type) {
    case kModuleTypeExecutable:
      return kVFTApp;
    case kModuleTypeSharedLibrary:
    case kModuleTypeLoadableModule:
      return kVFTDll;
    default:
      return 0;
  }
}

}  // namespace

void MinidumpModuleCodeViewRecordWriter::InitializePDB70(const UUID& uuid, uint32_t age,
                                                         const std::string& pdb_name) {
  CodeViewRecordPDB70 record = {};
  record.signature = kCodeViewRecordPDB70Signature;
  static_assert(sizeof(uuid) == sizeof(record.uuid));
  memcpy(record.uuid, &uuid, sizeof(uuid));
  record.age = age;
  // The fixed part comes first, then the name's bytes as they stand, then a terminating zero:
  // "a.pdb" adds six bytes to sizeof(record).
  const uint8_t* fixed = reinterpret_cast<const uint8_t*>(&record);
  bytes_.assign(fixed, fixed + sizeof(record));
  bytes_.insert(bytes_.end(), pdb_name.begin(), pdb_name.end());
  bytes_.push_back(0);
}

// Four bytes of signature, then the raw identifier without length or terminator, so its length has
// to come from the record's size: a 20-byte identifier makes a 24-byte record.
void MinidumpModuleCodeViewRecordWriter::InitializeBuildID(const std::vector<uint8_t>& build_id) {
  uint32_t signature = kCodeViewRecordBuildIDSignature;
  const uint8_t* fixed = reinterpret_cast<const uint8_t*>(&signature);
  bytes_.assign(fixed, fixed + sizeof(signature));
  bytes_.insert(bytes_.end(), build_id.begin(), build_id.end());
}

bool MinidumpModuleCodeViewRecordWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(bytes_.data(), bytes_.size());
}

MinidumpModuleListWriter::MinidumpModuleListWriter() = default;
MinidumpModuleListWriter::~MinidumpModuleListWriter() = default;

void MinidumpModuleListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& modules) {
  DCHECK_EQ(state(), kStateMutable);
  for (const ModuleSnapshot* snapshot : modules) {
    MinidumpModule record = {};
    record.BaseOfImage = snapshot->Address();
    record.SizeOfImage = ClampToUint32(snapshot->Size());
    record.CheckSum = snapshot->CheckSum();
    AssignTimeT(&record.TimeDateStamp, snapshot->Timestamp());
    MinidumpVSFixedFileInfo& version = record.VersionInfo;
    // Without a version resource the record stays all zero, so that no reader
    // takes placeholders for the module's version.
    if (snapshot->HasVersionInfo()) {
      version.dwSignature = kVSFixedFileInfoSignature;
      version.dwStrucVersion = kVSFixedFileInfoStrucVersion;
      uint16_t v[4];
      snapshot->FileVersion(&v[0], &v[1], &v[2], &v[3]);
      version.dwFileVersionMS = static_cast<uint32_t>(v[0]) << 16 | v[1];
      version.dwFileVersionLS = static_cast<uint32_t>(v[2]) << 16 | v[3];
      // This overwrites v, so the file version must be packed before the call. The product fields
      // take the source version.
      snapshot->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
      version.dwProductVersionMS = static_cast<uint32_t>(v[0]) << 16 | v[1];
      version.dwProductVersionLS = static_cast<uint32_t>(v[2]) << 16 | v[3];
      version.dwFileType = FileTypeFor(snapshot->GetModuleType());
    }

    Module module;
    module.name = std::make_unique<MinidumpUTF16StringWriter>();
    module.name->SetUTF8(snapshot->Name());
    std::vector<uint8_t> build_id = snapshot->BuildID();
    UUID uuid;
    uint32_t age = 0;
    snapshot->UUIDAndAge(&uuid, &age);
    // A build identifier takes precedence; the UUID, age and debug file name are then not
    // recorded.
    if (!build_id.empty()) {
      module.codeview = std::make_unique<MinidumpModuleCodeViewRecordWriter>();
      module.codeview->InitializeBuildID(build_id);
    } else if (uuid != UUID() || age != 0) {
      // Either half of the identity is enough: an age other than zero gives a record even when the
      // UUID is blank.
      module.codeview = std::make_unique<MinidumpModuleCodeViewRecordWriter>();
      module.codeview->InitializePDB70(uuid, age, snapshot->DebugFileName());
    }
    // Otherwise the module has no debug identity: a record of zeros would
    // only send a symbol server looking for a file that never existed.
    modules_.push_back(std::move(module));
    // Lands at the same index as the module pushed just above, which Freeze relies on. Field
    // addresses can't be registered yet, as a later push may move the records.
    records_.push_back(record);
  }
}

bool MinidumpModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (records_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "module_count " << records_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(records_.size());
  for (size_t i = 0; i < modules_.size(); ++i) {
    // records_ has stopped growing by now, so the addresses of its fields hold until the children
    // are placed and fill them in.
    modules_[i].name->RegisterRVA(&records_[i].ModuleNameRva);
    if (modules_[i].codeview) {
      modules_[i].codeview->RegisterLocationDescriptor(&records_[i].CvRecord);
    }
  }
  return true;
}

// Counts the record array alone; names and debug records are children with sizes of their own.
size_t MinidumpModuleListWriter::SizeOfObject() {
  return sizeof(count_) + records_.size() * sizeof(MinidumpModule);
}

std::vector<MinidumpWritable*> MinidumpModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const Module& module : modules_) {
    children.push_back(module.name.get());
    if (module.codeview) children.push_back(module.codeview.get());
  }
  return children;
}

bool MinidumpModuleListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  if (!records_.empty()) iovecs.push_back({records_.data(), records_.size() * sizeof(records_[0])});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpUnloadedModuleListWriter::MinidumpUnloadedModuleListWriter() = default;
MinidumpUnloadedModuleListWriter::~MinidumpUnloadedModuleListWriter() = default;

void MinidumpUnloadedModuleListWriter::InitializeFromSnapshot(
    const std::vector<UnloadedModuleSnapshot>& modules) {
  DCHECK_EQ(state(), kStateMutable);
  for (const UnloadedModuleSnapshot& module : modules) {
    MinidumpUnloadedModule record = {};
    record.BaseOfImage = module.address;
    record.SizeOfImage = ClampToUint32(module.size);
    record.CheckSum = module.checksum;
    record.TimeDateStamp = module.timestamp;
    records_.push_back(record);
    // A name node is made even for an empty name, which keeps names_ and records_ at the same
    // length.
    auto name = std::make_unique<MinidumpUTF16StringWriter>();
    name->SetUTF8(module.name);
    names_.push_back(std::move(name));
  }
}

bool MinidumpUnloadedModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (records_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "unloaded_module_count " << records_.size() << " out of range";
    return false;
  }
  // The header states its own size and that of an entry, so a reader can step through the records
  // without assuming either.
  header_.SizeOfHeader = sizeof(header_);
  header_.SizeOfEntry = sizeof(MinidumpUnloadedModule);
  header_.NumberOfEntries = static_cast<uint32_t>(records_.size());
  for (size_t i = 0; i < names_.size(); ++i) names_[i]->RegisterRVA(&records_[i].ModuleNameRva);
  return true;
}

size_t MinidumpUnloadedModuleListWriter::SizeOfObject() {
  return sizeof(header_) + records_.size() * sizeof(MinidumpUnloadedModule);
}

std::vector<MinidumpWritable*> MinidumpUnloadedModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& name : names_) children.push_back(name.get());
  return children;
}

bool MinidumpUnloadedModuleListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  // With no unloaded modules the header goes out alone, with an entry count of zero.
  if (!records_.empty()) iovecs.push_back({records_.data(), records_.size() * sizeof(records_[0])});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace kestrel
