// Process-wide logging and fatal checks.
//
// LOG(INFO) << ...; VLOG(2) << ...; PLOG(ERROR) << ... (appends the system's
// text for GetLastError()); CHECK(cond) << ...; CHECK_EQ(a, b); PCHECK(call);
// NOTREACHED(). A fatal message is written and then stops the process with a
// breakpoint trap, so a watching crash handler captures it.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

// Windows code takes GetLastError (PLOG) and the system types from here; the
// rest of this header needs no system header, so parsers that log also build
// natively (the fuzz targets).
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace logging {

using LogSeverity = int;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
// <wingdi.h> defines ERROR as 0, so LOG(ERROR) arrives here as LOG(0).
constexpr LogSeverity LOGGING_0 = LOGGING_ERROR;
#ifdef NDEBUG
constexpr LogSeverity LOGGING_DFATAL = LOGGING_ERROR;
#else
constexpr LogSeverity LOGGING_DFATAL = LOGGING_FATAL;
#endif

enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,
  LOG_TO_STDERR = 1 << 2,
};

struct LoggingSettings {
  uint32_t logging_dest = LOG_TO_FILE;
  std::wstring log_file_path;  // empty: "debug.log" beside the executable
  bool delete_old_log_file = false;
  void* log_file = nullptr;  // an already open file (a HANDLE); borrowed
};

// Configures the process-wide facility; the crash handler is its only caller.
bool InitLogging(const LoggingSettings& settings);

bool ShouldCreateLogMessage(LogSeverity severity);
LogSeverity GetMinLogLevel();
// The verbose level enabled for a source file by `v` and `vmodule`.
int GetVlogLevel(std::string_view file);

// "[MMDD/hhmmss.mmm:SEVERITY:file:line] " without the time dependency, for tests.
std::string SeverityName(LogSeverity severity);
// Strips a literal leading "..\..\" (or "../../"): the shape of paths in
// trees built from an output directory two levels down.
std::string_view ShortenSourcePath(std::string_view file);
// Pattern matching of `vmodule`: "*", "?", and either separator for "/" or "\".
bool MatchVlogPattern(std::string_view text, std::string_view pattern);
// The module name of a source path: last component, without extension and "-inl".
std::string_view VlogModuleName(std::string_view file);
// The message for a Windows error code: ": <system text> (0x%lX)".
std::string SystemErrorSuffix(unsigned long error);

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  // "Check failed: <condition>. "
  LogMessage(const char* file, int line, const char* condition);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }

 protected:
  // Subclasses append their suffix before the message is written.
  void Flush();

 private:
  void Init(const char* file, int line);

  LogSeverity severity_;
  std::ostringstream stream_;
  bool flushed_ = false;
};

class Win32ErrorLogMessage : public LogMessage {
 public:
  // ERROR is a GetLastError() code.
  Win32ErrorLogMessage(const char* file, int line, LogSeverity severity, unsigned long error);
  ~Win32ErrorLogMessage();

 private:
  unsigned long error_;
};

// Turns the stream expression of a disabled message into void.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

std::string* MakeCheckOpString(const std::string& a, const std::string& b, const char* expr);

template <typename T>
std::string CheckOpValue(const T& value) {
  std::ostringstream out;
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    out << static_cast<const void*>(value);
  } else if constexpr (std::is_enum_v<T>) {
    out << static_cast<std::underlying_type_t<T>>(value);
  } else if constexpr (std::is_same_v<T, std::wstring> || std::is_same_v<T, std::wstring_view>) {
    out << "<wide>";
  } else {
    out << value;
  }
  return out.str();
}

// The text of a failed comparison "a == b (1 vs. 2)", or null when it holds.
#define ORVANE_DEFINE_CHECK_OP(name, op)                                     \
  template <typename A, typename B>                                          \
  std::string* Check##name##Impl(const A& a, const B& b, const char* expr) { \
    if (a op b) return nullptr;                                              \
    return MakeCheckOpString(CheckOpValue(a), CheckOpValue(b), expr);        \
  }
ORVANE_DEFINE_CHECK_OP(EQ, ==)
ORVANE_DEFINE_CHECK_OP(NE, !=)
ORVANE_DEFINE_CHECK_OP(LE, <=)
ORVANE_DEFINE_CHECK_OP(LT, <)
ORVANE_DEFINE_CHECK_OP(GE, >=)
ORVANE_DEFINE_CHECK_OP(GT, >)
#undef ORVANE_DEFINE_CHECK_OP

// Writes a fatal message at file:line and never returns.
[[noreturn]] void FatalAt(const char* file, int line, std::string_view text);

}  // namespace logging

#define LOG_IS_ON(severity) (::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity))
#define VLOG_IS_ON(level) ((level) <= ::logging::GetVlogLevel(__FILE__))

#define LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOG_STREAM(severity) \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()
#define LOG(severity) LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity))
#define LOG_IF(severity, condition) \
  LAZY_STREAM(LOG_STREAM(severity), LOG_IS_ON(severity) && (condition))
#define VLOG(level) \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, -(level)).stream(), VLOG_IS_ON(level))

#define PLOG_STREAM(severity, error) \
  ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity, error).stream()
// Captures GetLastError() before anything else in the statement runs.
#define PLOG(severity) LAZY_STREAM(PLOG_STREAM(severity, ::GetLastError()), LOG_IS_ON(severity))
#define PLOG_WITH(severity, error) LAZY_STREAM(PLOG_STREAM(severity, error), LOG_IS_ON(severity))

#define CHECK(condition)                         \
  (condition) ? (void)0                          \
              : ::logging::LogMessageVoidify() & \
                    ::logging::LogMessage(__FILE__, __LINE__, #condition).stream()

// A check on a Windows call: the failure carries the system's error text.
#define PCHECK(condition)                                                                          \
  (condition) ? (void)0                                                                            \
              : ::logging::LogMessageVoidify() &                                                   \
                    (::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOGGING_FATAL, \
                                                     ::GetLastError())                             \
                         .stream()                                                                 \
                     << "Check failed: " #condition ". ")

#define CHECK_OP(name, op, a, b)                                                              \
  if (std::string* _check_result = ::logging::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  ::logging::LogMessage(__FILE__, __LINE__, _check_result->c_str()).stream()

#define CHECK_EQ(a, b) CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) CHECK_OP(NE, !=, a, b)
#define CHECK_LE(a, b) CHECK_OP(LE, <=, a, b)
#define CHECK_LT(a, b) CHECK_OP(LT, <, a, b)
#define CHECK_GE(a, b) CHECK_OP(GE, >=, a, b)
#define CHECK_GT(a, b) CHECK_OP(GT, >, a, b)

#define NOTREACHED()                                                                            \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_FATAL).stream() << "NOTREACHED " \
                                                                                  "hit. "

#ifdef NDEBUG
#define DCHECK(condition) \
  LAZY_STREAM(::logging::LogMessage(__FILE__, __LINE__, #condition).stream(), false && (condition))
#define DCHECK_EQ(a, b) DCHECK((a) == (b))
#define DCHECK_LE(a, b) DCHECK((a) <= (b))
#define DCHECK_LT(a, b) DCHECK((a) < (b))
#define DCHECK_GE(a, b) DCHECK((a) >= (b))
#define DCHECK_GT(a, b) DCHECK((a) > (b))
#define DCHECK_NE(a, b) DCHECK((a) != (b))
#else
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#endif

#endif  // BASE_LOGGING_H_
