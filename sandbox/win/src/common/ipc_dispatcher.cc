/*
 * Matches a child's requests to broker handlers and runs them. AddCall builds a table ordered by
 * tag. For each request HandleRequest makes a private copy, derives a signature from the
 * parameters in that copy, asks the dispatcher for the handler bound to the signature and turns
 * its result into the answer's outcome.
 */
#include "sandbox/win/src/common/ipc_dispatcher.h"

#include <algorithm>
#include <cstring>

namespace sandbox {

IpcCallSignature IpcCallSignature::Of(IpcTag tag, std::initializer_list<ParamType> types) {
  IpcCallSignature signature;
  signature.tag = tag;
  size_t i = 0;
  for (ParamType type : types) {
    if (i == kMaxIpcParams) break;
    signature.types[i++] = type;
  }
  return signature;
}

IpcCallSignature IpcCallSignature::Of(IpcTag tag, const IpcArgs& args) {
  IpcCallSignature signature;
  signature.tag = tag;
  for (size_t i = 0; i < args.count && i < kMaxIpcParams; ++i)
    signature.types[i] = args.args[i].type;
  return signature;
}

bool IpcCallSignature::operator==(const IpcCallSignature& other) const {
  // All nine slots are compared, so the parameter count takes part too: a two-parameter call
  // differs from a three-parameter one at index 2.
  return tag == other.tag && std::equal(std::begin(types), std::end(types), other.types);
}

Dispatcher::BoundHandler Dispatcher::FindHandler(const IpcCallSignature& signature) {
  return FindOwnCall(signature);
}

bool Dispatcher::RegisterInterceptions(InterceptionPlan*, IpcTag) { return false; }

void Dispatcher::AddCall(const IpcCallSignature& signature, Handler handler) {
  // upper_bound inserts behind entries of the same tag, so of two identical signatures the one
  // added first is found.
  auto position = std::upper_bound(
      calls_.begin(), calls_.end(), signature.tag,
      [](IpcTag tag, const RegisteredCall& call) { return tag < call.signature.tag; });
  calls_.insert(position, RegisteredCall{signature, handler});
}

Dispatcher::BoundHandler Dispatcher::FindOwnCall(const IpcCallSignature& signature) {
  auto first = std::lower_bound(
      calls_.begin(), calls_.end(), signature.tag,
      [](const RegisteredCall& call, IpcTag tag) { return call.signature.tag < tag; });
  for (auto it = first; it != calls_.end() && it->signature.tag == signature.tag; ++it) {
    if (it->signature == signature) return {this, it->handler};
  }
  return {};
}

void HandleRequest(uint8_t* channel, size_t channel_size, Dispatcher* dispatcher,
                   const ClientInfo& client, CallAnswer* answer) {
  *answer = CallAnswer();
  // Preset so that each early return below reports it, with the answer's tag still 0.
  answer->outcome = kBadIpc;
  // Large enough to live on the pool thread's stack rather than in any
  // object shared between calls.
  CrossCallParams params;
  if (!params.CopyValidated(channel, channel_size)) return;
  IpcArgs args;
  if (!ExtractParams(&params, &args)) return;
  const IpcTag tag = static_cast<IpcTag>(params.tag());
  const Dispatcher::BoundHandler handler = dispatcher->FindHandler(IpcCallSignature::Of(tag, args));
  if (!handler) return;

  answer->tag = params.tag();
  RequestContext context{tag, client, answer};
  // A false result discards whatever the handler already wrote to the answer; only the tag is put
  // back.
  if (!handler.Run(&context, &args)) {
    *answer = CallAnswer();
    answer->tag = params.tag();
    answer->outcome = kIpcFailed;
    return;
  }
  answer->outcome = kOk;
  if (answer->extended_count > 8) answer->extended_count = 8;
  // Writes from the channel's start, over the answer area at bytes 8 to 95, so an answer kept
  // there must be stored after this call.
  if (params.has_in_out()) std::memcpy(channel, params.data(), params.total_size());
}

}  // namespace sandbox
