/*
 * Fills the system info and misc info streams from a snapshot, translating its CPU, operating
 * system, time and version values into the minidump encodings. The system info writer keeps its
 * version string as a child object and registers the offset field for it at Freeze. The misc info
 * writer sets a flag for each group of fields it handles, and those flags, together with the
 * presence of extended CPU state, decide how much of the structure is written.
 * InitializeFromSnapshot must therefore run before Freeze in both.
 */
#include "kestrel/minidump/minidump_system_writers.h"

#include <cstring>
#include <iterator>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/minidump/minidump_writer_util.h"

namespace kestrel {

namespace {

uint16_t ProcessorArchitectureFor(CPUArchitecture architecture) {
  switch (architecture) {
    case kCPUArchitectureX86:
      return kMinidumpCPUArchitectureX86;
    case kCPUArchitectureX86_64:
      return kMinidumpCPUArchitectureAMD64;
    case kCPUArchitectureARM:
      return kMinidumpCPUArchitectureARM;
    case kCPUArchitectureARM64:
      return kMinidumpCPUArchitectureARM64;
    case kCPUArchitectureRISCV64:
      return kMinidumpCPUArchitectureRISCV64Breakpad;
    // There is no fallback encoding, so an architecture outside the cases above is logged as
    // fatal.
    default:
      LOG(FATAL) << "unknown CPU architecture " << architecture;
      return kMinidumpCPUArchitectureUnknown;
  }
}

uint32_t PlatformIdFor(OperatingSystem os) {
  switch (os) {
    case kOperatingSystemMacOSX:
      return kMinidumpOSMacOSX;
    case kOperatingSystemWindows:
      return kMinidumpOSWin32NT;
    case kOperatingSystemLinux:
      return kMinidumpOSLinux;
    case kOperatingSystemAndroid:
      return kMinidumpOSAndroid;
    case kOperatingSystemFuchsia:
      return kMinidumpOSFuchsia;
    case kOperatingSystemIOS:
      return kMinidumpOSIOS;
    default:
      LOG(FATAL) << "unknown operating system " << os;
      return 0;
  }
}

// Windows processor-feature numbers from the CPUID words.
uint64_t ProcessorFeaturesMask(const SystemSnapshot* system) {
  uint64_t f = system->CPUX86Features();
  uint64_t x = system->CPUX86ExtendedFeatures();
  uint32_t l = system->CPUX86Leaf7Features();
  // Positions in f go up to 62, so the words are handled as 64-bit values; a 32-bit shift would be
  // undefined there.
  auto bit = [](uint64_t word, int n) { return (word >> n) & 1; };
  // Bit 2 is set regardless of the CPU, and the lines below move single source bits to their new
  // positions. If bit 23 of f is the one input set, the result is 4 + 8 = 12.
  uint64_t mask = 1ull << 2;
  mask |= bit(f, 23) << 3;
  mask |= bit(f, 25) << 6;
  mask |= bit(x, 31) << 7;
  mask |= bit(f, 4) << 8;
  mask |= bit(f, 6) << 9;
  mask |= bit(f, 26) << 10;
  mask |= static_cast<uint64_t>(system->CPUX86SupportsDAZ()) << 11;
  mask |= static_cast<uint64_t>(system->NXEnabled()) << 12;
  mask |= bit(f, 32) << 13;
  mask |= bit(f, 45) << 14;
  mask |= bit(f, 58) << 17;
  mask |= bit(l, 0) << 22;
  mask |= bit(f, 62) << 28;
  mask |= bit(x, 27) << 32;
  return mask;
}

// Whole seconds, rounding half a second up; negative durations do not fit.
uint32_t RoundedSeconds(const TimeValue& time) {
  // Handled first because the cast to unsigned below would turn a negative value into a huge
  // count. The caller gets the largest 32-bit value instead, along with a warning.
  if (time.seconds < 0) {
    LOG(WARNING) << "value " << time.seconds << " out of range";
    return 0xFFFFFFFFu;
  }
  // 1.5 seconds becomes 2 and 1.499999 becomes 1. The sum is 64 bits wide, so rounding up from
  // 0xFFFFFFFF does not wrap to 0 before the clamp.
  uint64_t seconds = static_cast<uint64_t>(time.seconds) + (time.microseconds >= 500000 ? 1 : 0);
  return ClampToUint32(seconds);
}

}  // namespace

MinidumpSystemInfoWriter::MinidumpSystemInfoWriter() {
  system_info_.ProcessorArchitecture = kMinidumpCPUArchitectureUnknown;
}

void MinidumpSystemInfoWriter::InitializeFromSnapshot(const SystemSnapshot* system) {
  DCHECK_EQ(state(), kStateMutable);
  CPUArchitecture architecture = system->GetCPUArchitecture();
  system_info_.ProcessorArchitecture = ProcessorArchitectureFor(architecture);
  uint32_t revision = system->CPURevision();
  // The high half is the level and the low half the revision: 0x00060A01 splits into 6 and 0x0A01.
  system_info_.ProcessorLevel = static_cast<uint16_t>(revision >> 16);
  system_info_.ProcessorRevision = static_cast<uint16_t>(revision);
  system_info_.NumberOfProcessors = system->CPUCount();
  system_info_.ProductType = system->OSServer() ? 3 : 1;

  if (architecture == kCPUArchitectureX86) {
    std::string vendor = system->CPUVendor();
    // The field has a fixed size and no terminator, so a vendor string of another length stops
    // here and is neither cut short nor read past its end.
    CHECK_EQ(vendor.size(), sizeof(system_info_.Cpu.X86CpuInfo.VendorId));
    memcpy(system_info_.Cpu.X86CpuInfo.VendorId, vendor.data(), vendor.size());
    system_info_.Cpu.X86CpuInfo.VersionInformation = system->CPUX86Signature();
    system_info_.Cpu.X86CpuInfo.FeatureInformation =
        static_cast<uint32_t>(system->CPUX86Features());
    // The extended feature word is stored just for these two vendors.
    if (vendor == "AuthenticAMD" || vendor == "HygonGenuine") {
      system_info_.Cpu.X86CpuInfo.AMDExtendedCpuFeatures =
          static_cast<uint32_t>(system->CPUX86ExtendedFeatures());
    }
  } else if (architecture == kCPUArchitectureX86_64) {
    // CPUs other than 32-bit x86 share a different layout in the same union, so just one of the
    // two branches may write to it.
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[0] = ProcessorFeaturesMask(system);
    system_info_.Cpu.OtherCpuInfo.ProcessorFeatures[1] = 0;
  }

  system_info_.PlatformId = PlatformIdFor(system->GetOperatingSystem());
  int major, minor, bugfix;
  std::string build;
  system->OSVersion(&major, &minor, &bugfix, &build);
  system_info_.MajorVersion = static_cast<uint32_t>(major);
  system_info_.MinorVersion = static_cast<uint32_t>(minor);
  // The third version component goes into BuildNumber, so 10.0.18362 stores 18362. The build
  // string fetched with it is not used.
  system_info_.BuildNumber = static_cast<uint32_t>(bugfix);
  // Created even when the version text is empty, because Freeze and Children depend on the object
  // being there.
  csd_version_ = std::make_unique<MinidumpUTF16StringWriter>();
  csd_version_->SetUTF8(system->CSDVersion());
}

bool MinidumpSystemInfoWriter::Freeze() {
  // Catches a writer that was added to a dump without InitializeFromSnapshot, before the pointer
  // is used below.
  CHECK(csd_version_) << "system info without its version string";
  if (!MinidumpStreamWriter::Freeze()) return false;
  csd_version_->RegisterRVA(&system_info_.CSDVersionRva);
  return true;
}

std::vector<MinidumpWritable*> MinidumpSystemInfoWriter::Children() { return {csd_version_.get()}; }

bool MinidumpSystemInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  return file_writer->Write(&system_info_, sizeof(system_info_));
}

// Picks the structure size from the newest group of fields in use. The tests run from largest to
// smallest, so with both the build string and power info flags set the answer is Size4, not Size2.
// Reversing the order would cut off fields that were filled in.
uint32_t MinidumpMiscInfoSizeForFlags(uint32_t flags1, bool has_xstate_data) {
  if (has_xstate_data || (flags1 & kMinidumpMiscInfoProcessCookie)) return kMinidumpMiscInfoSize5;
  if (flags1 & kMinidumpMiscInfoBuildString) return kMinidumpMiscInfoSize4;
  if (flags1 & 0xF0) return kMinidumpMiscInfoSize3;
  if (flags1 & kMinidumpMiscInfoProcessorPowerInfo) return kMinidumpMiscInfoSize2;
  return kMinidumpMiscInfoSize1;
}

void MinidumpMiscInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process,
                                                    size_t first_context_size) {
  DCHECK_EQ(state(), kStateMutable);
  misc_info_.ProcessId = process->ProcessID();
  misc_info_.Flags1 |= kMinidumpMiscInfoProcessId;

  const SystemSnapshot* system = process->System();
  if (system) {
    uint64_t current_hz = 0, max_hz = 0;
    system->CPUFrequency(&current_hz, &max_hz);
    // Hertz to whole megahertz, rounding down: 2,599,999,999 becomes 2599.
    misc_info_.ProcessorMaxMhz = ClampToUint32(max_hz / 1000000);
    misc_info_.ProcessorCurrentMhz = ClampToUint32(current_hz / 1000000);
    misc_info_.Flags1 |= kMinidumpMiscInfoProcessorPowerInfo;
  }

  TimeValue start_time;
  if (process->ProcessStartTime(&start_time)) {
    AssignTimeT(&misc_info_.ProcessCreateTime, static_cast<time_t>(start_time.seconds));
  }
  TimeValue user_time, system_time;
  if (process->ProcessCPUTimes(&user_time, &system_time)) {
    misc_info_.ProcessUserTime = RoundedSeconds(user_time);
    misc_info_.ProcessKernelTime = RoundedSeconds(system_time);
  }
  // Set whether or not the two queries above succeeded, so the flag by itself does not show that
  // the times were available.
  misc_info_.Flags1 |= kMinidumpMiscInfoProcessTimes;

  if (system) {
    DaylightSavingTimeStatus dst_status;
    int standard_offset = 0, daylight_offset = 0;
    std::string standard_name, daylight_name;
    system->TimeZone(&dst_status, &standard_offset, &daylight_offset, &standard_name,
                     &daylight_name);
    misc_info_.TimeZoneId = dst_status;
    // The snapshot counts seconds east of UTC, while the Windows bias is the minutes to add to
    // local time to get UTC, hence the negative divisor: -18000 becomes 300.
    misc_info_.TimeZone.Bias = standard_offset / -60;
    AssignUTF8ToUTF16(misc_info_.TimeZone.StandardName, std::size(misc_info_.TimeZone.StandardName),
                      standard_name);
    AssignUTF8ToUTF16(misc_info_.TimeZone.DaylightName, std::size(misc_info_.TimeZone.DaylightName),
                      daylight_name);
    // The daylight bias is relative to the standard one. With offsets of -18000 and -14400 the
    // result is -3600 / 60 = -60.
    misc_info_.TimeZone.DaylightBias = (standard_offset - daylight_offset) / 60;
    misc_info_.Flags1 |= kMinidumpMiscInfoTimeZone;

    std::string os_full = system->OSVersionFull();
    std::string machine = system->MachineDescription();
    // The separator appears only when both parts exist, as in "10.0.18362.1350; a machine". If one
    // is empty the other stands alone, and if both are, so is the result.
    std::string build_string = !os_full.empty() && !machine.empty()
                                   ? os_full + "; " + machine
                                   : (!os_full.empty() ? os_full : machine);
    AssignUTF8ToUTF16(misc_info_.BuildString, std::size(misc_info_.BuildString), build_string);
    AssignUTF8ToUTF16(misc_info_.DbgBldStr, std::size(misc_info_.DbgBldStr),
                      base::StringPrintf("%s.%s,%s,%s", "kestrel", "amd64", "0.8.0", "win"));
    misc_info_.Flags1 |= kMinidumpMiscInfoBuildString;
  }

  std::vector<const ThreadSnapshot*> threads = process->Threads();
  // The first thread stands for the whole process here, which is why the caller passes the size of
  // the first context.
  if (!threads.empty()) {
    const CPUContext* context = threads[0]->Context();
    if (context && context->architecture == kCPUArchitectureX86_64 &&
        context->x86_64->xstate.enabled_features != 0) {
      uint64_t features = context->x86_64->xstate.enabled_features;
      // This selects the largest structure size, without which the XStateData fields filled in
      // below would lie beyond the bytes written.
      has_xstate_data_ = true;
      misc_info_.XStateData.SizeOfInfo = sizeof(misc_info_.XStateData);
      misc_info_.XStateData.ContextSize = static_cast<uint32_t>(first_context_size);
      // Bit 63 is added to the features the snapshot reports, so 0x3 becomes 0x8000000000000003.
      misc_info_.XStateData.EnabledFeatures = features | (1ull << 63);
      if (features & CPUContextX86_64::kXStateCetU) {
        misc_info_.XStateData.Features[kMinidumpXStateCetUFeature] = {
            kMinidumpXStateCetUOffsetInMiscInfo, 16};
      }
    }
  }
}

bool MinidumpMiscInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) return false;
  // Uses the same function as SizeOfObject, so the size recorded in the stream equals the number
  // of bytes written. Flags1 and has_xstate_data_ must not change after this point.
  misc_info_.SizeOfInfo = MinidumpMiscInfoSizeForFlags(misc_info_.Flags1, has_xstate_data_);
  return true;
}

size_t MinidumpMiscInfoWriter::SizeOfObject() {
  return MinidumpMiscInfoSizeForFlags(misc_info_.Flags1, has_xstate_data_);
}

bool MinidumpMiscInfoWriter::WriteObject(FileWriterInterface* file_writer) {
  // Writes just the leading part of the structure that the flags call for, so a dump without the
  // newer fields gets a shorter stream.
  return file_writer->Write(&misc_info_, SizeOfObject());
}

}  // namespace kestrel
