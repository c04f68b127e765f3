/*
 * Turns parts of a crash snapshot into strings, as JSON fragments or one line of plain text. The
 * functions keep no state and return a fresh string, so they can be called in any order. The
 * description of an exception starts from the name table and falls back to the number, while
 * register and frame objects pass their 64-bit values through one hex helper, so addresses look
 * alike wherever they are printed.
 */
#include "kestrel/tools/crash_text.h"

#include "base/strings/string_util.h"
#include "kestrel/tools/json_text.h"

namespace kestrel {

// The number goes out as a quoted string because JSON readers that hold numbers as doubles lose
// bits above 2^53.
std::string JsonHex(uint64_t value) {
  return JsonQuote(base::StringPrintf("0x%llx", static_cast<unsigned long long>(value)));
}

std::string ExceptionCodeName(uint32_t code) {
  static const struct {
    uint32_t code;
    const char* name;
  } kNames[] = {
      {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0x80000004, "EXCEPTION_SINGLE_STEP"},
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
      {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
      {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
      {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {0xC0000374, "STATUS_HEAP_CORRUPTION"},
      {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
  };
  // A linear search is enough for so short a table; falling out of the loop gives the empty string
  // that ExceptionDescription tests for.
  for (const auto& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

std::string ExceptionDescription(const ExceptionSnapshot& exception) {
  std::string name = ExceptionCodeName(exception.Exception());
  // Padded to eight digits, so code 0x80 reads "0x00000080".
  if (name.empty()) name = base::StringPrintf("0x%08x", exception.Exception());
  const std::vector<uint64_t>& codes = exception.Codes();
  // An access violation's first parameter says how the address was used.
  if ((exception.Exception() == 0xC0000005 || exception.Exception() == 0xC0000006) &&
      codes.size() >= 2) {
    // The size check above makes both indexes valid. Codes {8, 0x7ff0} add " executing 0x7ff0"; a
    // kind other than 0, 1 or 8 reads "accessing".
    const char* how = codes[0] == 0   ? "reading"
                      : codes[0] == 1 ? "writing"
                      : codes[0] == 8 ? "executing"
                                      : "accessing";
    name += base::StringPrintf(" %s 0x%llx", how, static_cast<unsigned long long>(codes[1]));
  }
  return name;
}

std::string ContextJson(const CPUContext* context) {
  // Tested left to right, so a null context is not dereferenced. The result is the bare JSON word,
  // which callers place straight after a key.
  if (!context || context->architecture != kCPUArchitectureX86_64 || !context->x86_64) {
    return "null";
  }
  const CPUContextX86_64& c = *context->x86_64;
  const std::pair<const char*, uint64_t> registers[] = {
      {"rax", c.rax}, {"rbx", c.rbx}, {"rcx", c.rcx},      {"rdx", c.rdx}, {"rsi", c.rsi},
      {"rdi", c.rdi}, {"rbp", c.rbp}, {"rsp", c.rsp},      {"r8", c.r8},   {"r9", c.r9},
      {"r10", c.r10}, {"r11", c.r11}, {"r12", c.r12},      {"r13", c.r13}, {"r14", c.r14},
      {"r15", c.r15}, {"rip", c.rip}, {"rflags", c.rflags}};
  std::string out = "{";
  for (const auto& [name, value] : registers) {
    // Longer than the opening brace means a register is already there.
    if (out.size() > 1) out += ", ";
    out += JsonQuote(name) + ": " + JsonHex(value);
  }
  return out + "}";
}

std::string FrameJson(const StackFrame& frame, const FrameSymbol& symbol) {
  return "{\"instruction\": " + JsonHex(frame.instruction) +
         ", \"stack_pointer\": " + JsonHex(frame.stack_pointer) +
         ", \"trust\": " + JsonQuote(FrameTrustName(frame.trust)) +
         ", \"module\": " + JsonQuote(symbol.module) +
         ", \"module_offset\": " + JsonHex(symbol.module_offset) +
         ", \"function\": " + JsonQuote(symbol.function) +
         ", \"function_offset\": " + JsonHex(symbol.function_offset) +
         ", \"symbol\": " + JsonQuote(FrameSymbolText(symbol)) +
         ", \"file\": " + JsonQuote(symbol.file) + ", \"line\": " + std::to_string(symbol.line) +
         "}";
}

}  // namespace kestrel
