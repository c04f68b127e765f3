// This module's crash-info record: the block in the module's own section
// "KSTRinfo" through which the process tells a crash handler, with no message,
// what to add to a report of it. The handler finds it in the module image and
// follows its pointers from outside.
#ifndef KESTREL_CLIENT_KESTREL_INFO_H_
#define KESTREL_CLIENT_KESTREL_INFO_H_

#include <cstdint>

#include "kestrel/client/simple_string_dictionary.h"
#include "kestrel/snapshot/kestrel_info.h"

namespace kestrel {

class KestrelInfo {
 public:
  // The record of the module this code is linked into.
  static KestrelInfo* GetKestrelInfo();

  KestrelInfo(const KestrelInfo&) = delete;
  KestrelInfo& operator=(const KestrelInfo&) = delete;

  // DICTIONARY is borrowed and must live as long as the module.
  void set_simple_annotations(SimpleStringDictionary* dictionary) {
    simple_annotations_ = dictionary;
  }
  SimpleStringDictionary* simple_annotations() const { return simple_annotations_; }

  // The module's dictionary, created empty (for the life of the process) and
  // installed if it has none yet.
  SimpleStringDictionary* GetOrCreateSimpleAnnotations();

 private:
  constexpr KestrelInfo() = default;

  // In the section "KSTRinfo"; constant-initialised, so it is valid before
  // any code of the module runs.
  static KestrelInfo instance_;

  // Laid out exactly as the handler reads it (64-bit layout).
  uint32_t signature_ = kKestrelInfoSignature;
  uint32_t size_ = KestrelInfoLayout<8>::kRecordSize;
  uint32_t version_ = kKestrelInfoVersion;
  uint32_t indirectly_referenced_memory_cap_ = 0;
  uint32_t reserved_ = 0;
  TriState kestrel_handler_behavior_ = TriState::kUnset;
  TriState system_crash_reporter_forwarding_ = TriState::kUnset;
  TriState gather_indirectly_referenced_memory_ = TriState::kUnset;
  uint8_t reserved_2_ = 0;
  void* extra_memory_ranges_ = nullptr;
  SimpleStringDictionary* simple_annotations_ = nullptr;
  void* user_data_minidump_stream_head_ = nullptr;
  void* annotations_list_ = nullptr;
};

}  // namespace kestrel

#endif  // KESTREL_CLIENT_KESTREL_INFO_H_
