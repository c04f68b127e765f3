/*
 * Serves crash-dump clients over a named pipe and asks the delegate for a dump when one of them
 * signals. Run starts two service threads, each answering one pipe instance; a registration adds a
 * ClientData record to the shared set, guarded by clients_lock_. From then on thread-pool waits on
 * the record's events and process drive the dumps, without the pipe. When a client process ends,
 * its record's address is posted to the completion port, and Run removes and destroys the record.
 * Stop posts a zero key to the same port, which makes Run shut down the service threads and drop
 * the remaining records.
 */
#include "kestrel/handler/exception_handler_server.h"

// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <cstring>
#include <span>
#include <utility>

#include "base/logging.h"
#include "base/win/scoped_pool_wait.h"
#include "kestrel/util/registration_protocol_win.h"

namespace kestrel {

namespace internal {

// One registered client: its process, its three events and the waits on them. It owns these
// handles but borrows the port and the delegate, which must outlive it. The waits hold a raw
// pointer to the record, so it can be neither copied nor moved.
class ClientData {
 public:
  ClientData(HANDLE port, ExceptionHandlerServer::Delegate* delegate,
             base::win::ScopedHandle process, base::win::ScopedHandle crash_dump_requested,
             base::win::ScopedHandle non_crash_dump_requested,
             base::win::ScopedHandle non_crash_dump_completed,
             WinVMAddress crash_exception_information, WinVMAddress non_crash_exception_information,
             WinVMAddress debug_critical_section_address)
      : port_(port),
        delegate_(delegate),
        crash_dump_requested_(std::move(crash_dump_requested)),
        non_crash_dump_requested_(std::move(non_crash_dump_requested)),
        non_crash_dump_completed_(std::move(non_crash_dump_completed)),
        process_(std::move(process)),
        crash_exception_information_(crash_exception_information),
        non_crash_exception_information_(non_crash_exception_information),
        debug_critical_section_address_(debug_critical_section_address) {
    // The waits are registered in the body, after every member is set, because a callback can run
    // on a pool thread before the constructor returns.
    if (!::RegisterWaitForSingleObject(crash_wait_.Receive(), crash_dump_requested_.Get(),
                                       &OnCrashDumpRequested, this, INFINITE, WT_EXECUTEDEFAULT)) {
      PLOG(ERROR) << "RegisterWaitForSingleObject crash dump requested";
    }
    // This wait stays registered after it fires, since the client keeps running after a non-crash
    // dump and may ask for another.
    if (!::RegisterWaitForSingleObject(non_crash_wait_.Receive(), non_crash_dump_requested_.Get(),
                                       &OnNonCrashDumpRequested, this, INFINITE,
                                       WT_EXECUTEDEFAULT)) {
      PLOG(ERROR) << "RegisterWaitForSingleObject non-crash dump requested";
    }
    // A process handle stays signaled once the process has ended, so a repeating wait would fire
    // over and over; this one fires once.
    if (!::RegisterWaitForSingleObject(process_end_wait_.Receive(), process_.Get(), &OnProcessEnd,
                                       this, INFINITE, WT_EXECUTEONLYONCE)) {
      PLOG(ERROR) << "RegisterWaitForSingleObject process end";
    }
  }
  ClientData(const ClientData&) = delete;
  ClientData& operator=(const ClientData&) = delete;

  // The waits go first, so no callback sees a closed handle.
  ~ClientData() {
    // lock_ must not be held here: closing waits for a running callback, and that callback may
    // itself be waiting for lock_.
    crash_wait_.Close();
    non_crash_wait_.Close();
    process_end_wait_.Close();
  }

  // These handles are lent; the record still owns them and callers must not close them.
  HANDLE process() const { return process_.Get(); }
  HANDLE crash_dump_requested() const { return crash_dump_requested_.Get(); }
  HANDLE non_crash_dump_requested() const { return non_crash_dump_requested_.Get(); }
  HANDLE non_crash_dump_completed() const { return non_crash_dump_completed_.Get(); }

 private:
  static void CALLBACK OnCrashDumpRequested(void* context, BOOLEAN) {
    auto* self = static_cast<ClientData*>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    // The delegate is called while the client process still exists, and what it returns becomes
    // the exit code of the terminated process. Termination then signals the process handle, so the
    // record is removed by way of OnProcessEnd like that of a client that exits by itself.
    const unsigned int exit_code = self->delegate_->ExceptionHandlerServerException(
        self->process(), self->crash_exception_information_, self->debug_critical_section_address_);
    if (!::TerminateProcess(self->process(), exit_code)) PLOG(ERROR) << "TerminateProcess";
  }

  static void CALLBACK OnNonCrashDumpRequested(void* context, BOOLEAN) {
    auto* self = static_cast<ClientData*>(context);
    std::lock_guard<std::mutex> hold(self->lock_);
    // The returned exit code is ignored because the process goes on. The completion event is set
    // only after the delegate has returned, so a client waiting on it does not resume while the
    // dump is being taken.
    self->delegate_->ExceptionHandlerServerException(self->process(),
                                                     self->non_crash_exception_information_,
                                                     self->debug_critical_section_address_);
    if (!::SetEvent(self->non_crash_dump_completed())) PLOG(ERROR) << "SetEvent";
  }

  // The record is destroyed on the Run thread: a wait cannot be unregistered
  // from its own callback.
  static void CALLBACK OnProcessEnd(void* context, BOOLEAN) {
    auto* self = static_cast<ClientData*>(context);
    // Taking the lock delays the post until a dump in progress for this client has finished.
    std::lock_guard<std::mutex> hold(self->lock_);
    // The record's address travels as the completion key. Run looks it up in the set before using
    // it as a pointer.
    if (!::PostQueuedCompletionStatus(self->port_, 0, reinterpret_cast<ULONG_PTR>(self), nullptr)) {
      PLOG(ERROR) << "PostQueuedCompletionStatus";
    }
  }

  // Held for the whole of each callback, so this client's dumps and its end notice run one at a
  // time. Other clients have their own lock and are not held up.
  std::mutex lock_;
  HANDLE port_;
  ExceptionHandlerServer::Delegate* delegate_;
  base::win::ScopedHandle crash_dump_requested_;
  base::win::ScopedHandle non_crash_dump_requested_;
  base::win::ScopedHandle non_crash_dump_completed_;
  base::win::ScopedHandle process_;
  WinVMAddress crash_exception_information_;
  WinVMAddress non_crash_exception_information_;
  WinVMAddress debug_critical_section_address_;
  base::win::ScopedPoolWait crash_wait_;
  base::win::ScopedPoolWait non_crash_wait_;
  base::win::ScopedPoolWait process_end_wait_;
};

}  // namespace internal

namespace {

using internal::ClientData;
using internal::ClientSet;

// The event starts unsignaled and clears itself when it releases a wait, so one signal leads to
// one callback. The result is invalid on failure, which the caller checks.
base::win::ScopedHandle CreateAutoResetEvent() {
  return base::win::ScopedHandle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

// Timer-queue timers; deleting one waits for its callback if that is running.
struct TimerQueueTimerTraits {
  using Handle = HANDLE;
  static bool IsHandleValid(HANDLE timer) { return timer != nullptr; }
  static HANDLE NullHandle() { return nullptr; }
  static bool CloseOrLog(HANDLE timer) {
    if (::DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE)) return true;
    PLOG(ERROR) << "DeleteTimerQueueTimer";
    return false;
  }
};
using ScopedTimerQueueTimer = base::win::GenericScopedHandle<TimerQueueTimerTraits>;

// A pipe inherited from a client may have been opened for synchronous I/O.
bool IsOpenedForSynchronousIo(HANDLE file) {
  IO_STATUS_BLOCK status = {};
  ULONG mode = 0;
  constexpr auto kFileModeInformation = static_cast<FILE_INFORMATION_CLASS>(16);
  constexpr ULONG kSynchronousIo = 0x10 | 0x20;  // FILE_SYNCHRONOUS_IO_(NON)ALERT
  // A failed query gives false, which sends PipeIo down the overlapped path.
  if (::NtQueryInformationFile(file, &status, &mode, sizeof(mode), kFileModeInformation) != 0)
    return false;
  // Either bit is enough: a mode of 0x20 gives 0x20 & 0x30 = 0x20, so true, while a mode with
  // neither bit gives false.
  return (mode & kSynchronousIo) != 0;
}

// Reads and writes on one pipe instance, each bounded by a time-out so that a
// client that connects and stays silent cannot hold the instance. Waiting for
// a connection is not bounded. Lives on its service thread.
class PipeIo {
 public:
  // The pipe is borrowed and must stay open as long as this object. The event is manual-reset, so
  // the signal that Transfer waits for is still set when GetOverlappedResult looks at it; each
  // operation therefore resets it first.
  PipeIo(HANDLE pipe, DWORD timeout_ms)
      : pipe_(pipe),
        timeout_ms_(timeout_ms),
        synchronous_(IsOpenedForSynchronousIo(pipe)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_.is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      return;
    }
    if (synchronous_) {
      // GetCurrentThread returns a pseudo-handle that means whichever thread uses it. The timer
      // callback runs on another thread, so it needs a real handle to this one.
      thread_ = base::win::DuplicateOwnHandle(::GetCurrentThread());
      if (!thread_.is_valid()) PLOG(ERROR) << "DuplicateHandle";
    }
  }

  // False when the event (or, for a synchronous pipe, this thread's handle)
  // could not be had; the failure is logged.
  bool is_usable() const { return event_.is_valid() && (!synchronous_ || thread_.is_valid()); }

  // False when no client is connected; the failure is logged.
  bool Connect() {
    // The client may connect between the creation of the pipe and this call. That is reported as
    // the error ERROR_PIPE_CONNECTED but is a usable connection, here and in the overlapped branch
    // below.
    if (synchronous_) {
      if (::ConnectNamedPipe(pipe_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED)
        return true;
      PLOG(ERROR) << "ConnectNamedPipe";
      return false;
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event_.Get();
    ::ResetEvent(event_.Get());
    if (!::ConnectNamedPipe(pipe_, &overlapped)) {
      const DWORD error = ::GetLastError();
      // Nothing is pending in this case and the event will not be signaled, so waiting below would
      // be wrong.
      if (error == ERROR_PIPE_CONNECTED) return true;
      // The client came and went before it was seen.
      if (error == ERROR_NO_DATA) return false;
      if (error != ERROR_IO_PENDING) {
        PLOG_WITH(ERROR, error) << "ConnectNamedPipe";
        return false;
      }
    }
    // Waits without limit. An idle service thread rests here, and at shutdown it is Run's own
    // connection that wakes it.
    DWORD unused = 0;
    if (!::GetOverlappedResult(pipe_, &overlapped, &unused, TRUE)) {
      PLOG(ERROR) << "ConnectNamedPipe";
      return false;
    }
    return true;
  }

  // One message of at most `size` bytes. ERROR_MORE_DATA: it was longer;
  // ERROR_TIMEOUT: nothing arrived in time.
  bool Read(void* buffer, DWORD size, DWORD* read, DWORD* error) {
    return Transfer(false, buffer, size, read, error);
  }
  bool Write(const void* data, DWORD size, DWORD* error) {
    DWORD written = 0;
    if (!Transfer(true, const_cast<void*>(data), size, &written, error)) return false;
    // A partial write counts as a failure: if 8 of 12 bytes went out, the caller sees
    // ERROR_WRITE_FAULT rather than success.
    if (written != size) {
      *error = ERROR_WRITE_FAULT;
      return false;
    }
    return true;
  }

 private:
  // Performs one read or write in whichever way the pipe was opened. On failure *error holds the
  // reason, with ERROR_TIMEOUT meaning the same in both modes. The OVERLAPPED below lives on this
  // stack frame, so no path may return while the operation is still pending.
  bool Transfer(bool write, void* buffer, DWORD size, DWORD* transferred, DWORD* error) {
    *transferred = 0;
    *error = ERROR_SUCCESS;
    if (synchronous_) return TransferSynchronously(write, buffer, size, transferred, error);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event_.Get();
    ::ResetEvent(event_.Get());
    const BOOL done = write ? ::WriteFile(pipe_, buffer, size, nullptr, &overlapped)
                            : ::ReadFile(pipe_, buffer, size, nullptr, &overlapped);
    if (!done) {
      const DWORD started_error = ::GetLastError();
      if (started_error != ERROR_IO_PENDING) {
        *error = started_error;
        return false;
      }
      // An operation that completes just as the time runs out is still reported as a time-out,
      // even if the cancellation came too late to stop it.
      if (::WaitForSingleObject(event_.Get(), timeout_ms_) == WAIT_TIMEOUT) {
        ::CancelIoEx(pipe_, &overlapped);
        // The buffer must outlive the cancelled operation.
        ::GetOverlappedResult(pipe_, &overlapped, transferred, TRUE);
        *error = ERROR_TIMEOUT;
        return false;
      }
    }
    // Reached both when the call finished at once and when the event was signaled, so the byte
    // count comes from one place. A message longer than the buffer fails with ERROR_MORE_DATA,
    // either here or as the starting error above.
    if (!::GetOverlappedResult(pipe_, &overlapped, transferred, TRUE)) {
      *error = ::GetLastError();
      return false;
    }
    return true;
  }

  // A thread-pool timer cancels this thread's I/O when the time is up.
  bool TransferSynchronously(bool write, void* buffer, DWORD size, DWORD* transferred,
                             DWORD* error) {
    // Synchronous I/O has no wait that could be bounded, so the call blocks this thread and
    // OnTimeout breaks it off from a timer thread. The call then fails with
    // ERROR_OPERATION_ABORTED, which is turned into ERROR_TIMEOUT at the end.
    ScopedTimerQueueTimer timer;
    if (!::CreateTimerQueueTimer(timer.Receive(), nullptr, &OnTimeout, this, timeout_ms_, 0,
                                 WT_EXECUTEONLYONCE)) {
      PLOG(ERROR) << "CreateTimerQueueTimer";
      static_cast<void>(timer.Take());  // nothing was made
    }
    const BOOL done = write ? ::WriteFile(pipe_, buffer, size, transferred, nullptr)
                            : ::ReadFile(pipe_, buffer, size, transferred, nullptr);
    // The error is saved before the timer is closed, because closing makes system calls that can
    // overwrite it.
    const DWORD done_error = done ? ERROR_SUCCESS : ::GetLastError();
    // Closing waits for a callback already running, so a late cancellation cannot hit this
    // thread's next operation.
    timer.Close();
    if (done) return true;
    *error = done_error == ERROR_OPERATION_ABORTED ? ERROR_TIMEOUT : done_error;
    return false;
  }

  static void CALLBACK OnTimeout(void* context, BOOLEAN) {
    ::CancelSynchronousIo(static_cast<PipeIo*>(context)->thread_.Get());
  }

  HANDLE pipe_;
  DWORD timeout_ms_;
  bool synchronous_;
  base::win::ScopedHandle event_;
  base::win::ScopedHandle thread_;
};

// Handed to a pipe service thread, which owns it.
struct PipeServiceContext {
  // The port, delegate, lock and set are borrowed from the server and from Run's caller. They stay
  // valid because Run waits for the service threads before it returns. The pipe is owned and
  // closes with the context.
  HANDLE port;
  base::win::ScopedHandle pipe;
  ExceptionHandlerServer::Delegate* delegate;
  std::mutex* clients_lock;
  ClientSet* clients;
  uint64_t shutdown_token;
  DWORD timeout_ms;
};

// A failed write is only logged. A client that was registered stays in the set until its process
// ends.
void WriteResponse(PipeIo& io, const ServerToClientMessage& response) {
  DWORD error = ERROR_SUCCESS;
  if (!io.Write(&response, sizeof(response), &error)) PLOG_WITH(ERROR, error) << "WriteFile";
}

// Tries with the handler's own rights first, then once more as the connected client, which may
// have access to its process where the handler has not. An invalid handle means both failed.
// Impersonation requires that a message has been read from the pipe, and ServeConnection has done
// so before it gets here.
base::win::ScopedHandle OpenClientProcess(HANDLE pipe, DWORD pid) {
  constexpr DWORD kXpProcessAllAccess = 0x1F0FFF;
  base::win::ScopedHandle process(::OpenProcess(kXpProcessAllAccess, FALSE, pid));
  if (process.is_valid()) return process;
  if (!::ImpersonateNamedPipeClient(pipe)) {
    PLOG(ERROR) << "ImpersonateNamedPipeClient";
    return process;
  }
  process.Set(::OpenProcess(kXpProcessAllAccess, FALSE, pid));
  // A service thread still wearing a client's token must not serve the next
  // client: this stays fatal.
  PCHECK(::RevertToSelf());
  if (!process.is_valid()) LOG(ERROR) << "failed to open " << pid;
  return process;
}

// The returned value is an entry in the client's handle table and means nothing in this process,
// so it must not be waited on or closed here. The client gets only the rights to wait on the event
// and to set or reset it.
HANDLE DuplicateEventIntoClient(HANDLE event, HANDLE process) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event, process, &duplicate,
                         SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return nullptr;
  }
  return duplicate;
}

void RegisterClient(PipeServiceContext& context, PipeIo& io, const RegistrationRequest& request) {
  // The claimed id decides which process the handler opens with full access,
  // dumps and terminates, so it must be the connected client's own.
  ULONG real_pid = 0;
  if (!::GetNamedPipeClientProcessId(context.pipe.Get(), &real_pid)) {
    PLOG(ERROR) << "GetNamedPipeClientProcessId";
    // Returning without a response, here and on the failures below, leaves the client with a
    // disconnected pipe as its answer.
    return;
  }
  if (real_pid != request.client_process_id) {
    LOG(ERROR) << "forged client pid, real pid: " << real_pid
               << ", got: " << request.client_process_id;
    return;
  }
  base::win::ScopedHandle process = OpenClientProcess(context.pipe.Get(), real_pid);
  if (!process.is_valid()) return;

  ServerToClientMessage response = {};
  {
    // The events are handed over before the lock is released: once the
    // record is in the set, the Run thread may destroy it at any time.
    std::lock_guard<std::mutex> hold(*context.clients_lock);
    base::win::ScopedHandle crash = CreateAutoResetEvent();
    base::win::ScopedHandle non_crash = CreateAutoResetEvent();
    base::win::ScopedHandle completed = CreateAutoResetEvent();
    if (!crash.is_valid() || !non_crash.is_valid() || !completed.is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      return;
    }
    // The constructor starts the waits, so if the process has already ended its notice can be
    // posted before the record is in the set. Run needs clients_lock to look the record up, and
    // the lock is held until the record has been added, so the notice is not missed.
    auto client = std::make_unique<ClientData>(
        context.port, context.delegate, std::move(process), std::move(crash), std::move(non_crash),
        std::move(completed), request.crash_exception_information,
        request.non_crash_exception_information, request.critical_section_address);
    response.registration.request_crash_dump_event =
        HandleToInt(DuplicateEventIntoClient(client->crash_dump_requested(), client->process()));
    response.registration.request_non_crash_dump_event = HandleToInt(
        DuplicateEventIntoClient(client->non_crash_dump_requested(), client->process()));
    response.registration.non_crash_dump_completed_event = HandleToInt(
        DuplicateEventIntoClient(client->non_crash_dump_completed(), client->process()));
    // The key is read before the pointer is moved, as the two arguments of emplace have no set
    // order of evaluation.
    ClientData* key = client.get();
    context.clients->emplace(key, std::move(client));
  }
  WriteResponse(io, response);
}

// Serves one request. Returns whether the service thread is to stop.
bool ServeConnection(PipeServiceContext& context, PipeIo& io) {
  uint8_t buffer[sizeof(ClientToServerMessage)];
  DWORD read = 0;
  DWORD error = ERROR_SUCCESS;
  if (!io.Read(buffer, sizeof(buffer), &read, &error)) {
    if (error == ERROR_MORE_DATA) {
      LOG(ERROR) << "ReadExactly: expected " << sizeof(buffer) << ", observed more";
    } else if (error == ERROR_TIMEOUT) {
      LOG(ERROR) << "ReadFile: no request within " << context.timeout_ms << " ms";
    } else {
      PLOG_WITH(ERROR, error) << "ReadFile";
    }
    return false;
  }
  ClientToServerMessage message;
  std::string problem;
  // Only the bytes that arrived are passed on, so a short message is judged by its real length and
  // not by what the uninitialized rest of the buffer holds.
  if (!DecodeClientToServerMessage(std::span<const uint8_t>(buffer, read), &message, &problem)) {
    LOG(ERROR) << problem;
    return false;
  }
  switch (message.type) {
    case ClientToServerMessage::kShutdown:
      // The token is drawn at random for each Run and handed to its service threads, so a client
      // that merely knows the pipe's name cannot end a service thread by guessing the message
      // format.
      if (message.shutdown.token != context.shutdown_token) {
        LOG(ERROR) << "forged shutdown request, got: " << message.shutdown.token;
        return false;
      }
      WriteResponse(io, ServerToClientMessage{});
      return true;
    case ClientToServerMessage::kPing:
      WriteResponse(io, ServerToClientMessage{});
      return false;
    case ClientToServerMessage::kRegister:
      RegisterClient(context, io, message.registration);
      return false;
  }
  return false;
}

DWORD WINAPI PipeServiceProc(void* parameter) {
  std::unique_ptr<PipeServiceContext> context(static_cast<PipeServiceContext*>(parameter));
  // Declared after the context and so destroyed before it, while the pipe it borrows is still
  // open.
  PipeIo io(context->pipe.Get(), context->timeout_ms);
  if (!io.is_usable()) return 1;
  // One pipe instance serves client after client. A failed connection skips ServeConnection but
  // still disconnects, which readies the instance for the next ConnectNamedPipe.
  while (true) {
    const bool stop = io.Connect() && ServeConnection(*context, io);
    ::DisconnectNamedPipe(context->pipe.Get());
    if (stop) return 0;
  }
}

}  // namespace

ExceptionHandlerServer::ExceptionHandlerServer(bool persistent)
    : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      persistent_(persistent) {
  if (!port_.is_valid()) PLOG(ERROR) << "CreateIoCompletionPort";
}

ExceptionHandlerServer::~ExceptionHandlerServer() = default;

void ExceptionHandlerServer::SetPipeName(const std::wstring& pipe_name) { pipe_name_ = pipe_name; }

// Takes over the handles in the data, including the first pipe instance that Run will use, so it
// has to be called before Run. The pipe's name is read back from that handle.
bool ExceptionHandlerServer::InitializeWithInheritedDataForInitialClient(
    const InitialClientData& data, Delegate* delegate) {
  first_pipe_instance_.Set(data.first_pipe_instance());

  // FILE_NAME_INFO ends in a one-element name array, so room for the characters is added behind
  // it. The alignment lets the bytes be read as that structure.
  alignas(FILE_NAME_INFO) uint8_t buffer[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  if (!::GetFileInformationByHandleEx(first_pipe_instance_.Get(), FileNameInfo, buffer,
                                      sizeof(buffer))) {
    PLOG(ERROR) << "GetFileInformationByHandleEx";
    return false;
  }
  // The length is in bytes: for the name "\foo" it is 8, which makes 4 characters and the full
  // name "\\.\pipe\foo".
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  // The name is counted, not terminated, and begins with a backslash.
  pipe_name_ =
      L"\\\\.\\pipe" + std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));

  // The client's waits begin here, before Run. If it ends early, its notice stays queued in the
  // port until Run collects it.
  std::lock_guard<std::mutex> hold(clients_lock_);
  auto client = std::make_unique<ClientData>(
      port_.Get(), delegate, base::win::ScopedHandle(data.client_process()),
      base::win::ScopedHandle(data.request_crash_dump()),
      base::win::ScopedHandle(data.request_non_crash_dump()),
      base::win::ScopedHandle(data.non_crash_dump_completed()), data.crash_exception_information(),
      data.non_crash_exception_information(), data.debug_critical_section_address());
  ClientData* key = client.get();
  clients_.emplace(key, std::move(client));
  return true;
}

// Blocks until Stop is called, the port fails or, when not persistent, the last client has gone.
// Every way out after the port check passes through the same shutdown, even when only some of the
// service threads were started. Returns false if setup or the port failed.
bool ExceptionHandlerServer::Run(Delegate* delegate) {
  if (!port_.is_valid()) return false;
  const uint64_t shutdown_token = CryptoRandomUint64();

  constexpr int kPipeInstances = 2;
  base::win::ScopedHandle thread_handles[kPipeInstances];
  int started = 0;
  bool served = true;
  for (; started < kPipeInstances; ++started) {
    // An inherited instance is used up by the first round, so the second creates its own. The flag
    // is true only when the pipe's very first instance is being created here: with an inherited
    // pipe the single creation happens at started == 1 and passes false.
    base::win::ScopedHandle pipe(first_pipe_instance_.is_valid()
                                     ? first_pipe_instance_.Take()
                                     : CreateNamedPipeInstance(pipe_name_, started == 0));
    if (!pipe.is_valid()) {
      PLOG(ERROR) << "CreateNamedPipe";
      served = false;
      break;
    }
    auto context = std::make_unique<PipeServiceContext>(
        PipeServiceContext{port_.Get(), std::move(pipe), delegate, &clients_lock_, &clients_,
                           shutdown_token, connection_timeout_ms_});
    thread_handles[started].Set(
        ::CreateThread(nullptr, 0, &PipeServiceProc, context.get(), 0, nullptr));
    // On failure the context is still owned here, so it and its pipe are freed by the break.
    // started is not raised, so it counts running threads only, which the shutdown below depends
    // on.
    if (!thread_handles[started].is_valid()) {
      PLOG(ERROR) << "CreateThread";
      served = false;
      break;
    }
    static_cast<void>(context.release());  // the service thread owns it now
  }

  if (served) delegate->ExceptionHandlerServerStarted();

  while (served) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!::GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &overlapped, INFINITE)) {
      PLOG(ERROR) << "GetQueuedCompletionStatus";
      served = false;
      break;
    }
    // Stop posts zero; a client's key is the address of a live object and so is not zero.
    if (key == 0) break;
    std::unique_ptr<ClientData> ended;
    bool none_left = false;
    {
      std::lock_guard<std::mutex> hold(clients_lock_);
      auto it = clients_.find(reinterpret_cast<ClientData*>(key));
      if (it != clients_.end()) {
        ended = std::move(it->second);
        clients_.erase(it);
      }
      // Counted after the erase and under the same lock. With two clients, the first end leaves
      // one and the loop goes on; the second leaves none and ends a server that is not persistent.
      none_left = clients_.empty();
    }
    // Destroyed outside the lock: it waits for a dump in progress, which must
    // not hold up registrations.
    ended.reset();
    if (!persistent_ && none_left) break;
  }

  ClientToServerMessage shutdown = {};
  shutdown.type = ClientToServerMessage::kShutdown;
  shutdown.shutdown.token = shutdown_token;
  // One message for each running thread: a thread that accepts its message exits and cannot take
  // the next, so two threads need two. Going through the pipe also wakes threads that are waiting
  // for a connection.
  for (int i = 0; i < started; ++i) {
    ServerToClientMessage response;
    SendToCrashHandlerServer(pipe_name_, shutdown, &response);
  }
  HANDLE threads[kPipeInstances] = {thread_handles[0].Get(), thread_handles[1].Get()};
  // WaitForMultipleObjects rejects a count of zero, and only the first started entries hold thread
  // handles.
  if (started > 0) ::WaitForMultipleObjects(started, threads, TRUE, INFINITE);

  // With the service threads gone, nothing can register any more. The records are destroyed when
  // this local goes out of scope, after clients_lock_ is released, since each may wait for a dump
  // in progress.
  ClientSet remaining;
  {
    std::lock_guard<std::mutex> hold(clients_lock_);
    remaining.swap(clients_);
  }
  return served;
}

// The request is queued in the port, so a Stop that comes before Run is not lost: Run starts its
// threads, takes the zero key and shuts down. It does not wait for Run to return.
bool ExceptionHandlerServer::Stop() {
  if (!::PostQueuedCompletionStatus(port_.Get(), 0, 0, nullptr)) {
    PLOG(ERROR) << "PostQueuedCompletionStatus";
    return false;
  }
  return true;
}

size_t ExceptionHandlerServer::ClientCountForTesting() {
  std::lock_guard<std::mutex> hold(clients_lock_);
  return clients_.size();
}

}  // namespace kestrel
