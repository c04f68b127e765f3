#include <windows.h>

#include "sandbox/win/src/target/target_shared_block.h"

#include <winternl.h>

#include <atomic>

#include "sandbox/win/src/common/nt_function_table.h"
#include "sandbox/win/src/common/target_variables.h"

extern "C" NTSTATUS NTAPI NtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                             ULONG_PTR zero_bits, SIZE_T commit_size,
                                             PLARGE_INTEGER offset, PSIZE_T view_size,
                                             DWORD inherit_disposition, ULONG allocation_type,
                                             ULONG protection);
extern "C" NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE process, PVOID base);

namespace sandbox {
namespace {

constexpr DWORD kViewUnmap = 2;
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);

std::atomic<uint8_t*> g_block{nullptr};

using MapViewFunction = decltype(&NtMapViewOfSection);
using UnmapViewFunction = decltype(&NtUnmapViewOfSection);

// Interceptors may get here while the loader runs, before this executable's
// imports are bound: the broker's table of ntdll functions serves then.
MapViewFunction MapView() {
  const auto function = NtFunction<MapViewFunction>(kNtMapViewOfSectionSlot);
  return function ? function : &NtMapViewOfSection;
}
UnmapViewFunction UnmapView() {
  const auto function = NtFunction<UnmapViewFunction>(kNtUnmapViewOfSectionSlot);
  return function ? function : &NtUnmapViewOfSection;
}

size_t BlockSize() {
  return static_cast<size_t>(g_shared_ipc_size + g_shared_policy_size +
                             g_shared_delegate_data_size);
}

}  // namespace

SharedBlockView GetSharedBlock() {
  if (!g_shared_section) return {};
  const size_t size = BlockSize();
  uint8_t* base = g_block.load(std::memory_order_acquire);
  if (base) return {base, size};

  void* mapped = nullptr;
  SIZE_T view_size = 0;
  const NTSTATUS status =
      MapView()(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_shared_section)), kCurrentProcess,
                &mapped, 0, 0, nullptr, &view_size, kViewUnmap, 0, PAGE_READWRITE);
  if (status < 0 || !mapped) return {};
  if (view_size < size) {
    UnmapView()(kCurrentProcess, mapped);
    return {};
  }
  // Two threads may map at once; the loser gives its view back.
  uint8_t* expected = nullptr;
  if (!g_block.compare_exchange_strong(expected, static_cast<uint8_t*>(mapped),
                                       std::memory_order_acq_rel)) {
    UnmapView()(kCurrentProcess, mapped);
    return {expected, size};
  }
  return {static_cast<uint8_t*>(mapped), size};
}

uint8_t* SharedIpcArea() {
  if (g_shared_ipc_size == 0) return nullptr;
  return GetSharedBlock().base;
}

const uint8_t* SharedPolicy() {
  if (g_shared_policy_size == 0) return nullptr;
  uint8_t* base = GetSharedBlock().base;
  return base ? base + g_shared_ipc_size : nullptr;
}

size_t SharedPolicySize() { return static_cast<size_t>(g_shared_policy_size); }

}  // namespace sandbox
