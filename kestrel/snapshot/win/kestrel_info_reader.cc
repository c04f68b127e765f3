/*
 * Decodes a module's crash-info record from the target process and follows its pointers to two
 * kinds of annotations. KestrelInfoReader validates the record once and then answers from its own
 * copy. PEImageAnnotationsReader instead gets the record from the PE image reader on each call and
 * walks a fixed-size dictionary or a linked list. Because the bytes belong to another process,
 * lengths and walks are bounded, and a failed annotation read costs some or all annotations rather
 * than raising an error.
 */
#include "kestrel/snapshot/win/kestrel_info_reader.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"

namespace kestrel {

namespace {

// Casting an out-of-range byte would yield a TriState that no switch or comparison expects. Values
// 0 to 2 pass through, while 7, for example, is logged and becomes kUnset.
TriState CheckedTriState(uint8_t value) {
  if (value > static_cast<uint8_t>(TriState::kDisabled)) {
    // The cast to int makes the log show a number; a uint8_t would be streamed as a character.
    LOG(WARNING) << "Unsetting invalid TriState " << static_cast<int>(value);
    return TriState::kUnset;
  }
  return static_cast<TriState>(value);
}

size_t LayoutSize(bool is_64_bit) {
  return is_64_bit ? KestrelInfoLayout<8>::kRecordSize : KestrelInfoLayout<4>::kRecordSize;
}

}  // namespace

// Reads twice: first the 8-byte header to learn the signature and claimed size, then the record
// itself. After a false return the object may be partly filled, so the caller must discard it.
bool KestrelInfoReader::Initialize(const ProcessMemoryRange* memory, WinVMAddress address) {
  is_64_bit_ = memory->Is64Bit();
  const size_t layout_size = LayoutSize(is_64_bit_);
  uint32_t header[2];
  if (!memory->Read(address, sizeof(header), header)) return false;
  if (header[0] != kKestrelInfoSignature) {
    LOG(ERROR) << "invalid signature 0x" << std::hex << header[0];
    return false;
  }
  const uint32_t size = header[1];
  // A larger record is accepted: the fields known here come first and the excess is ignored.
  if (size > layout_size) LOG(INFO) << "large kestrel info size " << size;
  record_ = StructBytes(layout_size);
  // The upper bound keeps the read inside record_, and the lower one always covers the header.
  // With a 56-byte layout, a claimed size of 80 reads 56 bytes, 40 reads 40 and leaves the last
  // two pointers 0, and 4 still reads 8.
  const size_t read_size = std::max<size_t>(std::min<size_t>(size, layout_size), sizeof(header));
  if (!memory->Read(address, read_size, record_.data())) return false;
  // The version and the other scalars precede the pointers, so their offsets are the same for both
  // widths and the 64-bit layout serves for either.
  const uint32_t version = record_.Get<uint32_t>(KestrelInfoLayout<8>::kVersion);
  if (version != kKestrelInfoVersion) {
    LOG(ERROR) << "unexpected version " << version;
    return false;
  }
  handler_behavior_ = CheckedTriState(record_.Get<uint8_t>(KestrelInfoLayout<8>::kHandlerBehavior));
  forwarding_ =
      CheckedTriState(record_.Get<uint8_t>(KestrelInfoLayout<8>::kSystemCrashReporterForwarding));
  gather_ = CheckedTriState(
      record_.Get<uint8_t>(KestrelInfoLayout<8>::kGatherIndirectlyReferencedMemory));
  return true;
}

uint32_t KestrelInfoReader::IndirectlyReferencedMemoryCap() const {
  return record_.Get<uint32_t>(KestrelInfoLayout<8>::kIndirectlyReferencedMemoryCap);
}

// Pointer offsets depend on the target's width, so each getter picks its layout at run time. The
// third pointer, for instance, lies at 24 + 2 * 8 = 40 in a 64-bit record and at 24 + 2 * 4 = 32
// in a 32-bit one. A result of 0 means the client set no such pointer.
#define KESTREL_INFO_POINTER(getter, field)                                     \
  WinVMAddress KestrelInfoReader::getter() const {                              \
    return is_64_bit_ ? record_.Pointer<Traits64>(KestrelInfoLayout<8>::field)  \
                      : record_.Pointer<Traits32>(KestrelInfoLayout<4>::field); \
  }
KESTREL_INFO_POINTER(ExtraMemoryRanges, kExtraMemoryRanges)
KESTREL_INFO_POINTER(SimpleAnnotations, kSimpleAnnotations)
KESTREL_INFO_POINTER(UserDataMinidumpStreamHead, kUserDataMinidumpStreamHead)
KESTREL_INFO_POINTER(AnnotationsList, kAnnotationsList)
#undef KESTREL_INFO_POINTER

PEImageAnnotationsReader::PEImageAnnotationsReader(const ProcessMemory* memory, bool is_64_bit,
                                                   const PEImageReader* image_reader,
                                                   const std::string& name)
    : memory_(memory), is_64_bit_(is_64_bit), image_reader_(image_reader), name_(name) {}

// Returns an empty map when there is no record, no dictionary or the dictionary cannot be read.
std::map<std::string, std::string> PEImageAnnotationsReader::SimpleMap() const {
  std::map<std::string, std::string> map;
  StructBytes record;
  if (!image_reader_->GetKestrelInfo(&record)) return map;
  const WinVMAddress dictionary =
      is_64_bit_ ? record.Pointer<Traits64>(KestrelInfoLayout<8>::kSimpleAnnotations)
                 : record.Pointer<Traits32>(KestrelInfoLayout<4>::kSimpleAnnotations);
  if (!dictionary) return map;
  // The dictionary is fetched in one read, so one unreadable byte loses all its entries, not just
  // some.
  std::vector<char> bytes(kSimpleStringDictionarySize);
  if (!memory_->Read(dictionary, bytes.size(), bytes.data())) {
    LOG(WARNING) << "could not read simple annotations from " << name_;
    return map;
  }
  constexpr size_t kField = kSimpleStringDictionaryFieldSize;
  for (size_t i = 0; i < kSimpleStringDictionaryEntries; ++i) {
    // Each entry is a key field followed by a value field. With 256-byte fields, entry 3 has its
    // key at 1536 and its value at 1792.
    const char* key = bytes.data() + i * 2 * kField;
    const char* value = key + kField;
    // A text that fills its field has no terminating NUL, so the length must be bounded by the
    // field.
    const std::string key_text(key, strnlen(key, kField));
    // An empty key marks a free slot; used entries may still follow, so the scan goes on.
    if (key_text.empty()) continue;
    // emplace leaves an existing key alone, so the first of two equal keys wins and the later one
    // is only logged.
    if (!map.emplace(key_text, std::string(value, strnlen(value, kField))).second) {
      LOG(INFO) << "duplicate simple annotation " << key_text << " in " << name_;
    }
  }
  return map;
}

std::vector<AnnotationSnapshot> PEImageAnnotationsReader::AnnotationsList() const {
  StructBytes record;
  if (!image_reader_->GetKestrelInfo(&record)) return {};
  if (is_64_bit_) {
    const WinVMAddress list = record.Pointer<Traits64>(KestrelInfoLayout<8>::kAnnotationsList);
    return list ? ReadAnnotationList<8>(list) : std::vector<AnnotationSnapshot>();
  }
  const WinVMAddress list = record.Pointer<Traits32>(KestrelInfoLayout<4>::kAnnotationsList);
  return list ? ReadAnnotationList<4>(list) : std::vector<AnnotationSnapshot>();
}

// Walks the client's singly linked list and returns the annotations that are set, in list order. A
// read failure part way keeps what was gathered so far.
template <size_t kPointerSize>
std::vector<AnnotationSnapshot> PEImageAnnotationsReader::ReadAnnotationList(
    WinVMAddress list_address) const {
  using Traits = std::conditional_t<kPointerSize == 8, Traits64, Traits32>;
  using List = AnnotationListLayout<kPointerSize>;
  using Node = AnnotationLayout<kPointerSize>;
  std::vector<AnnotationSnapshot> result;
  StructBytes list(List::kRecordSize);
  if (!memory_->Read(list_address, list.size(), list.data())) {
    LOG(WARNING) << "could not read annotations list object in " << name_;
    return result;
  }
  const WinVMAddress tail_pointer = list.Pointer<Traits>(List::kTailPointer);
  // The head is a node embedded in the list object that carries no annotation; only its link
  // matters. The tail is likewise a sentinel, compared by address and never read.
  WinVMAddress link = list.Pointer<Traits>(List::kHead + Node::kLinkNode);
  // The index counts visited nodes, including skipped ones, so a cyclic list also ends after
  // kMaxAnnotations steps.
  for (size_t index = 0; link != tail_pointer && index < kMaxAnnotations; ++index) {
    StructBytes node(Node::kRecordSize);
    if (!memory_->Read(link, node.size(), node.data())) {
      LOG(WARNING) << "could not read annotation at index " << index << " in " << name_;
      break;
    }
    // Must advance before any continue below, or a skipped node would be read again until the cap.
    link = node.Pointer<Traits>(Node::kLinkNode);
    const uint32_t size = node.Get<uint32_t>(Node::kSize);
    // Size 0 marks an annotation that is not set.
    if (size == 0) continue;
    char name[kAnnotationNameMaxLength];
    if (!memory_->Read(node.Pointer<Traits>(Node::kName), sizeof(name), name)) {
      LOG(WARNING) << "could not read annotation name at index " << index << " in " << name_;
      continue;
    }
    AnnotationSnapshot annotation;
    annotation.name.assign(name, strnlen(name, sizeof(name)));
    annotation.type = node.Get<uint16_t>(Node::kType);
    // An oversized value is truncated, not dropped, which also limits the allocation a corrupt
    // size can cause.
    annotation.value.resize(std::min<size_t>(size, kAnnotationValueMaxSize));
    if (!memory_->Read(node.Pointer<Traits>(Node::kValue), annotation.value.size(),
                       annotation.value.data())) {
      LOG(WARNING) << "could not read annotation value at index " << index << " in " << name_;
      // The next link is already known here, so one bad value costs only its own annotation,
      // whereas an unreadable node ends the walk.
      continue;
    }
    result.push_back(std::move(annotation));
  }
  return result;
}

}  // namespace kestrel
