// WinHTTP transport.
//
// Two platform behaviours shape it. Wine's WinHTTP sends no body with
// "Transfer-Encoding: chunked", so the body always goes out with its exact
// Content-Length: a caller's Content-Length is used as given, otherwise the
// body is spooled first (memory, then a temporary file) to learn its length.
// And not every WinHTTP bounds every step by its time-outs (Wine's applies
// the receive time-out to reads but not to the wait for the answer), so the
// request runs in WinHTTP's asynchronous mode and every step (sending the
// request, each write, the wait for the answer, each read) is bounded by a
// timer of our own; a step that runs out closes the request and returns at
// once.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"
#include "kestrel/util/net/http_body_spool.h"
#include "kestrel/util/net/http_transport.h"

namespace kestrel {

namespace {

constexpr size_t kWriteBufferSize = 32768;
constexpr size_t kReadBufferSize = 4096;

std::string WinHttpMessage(const char* call, DWORD error) {
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  base::win::ScopedLocalAlloc<wchar_t*> text;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_MAX_WIDTH_MASK | FORMAT_MESSAGE_FROM_SYSTEM |
                (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  DWORD length = FormatMessageW(flags, winhttp, error, 0,
                                reinterpret_cast<wchar_t*>(text.Receive()), 0, nullptr);
  if (length == 0) {
    return base::StringPrintf("%s: error 0x%lx while retrieving error 0x%lx", call, GetLastError(),
                              error);
  }
  std::wstring message(text.Get(), length);
  while (!message.empty() &&
         (message.back() == L' ' || message.back() == L'\r' || message.back() == L'\n')) {
    message.pop_back();
  }
  return base::StringPrintf("%s: %s (0x%lx)", call, base::WideToUTF8(message).c_str(), error);
}

void LogLastError(const char* call) {
  DWORD error = GetLastError();
  LOG(ERROR) << WinHttpMessage(call, error);
}

// WinHTTP handles: sessions, connections and requests.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static bool IsHandleValid(HINTERNET handle) { return handle != nullptr; }
  static HINTERNET NullHandle() { return nullptr; }
  static bool CloseOrLog(HINTERNET handle) {
    if (WinHttpCloseHandle(handle)) return true;
    LogLastError("WinHttpCloseHandle");
    return false;
  }
};
using ScopedInternetHandle = base::win::GenericScopedHandle<InternetHandleTraits>;

// What WinHTTP's callback reports for the request, and the buffer that a
// pending read or write uses. Shared by the transport and WinHTTP: a step
// that times out leaves WinHTTP holding it until the request handle has
// closed, so it is reference counted.
class RequestState {
 public:
  static RequestState* Create() {
    RequestState* state = new RequestState();
    if (!state->completed_.is_valid()) {
      PLOG(ERROR) << "CreateEvent";
      state->Release();
      return nullptr;
    }
    return state;
  }
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  HANDLE completed() const { return completed_.Get(); }
  uint8_t* buffer() { return buffer_; }

  // Written by the callback before it signals `completed`.
  DWORD status = 0;
  DWORD error = 0;
  DWORD bytes = 0;

 private:
  RequestState() : completed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~RequestState() = default;

  std::atomic<int> refs_{1};
  base::win::ScopedHandle completed_;
  uint8_t buffer_[kWriteBufferSize];
};

// Holds the transport's own reference.
struct RequestStateReleaser {
  void operator()(RequestState* state) const { state->Release(); }
};
using RequestStateRef = std::unique_ptr<RequestState, RequestStateReleaser>;

void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  RequestState* state = reinterpret_cast<RequestState*>(context);
  if (!state) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // WinHTTP's reference, taken when this callback was installed.
      state->Release();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      state->bytes = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      state->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_GEN_FAILURE;
      break;
    default:
      return;
  }
  state->status = status;
  SetEvent(state->completed());
}

// Waits for the step begun by `call` to complete within `timeout_ms`.
bool AwaitStep(RequestState* state, DWORD expected_status, const char* call, DWORD timeout_ms) {
  DWORD wait = WaitForSingleObject(state->completed(), timeout_ms);
  if (wait == WAIT_TIMEOUT) {
    LOG(ERROR) << WinHttpMessage(call, ERROR_WINHTTP_TIMEOUT);
    return false;
  }
  if (wait != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject";
    return false;
  }
  if (state->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
    LOG(ERROR) << WinHttpMessage(call, state->error);
    return false;
  }
  if (state->status != expected_status) {
    LOG(ERROR) << call << ": unexpected notification 0x" << std::hex << state->status;
    return false;
  }
  return true;
}

std::optional<VS_FIXEDFILEINFO> FileVersion(const wchar_t* module) {
  DWORD size = GetFileVersionInfoSizeW(module, nullptr);
  if (size == 0) return std::nullopt;
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(module, 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT info_size = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &info_size) ||
      info_size < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  return *info;
}

std::string VersionText(const VS_FIXEDFILEINFO& info) {
  return base::StringPrintf("%lu.%lu.%lu.%lu",
                            static_cast<unsigned long>(HIWORD(info.dwFileVersionMS)),
                            static_cast<unsigned long>(LOWORD(info.dwFileVersionMS)),
                            static_cast<unsigned long>(HIWORD(info.dwFileVersionLS)),
                            static_cast<unsigned long>(LOWORD(info.dwFileVersionLS)));
}

std::wstring UserAgent() {
  std::string agent = base::StringPrintf("%s/%s WinHTTP", "Kestrel", "0.8.0");
  if (std::optional<VS_FIXEDFILEINFO> winhttp = FileVersion(L"winhttp.dll")) {
    agent += "/" + VersionText(*winhttp);
  }
  std::optional<VS_FIXEDFILEINFO> kernel32 = FileVersion(L"kernel32.dll");
  if (kernel32 && (kernel32->dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32) {
    agent += " Windows_NT/" + VersionText(*kernel32) + " (x64";
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64)) {
      PLOG(WARNING) << "IsWow64Process";
    } else if (wow64) {
      agent += "; WoW64";
    }
    agent += ")";
  }
  return base::UTF8ToWide(agent);
}

std::optional<uint64_t> ParseContentLength(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

DWORD TimeoutMilliseconds(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (!(ms >= 1.0)) return 1;  // also NaN
  return static_cast<DWORD>(std::min(ms, static_cast<double>(std::numeric_limits<int>::max())));
}

class HTTPTransportWin final : public HTTPTransport {
 public:
  HTTPTransportWin() = default;
  bool ExecuteSynchronously(std::string* response_body) override;

 private:
  // Writes `length` bytes of `source` to the request.
  bool WriteBody(HINTERNET request, RequestState* state, HTTPBodyStream* source, uint64_t length,
                 DWORD timeout_ms);
  bool ReadResponseBody(HINTERNET request, RequestState* state, std::string* response_body,
                        DWORD timeout_ms);
};

bool HTTPTransportWin::WriteBody(HINTERNET request, RequestState* state, HTTPBodyStream* source,
                                 uint64_t length, DWORD timeout_ms) {
  uint64_t sent = 0;
  for (;;) {
    FileOperationResult read = source->GetBytesBuffer(state->buffer(), kWriteBufferSize);
    if (read < 0) {
      LOG(ERROR) << "reading the request body failed";
      return false;
    }
    if (read == 0) break;
    DWORD count = static_cast<DWORD>(read);
    if (count > length - sent) {
      LOG(ERROR) << "request body longer than its Content-Length " << length;
      return false;
    }
    DWORD offset = 0;
    while (offset < count) {
      if (!WinHttpWriteData(request, state->buffer() + offset, count - offset, nullptr)) {
        LogLastError("WinHttpWriteData");
        return false;
      }
      if (!AwaitStep(state, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, "WinHttpWriteData",
                     timeout_ms)) {
        return false;
      }
      if (state->bytes == 0 || state->bytes > count - offset) {
        LOG(ERROR) << "WinHttpWriteData: wrote " << state->bytes << " of " << count - offset;
        return false;
      }
      offset += state->bytes;
    }
    sent += count;
  }
  if (sent != length) {
    LOG(ERROR) << "request body of " << sent << " bytes shorter than its Content-Length " << length;
    return false;
  }
  return true;
}

// A header of the answer as text, or nullopt when it was not sent.
std::optional<std::string> QueryHeaderText(HINTERNET request, DWORD query) {
  wchar_t buffer[256];
  DWORD size = sizeof(buffer);
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return base::WideToUTF8(std::wstring(buffer, size / sizeof(wchar_t)));
}

bool HTTPTransportWin::ReadResponseBody(HINTERNET request, RequestState* state,
                                        std::string* response_body, DWORD timeout_ms) {
  response_body->clear();
  uint64_t total = 0;
  for (;;) {
    if (!WinHttpReadData(request, state->buffer(), kReadBufferSize, nullptr)) {
      LogLastError("WinHttpReadData");
      return false;
    }
    if (!AwaitStep(state, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, "WinHttpReadData", timeout_ms)) {
      return false;
    }
    if (state->bytes == 0) break;
    if (state->bytes > kReadBufferSize) {
      LOG(ERROR) << "WinHttpReadData: read " << state->bytes << " of " << kReadBufferSize;
      return false;
    }
    total += state->bytes;
    if (total > kMaxResponseReadSize) {
      LOG(ERROR) << "response body larger than " << kMaxResponseReadSize << " bytes";
      return false;
    }
    // Read on to the end all the same: only a whole answer counts.
    const size_t room = kMaxResponseBodySize - response_body->size();
    response_body->append(reinterpret_cast<const char*>(state->buffer()),
                          std::min<size_t>(room, state->bytes));
  }
  // The end of the data is not the end of the answer when the connection
  // closed early. A chunked answer's framing is WinHTTP's to check; Wine's
  // does not, and takes one cut short for whole.
  if (const std::optional<std::string> declared =
          QueryHeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    const std::optional<uint64_t> length = ParseContentLength(*declared);
    if (length && *length != total) {
      LOG(ERROR) << "answer cut short: " << total << " of " << *length << " bytes arrived";
      return false;
    }
  }
  if (total > kMaxResponseBodySize) {
    LOG(WARNING) << "response body of " << total << " bytes; kept the first "
                 << kMaxResponseBodySize;
    set_response_body_truncated(true);
  }
  return true;
}

bool HTTPTransportWin::ExecuteSynchronously(std::string* response_body) {
  const DWORD timeout_ms = TimeoutMilliseconds(timeout());
  set_status_code(0);
  set_response_body_truncated(false);

  // The body's length, before anything goes on the wire.
  std::optional<uint64_t> declared_length;
  for (const auto& [name, value] : headers()) {
    if (name == kContentLength) declared_length = ParseContentLength(value);
  }
  SpooledHTTPBody spooled;
  HTTPBodyStream* source = body_stream();
  uint64_t length;
  if (declared_length) {
    length = *declared_length;
  } else {
    if (!spooled.Spool(body_stream())) {
      LOG(ERROR) << "reading the request body failed";
      return false;
    }
    source = &spooled;
    length = spooled.size();
  }
  if (length > std::numeric_limits<DWORD>::max()) {
    LOG(ERROR) << "request body of " << length << " bytes is too large to send";
    return false;
  }

  ScopedInternetHandle session(WinHttpOpen(UserAgent().c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                           WINHTTP_FLAG_ASYNC));
  if (!session.is_valid()) {
    LogLastError("WinHttpOpen");
    return false;
  }
  const int timeout_int = static_cast<int>(timeout_ms);
  if (!WinHttpSetTimeouts(session.Get(), timeout_int, timeout_int, timeout_int, timeout_int)) {
    LogLastError("WinHttpSetTimeouts");
    return false;
  }

  std::wstring url = base::UTF8ToWide(this->url());
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  components.dwSchemeLength = static_cast<DWORD>(-1);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &components)) {
    LogLastError("WinHttpCrackUrl");
    return false;
  }
  const std::wstring host(components.lpszHostName, components.dwHostNameLength);
  std::wstring target(components.lpszUrlPath, components.dwUrlPathLength);
  std::wstring extra(components.lpszExtraInfo, components.dwExtraInfoLength);
  target += extra.substr(0, extra.find(L'#'));

  ScopedInternetHandle connect(WinHttpConnect(session.Get(), host.c_str(), components.nPort, 0));
  if (!connect.is_valid()) {
    LogLastError("WinHttpConnect");
    return false;
  }
  ScopedInternetHandle request(
      WinHttpOpenRequest(connect.Get(), base::UTF8ToWide(method()).c_str(), target.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         components.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request.is_valid()) {
    LogLastError("WinHttpOpenRequest");
    return false;
  }

  RequestStateRef state(RequestState::Create());
  if (!state) return false;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state.get());
  if (!WinHttpSetOption(request.Get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    LogLastError("WinHttpSetOption");
    return false;
  }
  if (WinHttpSetStatusCallback(
          request.Get(), StatusCallback,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    LogLastError("WinHttpSetStatusCallback");
    return false;
  }
  // Released by the callback once the request handle has closed.
  state->AddRef();

  // WinHTTP's own bound on the wait for the answer, so that a step abandoned
  // by our timer also ends inside WinHTTP.
  DWORD response_timeout = timeout_ms;
  if (!WinHttpSetOption(request.Get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
                        sizeof(response_timeout))) {
    LogLastError("WinHttpSetOption");
    return false;
  }

  for (const auto& [name, value] : headers()) {
    if (name == kContentLength) continue;
    std::wstring line = base::UTF8ToWide(name + ": " + value + "\r\n");
    if (!WinHttpAddRequestHeaders(request.Get(), line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      LogLastError("WinHttpAddRequestHeaders");
      return false;
    }
  }

  if (!WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, static_cast<DWORD>(length), context)) {
    LogLastError("WinHttpSendRequest");
    return false;
  }
  if (!AwaitStep(state.get(), WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, "WinHttpSendRequest",
                 timeout_ms)) {
    return false;
  }

  if (!WriteBody(request.Get(), state.get(), source, length, timeout_ms)) return false;

  if (!WinHttpReceiveResponse(request.Get(), nullptr)) {
    LogLastError("WinHttpReceiveResponse");
    return false;
  }
  if (!AwaitStep(state.get(), WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, "WinHttpReceiveResponse",
                 timeout_ms)) {
    return false;
  }

  DWORD status_code = 0;
  DWORD size = sizeof(status_code);
  if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status_code, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    LogLastError("WinHttpQueryHeaders");
    return false;
  }
  if (status_code < 200 || status_code > 203) {
    set_status_code(status_code);
    LOG(ERROR) << base::StringPrintf("HTTP status %lu", status_code);
    return false;
  }

  // Read even when the caller wants none of it: only a whole answer counts.
  std::string unwanted;
  if (!ReadResponseBody(request.Get(), state.get(), response_body ? response_body : &unwanted,
                        timeout_ms)) {
    return false;
  }
  set_status_code(status_code);
  return true;
}

}  // namespace

std::unique_ptr<HTTPTransport> HTTPTransport::Create() {
  return std::make_unique<HTTPTransportWin>();
}

}  // namespace kestrel
