#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrel/util/report_metadata.h"

namespace {

bool SameRecord(const kestrel::MetadataRecord& a, const kestrel::MetadataRecord& b) {
  return a.uuid == b.uuid && a.file_name == b.file_name && a.id == b.id &&
         a.creation_time == b.creation_time &&
         a.last_upload_attempt_time == b.last_upload_attempt_time &&
         a.upload_attempts == b.upload_attempts && a.state == b.state && a.uploaded == b.uploaded &&
         a.upload_explicitly_requested == b.upload_explicitly_requested;
}

}  // namespace

// The input is a database's "metadata" file, possibly damaged. Every record
// that reads names only its own report's minidump, and those records written
// again read back whole and the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kestrel::MetadataParseResult parsed =
      kestrel::ParseMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const kestrel::MetadataRecord& record : parsed.records) {
    if (!kestrel::IsReportFileNameOf(record.file_name, record.uuid)) std::abort();
  }
  const kestrel::SerializedMetadata written = kestrel::SerializeMetadata(parsed.records);
  const kestrel::MetadataParseResult again =
      kestrel::ParseMetadata(written.header + written.records + written.strings);
  if (!again.complete() || again.records.size() != parsed.records.size()) std::abort();
  for (size_t i = 0; i < again.records.size(); ++i) {
    if (!SameRecord(again.records[i], parsed.records[i])) std::abort();
  }
  return 0;
}
