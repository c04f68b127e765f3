/*
 * Collects the streams of one minidump, lays out the header and directory in front of them and
 * drives the writing. Streams are gathered first, from a process snapshot or through AddStream,
 * which admits one stream per type. Writing then goes through the base class: Freeze fixes the
 * stream count, WillWriteAtOffsetImpl the directory's position, and WriteObject puts out both.
 * These steps share header_, which is written a second time, with its signature, when seeking is
 * allowed. Streams must be added while the writer is still mutable.
 */
#include "kestrel/minidump/minidump_file_writer.h"

#include <cstdio>

#include "base/logging.h"
#include "kestrel/minidump/minidump_extension_writers.h"
#include "kestrel/minidump/minidump_memory_writer.h"
#include "kestrel/minidump/minidump_module_writer.h"
#include "kestrel/minidump/minidump_process_writers.h"
#include "kestrel/minidump/minidump_system_writers.h"
#include "kestrel/minidump/minidump_thread_writer.h"
#include "kestrel/minidump/minidump_writer_util.h"

namespace kestrel {

MinidumpFileWriter::MinidumpFileWriter() {
  header_.Signature = 0;
  header_.Version = kMinidumpVersion;
}

MinidumpFileWriter::~MinidumpFileWriter() = default;

void MinidumpFileWriter::SetTimestamp(time_t timestamp) {
  DCHECK_EQ(state(), kStateMutable);
  AssignTimeT(&header_.TimeDateStamp, timestamp);
}

void MinidumpFileWriter::InitializeFromSnapshot(const ProcessSnapshot* process) {
  DCHECK_EQ(state(), kStateMutable);
  // Needs a writer without streams: a standard stream whose type was already present would be
  // dropped by AddStream.
  DCHECK(streams_.empty());

  TimeValue snapshot_time;
  process->SnapshotTime(&snapshot_time);
  SetTimestamp(static_cast<time_t>(snapshot_time.seconds));

  const SystemSnapshot* system = process->System();
  if (system) {
    auto system_info = std::make_unique<MinidumpSystemInfoWriter>();
    system_info->InitializeFromSnapshot(system);
    AddStream(std::move(system_info));
  }

  std::vector<const ThreadSnapshot*> threads = process->Threads();
  MinidumpThreadIDMap thread_id_map = BuildMinidumpThreadIDMap(threads);
  // Created this early because the thread list is handed a raw pointer to it while initializing,
  // yet added last, after everything that contributes memory to it.
  auto memory_list = std::make_unique<MinidumpMemoryListWriter>();
  auto thread_list = std::make_unique<MinidumpThreadListWriter>();
  thread_list->InitializeFromSnapshot(threads, thread_id_map, memory_list.get());

  auto misc_info = std::make_unique<MinidumpMiscInfoWriter>();
  // Asks the thread list for its context size, so that list must be initialized first and not yet
  // moved into AddStream, although misc_info goes ahead of it in the directory.
  misc_info->InitializeFromSnapshot(process, thread_list->FirstContextSize());
  if (misc_info->HasXStateData()) header_.Flags |= kMinidumpWithAvxXStateContext;
  AddStream(std::move(misc_info));
  AddStream(std::move(thread_list));

  // One named thread is enough for the stream, which is then built from the whole thread list.
  bool any_named = false;
  for (const ThreadSnapshot* thread : threads) any_named |= !thread->ThreadName().empty();
  if (any_named) {
    auto names = std::make_unique<MinidumpThreadNameListWriter>();
    names->InitializeFromSnapshot(threads, thread_id_map);
    AddStream(std::move(names));
  }

  const ExceptionSnapshot* exception = process->Exception();
  if (exception) {
    auto exception_writer = std::make_unique<MinidumpExceptionWriter>();
    exception_writer->InitializeFromSnapshot(exception, thread_id_map);
    AddStream(std::move(exception_writer));
  }

  std::vector<const ModuleSnapshot*> modules = process->Modules();
  auto module_list = std::make_unique<MinidumpModuleListWriter>();
  module_list->InitializeFromSnapshot(modules);
  AddStream(std::move(module_list));

  std::vector<UnloadedModuleSnapshot> unloaded = process->UnloadedModules();
  if (!unloaded.empty()) {
    auto unloaded_list = std::make_unique<MinidumpUnloadedModuleListWriter>();
    unloaded_list->InitializeFromSnapshot(unloaded);
    AddStream(std::move(unloaded_list));
  }

  auto kestrel_info = std::make_unique<MinidumpKestrelInfoWriter>();
  kestrel_info->InitializeFromSnapshot(process);
  if (kestrel_info->IsUseful()) AddStream(std::move(kestrel_info));

  std::vector<const MemoryMapRegionSnapshot*> memory_map = process->MemoryMap();
  if (!memory_map.empty()) {
    auto memory_info = std::make_unique<MinidumpMemoryInfoListWriter>();
    memory_info->InitializeFromSnapshot(memory_map);
    AddStream(std::move(memory_info));
  }

  std::vector<HandleSnapshot> handles = process->Handles();
  if (!handles.empty()) {
    auto handle_data = std::make_unique<MinidumpHandleDataWriter>();
    handle_data->InitializeFromSnapshot(handles);
    AddStream(std::move(handle_data));
  }

  memory_list->AddFromSnapshot(process->ExtraMemory());
  if (exception) memory_list->AddFromSnapshot(exception->ExtraMemory());

  for (const ModuleSnapshot* module : modules) {
    for (const UserMinidumpStream* stream : module->CustomMinidumpStreams()) {
      // The real memory list is added after this loop. If a module's stream of that type got in
      // first, AddStream would reject the real list and the collected memory would be lost.
      if (stream->stream_type() == kMinidumpStreamTypeMemoryList) {
        LOG(WARNING) << "discarding duplicate stream of type " << stream->stream_type();
        continue;
      }
      auto user_stream = std::make_unique<MinidumpUserStreamWriter>();
      user_stream->InitializeFromSnapshot(stream);
      AddStream(std::move(user_stream));
    }
  }

  // The pointer is taken before the move empties the unique_ptr. A rejected list is destroyed with
  // the call's argument, so the pointer is then cleared rather than left dangling.
  memory_list_ = memory_list.get();
  if (!AddStream(std::move(memory_list))) memory_list_ = nullptr;
}

size_t MinidumpFileWriter::UnreadableMemoryRanges() const {
  return memory_list_ ? memory_list_->UnreadableRanges() : 0;
}

bool MinidumpFileWriter::AddStream(std::unique_ptr<MinidumpStreamWriter> stream) {
  DCHECK_EQ(state(), kStateMutable);
  uint32_t type = stream->StreamType();
  // The insert's second value is false when the type is already in the set: of two streams with
  // the same type, the first stays and the later one is destroyed.
  if (!stream_types_.insert(type).second) {
    LOG(WARNING) << "discarding duplicate stream of type " << type;
    return false;
  }
  streams_.push_back(std::move(stream));
  return true;
}

bool MinidumpFileWriter::AddUserExtensionStream(
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source) {
  auto stream = std::make_unique<MinidumpUserStreamWriter>();
  stream->InitializeFromUserExtensionStream(std::move(data_source));
  return AddStream(std::move(stream));
}

bool MinidumpFileWriter::WriteEverything(FileWriterInterface* file_writer) {
  return WriteMinidump(file_writer, true);
}

bool MinidumpFileWriter::WriteMinidump(FileWriterInterface* file_writer, bool allow_seek) {
  if (!allow_seek) {
    header_.Signature = kMinidumpSignature;
    return MinidumpWritable::WriteEverything(file_writer);
  }

  FileOffset start = file_writer->Seek(0, SEEK_CUR);
  if (start < 0) return false;
  header_.Signature = 0;
  if (!MinidumpWritable::WriteEverything(file_writer)) return false;
  FileOffset end = file_writer->Seek(0, SEEK_CUR);
  if (end < 0) return false;

  // The pass above has filled in the stream count and directory offset, so this copy of the header
  // differs from the first just in its signature.
  header_.Signature = kMinidumpSignature;
  if (file_writer->Seek(start, SEEK_SET) != start) return false;
  if (!file_writer->Write(&header_, sizeof(header_))) return false;
  // Goes back to the end, so that whatever the caller writes next follows the dump instead of
  // landing on the directory.
  return file_writer->Seek(end, SEEK_SET) == end;
}

bool MinidumpFileWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) return false;
  if (streams_.size() > 0xFFFFFFFFu) {
    LOG(ERROR) << "stream_count " << streams_.size() << " out of range";
    return false;
  }
  header_.NumberOfStreams = static_cast<uint32_t>(streams_.size());
  return true;
}

// Must equal what WriteObject puts out: with three streams, one header plus three directory
// entries.
size_t MinidumpFileWriter::SizeOfObject() {
  return sizeof(header_) + streams_.size() * sizeof(MinidumpDirectory);
}

std::vector<MinidumpWritable*> MinidumpFileWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& stream : streams_) children.push_back(stream.get());
  return children;
}

bool MinidumpFileWriter::WillWriteAtOffsetImpl(FileOffset offset) {
  // Without streams there is no directory, so the offset is 0 rather than a position just past the
  // header.
  if (streams_.empty()) {
    header_.StreamDirectoryRva = 0;
    return true;
  }
  // The directory follows the header directly. Its offset field has 32 bits, so a position above
  // 0xFFFFFFFF fails the write instead of being truncated.
  FileOffset directory = offset + static_cast<FileOffset>(sizeof(header_));
  if (directory > 0xFFFFFFFF) {
    LOG(ERROR) << "offset " << directory << " out of range";
    return false;
  }
  header_.StreamDirectoryRva = static_cast<uint32_t>(directory);
  return true;
}

bool MinidumpFileWriter::WriteObject(FileWriterInterface* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  // The directory entries live in the streams and are read here, so the streams must have been
  // placed in the file before this runs.
  for (const auto& stream : streams_) {
    iovecs.push_back({stream->DirectoryListEntry(), sizeof(MinidumpDirectory)});
  }
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace kestrel
