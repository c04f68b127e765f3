#include "kestrel/snapshot/win/capture_unwind_data.h"

#include <algorithm>
#include <cstring>

namespace kestrel {

namespace {

constexpr size_t kEntrySize = 12;
// Far above any real module, low enough that a lying header cannot make us
// read without bound.
constexpr uint32_t kMaximumEntries = 1 << 20;
constexpr uint8_t kFlagExceptionHandler = 1;
constexpr uint8_t kFlagTerminationHandler = 2;
constexpr uint8_t kFlagChainInfo = 4;
constexpr int kMaximumChain = 32;

}  // namespace

UnwindDataCollector::UnwindDataCollector(const ProcessMemory* memory,
                                         std::vector<ModuleUnwindTable> tables)
    : memory_(memory) {
  for (const ModuleUnwindTable& module : tables) {
    Table table;
    table.module = module;
    tables_.push_back(std::move(table));
  }
}
UnwindDataCollector::~UnwindDataCollector() = default;

const UnwindDataCollector::Table* UnwindDataCollector::TableFor(uint64_t address) {
  for (Table& table : tables_) {
    const ModuleUnwindTable& module = table.module;
    if (address < module.image_base || address - module.image_base >= module.image_size) continue;
    if (!table.read) {
      table.read = true;
      const uint32_t count = module.directory_size / kEntrySize;
      if (count == 0 || count > kMaximumEntries ||
          uint64_t{module.directory_rva} + uint64_t{count} * kEntrySize > module.image_size) {
        return &table;
      }
      std::vector<Entry> entries(count);
      static_assert(sizeof(Entry) == kEntrySize);
      if (!memory_->Read(module.image_base + module.directory_rva, count * kEntrySize,
                         entries.data())) {
        return &table;
      }
      // Entries out of order or overlapping the one before are dropped, so
      // that a binary search stays sound.
      for (const Entry& entry : entries) {
        if (entry.begin < entry.end && entry.end <= module.image_size &&
            (table.entries.empty() || entry.begin >= table.entries.back().end)) {
          table.entries.push_back(entry);
        }
      }
    }
    return &table;
  }
  return nullptr;
}

void UnwindDataCollector::AddFunctionAt(uint64_t address) {
  const Table* table = TableFor(address);
  if (!table) return;
  const uint32_t rva = static_cast<uint32_t>(address - table->module.image_base);
  auto it =
      std::upper_bound(table->entries.begin(), table->entries.end(), rva,
                       [](uint32_t value, const Entry& entry) { return value < entry.begin; });
  if (it == table->entries.begin() || rva >= std::prev(it)->end) return;
  // The entry itself a reader finds in the module file, as it finds the code.
  AddUnwindData(*table, std::prev(it)->unwind);
}

void UnwindDataCollector::AddUnwindData(const Table& table, uint32_t unwind_rva) {
  const ModuleUnwindTable& module = table.module;
  auto inside = [&module](uint32_t rva, uint32_t size) {
    return uint64_t{rva} + size <= module.image_size;
  };
  for (int depth = 0; depth < kMaximumChain; ++depth) {
    if (unwind_rva & 1) {
      // The RVA of another function entry, whose unwind data applies here.
      const uint32_t entry_rva = unwind_rva & ~1u;
      Entry entry;
      if (!inside(entry_rva, kEntrySize) ||
          !memory_->Read(module.image_base + entry_rva, kEntrySize, &entry) ||
          !ranges_.insert({module.image_base + entry_rva, kEntrySize}).second) {
        return;
      }
      unwind_rva = entry.unwind;
      continue;
    }
    uint8_t header[4];
    if (!inside(unwind_rva, sizeof(header)) ||
        !memory_->Read(module.image_base + unwind_rva, sizeof(header), header)) {
      return;
    }
    const uint8_t flags = header[0] >> 3;
    // The codes come in pairs of two bytes, padded to an even count.
    const uint32_t codes_size = 2 * ((uint32_t{header[2]} + 1) & ~1u);
    uint32_t size = sizeof(header) + codes_size;
    if (flags & kFlagChainInfo) {
      size += kEntrySize;
    } else if (flags & (kFlagExceptionHandler | kFlagTerminationHandler)) {
      size += 4;
    }
    // Seen before: a chain that cycles ends here too.
    if (!inside(unwind_rva, size) ||
        !ranges_.insert({module.image_base + unwind_rva, size}).second) {
      return;
    }
    if (!(flags & kFlagChainInfo)) return;
    Entry parent;
    if (!memory_->Read(module.image_base + unwind_rva + sizeof(header) + codes_size, kEntrySize,
                       &parent)) {
      return;
    }
    unwind_rva = parent.unwind;
  }
}

void UnwindDataCollector::AddFunctionsOnStack(const std::vector<uint8_t>& stack) {
  for (size_t at = 0; at + sizeof(uint64_t) <= stack.size(); at += sizeof(uint64_t)) {
    uint64_t word;
    memcpy(&word, &stack[at], sizeof(word));
    AddFunctionAt(word);
  }
}

}  // namespace kestrel
