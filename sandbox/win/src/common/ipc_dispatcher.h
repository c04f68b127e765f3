// The broker's table of brokered calls: a request is served only by a handler
// registered for its tag and its exact list of parameter types.
#ifndef SANDBOX_WIN_SRC_COMMON_IPC_DISPATCHER_H_
#define SANDBOX_WIN_SRC_COMMON_IPC_DISPATCHER_H_

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sandbox/win/src/common/crosscall_params.h"
#include "sandbox/win/src/common/ipc_layout.h"
#include "sandbox/win/src/common/ipc_tags.h"
#include "sandbox/win/src/common/policy_engine.h"

namespace sandbox {

class InterceptionPlan;

// Handed to every handler. The process handle belongs to the IPC server.
struct ClientInfo {
  void* process = nullptr;
  uint32_t process_id = 0;
};

struct RequestContext {
  IpcTag tag = IpcTag::kUnused;
  ClientInfo client;
  CallAnswer* answer = nullptr;
};

struct IpcCallSignature {
  IpcTag tag = IpcTag::kUnused;
  ParamType types[kMaxIpcParams] = {};  // unused slots kInvalidParam

  static IpcCallSignature Of(IpcTag tag, std::initializer_list<ParamType> types);
  static IpcCallSignature Of(IpcTag tag, const IpcArgs& args);
  bool operator==(const IpcCallSignature& other) const;
};

class Dispatcher {
 public:
  // Returns false for a malformed request (the server answers kIpcFailed);
  // failures of the brokered operation itself go into the answer.
  using Handler = bool (*)(Dispatcher* self, RequestContext* context, IpcArgs* args);

  struct BoundHandler {
    Dispatcher* dispatcher = nullptr;
    Handler handler = nullptr;
    explicit operator bool() const { return handler != nullptr; }
    bool Run(RequestContext* context, IpcArgs* args) const {
      return handler(dispatcher, context, args);
    }
  };

  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Called concurrently from pool threads; the table is read-only by then.
  virtual BoundHandler FindHandler(const IpcCallSignature& signature);
  virtual bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag);
  virtual ~Dispatcher() = default;

 protected:
  void AddCall(const IpcCallSignature& signature, Handler handler);
  // Exact matches of this dispatcher's own table only.
  BoundHandler FindOwnCall(const IpcCallSignature& signature);

 private:
  struct RegisteredCall {
    IpcCallSignature signature;
    Handler handler;
  };
  std::vector<RegisteredCall> calls_;  // sorted by tag
};

// Serves one request from CHANNEL: copies and validates it, finds the
// handler and fills ANSWER. A request whose in/out flag is set gets the
// handler's in/out buffers copied back into CHANNEL. Never trusts CHANNEL
// after the copy.
void HandleRequest(uint8_t* channel, size_t channel_size, Dispatcher* dispatcher,
                   const ClientInfo& client, CallAnswer* answer);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_COMMON_IPC_DISPATCHER_H_
