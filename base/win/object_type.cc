#include "base/win/object_type.h"

#include <winternl.h>

namespace base::win {

bool IsObjectOfType(HANDLE handle, std::wstring_view type_name) {
  using NtQueryObjectFunction =
      NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return false;
  // OBJECT_TYPE_INFORMATION starts with the type name.
  alignas(8) unsigned char buffer[1024];
  ULONG returned = 0;
  if (query(handle, ObjectTypeInformation, buffer, sizeof(buffer), &returned) < 0) return false;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return std::wstring_view(name->Buffer, name->Length / sizeof(wchar_t)) == type_name;
}

}  // namespace base::win
