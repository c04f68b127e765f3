/*
 * Works out from a crashed process's memory whether a guarded heap allocation was involved, and
 * fills a Crash message with what it finds. AnalyzeCrash tries the malloc state, then the
 * brickyard state, then the lightweight detector, and stops at the first that claims the crash.
 * Each attempt reads an address from a module annotation, decodes the state found there at fixed
 * byte offsets, and links a fault address or a register value to one metadata entry. The memory
 * may be damaged, so a failed step becomes a recorded result and, once a crash is claimed, an
 * internal error text. DescribeCrash turns the message into readable lines.
 */
#include "components/lantern_asan/crash_handler/crash_analyzer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace lantern_asan {
namespace {

using kestrel::CrashedProcessView;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before shifting, because shifting a promoted int by 24 could reach its sign
// bit.
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Load64(const uint8_t* p) {
  return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // Output longer than 159 characters is cut off, since snprintf always ends the text within the
  // buffer.
  char buffer[160];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

std::string Hex(uint64_t value) { return Format("%" PRIx64, value); }

// Reads `count` records of `Record::kSize` bytes.
template <typename Record>
std::optional<std::vector<Record>> ReadRecords(const CrashedProcessView& process, uint64_t address,
                                               uint64_t count) {
  // The count sets the size of this allocation, so it has to be bounded beforehand; for guarded
  // allocations IsValid limits it to 16384.
  std::vector<uint8_t> bytes(count * Record::kSize);
  if (!process.ReadMemory(address, bytes.size(), bytes.data())) return std::nullopt;
  std::vector<Record> records;
  records.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    records.push_back(Record::FromBytes(&bytes[i * Record::kSize]));
  return records;
}

// The published record at the address that the first module carrying
// `annotation_name` names; none (with the reason recorded where there is one)
// when it is absent, unreadable or not valid.
template <typename State>
std::optional<State> FindPublishedState(
    const CrashedProcessView& process, std::string_view annotation_name, Allocator allocator,
    const ResultRecorder& record, const std::optional<CrashedProcessView::Exception>& exception) {
  std::optional<uint64_t> address;
  bool found = false;
  for (const auto& module : process.ModuleAnnotations()) {
    for (const auto& annotation : module) {
      if (annotation.name != annotation_name) continue;
      // The first module carrying the name settles the search, even if its annotation has the
      // wrong type or does not parse. Later modules are then not consulted.
      found = true;
      if (annotation.type == kStringAnnotationType) {
        address = ParseAnnotationAddress(std::string_view(
            reinterpret_cast<const char*>(annotation.value.data()), annotation.value.size()));
      }
      break;
    }
    if (found) break;
  }
  // An address that is absent, unparsable or zero is taken to mean that there is no state to
  // analyse, so nothing is recorded.
  if (!address || *address == 0) return std::nullopt;

  if (!exception) return std::nullopt;
  if (exception->context == CrashedProcessView::ContextKind::kNone) {
    record(allocator, AnalysisResult::kNoContext);
    return std::nullopt;
  }
  if (exception->context == CrashedProcessView::ContextKind::k32Bit) {
    record(allocator, AnalysisResult::kNot64Bit);
    return std::nullopt;
  }
  if (!process.CanReadMemory()) {
    record(allocator, AnalysisResult::kNoProcessMemory);
    return std::nullopt;
  }
  uint8_t bytes[State::kSize];
  if (!process.ReadMemory(*address, sizeof(bytes), bytes)) {
    record(allocator, AnalysisResult::kStateReadFailed);
    return std::nullopt;
  }
  // The bytes are decoded field by field instead of being cast to a struct, so the layout does not
  // depend on how this program is compiled.
  State state = State::FromBytes(bytes);
  if (!state.IsValid()) {
    record(allocator, AnalysisResult::kStateInvalid);
    return std::nullopt;
  }
  return state;
}

// Parameter 1 of an access violation: the address that was touched.
uint64_t FaultAddress(const CrashedProcessView::Exception& exception) {
  // The size test guards the read of the second parameter. Other exceptions give 0, which the
  // caller treats as no address.
  if (exception.code == kAccessViolation && exception.parameters.size() >= 2) {
    return exception.parameters[1];
  }
  return 0;
}

// Returning false means that the crash is not in this allocator's region, and the message is then
// still untouched. Once the address is known to lie in the region the result is true, even if the
// metadata cannot be read, so that no other detector is tried.
bool AnalyzeGuardedAllocation(const CrashedProcessView& process, Allocator allocator,
                              std::string_view annotation_name, const ResultRecorder& record,
                              const std::optional<CrashedProcessView::Exception>& exception,
                              Crash* crash) {
  std::optional<AllocatorState> found =
      FindPublishedState<AllocatorState>(process, annotation_name, allocator, record, exception);
  if (!found) return false;
  const AllocatorState& state = *found;

  // The allocator stores an address when it detects a bad free itself; such an address takes
  // precedence over the fault address. Reading *exception is valid here because FindPublishedState
  // returns a state only if there is an exception.
  const uint64_t address = state.double_free_address    ? state.double_free_address
                           : state.free_invalid_address ? state.free_invalid_address
                                                        : FaultAddress(*exception);
  if (address == 0 || !state.PointerIsMine(address)) return false;

  crash->set_mode(Crash::GUARDED_ALLOCATION);
  crash->set_region_start(state.pages_base_addr);
  crash->set_region_size(state.pages_end_addr - state.pages_base_addr);
  if (state.free_invalid_address) crash->set_free_invalid_address(state.free_invalid_address);
  // Assumed missing until an entry is found, so each early return below leaves a consistent
  // message.
  crash->set_missing_metadata(true);
  crash->set_allocator(static_cast<Crash::Allocator>(allocator));

  std::optional<std::vector<SlotMetadata>> metadata =
      ReadRecords<SlotMetadata>(process, state.metadata_addr, state.num_metadata);
  if (!metadata) {
    crash->set_internal_error("Failed to read metadata.");
    record(allocator, AnalysisResult::kMetadataReadFailed);
    return true;
  }
  // Each table entry is a 16-bit metadata index, hence two bytes for each reserved slot.
  std::vector<uint8_t> table_bytes(state.reserved_slots * 2);
  if (!process.ReadMemory(state.slot_to_metadata_addr, table_bytes.size(), table_bytes.data())) {
    crash->set_internal_error("Failed to read slot_to_metadata.");
    record(allocator, AnalysisResult::kSlotTableReadFailed);
    return true;
  }
  std::vector<uint16_t> slot_to_metadata(state.reserved_slots);
  for (size_t i = 0; i < slot_to_metadata.size(); ++i) {
    slot_to_metadata[i] = Load16(&table_bytes[i * 2]);
  }

  size_t index = 0;
  std::string error;
  const MetadataResult result =
      state.GetMetadataForAllocation(address, *metadata, slot_to_metadata, &index, &error);
  // Having no metadata for the slot is not an error: the text stays empty, and the crash is
  // recorded as analysed with its metadata marked missing.
  switch (result) {
    case MetadataResult::kBadSlot:
      record(allocator, AnalysisResult::kBadSlotIndex);
      break;
    case MetadataResult::kBadMetadataIndex:
      record(allocator, AnalysisResult::kBadMetadataIndex);
      break;
    case MetadataResult::kOutdated:
      record(allocator, AnalysisResult::kOutdatedMetadataIndex);
      break;
    case MetadataResult::kFound:
    case MetadataResult::kNoMetadata:
      break;
  }
  if (!error.empty()) {
    crash->set_internal_error(error);
    return true;
  }
  record(allocator, AnalysisResult::kAnalysed);
  if (result != MetadataResult::kFound) return true;

  // The index is set only when the result is kFound, which the return above guarantees.
  const SlotMetadata& slot = (*metadata)[index];
  crash->set_error_type(static_cast<Crash::ErrorType>(state.GetErrorType(
      address, slot.allocation.trace_collected != 0, slot.deallocation.trace_collected != 0)));
  crash->set_missing_metadata(false);
  crash->set_allocation_address(slot.alloc_ptr);
  crash->set_allocation_size(slot.alloc_size);
  // A record with neither a thread nor a trace was not filled in. Skipping it matters because
  // mutable_allocation() alone would make the field appear present.
  if (slot.allocation.thread_id != 0 || slot.allocation.trace_len != 0) {
    UnpackStackTrace(slot.stack_trace_pool.data(), 0, slot.allocation, SlotMetadata::kPoolSize,
                     crash->mutable_allocation());
  }
  if (slot.deallocation.thread_id != 0 || slot.deallocation.trace_len != 0) {
    // Both traces share one pool, the deallocation trace directly after the allocation trace. If
    // the allocation trace is 30 bytes long, the other starts at byte 30.
    UnpackStackTrace(slot.stack_trace_pool.data(), slot.allocation.trace_len, slot.deallocation,
                     SlotMetadata::kPoolSize, crash->mutable_deallocation());
  }
  return true;
}

Crash::Mode LightweightMode(uint8_t mode) {
  switch (mode) {
    case 1:
      return Crash::LIGHTWEIGHT_DETECTOR_MODE_1;
    case 2:
      return Crash::LIGHTWEIGHT_DETECTOR_MODE_2;
    default:
      return Crash::UNSPECIFIED;
  }
}

// The mode is set on failures as well, so a reader can tell which detector claimed the crash.
void SetLightweightFailure(Crash* crash, Crash::Mode mode, const char* error) {
  crash->set_internal_error(error);
  crash->set_mode(mode);
  crash->set_missing_metadata(true);
}

bool AnalyzeLightweight(const CrashedProcessView& process, const ResultRecorder& record,
                        const std::optional<CrashedProcessView::Exception>& exception,
                        Crash* crash) {
  constexpr Allocator kAllocator = Allocator::kBrickyard;
  std::optional<LightweightDetectorState> found = FindPublishedState<LightweightDetectorState>(
      process, kLightweightAnnotation, kAllocator, record, exception);
  if (!found) return false;
  const LightweightDetectorState& state = *found;
  const Crash::Mode mode = LightweightMode(state.mode);

  std::optional<std::vector<LightweightMetadata>> metadata =
      ReadRecords<LightweightMetadata>(process, state.metadata_addr, state.num_metadata);
  if (!metadata) {
    record(kAllocator, AnalysisResult::kLightweightMetadataReadFailed);
    SetLightweightFailure(crash, mode, "Failed to read lightweight metadata.");
    return true;
  }
  // The register scan below relies on the x86-64 register set, so other 64-bit contexts are left
  // unclaimed.
  if (exception->context != CrashedProcessView::ContextKind::kX86_64) {
    record(kAllocator, AnalysisResult::kLightweightNotX86_64);
    return false;
  }
  // The detector tags the pointers it hands out; a fault without a reported
  // address is what touching a tagged pointer gives.
  if (exception->code != kAccessViolation || exception->parameters.size() < 2 ||
      exception->parameters[1] != UINT64_MAX) {
    return false;
  }

  // The tag fills the top 16 bits and the id the next 32; the low 16 bits are ignored. A register
  // holding 0xEFED000000050010 therefore carries the tag and id 5.
  constexpr uint64_t kTag = 0xEFED;
  // Kept apart from the match to separate two outcomes: with no tagged register the crash belongs
  // to something else, while a tag without a usable entry is claimed and reported as a bad id.
  bool seen_tag = false;
  std::optional<uint64_t> match;
  for (uint64_t value : exception->registers) {
    if ((value >> 48) != kTag) continue;
    seen_tag = true;
    const uint64_t id = (value >> 16) & 0xFFFFFFFF;
    if (!state.HasMetadataForId(id, *metadata)) continue;
    if (!match) {
      match = id;
    } else if (*match != id) {
      // The same id in several registers is fine. Two different ids that both have entries leave
      // no way to tell which object was touched, so neither is reported.
      record(kAllocator, AnalysisResult::kLightweightConflictingIds);
      SetLightweightFailure(crash, mode, "Found conflicting lightweight metadata IDs.");
      return true;
    }
  }
  if (!seen_tag) return false;
  if (!match) {
    record(kAllocator, AnalysisResult::kLightweightBadId);
    SetLightweightFailure(crash, mode,
                          "The computed lightweight metadata index was invalid or outdated.");
    return true;
  }

  // The match was stored only after HasMetadataForId accepted it, so the CHECK inside this call
  // holds.
  const LightweightMetadata& entry = state.GetMetadataForId(*match, *metadata);
  crash->set_mode(mode);
  crash->set_missing_metadata(false);
  crash->set_allocator(Crash::BRICKYARD);
  crash->set_error_type(Crash::USE_AFTER_FREE);
  crash->set_allocation_address(entry.alloc_ptr);
  crash->set_allocation_size(entry.alloc_size);
  if (entry.deallocation.thread_id != 0 || entry.deallocation.trace_len != 0) {
    UnpackStackTrace(entry.stack_trace_pool.data(), 0, entry.deallocation,
                     LightweightMetadata::kPoolSize, crash->mutable_deallocation());
  }
  record(kAllocator, AnalysisResult::kLightweightAnalysed);
  return true;
}

}  // namespace

AllocationRecord AllocationRecord::FromBytes(const uint8_t* bytes) {
  AllocationRecord record;
  record.thread_id = Load32(bytes);
  record.trace_len = Load16(bytes + 4);
  record.trace_collected = bytes[6];
  return record;
}

// Byte 16 is not decoded, which is why the pool starts at 17. The two records of 8 bytes each
// begin at 420 and 428.
SlotMetadata SlotMetadata::FromBytes(const uint8_t* bytes) {
  SlotMetadata metadata;
  metadata.alloc_size = Load64(bytes);
  metadata.alloc_ptr = Load64(bytes + 8);
  std::memcpy(metadata.stack_trace_pool.data(), bytes + 17, kPoolSize);
  metadata.allocation = AllocationRecord::FromBytes(bytes + 420);
  metadata.deallocation = AllocationRecord::FromBytes(bytes + 428);
  return metadata;
}

AllocatorState AllocatorState::FromBytes(const uint8_t* bytes) {
  AllocatorState state;
  // The order of these pointers is the order of the 64-bit fields in memory, so moving one changes
  // what is read. The assertion ties their number, 11, to the 88 bytes of the state.
  uint64_t* fields[] = {
      &state.pages_base_addr,     &state.pages_end_addr,      &state.first_page_addr,
      &state.num_metadata,        &state.requested_slots,     &state.reserved_slots,
      &state.page_size,           &state.metadata_addr,       &state.slot_to_metadata_addr,
      &state.double_free_address, &state.free_invalid_address};
  static_assert(sizeof(fields) / sizeof(fields[0]) * 8 == kSize);
  for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); ++i)
    *fields[i] = Load64(bytes + i * 8);
  return state;
}

bool AllocatorState::IsValid() const {
  constexpr uint64_t kMaxRequestedSlots = 32767;
  constexpr uint64_t kMaxReservedSlots = 65534;
  constexpr uint64_t kMaxMetadata = 16384;
  // This test must come first: the remainders further down divide by the page size.
  if (page_size == 0 || page_size != kHandlerPageSize) return false;
  if (requested_slots < 1 || requested_slots > kMaxRequestedSlots) return false;
  if (reserved_slots < 1 || reserved_slots > kMaxReservedSlots || reserved_slots < requested_slots)
    return false;
  if (num_metadata < 1 || num_metadata > std::min(requested_slots, kMaxMetadata)) return false;
  if (pages_base_addr % page_size || pages_end_addr % page_size || first_page_addr % page_size)
    return false;
  // The first comparison keeps the addition from wrapping around for a base address near the top
  // of the range.
  if (pages_base_addr > UINT64_MAX - page_size || first_page_addr != pages_base_addr + page_size)
    return false;
  // Guard pages and slot pages alternate, with a guard page at both ends. Two slots thus need 2 *
  // 2 + 1 = 5 pages, or 20480 bytes with 4096-byte pages. The order test keeps the subtraction
  // from wrapping.
  if (pages_end_addr <= pages_base_addr ||
      pages_end_addr - pages_base_addr != page_size * (2 * reserved_slots + 1))
    return false;
  return metadata_addr != 0 && slot_to_metadata_addr != 0;
}

// Counted from the first slot page, even pages are slots and odd pages are guards. The leading
// guard page lies below that start and gives false, so callers handle it separately.
bool AllocatorState::InGuardPage(uint64_t address) const {
  return address >= first_page_addr && ((address - first_page_addr) / page_size) % 2 == 1;
}

bool AllocatorState::InUpperHalfOfPage(uint64_t address) const {
  return address % page_size >= page_size / 2;
}

uint64_t AllocatorState::NearestSlotPage(uint64_t address) const {
  // The region ends with a slot page and its guard page, so the last slot begins two pages before
  // the end.
  const uint64_t last_slot_page = pages_end_addr - 2 * page_size;
  if (address < first_page_addr) return first_page_addr;
  if (address > last_slot_page) return last_slot_page;
  if (InGuardPage(address)) {
    // Moving by half a page lands in the neighbouring slot that is closer. With 4096-byte pages
    // and the first slot at 0x2000, 0x3010 becomes 0x2810 in slot 0, and 0x3F00 becomes 0x4700 in
    // slot 1. The result is an address inside the slot page, not its start.
    return InUpperHalfOfPage(address) ? address + page_size / 2 : address - page_size / 2;
  }
  return address;
}

uint16_t AllocatorState::SlotOf(uint64_t address) const {
  // Each slot spans two pages, its own and the guard after it. IsValid allows at most 65534 slots,
  // so the highest index, 65533, fits into 16 bits.
  return static_cast<uint16_t>((NearestSlotPage(address) - first_page_addr) / page_size / 2);
}

MetadataResult AllocatorState::GetMetadataForAllocation(
    uint64_t address, const std::vector<SlotMetadata>& metadata,
    const std::vector<uint16_t>& slot_to_metadata, size_t* index, std::string* error) const {
  // The arithmetic below needs a validated layout and an address inside the region; both are the
  // caller's duty.
  CHECK(IsValid());
  CHECK(PointerIsMine(address));
  const uint16_t slot = SlotOf(address);
  if (slot >= reserved_slots || slot >= slot_to_metadata.size()) {
    *error = Format("Bad slot index %u >= %zu", static_cast<unsigned>(slot),
                    static_cast<size_t>(reserved_slots));
    return MetadataResult::kBadSlot;
  }
  const uint16_t metadata_index = slot_to_metadata[slot];
  if (metadata_index == kNoMetadata) return MetadataResult::kNoMetadata;
  // The index was read from the crashed process, so it is checked against the declared count and
  // against the entries actually read.
  if (metadata_index >= num_metadata || metadata_index >= metadata.size()) {
    *error = Format("Bad metadata index %u >= %zu", static_cast<unsigned>(metadata_index),
                    static_cast<size_t>(num_metadata));
    return MetadataResult::kBadMetadataIndex;
  }
  const uint64_t alloc_ptr = metadata[metadata_index].alloc_ptr;
  // A metadata entry can be taken over by a later allocation while an old table entry still points
  // to it. If its pointer belongs to another slot, the entry describes a different object and must
  // not be reported.
  if (SlotOf(alloc_ptr) != slot) {
    *error = Format("Outdated metadata index %u: slot for %zx does not match %zx",
                    static_cast<unsigned>(metadata_index), static_cast<size_t>(alloc_ptr),
                    static_cast<size_t>(address));
    return MetadataResult::kOutdated;
  }
  *index = metadata_index;
  return MetadataResult::kFound;
}

ErrorType AllocatorState::GetErrorType(uint64_t address, bool allocated, bool deallocated) const {
  // The order of these tests decides the answer. A double free also has a deallocation trace, so
  // it must be tested before use-after-free, and the position of the address counts only for
  // memory that is still allocated.
  if (free_invalid_address) return ErrorType::kFreeInvalidAddress;
  if (!allocated) return ErrorType::kUnknown;
  if (double_free_address) return ErrorType::kDoubleFree;
  if (deallocated) return ErrorType::kUseAfterFree;
  if (address < first_page_addr) return ErrorType::kBufferUnderflow;
  // Only the guard page after the last slot lies beyond it; the last slot page
  // itself is accessible memory, not an overflow.
  if (address >= pages_end_addr - page_size) return ErrorType::kBufferOverflow;
  if (InGuardPage(address)) {
    // The split at half a page is the same as in NearestSlotPage, so the error type and the chosen
    // slot agree: the upper half is an underflow of the next slot, the lower half an overflow of
    // the previous one.
    return InUpperHalfOfPage(address) ? ErrorType::kBufferUnderflow : ErrorType::kBufferOverflow;
  }
  LOG(WARNING) << "Hit impossible error condition, likely caused by a racy use-after-free";
  return ErrorType::kUnknown;
}

// Unlike SlotMetadata, the pool follows the two 64-bit fields directly, and there is a
// deallocation record but none for the allocation.
LightweightMetadata LightweightMetadata::FromBytes(const uint8_t* bytes) {
  LightweightMetadata metadata;
  metadata.alloc_size = Load64(bytes);
  metadata.alloc_ptr = Load64(bytes + 8);
  std::memcpy(metadata.stack_trace_pool.data(), bytes + 16, kPoolSize);
  metadata.deallocation = AllocationRecord::FromBytes(bytes + 108);
  metadata.id = Load32(bytes + 116);
  return metadata;
}

LightweightDetectorState LightweightDetectorState::FromBytes(const uint8_t* bytes) {
  LightweightDetectorState state;
  // The mode is a single byte; the next field starts at 8, and the bytes between are skipped.
  state.mode = bytes[0];
  state.num_metadata = Load64(bytes + 8);
  state.metadata_addr = Load64(bytes + 16);
  return state;
}

bool LightweightDetectorState::HasMetadataForId(
    uint64_t id, const std::vector<LightweightMetadata>& metadata) const {
  // A count of zero would make the remainder below undefined, and equal sizes keep the computed
  // index within the vector.
  if (num_metadata == 0 || metadata.size() != num_metadata) return false;
  // Ids share entries by remainder: with 4 entries, ids 5 and 9 both use entry 1. Comparing the
  // stored id shows whether the older one has been overwritten.
  return metadata[id % num_metadata].id == id;
}

const LightweightMetadata& LightweightDetectorState::GetMetadataForId(
    uint64_t id, const std::vector<LightweightMetadata>& metadata) const {
  CHECK(HasMetadataForId(id, metadata));
  return metadata[id % num_metadata];
}

// The format is a series of variable-length numbers, each the signed difference from the address
// before. Decoding ends quietly at kMaxTraceEntries, but one incomplete number discards the whole
// trace.
std::optional<std::vector<uint64_t>> DecodePackedTrace(std::span<const uint8_t> packed) {
  std::vector<uint64_t> trace;
  size_t position = 0;
  uint64_t address = 0;
  while (position < packed.size() && trace.size() < kMaxTraceEntries) {
    constexpr int kMaxVarintBytes = 10;
    uint64_t value = 0;
    bool complete = false;
    for (int i = 0; i < kMaxVarintBytes && position < packed.size(); ++i) {
      const uint8_t byte = packed[position++];
      // Each byte adds seven bits, lowest first, and its top bit says that more follow. The bytes
      // 0x96 0x01 give 22 + 128 = 150.
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) {
        complete = true;
        break;
      }
    }
    if (!complete) return std::nullopt;
    // The lowest bit holds the sign: 150 becomes 75, and 3 becomes -2. The arithmetic is unsigned,
    // so adding a negative difference wraps to the lower address.
    const uint64_t delta = (value >> 1) ^ (0 - (value & 1));
    address = trace.empty() ? delta : address + delta;
    trace.push_back(address);
  }
  return trace;
}

void UnpackStackTrace(const uint8_t* pool, size_t offset, const AllocationRecord& record,
                      size_t pool_size, Crash::AllocationInfo* info) {
  // The thread id is kept even if the trace turns out to be unusable.
  if (record.thread_id != 0) info->set_thread_id(record.thread_id);
  // The length was read from the crashed process, so offset and length together must fit into the
  // pool before a span is made over it.
  if (record.trace_len == 0 || record.trace_collected != 1 ||
      offset + record.trace_len > pool_size) {
    return;
  }
  std::optional<std::vector<uint64_t>> trace =
      DecodePackedTrace(std::span<const uint8_t>(pool + offset, record.trace_len));
  if (!trace || trace->empty()) return;
  for (uint64_t address : *trace) info->add_stack_trace(address);
}

// Reads a hexadecimal number with an optional plus sign and 0x prefix, so "+0x1F" gives 31. The
// whole text must be digits after that; a prefix with nothing behind it is refused.
std::optional<uint64_t> ParseAnnotationAddress(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = base::HexDigitToInt(static_cast<unsigned char>(c));
    if (digit < 0) return std::nullopt;
    // Shifting by four would lose bits if any of the top four were set. Leading zeros do no harm,
    // but a 17th significant digit is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

void AnalyzeCrash(const CrashedProcessView& process, const ResultRecorder& record, Crash* crash) {
  const std::optional<CrashedProcessView::Exception> exception = process.GetException();
  // An attempt that returns false has not changed the message, so the next one starts from the
  // same state. If all three decline, the message is left as it came in.
  if (AnalyzeGuardedAllocation(process, Allocator::kMalloc, kMallocAnnotation, record, exception,
                               crash)) {
    return;
  }
  if (AnalyzeGuardedAllocation(process, Allocator::kBrickyard, kBrickyardAnnotation, record,
                               exception, crash)) {
    return;
  }
  AnalyzeLightweight(process, record, exception, crash);
}

std::string_view ErrorTypeName(int error_type) {
  // The error type is used directly as an index, so the order of the names is part of the meaning.
  static constexpr std::string_view kNames[] = {"heap-use-after-free",
                                                "heap-buffer-underflow",
                                                "heap-buffer-overflow",
                                                "double-free",
                                                "unknown",
                                                "free-invalid-address"};
  // The range test lets callers pass any integer, such as one from a message written elsewhere.
  if (error_type < 0 || error_type >= static_cast<int>(std::size(kNames))) {
    return "unexpected error type";
  }
  return kNames[error_type];
}

std::string_view AllocatorName(int allocator) {
  switch (allocator) {
    case 0:
      return "malloc";
    case 1:
      return "brickyard";
    default:
      return "unexpected allocator type";
  }
}

std::vector<std::string> DescribeCrash(const Crash& crash) {
  std::vector<std::string> lines;
  // Without metadata the allocation address and error type were never filled in, so they are not
  // printed.
  if (crash.missing_metadata()) {
    lines.push_back("Detected Lantern-ASan crash with missing metadata.");
  } else {
    lines.push_back("Detected Lantern-ASan crash for allocation at 0x" +
                    Hex(crash.allocation_address()) + " (" +
                    std::string(AllocatorName(crash.allocator())) + ") of type " +
                    std::string(ErrorTypeName(crash.error_type())));
  }
  // This line and the next are independent of the metadata, so a report without metadata can still
  // name the bad address or the failed step.
  if (crash.has_free_invalid_address()) {
    lines.push_back("Invalid address passed to free() is " + Hex(crash.free_invalid_address()));
  }
  if (crash.has_internal_error()) {
    lines.push_back("Experienced internal error: " + crash.internal_error());
  }
  return lines;
}

}  // namespace lantern_asan
