/*
 * Computes the single range that covers two memory snapshots. Both are checked before their ends
 * are added up, so those sums cannot wrap, and `merged` is written only on success.
 */
#include "kestrel/snapshot/memory_snapshot.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace kestrel {

namespace {

bool CheckRange(const MemorySnapshot* snapshot) {
  const uint64_t address = snapshot->Address();
  const size_t size = snapshot->Size();
  if (size == 0) {
    LOG(ERROR) << base::StringPrintf("invalid empty range at 0x%llx",
                                     static_cast<unsigned long long>(address));
    return false;
  }
  // Compares against the maximum minus size, since address + size could itself wrap and look
  // small.
  if (address > std::numeric_limits<uint64_t>::max() - size) {
    LOG(ERROR) << base::StringPrintf("invalid range at 0x%llx, size %zu",
                                     static_cast<unsigned long long>(address), size);
    return false;
  }
  return true;
}

}  // namespace

bool DetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b, AddressRange* merged) {
  if (!CheckRange(a) || !CheckRange(b)) return false;
  const uint64_t a_end = a->Address() + a->Size();
  const uint64_t b_end = b->Address() + b->Size();
  // Strict comparisons let touching ranges through: 0x1000 and 0x1010, each of size 0x10, merge
  // into base 0x1000, size 0x20. A second start of 0x1011 leaves a gap and fails.
  if (a_end < b->Address() || b_end < a->Address()) {
    LOG(ERROR) << base::StringPrintf(
        "ranges not overlapping or abutting: (0x%llx, size %zu) and (0x%llx, size %zu)",
        static_cast<unsigned long long>(a->Address()), a->Size(),
        static_cast<unsigned long long>(b->Address()), b->Size());
    return false;
  }
  merged->base = std::min(a->Address(), b->Address());
  merged->size = std::max(a_end, b_end) - merged->base;
  return true;
}

}  // namespace kestrel
