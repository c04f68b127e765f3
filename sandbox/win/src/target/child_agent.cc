/*
 * Acts on modules as they are mapped into this process. TargetNtMapViewOfSection lets the real
 * call finish, checks that the view is an image and passes its export name to ApplyConfiguration,
 * which walks the records at g_interception_records and either asks for the module to be unmapped
 * or redirects listed exports through a TrampolinePage. RedirectExport saves the old address
 * before the new one becomes visible. The map and unmap interceptors also keep g_kernel32_base up
 * to date. A header or table that does not fit inside the view is left alone.
 */
#include "sandbox/win/src/target/child_agent.h"

#include <windows.h>

#include <atomic>

#include "sandbox/win/src/common/interception_layout.h"
#include "sandbox/win/src/common/interceptor_entry_points.h"
#include "sandbox/win/src/common/nt_function_table.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/target/interceptors.h"

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
// The pseudo-handle of the calling process. The interceptors compare against this value, so a call
// that names this process by a real handle is just passed on.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(-1);
constexpr ULONG kMemoryBasicInformation = 0;
// With 16-byte slots in a 4096-byte page, one module can have up to 256 redirected exports.
constexpr size_t kTrampolineSize = 16;
constexpr size_t kTrampolinePage = 4096;
constexpr int kTrampolineTries = 64;

using NtQueryVirtualMemoryFunction = NTSTATUS(WINAPI*)(HANDLE process, PVOID base, ULONG info_class,
                                                       PVOID info, SIZE_T length, PSIZE_T returned);
using NtAllocateVirtualMemoryFunction = NTSTATUS(WINAPI*)(HANDLE process, PVOID* base,
                                                          ULONG_PTR zero_bits, PSIZE_T size,
                                                          ULONG type, ULONG protection);
using NtProtectVirtualMemoryFunction = NTSTATUS(WINAPI*)(HANDLE process, PVOID* base, PSIZE_T size,
                                                         ULONG protection, PULONG old_protection);

std::atomic<uint64_t> g_kernel32_base{0};
// Constant-initialised: building a view at run time would call wcslen.
constexpr std::wstring_view kKernel32 = L"kernel32.dll";

// ASCII case folding is enough for module names.
wchar_t Fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

bool SameModuleName(std::wstring_view configured, std::string_view exported) {
  if (configured.size() != exported.size()) return false;
  for (size_t i = 0; i < configured.size(); ++i) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 compares
    // as 0x00E9, not 0xFFE9.
    if (Fold(configured[i]) != Fold(static_cast<unsigned char>(exported[i]))) return false;
  }
  return true;
}

// Tells an image mapping from a plain data mapping of the same file. Only in an image mapping are
// sections laid out at their RVAs, which the export lookups rely on. A failed query counts as not
// an image.
bool IsImageView(void* base) {
  const auto query = NtFunction<NtQueryVirtualMemoryFunction>(kNtQueryVirtualMemorySlot);
  if (!query) return false;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T returned = 0;
  if (query(kCurrentProcess, base, kMemoryBasicInformation, &info, sizeof(info), &returned) < 0) {
    return false;
  }
  return info.Type == MEM_IMAGE;
}

const IMAGE_NT_HEADERS64* NtHeaders(const uint8_t* base, size_t size) {
  if (size < sizeof(IMAGE_DOS_HEADER)) return nullptr;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
  const auto offset = static_cast<size_t>(dos->e_lfanew);
  // The first test keeps the subtraction from wrapping, so a huge offset cannot pass as fitting.
  if (offset > size || size - offset < sizeof(IMAGE_NT_HEADERS64)) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + offset);
  // Only 64-bit images with an export directory slot get through; a 32-bit image yields null and
  // is left untouched.
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return nullptr;
  }
  return nt;
}

// Checks that the fixed-size directory structure fits in the view, but not the tables it refers
// to; RedirectExport checks those. ENTRY may be null and is written only on success.
const IMAGE_EXPORT_DIRECTORY* ExportDirectory(const uint8_t* base, size_t size,
                                              const IMAGE_DATA_DIRECTORY** entry) {
  const IMAGE_NT_HEADERS64* nt = NtHeaders(base, size);
  if (!nt) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0 || directory.VirtualAddress > size ||
      size - directory.VirtualAddress < sizeof(IMAGE_EXPORT_DIRECTORY)) {
    return nullptr;
  }
  if (entry) *entry = &directory;
  return reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
}

// A NUL-terminated string at RVA inside the view.
std::string_view StringAt(const uint8_t* base, size_t size, uint32_t rva) {
  if (rva == 0 || rva >= size) return {};
  const char* text = reinterpret_cast<const char*>(base + rva);
  size_t length = 0;
  while (rva + length < size && text[length]) ++length;
  // The scan reached the end of the view without a terminator, so there is no string.
  if (rva + length == size) return {};
  return std::string_view(text, length);
}

// Room for trampolines within reach of 32-bit export RVAs: above the image.
class TrampolinePage {
 public:
  // There is no destructor that frees the page: redirected exports keep pointing into it after
  // this object is gone.
  TrampolinePage(uint8_t* image, size_t image_size) : image_(image), image_size_(image_size) {}

  // A trampoline to TARGET, or null when no page could be placed.
  uint8_t* Add(uint64_t target) {
    // The page is allocated on the first request, so a module without redirects costs none.
    if (!page_ && !Allocate()) return nullptr;
    if (used_ + kTrampolineSize > kTrampolinePage) return nullptr;
    uint8_t* slot = page_ + used_;
    uint8_t patch[kStubPatchSize];
    BuildStubPatch(target, patch);
    for (size_t i = 0; i < kTrampolineSize; ++i) slot[i] = patch[i];
    used_ += kTrampolineSize;
    return slot;
  }

  // Must come after the last Add, since the page can no longer be written once it is read-execute.
  void Seal() {
    if (!page_) return;
    const auto protect = NtFunction<NtProtectVirtualMemoryFunction>(kNtProtectVirtualMemorySlot);
    if (!protect) return;
    void* address = page_;
    SIZE_T size = kTrampolinePage;
    ULONG old = 0;
    protect(kCurrentProcess, &address, &size, PAGE_EXECUTE_READ, &old);
  }

 private:
  bool Allocate() {
    const auto allocate = NtFunction<NtAllocateVirtualMemoryFunction>(kNtAllocateVirtualMemorySlot);
    if (!allocate) return false;
    // Rounds the end of the image up to a 64 KB boundary: an image at 0x180000000 of 0x12345 bytes
    // ends at 0x180012345, so the first candidate is 0x180020000. Later tries move upwards, which
    // keeps the distance from the image base positive, as an RVA needs.
    uint64_t candidate = (reinterpret_cast<uintptr_t>(image_) + image_size_ + 0xFFFF) & ~0xFFFFull;
    for (int i = 0; i < kTrampolineTries; ++i, candidate += kAllocGranularity) {
      void* address = reinterpret_cast<void*>(candidate);
      SIZE_T size = kTrampolinePage;
      if (allocate(kCurrentProcess, &address, 0, &size, MEM_RESERVE | MEM_COMMIT,
                   PAGE_EXECUTE_READWRITE) >= 0) {
        page_ = static_cast<uint8_t*>(address);
        return true;
      }
    }
    return false;
  }

  uint8_t* image_;
  size_t image_size_;
  uint8_t* page_ = nullptr;
  size_t used_ = 0;
};

// Points the export FUNCTION of the image at BASE to a trampoline to
// INTERCEPTOR; the export's old address becomes the saved entry point of ID.
void RedirectExport(uint8_t* base, size_t size, const ChildFunctionRecord& record,
                    TrampolinePage* trampolines) {
  const IMAGE_DATA_DIRECTORY* entry = nullptr;
  const IMAGE_EXPORT_DIRECTORY* exports = ExportDirectory(base, size, &entry);
  if (!exports) return;
  // The sums are done in 64 bits: 0x40000000 names of 4 bytes each would wrap to 0 in 32 bits and
  // pass the check.
  const uint64_t names_end = exports->AddressOfNames + 4ull * exports->NumberOfNames;
  const uint64_t ordinals_end = exports->AddressOfNameOrdinals + 2ull * exports->NumberOfNames;
  const uint64_t functions_end = exports->AddressOfFunctions + 4ull * exports->NumberOfFunctions;
  if (names_end > size || ordinals_end > size || functions_end > size) return;
  const auto* names = reinterpret_cast<const uint32_t*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const uint16_t*>(base + exports->AddressOfNameOrdinals);
  auto* functions = reinterpret_cast<uint32_t*>(base + exports->AddressOfFunctions);
  for (uint32_t i = 0; i < exports->NumberOfNames; ++i) {
    if (StringAt(base, size, names[i]) != record.name) continue;
    // Names and ordinals run in parallel: name i has its function index in ordinals[i], and that
    // index selects the RVA in the function table.
    const uint16_t ordinal = ordinals[i];
    if (ordinal >= exports->NumberOfFunctions) return;
    // An RVA inside the export directory marks a forwarder: with the directory at 0x5000 and a
    // size of 0x200, 0x5120 lies 0x120 bytes in and is skipped.
    const uint32_t old_rva = functions[ordinal];
    // A forwarder has no code here to keep as the unpatched entry point.
    if (old_rva >= entry->VirtualAddress && old_rva - entry->VirtualAddress < entry->Size) return;
    uint8_t* trampoline = trampolines->Add(record.interceptor);
    if (!trampoline) return;
    // Lookups add the RVA to the image base, so a trampoline at 0x180020010 for a base of
    // 0x180000000 is stored as 0x20010.
    const uint64_t new_rva = static_cast<uint64_t>(trampoline - base);
    if (new_rva > 0xFFFFFFFFull) return;

    const auto protect = NtFunction<NtProtectVirtualMemoryFunction>(kNtProtectVirtualMemorySlot);
    if (!protect) return;
    void* address = &functions[ordinal];
    SIZE_T length = sizeof(uint32_t);
    ULONG old = 0;
    // Copy-on-write gives this process a private copy of the page, so other processes mapping the
    // image keep the original table.
    if (protect(kCurrentProcess, &address, &length, PAGE_WRITECOPY, &old) < 0) return;
    // Saved before the table entry changes, so that a thread resolving the export right after the
    // write finds its original in place.
    g_saved_entry_points[record.id] = reinterpret_cast<uintptr_t>(base) + old_rva;
    *static_cast<volatile uint32_t*>(&functions[ordinal]) = static_cast<uint32_t>(new_rva);
    ULONG ignored = 0;
    // The first protect call rounded both values to page bounds, so they are set again before the
    // old protection is restored.
    address = &functions[ordinal];
    length = sizeof(uint32_t);
    protect(kCurrentProcess, &address, &length, old, &ignored);
    return;
  }
}

// The configuration lies in an allocation of its own: the reader stays
// inside what is left of that region.
size_t ConfigRegionSize(const uint8_t* config) {
  const auto query = NtFunction<NtQueryVirtualMemoryFunction>(kNtQueryVirtualMemorySlot);
  if (!query) return 0;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T returned = 0;
  if (query(kCurrentProcess, const_cast<uint8_t*>(config), kMemoryBasicInformation, &info,
            sizeof(info), &returned) < 0) {
    return 0;
  }
  const auto* region = static_cast<const uint8_t*>(info.BaseAddress);
  if (config < region || info.RegionSize < static_cast<size_t>(config - region)) return 0;
  // The query describes the region from the page holding CONFIG: 0x40 bytes into a region of
  // 0x2000 bytes, 0x1FC0 are left.
  return info.RegionSize - static_cast<size_t>(config - region);
}

// What the configuration asks for the module NAME just mapped at BASE.
// Returns true when the module must be unloaded.
bool ApplyConfiguration(uint8_t* base, size_t size, std::string_view name) {
  const auto* config = reinterpret_cast<const uint8_t*>(
      static_cast<uintptr_t>(*static_cast<const volatile uint64_t*>(&g_interception_records)));
  if (!config) return false;
  ChildConfigReader reader(config, ConfigRegionSize(config));
  TrampolinePage trampolines(base, size);
  bool unload = false;
  // The walk goes on after a match, so several records for one module all apply, until one asks
  // for unloading.
  while (reader.NextModule()) {
    if (!SameModuleName(reader.module_name(), name)) continue;
    if (reader.unload()) {
      unload = true;
      break;
    }
    ChildFunctionRecord record;
    while (reader.NextFunction(&record)) {
      if (record.type == kExportRedirect) RedirectExport(base, size, record, &trampolines);
    }
  }
  trampolines.Seal();
  return unload;
}

}  // namespace

// The result points into the image and is valid only while the view stays mapped.
std::string_view ImageExportName(const uint8_t* base, size_t size) {
  const IMAGE_EXPORT_DIRECTORY* exports = ExportDirectory(base, size, nullptr);
  if (!exports) return {};
  return StringAt(base, size, exports->Name);
}

// Goes back to 0 when TargetNtUnmapViewOfSection sees that base being unmapped.
uint64_t ChildKernel32Base() { return g_kernel32_base.load(std::memory_order_acquire); }

NTSTATUS TargetNtMapViewOfSection(NtMapViewOfSectionFunction original, HANDLE section,
                                  HANDLE process, PVOID* base, ULONG_PTR zero_bits,
                                  SIZE_T commit_size, PLARGE_INTEGER offset, PSIZE_T view_size,
                                  DWORD inherit, ULONG allocation_type, ULONG protection) {
  const NTSTATUS status = original(section, process, base, zero_bits, commit_size, offset,
                                   view_size, inherit, allocation_type, protection);
  // Success codes other than zero are positive and carry on, such as the one for an image not at
  // its preferred base. Without a view size there would be no bound for the header reads.
  if (status < 0 || process != kCurrentProcess || !base || !*base || !view_size) return status;
  if (!g_interception_records || !IsImageView(*base)) return status;

  auto* image = static_cast<uint8_t*>(*base);
  const IMAGE_NT_HEADERS64* nt = NtHeaders(image, *view_size);
  if (!nt) return status;
  size_t size = nt->OptionalHeader.SizeOfImage;
  // The header's size is only a claim: SizeOfImage 0x5000 in a view of 0x4000 bytes is cut to
  // 0x4000.
  if (size > *view_size) size = *view_size;
  const std::string_view name = ImageExportName(image, size);
  if (name.empty()) return status;
  if (SameModuleName(kKernel32, name)) {
    uint64_t expected = 0;
    // Succeeds only while the base is 0, so a second mapping does not replace the first.
    g_kernel32_base.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(image));
  }
  if (!ApplyConfiguration(image, size, name)) return status;

  // The saved original is preferred because it does not lead back through the interceptor; the
  // function table serves when nothing has been saved. The caller then gets a null base and a
  // failure status, as if the mapping had not succeeded.
  auto unmap = reinterpret_cast<NtUnmapViewOfSectionFunction>(
      static_cast<uintptr_t>(SavedEntryPoint(kUnmapViewOfSectionId)));
  if (!unmap) unmap = NtFunction<NtUnmapViewOfSectionFunction>(kNtUnmapViewOfSectionSlot);
  if (unmap) unmap(kCurrentProcess, image);
  *base = nullptr;
  return kStatusUnsuccessful;
}

NTSTATUS TargetNtUnmapViewOfSection(NtUnmapViewOfSectionFunction original, HANDLE process,
                                    PVOID base) {
  if (process == kCurrentProcess && base) {
    uint64_t expected = reinterpret_cast<uintptr_t>(base);
    // Cleared before the view goes away, and only if this is the recorded base; other unmaps leave
    // it alone.
    g_kernel32_base.compare_exchange_strong(expected, 0);
  }
  return original(process, base);
}

}  // namespace sandbox
