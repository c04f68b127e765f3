// The brokered file calls: each request is checked against the child's file
// rules before the broker touches the file system for it.
#ifndef SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_DISPATCHER_H_
#define SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_DISPATCHER_H_

#include "sandbox/win/src/common/ipc_dispatcher.h"

namespace sandbox {

class ConfigBase;

class FilesystemDispatcher final : public Dispatcher {
 public:
  // CONFIG is frozen and outlives the dispatcher.
  explicit FilesystemDispatcher(const ConfigBase* config);

  bool RegisterInterceptions(InterceptionPlan* plan, IpcTag tag) override;
  const ConfigBase* config() const { return config_; }

 private:
  static bool NtCreateFile(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool NtOpenFile(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool NtQueryAttributesFile(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool NtQueryFullAttributesFile(Dispatcher* self, RequestContext* context, IpcArgs* args);
  static bool NtSetInformationFile(Dispatcher* self, RequestContext* context, IpcArgs* args);

  const ConfigBase* const config_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_DISPATCH_FILESYSTEM_DISPATCHER_H_
