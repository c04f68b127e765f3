// The crash-info record that a module carries in its section "KSTRinfo", and
// the structures it points to. Shared by the client that writes it and the
// handler that reads it; every value read from a client is untrusted.
#ifndef KESTREL_SNAPSHOT_KESTREL_INFO_H_
#define KESTREL_SNAPSHOT_KESTREL_INFO_H_

#include <cstddef>
#include <cstdint>

namespace kestrel {

// "KSad" as a multi-character constant; the bytes in memory read "daSK".
constexpr uint32_t kKestrelInfoSignature = 0x4B536164;
constexpr uint32_t kKestrelInfoVersion = 1;
constexpr char kKestrelInfoSectionName[] = "KSTRinfo";

enum class TriState : uint8_t {
  kUnset = 0,
  kEnabled = 1,
  kDisabled = 2,
};

struct KestrelInfoClientOptions {
  TriState kestrel_handler_behavior = TriState::kUnset;
  TriState system_crash_reporter_forwarding = TriState::kUnset;
  TriState gather_indirectly_referenced_memory = TriState::kUnset;
  uint32_t indirectly_referenced_memory_cap = 0;
};

// Field offsets of the record; the pointers follow one another from offset 24.
template <size_t kPointerSize>
struct KestrelInfoLayout {
  static constexpr size_t kSignature = 0;
  static constexpr size_t kSize = 4;
  static constexpr size_t kVersion = 8;
  static constexpr size_t kIndirectlyReferencedMemoryCap = 12;
  static constexpr size_t kHandlerBehavior = 20;
  static constexpr size_t kSystemCrashReporterForwarding = 21;
  static constexpr size_t kGatherIndirectlyReferencedMemory = 22;
  static constexpr size_t kExtraMemoryRanges = 24;
  static constexpr size_t kSimpleAnnotations = 24 + kPointerSize;
  static constexpr size_t kUserDataMinidumpStreamHead = 24 + 2 * kPointerSize;
  static constexpr size_t kAnnotationsList = 24 + 3 * kPointerSize;
  static constexpr size_t kRecordSize = 24 + 4 * kPointerSize;  // 56 or 40
};

// SimpleStringDictionary: 64 entries of a 256-byte key and a 256-byte value.
constexpr size_t kSimpleStringDictionaryEntries = 64;
constexpr size_t kSimpleStringDictionaryFieldSize = 256;
constexpr size_t kSimpleStringDictionarySize =
    kSimpleStringDictionaryEntries * 2 * kSimpleStringDictionaryFieldSize;

// SimpleAddressRangeBag: 64 entries of (base u64, size u64).
constexpr size_t kSimpleAddressRangeBagEntries = 64;
constexpr size_t kSimpleAddressRangeBagSize = kSimpleAddressRangeBagEntries * 16;

// UserDataMinidumpStreamListEntry: next, base_address, size (u64), stream_type (u32), padding.
constexpr size_t kUserDataMinidumpStreamListEntrySize = 32;

// Annotation: link_node, name, value (pointers), size (u32), type (u16), padding.
template <size_t kPointerSize>
struct AnnotationLayout {
  static constexpr size_t kLinkNode = 0;
  static constexpr size_t kName = kPointerSize;
  static constexpr size_t kValue = 2 * kPointerSize;
  static constexpr size_t kSize = 3 * kPointerSize;
  static constexpr size_t kType = 3 * kPointerSize + 4;
  static constexpr size_t kRecordSize = 3 * kPointerSize + 8;  // 32 or 20
};

// AnnotationList: tail_pointer, then the head and tail sentinel annotations.
template <size_t kPointerSize>
struct AnnotationListLayout {
  static constexpr size_t kTailPointer = 0;
  static constexpr size_t kHead = kPointerSize;
  static constexpr size_t kTail = kPointerSize + AnnotationLayout<kPointerSize>::kRecordSize;
  static constexpr size_t kRecordSize =
      kPointerSize + 2 * AnnotationLayout<kPointerSize>::kRecordSize;  // 72 or 44
};

constexpr size_t kAnnotationNameMaxLength = 256;
constexpr size_t kAnnotationValueMaxSize = 20480;
constexpr size_t kMaxAnnotations = 400;
// The user stream list has no count of its own; a longer one is corrupt.
constexpr size_t kMaxUserDataMinidumpStreams = 400;

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_KESTREL_INFO_H_
