// The logging facility for the native fuzz build: messages go to stderr and a
// fatal one aborts, which the fuzzer reports with its input. Other messages
// are dropped: parsers log each damaged input, which would slow the fuzzer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace logging {

bool ShouldCreateLogMessage(LogSeverity severity) { return severity >= LOGGING_FATAL; }
LogSeverity GetMinLogLevel() { return LOGGING_FATAL; }
int GetVlogLevel(std::string_view) { return 0; }

std::string SystemErrorSuffix(unsigned long error) {
  return std::string(": ") + std::strerror(static_cast<int>(error));
}

std::string* MakeCheckOpString(const std::string& a, const std::string& b, const char* expr) {
  return new std::string(std::string(expr) + " (" + a + " vs. " + b + ")");
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity) : severity_(severity) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : severity_(LOGGING_FATAL) {
  Init(file, line);
  stream_ << "Check failed: " << condition << ". ";
}

void LogMessage::Init(const char* file, int line) {
  stream_ << '[' << severity_ << ':' << file << ':' << line << "] ";
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::fprintf(stderr, "%s\n", stream_.str().c_str());
  if (severity_ == LOGGING_FATAL) std::abort();
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file, int line, LogSeverity severity,
                                           unsigned long error)
    : LogMessage(file, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  stream() << SystemErrorSuffix(error_);
  Flush();
}

void FatalAt(const char* file, int line, std::string_view text) {
  LogMessage(file, line, LOGGING_FATAL).stream() << text;
  std::abort();
}

}  // namespace logging
