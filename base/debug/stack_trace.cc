/*
 * Captures the calling thread's return addresses into a fixed array, or copies ones the caller
 * supplies, and formats them as text with module name and offset where the module can be found.
 */
#include "base/debug/stack_trace.h"

#include <windows.h>

#include <cstring>

#include "base/strings/string_util.h"
#include "base/win/module_path.h"

namespace base::debug {

StackTrace::StackTrace() {
  // Skip this constructor; the capture API takes at most 62 frames a call on
  // older systems, so capture in chunks.
  DWORD skip = 1;
  // A deep stack is read as four chunks of 62 frames and one of 2, which makes 250. skip grows
  // with count_ so that a chunk starts where the last one ended, and getting fewer than asked
  // means the stack has ended.
  while (count_ < kMaxFrames) {
    const DWORD want = static_cast<DWORD>(kMaxFrames - count_ < 62 ? kMaxFrames - count_ : 62);
    const USHORT got =
        ::RtlCaptureStackBackTrace(skip, want, const_cast<void**>(frames_ + count_), nullptr);
    count_ += got;
    skip += got;
    if (got < want) break;
  }
}

StackTrace::StackTrace(const void* const* frames, size_t count)
    : count_(count < kMaxFrames ? count : kMaxFrames) {
  std::memcpy(frames_, frames, count_ * sizeof(frames_[0]));
}

std::string StackTrace::ToString() const {
  std::string out;
  for (size_t i = 0; i < count_ && frames_[i]; ++i) {
    HMODULE module = nullptr;
    std::wstring path;
    std::string where;
    // The module's reference count is left unchanged, so there is nothing to release afterwards.
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const wchar_t*>(frames_[i]), &module) &&
        !(path = win::GetModulePath(module)).empty()) {
      const std::wstring_view name(path);
      // With no backslash, npos + 1 wraps to 0 and the whole path is kept.
      const size_t slash = name.find_last_of(L'\\');
      where = StringPrintf(" %s+0x%llx", WideToUTF8(name.substr(slash + 1)).c_str(),
                           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames_[i]) -
                                                           reinterpret_cast<uintptr_t>(module)));
    }
    out += StringPrintf("\t#%02zu %p%s\n", i, frames_[i], where.c_str());
  }
  return out;
}

}  // namespace base::debug
