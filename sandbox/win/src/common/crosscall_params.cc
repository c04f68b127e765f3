/*
 * Lays a request out as a fixed head, a slot table and the parameter bytes, and takes such a
 * request apart again. The table has one slot more than there are parameters, and the offset in
 * that last slot marks where the data ends. CopyValidated uses the count and this end to bound its
 * copy, then checks each parameter's slot there. ExtractParams converts the copy by type, so it
 * needs a successful CopyValidated first.
 */
#include "sandbox/win/src/common/crosscall_params.h"

#include <cstring>

namespace sandbox {

namespace {

template <typename T>
T ReadAt(const uint8_t* base, size_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof(value));
  return value;
}

// The child may change the channel while we read it: each field is read
// exactly once, through a volatile access the compiler cannot repeat.
template <typename T>
T ReadShared(const uint8_t* base, size_t offset) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  return *reinterpret_cast<const volatile T*>(base + offset);
}

template <typename T>
void WriteAt(uint8_t* base, size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof(value));
}

// With 4 parameters this is 104 + 12 * 4 + 4 = 156, the offset field of the slot after the last
// parameter.
size_t EndSlotOffset(size_t count) {
  return kRequestSlotsOffset + sizeof(ParamSlot) * count + offsetof(ParamSlot, offset);
}

}  // namespace

SandboxResult PackRequest(uint8_t* buffer, size_t channel_size, IpcTag tag,
                          const IpcInParam* params, size_t count, PackedRequest* packed) {
  if (count < 1 || count > kMaxIpcParams) return kBadParams;
  const size_t header = RequestHeaderSize(count);
  if (channel_size > kMaxChannelSize || header > channel_size) return kNoSpace;
  uint32_t in_out = 0;
  size_t offset = header;
  size_t end = header;
  for (size_t i = 0; i < count; ++i) {
    const IpcInParam& param = params[i];
    if (param.type < kWideStringParam || param.type > kInOutParam) return kBadParams;
    // The size is tested alone first, so that the sum in the second test cannot wrap.
    if (param.size > channel_size || offset + param.size > channel_size) return kNoSpace;
    if (param.size != 0) std::memcpy(buffer + offset, param.data, param.size);
    const ParamSlot slot = {param.type, static_cast<uint32_t>(offset),
                            static_cast<uint32_t>(param.size)};
    std::memcpy(buffer + kRequestSlotsOffset + sizeof(ParamSlot) * i, &slot, sizeof(slot));
    if (param.type == kInOutParam) in_out = 1;
    packed->offsets[i] = static_cast<uint32_t>(offset);
    end = offset + param.size;
    // The next parameter starts on a multiple of 8: data ending at 172 puts it at 176. The end
    // itself stays unrounded, so the last parameter adds no padding.
    offset = (end + 7) & ~size_t{7};
  }
  const ParamSlot end_slot = {kInvalidParam, static_cast<uint32_t>(end), 0};
  std::memcpy(buffer + kRequestSlotsOffset + sizeof(ParamSlot) * count, &end_slot,
              sizeof(end_slot));
  // The head is written last, so a refusal inside the loop leaves the old tag and count above
  // partly new slots.
  WriteAt<uint32_t>(buffer, kRequestTagOffset, static_cast<uint32_t>(tag));
  WriteAt<uint32_t>(buffer, kRequestInOutOffset, in_out);
  WriteAt<uint64_t>(buffer, kRequestCountOffset, count);
  return kOk;
}

bool CrossCallParams::CopyValidated(const uint8_t* channel, size_t channel_size) {
  // The upper limit is also the size of copy_, so a total within the channel fits the copy.
  if (channel_size < kMinChannelSize || channel_size > kMaxChannelSize) return false;
  // The count is checked before it is used in any arithmetic.
  const uint64_t count = ReadShared<uint64_t>(channel, kRequestCountOffset);
  if (count < 1 || count > kMaxIpcParams) return false;
  const size_t header = RequestHeaderSize(count);
  if (header > channel_size) return false;
  const uint32_t total = ReadShared<uint32_t>(channel, EndSlotOffset(count));
  if (header < 120 || total < header || total > channel_size) return false;

  std::memcpy(copy_, channel, total);
  // From here on only the copy counts; it must still describe the request
  // that was bounds-checked above.
  if (ReadAt<uint64_t>(copy_, kRequestCountOffset) != count) return false;
  if (ReadAt<uint32_t>(copy_, EndSlotOffset(count)) != total) return false;
  for (size_t i = 0; i < count; ++i) {
    const ParamSlot param = ReadAt<ParamSlot>(copy_, kRequestSlotsOffset + sizeof(ParamSlot) * i);
    if (param.type < kWideStringParam || param.type > kInOutParam) return false;
    // The sum needs 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits and
    // pass the end check.
    const uint64_t end = uint64_t{param.offset} + param.size;
    if (param.offset < header || end > total) return false;
  }
  // The fields change only after every check. A refused request leaves them as they were, although
  // copy_ may already hold its bytes.
  tag_ = ReadAt<uint32_t>(copy_, kRequestTagOffset);
  in_out_ = ReadAt<uint32_t>(copy_, kRequestInOutOffset);
  count_ = static_cast<size_t>(count);
  total_size_ = total;
  return true;
}

ParamSlot CrossCallParams::slot(size_t index) const {
  if (index >= count_) return {};
  return ReadAt<ParamSlot>(copy_, kRequestSlotsOffset + sizeof(ParamSlot) * index);
}

bool ExtractParams(CrossCallParams* params, IpcArgs* args) {
  // The count stays 0 until all parameters convert, so after a failure the entries already filled
  // are not counted.
  args->count = 0;
  for (size_t i = 0; i < params->count(); ++i) {
    const ParamSlot slot = params->slot(i);
    IpcArg& arg = args->args[i];
    arg = IpcArg();
    arg.type = static_cast<ParamType>(slot.type);
    const uint8_t* bytes = params->data() + slot.offset;
    switch (slot.type) {
      case kWideStringParam:
        if (slot.size % sizeof(wchar_t) != 0) return false;
        arg.text.resize(slot.size / sizeof(wchar_t));
        if (slot.size != 0) std::memcpy(arg.text.data(), bytes, slot.size);
        break;
      case kUint32Param:
        if (slot.size != sizeof(uint32_t)) return false;
        // A sender may choose an unaligned offset, so the number is copied out, not read through a
        // cast pointer.
        std::memcpy(&arg.number, bytes, sizeof(uint32_t));
        break;
      case kPointerParam:
        if (slot.size != sizeof(uint64_t)) return false;
        std::memcpy(&arg.address, bytes, sizeof(uint64_t));
        break;
      case kInOutParam:
        // This points into the copy held by params: it is valid only while params lives, and
        // writes through it change that copy.
        arg.buffer = params->data() + slot.offset;
        arg.size = slot.size;
        break;
      default:
        return false;
    }
  }
  args->count = params->count();
  return true;
}

}  // namespace sandbox
