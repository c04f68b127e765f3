/*
 * Places the module's crash-info record in its section and ties the C++ layout to the offsets by
 * which a handler reads it.
 */
#include "kestrel/client/kestrel_info.h"

#include <cstddef>

namespace kestrel {

// The section name fills the eight bytes that an image's section header has for it. The used
// attribute keeps the record even where no code refers to it.
__attribute__((section("KSTRinfo"), used)) KestrelInfo KestrelInfo::instance_;

KestrelInfo* KestrelInfo::GetKestrelInfo() {
  using Layout = KestrelInfoLayout<8>;
  // The checks stand in a member function because offsetof needs access to the private fields.
  static_assert(sizeof(KestrelInfo) == Layout::kRecordSize);
  static_assert(offsetof(KestrelInfo, size_) == Layout::kSize);
  static_assert(offsetof(KestrelInfo, version_) == Layout::kVersion);
  static_assert(offsetof(KestrelInfo, indirectly_referenced_memory_cap_) ==
                Layout::kIndirectlyReferencedMemoryCap);
  static_assert(offsetof(KestrelInfo, kestrel_handler_behavior_) == Layout::kHandlerBehavior);
  static_assert(offsetof(KestrelInfo, gather_indirectly_referenced_memory_) ==
                Layout::kGatherIndirectlyReferencedMemory);
  static_assert(offsetof(KestrelInfo, extra_memory_ranges_) == Layout::kExtraMemoryRanges);
  static_assert(offsetof(KestrelInfo, simple_annotations_) == Layout::kSimpleAnnotations);
  static_assert(offsetof(KestrelInfo, user_data_minidump_stream_head_) ==
                Layout::kUserDataMinidumpStreamHead);
  static_assert(offsetof(KestrelInfo, annotations_list_) == Layout::kAnnotationsList);
  return &instance_;
}

SimpleStringDictionary* KestrelInfo::GetOrCreateSimpleAnnotations() {
  // A dictionary installed earlier through set_simple_annotations is returned as it is.
  if (!simple_annotations_) simple_annotations_ = new SimpleStringDictionary();
  return simple_annotations_;
}

}  // namespace kestrel
