#ifndef KESTREL_SNAPSHOT_MODULE_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_MODULE_SNAPSHOT_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrel/snapshot/annotation_snapshot.h"
#include "kestrel/snapshot/user_minidump_stream.h"
#include "kestrel/snapshot/uuid.h"
#include "kestrel/snapshot/vm_address.h"

namespace kestrel {

enum ModuleType : uint32_t {
  kModuleTypeUnknown = 0,
  kModuleTypeExecutable = 1,
  kModuleTypeSharedLibrary = 2,
  kModuleTypeLoadableModule = 3,
  kModuleTypeDynamicLoader = 4,
};

class ModuleSnapshot {
 public:
  virtual ~ModuleSnapshot() = default;

  // Full path, UTF-8.
  virtual std::string Name() const = 0;
  virtual uint64_t Address() const = 0;
  virtual uint64_t Size() const = 0;
  // Seconds since 1970.
  virtual time_t Timestamp() const = 0;
  virtual void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                           uint16_t* version_3) const = 0;
  virtual void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                             uint16_t* version_3) const = 0;
  virtual ModuleType GetModuleType() const = 0;
  virtual void UUIDAndAge(UUID* uuid, uint32_t* age) const = 0;
  virtual std::string DebugFileName() const = 0;
  virtual std::vector<uint8_t> BuildID() const = 0;
  virtual std::vector<std::string> AnnotationsVector() const = 0;
  virtual std::map<std::string, std::string> AnnotationsSimpleMap() const = 0;
  virtual std::vector<AnnotationSnapshot> AnnotationObjects() const = 0;
  virtual std::set<AddressRange> ExtraMemoryRanges() const = 0;
  // Borrowed from the module snapshot.
  virtual std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const = 0;
  // The image header's checksum; 0 when not known.
  virtual uint32_t CheckSum() const { return 0; }
  // False when the module has no version resource: the versions and the type
  // above are then placeholders, not the module's.
  virtual bool HasVersionInfo() const { return true; }
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MODULE_SNAPSHOT_H_
