#ifndef KESTREL_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
#define KESTREL_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_

#include <windows.h>

#include <optional>
#include <string>

#include "kestrel/snapshot/system_snapshot.h"
#include "kestrel/snapshot/win/process_reader_win.h"

namespace kestrel {

// The operating system version as the registry gives it.
struct RegistryVersion {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD build = 0;
  DWORD ubr = 0;
};

// Parses the registry's "CurrentBuildNumber" string: digits only, at least one.
std::optional<DWORD> ParseBuildNumber(const std::wstring& text);

class SystemSnapshotWin final : public SystemSnapshot {
 public:
  SystemSnapshotWin() = default;
  SystemSnapshotWin(const SystemSnapshotWin&) = delete;
  SystemSnapshotWin& operator=(const SystemSnapshotWin&) = delete;
  ~SystemSnapshotWin() override = default;

  void Initialize(ProcessReaderWin* process_reader);

  CPUArchitecture GetCPUArchitecture() const override;
  uint32_t CPURevision() const override;
  uint8_t CPUCount() const override;
  std::string CPUVendor() const override;
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override;
  uint32_t CPUX86Signature() const override;
  uint64_t CPUX86Features() const override;
  uint64_t CPUX86ExtendedFeatures() const override;
  uint32_t CPUX86Leaf7Features() const override;
  bool CPUX86SupportsDAZ() const override;
  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return os_server_; }
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override;
  std::string OSVersionFull() const override { return os_version_full_; }
  std::string MachineDescription() const override { return std::string(); }
  bool NXEnabled() const override;
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override;
  uint64_t AddressMask() const override { return 0; }
  std::string CSDVersion() const override { return csd_version_; }

 private:
  ProcessReaderWin* process_reader_ = nullptr;
  std::string os_version_full_;
  std::string os_version_build_;
  std::string csd_version_;
  int os_version_major_ = 0;
  int os_version_minor_ = 0;
  int os_version_bugfix_ = 0;
  bool os_server_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_WIN_SYSTEM_SNAPSHOT_WIN_H_
