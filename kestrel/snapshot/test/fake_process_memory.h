// An in-memory target address space for tests: mapped 4096-byte pages, with
// everything else unreadable.
#ifndef KESTREL_SNAPSHOT_TEST_FAKE_PROCESS_MEMORY_H_
#define KESTREL_SNAPSHOT_TEST_FAKE_PROCESS_MEMORY_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "kestrel/snapshot/process_memory.h"

namespace kestrel::test {

class FakeProcessMemory : public ProcessMemory {
 public:
  FakeProcessMemory() = default;
  FakeProcessMemory(const FakeProcessMemory&) = delete;
  FakeProcessMemory& operator=(const FakeProcessMemory&) = delete;

  static constexpr WinVMSize kPageSize = 4096;

  // Maps (zero-filled) every page that [address, address + size) touches.
  void Map(WinVMAddress address, size_t size);
  // Maps (as needed) and writes bytes.
  void Write(WinVMAddress address, const void* data, size_t size);
  void WriteString(WinVMAddress address, std::string_view text) {
    Write(address, text.data(), text.size());
  }
  template <typename T>
  void WriteValue(WinVMAddress address, const T& value) {
    Write(address, &value, sizeof(value));
  }
  // Unmaps every page that [address, address + size) touches.
  void Unmap(WinVMAddress address, size_t size);

  // Each ReadUpTo hands back at most this many bytes (0: no limit).
  void set_max_chunk(size_t max_chunk) { max_chunk_ = max_chunk; }
  // Makes every ReadUpTo claim this many more bytes than it was asked for.
  void set_overclaim(size_t overclaim) { overclaim_ = overclaim; }
  int read_count() const { return read_count_; }

  ssize_t ReadUpTo(WinVMAddress address, size_t size, void* buffer) const override;

 private:
  std::map<WinVMAddress, std::vector<uint8_t>> pages_;  // by page base
  size_t max_chunk_ = 0;
  size_t overclaim_ = 0;
  mutable int read_count_ = 0;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_TEST_FAKE_PROCESS_MEMORY_H_
