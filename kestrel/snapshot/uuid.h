// The 16-byte identifier of reports, clients and modules, as the snapshot
// interfaces name it.
#ifndef KESTREL_SNAPSHOT_UUID_H_
#define KESTREL_SNAPSHOT_UUID_H_

#include "base/uuid.h"

namespace kestrel {

using UUID = base::UUID;

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_UUID_H_
