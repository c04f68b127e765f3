// An in-memory crashed process for the stream sources: regions of bytes at
// addresses, module annotations and an exception.
#ifndef COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_CRASHED_PROCESS_H_
#define COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_CRASHED_PROCESS_H_

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "components/stability_report/crashed_process_view.h"

namespace lantern_asan::test {

// The fields are public so that a test can set up or alter the process directly; the overrides
// just report their current values.
class FakeCrashedProcess : public kestrel::CrashedProcessView {
 public:
  uint32_t ProcessId() const override { return process_id; }
  std::optional<Exception> GetException() const override { return exception; }
  std::vector<std::vector<Annotation>> ModuleAnnotations() const override { return modules; }
  bool CanReadMemory() const override { return memory_readable; }
  bool ReadMemory(uint64_t address, size_t size, void* buffer) const override {
    if (!memory_readable) return false;
    // An empty read succeeds at any address, mapped or not, as long as memory is readable.
    if (size == 0) return true;
    // Finds the first region that starts above the address, so the one before it is the only
    // candidate. A read must fit within that single region, even if another follows it directly.
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) return false;
    --it;
    const uint64_t offset = address - it->first;
    // The offset is checked first so that the subtraction cannot wrap. In an 88-byte region, 8
    // bytes at offset 80 fit exactly, while at offset 84 only 4 remain and the read fails.
    if (offset > it->second.size() || it->second.size() - offset < size) return false;
    std::memcpy(buffer, it->second.data() + offset, size);
    return true;
  }

  // A module with one string annotation.
  void Publish(const std::string& name, const std::string& value, uint16_t type = 1) {
    // Each call appends a new module, so publishing a name twice leaves both entries.
    modules.push_back({{name, type, std::vector<uint8_t>(value.begin(), value.end())}});
  }
  // Creates the region or resizes an existing one, keeping the bytes that still fit and zeroing
  // added ones. The reference survives the adding of other regions, since std::map does not move
  // its elements.
  std::vector<uint8_t>& Region(uint64_t address, size_t size) {
    std::vector<uint8_t>& region = regions[address];
    region.resize(size);
    return region;
  }

  uint32_t process_id = 1234;
  std::optional<Exception> exception;
  std::vector<std::vector<Annotation>> modules;
  bool memory_readable = true;
  std::map<uint64_t, std::vector<uint8_t>> regions;
};

// Copies the value in host byte order at any alignment. There is no bounds check: the caller must
// have sized `bytes` to hold offset + sizeof(T).
template <typename T>
void Store(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

// A valid guarded region of `slots` slots at 0x10000000, its metadata at
// 0x20000000 and its slot table at 0x30000000 (every slot without metadata).
struct GuardedRegion {
  static constexpr uint64_t kBase = 0x10000000;
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kMetadata = 0x20000000;
  static constexpr uint64_t kSlotTable = 0x30000000;
  static constexpr uint64_t kState = 0x40000000;

  explicit GuardedRegion(FakeCrashedProcess* process, uint64_t slots = 8) : process(process) {
    // Slots and guard pages alternate, with a guard page at both ends, hence 2 * slots + 1 pages.
    // With 8 slots that is 17 pages, and the region ends at 0x10011000.
    const uint64_t fields[11] = {kBase,
                                 kBase + kPage * (2 * slots + 1),
                                 kBase + kPage,
                                 slots,
                                 slots,
                                 slots,
                                 kPage,
                                 kMetadata,
                                 kSlotTable,
                                 0,
                                 0};
    std::memcpy(state, fields, sizeof(state));
    process->Region(kMetadata, slots * 440);
    std::vector<uint8_t>& table = process->Region(kSlotTable, slots * 2);
    // The table needs an explicit marker, since its zero fill would assign metadata record 0 to
    // every slot.
    for (uint64_t i = 0; i < slots; ++i) Store<uint16_t>(table, i * 2, 0x4000);
    Write();
  }
  // Slot pages are the odd pages: slot 0 is at 0x10001000, slot 4 at 0x10009000. The page after
  // each is a guard page.
  uint64_t SlotPage(uint64_t slot) const { return kBase + kPage * (1 + 2 * slot); }
  // Puts metadata record `index` in `slot`.
  std::vector<uint8_t>& Map(uint64_t slot, uint16_t index, uint64_t alloc_ptr, uint64_t size) {
    // The index must be below the slot count, because the metadata holds one 440-byte record per
    // slot. The returned reference is to the whole metadata block, not to this record.
    Store<uint16_t>(process->regions[kSlotTable], slot * 2, index);
    std::vector<uint8_t>& metadata = process->regions[kMetadata];
    Store<uint64_t>(metadata, index * 440 + 0, size);
    Store<uint64_t>(metadata, index * 440 + 8, alloc_ptr);
    return metadata;
  }
  // Sets an allocation record (at 420) or deallocation record (at 428).
  void Record(uint16_t index, size_t at, uint32_t thread, const std::vector<uint8_t>& trace,
              size_t pool_offset) {
    std::vector<uint8_t>& metadata = process->regions[kMetadata];
    // For record 2 and `at` 420, the thread id goes to byte 2 * 440 + 420 = 1300 and the trace
    // length to byte 1304.
    Store<uint32_t>(metadata, index * 440 + at, thread);
    Store<uint16_t>(metadata, index * 440 + at + 4, static_cast<uint16_t>(trace.size()));
    metadata[index * 440 + at + 6] = 1;
    // Both traces share the space from byte 17 of the record up to byte 420. A second trace needs
    // a pool_offset past the first, and offset plus length must stay within 403 bytes or the copy
    // overwrites the allocation record.
    std::memcpy(metadata.data() + index * 440 + 17 + pool_offset, trace.data(), trace.size());
  }
  // Copies `state` into the process's memory. Call it again after changing a field, or readers
  // still see the old value.
  void Write() {
    std::vector<uint8_t>& bytes = process->Region(kState, 88);
    for (size_t i = 0; i < 11; ++i) Store<uint64_t>(bytes, i * 8, state[i]);
  }

  // Not owned, and must outlive this object. A copy of the process is not followed: later changes
  // go to the original.
  FakeCrashedProcess* process;
  // The eleven fields in record order.
  uint64_t state[11];
};

}  // namespace lantern_asan::test

#endif  // COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_TEST_FAKE_CRASHED_PROCESS_H_
