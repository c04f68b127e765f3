/*
 * Collects the settings of one sandbox launch and turns file, image-load and GDI requests into
 * broker rules. Setters store plain values or refuse conflicting ones, while rule makers build
 * RuleBuilder lists that pass through AddRules into a compiler writing to a policy block. Both the
 * block and the compiler are created on the first rule. Freeze finishes the compiler and drops it,
 * after which no rule can be added. From then on EvaluateRules answers child requests from the
 * block, and a request without a matching rule gets the default verdict, kDeny.
 */
#include "sandbox/win/src/config/config_base.h"

#include <windows.h>
#include <winternl.h>

#include <sddl.h>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/object_type.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/filesystem_policy.h"
#include "sandbox/win/src/config/process_mitigations.h"

extern "C" NTSTATUS NTAPI NtCreateSection(PHANDLE section, ACCESS_MASK access,
                                          POBJECT_ATTRIBUTES attributes, PLARGE_INTEGER size,
                                          ULONG protection, ULONG allocation, HANDLE file);

namespace sandbox {

namespace {

// Desired-access bits outside FILE_READ_DATA, FILE_READ_EA, FILE_EXECUTE,
// FILE_READ_ATTRIBUTES, READ_CONTROL, SYNCHRONIZE, GENERIC_EXECUTE, GENERIC_READ.
constexpr uint32_t kNonReadAccess = 0x5FEDFF56;
// Positions in the ParamList that a request carries. Rules refer to parameters only by these
// indexes, so they must agree with the order in which requests are filled.
constexpr uint8_t kNameParam = 0;
constexpr uint8_t kAccessParam = 1;
constexpr uint8_t kOpenOnlyParam = 2;

constexpr wchar_t kNtPrefix[] = L"\\??\\";
constexpr wchar_t kAppContainerDisplayName[] = L"Strata Sandbox";

// The full NT name of an open file, as the child's interception asks for it.
std::optional<std::wstring> GetNtPathFromHandle(HANDLE file) {
  std::optional<std::wstring> name = base::win::GetObjectName(file);
  // An empty name counts as a failure, so AllowImageLoad never builds a rule around it.
  if (!name || name->empty()) return std::nullopt;
  return name;
}

}  // namespace

// Builds one rule for each tag that a file pattern touches. Any failing test discards the whole
// list, so the caller sees either a complete set or an empty one, which AddRules treats as
// refusal.
std::vector<std::pair<IpcTag, RuleBuilder>> MakeFileRules(FileAccess access,
                                                          std::wstring_view pattern) {
  std::vector<std::pair<IpcTag, RuleBuilder>> rules;
  if (pattern.empty()) return rules;
  const bool is_pipe = IsPipeName(pattern);
  std::wstring name(pattern);
  // A pattern that already begins with a backslash is taken as it stands. The emptiness check
  // above is what makes reading name[0] meaningful.
  if (name[0] != L'\\') name.insert(0, kNtPrefix);

  constexpr IpcTag kTags[] = {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile,
                              IpcTag::kNtQueryAttributesFile, IpcTag::kNtQueryFullAttributesFile};
  for (IpcTag tag : kTags) {
    RuleBuilder rule(kAskBroker);
    // Only the create and open requests have their access tested; the two attribute queries are
    // matched by name alone, even for a read-only rule.
    if (access == FileAccess::kReadOnly &&
        (tag == IpcTag::kNtCreateFile || tag == IpcTag::kNtOpenFile)) {
      // The rule fails to match if any non-read bit is requested: GENERIC_WRITE (0x40000000) &
      // 0x5FEDFF56 is nonzero and is denied, while GENERIC_READ (0x80000000) gives 0 and passes.
      // The open-only parameter must also be 1.
      if (!rule.AddNumberTest(kUnless, kAccessParam, kNonReadAccess, kAnyBits) ||
          !rule.AddNumberTest(kWhen, kOpenOnlyParam, 1, kEquals)) {
        return {};
      }
    }
    if (!rule.AddStringTest(kWhen, kNameParam, name)) return {};
    rules.emplace_back(tag, std::move(rule));
  }
  // Renaming changes the file system, so read-only patterns get no rename rule, and neither do
  // pipe names.
  if (access == FileAccess::kAnyAccess && !is_pipe) {
    RuleBuilder rule(kAskBroker);
    if (!rule.AddStringTest(kWhen, kNameParam, name)) return {};
    rules.emplace_back(IpcTag::kNtSetInfoRename, std::move(rule));
  }
  return rules;
}

ConfigBase::ConfigBase() = default;
ConfigBase::~ConfigBase() = default;

// Bit 0 of the flags decides whether the object is deleted. With it set, the returned pointer is
// only an address and must not be dereferenced.
void* ConfigBase::ScalarDeletingDestructor(unsigned int flags) {
  if (flags & 1) delete this;
  return this;
}

bool ConfigBase::IsConfigured() { return configured_; }

SandboxResult ConfigBase::SetTokenLevels(TokenLevel initial, TokenLevel lockdown) {
  // The initial token may not be more restricted than the lockdown one, which relies on the order
  // of the enum values. A refused pair leaves both stored levels as they were.
  if (initial < lockdown) return kBadParams;
  initial_level_ = initial;
  lockdown_level_ = lockdown;
  return kOk;
}

TokenLevel ConfigBase::GetInitialTokenLevel() { return initial_level_; }
TokenLevel ConfigBase::GetLockdownTokenLevel() { return lockdown_level_; }

SandboxResult ConfigBase::SetJobLevel(JobLevel level, uint32_t ui_exceptions) {
  job_level_ = level;
  ui_exceptions_ = ui_exceptions;
  return kOk;
}

JobLevel ConfigBase::GetJobLevel() { return job_level_; }
void ConfigBase::SetJobMemoryCap(uint64_t bytes) { job_memory_limit_ = bytes; }

RuleCompiler* ConfigBase::Compiler() {
  // The compiler is gone after the freeze; later rules are refused.
  if (configured_) return nullptr;
  // Created on the first rule, so a null policy_ means that no rule has reached the compiler. The
  // compiler works on the block through a raw pointer, so the block must outlive it.
  if (!policy_) {
    policy_ = PolicyBlock::Create();
    compiler_ = std::make_unique<RuleCompiler>(policy_.get());
  }
  return compiler_.get();
}

bool ConfigBase::AddRules(std::vector<std::pair<IpcTag, RuleBuilder>> rules) {
  // Tested before Compiler() is called, so a refused pattern does not create a policy block.
  if (rules.empty()) return false;
  RuleCompiler* compiler = Compiler();
  if (!compiler) return false;
  for (auto& [tag, rule] : rules) {
    if (!compiler->AddRule(tag, std::move(rule))) return false;
  }
  return true;
}

SandboxResult ConfigBase::AddFileRule(FileAccess access, const wchar_t* pattern) {
  if (!pattern) return kBadParams;
  return AddRules(MakeFileRules(access, pattern)) ? kOk : kBadParams;
}

// Opens the image in the broker, creates an image section from it, and adds a rule that answers
// the child's section request for that file with the ready-made handle.
SandboxResult ConfigBase::AllowImageLoad(const wchar_t* path) {
  // Comes before the path check: on older builds the call succeeds without a rule, even for a null
  // or missing path.
  if (GetWindowsBuild() < kBuild10586) return kOk;
  if (!path || configured_) return kBadParams;
  base::win::ScopedHandle file(::CreateFileW(path, FILE_EXECUTE,
                                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFileW";
    return kBadParams;
  }
  const std::optional<std::wstring> nt_path = GetNtPathFromHandle(file.get());
  if (!nt_path) return kBadParams;

  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  // The handle must be inheritable because the rule hands out its numeric value, and an inherited
  // handle has the same value in the child.
  attributes.Attributes = OBJ_INHERIT;
  HANDLE raw_section = nullptr;
  const NTSTATUS status = NtCreateSection(
      &raw_section, SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ | SECTION_MAP_EXECUTE,
      &attributes, nullptr, PAGE_EXECUTE, SEC_IMAGE, file.get());
  if (status != 0) {
    LOG(ERROR) << "NtCreateSection failed with status 0x" << std::hex << status;
    return kBadParams;
  }
  base::win::ScopedHandle section(raw_section);

  // The handle value is fixed into the rule as its constant, so the section must stay open for as
  // long as the rule can be used.
  RuleBuilder rule(kReturnConst, reinterpret_cast<uintptr_t>(section.get()));
  if (!rule.AddStringTest(kWhen, kNameParam, *nt_path)) return kBadParams;
  std::vector<std::pair<IpcTag, RuleBuilder>> rules;
  rules.emplace_back(IpcTag::kNtCreateSection, std::move(rule));
  if (!AddRules(std::move(rules))) return kBadParams;
  // Kept only once the rule is accepted; on the failure paths above, the local owner closes the
  // section. Moving the owner does not change the handle value stored in the rule.
  dll_sections_.push_back(std::move(section));
  return kOk;
}

SandboxResult ConfigBase::SetGdiInitFaking() {
  std::vector<std::pair<IpcTag, RuleBuilder>> rules;
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    // Without any test these rules match whatever parameters the request carries.
    rules.emplace_back(tag, RuleBuilder(kFakeSuccess));
  }
  return AddRules(std::move(rules)) ? kOk : kBadParams;
}

void ConfigBase::AddModuleToUnload(const wchar_t* module_name) {
  if (module_name) dlls_to_unload_.emplace_back(module_name);
}

SandboxResult ConfigBase::SetIntegrityLevel(IntegrityLevel level) {
  // A profile or lowbox container and an explicit integrity level exclude each other here;
  // UseAppContainerProfile makes the reverse check.
  if (app_container_) return kBadParams;
  integrity_level_ = level;
  return kOk;
}

IntegrityLevel ConfigBase::GetIntegrityLevel() { return integrity_level_; }

void ConfigBase::SetPostStartIntegrityLevel(IntegrityLevel level) {
  delayed_integrity_level_ = level;
}

SandboxResult ConfigBase::SetLowboxSid(const wchar_t* sid) {
  if (GetWindowsBuild() < kBuild17763) return kUnsupported;
  if (app_container_) return kBadParams;
  PSID parsed = nullptr;
  // The conversion only proves that the string is a valid SID. The binary form is freed at once,
  // and the provider receives the string.
  if (!sid || !::ConvertStringSidToSidW(sid, &parsed)) return kBadLowboxSid;
  ::LocalFree(parsed);
  AppContainerProvider* provider = GetAppContainerProvider();
  if (!provider) return kUnsupported;
  std::shared_ptr<AppContainer> container = provider->CreateLowbox(sid);
  if (!container) return kBadLowboxSid;
  app_container_ = std::move(container);
  return kOk;
}

SandboxResult ConfigBase::SetMitigations(MitigationSet flags) {
  // The whole set is refused if it cannot be applied before the start, and the earlier flags
  // remain. SetPostStartMitigations does the same with its own test.
  if (!CanApplyBeforeStart(flags)) return kBadParams;
  mitigations_ = flags;
  return kOk;
}

MitigationSet ConfigBase::GetMitigations() { return mitigations_; }

SandboxResult ConfigBase::SetPostStartMitigations(MitigationSet flags) {
  if (!CanApplyAfterStart(flags)) return kBadParams;
  delayed_mitigations_ = flags;
  return kOk;
}

MitigationSet ConfigBase::GetPostStartMitigations() { return delayed_mitigations_; }
void ConfigBase::AddRandomRestrictingSid() { add_restricting_random_sid_ = true; }
void ConfigBase::LockDownDefaultDacl() { lockdown_default_dacl_ = true; }

SandboxResult ConfigBase::UseAppContainerProfile(const wchar_t* package_name) {
  if (GetWindowsBuild() < kBuild17763) return kUnsupported;
  // IL_DEFAULT doubles as "no level chosen", so setting the level to IL_LOW first blocks the
  // profile.
  if (app_container_ || integrity_level_ != IL_DEFAULT) return kBadParams;
  if (!package_name) return kBadParams;
  AppContainerProvider* provider = GetAppContainerProvider();
  std::shared_ptr<AppContainer> container =
      provider ? provider->CreateProfile(package_name, kAppContainerDisplayName) : nullptr;
  // A missing provider and a failed creation end alike. app_container_ stays empty, so the caller
  // may try again.
  if (!container) return kAppContainerFailed;
  app_container_ = std::move(container);
  return kOk;
}

AppContainer* ConfigBase::GetAppContainerObject() { return app_container_.get(); }

void ConfigBase::AddHandleToClose(CloseKind kind) {
  const auto index = static_cast<uint32_t>(kind);
  // Guards the array write below; the unsigned cast turns a negative value into a large one, which
  // fails the same test.
  CHECK(index < kCloseKindCount);
  handle_closer_enabled_ = true;
  close_kinds_[index] = true;
}

void ConfigBase::SetDisconnectCsrss() {
  is_csrss_connected_ = false;
  handle_closer_enabled_ = true;
  close_kinds_[static_cast<uint32_t>(CloseKind::kCsrssPort)] = true;
}

void ConfigBase::SetDesktopChoice(DesktopChoice desktop) { desktop_ = desktop; }
void ConfigBase::SetEnvironmentFiltering(bool filter) { filter_environment_ = filter; }
bool ConfigBase::IsEnvironmentFiltered() { return filter_environment_; }
void ConfigBase::SetZeroAppShim() { zero_app_shim_ = true; }

void ConfigBase::SetDaclAttributeCondition(const wchar_t* attribute_name) {
  // Null is ignored and does not clear a condition set earlier.
  if (attribute_name) dacl_attribute_condition_ = attribute_name;
}

// Repeated calls succeed without doing anything, so each launch of a shared configuration can call
// it. With no rules there is nothing to finish and policy_ stays null.
SandboxResult ConfigBase::Freeze() {
  if (configured_) return kOk;
  // On failure configured_ stays false and the compiler is kept, so the configuration does not
  // count as frozen.
  if (policy_ && compiler_ && !compiler_->Finish()) return kFreezeFailed;
  compiler_.reset();
  configured_ = true;
  return kOk;
}

// Looks up the rules for the tag and returns the action of the match. No policy, no rules for the
// tag, or any result other than kMatch yields kDeny with constant 0.
RuleVerdict ConfigBase::EvaluateRules(IpcTag tag, const ParamList* params) const {
  if (!policy_) return {};
  CHECK(static_cast<size_t>(tag) < kMaxServiceCount);
  const OpcodeList* list = policy_->List(tag);
  if (!list) return {};
  CHECK(params->count <= kMaxParams);
  // Every counted parameter must be valid, including those that no rule tests. A violation ends
  // the process instead of producing a denial.
  for (size_t i = 0; i < params->count; ++i) CHECK(params->parameters[i].IsValid());
  RuleEvaluator evaluator(list);
  if (evaluator.Evaluate(params->parameters, params->count) != kMatch) return {};
  return {evaluator.Action(), evaluator.Constant()};
}

bool ConfigBase::IsServiceUsed(IpcTag tag) const {
  CHECK(static_cast<size_t>(tag) < kMaxServiceCount);
  // These four tags are needed whatever the rules say; other tags count only once the policy has a
  // list for them.
  if (tag == IpcTag::kPing1 || tag == IpcTag::kNtOpenThread ||
      tag == IpcTag::kNtOpenProcessTokenEx || tag == IpcTag::kCreateThread) {
    return true;
  }
  return policy_ && policy_->List(tag) != nullptr;
}

}  // namespace sandbox
