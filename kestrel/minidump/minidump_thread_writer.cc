/*
 * Turns thread and exception snapshots into three minidump streams. BuildMinidumpThreadIDMap runs
 * first, because the initializers look ids up in its result. Each writer copies plain values into
 * its own members while mutable and creates child nodes for stacks, contexts and names. Its Freeze
 * then registers fields with those children, so that the layout pass stores sizes and offsets
 * before WriteObject emits the records. Stack nodes belong to the thread list writer but are also
 * listed in the memory list.
 */
#include "kestrel/minidump/minidump_thread_writer.h"

#include <algorithm>
#include <set>

#include "base/logging.h"

namespace kestrel {

MinidumpThreadIDMap BuildMinidumpThreadIDMap(const std::vector<const ThreadSnapshot*>& threads) {
  MinidumpThreadIDMap map;
  std::map<uint32_t, uint64_t> low_to_full;
  bool collision = false;
  for (const ThreadSnapshot* thread : threads) {
    uint64_t id = thread->ThreadID();
    uint32_t low = static_cast<uint32_t>(id);
    auto [it, inserted] = low_to_full.emplace(low, id);
    // Meeting the same full id again is no collision: {0x100000005, 7, 0x100000005} still maps to
    // 5 and 7. Two different ids with one low half, such as 0x100000005 and 0x200000005, force the
    // renumbering.
    if (!inserted && it->second != id) {
      collision = true;
      break;
    }
    map[id] = low;
  }
  if (!collision) return map;

  // The first pass may have stored low halves before it met the collision, and emplace below would
  // keep them.
  map.clear();
  uint32_t next = 0;
  for (const ThreadSnapshot* thread : threads) {
    // The counter moves on only for a new id, so the numbers stay dense and a repeated id keeps
    // its first one.
    if (map.emplace(thread->ThreadID(), next).second) ++next;
  }
  return map;
}

MinidumpThreadListWriter::MinidumpThreadListWriter() = default;
MinidumpThreadListWriter::~MinidumpThreadListWriter() = default;

void MinidumpThreadListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& threads, const MinidumpThreadIDMap& thread_id_map,
    MinidumpMemoryListWriter* memory_list) {
  DCHECK_EQ(state(), kStateMutable);
  for (const ThreadSnapshot* snapshot : threads) {
    MinidumpThread record = {};
    // at() has no fallback for an absent id, so the map must cover all threads passed here.
    record.ThreadId = thread_id_map.at(snapshot->ThreadID());
    record.SuspendCount = static_cast<uint32_t>(snapshot->SuspendCount());
    record.PriorityClass = 0;
    record.Priority = static_cast<uint32_t>(snapshot->Priority());
    record.Teb = snapshot->ThreadSpecificDataAddress();

    Thread thread;
    const MemorySnapshot* stack = snapshot->Stack();
    // With no stack, or an empty one, no child is made and the record's Stack descriptor stays
    // zero.
    if (stack && stack->Size() > 0) {
      thread.stack = std::make_unique<SnapshotMinidumpMemoryWriter>(stack);
      // The list gets the address of the heap object, which does not change when `thread` is moved
      // into threads_ below.
      memory_list->AddNonOwnedMemory(thread.stack.get());
    }
    const CPUContext* context = snapshot->Context();
    CHECK(context) << "thread without a context";
    thread.context = MinidumpContextWriter::CreateFromSnapshot(context);
    // threads_ and records_ grow in step; Freeze pairs them by index.
    threads_.push_back(std::move(thread));
    records_.push_back(record);
  }
  // A separate loop, so that all stacks are in the list before any extra memory is added.
  for (const ThreadSnapshot* snapshot : threads) {
    memory_list->AddFromSnapshot(snapshot->ExtraMemory());
  }
}

size_t MinidumpThreadListWriter::FirstContextSize() const {
  return threads_.empty() ? 0 : threads_[0].context->ContextSize();
}

bool MinidumpThreadListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (records_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "thread_count " << records_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(records_.size());
  // Hands out addresses inside records_, so the vector must not grow after this. The children are
  // already frozen, which still allows registration; they fill the descriptors when they are
  // placed.
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].stack) threads_[i].stack->RegisterMemoryDescriptor(&records_[i].Stack);
    threads_[i].context->RegisterLocationDescriptor(&records_[i].ThreadContext);
  }
  return true;
}

// The count is followed directly by the records: two threads take 4 + 2 * 48 = 100 bytes.
size_t MinidumpThreadListWriter::SizeOfObject() {
  return sizeof(count_) + records_.size() * sizeof(MinidumpThread);
}

std::vector<MinidumpWritable*> MinidumpThreadListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const Thread& thread : threads_) {
    if (thread.stack) children.push_back(thread.stack.get());
    children.push_back(thread.context.get());
  }
  return children;
}

bool MinidumpThreadListWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  if (!records_.empty()) iovecs.push_back({records_.data(), records_.size() * sizeof(records_[0])});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpThreadNameListWriter::MinidumpThreadNameListWriter() = default;
MinidumpThreadNameListWriter::~MinidumpThreadNameListWriter() = default;

void MinidumpThreadNameListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& threads, const MinidumpThreadIDMap& thread_id_map) {
  DCHECK_EQ(state(), kStateMutable);
  for (const ThreadSnapshot* thread : threads) {
    // thread_ids_, names_ and later name_rvas_ are parallel, one element per thread, and an empty
    // name still gets its string node.
    thread_ids_.push_back(thread_id_map.at(thread->ThreadID()));
    auto name = std::make_unique<MinidumpUTF16StringWriter>();
    name->SetUTF8(thread->ThreadName());
    names_.push_back(std::move(name));
  }
}

bool MinidumpThreadNameListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  if (names_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "thread_name_count " << names_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(names_.size());
  // Sized once, before pointers to its elements are registered; a later reallocation would leave
  // them dangling.
  name_rvas_.assign(names_.size(), 0);
  for (size_t i = 0; i < names_.size(); ++i) names_[i]->RegisterRVA64(&name_rvas_[i]);
  return true;
}

size_t MinidumpThreadNameListWriter::SizeOfObject() {
  return sizeof(count_) + names_.size() * sizeof(MinidumpThreadName);
}

std::vector<MinidumpWritable*> MinidumpThreadNameListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& name : names_) children.push_back(name.get());
  return children;
}

bool MinidumpThreadNameListWriter::WriteObject(FileWriterInterface* file_writer) {
  // The records can only be built now, since name_rvas_ holds zeros until the strings have been
  // placed.
  std::vector<MinidumpThreadName> records(names_.size());
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].ThreadId = thread_ids_[i];
    records[i].RvaOfThreadName = name_rvas_[i];
  }
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  if (!records.empty()) iovecs.push_back({records.data(), records.size() * sizeof(records[0])});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpExceptionWriter::MinidumpExceptionWriter() = default;
MinidumpExceptionWriter::~MinidumpExceptionWriter() = default;

void MinidumpExceptionWriter::InitializeFromSnapshot(const ExceptionSnapshot* exception,
                                                     const MinidumpThreadIDMap& thread_id_map) {
  DCHECK_EQ(state(), kStateMutable);
  // The faulting thread may be absent from the map; its id is then cut to the low half, so
  // 0x100000005 becomes 5.
  auto it = thread_id_map.find(exception->ThreadID());
  exception_.ThreadId =
      it != thread_id_map.end() ? it->second : static_cast<uint32_t>(exception->ThreadID());
  exception_.ExceptionRecord.ExceptionCode = exception->Exception();
  exception_.ExceptionRecord.ExceptionFlags = exception->ExceptionInfo();
  exception_.ExceptionRecord.ExceptionRecord = 0;
  exception_.ExceptionRecord.ExceptionAddress = exception->ExceptionAddress();
  const std::vector<uint64_t>& codes = exception->Codes();
  // Codes beyond the fixed parameter array are dropped, and NumberParameters counts only those
  // kept.
  size_t count = std::min(codes.size(), kMinidumpExceptionMaximumParameters);
  exception_.ExceptionRecord.NumberParameters = static_cast<uint32_t>(count);
  for (size_t i = 0; i < count; ++i) exception_.ExceptionRecord.ExceptionInformation[i] = codes[i];
  const CPUContext* context = exception->Context();
  CHECK(context) << "exception without a context";
  context_ = MinidumpContextWriter::CreateFromSnapshot(context);
}

bool MinidumpExceptionWriter::Freeze() {
  // Checked before the base Freeze, which calls through the pointer that Children() returns.
  CHECK(context_) << "exception stream without its context";
  if (!MinidumpStreamWriter::Freeze()) return false;
  context_->RegisterLocationDescriptor(&exception_.ThreadContext);
  return true;
}

std::vector<MinidumpWritable*> MinidumpExceptionWriter::Children() { return {context_.get()}; }

bool MinidumpExceptionWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&exception_, sizeof(exception_));
}

}  // namespace kestrel
