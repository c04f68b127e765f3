/*
 * Unpacks a child's thread and token requests, runs the matching action and copies its status and
 * handle into the answer. The process acted on comes from the request context and not from an
 * argument, so a request cannot name another one. An action that fails still counts as answered,
 * and the handlers return true for it.
 */
#include "sandbox/win/src/broker/dispatch/process_thread_dispatcher.h"

#include "base/logging.h"
#include "sandbox/win/src/broker/broker_services.h"
#include "sandbox/win/src/broker/dispatch/process_thread_actions.h"

namespace sandbox {

ProcessThreadDispatcher::ProcessThreadDispatcher(BrokerDelegate* delegate) : delegate_(delegate) {
  constexpr ParamType U = kUint32Param, P = kPointerParam;
  AddCall(IpcCallSignature::Of(IpcTag::kNtOpenThread, {U, U}), &NtOpenThread);
  AddCall(IpcCallSignature::Of(IpcTag::kNtOpenProcessTokenEx, {U, U}), &NtOpenProcessTokenEx);
  // The stack size, start address and parameter travel as pointers to keep their full width; only
  // the flags are 32 bits.
  AddCall(IpcCallSignature::Of(IpcTag::kCreateThread, {P, P, P, U}), &CreateThread);
}

bool ProcessThreadDispatcher::RegisterInterceptions(InterceptionPlan*, IpcTag tag) {
  // This dispatcher patches nothing for its own three tags, so being asked to is a programming
  // error that stops the broker.
  CHECK(tag != IpcTag::kNtOpenThread && tag != IpcTag::kNtOpenProcessTokenEx &&
        tag != IpcTag::kCreateThread);
  return false;
}

bool ProcessThreadDispatcher::NtOpenThread(Dispatcher*, RequestContext* context, IpcArgs* args) {
  const ChildHandleResult result =
      OpenThreadForChild(context->client.process, context->client.process_id, args->args[0].number,
                         args->args[1].number);
  context->answer->status = result.status;
  context->answer->handle = result.child_handle;
  return true;
}

bool ProcessThreadDispatcher::NtOpenProcessTokenEx(Dispatcher*, RequestContext* context,
                                                   IpcArgs* args) {
  const ChildHandleResult result =
      OpenProcessTokenForChild(context->client.process, args->args[0].number, args->args[1].number);
  context->answer->status = result.status;
  context->answer->handle = result.child_handle;
  return true;
}

bool ProcessThreadDispatcher::CreateThread(Dispatcher* self, RequestContext* context,
                                           IpcArgs* args) {
  const uint64_t start_address = args->args[1].address;
  // A thread needs somewhere to start, so a zero address is rejected before anything is created.
  if (start_address == 0) return false;
  CreateThreadFailure failure = CreateThreadFailure::kNone;
  const ChildHandleResult result =
      CreateThreadForChild(context->client.process, args->args[0].address, start_address,
                           args->args[2].address, args->args[3].number, &failure);
  BrokerDelegate* const delegate = static_cast<ProcessThreadDispatcher*>(self)->delegate_;
  // The delegate is optional and hears only of failures, with the Windows error; the child gets
  // the same code.
  if (delegate && failure == CreateThreadFailure::kCreate) {
    delegate->OnCreateThreadActionCreateFailure(result.status);
  } else if (delegate && failure == CreateThreadFailure::kDuplicate) {
    delegate->OnCreateThreadActionDuplicateFailure(result.status);
  }
  context->answer->status = result.status;
  context->answer->handle = result.child_handle;
  return true;
}

}  // namespace sandbox
