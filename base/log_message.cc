// The parts of a log message that take no OS call: its constructors and the
// texts of failed checks. How a message starts and where it goes (Init,
// Flush, SystemErrorSuffix) is the platform's: logging.cc on Windows, the
// native fuzz build's own sink.
#include <string>

#include "base/logging.h"

namespace logging {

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

LogMessage::~LogMessage() { Flush(); }

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file, int line, LogSeverity severity,
                                           unsigned long error)
    : LogMessage(file, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  stream() << SystemErrorSuffix(error_);
  Flush();
}

void FatalAt(const char* file, int line, std::string_view text) {
  {
    LogMessage message(file, line, LOGGING_FATAL);
    message.stream() << text;
  }  // A fatal message's destructor does not return.
  __builtin_unreachable();
}

}  // namespace logging
