// Walks an x86-64 thread's stack from its register context: with the module's
// own unwind tables where its image is at hand, else by the frame pointer,
// else by scanning the stack for return addresses into known modules. Each
// frame says how it was found. Pure code over the snapshot interfaces and a
// module-image provider, so that it runs on any dump and can be fuzzed.
#ifndef KESTREL_SNAPSHOT_STACK_WALK_STACK_WALKER_H_
#define KESTREL_SNAPSHOT_STACK_WALK_STACK_WALKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/memory_snapshot.h"
#include "kestrel/snapshot/module_snapshot.h"
#include "kestrel/snapshot/stack_walk/pe_image.h"
#include "kestrel/snapshot/stack_walk/source_lines.h"

namespace kestrel {

// Hands out the image file of a module of the dump, or null when no file
// that matches it is at hand. Images stay owned by the provider.
class ModuleImageProvider {
 public:
  virtual ~ModuleImageProvider() = default;
  virtual const PeImage* ImageFor(const ModuleSnapshot& module) = 0;
  // The source line of the code at `rva` of the module, where its debug
  // information says (call after ImageFor).
  virtual std::optional<SourceLine> SourceLineFor(const ModuleSnapshot&, uint32_t) {
    return std::nullopt;
  }
};

enum class FrameTrust {
  kContext,       // the thread's (or the exception's) register context
  kUnwindTable,   // the module's unwind data
  kFramePointer,  // the rbp chain
  kScan,          // a stack slot that holds an address just after a call
};
const char* FrameTrustName(FrameTrust trust);

struct StackFrame {
  // The faulting or current instruction for the first frame, a return
  // address for every other.
  uint64_t instruction;
  uint64_t stack_pointer;
  FrameTrust trust;
  const ModuleSnapshot* module;  // null outside every module of the dump
};

enum class WalkEnd {
  kStackEnd,        // a zero return address: the thread's first frame
  kNoCaller,        // no method found a caller
  kStackNotRising,  // a caller's stack pointer at or below its callee's
  kFrameLimit,
};
const char* WalkEndName(WalkEnd end);

struct StackWalk {
  std::vector<StackFrame> frames;
  WalkEnd end = WalkEnd::kNoCaller;
};

// The memory a walk reads: the dump's memory ranges, each copied on its first
// use (a dump's memory is mostly not stacks).
class StackMemory {
 public:
  StackMemory() = default;
  StackMemory(const StackMemory&) = delete;
  StackMemory& operator=(const StackMemory&) = delete;

  // `memory` is borrowed for the StackMemory's life.
  void Add(const MemorySnapshot* memory);
  void Add(uint64_t address, std::vector<uint8_t> bytes);
  bool Read(uint64_t address, size_t size, void* data) const;

 private:
  struct Range {
    uint64_t address;
    uint64_t size;
    const MemorySnapshot* source;  // null once copied, or for bytes given
    std::vector<uint8_t> bytes;
  };
  bool Load(Range* range) const;
  mutable std::vector<Range> ranges_;  // sorted by address
};

class StackWalkerX86_64 {
 public:
  static constexpr size_t kDefaultFrameLimit = 512;
  // Stack slots a scan looks at before it gives up on a frame.
  static constexpr size_t kScanSlots = 1024;

  // All three are borrowed for the walker's life.
  StackWalkerX86_64(const std::vector<const ModuleSnapshot*>& modules, ModuleImageProvider* images,
                    const StackMemory* memory);

  StackWalk Walk(const CPUContextX86_64& context, size_t frame_limit = kDefaultFrameLimit) const;

  const ModuleSnapshot* ModuleAt(uint64_t address) const;

 private:
  struct Registers;
  bool UnwindWithTable(const ModuleSnapshot& module, const PeImage& image, bool first,
                       Registers* registers) const;
  bool UnwindEpilogue(const PeImage& image, uint32_t rva, const RuntimeFunction& function,
                      Registers* registers) const;
  bool UnwindWithFramePointer(Registers* registers) const;
  bool UnwindByScan(uint64_t from, Registers* registers) const;
  bool IsReturnAddress(uint64_t address) const;
  bool ReadStack(uint64_t address, uint64_t* value) const;

  std::vector<const ModuleSnapshot*> modules_;  // sorted by address
  ModuleImageProvider* images_;
  const StackMemory* memory_;
};

// A frame as people read it: module!function+offset.
struct FrameSymbol {
  std::string module;          // the module's file name, empty outside every module
  uint64_t module_offset = 0;  // from the module's base, or the address itself
  std::string function;        // empty when the image names none
  uint64_t function_offset = 0;
  std::string file;  // empty when no debug information says
  uint32_t line = 0;
};
FrameSymbol Symbolize(const StackFrame& frame, ModuleImageProvider* images);
// "module!function+0x1f", "module+0x1234" or "0x7ff612340000".
std::string FrameSymbolText(const FrameSymbol& symbol);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_STACK_WALK_STACK_WALKER_H_
