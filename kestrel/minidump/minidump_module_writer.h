// The module list (with CodeView records) and unloaded module list streams.
#ifndef KESTREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_

#include <memory>
#include <vector>

#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/unloaded_module_snapshot.h"

namespace kestrel {

// A CodeView record: "RSDS" with identity and name, or a build identifier.
class MinidumpModuleCodeViewRecordWriter final : public MinidumpWritable {
 public:
  // Either initializer replaces the whole record, so the last call wins. One of them must run
  // before writing, or the record is empty.
  void InitializePDB70(const UUID& uuid, uint32_t age, const std::string& pdb_name);
  void InitializeBuildID(const std::vector<uint8_t>& build_id);

 protected:
  size_t SizeOfObject() override { return bytes_.size(); }
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // The finished record, built up front so that its size is known before the file is laid out.
  std::vector<uint8_t> bytes_;
};

// Keeps one fixed-size record per loaded module, with the name and debug record as child nodes.
class MinidumpModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpModuleListWriter();
  ~MinidumpModuleListWriter() override;

  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  struct Module {
    std::unique_ptr<MinidumpUTF16StringWriter> name;
    // Null when the module has no debug identity; the record's CvRecord then stays zero.
    std::unique_ptr<MinidumpModuleCodeViewRecordWriter> codeview;
  };
  std::vector<Module> modules_;
  // Parallel to modules_. Child nodes hold pointers into this vector from Freeze on, so it must
  // not grow or move after that.
  std::vector<MinidumpModule> records_;
  uint32_t count_ = 0;
};

class MinidumpUnloadedModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpUnloadedModuleListWriter();
  ~MinidumpUnloadedModuleListWriter() override;

  void InitializeFromSnapshot(const std::vector<UnloadedModuleSnapshot>& modules);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeUnloadedModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Zero until Freeze fills in the sizes and the entry count.
  MinidumpUnloadedModuleListHeader header_ = {};
  // Owns the name nodes; names_[i] supplies the ModuleNameRva of records_[i].
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> names_;
  std::vector<MinidumpUnloadedModule> records_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
