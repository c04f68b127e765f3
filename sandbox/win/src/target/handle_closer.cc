/*
 * Walks a snapshot of this process's handles, closes those the settings select and plugs freed
 * file values with copies of an idle event. Run looks up each handle's type and, where a rule
 * needs it, its name, asks SelectHandleToClose for a kind and passes matches to CloseAndRefill.
 * Before the first ALPC port is closed, ReleasePortHeap destroys the one heap whose header
 * IsPortHeapHeader accepts. A failure ends the walk at once, and handles closed before it stay
 * closed.
 */
#include "sandbox/win/src/target/handle_closer.h"

#include <windows.h>

#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/object_type.h"
#include "sandbox/win/src/target/foreign_process_handles.h"

namespace sandbox {
namespace {

constexpr uint32_t kHeapSegmentSignature = 0xFFEEFFEE;
constexpr uint32_t kPortHeapEncoding = 0xEEFFEEFF;
constexpr uint32_t kPortHeapFlagGroup = 0xF000;
constexpr uint32_t kPortHeapFlags = 0x8000;
constexpr int kRefillAttemptsPerProcessor = 16;

// Returning TRUE keeps the enumeration going to its end; the locale names are not used.
BOOL CALLBACK ContinueLocaleEnumeration(LPWSTR, DWORD, LPARAM) { return TRUE; }

uint32_t ReadU32(const uint8_t* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

}  // namespace

std::optional<CloseKind> SelectHandleToClose(std::wstring_view type, std::wstring_view name,
                                             const HandleCloserSettings& settings) {
  // A kind's numeric value is its index in the settings array.
  auto enabled = [&](CloseKind kind) { return settings.kinds[static_cast<uint32_t>(kind)] != 0; };
  if (type == L"Section") {
    if (enabled(CloseKind::kShellCounters) &&
        base::EndsWith(name, L"\\windows_shell_global_counters"))
      return CloseKind::kShellCounters;
  } else if (type == L"File") {
    if (enabled(CloseKind::kDeviceApiFile) && name == L"\\Device\\DeviceApi")
      return CloseKind::kDeviceApiFile;
    if (enabled(CloseKind::kKsecFile) && name == L"\\Device\\KsecDD") return CloseKind::kKsecFile;
  } else if (type == L"ALPC Port") {
    // The name plays no part here, so with this kind enabled each ALPC port handle is selected.
    if (enabled(CloseKind::kCsrssPort)) return CloseKind::kCsrssPort;
  }
  return std::nullopt;
}

// The owner field must point back at the address itself, which ties the header to the heap's own
// first segment. Of the flags only the bits under 0xF000 count: 0x8002 passes, 0x9000 does not.
bool IsPortHeapHeader(const uint8_t* header, uintptr_t address) {
  uint64_t owner;
  std::memcpy(&owner, header + HeapHeaderLayout::kHeap, sizeof(owner));
  return ReadU32(header, HeapHeaderLayout::kSegmentSignature) == kHeapSegmentSignature &&
         owner == address &&
         ReadU32(header, HeapHeaderLayout::kEncodeFlagMask) == kPortHeapEncoding &&
         (ReadU32(header, HeapHeaderLayout::kFlags) & kPortHeapFlagGroup) == kPortHeapFlags;
}

HandleCloser::HandleCloser(const HandleCloserSettings& settings, const wchar_t* skip_module)
    : config_{settings.enabled != 0},
      settings_(settings),
      skip_module_(skip_module),
      dummy_event_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

HandleCloser::~HandleCloser() = default;

bool HandleCloser::Run(bool* ports_closed) {
  *ports_closed = false;
  CHECK(config_.handle_closer_enabled);
  if (skip_module_ && ::GetModuleHandleW(skip_module_)) return true;
  // A failed event creation in the constructor surfaces here, before anything is closed.
  if (!dummy_event_.is_valid()) return false;

  const std::optional<std::vector<uint32_t>> handles = OwnHandleValues();
  if (!handles) return false;

  for (uint32_t value : *handles) {
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    if (handle == dummy_event_.get()) continue;
    const std::optional<std::wstring> type = base::win::GetObjectTypeName(handle);
    if (!type) continue;
    std::wstring name;
    // A name that cannot be read becomes empty and so matches no section or file rule.
    if (*type == L"Section" || *type == L"File")
      name = base::win::GetObjectName(handle).value_or(std::wstring());
    const std::optional<CloseKind> kind = SelectHandleToClose(*type, name, settings_);
    if (!kind) continue;
    // The heap goes before the first port does. The flag is a member, so further ports, or a
    // second Run, do not look for a heap that is already gone.
    if (*kind == CloseKind::kCsrssPort && !port_heap_released_) {
      if (!ReleasePortHeap()) return false;
      port_heap_released_ = true;
      *ports_closed = true;
    }
    if (!CloseAndRefill(handle, *type == L"File")) return false;
  }
  return true;
}

bool HandleCloser::CloseAndRefill(HANDLE handle, bool refill) {
  // A handle marked protect-from-close would refuse the close, so the mark is cleared first.
  if (!::SetHandleInformation(handle, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0)) return false;
  // Not an owned handle: the process never tracked these objects, and a
  // failed close must fail the closer rather than the process.
  const NTSTATUS closed = ::NtClose(handle);
  if (!NT_SUCCESS(closed)) {
    ::SetLastError(::RtlNtStatusToDosError(closed));
    return false;
  }
  if (!refill || !dummy_event_.is_valid()) return true;

  // Handle values are handed out per processor; try from each one.
  const HANDLE thread = ::GetCurrentThread();
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask);
  // The call returns the thread's previous mask, which serves twice: as the set of processors to
  // try and as the value to restore. Zero means it failed, and then a single round runs without
  // pinning.
  const DWORD_PTR thread_mask = process_mask ? ::SetThreadAffinityMask(thread, process_mask) : 0;
  // Copies that got another value stay open until the function returns; closed at once, they would
  // free the same wrong value for the next attempt.
  std::vector<base::win::ScopedHandle> misses;
  bool filled = false;
  // With a previous mask of 0b101 the rounds run on processors 0 and 2, at most 16 copies each.
  for (int bit = 0; bit < 64 && !filled; ++bit) {
    const DWORD_PTR processor = DWORD_PTR{1} << bit;
    if (thread_mask) {
      if (!(thread_mask & processor)) continue;
      ::SetThreadAffinityMask(thread, processor);
    } else if (bit > 0) {
      break;
    }
    for (int attempt = 0; attempt < kRefillAttemptsPerProcessor; ++attempt) {
      base::win::ScopedHandle copy = base::win::DuplicateOwnHandle(dummy_event_.get());
      if (!copy.is_valid()) break;
      if (copy.get() == handle) {
        // Stays open for the life of the process.
        (void)copy.Take();
        filled = true;
        break;
      }
      misses.push_back(std::move(copy));
    }
  }
  if (thread_mask) ::SetThreadAffinityMask(thread, thread_mask);
  // A value that could not be taken again is no failure, since the handle itself is closed.
  return true;
}

bool HandleCloser::ReleasePortHeap() {
  if (!::EnumSystemLocalesEx(&ContinueLocaleEnumeration, LOCALE_WINDOWS, 0, nullptr)) return false;
  const DWORD count = ::GetProcessHeaps(0, nullptr);
  std::vector<HANDLE> heaps(count);
  // A heap created between the two calls makes the counts differ, which fails the release rather
  // than working from an incomplete list.
  if (count == 0 || ::GetProcessHeaps(count, heaps.data()) != count) return false;
  HANDLE port_heap = nullptr;
  int candidates = 0;
  for (HANDLE heap : heaps) {
    uint8_t header[HeapHeaderLayout::kSize];
    // A heap handle is the address of the heap, so its header can be copied from there.
    std::memcpy(header, heap, sizeof(header));
    if (!IsPortHeapHeader(header, reinterpret_cast<uintptr_t>(heap))) continue;
    port_heap = heap;
    ++candidates;
  }
  // With no match or several there is no telling which heap to destroy, and none is touched.
  if (candidates != 1) {
    ::SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  return ::HeapDestroy(port_heap);
}

}  // namespace sandbox
