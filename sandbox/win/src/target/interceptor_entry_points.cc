/*
 * Supplies, for an interceptor ID, the address of a function that can take the place of the system
 * function with that ID. InterceptorEntryAddress selects an instance of EntryOf::Call, which has
 * the replaced function's signature. When called, that instance fetches the saved original and
 * hands it, with the arguments, to the interceptor. Functions without an interceptor of their own
 * go through Refused, which builds the same kind of entry around TargetRefusedOnceLowered.
 */
#include "sandbox/win/src/common/interceptor_entry_points.h"

#include "sandbox/win/src/target/interceptors.h"
#include "sandbox/win/src/target/registry_interceptors.h"

namespace sandbox {

// All slots start at zero and nothing here fills them. The alignment keeps each 8-byte slot from
// straddling a boundary.
alignas(8) uint64_t g_saved_entry_points[kInterceptorSlotCount] = {};

namespace {

// Entry<&Interceptor>::Call has the signature of the replaced function: it
// loads the unpatched entry point of ID and passes it on first.
template <typename T>
struct EntryOf;
// Splits an interceptor's pointer type into the original's type, which must be its first
// parameter, and the remaining parameters, which become those of Call. The primary template has no
// body, so an interceptor of another shape does not compile.
template <typename R, typename Original, typename... A>
struct EntryOf<R (*)(Original, A...)> {
  // ID and interceptor are template arguments because a replaced function's caller passes nothing
  // that could identify them. WINAPI makes Call use the convention that caller expects.
  template <InterceptorId kId, R (*kInterceptor)(Original, A...)>
  static R WINAPI Call(A... args) {
    // Read on each call rather than when the address is taken, so an entry's address can be handed
    // out before the original is saved.
    const auto original = reinterpret_cast<Original>(static_cast<uintptr_t>(SavedEntryPoint(kId)));
    return kInterceptor(original, args...);
  }
};

// Declared ahead because Refused names it before its definition.
template <InterceptorId kId, auto kInterceptor>
uint64_t Entry();

// An outright refusal of a call taking A.
template <InterceptorId kId, typename... A>
uint64_t Refused() {
  // Here the listed types are the only description of the function. Their number, order and widths
  // must match the real one, or arguments would be misread: for kDeleteKeyId the list is a single
  // HANDLE, so Call takes one HANDLE.
  return Entry<kId, &TargetRefusedOnceLowered<A...>>();
}

template <InterceptorId kId, auto kInterceptor>
uint64_t Entry() {
  // Taking the address is what instantiates Call for this pair.
  return reinterpret_cast<uintptr_t>(
      &EntryOf<decltype(kInterceptor)>::template Call<kId, kInterceptor>);
}

}  // namespace

// Each case repeats its ID as a template argument. The two must agree, or the entry would load the
// saved original of a different function.
uint64_t InterceptorEntryAddress(InterceptorId id) {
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
    case kDeleteFileId:
      return Refused<kDeleteFileId, POBJECT_ATTRIBUTES>();
    // Fourteen parameters in all: the nine ULONGs run from share to timeout, with the quotas
    // taking two of them.
    case kCreateNamedPipeFileId:  // ..., share, disposition, options, pipe type, read mode,
                                  // completion, instances, quotas, timeout
      return Refused<kCreateNamedPipeFileId, PHANDLE, ULONG, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                     ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG,
                     PLARGE_INTEGER>();
    // Three ULONGs here: options, quota and message size.
    case kCreateMailslotFileId:  // ..., options, quota, message size, timeout
      return Refused<kCreateMailslotFileId, PHANDLE, ULONG, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                     ULONG, ULONG, ULONG, PLARGE_INTEGER>();
    case kNtToUnixFileNameId:  // attributes, name buffer, size, disposition
      return Refused<kNtToUnixFileNameId, const OBJECT_ATTRIBUTES*, char*, ULONG*, UINT>();
    case kCreateKeyId:
      // Plain key creation has its own interceptor, while the transacted form below is refused
      // outright. Both transacted open calls have interceptors.
      return Entry<kCreateKeyId, &TargetNtCreateKey>();
    case kCreateKeyTransactedId:
      return Refused<kCreateKeyTransactedId, PHANDLE, ACCESS_MASK, const OBJECT_ATTRIBUTES*, ULONG,
                     const UNICODE_STRING*, ULONG, HANDLE, PULONG>();
    case kOpenKeyId:
      return Entry<kOpenKeyId, &TargetNtOpenKey>();
    case kOpenKeyExId:
      return Entry<kOpenKeyExId, &TargetNtOpenKeyEx>();
    case kOpenKeyTransactedId:
      return Entry<kOpenKeyTransactedId, &TargetNtOpenKeyTransacted>();
    case kOpenKeyTransactedExId:
      return Entry<kOpenKeyTransactedExId, &TargetNtOpenKeyTransactedEx>();
    // From here to kReplaceKeyId, calls that change keys or values are refused as a whole, so no
    // interceptor looks at their arguments.
    case kSetValueKeyId:
      return Refused<kSetValueKeyId, HANDLE, const UNICODE_STRING*, ULONG, ULONG, const void*,
                     ULONG>();
    case kDeleteKeyId:
      return Refused<kDeleteKeyId, HANDLE>();
    case kDeleteValueKeyId:
      return Refused<kDeleteValueKeyId, HANDLE, const UNICODE_STRING*>();
    case kRenameKeyId:
      return Refused<kRenameKeyId, HANDLE, UNICODE_STRING*>();
    case kSetInformationKeyId:
      return Refused<kSetInformationKeyId, HANDLE, int, void*, ULONG>();
    case kRestoreKeyId:
      return Refused<kRestoreKeyId, HANDLE, HANDLE, ULONG>();
    case kReplaceKeyId:
      return Refused<kReplaceKeyId, OBJECT_ATTRIBUTES*, HANDLE, OBJECT_ATTRIBUTES*>();
    // Eleven parameters, in pairs up to the flags: process first, then thread. The last three
    // pointers are passed untyped.
    case kCreateUserProcessId:  // handles, accesses, attributes, flags, parameters, lists
      return Refused<kCreateUserProcessId, PHANDLE, PHANDLE, ACCESS_MASK, ACCESS_MASK,
                     POBJECT_ATTRIBUTES, POBJECT_ATTRIBUTES, ULONG, ULONG, void*, void*, void*>();
  }
  // An ID without a case has no entry, and zero tells the caller so.
  return 0;
}

}  // namespace sandbox
