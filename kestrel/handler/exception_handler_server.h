// The crash handler's pipe server: clients register over a named pipe, and
// the server waits on each client's events and process in the system thread
// pool, calling its delegate when a client asks for a dump.
#ifndef KESTREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
#define KESTREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/win/scoped_handle.h"
#include "kestrel/util/initial_client_data.h"
#include "kestrel/util/registration_protocol.h"

namespace kestrel {

namespace internal {
class ClientData;
using ClientSet = std::map<ClientData*, std::unique_ptr<ClientData>>;
}  // namespace internal

class ExceptionHandlerServer {
 public:
  // Implemented by the crash capture. Fixed slot order and no virtual
  // destructor: its owner destroys it.
  class Delegate {
   public:
    // The pipe instances exist and requests are being served.
    virtual void ExceptionHandlerServerStarted() = 0;  // slot 0
    // Writes a dump of the client. `process` stays the server's; the result
    // is the exit code for a crashed client and is ignored otherwise. Called
    // on thread-pool threads, concurrently for different clients.
    virtual unsigned int ExceptionHandlerServerException(
        HANDLE process, WinVMAddress exception_information_address,
        WinVMAddress debug_critical_section_address) = 0;  // slot 1

   protected:
    ~Delegate() = default;
  };

  // A connected client has this long to send its request and take the reply.
  static constexpr DWORD kDefaultConnectionTimeoutMs = 5000;

  // A server that is not persistent stops when its last client has gone.
  explicit ExceptionHandlerServer(bool persistent);
  ExceptionHandlerServer(const ExceptionHandlerServer&) = delete;
  ExceptionHandlerServer& operator=(const ExceptionHandlerServer&) = delete;
  ~ExceptionHandlerServer();

  void SetPipeName(const std::wstring& pipe_name);
  // Serves the client that started this handler: takes its inherited pipe
  // instance (and learns the pipe's name from it) and registers the client
  // from the inherited handles, which the server then owns. False (logged)
  // when the pipe's name cannot be read.
  bool InitializeWithInheritedDataForInitialClient(const InitialClientData& data,
                                                   Delegate* delegate);
  // Serves until stopped; call once. False (logged) when serving could not
  // start or the completion port failed.
  bool Run(Delegate* delegate);
  // Ends Run; callable from any thread, before or during Run. False (logged)
  // when the request could not be queued.
  bool Stop();

  void set_connection_timeout_ms(DWORD timeout_ms) { connection_timeout_ms_ = timeout_ms; }
  const std::wstring& pipe_name() const { return pipe_name_; }
  size_t ClientCountForTesting();

 private:
  std::wstring pipe_name_;
  base::win::ScopedHandle port_;
  base::win::ScopedHandle first_pipe_instance_;
  std::mutex clients_lock_;
  internal::ClientSet clients_;
  bool persistent_;
  DWORD connection_timeout_ms_ = kDefaultConnectionTimeoutMs;
};

}  // namespace kestrel

#endif  // KESTREL_HANDLER_EXCEPTION_HANDLER_SERVER_H_
