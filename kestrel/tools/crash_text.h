// What the tools print about a crash, shared by minidump_inspect and
// crash_reports: exception names, register contexts and walked frames as JSON
// and as text.
#ifndef KESTREL_TOOLS_CRASH_TEXT_H_
#define KESTREL_TOOLS_CRASH_TEXT_H_

#include <cstdint>
#include <string>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/exception_snapshot.h"
#include "kestrel/snapshot/stack_walk/stack_walker.h"

namespace kestrel {

// "0x1f" as a JSON string.
std::string JsonHex(uint64_t value);
// "EXCEPTION_ACCESS_VIOLATION", or "" for a code without a name here.
std::string ExceptionCodeName(uint32_t code);
// "EXCEPTION_ACCESS_VIOLATION writing 0x10", "0xe0434352" for unnamed codes.
std::string ExceptionDescription(const ExceptionSnapshot& exception);
// The general registers, rip and rflags of an x86-64 context; null otherwise.
std::string ContextJson(const CPUContext* context);
// {"instruction", "stack_pointer", "trust", "module", "module_offset",
// "function", "function_offset", "symbol", "file", "line"}: file "" and line 0
// where no debug information says.
std::string FrameJson(const StackFrame& frame, const FrameSymbol& symbol);

}  // namespace kestrel

#endif  // KESTREL_TOOLS_CRASH_TEXT_H_
