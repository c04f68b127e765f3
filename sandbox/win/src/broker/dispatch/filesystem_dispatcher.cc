/*
 * Answers a child's brokered calls to create, open, query and rename files. The constructor ties
 * each IPC tag and parameter list to a static handler, which reads its arguments by position and
 * asks FileRuleAllows about the name the child sent before any file system call is made. The same
 * rule then travels into the action as a callback, so that the name of the opened object is judged
 * as well. A handler returns false for arguments it cannot accept, and true once the answer holds
 * a status, even a refusal.
 */
#include "sandbox/win/src/broker/dispatch/filesystem_dispatcher.h"

#include <cstring>

#include "sandbox/win/src/broker/dispatch/filesystem_actions.h"
#include "sandbox/win/src/common/interception.h"
#include "sandbox/win/src/config/filesystem_policy.h"

namespace sandbox {
namespace {

// Handlers are static and get the base class, so the config is reached by a downcast; that holds
// because only this class registers them.
const ConfigBase& ConfigOf(Dispatcher* self) {
  return *static_cast<FilesystemDispatcher*>(self)->config();
}

// Callers still return true after this: a refusal is a finished answer.
void Deny(RequestContext* context) { context->answer->status = kStatusAccessDenied; }

// The request's own rule, asked again of the name the opened object has.
FinalNameCheck FinalNameRule(const ConfigBase& config, IpcTag tag, uint32_t access,
                             uint32_t open_only) {
  // The config is captured by reference and must outlive the callback; the other values are
  // copied.
  return [&config, tag, access, open_only](const std::wstring& final_name) {
    return FileRuleAllows(config, tag, final_name, access, open_only);
  };
}

// Shared by NtCreateFile and NtOpenFile once the arguments are read.
bool CreateOrOpen(Dispatcher* self, RequestContext* context, const FileCreateRequest& request) {
  // The options are checked on their own because FileRuleAllows is never given them.
  if (!AreFileOptionsAllowed(request.options)) {
    Deny(context);
    return true;
  }
  const ConfigBase& config = ConfigOf(self);
  const IpcTag tag = context->tag;
  // One value serves both rule checks, so the sent name and the final name are judged on the same
  // terms.
  const uint32_t open_only = OpenOnlyFlag(tag, request.disposition);
  if (!FileRuleAllows(config, tag, request.name, request.desired_access, open_only)) {
    Deny(context);
    return true;
  }
  const FileCreateResult result =
      CreateFileForChild(context->client.process, request,
                         FinalNameRule(config, tag, request.desired_access, open_only));
  CallAnswer* const answer = context->answer;
  // The handle stays 0 unless it reached the child. The extended value is the information field of
  // the I/O status, for example 2 when the call created the file.
  answer->status = result.status;
  answer->handle = result.child_handle;
  answer->extended_count = 1;
  answer->extended[0] = result.information;
  return true;
}

bool Query(Dispatcher* self, RequestContext* context, IpcArgs* args, bool full) {
  IpcArg& out = args->args[2];
  // The size must match exactly, since the action fills the buffer by a fixed layout: 56 bytes for
  // the full form, 40 for the basic one.
  if (out.size != (full ? kNetworkOpenInformationSize : kBasicInformationSize)) return false;
  const std::wstring& name = args->args[0].text;
  const ConfigBase& config = ConfigOf(self);
  // A query asks for no access bits, so the rule is put with access 0 and as open only.
  if (!FileRuleAllows(config, context->tag, name, 0, 1)) {
    Deny(context);
    return true;
  }
  context->answer->status = QueryAttributesForChild(
      name, args->args[1].number, full, FinalNameRule(config, context->tag, 0, 1), out.buffer);
  return true;
}

}  // namespace

FilesystemDispatcher::FilesystemDispatcher(const ConfigBase* config) : config_(config) {
  constexpr ParamType S = kWideStringParam, U = kUint32Param, P = kPointerParam, B = kInOutParam;
  // The order of each list is the index the handler uses, so the two change together: here 0 is
  // the name, 2 the access and 6 the options.
  AddCall(IpcCallSignature::Of(IpcTag::kNtCreateFile, {S, U, U, U, U, U, U}), &NtCreateFile);
  AddCall(IpcCallSignature::Of(IpcTag::kNtOpenFile, {S, U, U, U, U}), &NtOpenFile);
  AddCall(IpcCallSignature::Of(IpcTag::kNtQueryAttributesFile, {S, U, B}), &NtQueryAttributesFile);
  AddCall(IpcCallSignature::Of(IpcTag::kNtQueryFullAttributesFile, {S, U, B}),
          &NtQueryFullAttributesFile);
  // The child's file handle value comes first, then the status block and the rename record as
  // in-out buffers.
  AddCall(IpcCallSignature::Of(IpcTag::kNtSetInfoRename, {P, B, B, U, U}), &NtSetInformationFile);
}

bool FilesystemDispatcher::RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) {
  struct Interception {
    IpcTag tag;
    const char* function;
    InterceptorId id;
  };
  static constexpr Interception kInterceptions[] = {
      {IpcTag::kNtCreateFile, "NtCreateFile", kCreateFileId},
      {IpcTag::kNtOpenFile, "NtOpenFile", kOpenFileId},
      {IpcTag::kNtQueryAttributesFile, "NtQueryAttributesFile", kQueryAttributesFileId},
      {IpcTag::kNtQueryFullAttributesFile, "NtQueryFullAttributesFile", kQueryFullAttributesFileId},
      {IpcTag::kNtSetInfoRename, "NtSetInformationFile", kSetInformationFileId},
  };
  // A tag without a row here installs nothing and yields false.
  for (const Interception& interception : kInterceptions) {
    if (interception.tag == tag) {
      return plan->AddStubPatch(L"ntdll.dll", interception.function, kServiceStubPatch,
                                interception.id);
    }
  }
  return false;
}

bool FilesystemDispatcher::NtCreateFile(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  FileCreateRequest request;
  request.name = args->args[0].text;
  request.object_attributes = args->args[1].number;
  request.desired_access = args->args[2].number;
  request.file_attributes = args->args[3].number;
  request.share_access = args->args[4].number;
  request.disposition = args->args[5].number;
  request.options = args->args[6].number;
  return CreateOrOpen(self, context, request);
}

bool FilesystemDispatcher::NtOpenFile(Dispatcher* self, RequestContext* context, IpcArgs* args) {
  FileCreateRequest request;
  request.name = args->args[0].text;
  request.object_attributes = args->args[1].number;
  request.desired_access = args->args[2].number;
  request.share_access = args->args[3].number;
  // An open carries neither disposition nor file attributes: the first is fixed here so that
  // nothing can be created, the second stays 0. The share access therefore sits at index 3, not 4
  // as in a create.
  request.disposition = kFileOpenDisposition;
  request.options = args->args[4].number;
  return CreateOrOpen(self, context, request);
}

bool FilesystemDispatcher::NtQueryAttributesFile(Dispatcher* self, RequestContext* context,
                                                 IpcArgs* args) {
  return Query(self, context, args, false);
}

bool FilesystemDispatcher::NtQueryFullAttributesFile(Dispatcher* self, RequestContext* context,
                                                     IpcArgs* args) {
  return Query(self, context, args, true);
}

bool FilesystemDispatcher::NtSetInformationFile(Dispatcher* self, RequestContext* context,
                                                IpcArgs* args) {
  IpcArg& io_status = args->args[1];
  IpcArg& info = args->args[2];
  // Checked before any work because 16 bytes are copied over this buffer at the end.
  if (io_status.size != kIoStatusBlockSize) return false;
  const std::optional<std::wstring> target =
      RenameTargetName(info.buffer, info.size, args->args[3].number, args->args[4].number);
  if (!target) return false;
  const ConfigBase& config = ConfigOf(self);
  const IpcTag tag = context->tag;
  // This judges the target as the child spelled it; RenameForChild asks again with the final name
  // of the target's directory.
  if (!FileRuleAllows(config, tag, *target, 0, 1)) {
    Deny(context);
    return true;
  }
  // Stays zero when RenameForChild refuses before the rename itself, and the child then gets zeros
  // back.
  uint64_t io[2] = {};
  CallAnswer* const answer = context->answer;
  // The file leaves its name: the rules must let the child delete it there.
  answer->status = RenameForChild(
      context->client.process, args->args[0].address, info.buffer, info.size, *target,
      FinalNameRule(config, IpcTag::kNtOpenFile, DELETE, 1), FinalNameRule(config, tag, 0, 1), io);
  std::memcpy(io_status.buffer, io, sizeof(io));
  answer->extended_count = 2;
  answer->extended[0] = io[0];
  answer->extended[1] = io[1];
  return true;
}

}  // namespace sandbox
