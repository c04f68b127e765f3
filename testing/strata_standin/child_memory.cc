/*
 * Reads another process's memory through its handle and returns what it finds as hex text, so a
 * test can compare stub bytes as strings. One path copies the start of a named ntdll export; the
 * other walks the address space region by region, copies each candidate region here and searches
 * the copy for thunk headers. Failed reads give an empty string or skip the region, with no error
 * reported.
 */
#include "testing/strata_standin/child_memory.h"

#include <cstring>

#include "testing/standin_support.h"

namespace standin {
namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kThunkSize = 64;
constexpr size_t kSavedStubSize = 32;
// A thunk area fits in one 64 KiB reservation.
constexpr size_t kLargestRegion = 64 * 1024;

// Copied rather than cast, since the byte buffer holds no uint64_t objects to point at.
uint64_t Load64(const uint8_t* at) {
  uint64_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

std::string ReadChildStub(HANDLE process, const char* name, size_t size) {
  const FARPROC stub = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name);
  if (!stub) return std::string();
  std::vector<uint8_t> bytes(size);
  SIZE_T read = 0;
  if (!::ReadProcessMemory(process, reinterpret_cast<const void*>(stub), bytes.data(), size,
                           &read) ||
      read != size) {
    return std::string();
  }
  return standin::Hex(bytes.data(), size);
}

std::vector<ThunkAreaFound> FindChildThunkAreas(HANDLE process) {
  std::vector<ThunkAreaFound> found;
  SYSTEM_INFO system = {};
  ::GetSystemInfo(&system);
  auto address = reinterpret_cast<uintptr_t>(system.lpMinimumApplicationAddress);
  const auto end = reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress);
  std::vector<uint8_t> region;
  while (address < end) {
    MEMORY_BASIC_INFORMATION info = {};
    if (!::VirtualQueryEx(process, reinterpret_cast<void*>(address), &info, sizeof(info))) break;
    const auto base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    // An empty or wrapping region would keep the walk from advancing, so it ends here.
    if (info.RegionSize == 0 || base + info.RegionSize <= address) break;
    // Moved on before the filters, so that each continue below goes to the next region.
    address = base + info.RegionSize;
    if (info.State != MEM_COMMIT || info.Type != MEM_PRIVATE || info.Protect != PAGE_EXECUTE_READ ||
        info.RegionSize > kLargestRegion) {
      continue;
    }
    region.resize(info.RegionSize);
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process, info.BaseAddress, region.data(), region.size(), &read) ||
        read != region.size()) {
      continue;
    }
    for (size_t offset = 0; offset + kHeaderSize <= region.size(); offset += 16) {
      const uint8_t* header = region.data() + offset;
      const uint64_t data_size = Load64(header);
      const uint64_t used_size = Load64(header + 8);
      uint32_t thunk_count = 0;
      std::memcpy(&thunk_count, header + 24, sizeof(thunk_count));
      // The loop condition keeps this subtraction from wrapping; in a 4096-byte region at offset
      // 0, data_size may be at most 4064.
      if (Load64(header + 16) != base + offset || thunk_count == 0 || used_size > data_size ||
          data_size > region.size() - offset - kHeaderSize) {
        continue;
      }
      // Bounds the reads below: 4064 data bytes allow 63 thunks (4032), not 64 (4096).
      if (kThunkSize * uint64_t{thunk_count} > data_size) continue;
      ThunkAreaFound area;
      area.area = base + offset;
      area.reservation = reinterpret_cast<uintptr_t>(info.AllocationBase);
      area.thunk_count = thunk_count;
      for (uint32_t i = 0; i < thunk_count; ++i)
        area.thunks.push_back(standin::Hex(header + kHeaderSize + kThunkSize * i, kSavedStubSize));
      found.push_back(std::move(area));
    }
  }
  return found;
}

}  // namespace standin
