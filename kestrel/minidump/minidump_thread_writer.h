// The thread list, thread names and exception streams.
#ifndef KESTREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
#define KESTREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_

#include <map>
#include <memory>
#include <vector>

#include "kestrel/minidump/minidump_context_writer.h"
#include "kestrel/minidump/minidump_memory_writer.h"
#include "kestrel/minidump/minidump_string_writer.h"
#include "kestrel/minidump/minidump_writable.h"
#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/thread_snapshot.h"

namespace kestrel {

// Snapshot thread ids to the 32-bit ids written in the file.
using MinidumpThreadIDMap = std::map<uint64_t, uint32_t>;

// The low 32 bits of every id unless two ids share them; then 0, 1, 2, ... in
// thread order.
MinidumpThreadIDMap BuildMinidumpThreadIDMap(const std::vector<const ThreadSnapshot*>& threads);

class MinidumpThreadListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadListWriter();
  ~MinidumpThreadListWriter() override;

  // Stacks are listed in `memory_list` (not owned by it) and each thread's
  // extra memory is added to it; `memory_list` must outlive the writer.
  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                              const MinidumpThreadIDMap& thread_id_map,
                              MinidumpMemoryListWriter* memory_list);
  // The context record size of the first thread (0 without threads).
  size_t FirstContextSize() const;

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeThreadList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  struct Thread {
    std::unique_ptr<SnapshotMinidumpMemoryWriter> stack;
    std::unique_ptr<MinidumpContextWriter> context;
  };
  std::vector<Thread> threads_;
  std::vector<MinidumpThread> records_;
  uint32_t count_ = 0;
};

class MinidumpThreadNameListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadNameListWriter();
  ~MinidumpThreadNameListWriter() override;

  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& threads,
                              const MinidumpThreadIDMap& thread_id_map);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeThreadNameList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  std::vector<uint32_t> thread_ids_;
  std::vector<std::unique_ptr<MinidumpUTF16StringWriter>> names_;
  // 64-bit RVAs, kept aligned and copied into the packed records when written.
  std::vector<uint64_t> name_rvas_;
  uint32_t count_ = 0;
};

class MinidumpExceptionWriter final : public MinidumpStreamWriter {
 public:
  MinidumpExceptionWriter();
  ~MinidumpExceptionWriter() override;

  void InitializeFromSnapshot(const ExceptionSnapshot* exception,
                              const MinidumpThreadIDMap& thread_id_map);

  MinidumpStreamType StreamType() const override { return kMinidumpStreamTypeException; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(exception_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterInterface* file_writer) override;

 private:
  MinidumpExceptionStream exception_ = {};
  std::unique_ptr<MinidumpContextWriter> context_;
};

}  // namespace kestrel

#endif  // KESTREL_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
