/*
 * Parses the whole dump through a ProcessSnapshotMinidump to get at one field, and counts an id
 * equal to a default-constructed UUID as missing.
 */
#include "kestrel/snapshot/minidump/minidump_report_id.h"

#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"

namespace kestrel {

bool ReadMinidumpReportID(FileReaderInterface* minidump, base::UUID* report_id) {
  ProcessSnapshotMinidump snapshot;
  if (!snapshot.Initialize(minidump)) return false;
  base::UUID id;
  snapshot.ReportID(&id);
  if (id == base::UUID()) return false;
  *report_id = id;
  return true;
}

}  // namespace kestrel
