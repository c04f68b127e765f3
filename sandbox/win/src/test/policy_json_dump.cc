// Writes the diagnostics documents of a few fixed configurations into the
// current directory, for a reader outside this program to judge.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/strings/string_util.h"
#include "sandbox/win/src/common/windows_version.h"
#include "sandbox/win/src/config/policy_diagnostic.h"
#include "sandbox/win/src/config/process_mitigations.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"

namespace {

bool Write(const std::string& name, sandbox::SandboxPolicyBase& policy) {
  sandbox::PolicyDiagnostic diagnostic(sandbox::TakePolicySnapshot(policy, 1234));
  const std::string json = base::WideToUTF8(diagnostic.JsonString());
  // Binary mode keeps the C runtime from turning line feeds into CR LF, so the file holds the
  // exact UTF-8 bytes.
  FILE* file = _wfopen(base::UTF8ToWide(name).c_str(), L"wb");
  if (!file) return false;
  const bool ok = std::fwrite(json.data(), 1, json.size(), file) == json.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also flushes, so a late write error is caught here.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int wmain() {
  // Fixed platform figures, so the documents do not depend on the host.
  sandbox::ScopedWindowsBuildForTesting build(19041);
  // Like the build override above, this has to stay in scope until the last document is written.
  sandbox::ScopedMitigationOptionsMaskForTesting mask(~0ull, ~0ull);
  sandbox::ConfigCache cache;
  // Failures are gathered with &=, which does not short-circuit: the later documents are still
  // written, and the exit code turns 1 at the end.
  bool ok = true;

  auto read_only = cache.NewPolicy("renderer");
  ok &= read_only->config()->AddFileRule(sandbox::FileAccess::kReadOnly, L"C:\\dir\\*") ==
        sandbox::kOk;
  ok &= read_only->FreezeConfig() == sandbox::kOk;
  ok &= Write("read_only.json", *read_only);

  auto no_rules = cache.NewPolicy("");
  ok &= no_rules->FreezeConfig() == sandbox::kOk;
  ok &= Write("no_rules.json", *no_rules);

  // One document per integrity level, IL_DEFAULT included. The remainders cycle the other two
  // levels within their ranges: i = 5 would give token level 5 and job level 1. These policies are
  // written without being frozen.
  for (uint32_t i = 0; i <= sandbox::IL_DEFAULT; ++i) {
    auto policy = cache.NewPolicy("");
    sandbox::ConfigBase* config = policy->config();
    ok &= config->SetTokenLevels(sandbox::USER_UNKNOWN, static_cast<sandbox::TokenLevel>(i % 7)) ==
          sandbox::kOk;
    config->SetJobLevel(static_cast<sandbox::JobLevel>(i % 4), 0);
    config->SetIntegrityLevel(static_cast<sandbox::IntegrityLevel>(i));
    ok &= Write("levels_" + std::to_string(i) + ".json", *policy);
  }

  auto settings = cache.NewPolicy("utility");
  sandbox::ConfigBase* config = settings->config();
  ok &= config->SetMitigations(sandbox::kForceRelocation | sandbox::kShadowStackOff |
                               sandbox::kKtmFilter) == sandbox::kOk;
  config->AddHandleToClose(sandbox::CloseKind::kDeviceApiFile);
  config->SetDisconnectCsrss();
  config->SetZeroAppShim();
  ok &= config->SetGdiInitFaking() == sandbox::kOk;
  // Has stars inside the pattern, where the rule in read_only.json has a single one at the end.
  ok &= config->AddFileRule(sandbox::FileAccess::kAnyAccess, L"\\??\\pipe\\a*b*c") == sandbox::kOk;
  // All settings and rules go in before this call, and the snapshot is taken after it.
  ok &= settings->FreezeConfig() == sandbox::kOk;
  ok &= Write("settings.json", *settings);
  return ok ? 0 : 1;
}
