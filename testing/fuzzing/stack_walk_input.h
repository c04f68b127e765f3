// The stack_walk fuzzer's input, read by the fuzzer and written by the seeds:
// one or two modules (an image file each, or none at hand), one to three
// threads with their register context and stack, and optionally the
// exception's own context of the first thread and a second memory range
// over part of its stack. Modules and stacks lie at fixed addresses, so that
// the bytes say only what a dump and its module files would.
#ifndef TESTING_FUZZING_STACK_WALK_INPUT_H_
#define TESTING_FUZZING_STACK_WALK_INPUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "testing/fuzzing/fuzz_input.h"

namespace fuzzing {

struct StackWalkInput {
  static constexpr uint64_t kModuleBases[2] = {0x180000000, 0x7FF612340000};
  static constexpr size_t kMaximumThreads = 3;
  static constexpr uint64_t StackAddress(size_t thread) { return 0x10000 + thread * 0x100000; }

  struct Module {
    uint32_t size;
    std::string image;  // empty: no file at hand
  };
  struct Thread {
    kestrel::CPUContextX86_64 context = {};
    std::string stack;
  };
  struct ExtraMemory {
    uint16_t offset;  // from the first thread's stack
    std::string bytes;
  };
  std::vector<Module> modules;  // 1 or 2
  std::vector<Thread> threads;  // 1 to 3
  std::optional<kestrel::CPUContextX86_64> exception;
  std::optional<ExtraMemory> extra;
  bool last_stack_unreadable = false;

  static StackWalkInput Read(const uint8_t* data, size_t size);
  std::string Write() const;
};

// The registers a walk reads, in the order the input holds them.
inline uint64_t* WalkedRegister(kestrel::CPUContextX86_64* c, size_t i) {
  uint64_t* const all[] = {&c->rip, &c->rsp, &c->rbp, &c->rax, &c->rbx, &c->rcx,
                           &c->rdx, &c->rsi, &c->rdi, &c->r8,  &c->r9,  &c->r10,
                           &c->r11, &c->r12, &c->r13, &c->r14, &c->r15};
  return i < std::size(all) ? all[i] : nullptr;
}
constexpr size_t kWalkedRegisters = 17;

inline uint64_t ReadNumber(ByteReader* reader, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{reader->Byte()} << (8 * i);
  return value;
}
inline void PutNumber(std::string* out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
inline kestrel::CPUContextX86_64 ReadContext(ByteReader* reader) {
  kestrel::CPUContextX86_64 context = {};
  for (size_t i = 0; i < kWalkedRegisters; ++i)
    *WalkedRegister(&context, i) = ReadNumber(reader, 8);
  return context;
}
inline void PutContext(std::string* out, kestrel::CPUContextX86_64 context) {
  for (size_t i = 0; i < kWalkedRegisters; ++i) PutNumber(out, *WalkedRegister(&context, i), 8);
}

// The first byte: thread count less one (bits 0-1, 3 read as 2), a second
// module (bit 2), an exception context (bit 3), extra memory (bit 4), the
// last stack unreadable (bit 5).
enum StackWalkShape : uint8_t {
  kSecondModule = 1 << 2,
  kException = 1 << 3,
  kExtra = 1 << 4,
  kUnreadable = 1 << 5,
};

inline StackWalkInput StackWalkInput::Read(const uint8_t* data, size_t size) {
  ByteReader reader(data, size);
  StackWalkInput input;
  const uint8_t shape = reader.Byte();
  const size_t threads = std::min<size_t>(1 + (shape & 3), kMaximumThreads);
  for (size_t i = 0; i < (shape & kSecondModule ? 2 : 1); ++i) {
    Module module;
    module.size = static_cast<uint32_t>(ReadNumber(&reader, 4));
    module.image = std::string(reader.Bytes(ReadNumber(&reader, 4)));
    input.modules.push_back(std::move(module));
  }
  for (size_t i = 0; i < threads; ++i) {
    Thread thread;
    thread.context = ReadContext(&reader);
    thread.stack = std::string(reader.Bytes(ReadNumber(&reader, 2)));
    input.threads.push_back(std::move(thread));
  }
  if (shape & kException) input.exception = ReadContext(&reader);
  if (shape & kExtra) {
    ExtraMemory extra;
    extra.offset = static_cast<uint16_t>(ReadNumber(&reader, 2));
    extra.bytes = std::string(reader.Bytes(ReadNumber(&reader, 2)));
    input.extra = std::move(extra);
  }
  input.last_stack_unreadable = shape & kUnreadable;
  return input;
}

inline std::string StackWalkInput::Write() const {
  std::string out;
  out.push_back(static_cast<char>((threads.size() - 1) | (modules.size() > 1 ? kSecondModule : 0) |
                                  (exception ? kException : 0) | (extra ? kExtra : 0) |
                                  (last_stack_unreadable ? kUnreadable : 0)));
  for (const Module& module : modules) {
    PutNumber(&out, module.size, 4);
    PutNumber(&out, module.image.size(), 4);
    out += module.image;
  }
  for (const Thread& thread : threads) {
    PutContext(&out, thread.context);
    PutNumber(&out, thread.stack.size(), 2);
    out += thread.stack;
  }
  if (exception) PutContext(&out, *exception);
  if (extra) {
    PutNumber(&out, extra->offset, 2);
    PutNumber(&out, extra->bytes.size(), 2);
    out += extra->bytes;
  }
  return out;
}

}  // namespace fuzzing

#endif  // TESTING_FUZZING_STACK_WALK_INPUT_H_
