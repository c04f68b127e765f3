/*
 * Reports a sandbox policy as JSON text in two stages. TakePolicySnapshot gathers the settings,
 * SID texts and a copy of the rule block from the live policy, and RenderPolicyJson later works
 * from that snapshot alone. PolicyDiagnostic owns a snapshot and renders it on the first request
 * for the text. Rule opcodes become readable expressions through RenderRules, which joins the
 * conditions and the action of each rule.
 */
#include "sandbox/win/src/config/policy_diagnostic.h"

#include <windows.h>

#include <sddl.h>

#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/config/json_writer.h"
#include "sandbox/win/src/config/sandbox_policy_base.h"

namespace sandbox {

namespace {

constexpr int kMaxJsonDepth = 200;

// A null SID or a failed conversion gives an empty string. The system allocates the text, so it is
// copied and then released with LocalFree.
std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return std::wstring();
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// A SID that cannot be converted still adds an empty string, so the result has one text per list
// item. A null list gives no texts.
std::vector<std::wstring> SidTexts(const CapabilityList* list) {
  std::vector<std::wstring> texts;
  if (!list) return texts;
  for (size_t i = 0; i < list->count; ++i) texts.push_back(SidText(list->items[i].Sid));
  return texts;
}

// The level is the index into the table, so the names must stay in the enumeration's order. The
// CHECK stops a value past the end from reading outside the table.
const char* LockdownLevelName(TokenLevel level) {
  static constexpr const char* kNames[] = {
      "Lockdown", "Limited", "Interactive", "Restricted Non Admin", "Restricted Same Access",
      "None",     "Unknown"};
  CHECK(level <= USER_UNKNOWN);
  return kNames[level];
}

const char* JobLevelName(JobLevel level) {
  static constexpr const char* kNames[] = {"Lockdown", "Limited User", "Interactive",
                                           "Unprotected"};
  // As an unsigned number, a negative level becomes large and fails the CHECK too.
  const auto index = static_cast<uint32_t>(level);
  CHECK(index <= static_cast<uint32_t>(JobLevel::kUnprotected));
  return kNames[index];
}

const char* IntegrityLevelName(IntegrityLevel level) {
  static constexpr const char* kNames[] = {"S-1-16-16384 System", "S-1-16-12288 High",
                                           "S-1-16-8192 Medium",  "S-1-16-6144 Medium Low",
                                           "S-1-16-4096 Low",     "S-1-16-2048 Below Low",
                                           "S-1-16-0 Untrusted",  "Default"};
  CHECK(level <= IL_DEFAULT);
  return kNames[level];
}

// Indexed by close kind, in step with the snapshot's close_kinds.
constexpr const char* kCloseKindNames[kCloseKindCount] = {
    "*\\windows_shell_global_counters", "\\Device\\DeviceApi", "\\Device\\KsecDD", "ALPC Port"};

// Parameters appear by index and numbers in hexadecimal without a prefix: an and-test of parameter
// 1 with 0x10 reads "p[1] & 10". Only the low 32 bits of the operand are shown.
std::string RenderCondition(const RuleOpcode& opcode) {
  std::string text;
  switch (opcode.id) {
    case kNumberEquals:
      text = base::StringPrintf("p[%d] == %x", opcode.param_index,
                                static_cast<uint32_t>(opcode.args[0]));
      break;
    case kNumberAnd:
      text = base::StringPrintf("p[%d] & %x", opcode.param_index,
                                static_cast<uint32_t>(opcode.args[0]));
      break;
    case kStringMatch: {
      const int32_t start = opcode.StartPosition();
      const char* kind;
      // Position 0 anchors the pattern at the start, where the exact flag separates a full match
      // from a prefix. Any negative position reads as a scan, so the order of these tests matters.
      if (start == 0) {
        kind = opcode.IsExact() ? "exact" : "prefix";
      } else if (start < 0) {
        kind = "scan";
      } else if (start == kStartAtEnd) {
        kind = "ends";
      } else {
        kind = "unknown";
      }
      const std::string pattern =
          base::WideToUTF8(std::wstring_view(opcode.PatternText(), opcode.PatternLength()));
      text = base::StringPrintf("%s(p[%d], '%s')", kind, opcode.param_index, pattern.c_str());
      break;
    }
    default:
      // Returns at once, so an unknown opcode is shown without its negation.
      return "Unknown";
  }
  if (opcode.options & kOptNegate) return "!(" + text + ")";
  return text;
}

std::string RenderAction(const RuleOpcode& opcode) {
  const uint32_t action = opcode.ActionValue();
  const char* name = VerdictName(action);
  // An action without a known name ends the process instead of producing a misleading report.
  CHECK(name);
  if (action == kReturnConst) {
    // Sixteen upper-case digits, as the system's "%p" writes a pointer.
    return base::StringPrintf("%s %016llX", name,
                              static_cast<unsigned long long>(opcode.Constant()));
  }
  return name;
}

}  // namespace

std::vector<std::string> RenderRules(const OpcodeList& list) {
  std::vector<std::string> rules;
  std::string rule;
  const RuleOpcode* opcodes = list.opcodes();
  // Text collects in rule until an action opcode closes it. Conditions A, marked with kOptOr, and
  // B followed by an action give "A || B -> action"; an action with no conditions before it stands
  // alone.
  for (uint64_t i = 0; i < list.count; ++i) {
    const RuleOpcode& opcode = opcodes[i];
    if (opcode.id == kAction) {
      rule += RenderAction(opcode);
      rules.push_back(std::move(rule));
      rule.clear();
      continue;
    }
    rule += RenderCondition(opcode);
    // The condition right before an action gets the arrow, whatever its own kOptOr flag says.
    const bool last_condition = (i + 1 < list.count && opcodes[i + 1].id == kAction);
    if (last_condition) {
      rule += " -> ";
    } else {
      rule += (opcode.options & kOptOr) ? " || " : " && ";
    }
  }
  // Conditions that no action follows are still reported, with their trailing " && " or " || ".
  if (!rule.empty()) rules.push_back(std::move(rule));
  return rules;
}

PolicySnapshot TakePolicySnapshot(SandboxPolicyBase& policy, uint32_t process_id) {
  ConfigBase* config = policy.config();
  PolicySnapshot snapshot;
  snapshot.process_id = process_id;
  snapshot.tag = policy.tag();
  snapshot.lockdown_level = config->GetLockdownTokenLevel();
  snapshot.job_level = config->GetJobLevel();
  snapshot.desired_integrity_level = config->GetIntegrityLevel();
  snapshot.desired_mitigations = config->GetMitigations();
  // This value and the component filter are computed from the desired mitigations, not queried
  // from the process.
  snapshot.platform_mitigations = ToCreationPolicy(snapshot.desired_mitigations);
  snapshot.component_filters = ToComponentFilter(snapshot.desired_mitigations);
  // The local shared pointer keeps the container alive while its SIDs are turned into text.
  if (std::shared_ptr<AppContainer> container = config->app_container()) {
    snapshot.has_app_container = true;
    snapshot.app_container_type = container->GetAppContainerType();
    if (const SECURITY_CAPABILITIES* security = container->GetSecurityCapabilities()) {
      snapshot.app_container_sid = SidText(security->AppContainerSid);
    }
    snapshot.capabilities = SidTexts(container->GetCapabilities());
    snapshot.initial_capabilities = SidTexts(container->GetImpersonationCapabilities());
  }
  // The snapshot owns its copy of the rules, which must be read through RebasedList. With no
  // policy block, rules stays null.
  if (const PolicyBlock* block = config->policy()) {
    snapshot.rules = std::make_unique<PolicyBlock>();
    CopyPolicyBlockRebased(*block, snapshot.rules.get());
  }
  snapshot.is_csrss_connected = config->is_csrss_connected();
  snapshot.zero_app_shim = config->zero_app_shim();
  snapshot.handle_closer_enabled = config->handle_closer_enabled();
  snapshot.close_kinds = config->close_kinds();
  return snapshot;
}

// Members are written in the order they are set, so moving a Set call changes the output.
std::string RenderPolicyJson(const PolicySnapshot& snapshot) {
  JsonValue root = JsonValue::Object();
  root.Set("processId", JsonValue::Integer(snapshot.process_id));
  root.Set("tag", JsonValue::String(base::WideToUTF8(base::UTF8ToWide(snapshot.tag))));
  root.Set("lockdownLevel", JsonValue::String(LockdownLevelName(snapshot.lockdown_level)));
  root.Set("jobLevel", JsonValue::String(JobLevelName(snapshot.job_level)));
  root.Set("desiredIntegrityLevel",
           JsonValue::String(IntegrityLevelName(snapshot.desired_integrity_level)));
  root.Set("desiredMitigations",
           JsonValue::String(base::StringPrintf(
               "%016llx", static_cast<unsigned long long>(snapshot.desired_mitigations))));
  const CreationPolicy& platform = snapshot.platform_mitigations;
  root.Set(
      "platformMitigations",
      JsonValue::String(
          platform.size == 16
              ? base::StringPrintf("%016llx%016llx", static_cast<unsigned long long>(platform.p1),
                                   static_cast<unsigned long long>(platform.p2))
              : base::StringPrintf("%016llx", static_cast<unsigned long long>(platform.p1))));
  root.Set("componentFilters",
           JsonValue::String(base::StringPrintf(
               "%08lx", static_cast<unsigned long>(snapshot.component_filters))));
  if (snapshot.has_app_container) {
    root.Set("appContainerSid", JsonValue::String(base::WideToUTF8(snapshot.app_container_sid)));
    const auto add_list = [&root](const char* key, const std::vector<std::wstring>& sids) {
      // An empty list leaves its key out instead of writing an empty array.
      if (sids.empty()) return;
      JsonValue& array = root.Set(key, JsonValue::Array());
      for (const std::wstring& sid : sids) array.Append(JsonValue::String(base::WideToUTF8(sid)));
    };
    add_list("appContainerCapabilities", snapshot.capabilities);
    add_list("appContainerInitialCapabilities", snapshot.initial_capabilities);
    if (snapshot.app_container_type == AppContainerType::kLowbox) {
      root.Set("lowboxSid", JsonValue::String(base::WideToUTF8(snapshot.app_container_sid)));
    }
  }
  // This reference points into root's member vector, so nothing may be set on root until the rules
  // are filled in. With no rules the key still appears, as an empty object.
  JsonValue& rules = root.Set("policyRules", JsonValue::Object());
  if (snapshot.rules) {
    for (size_t tag = 0; tag < kMaxServiceCount; ++tag) {
      const OpcodeList* list = RebasedList(*snapshot.rules, static_cast<IpcTag>(tag));
      // Services without a rule list get no key.
      if (!list) continue;
      JsonValue& texts = rules.Set(IpcTagName(static_cast<IpcTag>(tag)), JsonValue::Array());
      for (std::string& text : RenderRules(*list)) texts.Append(JsonValue::String(std::move(text)));
    }
  }
  // The key names the disconnection, so a connected process reads "disabled".
  root.Set("disconnectCsrss",
           JsonValue::String(snapshot.is_csrss_connected ? "disabled" : "enabled"));
  root.Set("zeroAppShim", JsonValue::Bool(snapshot.zero_app_shim));
  // With the closer enabled the array is present even if no kind is selected; otherwise the key is
  // absent.
  if (snapshot.handle_closer_enabled) {
    JsonValue& handles = root.Set("handlesToClose", JsonValue::Array());
    for (uint32_t kind = 0; kind < kCloseKindCount; ++kind) {
      if (snapshot.close_kinds[kind]) handles.Append(JsonValue::String(kCloseKindNames[kind]));
    }
  }
  std::optional<std::string> json_string = WriteJson(root, kMaxJsonDepth);
  // The deepest container is a service's rule array, at depth 2 under root and policyRules, far
  // below the limit of 200.
  CHECK(json_string);
  return std::move(*json_string);
}

PolicyDiagnostic::PolicyDiagnostic(PolicySnapshot snapshot) : snapshot_(std::move(snapshot)) {}
PolicyDiagnostic::~PolicyDiagnostic() = default;

// The text is rendered once and cached, so later calls return the same pointer. It belongs to this
// object and is valid only while the object lives.
const wchar_t* PolicyDiagnostic::JsonString() {
  if (!json_) json_ = base::UTF8ToWide(RenderPolicyJson(snapshot_));
  return json_->c_str();
}

void* PolicyDiagnostic::ScalarDeletingDestructor(unsigned int flags) {
  // Bit 0 asks for deletion, so the object must have been created with new. After that the caller
  // must not use the returned pointer.
  if (flags & 1) delete this;
  return this;
}

}  // namespace sandbox
