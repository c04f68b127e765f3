#ifndef KESTREL_SNAPSHOT_USER_MINIDUMP_STREAM_H_
#define KESTREL_SNAPSHOT_USER_MINIDUMP_STREAM_H_

#include <cstdint>
#include <memory>

#include "kestrel/snapshot/memory_snapshot.h"

namespace kestrel {

// An extra minidump stream that a module asked for: its type and contents.
class UserMinidumpStream {
 public:
  UserMinidumpStream(uint32_t stream_type, std::unique_ptr<const MemorySnapshot> memory)
      : stream_type_(stream_type), memory_(std::move(memory)) {}
  UserMinidumpStream(const UserMinidumpStream&) = delete;
  UserMinidumpStream& operator=(const UserMinidumpStream&) = delete;

  uint32_t stream_type() const { return stream_type_; }
  const MemorySnapshot* memory() const { return memory_.get(); }

 private:
  uint32_t stream_type_;
  std::unique_ptr<const MemorySnapshot> memory_;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_USER_MINIDUMP_STREAM_H_
