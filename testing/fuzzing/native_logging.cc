// The logging sink of the native fuzz build (the messages themselves are
// base/log_message.cc's): messages go to stderr and a fatal one aborts, which
// the fuzzer reports with its input. Other messages are dropped: parsers log
// each damaged input, which would slow the fuzzer.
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

void LogMessage::Init(const char* file, int line) {
  stream_ << '[' << severity_ << ':' << file << ':' << line << "] ";
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  std::fprintf(stderr, "%s\n", stream_.str().c_str());
  if (severity_ == LOGGING_FATAL) std::abort();
}

}  // namespace logging
