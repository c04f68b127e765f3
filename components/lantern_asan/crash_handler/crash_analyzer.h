// Reads the sampling memory error detector's published state out of a crashed
// process and explains the crash: what kind of error, which allocation, and
// where that allocation was made and freed. No OS calls: everything comes
// through the crashed-process view.
#ifndef COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_
#define COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/lantern_asan/crash_handler/crash.pb.h"
#include "components/stability_report/crashed_process_view.h"

namespace lantern_asan {

// The handler's page size; a state laid out for another is not read.
inline constexpr uint64_t kHandlerPageSize = 4096;
inline constexpr uint32_t kAccessViolation = 0xC0000005;
inline constexpr size_t kMaxTraceEntries = 400;

inline constexpr char kMallocAnnotation[] = "lantern-asan-malloc";
inline constexpr char kBrickyardAnnotation[] = "lantern-asan-brickyard";
inline constexpr char kLightweightAnnotation[] = "lightweight-uaf-detector";
inline constexpr uint16_t kStringAnnotationType = 1;

enum class Allocator : int { kMalloc = 0, kBrickyard = 1 };

enum class ErrorType : int {
  kUseAfterFree = 0,
  kBufferUnderflow = 1,
  kBufferOverflow = 2,
  kDoubleFree = 3,
  kUnknown = 4,
  kFreeInvalidAddress = 5,
};

// Values of "Security.LanternAsan.CrashAnalysisResult.*".
enum class AnalysisResult : int {
  kAnalysed = 1,
  kNoProcessMemory = 2,
  kStateReadFailed = 3,
  kStateInvalid = 4,
  kNoContext = 6,
  kNot64Bit = 7,
  kBadSlotIndex = 8,
  kMetadataReadFailed = 9,
  kBadMetadataIndex = 10,
  kOutdatedMetadataIndex = 11,
  kSlotTableReadFailed = 12,
  kLightweightAnalysed = 13,
  kLightweightMetadataReadFailed = 14,
  kLightweightBadId = 15,
  kLightweightNotX86_64 = 16,
  kLightweightConflictingIds = 17,
};
inline constexpr int kAnalysisResultBoundary = 18;

using ResultRecorder = std::function<void(Allocator, AnalysisResult)>;

struct AllocationRecord {
  static constexpr size_t kSize = 8;
  static AllocationRecord FromBytes(const uint8_t* bytes);

  uint32_t thread_id = 0;
  uint16_t trace_len = 0;
  uint8_t trace_collected = 0;
};

struct SlotMetadata {
  static constexpr size_t kSize = 440;
  static constexpr size_t kPoolSize = 400;
  static SlotMetadata FromBytes(const uint8_t* bytes);

  uint64_t alloc_size = 0;
  uint64_t alloc_ptr = 0;
  std::array<uint8_t, kPoolSize> stack_trace_pool{};
  AllocationRecord allocation;
  AllocationRecord deallocation;
};

enum class MetadataResult : int {
  kFound = 0,
  kNoMetadata = 1,
  kBadSlot = 2,
  kBadMetadataIndex = 3,
  kOutdated = 4,
};

// The guarded-allocation allocator's state: one guard page, then slot pages
// and guard pages alternating, `reserved_slots` slot pages in all.
struct AllocatorState {
  static constexpr size_t kSize = 88;
  static constexpr uint16_t kNoMetadata = 0x4000;
  static AllocatorState FromBytes(const uint8_t* bytes);

  bool IsValid() const;
  bool PointerIsMine(uint64_t address) const {
    return pages_base_addr <= address && address < pages_end_addr;
  }
  // The state must be valid and own `address`.
  MetadataResult GetMetadataForAllocation(uint64_t address,
                                          const std::vector<SlotMetadata>& metadata,
                                          const std::vector<uint16_t>& slot_to_metadata,
                                          size_t* index, std::string* error) const;
  ErrorType GetErrorType(uint64_t address, bool allocated, bool deallocated) const;

  uint64_t pages_base_addr = 0;
  uint64_t pages_end_addr = 0;
  uint64_t first_page_addr = 0;
  uint64_t num_metadata = 0;
  uint64_t requested_slots = 0;
  uint64_t reserved_slots = 0;
  uint64_t page_size = 0;
  uint64_t metadata_addr = 0;
  uint64_t slot_to_metadata_addr = 0;
  uint64_t double_free_address = 0;
  uint64_t free_invalid_address = 0;

 private:
  uint64_t NearestSlotPage(uint64_t address) const;
  uint16_t SlotOf(uint64_t address) const;
  bool InGuardPage(uint64_t address) const;
  bool InUpperHalfOfPage(uint64_t address) const;
};

struct LightweightMetadata {
  static constexpr size_t kSize = 120;
  static constexpr size_t kPoolSize = 90;
  static LightweightMetadata FromBytes(const uint8_t* bytes);

  uint64_t alloc_size = 0;
  uint64_t alloc_ptr = 0;
  std::array<uint8_t, kPoolSize> stack_trace_pool{};
  AllocationRecord deallocation;
  uint32_t id = 0;
};

struct LightweightDetectorState {
  static constexpr size_t kSize = 24;
  static constexpr uint64_t kMaxMetadata = 32768;
  static LightweightDetectorState FromBytes(const uint8_t* bytes);

  bool IsValid() const { return metadata_addr != 0 && num_metadata <= kMaxMetadata; }
  // A state without records matches no identifier.
  bool HasMetadataForId(uint64_t id, const std::vector<LightweightMetadata>& metadata) const;
  // HasMetadataForId must hold.
  const LightweightMetadata& GetMetadataForId(
      uint64_t id, const std::vector<LightweightMetadata>& metadata) const;

  uint8_t mode = 0;
  uint64_t num_metadata = 0;
  uint64_t metadata_addr = 0;
};

// The addresses of a packed trace (zigzag LEB128 deltas), at most 400; none
// when a varint is cut short.
std::optional<std::vector<uint64_t>> DecodePackedTrace(std::span<const uint8_t> packed);

void UnpackStackTrace(const uint8_t* pool, size_t offset, const AllocationRecord& record,
                      size_t pool_size, Crash::AllocationInfo* info);

// "+"? ("0x" | "0X")? hex digits, fitting 64 bits.
std::optional<uint64_t> ParseAnnotationAddress(std::string_view text);

// Fills `crash` when a detector explains the crash; `missing_metadata` is set
// exactly then.
void AnalyzeCrash(const kestrel::CrashedProcessView& process, const ResultRecorder& record,
                  Crash* crash);

// The error-level log lines that announce a recognised crash.
std::vector<std::string> DescribeCrash(const Crash& crash);

std::string_view ErrorTypeName(int error_type);
std::string_view AllocatorName(int allocator);

}  // namespace lantern_asan

#endif  // COMPONENTS_LANTERN_ASAN_CRASH_HANDLER_CRASH_ANALYZER_H_
