/*
 * Asks ntdll's NtQueryObject for an object's type or name and returns the text as an owned string.
 * QueryObjectString does the work for both getters, and IsObjectOfType compares its result
 * exactly, case included. Failure gives nullopt, which stays distinct from the empty string of an
 * unnamed object.
 */
#include "base/win/object_type.h"

#include <winternl.h>

#include <cstdint>
#include <vector>

namespace base::win {
namespace {

constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr OBJECT_INFORMATION_CLASS kObjectNameInformation =
    static_cast<OBJECT_INFORMATION_CLASS>(1);
constexpr ULONG kLargestAnswer = 64 * 1024;

// Both answers start with a UNICODE_STRING whose text follows it.
std::optional<std::wstring> QueryObjectString(HANDLE handle, OBJECT_INFORMATION_CLASS what) {
  using NtQueryObjectFunction =
      NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query) return std::nullopt;
  // Aligned for the UNICODE_STRING at its start, which holds a pointer. Answers up to 1024 bytes
  // need no heap allocation.
  alignas(8) uint8_t buffer[1024];
  std::vector<uint64_t> large;
  void* answer = buffer;
  ULONG length = 0;
  NTSTATUS status = query(handle, what, answer, sizeof(buffer), &length);
  if (status == kStatusInfoLengthMismatch && length > sizeof(buffer) && length < kLargestAnswer) {
    // Rounds up to whole 64-bit words, which keeps the alignment: 1500 bytes take 188 words. There
    // is one retry only, so an answer that has grown again ends as nullopt.
    large.resize((length + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    answer = large.data();
    status = query(handle, what, answer, length, &length);
  }
  if (status < 0) return std::nullopt;
  const auto* text = static_cast<const UNICODE_STRING*>(answer);
  if (!text->Buffer) return std::wstring();
  // Length counts bytes, so "Event" has 10 and yields 5 characters. The text lies inside the local
  // buffer and must be copied before returning.
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

}  // namespace

std::optional<std::wstring> GetObjectTypeName(HANDLE handle) {
  return QueryObjectString(handle, ObjectTypeInformation);
}

std::optional<std::wstring> GetObjectName(HANDLE handle) {
  return QueryObjectString(handle, kObjectNameInformation);
}

bool IsObjectOfType(HANDLE handle, std::wstring_view type_name) {
  const std::optional<std::wstring> type = GetObjectTypeName(handle);
  return type && *type == type_name;
}

}  // namespace base::win
