#include "kestrel/snapshot/win/system_snapshot_win.h"

#include <cpuid.h>
#include <powrprof.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_reg_key.h"
#include "kestrel/snapshot/cpu_context.h"
#include "kestrel/snapshot/win/pe_image_reader.h"

namespace kestrel {

namespace {

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidResult Cpuid(uint32_t leaf) {
  CpuidResult r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

// The fields of one processor's power information record.
struct ProcessorPowerInformation {
  ULONG number;
  ULONG max_mhz;
  ULONG current_mhz;
  ULONG mhz_limit;
  ULONG max_idle_state;
  ULONG current_idle_state;
};
static_assert(sizeof(ProcessorPowerInformation) == 24);

bool ReadRegistryDword(HKEY key, const wchar_t* name, DWORD* value) {
  DWORD type = 0;
  DWORD size = sizeof(*value);
  return ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD && size == sizeof(*value);
}

std::optional<RegistryVersion> ReadRegistryVersion() {
  base::win::ScopedRegKey owned_key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE, owned_key.Receive()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const HKEY key = owned_key.Get();
  RegistryVersion version;
  bool ok = ReadRegistryDword(key, L"CurrentMajorVersionNumber", &version.major) &&
            ReadRegistryDword(key, L"CurrentMinorVersionNumber", &version.minor);
  if (ok) {
    // Any real length: a five-digit build is 12 bytes with its terminator.
    wchar_t build[32] = {};
    DWORD type = 0;
    DWORD size = sizeof(build) - sizeof(wchar_t);
    ok = ::RegQueryValueExW(key, L"CurrentBuildNumber", nullptr, &type,
                            reinterpret_cast<BYTE*>(build), &size) == ERROR_SUCCESS &&
         type == REG_SZ;
    if (ok) {
      std::wstring text(build, size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      const std::optional<DWORD> number = ParseBuildNumber(text);
      ok = number.has_value();
      if (ok) version.build = *number;
    }
  }
  ok = ok && ReadRegistryDword(key, L"UBR", &version.ubr);
  if (!ok) return std::nullopt;
  return version;
}

}  // namespace

std::optional<DWORD> ParseBuildNumber(const std::wstring& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  DWORD value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

void SystemSnapshotWin::Initialize(ProcessReaderWin* process_reader) {
  process_reader_ = process_reader;

  OSVERSIONINFOEXW workstation = {};
  workstation.dwOSVersionInfoSize = sizeof(workstation);
  workstation.wProductType = VER_NT_WORKSTATION;
  const DWORDLONG condition = ::VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  os_server_ = !::VerifyVersionInfoW(&workstation, VER_PRODUCT_TYPE, condition);
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  if (::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) {
    csd_version_ = base::WideToUTF8(version.szCSDVersion);
  }

  const std::optional<RegistryVersion> registry = ReadRegistryVersion();
  VS_FIXEDFILEINFO ffi;
  if (!GetModuleVersionAndType(L"kernel32.dll", &ffi)) return;

  std::string flags;
  static const struct {
    DWORD bit;
    const char* name;
  } kFlags[] = {{VS_FF_DEBUG, "Debug,"},
                {VS_FF_PATCHED, "Patched,"},
                {VS_FF_PRERELEASE, "Prerelease,"},
                {VS_FF_PRIVATEBUILD, "Private,"},
                {VS_FF_SPECIALBUILD, "Special,"}};
  for (const auto& flag : kFlags) {
    if (ffi.dwFileFlags & flag.bit) flags += flag.name;
  }
  if (!flags.empty()) flags.pop_back();
  const char* os_name =
      (ffi.dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32 ? "Windows NT" : "Unknown";
  DWORD build;
  if (registry) {
    os_version_major_ = static_cast<int>(registry->major);
    os_version_minor_ = static_cast<int>(registry->minor);
    os_version_bugfix_ = static_cast<int>(registry->build);
    build = registry->ubr;
  } else {
    os_version_major_ = HIWORD(ffi.dwFileVersionMS);
    os_version_minor_ = LOWORD(ffi.dwFileVersionMS);
    os_version_bugfix_ = HIWORD(ffi.dwFileVersionLS);
    build = LOWORD(ffi.dwFileVersionLS);
  }
  os_version_build_ = base::StringPrintf("%lu", static_cast<unsigned long>(build));
  os_version_full_ = base::StringPrintf(
      "%s %u.%u.%u.%s%s", os_name, static_cast<unsigned>(os_version_major_),
      static_cast<unsigned>(os_version_minor_), static_cast<unsigned>(os_version_bugfix_),
      os_version_build_.c_str(), flags.empty() ? "" : (" (" + flags + ")").c_str());
}

CPUArchitecture SystemSnapshotWin::GetCPUArchitecture() const {
  return process_reader_->Is64Bit() ? kCPUArchitectureX86_64 : kCPUArchitectureX86;
}

uint32_t SystemSnapshotWin::CPURevision() const {
  const uint32_t eax = Cpuid(1).eax;
  const uint32_t base_family = (eax >> 8) & 0xf;
  uint32_t family = base_family;
  uint32_t model = (eax >> 4) & 0xf;
  const uint32_t stepping = eax & 0xf;
  if (base_family == 0xf) family += (eax >> 20) & 0xff;
  if (base_family == 0x6 || base_family == 0xf) model |= ((eax >> 16) & 0xf) << 4;
  return family << 16 | model << 8 | stepping;
}

uint8_t SystemSnapshotWin::CPUCount() const {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  if (info.dwNumberOfProcessors > 255) {
    LOG(WARNING) << "dwNumberOfProcessors exceeds uint8_t storage";
    return 255;
  }
  return static_cast<uint8_t>(info.dwNumberOfProcessors);
}

std::string SystemSnapshotWin::CPUVendor() const {
  const CpuidResult r = Cpuid(0);
  char vendor[12];
  memcpy(vendor, &r.ebx, 4);
  memcpy(vendor + 4, &r.edx, 4);
  memcpy(vendor + 8, &r.ecx, 4);
  return std::string(vendor, sizeof(vendor));
}

void SystemSnapshotWin::CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const {
  *current_hz = *max_hz = 0;
  std::vector<ProcessorPowerInformation> info(std::max<int>(CPUCount(), 1));
  const LONG status = ::CallNtPowerInformation(ProcessorInformation, nullptr, 0, info.data(),
                                               static_cast<ULONG>(info.size() * sizeof(info[0])));
  if (status != 0) return;
  uint64_t current = 0, max = 0;
  for (const auto& processor : info) {
    current = std::max<uint64_t>(current, processor.current_mhz);
    max = std::max<uint64_t>(max, processor.max_mhz);
  }
  *current_hz = current * 1000000;
  *max_hz = max * 1000000;
}

uint32_t SystemSnapshotWin::CPUX86Signature() const { return Cpuid(1).eax; }

uint64_t SystemSnapshotWin::CPUX86Features() const {
  const CpuidResult r = Cpuid(1);
  return static_cast<uint64_t>(r.ecx) << 32 | r.edx;
}

uint64_t SystemSnapshotWin::CPUX86ExtendedFeatures() const {
  const CpuidResult r = Cpuid(0x80000001);
  return static_cast<uint64_t>(r.ecx) << 32 | r.edx;
}

uint32_t SystemSnapshotWin::CPUX86Leaf7Features() const {
  return Cpuid(0).eax >= 7 ? Cpuid(7).ebx : 0;
}

bool SystemSnapshotWin::CPUX86SupportsDAZ() const {
  if (!(Cpuid(1).edx & (1u << 24))) return false;  // no FXSAVE
  alignas(16) CPUContextFxsave fxsave = {};
  asm volatile("fxsave %0" : "=m"(fxsave));
  return (fxsave.mxcsr_mask & (1u << 6)) != 0;
}

void SystemSnapshotWin::OSVersion(int* major, int* minor, int* bugfix, std::string* build) const {
  *major = os_version_major_;
  *minor = os_version_minor_;
  *bugfix = os_version_bugfix_;
  *build = os_version_build_;
}

bool SystemSnapshotWin::NXEnabled() const {
  return ::IsProcessorFeaturePresent(PF_NX_ENABLED) != FALSE;
}

void SystemSnapshotWin::TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                                 int* daylight_offset_seconds, std::string* standard_name,
                                 std::string* daylight_name) const {
  TIME_ZONE_INFORMATION info = {};
  const DWORD result = ::GetTimeZoneInformation(&info);
  switch (result) {
    case TIME_ZONE_ID_STANDARD:
      *dst_status = kObservingStandardTime;
      break;
    case TIME_ZONE_ID_DAYLIGHT:
      *dst_status = kObservingDaylightSavingTime;
      break;
    default:
      *dst_status = kDoesNotObserveDaylightSavingTime;
      break;
  }
  *standard_offset_seconds = (info.Bias + info.StandardBias) * -60;
  *daylight_offset_seconds = (info.Bias + info.DaylightBias) * -60;
  *standard_name = base::WideToUTF8(info.StandardName);
  *daylight_name = base::WideToUTF8(info.DaylightName);
}

}  // namespace kestrel
