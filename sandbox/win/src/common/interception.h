// What the broker patches into a child before its first instruction: the
// ntdll system-call stubs it redirects itself, and the export-table entries
// and modules the child handles as they are mapped.
#ifndef SANDBOX_WIN_SRC_COMMON_INTERCEPTION_H_
#define SANDBOX_WIN_SRC_COMMON_INTERCEPTION_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/win/src/common/sandbox_types.h"

namespace sandbox {

enum InterceptionKind : uint32_t {
  kServiceStubPatch = 1,  // an ntdll system-call stub, patched by the broker
  kExportRedirect = 2,    // an export-table entry, replaced by the child
  kModuleUnload = 3,      // a module the child unmaps as soon as it is mapped
};

// Index into the child's table of saved entry points.
enum InterceptorId : uint32_t {
  kMapViewOfSectionId = 0,
  kUnmapViewOfSectionId = 1,
  kSetInformationThreadId = 2,
  kOpenThreadTokenId = 3,
  kOpenThreadTokenExId = 4,
  kOpenThreadId = 5,
  kOpenProcessId = 6,
  kOpenProcessTokenId = 7,
  kOpenProcessTokenExId = 8,
  kCreateFileId = 9,
  kOpenFileId = 10,
  kQueryAttributesFileId = 11,
  kQueryFullAttributesFileId = 12,
  kSetInformationFileId = 13,
  kCreateThreadId = 14,
  kGdiDllInitializeId = 15,
  kGetStockObjectId = 16,
  kRegisterClassWId = 17,
  kCreateSectionId = 18,
  // Refused to a lowered lockdown child under Wine.
  kDeleteFileId = 19,
  kNtToUnixFileNameId = 20,
  kCreateKeyId = 21,
  kCreateKeyTransactedId = 22,
  kOpenKeyId = 23,
  kOpenKeyExId = 24,
  kOpenKeyTransactedId = 25,
  kOpenKeyTransactedExId = 26,
  kSetValueKeyId = 27,
  kDeleteKeyId = 28,
  kDeleteValueKeyId = 29,
  kRenameKeyId = 30,
  kSetInformationKeyId = 31,
  kRestoreKeyId = 32,
  kReplaceKeyId = 33,
  kCreateUserProcessId = 34,
  kCreateNamedPipeFileId = 35,
  kCreateMailslotFileId = 36,
};
constexpr size_t kInterceptorSlotCount = 40;  // 320 bytes in the child

// One launch's list of interceptions. The dispatchers add to it while the
// child is prepared; InstallInterceptions writes everything into the child.
class InterceptionPlan {
 public:
  struct Entry {
    InterceptionKind type;
    InterceptorId id;
    std::wstring module;
    std::string function;
  };

  // PROCESS must stay valid while the plan is used.
  explicit InterceptionPlan(HANDLE process) : process_(process) {}
  InterceptionPlan(const InterceptionPlan&) = delete;
  InterceptionPlan& operator=(const InterceptionPlan&) = delete;

  // The interceptor for ID is this executable's own entry point for it,
  // found when the plan is installed.
  bool AddStubPatch(const wchar_t* module, const char* function, InterceptionKind type,
                    InterceptorId id);
  void AddModuleUnload(const wchar_t* module);

  SandboxResult InstallInterceptions();

  const std::vector<Entry>& entries() const { return entries_; }
  HANDLE process() const { return process_; }

 private:
  HANDLE process_;
  std::vector<Entry> entries_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_INTERCEPTION_H_
