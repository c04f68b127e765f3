/*
 * Connects this process to a separate crash handler process and routes fatal errors to it.
 * StartHandler creates the pipe and events, installs the hooks and launches the handler, on the
 * calling thread or a new one; SetHandlerIPCPipe registers with a handler that already serves a
 * pipe. Both use the same hooks and the same process-wide start state. A crashing thread waits
 * until that state is final, fills in its record, signals the handler and sleeps until the process
 * is ended. Events, records and state are globals, so they are shared by all client objects.
 */
#include "kestrel/client/kestrel_client.h"

#include <signal.h>
#include <versionhelpers.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_attribute_list.h"
#include "kestrel/util/initial_client_data.h"
#include "kestrel/util/registration_protocol.h"
#include "kestrel/util/registration_protocol_win.h"

namespace kestrel {
namespace {

using internal::HandlerStartupState;

// Process-wide and set up before the handler starts: the crash path reads
// them without locks or allocation, and the handler reads the records and the
// critical section by address.
HANDLE g_signal_exception = INVALID_HANDLE_VALUE;
HANDLE g_signal_non_crash_dump = INVALID_HANDLE_VALUE;
HANDLE g_non_crash_dump_done = INVALID_HANDLE_VALUE;
ExceptionInformation g_crash_exception_information;
ExceptionInformation g_non_crash_exception_information;
CRITICAL_SECTION g_critical_section_with_debug_info;
// While this is kNotReady, crashing threads are held in BlockUntilHandlerStartedOrFailed, so a
// start has to end by storing one of the other two states.
std::atomic<int> g_handler_startup_state{static_cast<int>(HandlerStartupState::kNotReady)};
// Set by the first thread to report and not cleared again.
std::atomic<bool> g_have_crashed{false};
// The thread running the start: a crash there can never see it finish.
std::atomic<DWORD> g_start_thread_id{0};
// How long a crashed thread gives the handler to end the process before it does so itself.
std::atomic<DWORD> g_crash_response_timeout_ms{60000};
void (*g_start_hook_for_testing)() = nullptr;

constexpr int kPipeNameAttempts = 5;
constexpr DWORD kForceDebugInfo = 0x10000000;  // RTL_CRITICAL_SECTION_FLAG_FORCE_DEBUG_INFO
// PROCESS_ALL_ACCESS gained bits with Vista, and older systems refuse an OpenProcess that asks for
// them.
constexpr DWORD kAllAccessBeforeVista = 0x1F0FFF;

void SetHandlerStartupState(HandlerStartupState state) {
  g_handler_startup_state.store(static_cast<int>(state));
}

// Polls without a time limit, so it depends on the start storing a final state on all its ways
// out.
HandlerStartupState BlockUntilHandlerStartedOrFailed() {
  for (;;) {
    const auto state = static_cast<HandlerStartupState>(g_handler_startup_state.load());
    if (state != HandlerStartupState::kNotReady) return state;
    if (g_start_thread_id.load() == ::GetCurrentThreadId()) {
      // The start itself crashed: nobody will ever finish it.
      int expected = static_cast<int>(HandlerStartupState::kNotReady);
      // Replaces only kNotReady, so a final state is not overwritten. Other threads waiting in
      // this loop then see kFailed and stop waiting too.
      g_handler_startup_state.compare_exchange_strong(
          expected, static_cast<int>(HandlerStartupState::kFailed));
      return HandlerStartupState::kFailed;
    }
    ::Sleep(1);
  }
}

// Runs on the crashing thread, either as the system's unhandled exception filter or called
// directly for heap corruption and aborts. The hooks may already be installed while the handler is
// still starting, hence the wait at the top.
LONG WINAPI UnhandledExceptionHandler(EXCEPTION_POINTERS* exception_pointers) {
  if (BlockUntilHandlerStartedOrFailed() == HandlerStartupState::kFailed) {
    LOG(ERROR) << "crash server failed to launch, self-terminating";
    ::TerminateProcess(::GetCurrentProcess(), kTerminationCodeCrashNoDump);
    return EXCEPTION_CONTINUE_SEARCH;
  }

  // Only the first crashing thread reports; the handler dumps every thread.
  if (g_have_crashed.exchange(true)) ::SleepEx(INFINITE, FALSE);

  // The record must be complete before the event is set, because the handler reads it at an
  // address it was given earlier. The exception pointers stay valid meanwhile, as this thread does
  // not leave the function while it sleeps.
  g_crash_exception_information.thread_id = ::GetCurrentThreadId();
  g_crash_exception_information.exception_pointers =
      reinterpret_cast<WinVMAddress>(exception_pointers);
  ::SetEvent(g_signal_exception);

  // The handler normally ends this process during the wait.
  ::Sleep(g_crash_response_timeout_ms.load());
  LOG(ERROR) << "crash server did not respond, self-terminating";
  ::TerminateProcess(::GetCurrentProcess(), kTerminationCodeCrashNoDump);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The system reports heap corruption to vectored handlers only.
LONG WINAPI HandleHeapCorruption(EXCEPTION_POINTERS* exception_pointers) {
  // Vectored handlers see exceptions before any frame-based handler does, so all other codes are
  // passed on for normal handling.
  if (exception_pointers->ExceptionRecord->ExceptionCode == STATUS_HEAP_CORRUPTION)
    return UnhandledExceptionHandler(exception_pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises a signal and not an exception, so this makes up an exception record from the
// current context and sends it down the same path as a real crash.
void HandleAbortSignal(int) {
  CONTEXT context;
  ::RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = STATUS_FATAL_APP_EXIT;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  // Rip exists only in the x64 CONTEXT, so this line ties the code to that architecture.
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  UnhandledExceptionHandler(&pointers);
}

std::wstring MakePipeNameBase() {
  return L"\\\\.\\pipe\\kestrel_" + std::to_wstring(::GetCurrentProcessId()) + L"_";
}

// Uniform over 'A'..'Z': bytes of 234 and above (26 * 9) are drawn again.
std::wstring RandomLetters(size_t count) {
  std::wstring letters;
  while (letters.size() < count) {
    uint64_t bits = CryptoRandomUint64();
    for (int i = 0; i < 8 && letters.size() < count; ++i, bits >>= 8) {
      const unsigned byte = bits & 0xFF;
      // 233 gives 233 % 26 = 25, a 'Z'. Without the cutoff, 234 to 255 would map to 'A' to 'V'
      // once more and make those letters likelier.
      if (byte < 234) letters.push_back(static_cast<wchar_t>(L'A' + byte % 26));
    }
  }
  return letters;
}

// Draws a new name for each attempt. On success pipe_name holds the name of the returned pipe,
// which the client later connects to.
HANDLE CreatePipe(std::wstring* pipe_name) {
  DWORD error = 0;
  for (int attempt = 0; attempt < kPipeNameAttempts; ++attempt) {
    *pipe_name = MakePipeNameBase() + RandomLetters(16);
    const HANDLE pipe = CreateNamedPipeInstance(*pipe_name, true);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    // Saved at once, because building the next name or the log message could change the thread's
    // last error.
    error = ::GetLastError();
  }
  LOG(FATAL) << "CreateNamedPipe" << logging::SystemErrorSuffix(error);
  return INVALID_HANDLE_VALUE;
}

// Auto-reset and initially unsignalled, so one SetEvent releases one wait. Being inheritable lets
// the handler use the same handle value.
HANDLE CreateInheritableEvent() {
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
  return ::CreateEventW(&attributes, FALSE, FALSE, nullptr);
}

// From Windows 8 on, InitializeCriticalSection by default no longer allocates the debug info, so
// the flag asks for it explicitly. A failure is only logged and the start goes on.
void InitializeDebugCriticalSection() {
  if (::IsWindows8OrGreater()) {
    using InitializeCriticalSectionExFunction = BOOL(WINAPI*)(CRITICAL_SECTION*, DWORD, DWORD);
    // Looked up at run time, so the program also loads on systems whose kernel32 has no such
    // export.
    const auto initialize =
        reinterpret_cast<InitializeCriticalSectionExFunction>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "InitializeCriticalSectionEx")));
    if (!initialize || !initialize(&g_critical_section_with_debug_info, 0, kForceDebugInfo))
      PLOG(ERROR) << "InitializeCriticalSectionEx";
    return;
  }
  ::InitializeCriticalSection(&g_critical_section_with_debug_info);
}

// Owns copies of the arguments, since StartHandler may return before an asynchronous start reads
// them. The handles in handles_to_inherit are only borrowed and have to stay open until the
// handler process has been created.
struct StartHandlerParameters {
  std::filesystem::path handler;
  std::filesystem::path database;
  std::filesystem::path metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> arguments;
  std::vector<std::filesystem::path> attachments;
  std::vector<HANDLE> handles_to_inherit;
  std::wstring ipc_pipe;
  base::win::ScopedHandle ipc_pipe_handle;
};

// GetStdHandle returns null when there is no such handle and INVALID_HANDLE_VALUE on failure, so
// both are excluded.
bool IsUsableHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// CreateProcessW rejects a handle list with duplicates, and standard output and error are often
// the same handle.
void AddUniqueHandle(std::vector<HANDLE>* list, HANDLE handle) {
  if (std::find(list->begin(), list->end(), handle) == list->end()) list->push_back(handle);
}

// Sets the start state however the start is left.
class StartupStateSetter {
 public:
  StartupStateSetter() = default;
  StartupStateSetter(const StartupStateSetter&) = delete;
  StartupStateSetter& operator=(const StartupStateSetter&) = delete;
  // Covers the early returns as well; without it a failed start would leave crashing threads
  // polling forever.
  ~StartupStateSetter() {
    SetHandlerStartupState(succeeded_ ? HandlerStartupState::kSucceeded
                                      : HandlerStartupState::kFailed);
  }
  // Returns true so that the last statement of the start can record and report success in one
  // step.
  bool Succeeded() { return succeeded_ = true; }

 private:
  bool succeeded_ = false;
};

// Builds the command line, launches the handler and waits for its answer to a ping. The pipe, the
// events and the critical section must exist before the call, because their handle values and
// addresses are written into the command line.
bool StartHandlerProcess(std::unique_ptr<StartHandlerParameters> data) {
  StartupStateSetter state;
  g_start_thread_id.store(::GetCurrentThreadId());
  // The state is still kNotReady and the thread id already stored, so a hook can act in the middle
  // of a start.
  if (g_start_hook_for_testing) g_start_hook_for_testing();
  // The start waits for another process, which must not happen while this thread holds the loader
  // lock.
  CHECK(!IsThreadInLoaderLock());

  std::wstring command_line;
  // The program comes first, followed by the caller's arguments; rundll32 needs its DLL and entry
  // point there, ahead of the generated options.
  AppendCommandLineArgument(data->handler.wstring(), &command_line);
  for (const std::string& argument : data->arguments)
    AppendCommandLineArgument(base::UTF8ToWide(argument), &command_line);
  if (!data->database.empty()) {
    AppendCommandLineArgument(internal::FormatArgumentString("database", data->database.wstring()),
                              &command_line);
  }
  if (!data->metrics_dir.empty()) {
    AppendCommandLineArgument(
        internal::FormatArgumentString("metrics-dir", data->metrics_dir.wstring()), &command_line);
  }
  if (!data->url.empty()) {
    AppendCommandLineArgument(internal::FormatArgumentString("url", base::UTF8ToWide(data->url)),
                              &command_line);
  }
  // A key "prod" with the value "My App" becomes --annotation=prod=My App, which is then put in
  // quotes as a whole because of the space.
  for (const auto& [key, value] : data->annotations) {
    AppendCommandLineArgument(
        internal::FormatArgumentString("annotation", base::UTF8ToWide(key + "=" + value)),
        &command_line);
  }
  for (const auto& attachment : data->attachments) {
    AppendCommandLineArgument(internal::FormatArgumentString("attachment", attachment.wstring()),
                              &command_line);
  }

  // GetCurrentProcess returns a pseudo-handle that would mean the handler itself once used there,
  // so a real, inheritable handle is opened. It is closed on return, when the handler already has
  // its own copy.
  base::win::ScopedHandle this_process(
      ::OpenProcess(kAllAccessBeforeVista, TRUE, ::GetCurrentProcessId()));
  if (!this_process.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    return false;
  }

  // Inherited handles keep their numeric values in the child, which is why they can be passed as
  // text. The three addresses are valid only in this process's memory.
  const InitialClientData initial_client_data(
      g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
      data->ipc_pipe_handle.Get(), this_process.Get(),
      reinterpret_cast<WinVMAddress>(&g_crash_exception_information),
      reinterpret_cast<WinVMAddress>(&g_non_crash_exception_information),
      reinterpret_cast<WinVMAddress>(&g_critical_section_with_debug_info));
  AppendCommandLineArgument(
      internal::FormatArgumentString("initial-client-data",
                                     base::ASCIIToWide(initial_client_data.StringRepresentation())),
      &command_line);

  STARTUPINFOEXW startup_info = {};
  startup_info.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
  startup_info.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup_info.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup_info.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);

  DWORD creation_flags = 0;
  base::win::ScopedAttributeList attribute_list;
  // Declared outside the branch because the attribute list stores a pointer to this array, which
  // has to stay alive and unmoved until CreateProcessW returns.
  std::vector<HANDLE> handle_list;
  const base::win::AttributeListFunctions& functions = base::win::GetAttributeListFunctions();
  if (!functions.initialize || !functions.update) {
    // Every inheritable handle of this process reaches the handler.
    startup_info.StartupInfo.cb = sizeof(STARTUPINFOW);
  } else {
    // cb and the creation flag belong together: they tell CreateProcessW that an attribute list
    // follows the plain STARTUPINFOW.
    startup_info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    creation_flags = EXTENDED_STARTUPINFO_PRESENT;
    base::win::AttributeListFailure failure;
    // One slot, for the handle list set below.
    attribute_list = base::win::CreateAttributeList(1, &failure);
    if (!attribute_list.is_valid()) {
      // ERROR_SUCCESS means there is no system error to print, so only the name of the call is
      // logged.
      if (failure.error == ERROR_SUCCESS) {
        LOG(ERROR) << failure.call;
      } else {
        PLOG_WITH(ERROR, failure.error) << failure.call;
      }
      return false;
    }
    // Five fixed handles plus up to three standard ones make 8.
    handle_list.reserve(8 + data->handles_to_inherit.size());
    handle_list.push_back(g_signal_exception);
    handle_list.push_back(g_signal_non_crash_dump);
    handle_list.push_back(g_non_crash_dump_done);
    handle_list.push_back(data->ipc_pipe_handle.Get());
    handle_list.push_back(this_process.Get());
    for (HANDLE standard : {startup_info.StartupInfo.hStdInput, startup_info.StartupInfo.hStdOutput,
                            startup_info.StartupInfo.hStdError}) {
      if (!IsUsableHandle(standard)) continue;
      // Before Windows 8 console handles are not real kernel handles and would make CreateProcessW
      // fail if listed, so only files and pipes are added.
      const DWORD type = ::GetFileType(standard);
      if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) AddUniqueHandle(&handle_list, standard);
    }
    for (HANDLE handle : data->handles_to_inherit) {
      if (!IsUsableHandle(handle)) continue;
      // Listed handles must also be inheritable. One that cannot be made so is left out and does
      // not stop the start; the flag stays set on the others afterwards.
      if (::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        AddUniqueHandle(&handle_list, handle);
    }
    if (!functions.update(attribute_list.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                          handle_list.data(), sizeof(HANDLE) * handle_list.size(), nullptr,
                          nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      return false;
    }
    startup_info.lpAttributeList = attribute_list.Get();
  }

  // Needs a name of its own, as HandlerApplicationName may return a pointer into it.
  const std::wstring handler = data->handler.wstring();
  PROCESS_INFORMATION process_info = {};
  // Inheritance has to be TRUE even with a handle list, which only narrows it. CreateProcessW may
  // write to the command line, so it gets the string's own mutable buffer.
  if (!::CreateProcessW(internal::HandlerApplicationName(handler), command_line.data(), nullptr,
                        nullptr, TRUE, creation_flags, nullptr, nullptr, &startup_info.StartupInfo,
                        &process_info)) {
    PLOG(ERROR) << "CreateProcess";
    return false;
  }
  // Neither is needed: the handler answers through the pipe.
  base::win::ScopedHandle(process_info.hThread).Close();
  base::win::ScopedHandle(process_info.hProcess).Close();

  // From here on only the handler holds the server end.
  data->ipc_pipe_handle.Close();

  // Waiting for the reply means that success stands for a handler that answers, not just one that
  // was launched. If this process still held the server end, the pipe would outlive a handler that
  // died early.
  ClientToServerMessage message = {};
  message.type = ClientToServerMessage::kPing;
  ServerToClientMessage response = {};
  if (!SendToCrashHandlerServer(data->ipc_pipe, message, &response)) return false;
  return state.Succeeded();
}

// Takes over the parameters that StartHandler released. The exit code is not read here;
// WaitForHandlerStart looks at the shared state instead.
DWORD WINAPI StartHandlerThread(void* parameters) {
  return StartHandlerProcess(std::unique_ptr<StartHandlerParameters>(
             static_cast<StartHandlerParameters*>(parameters)))
             ? 0
             : 1;
}

}  // namespace

// Removes the current registration, if there is one, before taking over the new one; null just
// removes.
void KestrelClient::VectoredHandlerRegistration::Reset(void* registration) {
  if (registration_) ::RemoveVectoredExceptionHandler(registration_);
  registration_ = registration;
}

KestrelClient::KestrelClient() = default;
KestrelClient::~KestrelClient() = default;

// Without asynchronous_start the result tells whether the handler answered. With it, true only
// means that the start thread was created, and the outcome has to be asked for through
// WaitForHandlerStart.
bool KestrelClient::StartHandler(const std::filesystem::path& handler,
                                 const std::filesystem::path& database,
                                 const std::filesystem::path& metrics_dir, const std::string& url,
                                 const std::map<std::string, std::string>& annotations,
                                 const std::vector<std::string>& arguments, bool /*restartable*/,
                                 bool asynchronous_start,
                                 const std::vector<std::filesystem::path>& attachments,
                                 const std::vector<HANDLE>& handles_to_inherit) {
  auto data = std::make_unique<StartHandlerParameters>();
  data->ipc_pipe_handle.Set(CreatePipe(&ipc_pipe_));

  // The events come before the hooks because the crash path signals one. The hooks come before the
  // launch so that a crash in between waits for the handler instead of going unreported.
  g_signal_exception = CreateInheritableEvent();
  g_signal_non_crash_dump = CreateInheritableEvent();
  g_non_crash_dump_done = CreateInheritableEvent();
  InitializeDebugCriticalSection();

  ::SetUnhandledExceptionFilter(&UnhandledExceptionHandler);
  // Cleared in a step of its own: in a single call the new handler would be added before the old
  // one was removed, and both would be registered for a moment.
  vectored_handler_.Reset(nullptr);
  vectored_handler_.Reset(::AddVectoredExceptionHandler(1, &HandleHeapCorruption));
  signal(SIGABRT, &HandleAbortSignal);

  data->handler = handler;
  data->database = database;
  data->metrics_dir = metrics_dir;
  data->url = url;
  data->annotations = annotations;
  data->arguments = arguments;
  data->attachments = attachments;
  data->handles_to_inherit = handles_to_inherit;
  data->ipc_pipe = ipc_pipe_;

  if (!asynchronous_start) return StartHandlerProcess(std::move(data));

  // The new thread owns the parameters from here on. If it cannot be created, ownership stays here
  // and they are deleted below.
  StartHandlerParameters* const parameters = data.release();
  const HANDLE thread = ::CreateThread(nullptr, 0, &StartHandlerThread, parameters, 0, nullptr);
  if (!thread) {
    PLOG(ERROR) << "CreateThread";
    delete parameters;
    // No StartupStateSetter has run on this path, so the state must be set here or a crashing
    // thread would wait without end.
    SetHandlerStartupState(HandlerStartupState::kFailed);
    return false;
  }
  handler_start_thread_.Set(thread);
  return true;
}

// Registers with a running handler. The hooks go in only after a successful reply, as there is no
// event to signal before that. The critical section is set up first because its address is part of
// the message.
bool KestrelClient::SetHandlerIPCPipe(const std::wstring& pipe_name) {
  InitializeDebugCriticalSection();
  ClientToServerMessage message = {};
  message.type = ClientToServerMessage::kRegister;
  message.registration.version = kMessageVersion;
  message.registration.client_process_id = ::GetCurrentProcessId();
  message.registration.crash_exception_information =
      reinterpret_cast<WinVMAddress>(&g_crash_exception_information);
  message.registration.non_crash_exception_information =
      reinterpret_cast<WinVMAddress>(&g_non_crash_exception_information);
  message.registration.critical_section_address =
      reinterpret_cast<WinVMAddress>(&g_critical_section_with_debug_info);
  ServerToClientMessage response = {};
  // A reply without a crash event is treated like a failed send, since the crash path could not
  // reach the handler.
  if (!SendToCrashHandlerServer(pipe_name, message, &response) ||
      !response.registration.request_crash_dump_event) {
    SetHandlerStartupState(HandlerStartupState::kFailed);
    return false;
  }
  // The handler duplicated its events into this process; they stay open for
  // the process's life, as the crash path needs them.
  g_signal_exception = IntToHandle(response.registration.request_crash_dump_event);
  g_signal_non_crash_dump = IntToHandle(response.registration.request_non_crash_dump_event);
  g_non_crash_dump_done = IntToHandle(response.registration.non_crash_dump_completed_event);
  ipc_pipe_ = pipe_name;

  ::SetUnhandledExceptionFilter(&UnhandledExceptionHandler);
  vectored_handler_.Reset(nullptr);
  vectored_handler_.Reset(::AddVectoredExceptionHandler(1, &HandleHeapCorruption));
  signal(SIGABRT, &HandleAbortSignal);
  SetHandlerStartupState(HandlerStartupState::kSucceeded);
  return true;
}

// Without a start thread this returns the current state at once. False can mean a timeout or a
// failed start, so a later call may still return true. Once the thread has ended the state is
// final, because it is set before StartHandlerProcess returns.
bool KestrelClient::WaitForHandlerStart(DWORD timeout_ms) {
  if (handler_start_thread_.is_valid() &&
      ::WaitForSingleObject(handler_start_thread_.Get(), timeout_ms) != WAIT_OBJECT_0) {
    return false;
  }
  return g_handler_startup_state.load() == static_cast<int>(HandlerStartupState::kSucceeded);
}

// Quotes an argument so that the usual Windows parsing gives it back unchanged. An empty argument
// becomes a pair of quotes, as it would otherwise vanish.
void AppendCommandLineArgument(const std::wstring& argument, std::wstring* command_line) {
  if (!command_line->empty()) command_line->push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line->append(argument);
    return;
  }
  command_line->push_back(L'"');
  // Backslashes are held back because their meaning depends on what follows: they are literal
  // unless a quote comes next.
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // One backslash before a quote becomes 2 * 1 + 1 = 3: two stand for the backslash and the
      // third escapes the quote.
      command_line->append(2 * backslashes + 1, L'\\');
    } else {
      command_line->append(backslashes, L'\\');
    }
    command_line->push_back(c);
    backslashes = 0;
  }
  command_line->append(2 * backslashes, L'\\');
  command_line->push_back(L'"');
}

namespace internal {

// Null makes CreateProcessW take the program from the command line and search for it, which a bare
// rundll32.exe needs. Otherwise the result points into handler and lives only as long as that
// string.
const wchar_t* HandlerApplicationName(const std::wstring& handler) {
  constexpr std::wstring_view kRundll = L"rundll32.exe";
  // The size check comes first because the subtraction would wrap for names shorter than 12
  // characters.
  if (handler.size() >= kRundll.size() &&
      base::EqualsCaseInsensitiveASCII(
          std::wstring_view(handler).substr(handler.size() - kRundll.size()), kRundll)) {
    return nullptr;
  }
  return handler.c_str();
}

// Adds no quotes; the result has to go through AppendCommandLineArgument as one argument.
std::wstring FormatArgumentString(const std::string& name, const std::wstring& value) {
  return L"--" + base::UTF8ToWide(name) + L"=" + value;
}

HandlerStartupState GetHandlerStartupStateForTesting() {
  return static_cast<HandlerStartupState>(g_handler_startup_state.load());
}

void SetCrashResponseTimeoutForTesting(DWORD timeout_ms) {
  g_crash_response_timeout_ms.store(timeout_ms);
}

// A plain pointer without synchronization, so it has to be set before the start that should run
// it.
void SetHandlerStartHookForTesting(void (*hook)()) { g_start_hook_for_testing = hook; }

}  // namespace internal

}  // namespace kestrel
