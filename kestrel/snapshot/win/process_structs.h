// The layouts of the system structures read from a target, for both
// bitnesses. Structures are read as raw bytes of their declared size and
// fields are taken at these offsets, so each reading algorithm exists once,
// as a template over Traits32 or Traits64.
#ifndef KESTREL_SNAPSHOT_WIN_PROCESS_STRUCTS_H_
#define KESTREL_SNAPSHOT_WIN_PROCESS_STRUCTS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrel {

struct Traits64 {
  using Pointer = uint64_t;
  static constexpr bool kIs64Bit = true;
  static constexpr size_t kPointerSize = 8;

  // UNICODE_STRING: Length, MaximumLength, then the buffer (8-byte aligned).
  static constexpr size_t kUnicodeStringSize = 16;
  static constexpr size_t kUnicodeStringBuffer = 8;

  static constexpr size_t kPebSize = 852;
  static constexpr size_t kPebLdr = 24;
  static constexpr size_t kPebProcessParameters = 32;
  static constexpr size_t kPebLoaderLock = 272;

  static constexpr size_t kProcessParametersSize = 1012;
  static constexpr size_t kProcessParametersCommandLine = 112;
  static constexpr size_t kProcessParametersEnvironment = 128;
  // Current directory, DLL path, image path, command line, window title,
  // desktop, shell information and runtime data.
  static constexpr size_t kProcessParametersStrings[8] = {56, 80, 96, 112, 176, 192, 208, 224};

  static constexpr size_t kLdrDataSize = 64;
  // The in-load-order, in-memory-order and in-initialisation-order list heads.
  static constexpr size_t kLdrListHeads[3] = {16, 32, 48};
  // Where each list's links sit inside a loader entry.
  static constexpr size_t kLdrEntryLinks[3] = {0, 16, 32};
  static constexpr size_t kLdrEntrySize = 132;
  static constexpr size_t kLdrEntryDllBase = 48;
  static constexpr size_t kLdrEntrySizeOfImage = 64;
  static constexpr size_t kLdrEntryFullDllName = 72;
  static constexpr size_t kLdrEntryBaseDllName = 88;
  static constexpr size_t kLdrEntryTimeDateStamp = 128;

  static constexpr size_t kCriticalSectionSize = 40;
  static constexpr size_t kCriticalSectionDebugSize = 48;

  static constexpr size_t kTebSize = 6024;
  static constexpr size_t kNtTibSize = 56;
  static constexpr size_t kNtTibStackBase = 8;
  static constexpr size_t kNtTibStackLimit = 16;

  static constexpr size_t kExceptionPointersSize = 16;
  static constexpr size_t kExceptionRecordSize = 152;
  static constexpr size_t kExceptionRecordChain = 8;
  static constexpr size_t kExceptionRecordAddress = 16;
  static constexpr size_t kExceptionRecordNumberParameters = 24;
  static constexpr size_t kExceptionRecordInformation = 32;

  static constexpr size_t kContextSize = 1232;
};

struct Traits32 {
  using Pointer = uint32_t;
  static constexpr bool kIs64Bit = false;
  static constexpr size_t kPointerSize = 4;

  static constexpr size_t kUnicodeStringSize = 8;
  static constexpr size_t kUnicodeStringBuffer = 4;

  static constexpr size_t kPebSize = 560;
  static constexpr size_t kPebLdr = 12;
  static constexpr size_t kPebProcessParameters = 16;
  static constexpr size_t kPebLoaderLock = 160;

  static constexpr size_t kProcessParametersSize = 660;
  static constexpr size_t kProcessParametersCommandLine = 64;
  static constexpr size_t kProcessParametersEnvironment = 72;
  static constexpr size_t kProcessParametersStrings[8] = {36, 48, 56, 64, 112, 120, 128, 136};

  static constexpr size_t kLdrDataSize = 36;
  static constexpr size_t kLdrListHeads[3] = {12, 20, 28};
  static constexpr size_t kLdrEntryLinks[3] = {0, 8, 16};
  static constexpr size_t kLdrEntrySize = 72;
  static constexpr size_t kLdrEntryDllBase = 24;
  static constexpr size_t kLdrEntrySizeOfImage = 32;
  static constexpr size_t kLdrEntryFullDllName = 36;
  static constexpr size_t kLdrEntryBaseDllName = 44;
  static constexpr size_t kLdrEntryTimeDateStamp = 68;

  static constexpr size_t kCriticalSectionSize = 24;
  static constexpr size_t kCriticalSectionDebugSize = 32;

  static constexpr size_t kTebSize = 3992;
  static constexpr size_t kNtTibSize = 28;
  static constexpr size_t kNtTibStackBase = 4;
  static constexpr size_t kNtTibStackLimit = 8;

  static constexpr size_t kExceptionPointersSize = 8;
  static constexpr size_t kExceptionRecordSize = 80;
  static constexpr size_t kExceptionRecordChain = 8;
  static constexpr size_t kExceptionRecordAddress = 12;
  static constexpr size_t kExceptionRecordNumberParameters = 16;
  static constexpr size_t kExceptionRecordInformation = 20;

  static constexpr size_t kContextSize = 716;
};

// Little-endian field access into a structure read as bytes. Reads past the
// end yield zero rather than touching memory outside the buffer.
class StructBytes {
 public:
  StructBytes() = default;
  explicit StructBytes(size_t size) : bytes_(size) {}

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  template <typename T>
  T Get(size_t offset) const {
    T value{};
    if (offset <= bytes_.size() && sizeof(T) <= bytes_.size() - offset) {
      memcpy(&value, bytes_.data() + offset, sizeof(T));
    }
    return value;
  }
  template <typename Traits>
  uint64_t Pointer(size_t offset) const {
    return Get<typename Traits::Pointer>(offset);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A UNICODE_STRING as found inside a structure.
struct UnicodeStringField {
  uint16_t length = 0;
  uint64_t buffer = 0;
};

template <typename Traits>
UnicodeStringField GetUnicodeString(const StructBytes& bytes, size_t offset) {
  UnicodeStringField field;
  field.length = bytes.Get<uint16_t>(offset);
  field.buffer = bytes.Pointer<Traits>(offset + Traits::kUnicodeStringBuffer);
  return field;
}

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_PROCESS_STRUCTS_H_
