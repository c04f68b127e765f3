// This system's own streams: the crash-info stream with its dictionaries,
// module records and annotation lists, and user streams of any type.
#ifndef KESTREL_MINIDUMP_MINIDUMP_EXTENSION_WRITERS_H_
#define KESTREL_MINIDUMP_MINIDUMP_EXTENSION_WRITERS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/minidump_user_extension_stream_data_source.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/annotation_snapshot.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/process_snapshot.h"
#include "kestrel/snapshot/user_minidump_stream.h"

namespace kestrel {

// One key/value pair; the dictionary writes the 8-byte records itself.
class MinidumpSimpleStringDictionaryEntryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryEntryWriter() = default;
  void SetKeyValue(const std::string& key, const std::string& value);
  // Read back from the string writer, so the dictionary files an entry under exactly the text that
  // will be written.
  const std::string& Key() const { return key_.UTF8(); }
  // Points into this object. The locations inside are not meaningful before Freeze has registered
  // them and the strings have been placed.
  const MinidumpSimpleStringDictionaryEntry* Entry() const { return &entry_; }

 protected:
  bool Freeze() override;
  // The entry takes no space of its own, because its record is part of the dictionary's object. It
  // is in the tree to bring in its two strings as children.
  size_t SizeOfObject() override { return 0; }
  // The children are members of this object, so the pointers are valid only as long as the entry
  // lives.
  std::vector<MinidumpWritable*> Children() override { return {&key_, &value_}; }
  bool WriteObject(FileWriterInterface*) override { return true; }

 private:
  MinidumpSimpleStringDictionaryEntry entry_ = {};
  MinidumpUTF8StringWriter key_;
  MinidumpUTF8StringWriter value_;
};

// Writes a count followed by one record per entry in key order; the strings the records refer to
// are written as children.
class MinidumpSimpleStringDictionaryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryWriter();
  ~MinidumpSimpleStringDictionaryWriter() override;

  void InitializeFromMap(const std::map<std::string, std::string>& map);
  // An entry whose key is present replaces the earlier one.
  void AddEntry(std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry);
  // Lets the owner leave out an empty dictionary altogether instead of writing a zero count.
  bool IsUseful() const { return !entries_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // std::map orders keys byte-wise, a prefix first.
  std::map<std::string, std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter>> entries_;
  // Stays 0 until Freeze, so it does not tell how many entries have been added before that.
  uint32_t count_ = 0;
};

// One typed annotation. It works like a dictionary entry: the list writes the record, and this
// object adds the name and value as children.
class MinidumpAnnotationWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationWriter() = default;
  void InitializeFromSnapshot(const AnnotationSnapshot& snapshot);
  const MinidumpAnnotation* Annotation() const { return &annotation_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&name_, &value_}; }
  bool WriteObject(FileWriterInterface*) override { return true; }

 private:
  MinidumpAnnotation annotation_ = {};
  MinidumpUTF8StringWriter name_;
  // Held as bytes and not as a string, since the meaning of the value depends on the annotation's
  // type.
  MinidumpByteArrayWriter value_;
};

class MinidumpAnnotationListWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationListWriter();
  ~MinidumpAnnotationListWriter() override;

  void InitializeFromList(const std::vector<AnnotationSnapshot>& list);
  bool IsUseful() const { return !objects_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Held by pointer, so each annotation's record keeps its address when the vector grows; the
  // children register fields of that record.
  std::vector<std::unique_ptr<MinidumpAnnotationWriter>> objects_;
  uint32_t count_ = 0;
};

// Writes one fixed-size record that refers to up to three optional children, each of them present
// only if the module had such annotations.
class MinidumpModuleKestrelInfoWriter final : public MinidumpWritable {
 public:
  MinidumpModuleKestrelInfoWriter();
  ~MinidumpModuleKestrelInfoWriter() override;

  void InitializeFromSnapshot(const ModuleSnapshot* module);
  bool IsUseful() const { return list_annotations_ || simple_annotations_ || annotation_objects_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(module_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Starts as zeros, so the location of an absent child is written as zero.
  MinidumpModuleKestrelInfo module_ = {};
  std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations_;
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects_;
};

// Writes a count and one link per module that has annotations; each link gives the module's index
// and the location of its record.
class MinidumpModuleKestrelInfoListWriter final : public MinidumpWritable {
 public:
  MinidumpModuleKestrelInfoListWriter();
  ~MinidumpModuleKestrelInfoListWriter() override;

  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);
  // Refuses (logged) an index that does not fit in 32 bits.
  void AddModule(std::unique_ptr<MinidumpModuleKestrelInfoWriter> module, size_t module_index);
  bool IsUseful() const { return !modules_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  // Runs parallel to links_: element i of one belongs to element i of the other, and AddModule
  // extends both together.
  std::vector<std::unique_ptr<MinidumpModuleKestrelInfoWriter>> modules_;
  // The links are stored by value so that they can be written as one block. Their addresses hold
  // only while the vector does not grow.
  std::vector<MinidumpModuleKestrelInfoLink> links_;
  uint32_t count_ = 0;
};

// The root of the crash-info stream: a fixed record with the report and client identifiers and the
// address mask, and below it the process annotations and the module list.
class MinidumpKestrelInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpKestrelInfoWriter();
  ~MinidumpKestrelInfoWriter() override;

  void InitializeFromSnapshot(const ProcessSnapshot* process_snapshot);
  // Meaningful only after InitializeFromSnapshot; a new writer has zero identifiers and no
  // children and so reports false.
  bool IsUseful() const;

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeKestrelInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(info_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpKestrelInfo info_ = {};
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpModuleKestrelInfoListWriter> module_list_;
};

// A stream of a caller-chosen type whose bytes come from a memory snapshot or
// from a data source.
class MinidumpUserStreamWriter final : public MinidumpStreamWriter {
 public:
  // Supplies the bytes of a user stream. WriteContents must write exactly GetSize() bytes, since
  // that size is reported for the stream and decides where later objects go.
  class ContentsWriter {
   public:
    virtual ~ContentsWriter() = default;
    virtual bool WriteContents(FileWriterInterface* file_writer) = 0;
    virtual size_t GetSize() const = 0;
  };

  MinidumpUserStreamWriter();
  ~MinidumpUserStreamWriter() override;

  // The stream's memory is borrowed and must outlive the writer.
  void InitializeFromSnapshot(const UserMinidumpStream* stream);
  // Takes ownership of the data source, unlike the snapshot's memory, and keeps it until this
  // writer is destroyed or initialized again.
  void InitializeFromUserExtensionStream(
      std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source);

  MinidumpStreamType StreamType() const override {
    // The type may be any 32-bit number chosen by the caller, not just a named enumerator.
    return static_cast<MinidumpStreamType>(stream_type_);
  }

 protected:
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  uint32_t stream_type_ = 0;
  // Null until one of the InitializeFrom methods has run; a second call replaces the earlier
  // contents.
  std::unique_ptr<ContentsWriter> contents_writer_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_EXTENSION_WRITERS_H_
