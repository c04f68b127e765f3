/*
 * Decides which messages are built, formats their prefix and delivers the finished text to the
 * debugger, stderr or a log file. A message first passes a severity or verbose-level test; Init
 * then writes its prefix on construction and Flush sends the text out on destruction. The
 * destinations and thresholds are process-wide, and the file has its own lock. InitLogging may run
 * again to switch destinations, but verbose settings are installed only once. Messages logged
 * before it go to the default file, opened on first use.
 */
#include "base/logging.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/command_line.h"
#include "base/debug/stack_trace.h"
#include "base/strings/string_util.h"
#include "base/win/scoped_handle.h"

namespace logging {
namespace {

// One "pattern=level" entry. A pattern containing a slash is matched against the whole path,
// otherwise against the module name.
struct VlogPattern {
  std::string pattern;
  int level;
  bool match_full_path;
};

struct VlogSettings {
  int default_level = 0;
  // Tells "v=0" from a missing or malformed value; only a parsed value changes g_min_severity.
  bool has_default_level = false;
  std::vector<VlogPattern> patterns;
};

std::atomic<uint32_t> g_destinations{LOG_TO_FILE};
// Verbose levels are negated severities: "v=2" makes this -2, which admits severities from -2 up.
LogSeverity g_min_severity = LOGGING_INFO;
// Read without a lock, so an installed object is neither replaced nor deleted.
std::atomic<VlogSettings*> g_vlog_settings{nullptr};

// The file messages go to, guarded by LogFileLock(). Never freed, so that
// messages written while the process exits still find it.
struct LogFile {
  std::wstring name;  // Empty until first needed.
  base::win::ScopedHandle owned;
  HANDLE borrowed = nullptr;  // A handle the configuration lent us.
  HANDLE get() const { return borrowed ? borrowed : owned.get(); }
};

// Constructed on first use, so a message logged during static initialization still finds a working
// mutex.
std::mutex& LogFileLock() {
  static std::mutex lock;
  return lock;
}
LogFile& TheLogFile() {
  static LogFile* file = new LogFile;
  return *file;
}

std::unique_ptr<VlogSettings> ParseVlogSettings(const std::string& v, const std::string& vmodule) {
  auto settings = std::make_unique<VlogSettings>();
  if (!v.empty()) {
    char* end = nullptr;
    const long level = std::strtol(v.c_str(), &end, 10);
    // strtol stops at the first character it can't use, so requiring the terminator here rejects
    // "2x".
    if (end && *end == '\0') {
      settings->default_level = static_cast<int>(level);
      settings->has_default_level = true;
    }
  }
  size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. A trailing comma yields one empty
  // entry, skipped for lack of "=".
  while (start <= vmodule.size() && !vmodule.empty()) {
    size_t comma = vmodule.find(',', start);
    if (comma == std::string::npos) comma = vmodule.size();
    std::string_view pair(vmodule.data() + start, comma - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string pattern(pair.substr(0, eq));
      // Copied because strtol needs a terminator, which a view into the middle of vmodule lacks.
      std::string level_text(pair.substr(eq + 1));
      char* end = nullptr;
      const long level = std::strtol(level_text.c_str(), &end, 10);
      if (!level_text.empty() && end && *end == '\0') {
        const bool full_path = pattern.find_first_of("/\\") != std::string::npos;
        settings->patterns.push_back({std::move(pattern), static_cast<int>(level), full_path});
      }
    }
    start = comma + 1;
  }
  return settings;
}

void InstallVlogSettingsFromCommandLine() {
  const base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  if (!command_line || (!command_line->HasSwitch("v") && !command_line->HasSwitch("vmodule")))
    return;
  auto settings = ParseVlogSettings(command_line->GetSwitchValueASCII("v"),
                                    command_line->GetSwitchValueASCII("vmodule"));
  VlogSettings* expected = nullptr;
  VlogSettings* raw = settings.get();
  // The first settings installed win; later ones are discarded.
  if (g_vlog_settings.compare_exchange_strong(expected, raw)) {
    // The global owns the object from here on; had the exchange failed, the unique_ptr would free
    // it.
    settings.release();
    if (raw->has_default_level) g_min_severity = -raw->default_level;
  }
}

// A truncated path is reported as length MAX_PATH and treated as unknown, which leaves a bare
// "debug.log" relative to the current directory.
std::wstring DefaultLogFileName() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length < MAX_PATH ? length : 0);
  const size_t slash = name.find_last_of(L'\\');
  name.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return name + L"debug.log";
}

base::win::ScopedHandle OpenAppend(const std::wstring& path) {
  // Append-only access puts each write at the current end of the file, even when another handle is
  // also appending.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return base::win::ScopedHandle(file == INVALID_HANDLE_VALUE ? nullptr : file);
}

// Called with the log file lock held.
bool EnsureLogFileOpen(LogFile& file) {
  // After a failure no handle is kept, so the next message tries to open the file again.
  if (file.get()) return true;
  if (file.name.empty()) file.name = DefaultLogFileName();
  file.owned = OpenAppend(file.name);
  if (file.owned) return true;
  wchar_t directory[MAX_PATH + 1] = {};
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, directory);
  // A length above MAX_PATH is the size the buffer would have needed, not a count of characters
  // written.
  if (length == 0 || length > MAX_PATH) return false;
  std::wstring fallback(directory, length);
  // A drive root such as "C:\" already ends in a backslash.
  if (fallback.back() != L'\\') fallback.push_back(L'\\');
  fallback += L"debug.log";
  file.owned = OpenAppend(fallback);
  return file.owned.is_valid();
}

void WriteToStderr(const std::string& line) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE) return;
  size_t written_total = 0;
  while (written_total < line.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(line.size() - written_total);
    // A write may be partial, hence the loop; giving up on zero bytes keeps it from spinning
    // forever.
    if (!::WriteFile(err, line.data() + written_total, chunk, &written, nullptr) || written == 0)
      return;
    written_total += written;
  }
}

[[noreturn]] void StopProcess(const std::string& line) {
  // Kept on the stack so that a crash dump of this thread holds the message.
  char message[1024];
  const size_t length = line.size() < sizeof(message) - 1 ? line.size() : sizeof(message) - 1;
  std::memcpy(message, line.data(), length);
  message[length] = '\0';
  // Claims to read the buffer, so the compiler can't discard the copy as unused.
  asm volatile("" : : "r"(message) : "memory");
  // TerminateProcess is reached only if a debugger or handler resumes after this trap.
  __debugbreak();
  ::TerminateProcess(::GetCurrentProcess(), EXCEPTION_BREAKPOINT);
  __builtin_unreachable();
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  InstallVlogSettingsFromCommandLine();
  // The file configured before is closed once the lock is released: closing
  // may log, and a message takes the lock.
  base::win::ScopedHandle previous;
  // Must stay declared after previous: locals are destroyed in reverse order, so the lock is
  // released before the old file closes.
  std::lock_guard<std::mutex> hold(LogFileLock());
  LogFile& file = TheLogFile();
  previous = std::move(file.owned);
  file.borrowed = nullptr;
  file.name.clear();
  g_destinations = settings.logging_dest;
  if (!(settings.logging_dest & LOG_TO_FILE)) return true;
  if (settings.log_file) {
    // INVALID_HANDLE_VALUE (a failed CreateFile) would swallow every message
    // unseen: it is not taken, messages go to the default file, and the
    // caller is told.
    if (!base::win::HandleTraits::IsHandleValid(settings.log_file)) return false;
    // The caller keeps ownership and must leave the handle open until logging is configured again.
    file.borrowed = settings.log_file;
    return true;
  }
  file.name = settings.log_file_path.empty() ? DefaultLogFileName() : settings.log_file_path;
  if (settings.delete_old_log_file) ::DeleteFileW(file.name.c_str());
  // Only the configured file counts; the fallback beside the current directory
  // is for messages, not for a caller that named a file.
  file.owned = OpenAppend(file.name);
  return file.owned.is_valid();
}

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_severity) return false;
  // Errors are built even with LOG_NONE, because Flush then sends them to stderr.
  return severity >= LOGGING_ERROR || g_destinations != LOG_NONE;
}

LogSeverity GetMinLogLevel() { return g_min_severity; }

// Strips one prefix at most: "../../../x.cc" becomes "../x.cc".
std::string_view ShortenSourcePath(std::string_view file) {
  for (std::string_view prefix : {std::string_view("..\\..\\"), std::string_view("../../")}) {
    if (file.substr(0, prefix.size()) == prefix) return file.substr(prefix.size());
  }
  return file;
}

std::string_view VlogModuleName(std::string_view file) {
  const size_t slash = file.find_last_of("/\\");
  std::string_view module = slash == std::string_view::npos ? file : file.substr(slash + 1);
  // Searched after the directory is cut off, so a dot in a folder name can't be taken for the
  // extension.
  const size_t dot = module.find_last_of('.');
  if (dot != std::string_view::npos) module = module.substr(0, dot);
  constexpr std::string_view kInl = "-inl";
  if (module.size() >= kInl.size() && module.substr(module.size() - kInl.size()) == kInl)
    module = module.substr(0, module.size() - kInl.size());
  return module;
}

// On a mismatch the latest star absorbs one more character and matching resumes behind it. For
// "aab" and "*ab", the star first takes nothing, "b" fails against the second "a", then the star
// takes one "a" and the rest fits.
bool MatchVlogPattern(std::string_view text, std::string_view pattern) {
  auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  // Iterative glob with single-star backtracking: linear in practice, no recursion.
  size_t t = 0, p = 0, star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t] ||
                                      (is_separator(pattern[p]) && is_separator(text[t])))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, only stars may remain in the pattern, since they can match nothing.
  return p == pattern.size();
}

// The first matching pattern wins, even over a higher default: with "v=2" and "foo=0", VLOG(1) is
// off in foo.cc.
int GetVlogLevel(std::string_view file) {
  // Acquire pairs with the exchange that installed the pointer, so the patterns are seen fully
  // built.
  const VlogSettings* settings = g_vlog_settings.load(std::memory_order_acquire);
  if (!settings) return -g_min_severity > 0 ? -g_min_severity : 0;
  for (const VlogPattern& entry : settings->patterns) {
    const std::string_view subject = entry.match_full_path ? file : VlogModuleName(file);
    if (MatchVlogPattern(subject, entry.pattern)) return entry.level;
  }
  return settings->default_level;
}

std::string SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
    case LOGGING_FATAL:
      return "FATAL";
  }
  // Widened before negating, because the smallest int has no positive counterpart.
  if (severity < 0) return "VERBOSE" + std::to_string(-static_cast<int64_t>(severity));
  return "UNKNOWN";
}

std::string SystemErrorSuffix(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through this argument, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are supplied.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || !buffer) {
    const DWORD lookup_error = ::GetLastError();
    return base::StringPrintf(": Error (0x%lX) while retrieving error. (0x%lX)", lookup_error,
                              error);
  }
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // System texts end in a line break; trimming keeps the code on the same line.
  return ": " + base::WideToUTF8(base::TrimWhitespace(text)) +
         base::StringPrintf(" (0x%lX)", error);
}

void LogMessage::Init(const char* file, int line) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  // An INFO message on 7 March at 14:05:09.042 starts "[0307/140509.042:INFO:".
  stream_ << base::StringPrintf("[%02u%02u/%02u%02u%02u.%03u:", now.wMonth, now.wDay, now.wHour,
                                now.wMinute, now.wSecond, now.wMilliseconds)
          << SeverityName(severity_) << ':' << ShortenSourcePath(file) << ':' << line << "] ";
}

void LogMessage::Flush() {
  // Win32ErrorLogMessage flushes in its own destructor and the base destructor calls this again;
  // the flag prevents a second write.
  if (flushed_) return;
  flushed_ = true;
  if (severity_ == LOGGING_FATAL && !::IsDebuggerPresent()) {
    stream_ << '\n' << base::debug::StackTrace().ToString();
  }
  stream_ << '\n';
  const std::string line = stream_.str();

  // Read once, so every test below sees the same destinations even if InitLogging runs meanwhile.
  const uint32_t destinations = g_destinations;
  if (destinations & LOG_TO_SYSTEM_DEBUG_LOG) ::OutputDebugStringA(line.c_str());
  // Errors also reach stderr when the file is the only destination or there is none; choosing the
  // debug log alone turns that off.
  if ((destinations & LOG_TO_STDERR) ||
      ((destinations & ~static_cast<uint32_t>(LOG_TO_FILE)) == 0 && severity_ >= LOGGING_ERROR)) {
    WriteToStderr(line);
  }
  if (destinations & LOG_TO_FILE) {
    // Held across opening and writing, so InitLogging can't take the handle away in between.
    std::lock_guard<std::mutex> hold(LogFileLock());
    LogFile& file = TheLogFile();
    if (EnsureLogFileOpen(file)) {
      DWORD written = 0;
      ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
  }
  // Comes last, so the text has been handed to its destinations before the process ends.
  if (severity_ == LOGGING_FATAL) StopProcess(line);
}

}  // namespace logging
