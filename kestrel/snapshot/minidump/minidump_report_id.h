// The report id that a minidump's crash-info stream carries, for rebuilding a
// report database's records from its report files.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_REPORT_ID_H_
#define KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_REPORT_ID_H_

#include "base/uuid.h"
#include "kestrel/util/file/file_reader.h"

namespace kestrel {

// False when MINIDUMP does not read as one or carries no report id.
bool ReadMinidumpReportID(FileReaderInterface* minidump, base::UUID* report_id);

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_REPORT_ID_H_
