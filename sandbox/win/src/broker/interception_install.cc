// InterceptionPlan::InstallInterceptions: the child's configuration, the
// thunk area and the patched ntdll stubs, written into the suspended child.
#include <windows.h>

#include <winternl.h>

#include <random>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/broker/service_resolver.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/common/interception_layout.h"
#include "sandbox/win/src/common/interceptor_entry_points.h"
#include "sandbox/win/src/common/target_variables.h"

namespace sandbox {
namespace {

// A child reservation, released unless kept.
class ChildReservation {
 public:
  ChildReservation(HANDLE process, void* address) : process_(process), address_(address) {}
  ChildReservation(const ChildReservation&) = delete;
  ChildReservation& operator=(const ChildReservation&) = delete;
  ~ChildReservation() {
    // MEM_RELEASE requires size 0 and the reservation's base, and frees the committed pages with
    // it.
    if (address_) ::VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
  }
  uint8_t* get() const { return static_cast<uint8_t*>(address_); }
  void Keep() { address_ = nullptr; }

 private:
  HANDLE process_;
  void* address_;
};

bool WriteChild(HANDLE process, uint64_t address, const void* data, size_t size) {
  SIZE_T written = 0;
  // A partial write counts as a failure.
  return ::WriteProcessMemory(process, reinterpret_cast<void*>(address), data, size, &written) &&
         written == size;
}

uint32_t RandomOffsetSeed() {
  std::random_device device;
  return device();
}

// The thunk area and the stubs, with the Windows error of a failed stub.
SandboxResult PatchStubs(HANDLE process, const std::vector<InterceptionPlan::Entry>& entries,
                         const uint64_t (&interceptors)[kInterceptorSlotCount], DWORD* error) {
  // The layout needs the number of thunks up front, so the service entries are counted first.
  size_t service_count = 0;
  for (const InterceptionPlan::Entry& entry : entries)
    service_count += entry.type == kServiceStubPatch;
  if (service_count == 0) return kOk;

  const ThunkAreaLayout layout = LayoutThunkArea(service_count, RandomOffsetSeed());
  // A whole granule is reserved without access and only the part the layout chose is committed, so
  // the area can move within it.
  ChildReservation reservation(
      process, ::VirtualAllocEx(process, nullptr, kAllocGranularity, MEM_RESERVE, PAGE_NOACCESS));
  CHECK(reservation.get());
  void* const thunk_base = ::VirtualAllocEx(process, reservation.get() + layout.commit_offset,
                                            layout.commit_size, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  CHECK(thunk_base);
  // The commit may start before the area. With offset 0x1230 and commit_offset 0x1000, the area
  // would begin 0x230 past thunk_base.
  const uint64_t area =
      reinterpret_cast<uintptr_t>(thunk_base) + (layout.offset - layout.commit_offset);

  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  ServiceResolver resolver(process, ntdll);
  // Indexed by interceptor id, not by slot; zero marks an id that has no thunk.
  uint64_t saved_entry_points[kInterceptorSlotCount] = {};
  uint32_t slot = 0;
  for (const InterceptionPlan::Entry& entry : entries) {
    if (entry.type != kServiceStubPatch) continue;
    // The resolver works on ntdll alone, so a service patch for another module is refused before
    // its stub is touched.
    if (_wcsicmp(entry.module.c_str(), L"ntdll.dll") != 0) return kBadParams;
    if (!ntdll) return kNoModuleHandle;
    // Slots lie back to back after the header. The slot number advances only for service entries,
    // so other entry types leave no gaps.
    const uint64_t thunk = area + kThunkAreaHeaderSize + kThunkSlotSize * slot;
    const NTSTATUS status =
        resolver.Setup(entry.function.c_str(), interceptors[entry.id], thunk, kThunkSlotSize);
    if (status < 0) {
      *error = ::RtlNtStatusToDosError(status);
      return kThunkSetupFailed;
    }
    saved_entry_points[entry.id] = thunk;
    ++slot;
  }

  const ThunkAreaHeader header = {layout.size - kThunkAreaHeaderSize, kThunkSlotSize * slot, area,
                                  slot, 0};
  if (!WriteChild(process, area, &header, sizeof(header))) return kThunkWriteFailed;
  DWORD old_protection = 0;
  // The thunks and header are written by now, so the pages can lose write access and become
  // executable and read-only.
  if (!::VirtualProtectEx(process, thunk_base, layout.commit_size, PAGE_EXECUTE_READ,
                          &old_protection)) {
    return kThunkWriteFailed;
  }
  // Patched stubs depend on the area from here on, so it must outlive this function even if the
  // next write fails.
  reservation.Keep();
  // The broker's own address of the array is used in the child, which requires the same image at
  // the same base in both.
  if (!WriteChild(process, reinterpret_cast<uintptr_t>(g_saved_entry_points), saved_entry_points,
                  sizeof(saved_entry_points))) {
    return kThunkWriteFailed;
  }
  return kOk;
}

// Patches every service-call entry of ENTRIES into PROCESS through one thunk
// area. The Windows error of a failed stub goes to the thread's last error.
SandboxResult PatchNtdll(HANDLE process, const std::vector<InterceptionPlan::Entry>& entries,
                         const uint64_t (&interceptors)[kInterceptorSlotCount]) {
  DWORD error = ERROR_SUCCESS;
  const SandboxResult result = PatchStubs(process, entries, interceptors, &error);
  // Set only after PatchStubs has returned, because the release of its reservation makes a Windows
  // call that could replace the last error.
  if (result == kThunkSetupFailed) ::SetLastError(error);
  return result;
}

}  // namespace

SandboxResult InterceptionPlan::InstallInterceptions() {
  if (entries_.empty()) return kOk;

  uint64_t interceptors[kInterceptorSlotCount] = {};
  for (size_t id = 0; id < kInterceptorSlotCount; ++id) {
    interceptors[id] = InterceptorEntryAddress(static_cast<InterceptorId>(id));
  }
  std::vector<uint8_t> config;
  // A malformed unload entry is a programming error of the caller.
  const bool built = BuildChildConfig(entries_, interceptors, &config);
  CHECK(built);

  uint64_t child_config = 0;
  // With an empty configuration child_config stays 0, and that zero is what the child's
  // g_interception_records receives.
  if (!config.empty()) {
    void* remote = ::VirtualAllocEx(process_, nullptr, config.size(), MEM_COMMIT | MEM_RESERVE,
                                    PAGE_READWRITE);
    if (!remote) return kChildCopyFailed;
    child_config = reinterpret_cast<uintptr_t>(remote);
    if (!WriteChild(process_, child_config, config.data(), config.size())) {
      return kChildCopyFailed;
    }
    // A child with a configuration also needs the map and unmap calls patched. They join entries_
    // after the configuration was built from it, so they reach PatchNtdll but not the child's
    // records.
    if (!AddStubPatch(L"ntdll.dll", "NtMapViewOfSection", kServiceStubPatch, kMapViewOfSectionId) ||
        !AddStubPatch(L"ntdll.dll", "NtUnmapViewOfSection", kServiceStubPatch,
                      kUnmapViewOfSectionId)) {
      return kInterceptionBufferFailed;
    }
  }

  if (const SandboxResult result = PatchNtdll(process_, entries_, interceptors); result != kOk) {
    return result;
  }

  // The pointer is written last, when the configuration it points to and the stubs are in place.
  if (!WriteChild(process_, reinterpret_cast<uintptr_t>(&g_interception_records), &child_config,
                  sizeof(child_config))) {
    return kChildCopyFailed;
  }
  return kOk;
}

}  // namespace sandbox
