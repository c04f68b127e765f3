/*
 * Encodes the child's share of an interception plan into one buffer, decodes it again, and works
 * out thunk area placement, stub forms and patch bytes. BuildChildConfig keeps what IsChildEntry
 * accepts, groups it by module and writes records at sizes computed beforehand. ChildConfigReader
 * walks the result: NextModule selects a module, then NextFunction steps through its records.
 * Builder and reader share only the format, so a layout change must be made in both.
 */
#include "sandbox/win/src/common/interception_layout.h"

#include <cstring>

#include "base/logging.h"
#include "base/win/platform_gaps/wine_syscall_stub.h"

namespace sandbox {
namespace {

// Does no bounds check: the value must fit inside a buffer already at its final size.
template <typename T>
void Put(std::vector<uint8_t>* out, size_t at, T value) {
  std::memcpy(out->data() + at, &value, sizeof(value));
}

template <typename T>
bool Get(const uint8_t* data, size_t size, size_t at, T* value) {
  // Testing AT first keeps size - at from wrapping, so a huge offset from a damaged record fails
  // here.
  if (at > size || size - at < sizeof(T)) return false;
  std::memcpy(value, data + at, sizeof(T));
  return true;
}

// -1 is any byte.
bool Matches(std::span<const uint8_t, kStubSaveSize> stub, std::initializer_list<int> pattern) {
  size_t i = 0;
  for (int expected : pattern) {
    if (expected >= 0 && stub[i] != expected) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool IsChildEntry(const InterceptionPlan::Entry& entry) {
  if (entry.type != kExportRedirect && entry.type != kModuleUnload) return false;
  // Every letter case of ntdll.dll is left out, for unload entries too.
  return _wcsicmp(entry.module.c_str(), L"ntdll.dll") != 0;
}

bool BuildChildConfig(std::span<const InterceptionPlan::Entry> entries,
                      std::span<const uint64_t, kInterceptorSlotCount> interceptors,
                      std::vector<uint8_t>* config) {
  config->clear();
  // Modules in order of first appearance, each with its entries in list order.
  std::vector<std::vector<const InterceptionPlan::Entry*>> modules;
  for (const InterceptionPlan::Entry& entry : entries) {
    if (!IsChildEntry(entry)) continue;
    // CONFIG was cleared above, so a refusal leaves it empty, not half written.
    if (entry.type == kModuleUnload && entry.function != "@") return false;
    auto it = modules.begin();
    while (it != modules.end() && (*it)[0]->module != entry.module) ++it;
    if (it == modules.end()) {
      modules.push_back({&entry});
    } else {
      it->push_back(&entry);
    }
  }
  if (modules.empty()) return true;

  // The first 8 bytes hold the module count. A 12-character module name needs 25 + 24 + 2 = 51
  // bytes, rounded up to 56; a 12-character function name needs 24 + 13 = 37, rounded up to 40.
  size_t total = 8;
  for (const auto& module : modules) {
    total += ModuleHeaderSize(module[0]->module.size());
    for (const auto* entry : module) total += FunctionRecordSize(entry->function.size());
  }
  // The zero fill supplies the name terminators and the padding, which are not written below.
  config->assign(total, 0);
  Put<uint64_t>(config, 0, modules.size());
  size_t at = 8;
  for (const auto& module : modules) {
    const std::wstring& name = module[0]->module;
    const size_t header = ModuleHeaderSize(name.size());
    size_t record = header;
    bool unload = false;
    for (const auto* entry : module) {
      record += FunctionRecordSize(entry->function.size());
      unload = unload || entry->type == kModuleUnload;
    }
    Put<uint64_t>(config, at, record);
    Put<uint64_t>(config, at + 8, header);
    Put<uint64_t>(config, at + 16, module.size());
    (*config)[at + 24] = unload ? 1 : 0;
    std::memcpy(config->data() + at + kModuleRecordFixedSize, name.data(),
                name.size() * sizeof(wchar_t));
    size_t function_at = at + header;
    for (const auto* entry : module) {
      const size_t size = FunctionRecordSize(entry->function.size());
      // An unload entry carries a fixed marker, so its id is not used as an index here.
      const uint64_t interceptor =
          entry->type == kModuleUnload ? kUnloadInterceptor : interceptors[entry->id];
      Put<uint64_t>(config, function_at, size);
      Put<uint32_t>(config, function_at + 8, entry->type);
      Put<uint32_t>(config, function_at + 12, entry->id);
      Put<uint64_t>(config, function_at + 16, interceptor);
      std::memcpy(config->data() + function_at + kFunctionRecordFixedSize, entry->function.data(),
                  entry->function.size());
      function_at += size;
    }
    at += record;
  }
  CHECK(at == total);
  return true;
}

ChildConfigReader::ChildConfigReader(const uint8_t* config, size_t size)
    : config_(config), size_(config ? size : 0) {
  if (!Get(config_, size_, 0, &modules_left_)) modules_left_ = 0;
}

bool ChildConfigReader::NextModule() {
  if (modules_left_ == 0) return false;
  --modules_left_;
  uint64_t record = 0, first = 0, count = 0;
  const size_t at = next_module_;
  if (!Get(config_, size_, at, &record) || !Get(config_, size_, at + 8, &first) ||
      !Get(config_, size_, at + 16, &count)) {
    modules_left_ = 0;
    return false;
  }
  // The header must hold the 25 fixed bytes and at least a terminator, inside a record that fits
  // in what is left. The flag and name reads below rely on this.
  if (record > size_ - at || first < kModuleRecordFixedSize + 2 || first > record) {
    modules_left_ = 0;
    return false;
  }
  unload_ = config_[at + 24] != 0;
  const auto* name = reinterpret_cast<const wchar_t*>(config_ + at + kModuleRecordFixedSize);
  const size_t max_chars = (first - kModuleRecordFixedSize) / sizeof(wchar_t);
  size_t length = 0;
  while (length < max_chars && name[length] != 0) ++length;
  if (length == max_chars) {
    modules_left_ = 0;
    return false;
  }
  module_name_ = std::wstring_view(name, length);
  next_function_ = at + static_cast<size_t>(first);
  functions_left_ = count;
  module_end_ = at + static_cast<size_t>(record);
  // Taken from the record size, so the next call works even if function records were left unread.
  next_module_ = module_end_;
  return true;
}

bool ChildConfigReader::NextFunction(ChildFunctionRecord* record) {
  if (functions_left_ == 0) return false;
  --functions_left_;
  uint64_t size = 0, interceptor = 0;
  uint32_t type = 0, id = 0;
  const size_t at = next_function_;
  // Reads stop at the module's end, not the buffer's, so a wrong size cannot run into the next
  // module.
  if (at > module_end_ || !Get(config_, module_end_, at, &size) ||
      !Get(config_, module_end_, at + 8, &type) || !Get(config_, module_end_, at + 12, &id) ||
      !Get(config_, module_end_, at + 16, &interceptor) || size <= kFunctionRecordFixedSize ||
      size > module_end_ - at || id >= kInterceptorSlotCount) {
    // Ends this module only; NextModule can still go on to the following one.
    functions_left_ = 0;
    return false;
  }
  const auto* name = reinterpret_cast<const char*>(config_ + at + kFunctionRecordFixedSize);
  const size_t max_chars = static_cast<size_t>(size) - kFunctionRecordFixedSize;
  size_t length = 0;
  while (length < max_chars && name[length] != 0) ++length;
  if (length == max_chars) {
    functions_left_ = 0;
    return false;
  }
  *record = {static_cast<InterceptionKind>(type), static_cast<InterceptorId>(id), interceptor,
             std::string_view(name, length)};
  next_function_ = at + static_cast<size_t>(size);
  return true;
}

ThunkAreaLayout LayoutThunkArea(size_t service_count, uint32_t random) {
  const size_t size = kThunkSlotSize * service_count + 96;
  CHECK(size <= kAllocGranularity);
  // A power of two no smaller than the area keeps a small area within one page; larger areas start
  // on a page boundary. One service gives 160 bytes and an alignment of 256.
  size_t alignment = 1;
  while (alignment < size && alignment < 4096) alignment <<= 1;
  const size_t span = kAllocGranularity - size + 1;
  // The remainder is at most 64 KiB minus the size, and rounding down only lowers it, so the area
  // stays in the reservation.
  const size_t offset = (random % span) & ~(alignment - 1);
  // Adding 4064 is enough to round up to whole pages because the size is a multiple of 32: 4128
  // gives 8192.
  return {size, offset, offset & ~size_t{4095}, (size + 4064) & ~size_t{4095}};
}

StubForm MatchStubForm(std::span<const uint8_t, kStubSaveSize> stub, bool accept_wine) {
  // mov r10, rcx; mov eax, N; syscall; ret
  if (Matches(stub, {0x4C, 0x8B, 0xD1, 0xB8, -1, -1, -1, -1, 0x0F, 0x05, 0xC3})) {
    return StubForm::kDirect;
  }
  // The register arguments spilled to their home slots first.
  if (Matches(stub, {0x48, 0x89, 0x4C, 0x24, 0x08, 0x48, 0x89, 0x54, 0x24, 0x10, 0x4C, 0x89,
                     0x44, 0x24, 0x18, 0x4C, 0x89, 0x4C, 0x24, 0x20, 0x4C, 0x8B, 0xD1, 0xB8})) {
    return StubForm::kSpilled;
  }
  // A test of the shared user data choosing between syscall and int 2e.
  if (Matches(stub, {0x4C, 0x8B, 0xD1, 0xB8, -1,   -1,   -1,   -1,   0xF6, 0x04, 0x25, -1,
                     -1,   -1,   -1,   -1,   0x75, 0x03, 0x0F, 0x05, 0xC3, 0xCD, 0x2E, 0xC3})) {
    return StubForm::kFlagged;
  }
  if (accept_wine && base::win::platform_gaps::IsWineSyscallStub(stub.data(), stub.size())) {
    return StubForm::kWine;
  }
  return StubForm::kUnknown;
}

// The x64 calling convention passes no argument in rax, and jmp leaves the stack alone, so the
// interceptor sees the caller's arguments and return address unchanged.
void BuildStubPatch(uint64_t interceptor, uint8_t (&patch)[kStubPatchSize]) {
  patch[0] = 0x48;  // mov rax, imm64
  patch[1] = 0xB8;
  std::memcpy(patch + 2, &interceptor, sizeof(interceptor));
  patch[10] = 0xFF;  // jmp rax
  patch[11] = 0xE0;
  for (size_t i = 12; i < kStubPatchSize; ++i) patch[i] = 0xCC;
}

}  // namespace sandbox
