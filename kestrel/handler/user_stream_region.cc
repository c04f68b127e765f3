/*
 * Takes over a section handle named on the command line and copies a stream out of it while
 * another process may be changing it. The argument is parsed first, Map then vets the handle and
 * maps the view, and each Read makes a new copy. No lock is shared with the writer; a sequence
 * number read before and after the copy shows whether it is consistent.
 */
#include "kestrel/handler/user_stream_region.h"

#include <winternl.h>

#include <atomic>
#include <utility>

#include "base/strings/string_util.h"
#include "base/win/object_type.h"
#include "base/win/scoped_handle.h"

namespace kestrel {
namespace {

// Builds the value from single bytes, so it is little-endian and needs no alignment: 55 53 54 52
// reads as 0x52545355. The caller must have checked that four bytes fit.
uint32_t ReadU32(const volatile uint8_t* region, uint64_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | region[offset + static_cast<uint64_t>(i)];
  return value;
}

std::optional<uint32_t> ParseDecimal(std::string_view text) {
  // The largest 32-bit value, 4294967295, has ten digits.
  if (text.size() > 10) return std::nullopt;
  return base::DecimalToUint32(text);
}

// NtQuerySection's basic information: the allocation attributes tell an image
// section from a data section.
struct SectionBasicInformation {
  void* base_address;
  ULONG attributes;
  LARGE_INTEGER size;
};
constexpr int kSectionBasicInformation = 0;

// A read-only handle usually lacks the query right; such a section is taken
// as data, since mapping it for reading cannot hurt.
bool IsKnownImageSection(HANDLE handle) {
  using QuerySection = NTSTATUS(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  // Looked up once, on the first call. If the export is absent, the section counts as data.
  static const auto query = reinterpret_cast<QuerySection>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
  SectionBasicInformation info = {};
  return query && query(handle, kSectionBasicInformation, &info, sizeof(info), nullptr) >= 0 &&
         (info.attributes & SEC_IMAGE);
}

bool CanBeDuplicatedForWriting(HANDLE handle) {
  HANDLE duplicate = nullptr;
  // Tries the upgrade itself: if a writable duplicate can be had, the read-only handle is no
  // barrier. The duplicate is closed again at once.
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate,
                         FILE_MAP_WRITE, FALSE, 0)) {
    return false;
  }
  base::win::ScopedHandle owned(duplicate);
  return true;
}

}  // namespace

std::optional<UserStream> ReadUserStream(const volatile uint8_t* region, size_t size) {
  if (!region || size < 16) return std::nullopt;
  if (ReadU32(region, 0) != kUserStreamRegionMagic ||
      ReadU32(region, 4) != kUserStreamRegionVersion) {
    return std::nullopt;
  }
  const uint32_t stream_type = ReadU32(region, 8);
  // Inside the loop, a return of nullopt is final and means a malformed region, while continue
  // spends one attempt on a region that is being changed.
  for (int attempt = 0; attempt < kUserStreamReadAttempts; ++attempt) {
    // Gives up the time slice so that the writer can finish its change.
    if (attempt > 0) ::Sleep(0);
    // Held in 64 bits so that the sums below cannot wrap: 0xFFFFFFFC + 8 is 0x100000004 here, but
    // would be 4 in 32 bits and pass the size check.
    const uint64_t offset = ReadU32(region, 12);
    // The header fills bytes 0 to 15, and the sequence and size fields take 8 more, so with offset
    // 16 the smallest region accepted is 24 bytes.
    if (offset <= 15 || offset % 4 != 0 || offset + 8 > size) return std::nullopt;
    const int32_t sequence = static_cast<int32_t>(ReadU32(region, offset));
    if (sequence & 1) continue;
    // Keeps the reads of the size and data from moving ahead of the sequence read.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t data_size = ReadU32(region, offset + 4);
    if (offset + 8 + data_size > size) {
      // An oversized length may be half of a change in progress, so it is final only if the
      // sequence stood still.
      if (static_cast<int32_t>(ReadU32(region, offset)) == sequence) return std::nullopt;
      continue;
    }
    UserStream stream;
    stream.stream_type = stream_type;
    stream.data.resize(data_size);
    for (uint64_t i = 0; i < data_size; ++i) stream.data[i] = region[offset + 8 + i];
    std::atomic_thread_fence(std::memory_order_acquire);
    // The fence above keeps the data reads before this one. With 4 before and 4 now the copy is
    // whole; with 5 or 6 now it is dropped and tried again.
    if (static_cast<int32_t>(ReadU32(region, offset)) == sequence) return stream;
  }
  return std::nullopt;
}

std::optional<UserStreamRegionArgument> ParseUserStreamRegionArgument(std::string_view value) {
  const size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto handle = ParseDecimal(value.substr(0, comma));
  const auto size = ParseDecimal(value.substr(comma + 1));
  if (!handle || !size) return std::nullopt;
  return UserStreamRegionArgument{*handle, *size};
}

std::optional<UserStreamRegion> UserStreamRegion::Map(const UserStreamRegionArgument& argument) {
  // An inherited handle has the same value in the child as in the parent, so the number from the
  // command line can be used directly.
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(argument.handle_value));
  DWORD flags = 0;
  if (!::GetHandleInformation(handle, &flags)) return std::nullopt;
  if (argument.size == 0 || argument.size >= (1u << 31)) return std::nullopt;
  // A region this process could write to is not a read-only copy of the
  // writer's data, and an image section is no region at all.
  if (!base::win::IsObjectOfType(handle, L"Section") || IsKnownImageSection(handle) ||
      CanBeDuplicatedForWriting(handle)) {
    return std::nullopt;
  }
  // Mapping fails if the section is smaller than the stated size, so reads bounded by that size
  // stay inside the view.
  base::win::ScopedMappedView view(::MapViewOfFile(handle, FILE_MAP_READ, 0, 0, argument.size));
  if (!view.is_valid()) return std::nullopt;
  return UserStreamRegion(std::move(view), argument.size);
}

std::optional<UserStream> UserStreamRegion::Read() const {
  return ReadUserStream(static_cast<const volatile uint8_t*>(view_.Get()), size_);
}

}  // namespace kestrel
