/*
 * Chooses the main library for this process, reads it ahead, loads it and hands control to its
 * entry point. Prepare must succeed before Run: it sets the library, its path and the sandbox
 * interfaces, which Run uses without checking them. The entry point also receives the read-ahead
 * times, so the library can see what happened before it was loaded. A failure in Prepare returns
 * false, while one in Run returns kMainDllLoadFailedExitCode.
 */
#include "app/main_dll_loader_win.h"

#include "app/strata_elf.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/time/time.h"
#include "base/win/module_path.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_mapped_view.h"
#include "sandbox/policy/sandbox_type.h"
#include "sandbox/win/src/broker/broker_services_impl.h"
#include "sandbox/win/src/common/sandbox_interfaces.h"
#include "sandbox/win/src/common/target_variables.h"
#include "sandbox/win/src/target/target_services_impl.h"

namespace app {
namespace {

constexpr sandbox::MitigationSet kNoExtensionPoints = 0x1000;
// What the browser process takes on for itself once it runs.
constexpr sandbox::MitigationSet kTightenedMitigations = 0x403;

using MainEntryPoint = int (*)(HINSTANCE instance, sandbox::SandboxInterfaces* sandbox,
                               int64_t exe_entry_ticks, int64_t preread_begin_ticks,
                               int64_t preread_end_ticks);

// A child of sandbox type none gets no sandbox services, a sandboxed target
// gets the target services and every other process the broker services.
void InitializeSandboxInterfaces(sandbox::SandboxInterfaces* interfaces,
                                 sandbox::MitigationSet starting_mitigations) {
  // Both start as null, so the early return below leaves the process without services.
  interfaces->broker_services = nullptr;
  interfaces->target_services = nullptr;
  const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
  // A type that cannot be read is a child's, and then an unknown configuration.
  const bool is_child = sandbox::policy::ReadProcessType(command_line) != "";
  // For the browser the sandbox type is not even read, so a type of none cannot cost it the broker
  // services.
  if (is_child &&
      sandbox::policy::ReadSandboxType(command_line) == sandbox::policy::Sandbox::kNone) {
    return;
  }
  if (sandbox::IsSandboxedProcess()) {
    interfaces->target_services = sandbox::TargetServicesImpl::GetInstance();
    return;
  }
  sandbox::BrokerServicesImpl* broker = sandbox::BrokerServicesImpl::GetInstance();
  broker->SetStartupMitigations(starting_mitigations);
  broker->TightenMitigations(kTightenedMitigations);
  interfaces->broker_services = broker;
}

// Tests by opening rather than by asking for attributes, so a file that exists but cannot be read
// counts as absent. Sharing only reads, the open also fails while another process holds the file
// open for writing.
bool CanOpenForReading(const base::FilePath& path) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.is_valid();
}

// The versioned folder wins over the executable's own. The second path is returned untested, so a
// library missing from both places is noticed only when Run loads it.
base::FilePath GetModulePath(const MainLibrary& library) {
  const base::FilePath exe_dir = GetExecutableDirectory();
  if (exe_dir.empty()) return base::FilePath();
  const base::FilePath versioned = exe_dir / kBrowserVersion / library.file_name;
  if (CanOpenForReading(versioned)) return versioned;
  return exe_dir / library.file_name;
}

// Under Wine a view reports one region per section, so the image size comes
// from the headers.
size_t ImageSizeOfView(const void* view) {
  // Returns 0 when either signature is wrong, which makes PreReadImage skip the request.
  const auto* dos = static_cast<const IMAGE_DOS_HEADER*>(view);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(static_cast<const char*>(view) + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
  return nt->OptionalHeader.SizeOfImage;
}

// Brings the whole file into the cache with one request; failures are silent.
void PreReadImage(const base::FilePath& path) {
  base::win::ScopedHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return;
  // Mapped as an image, the view has the layout that SizeOfImage describes, and none of the
  // library's code runs.
  base::win::ScopedHandle section(::CreateFileMappingW(
      file.Get(), nullptr, PAGE_READONLY | SEC_IMAGE_NO_EXECUTE, 0, 0, nullptr));
  if (!section.is_valid()) return;
  const base::win::ScopedMappedView view(::MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, 0));
  if (!view.is_valid()) return;
  using PrefetchFunction = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
  // Looked up at run time, so a system without the function merely skips the read-ahead.
  auto prefetch = reinterpret_cast<PrefetchFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory")));
  WIN32_MEMORY_RANGE_ENTRY range = {view.Get(), ImageSizeOfView(view.Get())};
  if (prefetch && range.NumberOfBytes) prefetch(::GetCurrentProcess(), 1, &range, 0);
}

}  // namespace

// Splits at the dots and fails as a whole if one part fails: "12.3" gives "12" up to the dot at
// index 2, then "3" from index 3 to the end, and so {12, 3}.
std::optional<std::vector<uint32_t>> ParseChildModuleVersion(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<uint32_t> components;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The largest 32-bit value, 4294967295, has 10 digits.
    if (part.size() > 10) return std::nullopt;
    const std::optional<uint32_t> value = base::DecimalToUint32(part);
    if (!value) return std::nullopt;
    // The first component must be written exactly as its number prints, so "01.2" is refused;
    // later ones are not compared.
    if (components.empty() && std::to_string(*value) != part) return std::nullopt;
    components.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components;
}

// The folder name is rendered again from the parsed numbers, so text from the command line never
// enters the path directly. An empty result means no usable version or no executable folder;
// whether the file exists is not checked.
base::FilePath GetChildModulePath(const base::FilePath& exe_dir, std::string_view version_text) {
  const auto version = ParseChildModuleVersion(version_text);
  if (!version || exe_dir.empty()) return base::FilePath();
  std::wstring rendered;
  for (uint32_t component : *version) {
    // Empty only before the first component, because each number adds at least one digit.
    if (!rendered.empty()) rendered.push_back(L'.');
    rendered += std::to_wstring(component);
  }
  return exe_dir / kBrowserVersion / L"ChildModules" / rendered /
         kRendererChildModuleLibrary.file_name;
}

base::FilePath GetExecutableDirectory() {
  const std::wstring path = base::win::GetModulePath(nullptr);
  if (path.empty()) return base::FilePath();
  return base::FilePath(path).parent_path();
}

MainDllLoader::MainDllLoader() = default;

// The main library stays loaded until the process ends.
MainDllLoader::~MainDllLoader() = default;

// Does nothing here; Run calls it once the library is loaded but before its entry point is looked
// up.
void MainDllLoader::OnBeforeLaunch(const std::string&, const base::FilePath&) {}

bool MainDllLoader::Prepare() {
  const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
  process_type_ = command_line.GetSwitchValueASCII("type");

  InitializeSandboxInterfaces(&sandbox_interfaces_,
                              IsExtensionPointDisableSet() ? kNoExtensionPoints : 0);

  base::FilePath child_module_path;
  if (process_type_ == "renderer") {
    child_module_path = GetChildModulePath(
        GetExecutableDirectory(), command_line.GetSwitchValueASCII("child-module-version"));
  }
  // Library and path follow from the same test, so the entry point name matches the file that is
  // loaded. A renderer without a usable version falls back to the default library, but one whose
  // module file is missing does not: its load fails in Run.
  library_ = child_module_path.empty() ? &kDefaultMainLibrary : &kRendererChildModuleLibrary;
  dll_path_ = child_module_path.empty() ? GetModulePath(*library_) : child_module_path;
  if (dll_path_.empty()) {
    PLOG(ERROR) << "Cannot find module " << base::WideToUTF8(library_->file_name);
    return false;
  }

  // The browser process reads ahead even when the switch is present; only processes with a type
  // can opt out.
  if (process_type_.empty() || !command_line.HasSwitch("no-pre-read-main-dll")) {
    preread_begin_ = base::MonotonicMicroseconds();
    PreReadImage(dll_path_);
    preread_end_ = base::MonotonicMicroseconds();
  }
  return true;
}

int MainDllLoader::Run(HINSTANCE instance, int64_t exe_entry_ticks) {
  ::SetCurrentDirectoryW(dll_path_.parent_path().c_str());

  // With this flag the library's own dependencies are searched for in its folder instead of the
  // executable's, which matters when it sits in a version folder.
  dll_ = ::LoadLibraryExW(dll_path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll_) {
    PLOG(ERROR) << "Failed to load Strata DLL from " << base::WideToUTF8(dll_path_.native());
    return kMainDllLoadFailedExitCode;
  }

  OnBeforeLaunch(process_type_, dll_path_);
  auto entry = reinterpret_cast<MainEntryPoint>(
      reinterpret_cast<void*>(::GetProcAddress(dll_, library_->entry_point)));
  if (!entry) {
    // Calling into a library without its entry point is worse than not starting.
    PLOG(ERROR) << base::WideToUTF8(dll_path_.native()) << " has no entry point "
                << library_->entry_point;
    return kMainDllLoadFailedExitCode;
  }
  // The library receives a pointer to a member, so this loader must stay alive until the entry
  // point returns.
  return entry(instance, &sandbox_interfaces_, exe_entry_ticks, preread_begin_, preread_end_);
}

}  // namespace app
