// The on-disk records of a minidump: the published Windows format and this
// system's own crash-info records. Little-endian, packed, no OS headers, so
// that the writer and the reader share one definition and both stay pure.
#ifndef KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FORMAT_H_
#define KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "kestrel/snapshot/uuid.h"

namespace kestrel {

// Little-endian storage puts the low byte 0x4D, 'M', first in the file, so the characters read in
// order there.
constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xA793;

// The values identify streams in the directory. MinidumpDirectory keeps the type as a plain
// uint32_t, so a type not listed here can still be represented.
enum MinidumpStreamType : uint32_t {
  kMinidumpStreamTypeUnused = 0,
  kMinidumpStreamTypeThreadList = 3,
  kMinidumpStreamTypeModuleList = 4,
  kMinidumpStreamTypeMemoryList = 5,
  kMinidumpStreamTypeException = 6,
  kMinidumpStreamTypeSystemInfo = 7,
  kMinidumpStreamTypeMemory64List = 9,
  kMinidumpStreamTypeHandleData = 12,
  kMinidumpStreamTypeUnloadedModuleList = 14,
  kMinidumpStreamTypeMiscInfo = 15,
  kMinidumpStreamTypeMemoryInfoList = 16,
  kMinidumpStreamTypeThreadNameList = 24,
  kMinidumpStreamTypeKestrelInfo = 0x4B530001,
};
// Stream types of this system's own records, which the reader does not hand
// out as custom streams.
constexpr uint32_t kMinidumpStreamTypeKestrelFirst = 0x4B530001;
// Both ends are inclusive, and the first equals kMinidumpStreamTypeKestrelInfo. A new stream type
// of this system must fall in this range to be recognized as its own.
constexpr uint32_t kMinidumpStreamTypeKestrelLast = 0x4B53FFFF;

// The header flag of dumps whose contexts carry extended state.
constexpr uint64_t kMinidumpWithAvxXStateContext = 0x00200000;

#pragma pack(push, 4)

// Says where a record's data lies: a byte count, then an offset from the start of the file. The
// size comes first, the reverse of the reader's (rva, size) arguments. Being 32 bits wide, the
// offset can't reach beyond the first 4 GiB.
struct MinidumpLocationDescriptor {
  uint32_t DataSize;
  uint32_t Rva;
};
// Records are read by copying raw file bytes over them. The assertions pin the layout, so an added
// or widened field stops the build instead of shifting what follows.
static_assert(sizeof(MinidumpLocationDescriptor) == 8);

// The same pair in 64 bits, for data too large or too far into the file for the 32-bit form.
struct MinidumpLocationDescriptor64 {
  uint64_t DataSize;
  uint64_t Rva;
};
static_assert(sizeof(MinidumpLocationDescriptor64) == 16);

// Sits at the start of the file and leads to the stream directory, an array of NumberOfStreams
// entries at StreamDirectoryRva.
struct MinidumpHeader {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  uint32_t StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};
static_assert(sizeof(MinidumpHeader) == 32);

// One directory entry of 4 + 8 = 12 bytes, so ten streams need a 120-byte directory.
struct MinidumpDirectory {
  uint32_t StreamType;
  MinidumpLocationDescriptor Location;
};
static_assert(sizeof(MinidumpDirectory) == 12);

// Links an address in the dumped process to the file location that holds its bytes.
struct MinidumpMemoryDescriptor {
  uint64_t StartOfMemoryRange;
  MinidumpLocationDescriptor Memory;
};
static_assert(sizeof(MinidumpMemoryDescriptor) == 16);

// Full-memory dumps: the ranges' bytes follow one another from BaseRva on.
struct MinidumpMemory64ListHeader {
  uint64_t NumberOfMemoryRanges;
  uint64_t BaseRva;
};
static_assert(sizeof(MinidumpMemory64ListHeader) == 16);

// Has no file offset of its own: a range's bytes start at BaseRva plus the sizes of the ranges
// before it. With BaseRva 0x5000 and sizes 0x1000 and 0x2000, the second starts at 0x6000.
struct MinidumpMemoryDescriptor64 {
  uint64_t StartOfMemoryRange;
  uint64_t DataSize;
};
static_assert(sizeof(MinidumpMemoryDescriptor64) == 16);

struct MinidumpSystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  uint32_t CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  // ProcessorArchitecture tells which arm applies. The x86 arm has 24 bytes and the other 16, so
  // the union takes 24 and the record has 56 bytes on every architecture.
  union {
    struct {
      uint32_t VendorId[3];
      uint32_t VersionInformation;
      uint32_t FeatureInformation;
      uint32_t AMDExtendedCpuFeatures;
    } X86CpuInfo;
    struct {
      uint64_t ProcessorFeatures[2];
    } OtherCpuInfo;
  } Cpu;
};
static_assert(sizeof(MinidumpSystemInfo) == 56);

// Codes for MinidumpSystemInfo::ProcessorArchitecture. Some architectures have more than one code,
// which SystemSnapshotMinidump folds together.
enum MinidumpProcessorArchitecture : uint16_t {
  kMinidumpCPUArchitectureX86 = 0,
  kMinidumpCPUArchitectureARM = 5,
  kMinidumpCPUArchitectureAMD64 = 9,
  kMinidumpCPUArchitectureX86Win64 = 10,
  kMinidumpCPUArchitectureARM64 = 12,
  kMinidumpCPUArchitectureARM32Win64 = 13,
  kMinidumpCPUArchitectureARM64Breakpad = 0x8003,
  kMinidumpCPUArchitectureRISCV64Breakpad = 0x8006,
  kMinidumpCPUArchitectureUnknown = 0xFFFF,
};

// Codes for MinidumpSystemInfo::PlatformId; zero is a valid platform, not a mark for a missing
// one.
enum MinidumpOS : uint32_t {
  kMinidumpOSWin32s = 0,
  kMinidumpOSWin32Windows = 1,
  kMinidumpOSWin32NT = 2,
  kMinidumpOSMacOSX = 0x8101,
  kMinidumpOSIOS = 0x8102,
  kMinidumpOSLinux = 0x8201,
  kMinidumpOSAndroid = 0x8203,
  kMinidumpOSFuchsia = 0x8206,
};

struct MinidumpSystemTime {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// The names use char16_t because wchar_t is 4 bytes on many non-Windows systems. The size is 4 +
// 64 + 16 + 4 + 64 + 16 + 4 = 172.
struct MinidumpTimeZoneInformation {
  int32_t Bias;
  char16_t StandardName[32];
  MinidumpSystemTime StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  MinidumpSystemTime DaylightDate;
  int32_t DaylightBias;
};
static_assert(sizeof(MinidumpTimeZoneInformation) == 172);

struct MinidumpXStateFeature {
  uint32_t Offset;
  uint32_t Size;
};

// Bit i of EnabledFeatures goes with Features[i], hence 64 entries. The size is 16 + 64 * 8 = 528.
struct MinidumpXStateConfigFeatureMscInfo {
  uint32_t SizeOfInfo;
  uint32_t ContextSize;
  uint64_t EnabledFeatures;
  MinidumpXStateFeature Features[64];
};
static_assert(sizeof(MinidumpXStateConfigFeatureMscInfo) == 528);

// MINIDUMP_MISC_INFO_5; the earlier versions are its prefixes.
struct MinidumpMiscInfo {
  // Tells how far the record extends and thereby which version it is. Fields beyond this size
  // aren't in the file.
  uint32_t SizeOfInfo;
  // Holds MinidumpMiscInfoFlags bits telling which fields are valid, so a zero field can be told
  // from one that was not recorded.
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
  uint32_t ProcessorMaxMhz;
  uint32_t ProcessorCurrentMhz;
  uint32_t ProcessorMhzLimit;
  uint32_t ProcessorMaxIdleState;
  uint32_t ProcessorCurrentIdleState;
  uint32_t ProcessIntegrityLevel;
  uint32_t ProcessExecuteFlags;
  uint32_t ProtectedProcess;
  uint32_t TimeZoneId;
  MinidumpTimeZoneInformation TimeZone;
  char16_t BuildString[260];
  char16_t DbgBldStr[40];
  MinidumpXStateConfigFeatureMscInfo XStateData;
  uint32_t ProcessCookie;
};
// Fifteen 4-byte fields come first, 60 bytes. The time zone's 172 bytes then put BuildString at
// 232, and its 520 bytes put DbgBldStr at 752.
static_assert(offsetof(MinidumpMiscInfo, TimeZone) == 60);
static_assert(offsetof(MinidumpMiscInfo, BuildString) == 232);
static_assert(offsetof(MinidumpMiscInfo, DbgBldStr) == 752);
static_assert(offsetof(MinidumpMiscInfo, XStateData) == 832);
static_assert(sizeof(MinidumpMiscInfo) == 1364);

// Each size is the end of a prefix of MinidumpMiscInfo: 24 stops before ProcessorMaxMhz, 44 before
// ProcessIntegrityLevel, 232 before BuildString, 832 before XStateData, and 1364 is the whole
// record.
constexpr uint32_t kMinidumpMiscInfoSize1 = 24;
constexpr uint32_t kMinidumpMiscInfoSize2 = 44;
constexpr uint32_t kMinidumpMiscInfoSize3 = 232;
constexpr uint32_t kMinidumpMiscInfoSize4 = 832;
constexpr uint32_t kMinidumpMiscInfoSize5 = 1364;

// Separate bits that are combined in Flags1.
enum MinidumpMiscInfoFlags : uint32_t {
  kMinidumpMiscInfoProcessId = 0x1,
  kMinidumpMiscInfoProcessTimes = 0x2,
  kMinidumpMiscInfoProcessorPowerInfo = 0x4,
  kMinidumpMiscInfoTimeZone = 0x40,
  kMinidumpMiscInfoBuildString = 0x100,
  kMinidumpMiscInfoProcessCookie = 0x200,
};

// Fixed-size thread entry; the stack and register bytes lie elsewhere in the file, at the two
// locations it holds.
struct MinidumpThread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MinidumpMemoryDescriptor Stack;
  MinidumpLocationDescriptor ThreadContext;
};
static_assert(sizeof(MinidumpThread) == 48);

// Packing to 4 puts the 64-bit offset directly after the ID, at byte 4. Natural alignment would
// make the record 16 bytes instead of 12.
struct MinidumpThreadName {
  uint32_t ThreadId;
  uint64_t RvaOfThreadName;
};
static_assert(sizeof(MinidumpThreadName) == 12);

struct MinidumpExceptionStream {
  uint32_t ThreadId;
  uint32_t alignment;
  struct {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    // Address of a chained exception record in the dumped process, not a file offset.
    uint64_t ExceptionRecord;
    uint64_t ExceptionAddress;
    uint32_t NumberParameters;
    uint32_t alignment;
    uint64_t ExceptionInformation[15];
  } ExceptionRecord;
  MinidumpLocationDescriptor ThreadContext;
};
static_assert(sizeof(MinidumpExceptionStream) == 168);
// Must equal the length of ExceptionInformation, since ExceptionSnapshotMinidump limits its copy
// by it.
constexpr size_t kMinidumpExceptionMaximumParameters = 15;

// The MS and LS pairs each form one four-part version, 16 bits to a part.
struct MinidumpVSFixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};
static_assert(sizeof(MinidumpVSFixedFileInfo) == 52);
constexpr uint32_t kVSFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kVSFixedFileInfoStrucVersion = 0x00010000;
constexpr uint32_t kVFTApp = 1;
constexpr uint32_t kVFTDll = 2;

// Packing matters here: Reserved0 starts at byte 92, where natural alignment would move it to 96
// and grow the record from 108 to 112 bytes.
struct MinidumpModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  // A bare offset without a size; the length is stored with the string itself.
  uint32_t ModuleNameRva;
  MinidumpVSFixedFileInfo VersionInfo;
  MinidumpLocationDescriptor CvRecord;
  MinidumpLocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};
static_assert(sizeof(MinidumpModule) == 108);

constexpr uint32_t kCodeViewRecordPDB70Signature = 0x53445352;    // "RSDS"
constexpr uint32_t kCodeViewRecordBuildIDSignature = 0x4270454C;  // "LEpB"

// The fixed part of an "RSDS" record; the NUL-terminated name follows.
struct CodeViewRecordPDB70 {
  // The fields start at bytes 0, 4 and 20, which ModuleSnapshotMinidump::ReadCodeViewRecord uses
  // as literal indexes. Changing the layout means changing that method too.
  uint32_t signature;
  uint8_t uuid[16];
  uint32_t age;
};
static_assert(sizeof(CodeViewRecordPDB70) == 24);

// The header states its own size and the entry size, so a reader can step by the file's values
// when entries are longer than the structure below.
struct MinidumpUnloadedModuleListHeader {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint32_t NumberOfEntries;
};
static_assert(sizeof(MinidumpUnloadedModuleListHeader) == 12);

struct MinidumpUnloadedModule {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint32_t ModuleNameRva;
};
static_assert(sizeof(MinidumpUnloadedModule) == 24);

#pragma pack(push, 8)
// The nested 8-byte packing gives the memory information records their natural alignment.
struct MinidumpMemoryInfoListHeader {
  uint32_t SizeOfHeader;
  uint32_t SizeOfEntry;
  uint64_t NumberOfEntries;
};
static_assert(sizeof(MinidumpMemoryInfoListHeader) == 16);

struct MinidumpMemoryInfo {
  uint64_t BaseAddress;
  uint64_t AllocationBase;
  uint32_t AllocationProtect;
  // Explicit padding that puts RegionSize at byte 24, a multiple of 8.
  uint32_t alignment1;
  uint64_t RegionSize;
  uint32_t State;
  uint32_t Protect;
  uint32_t Type;
  uint32_t alignment2;
};
static_assert(sizeof(MinidumpMemoryInfo) == 48);
#pragma pack(pop)

// As in the unloaded module list, the stored sizes describe the stride of the descriptors that
// follow.
struct MinidumpHandleDataStreamHeader {
  uint32_t SizeOfHeader;
  uint32_t SizeOfDescriptor;
  uint32_t NumberOfDescriptors;
  uint32_t Reserved;
};
static_assert(sizeof(MinidumpHandleDataStreamHeader) == 16);

struct MinidumpHandleDescriptor {
  uint64_t Handle;
  uint32_t TypeNameRva;
  uint32_t ObjectNameRva;
  uint32_t Attributes;
  uint32_t GrantedAccess;
  uint32_t HandleCount;
  uint32_t PointerCount;
};
static_assert(sizeof(MinidumpHandleDescriptor) == 32);

// The 32-bit CONTEXT with its extended registers.
struct MinidumpContextX86 {
  uint32_t context_flags;
  // The record skips DR4 and DR5, so six values stand for eight registers.
  uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint8_t fsave[108];
  uint32_t cr0_npx_state;
  uint32_t gs, fs, es, ds;
  uint32_t edi, esi, ebx, edx, ecx, eax, ebp;
  uint32_t eip, cs, eflags, esp, ss;
  uint8_t extended_registers[512];
};
// 4 bytes of flags, 24 of debug registers, 108 of fsave and 4 of cr0_npx_state come to 140.
static_assert(offsetof(MinidumpContextX86, gs) == 140);
static_assert(offsetof(MinidumpContextX86, extended_registers) == 204);
static_assert(sizeof(MinidumpContextX86) == 716);
constexpr uint32_t kMinidumpContextX86 = 0x00010000;
// Adds the register group bits to the architecture bit, 0x00010000 | 0x3F. ConvertMinidumpContext
// tests just the architecture bit.
constexpr uint32_t kMinidumpContextX86All = 0x0001003F;

// The 64-bit CONTEXT.
struct MinidumpContextAMD64 {
  uint64_t p1_home, p2_home, p3_home, p4_home, p5_home, p6_home;
  // Follows six 8-byte home slots, so it is at byte 48, not at the start as in the 32-bit context.
  uint32_t context_flags;
  uint32_t mx_csr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t flt_save[512];
  uint8_t vector_and_debug_control[464];
};
static_assert(offsetof(MinidumpContextAMD64, context_flags) == 48);
static_assert(offsetof(MinidumpContextAMD64, eflags) == 68);
static_assert(offsetof(MinidumpContextAMD64, rax) == 120);
static_assert(offsetof(MinidumpContextAMD64, rip) == 248);
static_assert(offsetof(MinidumpContextAMD64, flt_save) == 256);
static_assert(sizeof(MinidumpContextAMD64) == 1232);
constexpr uint32_t kMinidumpContextAMD64 = 0x00100000;
constexpr uint32_t kMinidumpContextAMD64All = 0x0010001F;
// Equals the value above plus bit 0x40 for extended state. The architecture bit is the same, so
// ConvertMinidumpContext accepts both.
constexpr uint32_t kMinidumpContextAMD64XState = 0x0010005F;

// CONTEXT_EX and the XSAVE header that follow an x86-64 context with extended state.
struct MinidumpContextChunk {
  // Signed because offsets count from the MinidumpContextEx itself, and the context lies before
  // it: a context starting 1232 bytes earlier has offset -1232.
  int32_t offset;
  uint32_t length;
};
struct MinidumpContextEx {
  MinidumpContextChunk all;
  MinidumpContextChunk legacy;
  MinidumpContextChunk xstate;
};
static_assert(sizeof(MinidumpContextEx) == 24);
struct MinidumpXSaveHeader {
  uint64_t mask;
  uint64_t compaction_mask;
  uint64_t reserved[6];
};
static_assert(sizeof(MinidumpXSaveHeader) == 64);
// Offsets from the start of the context. The MinidumpContextEx begins where the 1232-byte context
// ends and takes 24 bytes up to 1256, and the XSAVE header starts at 1296. Its 64 bytes put the
// elements at 1360.
constexpr uint32_t kMinidumpXStateContextExOffset = 1232;
constexpr uint32_t kMinidumpXStateHeaderOffset = 1296;
constexpr uint32_t kMinidumpXStateElementsOffset = 1360;
// Serves as the bit number in a feature mask and as the index into Features.
constexpr uint32_t kMinidumpXStateCetUFeature = 11;
constexpr uint32_t kMinidumpXStateCetUOffsetInMiscInfo = 576;

// This system's own records.
struct MinidumpUTF8StringHeader {
  uint32_t Length;
};
struct MinidumpRVAListHeader {
  uint32_t count;
};

// The annotations and the module list are separate records reached through their locations, so
// this part has a fixed size.
struct MinidumpKestrelInfo {
  uint32_t version;
  uint8_t report_id[16];
  uint8_t client_id[16];
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor module_list;
  // Fills bytes 52 to 55, so address_mask starts at 56. The 52-byte minimum ends just before this
  // field, so a record of that size has no mask.
  uint32_t reserved;
  uint64_t address_mask;
};
static_assert(offsetof(MinidumpKestrelInfo, simple_annotations) == 36);
static_assert(offsetof(MinidumpKestrelInfo, address_mask) == 56);
static_assert(sizeof(MinidumpKestrelInfo) == 64);
constexpr uint32_t kMinidumpKestrelInfoVersion = 1;
// The part that every version of the record has.
constexpr uint32_t kMinidumpKestrelInfoMinimumSize = 52;

// Ties a crash-info record to a module by its index in the module list, so the order of that list
// matters.
struct MinidumpModuleKestrelInfoLink {
  uint32_t minidump_module_list_index;
  MinidumpLocationDescriptor location;
};
static_assert(sizeof(MinidumpModuleKestrelInfoLink) == 12);

struct MinidumpModuleKestrelInfo {
  uint32_t version;
  MinidumpLocationDescriptor list_annotations;
  MinidumpLocationDescriptor simple_annotations;
  MinidumpLocationDescriptor annotation_objects;
};
static_assert(sizeof(MinidumpModuleKestrelInfo) == 28);
// ModuleSnapshotMinidump compares for equality, so raising this makes it refuse modules from
// existing dumps unless that check changes too.
constexpr uint32_t kMinidumpModuleKestrelInfoVersion = 1;

struct MinidumpSimpleStringDictionaryEntry {
  uint32_t key;
  uint32_t value;
};
static_assert(sizeof(MinidumpSimpleStringDictionaryEntry) == 8);

struct MinidumpAnnotation {
  uint32_t name;
  uint16_t type;
  // Fills the gap after the 16-bit type, so value starts at byte 8.
  uint16_t reserved;
  uint32_t value;
};
static_assert(sizeof(MinidumpAnnotation) == 12);

#pragma pack(pop)

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_MINIDUMP_MINIDUMP_FORMAT_H_
