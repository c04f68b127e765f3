/*
 * Turns a policy into the startup information and attribute list with which one child is created.
 * Build first gathers each setting in a member, then counts the attributes needed, creates a list
 * of that size and adds them one by one. The list stores pointers to those members, not copies, so
 * the object must stay alive and unchanged until the child has been created. A child that needs no
 * attribute gets no list at all, and the first step that fails ends the build.
 */
#include "sandbox/win/src/broker/startup_information.h"

#include <algorithm>

#include "base/logging.h"
#include "base/win/scoped_attribute_list.h"
#include "base/win/scoped_handle.h"
#include "sandbox/win/src/common/app_container.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/environment_filter.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"

namespace sandbox {
namespace {

// Not every header set names these.
constexpr DWORD_PTR kComponentFilterAttribute = 0x2001A;
constexpr DWORD kChildProcessRestricted = 1;
constexpr DWORD kAllApplicationPackagesOptOut = 1;

// Windows refuses a handle list with duplicates, and stdout and stderr are often one handle: if
// both are 0x54, the list gets a single entry. Unusable handles are dropped for the same reason.
void AddUniqueHandle(std::vector<HANDLE>& handles, HANDLE handle) {
  if (!base::win::HandleTraits::IsHandleValid(handle)) return;
  if (std::find(handles.begin(), handles.end(), handle) == handles.end()) {
    handles.push_back(handle);
  }
}

HANDLE StandardHandleOrNull(HANDLE handle) {
  return base::win::HandleTraits::IsHandleValid(handle) ? handle : nullptr;
}

}  // namespace

// The size is that of the extended structure, which tells Windows that an attribute list pointer
// follows the plain part.
StartupInformation::StartupInformation() { startup_.StartupInfo.cb = sizeof(startup_); }

StartupInformation::~StartupInformation() = default;

// Meant to run once per object, since values gathered by an earlier call are not cleared. The
// result alone tells success: *last_error can hold an error even when kOk is returned, as happens
// when component filters are not supported.
SandboxResult StartupInformation::Build(SandboxPolicyBase& policy, const std::wstring& desktop,
                                        HANDLE job, uint32_t build, DWORD* last_error) {
  ConfigBase* const config_base = policy.config();
  STARTUPINFOW& info = startup_.StartupInfo;
  // Always named: without them Wine gives the child the broker's own
  // standard handles, and an invalid one (the value of the current-process
  // pseudo handle) becomes a full-access handle to the broker.
  info.dwFlags |= STARTF_FORCEOFFFEEDBACK | STARTF_USESTDHANDLES;
  // The child never gets a standard input.
  info.hStdInput = nullptr;
  info.hStdOutput = StandardHandleOrNull(policy.stdout_handle());
  info.hStdError = StandardHandleOrNull(policy.stderr_handle());
  if (!desktop.empty()) {
    // lpDesktop keeps only a pointer, and a non-const one, so the name is copied into a member
    // that lives as long as the structure.
    desktop_ = desktop;
    info.lpDesktop = desktop_.data();
  }

  mitigations_ = ToCreationPolicy(config_base->GetMitigations());
  component_filter_ = ToComponentFilter(config_base->GetMitigations());
  if (config_base->IsEnvironmentFiltered()) {
    environment_ = FilteredEnvironment(last_error);
    // The child cannot be created without the environment it is to get.
    if (!environment_) return kProcessCreateFailed;
  }

  const JobLevel job_level = config_base->GetJobLevel();
  // The restriction needs both a new enough build and one of the two job levels; in other cases
  // the value stays 0 and no attribute is added.
  if (build >= kBuild10586 &&
      (job_level == JobLevel::kLockdown || job_level == JobLevel::kLimitedUser)) {
    child_process_policy_ = kChildProcessRestricted;
  }

  // Naming a standard handle in the startup information does not make it inheritable through a
  // handle list, so the output handles must be listed along with the shared ones and the DLL
  // sections.
  AddUniqueHandle(inherited_handles_, policy.stdout_handle());
  AddUniqueHandle(inherited_handles_, policy.stderr_handle());
  for (HANDLE handle : policy.handles_to_share()) AddUniqueHandle(inherited_handles_, handle);
  for (const base::win::ScopedHandle& section : config_base->dll_sections()) {
    AddUniqueHandle(inherited_handles_, section.Get());
  }

  AppContainer* const container = config_base->GetAppContainerObject();
  if (container && container->GetAppContainerType() != AppContainerType::kLowbox) {
    CHECK(config_base->is_csrss_connected() ||
          config_base->GetLockdownTokenLevel() == USER_LOCKDOWN)
        << "CSRSS must be connected to use a privileged AppContainer sandbox.";
    if (container->GetEnableLowPrivilegeAppContainer()) {
      all_application_packages_policy_ = kAllApplicationPackagesOptOut;
    }
    // This copies the structure but not the SIDs it points to, so the container must outlive the
    // creation of the child.
    security_capabilities_ = *container->GetSecurityCapabilities();
    has_security_capabilities_ = true;
  }
  // Kept in a member because the attribute list will point at it, and the parameter is gone when
  // Build returns.
  job_ = job;

  const bool has_mitigations = mitigations_.p1 || mitigations_.p2;
  // Counts attributes, not values: a child with mitigations, three handles and a job needs 1 + 1 +
  // 1 = 3. The number sizes the list and is then counted down as each attribute is added.
  DWORD expected_attributes =
      (has_mitigations ? 1 : 0) + (component_filter_ ? 1 : 0) + (child_process_policy_ ? 1 : 0) +
      (inherited_handles_.empty() ? 0 : 1) + (job_ ? 1 : 0) + (has_security_capabilities_ ? 1 : 0) +
      (all_application_packages_policy_ ? 1 : 0);
  // Without a list, has_attribute_list() stays false, which lets a caller tell the two cases
  // apart.
  if (expected_attributes == 0) return kOk;

  base::win::AttributeListFailure failure;
  attribute_list_ = base::win::CreateAttributeList(expected_attributes, &failure);
  if (!attribute_list_.is_valid()) {
    *last_error = failure.error;
    return kAttributeListFailed;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST const list = attribute_list_.Get();
  startup_.lpAttributeList = list;

  // Adds one attribute and counts it as done. On failure the count is left alone and the Windows
  // error is stored, which the component filter step reads.
  auto update = [&](DWORD_PTR attribute, void* value, size_t value_size) {
    if (!::UpdateProcThreadAttribute(list, 0, attribute, value, value_size, nullptr, nullptr)) {
      *last_error = ::GetLastError();
      return false;
    }
    --expected_attributes;
    return true;
  };

  if (has_mitigations &&
      !update(PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &mitigations_.p1, mitigations_.size)) {
    return kAttributeListFailed;
  }
  if (component_filter_) {
    if (!update(kComponentFilterAttribute, &component_filter_, sizeof(component_filter_))) {
      // Systems without component filters refuse the attribute.
      if (*last_error != ERROR_NOT_SUPPORTED) return kAttributeListFailed;
      // The failed update did not count this attribute down, so it is done here; otherwise the
      // final check would stop the broker on such systems.
      --expected_attributes;
    }
  }
  if (child_process_policy_ && !update(PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY,
                                       &child_process_policy_, sizeof(child_process_policy_))) {
    return kAttributeListFailed;
  }
  if (!inherited_handles_.empty()) {
    // The size is in bytes: three handles take 24 on 64-bit Windows. The vector must not grow
    // afterwards, as that could move the array the list points at.
    if (!update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_handles_.data(),
                inherited_handles_.size() * sizeof(HANDLE))) {
      return kAttributeListFailed;
    }
  }
  // With the job in the list, the child belongs to it from the moment it is created.
  if (job_ && !update(PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof(job_))) {
    return kAttributeListFailed;
  }
  if (has_security_capabilities_ &&
      !update(PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &security_capabilities_,
              sizeof(security_capabilities_))) {
    return kAttributeListFailed;
  }
  if (all_application_packages_policy_ &&
      !update(PROC_THREAD_ATTRIBUTE_ALL_APPLICATION_PACKAGES_POLICY,
              &all_application_packages_policy_, sizeof(all_application_packages_policy_))) {
    return kAttributeListFailed;
  }
  // Holds only if every counted attribute was added or skipped on purpose, so a new attribute
  // needs both a term in the count and a step here.
  CHECK(expected_attributes == 0);
  return kOk;
}

}  // namespace sandbox
