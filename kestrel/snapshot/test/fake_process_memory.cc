/*
 * Simulates a target's memory as a map from page base to a 4096-byte vector, where a missing key
 * means unreadable. Map and Unmap work on whole pages, Write maps what it needs first, and
 * ReadUpTo copies page by page until it meets a gap.
 */
#include "kestrel/snapshot/test/fake_process_memory.h"

#include <algorithm>

#include "base/logging.h"

namespace kestrel::test {

namespace {
// The mask works because the page size is a power of two: 0x1234 gives 0x1000.
constexpr WinVMAddress PageBase(WinVMAddress address) {
  return address & ~(FakeProcessMemory::kPageSize - 1);
}
}  // namespace

void FakeProcessMemory::Map(WinVMAddress address, size_t size) {
  if (size == 0) return;
  // The last page is inclusive and compared for equality, so a range ending at the top of the
  // address space still terminates. Mapping 0x20 bytes at 0x1ff0 covers pages 0x1000 and 0x2000.
  const WinVMAddress last = PageBase(address + size - 1);
  for (WinVMAddress page = PageBase(address);; page += kPageSize) {
    // Leaves a page that is already mapped, and its contents, alone.
    pages_.try_emplace(page, kPageSize, 0);
    if (page == last) break;
  }
}

void FakeProcessMemory::Write(WinVMAddress address, const void* data, size_t size) {
  Map(address, size);
  const uint8_t* in = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    const WinVMAddress at = address + i;
    pages_[PageBase(at)][at - PageBase(at)] = in[i];
  }
}

void FakeProcessMemory::Unmap(WinVMAddress address, size_t size) {
  if (size == 0) return;
  const WinVMAddress last = PageBase(address + size - 1);
  for (WinVMAddress page = PageBase(address);; page += kPageSize) {
    pages_.erase(page);
    if (page == last) break;
  }
}

ssize_t FakeProcessMemory::ReadUpTo(WinVMAddress address, size_t size, void* buffer) const {
  ++read_count_;
  if (max_chunk_) size = std::min(size, max_chunk_);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const WinVMAddress at = address + done;
    auto page = pages_.find(PageBase(at));
    // A gap after some bytes gives a short read, not a failure: with only page 0x1000 mapped, 32
    // bytes at 0x1ff0 yield 16.
    if (page == pages_.end()) break;
    const size_t offset = at - PageBase(at);
    const size_t n = std::min<size_t>(size - done, kPageSize - offset);
    memcpy(out + done, page->second.data() + offset, n);
    done += n;
    if (at + n == 0) break;  // wrapped past the top of the space
  }
  if (done == 0 && size != 0) {
    LOG(ERROR) << "ReadMemory at 0x" << std::hex << address << std::dec << " of " << size
               << " bytes failed";
    return -1;
  }
  // The overclaim raises only the count; nothing past done is written to the buffer.
  return static_cast<ssize_t>(done + overclaim_);
}

}  // namespace kestrel::test
