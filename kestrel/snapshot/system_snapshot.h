/*
 * Abstract description of the machine and operating system behind a snapshot, with the enums its
 * answers use. Implementations supply the facts through pure virtual getters; those with several
 * results fill in the caller's pointers and return nothing, so they have no separate way to report
 * failure. CSDVersion alone has a body, and it gets its default answer by calling back into the
 * implementation's OSVersion.
 */
#ifndef KESTREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_
#define KESTREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_

#include <cstdint>
#include <string>

#include "kestrel/snapshot/cpu_architecture.h"

namespace kestrel {

enum OperatingSystem : uint32_t {
  kOperatingSystemUnknown = 0,
  kOperatingSystemMacOSX = 1,
  kOperatingSystemWindows = 2,
  kOperatingSystemLinux = 3,
  kOperatingSystemAndroid = 4,
  kOperatingSystemFuchsia = 5,
  kOperatingSystemIOS = 6,
};

// The values of the system's time-zone query.
enum DaylightSavingTimeStatus : uint32_t {
  kDoesNotObserveDaylightSavingTime = 0,
  kObservingStandardTime = 1,
  kObservingDaylightSavingTime = 2,
};

class SystemSnapshot {
 public:
  // Virtual so that deleting through a SystemSnapshot pointer runs the implementation's
  // destructor.
  virtual ~SystemSnapshot() = default;

  virtual CPUArchitecture GetCPUArchitecture() const = 0;
  virtual uint32_t CPURevision() const = 0;
  // The type ends at 255: a count of 256 narrowed to it would become 0.
  virtual uint8_t CPUCount() const = 0;
  virtual std::string CPUVendor() const = 0;
  virtual void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const = 0;
  virtual uint32_t CPUX86Signature() const = 0;
  virtual uint64_t CPUX86Features() const = 0;
  virtual uint64_t CPUX86ExtendedFeatures() const = 0;
  virtual uint32_t CPUX86Leaf7Features() const = 0;
  virtual bool CPUX86SupportsDAZ() const = 0;
  virtual OperatingSystem GetOperatingSystem() const = 0;
  virtual bool OSServer() const = 0;
  virtual void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const = 0;
  virtual std::string OSVersionFull() const = 0;
  virtual std::string MachineDescription() const = 0;
  virtual bool NXEnabled() const = 0;
  virtual void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                        int* daylight_offset_seconds, std::string* standard_name,
                        std::string* daylight_name) const = 0;
  virtual uint64_t AddressMask() const = 0;
  // The service-pack text as the system reports it (a minidump's CSD version);
  // without one of its own, the build string of OSVersion.
  virtual std::string CSDVersion() const {
    int major, minor, bugfix;
    std::string build;
    // OSVersion requires all four pointers, but the three numbers are dropped here. If an
    // implementation leaves build untouched, the result is an empty string.
    OSVersion(&major, &minor, &bugfix, &build);
    return build;
  }
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_SYSTEM_SNAPSHOT_H_
