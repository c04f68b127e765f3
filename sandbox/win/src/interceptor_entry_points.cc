/*
 * Builds the functions that redirected calls land in, one for each interceptor ID handled here.
 * Each is a template instance with the replaced function's parameters; it fetches the original
 * from g_saved_entry_points and hands it to the interceptor as an extra first argument.
 * InterceptorEntryAddress maps an ID to its instance, and the ID's slot must be filled before
 * calls can arrive there.
 */
#include "sandbox/win/src/interceptor_entry_points.h"

#include "sandbox/win/src/interceptors.h"

namespace sandbox {

// Indexed by interceptor ID; zero means that no original has been saved.
alignas(8) uint64_t g_saved_entry_points[kInterceptorSlotCount] = {};

namespace {

// Entry<&Interceptor>::Call has the signature of the replaced function: it
// loads the unpatched entry point of ID and passes it on first.
template <typename T>
struct EntryOf;
// Splits Original off the interceptor's parameters, so that Call does not have it:
// TargetNtUnmapViewOfSection(original, process, base) gets an entry taking just (process, base).
template <typename R, typename Original, typename... A>
struct EntryOf<R (*)(Original, A...)> {
  template <InterceptorId kId, R (*kInterceptor)(Original, A...)>
  static R WINAPI Call(A... args) {
    // Looked up on each call, because the original's address is known only at run time, once it
    // has been saved.
    const auto original = reinterpret_cast<Original>(static_cast<uintptr_t>(SavedEntryPoint(kId)));
    return kInterceptor(original, args...);
  }
};

template <InterceptorId kId, auto kInterceptor>
uint64_t Entry() {
  return reinterpret_cast<uintptr_t>(
      &EntryOf<decltype(kInterceptor)>::template Call<kId, kInterceptor>);
}

}  // namespace

uint64_t InterceptorEntryAddress(InterceptorId id) {
  // The ID selects the slot and the interceptor selects the type its content is cast to, so a
  // wrong pairing would compile and then call the original with the wrong signature.
  switch (id) {
    case kMapViewOfSectionId:
      return Entry<kMapViewOfSectionId, &TargetNtMapViewOfSection>();
    case kUnmapViewOfSectionId:
      return Entry<kUnmapViewOfSectionId, &TargetNtUnmapViewOfSection>();
    case kSetInformationThreadId:
      return Entry<kSetInformationThreadId, &TargetNtSetInformationThread>();
    case kOpenThreadTokenId:
      return Entry<kOpenThreadTokenId, &TargetNtOpenThreadToken>();
    case kOpenThreadTokenExId:
      return Entry<kOpenThreadTokenExId, &TargetNtOpenThreadTokenEx>();
    case kOpenThreadId:
      return Entry<kOpenThreadId, &TargetNtOpenThread>();
    case kOpenProcessId:
      return Entry<kOpenProcessId, &TargetNtOpenProcess>();
    case kOpenProcessTokenId:
      return Entry<kOpenProcessTokenId, &TargetNtOpenProcessToken>();
    case kOpenProcessTokenExId:
      return Entry<kOpenProcessTokenExId, &TargetNtOpenProcessTokenEx>();
    case kCreateFileId:
      return Entry<kCreateFileId, &TargetNtCreateFile>();
    case kOpenFileId:
      return Entry<kOpenFileId, &TargetNtOpenFile>();
    case kQueryAttributesFileId:
      return Entry<kQueryAttributesFileId, &TargetNtQueryAttributesFile>();
    case kQueryFullAttributesFileId:
      return Entry<kQueryFullAttributesFileId, &TargetNtQueryFullAttributesFile>();
    case kSetInformationFileId:
      return Entry<kSetInformationFileId, &TargetNtSetInformationFile>();
    case kCreateThreadId:
      return Entry<kCreateThreadId, &TargetCreateThread>();
    case kGdiDllInitializeId:
      return Entry<kGdiDllInitializeId, &TargetGdiDllInitialize>();
    case kGetStockObjectId:
      return Entry<kGetStockObjectId, &TargetGetStockObject>();
    case kRegisterClassWId:
      return Entry<kRegisterClassWId, &TargetRegisterClassW>();
    case kCreateSectionId:
      return Entry<kCreateSectionId, &TargetNtCreateSection>();
  }
  // An ID without a case yields 0 instead of an address.
  return 0;
}

}  // namespace sandbox
