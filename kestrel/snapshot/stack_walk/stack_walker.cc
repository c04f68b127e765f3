/*
 * Rebuilds the chain of callers from one register context. Walk records a frame, then hands a copy
 * of its registers to the unwinders in falling order of trust: UnwindWithTable,
 * UnwindWithFramePointer, UnwindByScan. The first to succeed leaves the caller's registers in the
 * copy, which become the next frame. A mask in Registers tracks which values are still known,
 * because an unwinder may only build on those. Stack reads go through StackMemory, which copies a
 * range when it is first needed, even under const, so threads sharing one need their own locking.
 * Symbolize and FrameSymbolText then turn a frame into text.
 */
#include "kestrel/snapshot/stack_walk/stack_walker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kestrel {

namespace {

// Register numbers of the unwind codes.
enum : int { kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi, kR8, kR9, kR10, kR11 };
// Registers a callee may overwrite under the x64 Windows calling convention. Each successful
// unwind clears their valid bits, since the caller's values cannot be recovered.
constexpr uint16_t kVolatile =
    (1 << kRax) | (1 << kRcx) | (1 << kRdx) | (1 << kR8) | (1 << kR9) | (1 << kR10) | (1 << kR11);

enum UnwindOp : uint8_t {
  kPushNonvol = 0,
  kAllocLarge = 1,
  kAllocSmall = 2,
  kSetFpreg = 3,
  kSaveNonvol = 4,
  kSaveNonvolFar = 5,
  kEpilog = 6,     // version 2 epilogue descriptions
  kSpareCode = 7,  // an older far XMM save
  kSaveXmm128 = 8,
  kSaveXmm128Far = 9,
  kPushMachframe = 10,
};
// Tested against the upper five bits of the first header byte; when set, a further function entry
// follows the unwind codes.
constexpr uint8_t kFlagChainInfo = 4;
// Chained entries beyond this are a cycle in hostile data.
constexpr int kMaximumChain = 32;

// Filled straight from image bytes, so it must stay exactly two bytes long. An op_and_info of 0x32
// is op 2 (kAllocSmall) with info 3.
struct UnwindCode {
  uint8_t code_offset;
  uint8_t op_and_info;
  uint8_t op() const { return op_and_info & 0xF; }
  uint8_t info() const { return op_and_info >> 4; }
};

// Slots a code takes, counting itself.
int CodeSlots(const UnwindCode& code) {
  switch (code.op()) {
    case kAllocLarge:
      return code.info() ? 3 : 2;
    case kSaveNonvol:
    case kSaveXmm128:
    case kEpilog:
      return 2;
    case kSaveNonvolFar:
    case kSaveXmm128Far:
    case kSpareCode:
      return 3;
    default:
      return 1;
  }
}

// Reads a slot as a little-endian operand instead of a code: bytes 0x10, 0x01 give 0x0110. The
// caller must have checked that slot i exists.
uint32_t Slot16(const std::vector<UnwindCode>& codes, size_t i) {
  return codes[i].code_offset | (uint32_t{codes[i].op_and_info} << 8);
}

// The length of an indirect call (FF /2) from its ModRM byte on, or 0.
int IndirectCallLength(const uint8_t* modrm_and_after) {
  const uint8_t modrm = modrm_and_after[0];
  // The middle three bits of ModRM extend the opcode, and 2 means a near call. The length counts
  // the FF byte too: FF D0 is 2, FF 50 08 is 3, and FF 15 with its four-byte displacement is 6.
  if (((modrm >> 3) & 7) != 2) return 0;
  const int mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return 2;
  int length = 2 + (rm == 4 ? 1 : 0);
  if (mod == 0) {
    if (rm == 5) return 6;
    // With mod 0, a SIB base of 5 means no base register but a four-byte displacement.
    if (rm == 4 && (modrm_and_after[1] & 7) == 5) length += 4;
    return length;
  }
  return length + (mod == 1 ? 1 : 4);
}

}  // namespace

const char* FrameTrustName(FrameTrust trust) {
  switch (trust) {
    case FrameTrust::kContext:
      return "context";
    case FrameTrust::kUnwindTable:
      return "unwind table";
    case FrameTrust::kFramePointer:
      return "frame pointer";
    case FrameTrust::kScan:
      return "scan";
  }
  return "unknown";
}

const char* WalkEndName(WalkEnd end) {
  switch (end) {
    case WalkEnd::kStackEnd:
      return "stack end";
    case WalkEnd::kNoCaller:
      return "no caller found";
    case WalkEnd::kStackNotRising:
      return "stack pointer not rising";
    case WalkEnd::kFrameLimit:
      return "frame limit";
  }
  return "unknown";
}

// Only notes where the memory is; its bytes are read by Load. Inserting at the upper bound keeps
// ranges_ sorted, which Read's search relies on.
void StackMemory::Add(const MemorySnapshot* memory) {
  const uint64_t size = memory->Size();
  // A range whose end wraps past the top of the address space is dropped, as is one ending exactly
  // there, because the sum comes out as 0.
  if (size == 0 || memory->Address() + size < memory->Address()) return;
  Range range{memory->Address(), size, memory, {}};
  auto at = std::upper_bound(ranges_.begin(), ranges_.end(), range.address,
                             [](uint64_t value, const Range& r) { return value < r.address; });
  ranges_.insert(at, std::move(range));
}

void StackMemory::Add(uint64_t address, std::vector<uint8_t> bytes) {
  if (bytes.empty() || address + bytes.size() < address) return;
  // Braced initialisers are evaluated left to right, so the size is taken before the vector is
  // moved away.
  Range range{address, bytes.size(), nullptr, std::move(bytes)};
  auto at = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t value, const Range& r) { return value < r.address; });
  ranges_.insert(at, std::move(range));
}

// Makes a range's bytes available, copying them from the snapshot at most once. A range added with
// its own bytes has no source and passes at once.
bool StackMemory::Load(Range* range) const {
  if (!range->source) return range->bytes.size() == range->size;
  struct Copy final : MemorySnapshot::Delegate {
    bool MemorySnapshotDelegateRead(void* data, size_t size) override {
      const uint8_t* start = static_cast<const uint8_t*>(data);
      if (size) bytes.assign(start, start + size);
      return true;
    }
    std::vector<uint8_t> bytes;
  } copy;
  const MemorySnapshot* source = range->source;
  // Cleared before the read, so a failed or short read is not repeated: bytes stays empty, no
  // longer matches size, and later calls return false.
  range->source = nullptr;
  if (source->Read(&copy) && copy.bytes.size() == range->size) range->bytes = std::move(copy.bytes);
  return range->bytes.size() == range->size;
}

// Succeeds only if a single range holds the whole read; bytes are not joined across two
// neighbouring ranges.
bool StackMemory::Read(uint64_t address, size_t size, void* data) const {
  // Ranges may overlap (a stack is often also in the memory list); any one
  // range holding all the bytes will do, and the nearest start below is
  // the likeliest.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t value, const Range& r) { return value < r.address; });
  while (it != ranges_.begin()) {
    --it;
    const uint64_t offset = address - it->address;
    // Comparing with what is left after offset avoids an overflowing sum. In a range at 0x1000 of
    // size 0x100, 8 bytes at 0x10FC have offset 0xFC with only 4 left, so the search goes on to an
    // earlier range.
    if (offset < it->size && size <= it->size - offset && Load(&*it)) {
      memcpy(data, it->bytes.data() + offset, size);
      return true;
    }
    // Ranges further back start lower still, so the search gives up once a start lies more than 4
    // GiB below the address.
    if (offset > (uint64_t{1} << 32)) break;
  }
  return false;
}

// One frame's registers, indexed by the numbers the unwind codes use. A value whose valid bit is
// clear is stale but still in r, so check Valid before using anything except rsp, which every
// unwinder sets.
struct StackWalkerX86_64::Registers {
  uint64_t r[16] = {};
  uint16_t valid = 0;
  uint64_t rip = 0;

  bool Valid(int i) const { return (valid >> i) & 1; }
  void Set(int i, uint64_t value) {
    r[i] = value;
    valid |= static_cast<uint16_t>(1 << i);
  }
};

StackWalkerX86_64::StackWalkerX86_64(const std::vector<const ModuleSnapshot*>& modules,
                                     ModuleImageProvider* images, const StackMemory* memory)
    : modules_(modules), images_(images), memory_(memory) {
  // ModuleAt's binary search needs this order; the sort touches only the walker's own copy of the
  // list.
  std::sort(modules_.begin(), modules_.end(), [](const ModuleSnapshot* a, const ModuleSnapshot* b) {
    return a->Address() < b->Address();
  });
}

const ModuleSnapshot* StackWalkerX86_64::ModuleAt(uint64_t address) const {
  auto it = std::upper_bound(
      modules_.begin(), modules_.end(), address,
      [](uint64_t value, const ModuleSnapshot* m) { return value < m->Address(); });
  if (it == modules_.begin()) return nullptr;
  --it;
  // The module starts at or below the address, so the subtraction cannot wrap, and no end address
  // is computed that could overflow.
  return address - (*it)->Address() < (*it)->Size() ? *it : nullptr;
}

bool StackWalkerX86_64::ReadStack(uint64_t address, uint64_t* value) const {
  return memory_->Read(address, sizeof(*value), value);
}

// Each turn records the current frame, then looks for its caller. The frame is recorded before the
// limit is tested, so even a limit of 0 yields one frame.
StackWalk StackWalkerX86_64::Walk(const CPUContextX86_64& context, size_t frame_limit) const {
  Registers registers;
  const uint64_t values[16] = {context.rax, context.rcx, context.rdx, context.rbx,
                               context.rsp, context.rbp, context.rsi, context.rdi,
                               context.r8,  context.r9,  context.r10, context.r11,
                               context.r12, context.r13, context.r14, context.r15};
  for (int i = 0; i < 16; ++i) registers.Set(i, values[i]);
  registers.rip = context.rip;

  StackWalk walk;
  FrameTrust trust = FrameTrust::kContext;
  for (;;) {
    walk.frames.push_back({registers.rip, registers.r[kRsp], trust, ModuleAt(registers.rip)});
    if (walk.frames.size() >= frame_limit) {
      walk.end = WalkEnd::kFrameLimit;
      return walk;
    }
    // The first frame holds the current instruction and later ones a return address, which changes
    // how the table lookup treats rip.
    const bool first = trust == FrameTrust::kContext;
    const StackFrame& frame = walk.frames.back();
    Registers caller = registers;
    bool found = false;
    if (const ModuleSnapshot* module = frame.module) {
      if (const PeImage* image = images_->ImageFor(*module)) {
        found = UnwindWithTable(*module, *image, first, &caller);
        if (found) trust = FrameTrust::kUnwindTable;
      }
    }
    if (!found) {
      // UnwindWithTable changes the registers as it goes and may fail half-way, so the next method
      // starts from a fresh copy.
      caller = registers;
      found = UnwindWithFramePointer(&caller);
      if (found) trust = FrameTrust::kFramePointer;
    }
    if (!found) {
      caller = registers;
      found = UnwindByScan(frame.stack_pointer, &caller);
      if (found) trust = FrameTrust::kScan;
    }
    if (!found) {
      walk.end = WalkEnd::kNoCaller;
      return walk;
    }
    // Tested before the stack pointer, so that a zero return address is reported as the end of the
    // stack whatever rsp came with it.
    if (caller.rip == 0) {
      walk.end = WalkEnd::kStackEnd;
      return walk;
    }
    // Demanding a strictly higher stack pointer keeps corrupt data from looping. A kPushMachframe
    // code can load any stored rsp, so a lower one is possible and ends the walk here too.
    if (caller.r[kRsp] <= frame.stack_pointer) {
      walk.end = WalkEnd::kStackNotRising;
      return walk;
    }
    registers = caller;
  }
}

// Undoes the function's prologue as its unwind codes describe, then pops the return address. On
// false the registers may be half changed, and the caller must discard them.
bool StackWalkerX86_64::UnwindWithTable(const ModuleSnapshot& module, const PeImage& image,
                                        bool first, Registers* registers) const {
  const uint64_t offset = registers->rip - module.Address();
  if (offset > 0xFFFFFFFFu) return false;
  const uint32_t rva = static_cast<uint32_t>(offset);
  // A return address can be the first byte after the calling function, so
  // callers are looked up by the call instruction's last byte.
  const uint32_t lookup = first ? rva : rva - 1;
  // If a call is the function's last instruction and returns to 0x2000, the lookup uses 0x1FFF,
  // which is still inside the function.
  std::optional<RuntimeFunction> function = image.FindRuntimeFunction(lookup);
  if (!function) {
    // A leaf function has no entry and leaves the stack as the call did.
    // Only the innermost frame can be one: every caller made a call.
    if (!first) return false;
    uint64_t return_address;
    if (!ReadStack(registers->r[kRsp], &return_address)) return false;
    registers->rip = return_address;
    registers->r[kRsp] += 8;
    registers->valid &= ~kVolatile;
    return true;
  }

  const uint32_t prolog_offset = rva - function->begin;
  uint32_t info_rva = function->unwind_info;
  bool machine_frame = false;
  for (int depth = 0;; ++depth) {
    // Counts shared entries as well as chained ones, since both come round this loop.
    if (depth > kMaximumChain) return false;
    // An odd unwind-data address names another function entry whose unwind
    // data this function shares.
    if (info_rva & 1) {
      RuntimeFunction shared;
      if (!image.ReadRva(info_rva & ~1u, sizeof(shared), &shared)) return false;
      info_rva = shared.unwind_info;
      continue;
    }
    // The bytes are version and flags, prologue size, code count, and frame register with its
    // offset. A last byte of 0x25 means register 5 (rbp) and an offset of 2 * 16 = 32.
    uint8_t header[4];
    if (!image.ReadRva(info_rva, sizeof(header), header)) return false;
    const int version = header[0] & 7;
    const uint8_t flags = header[0] >> 3;
    if (version != 1 && version != 2) return false;
    const uint8_t size_of_prolog = header[1];
    const uint8_t count = header[2];
    const int frame_register = header[3] & 0xF;
    const uint64_t frame_offset = uint64_t{header[3]} / 16 * 16;
    std::vector<UnwindCode> codes(count);
    if (count && !image.ReadRva(info_rva + 4, count * sizeof(UnwindCode), codes.data())) {
      return false;
    }
    // Only the function's own entry can be part-way through its prologue.
    const bool in_prolog = depth == 0 && prolog_offset < size_of_prolog;
    // Tried before the codes, which assume the whole frame is still in place. An rva equal to the
    // function's end is a return address just past it, where the bytes belong to something else.
    if (depth == 0 && !in_prolog && rva < function->end &&
        UnwindEpilogue(image, rva, *function, registers)) {
      return true;
    }

    // The frame the saves are relative to: the frame register less its
    // offset once the prologue has set it, else the stack pointer.
    uint64_t frame = registers->r[kRsp];
    // A separate first pass is needed because codes are listed last step first: saves made after
    // the frame register was set come before kSetFpreg, yet are relative to this frame.
    for (size_t i = 0; i < codes.size(); i += CodeSlots(codes[i])) {
      if (codes[i].op() != kSetFpreg || (in_prolog && codes[i].code_offset > prolog_offset)) {
        continue;
      }
      // Once the frame register's value is lost the frame cannot be located, so the table method
      // fails.
      if (frame_register == 0 || !registers->Valid(frame_register)) return false;
      frame = registers->r[frame_register] - frame_offset;
    }

    for (size_t i = 0; i < codes.size();) {
      const UnwindCode code = codes[i];
      const size_t slots = CodeSlots(code);
      // Refuses a code whose operand slots run past the array, before Slot16 reads them.
      if (i + slots > codes.size()) return false;
      const size_t at = i;
      i += slots;
      // code_offset is where the instruction ends. With rip 4 bytes into the prologue, a code at 4
      // has run and is undone, while one at 8 has not and is skipped.
      if (in_prolog && code.code_offset > prolog_offset) continue;
      uint64_t& rsp = registers->r[kRsp];
      switch (code.op()) {
        case kPushNonvol: {
          uint64_t value;
          if (!ReadStack(rsp, &value)) return false;
          registers->Set(code.info(), value);
          rsp += 8;
          break;
        }
        case kAllocLarge:
          // With info 0 one slot holds the size in units of 8, so 0x0110 is 0x880 bytes. Otherwise
          // two slots hold the plain byte count, low half first.
          rsp += code.info() ? (Slot16(codes, at + 1) | (Slot16(codes, at + 2) << 16))
                             : uint64_t{Slot16(codes, at + 1)} * 8;
          break;
        case kAllocSmall:
          // Info 3 gives 3 * 8 + 8 = 32 bytes; the range is 8 to 128.
          rsp += uint64_t{code.info()} * 8 + 8;
          break;
        case kSetFpreg:
          // Also discards anything the body allocated after the prologue, which no code records.
          rsp = frame;
          break;
        case kSaveNonvol:
        case kSaveNonvolFar: {
          // The register was stored with a move, not a push, so it is read relative to the frame
          // and rsp stays put.
          const uint64_t where =
              frame + (code.op() == kSaveNonvol
                           ? uint64_t{Slot16(codes, at + 1)} * 8
                           : (Slot16(codes, at + 1) | (Slot16(codes, at + 2) << 16)));
          uint64_t value;
          if (!ReadStack(where, &value)) return false;
          registers->Set(code.info(), value);
          break;
        }
        case kPushMachframe: {
          // The processor pushed ss, rsp, eflags, cs and rip (and an error code).
          const uint64_t base = rsp + (code.info() ? 8 : 0);
          uint64_t rip, old_rsp;
          if (!ReadStack(base, &rip) || !ReadStack(base + 24, &old_rsp)) return false;
          registers->rip = rip;
          rsp = old_rsp;
          // rip is already loaded, so the return-address pop after the loop must not happen.
          machine_frame = true;
          break;
        }
        case kEpilog:
        case kSpareCode:
        case kSaveXmm128:
        case kSaveXmm128Far:
          break;  // nothing a walk tracks
        default:
          return false;
      }
    }
    if (!(flags & kFlagChainInfo)) break;
    RuntimeFunction chained;
    // The code array is padded to an even count: 5 codes take 6 slots, or 12 bytes, which puts the
    // entry at info_rva + 16.
    if (!image.ReadRva(info_rva + 4 + ((count + 1u) & ~1u) * 2, sizeof(chained), &chained)) {
      return false;
    }
    info_rva = chained.unwind_info;
  }
  if (!machine_frame) {
    uint64_t return_address;
    if (!ReadStack(registers->r[kRsp], &return_address)) return false;
    registers->rip = return_address;
    registers->r[kRsp] += 8;
  }
  // Non-volatile registers keep their bits: either a code restored them or the function left them
  // alone.
  registers->valid &= ~kVolatile;
  return true;
}

// An epilogue is "add rsp, n" or "lea rsp, [reg+n]", pops, and a return or a
// jump out of the function; inside one the unwind codes no longer hold, so
// the rest of it is run instead.
bool StackWalkerX86_64::UnwindEpilogue(const PeImage& image, uint32_t rva,
                                       const RuntimeFunction& function,
                                       Registers* registers) const {
  uint8_t code[64];
  // Halved until the read succeeds, so an epilogue close to the end of readable data can still be
  // examined, down to 8 bytes.
  size_t size = sizeof(code);
  while (size >= 8 && !image.ReadRva(rva, size, code)) size /= 2;
  if (size < 8) return false;
  // The filler matches none of the instructions looked for below.
  memset(code + size, 0xCC, sizeof(code) - size);
  // Works on a copy, so a sequence that turns out not to be an epilogue leaves the registers as
  // the unwind codes need them.
  Registers state = *registers;
  size_t pc = 0;
  // The stack adjustment is optional: rip may already be past it, among the pops. If none matches,
  // pc stays 0 and the loop starts at the same byte.
  if ((code[0] & 0xF8) == 0x48) {
    const bool rex_b = code[0] & 1;
    if (code[0] == 0x48 && code[1] == 0x83 && code[2] == 0xC4) {
      // The operand is signed: 48 83 C4 28 adds 0x28.
      state.r[kRsp] += static_cast<int8_t>(code[3]);
      pc = 4;
    } else if (code[0] == 0x48 && code[1] == 0x81 && code[2] == 0xC4) {
      int32_t amount;
      memcpy(&amount, &code[3], 4);
      state.r[kRsp] += static_cast<int64_t>(amount);
      pc = 7;
    } else if (code[1] == 0x8D && !(code[0] & 6) && ((code[2] >> 3) & 7) == 4 &&
               (code[2] & 7) != 4) {
      // 48 8D 65 10 has mod 1 and register 5, so rsp becomes rbp + 0x10 and four bytes are
      // consumed.
      const int reg = (code[2] & 7) | (rex_b ? 8 : 0);
      const int mod = code[2] >> 6;
      if (!state.Valid(reg) || (mod != 1 && mod != 2)) return false;
      int32_t displacement = 0;
      if (mod == 1) {
        displacement = static_cast<int8_t>(code[3]);
        pc = 4;
      } else {
        memcpy(&displacement, &code[3], 4);
        pc = 7;
      }
      state.r[kRsp] = state.r[reg] + static_cast<int64_t>(displacement);
    }
  }
  // Leaves room for sixteen pops and the instruction that ends the epilogue.
  for (int pops = 0; pops <= 16; ++pops) {
    // Six bytes cover the longest form read below: a prefix, an opcode and a four-byte distance.
    if (pc + 6 > size) return false;
    int rex_b = 0;
    // The prefix's low bit selects r8 to r15: 41 5C is (0x5C - 0x58) | 8 = 12, a pop of r12.
    if ((code[pc] & 0xF0) == 0x40) rex_b = code[pc++] & 1;
    const uint8_t op = code[pc];
    if (op >= 0x58 && op <= 0x5F) {
      uint64_t value;
      if (!ReadStack(state.r[kRsp], &value)) return false;
      state.Set((op - 0x58) | (rex_b ? 8 : 0), value);
      state.r[kRsp] += 8;
      ++pc;
      continue;
    }
    bool returns = op == 0xC3 || op == 0xC2 || (op == 0xF3 && code[pc + 1] == 0xC3);
    if (op == 0xE9 || op == 0xEB) {
      // A jump out of the function is a tail call; one inside is not an epilogue.
      int32_t distance;
      if (op == 0xEB) {
        distance = static_cast<int8_t>(code[pc + 1]);
      } else {
        memcpy(&distance, &code[pc + 1], 4);
      }
      const uint64_t target =
          uint64_t{rva} + pc + (op == 0xEB ? 2 : 5) + static_cast<int64_t>(distance);
      // Distances count from the end of the jump. At rva 0x1000 and pc 4, an E9 with distance
      // 0x200 goes to 0x1000 + 4 + 5 + 0x200 = 0x1209, a tail call if the function ends at 0x1100.
      returns = target < function.begin || target >= function.end;
    }
    if (op == 0xFF && code[pc + 1] == 0x25) returns = true;  // jmp [rip+n]: a tail call
    if (!returns) return false;
    uint64_t return_address;
    // This holds for tail calls too: the stack is as it was on entry, and the function jumped to
    // will return to this one's caller.
    if (!ReadStack(state.r[kRsp], &return_address)) return false;
    state.rip = return_address;
    state.r[kRsp] += 8;
    state.valid &= ~kVolatile;
    *registers = state;
    return true;
  }
  return false;
}

// Assumes the usual frame, with the saved rbp at rbp and the return address at rbp + 8, so the
// caller's rsp is rbp + 16.
bool StackWalkerX86_64::UnwindWithFramePointer(Registers* registers) const {
  if (!registers->Valid(kRbp)) return false;
  const uint64_t rbp = registers->r[kRbp];
  // The frame must lie at or above rsp and be aligned, and rbp + 16 must not wrap.
  if (rbp < registers->r[kRsp] || rbp % 8 || rbp > UINT64_MAX - 16) return false;
  uint64_t saved_rbp, return_address;
  if (!ReadStack(rbp, &saved_rbp) || !ReadStack(rbp + 8, &return_address)) return false;
  if (!IsReturnAddress(return_address)) return false;
  // rbp is often not this function's frame at all but its caller's (most
  // x64 code keeps no frame pointer), and following it would skip frames:
  // a return address between here and the frame says so.
  for (uint64_t slot = registers->r[kRsp]; slot < rbp + 8; slot += 8) {
    uint64_t value;
    // Running out of slots or readable memory ends the search without rejecting the frame; only a
    // return address found on the way does that.
    if (slot - registers->r[kRsp] >= kScanSlots * 8 || !ReadStack(slot, &value)) break;
    if (IsReturnAddress(value)) return false;
  }
  registers->rip = return_address;
  registers->r[kRsp] = rbp + 16;
  registers->Set(kRbp, saved_rbp);
  registers->valid &= ~kVolatile;
  return true;
}

// Takes the first slot that passes IsReturnAddress, which may be a leftover from a finished call.
// It looks at up to 1024 slots, or 8 KiB, and stops at the first it cannot read.
bool StackWalkerX86_64::UnwindByScan(uint64_t from, Registers* registers) const {
  for (size_t slot = 0; slot < kScanSlots; ++slot) {
    const uint64_t address = from + slot * 8;
    if (address < from) return false;
    uint64_t value;
    if (!ReadStack(address, &value)) return false;
    if (!IsReturnAddress(value)) continue;
    registers->rip = value;
    registers->r[kRsp] = address + 8;
    // Only callee-saved registers survive a call, and a scan cannot tell
    // whether this frame's callees saved them where they found them.
    registers->valid &= ~kVolatile;
    return true;
  }
  return false;
}

// Accepts an address only if the bytes just before it could be a call instruction. Both guessing
// unwinders depend on this to tell return addresses from other stack values.
bool StackWalkerX86_64::IsReturnAddress(uint64_t address) const {
  const ModuleSnapshot* module = ModuleAt(address);
  if (!module) return false;
  const PeImage* image = images_->ImageFor(*module);
  // Without the image, any address inside the module is all there is to go by.
  if (!image) return true;
  const uint32_t rva = static_cast<uint32_t>(address - module->Address());
  // The eight bytes before the address are read next, so an rva below 8 would wrap.
  if (rva < 8 || !image->IsExecutable(rva)) return false;
  // One byte past the call, read only by a ModRM whose length rules it out.
  uint8_t before[9] = {};
  if (!image->ReadRva(rva - 8, 8, before)) return false;
  // call rel32, or an indirect call (FF /2) of the length that ends here.
  if (before[3] == 0xE8) return true;
  // For FF 15 and four displacement bytes, length 6 puts FF at index 2, and the decoded length
  // agrees. A prefix before FF does not matter, as matching starts at the opcode.
  for (int length = 2; length <= 7; ++length) {
    const int at = 8 - length;
    if (before[at] == 0xFF && IndirectCallLength(&before[at + 1]) == length) return true;
  }
  return false;
}

// Fills in as much as is known: each early return leaves the later fields empty, and
// FrameSymbolText picks its form by which are empty.
FrameSymbol Symbolize(const StackFrame& frame, ModuleImageProvider* images) {
  FrameSymbol symbol;
  symbol.module_offset = frame.instruction;
  if (!frame.module) return symbol;
  const std::string name = frame.module->Name();
  const size_t slash = name.find_last_of("\\/");
  symbol.module = slash == std::string::npos ? name : name.substr(slash + 1);
  symbol.module_offset = frame.instruction - frame.module->Address();
  const PeImage* image = images->ImageFor(*frame.module);
  if (!image || symbol.module_offset > 0xFFFFFFFFu) return symbol;
  const uint32_t rva = static_cast<uint32_t>(symbol.module_offset);
  // A return address may be the first byte after its caller.
  const uint32_t lookup = frame.trust == FrameTrust::kContext || rva == 0 ? rva : rva - 1;
  if (const PeImage::Symbol* found = image->FindSymbol(lookup)) {
    symbol.function = found->name;
    // The lookup may use rva - 1 but the offset is from rva itself, so a return to 0x1010 in a
    // function at 0x1000 shows as +0x10.
    symbol.function_offset = rva - found->rva;
  }
  // Asked for even when no function name was found, and only after the ImageFor call above, as the
  // provider requires.
  if (std::optional<SourceLine> line = images->SourceLineFor(*frame.module, lookup)) {
    symbol.file = std::move(line->file);
    symbol.line = line->line;
  }
  return symbol;
}

std::string FrameSymbolText(const FrameSymbol& symbol) {
  // The longest text is "+0x", sixteen digits and the terminator, 20 characters in all.
  char number[32];
  if (symbol.module.empty()) {
    snprintf(number, sizeof(number), "0x%" PRIx64, symbol.module_offset);
    return number;
  }
  if (symbol.function.empty()) {
    snprintf(number, sizeof(number), "+0x%" PRIx64, symbol.module_offset);
    return symbol.module + number;
  }
  snprintf(number, sizeof(number), "+0x%" PRIx64, symbol.function_offset);
  return symbol.module + "!" + symbol.function + number;
}

}  // namespace kestrel
