/*
 * Routes each tag of one child through a table indexed by tag, which the constructor fills with
 * pointers to the sub-dispatchers it creates. File, win32k and section tags get an entry only when
 * the configuration uses them, while the thread and token tags always get one. FindHandler serves
 * calls and RegisterInterceptions plans patches, both through TargetOf, so a tag without an entry
 * ends in an empty handler or false. The two pings are answered here and have no table entry.
 */
#include "sandbox/win/src/broker/dispatch/top_level_dispatcher.h"

#include <windows.h>

#include <cstring>

#include "base/logging.h"
#include "sandbox/win/src/broker/dispatch/filesystem_dispatcher.h"
#include "sandbox/win/src/broker/dispatch/process_thread_dispatcher.h"
#include "sandbox/win/src/broker/dispatch/section_dispatcher.h"
#include "sandbox/win/src/broker/dispatch/win32k_lockdown_dispatcher.h"
#include "sandbox/win/src/config/config_base.h"

namespace sandbox {

TopLevelDispatcher::TopLevelDispatcher(ConfigBase* config, BrokerDelegate* delegate) {
  CHECK(config->IsConfigured());
  for (IpcTag tag : {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile, IpcTag::kNtSetInfoRename,
                     IpcTag::kNtQueryAttributesFile, IpcTag::kNtQueryFullAttributesFile}) {
    if (!config->IsServiceUsed(tag)) continue;
    // Created at the first used tag and shared by the rest; the table keeps a raw pointer that
    // this member owns.
    if (!filesystem_) filesystem_ = std::make_unique<FilesystemDispatcher>(config);
    ipc_targets_[static_cast<size_t>(tag)] = filesystem_.get();
  }
  process_thread_ = std::make_unique<ProcessThreadDispatcher>(delegate);
  for (IpcTag tag : {IpcTag::kNtOpenThread, IpcTag::kNtOpenProcessTokenEx, IpcTag::kCreateThread})
    ipc_targets_[static_cast<size_t>(tag)] = process_thread_.get();
  for (IpcTag tag : {IpcTag::kGdiDllInitialize, IpcTag::kGetStockObject, IpcTag::kRegisterClassW}) {
    if (!config->IsServiceUsed(tag)) continue;
    if (!win32k_lockdown_)
      win32k_lockdown_ = std::make_unique<Win32kLockdownDispatcher>(config->GetMitigations());
    ipc_targets_[static_cast<size_t>(tag)] = win32k_lockdown_.get();
  }
  if (config->IsServiceUsed(IpcTag::kNtCreateSection)) {
    section_ = std::make_unique<SectionDispatcher>();
    ipc_targets_[static_cast<size_t>(IpcTag::kNtCreateSection)] = section_.get();
  }
  AddCall(IpcCallSignature::Of(IpcTag::kPing1, {kUint32Param}), &Ping1);
  AddCall(IpcCallSignature::Of(IpcTag::kPing2, {kInOutParam}), &Ping2);
}

TopLevelDispatcher::~TopLevelDispatcher() = default;

Dispatcher* TopLevelDispatcher::TargetOf(IpcTag tag) const {
  const auto index = static_cast<size_t>(tag);
  // A tag at or past kMaxServiceCount gives null instead of a read beyond the table.
  return index < kMaxServiceCount ? ipc_targets_[index] : nullptr;
}

Dispatcher::BoundHandler TopLevelDispatcher::FindHandler(const IpcCallSignature& signature) {
  if (BoundHandler own = FindOwnCall(signature)) return own;
  Dispatcher* const target = TargetOf(signature.tag);
  return target ? target->FindHandler(signature) : BoundHandler{};
}

bool TopLevelDispatcher::RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) {
  // Pings need no patch, so true means success with nothing planned.
  if (tag == IpcTag::kPing1 || tag == IpcTag::kPing2) return true;
  Dispatcher* const target = TargetOf(tag);
  return target && target->RegisterInterceptions(plan, tag);
}

bool TopLevelDispatcher::Ping1(Dispatcher*, RequestContext* context, IpcArgs* args) {
  CallAnswer* const answer = context->answer;
  answer->extended_count = 2;
  answer->extended[0] = ::GetTickCount();
  // Widened before doubling, so 0x80000000 gives 0x100000000 instead of wrapping to 0.
  answer->extended[1] = uint64_t{args->args[0].number} * 2;
  return true;
}

bool TopLevelDispatcher::Ping2(Dispatcher*, RequestContext*, IpcArgs* args) {
  IpcArg& buffer = args->args[0];
  // Exactly four bytes are read and written back below, so any other size is refused.
  if (buffer.size != sizeof(uint32_t)) return false;
  uint32_t value = 0;
  std::memcpy(&value, buffer.buffer, sizeof(value));
  value *= 3;
  std::memcpy(buffer.buffer, &value, sizeof(value));
  return true;
}

}  // namespace sandbox
