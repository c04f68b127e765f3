/*
 * Points logging at a temporary file when constructed and at stderr when destroyed. Logging and
 * the readers share one handle and so one file position, which Text and Clear move and then leave
 * where the log should continue.
 */
#include "kestrel/snapshot/test/log_capture.h"

#include <windows.h>

#include "base/logging.h"

namespace kestrel::test {

LogCapture::LogCapture() {
  wchar_t dir[MAX_PATH] = {};
  wchar_t name[MAX_PATH] = {};
  // Without its file a capture would look empty and the test would judge
  // what it never saw: stop at once, saying why.
  PCHECK(::GetTempPathW(MAX_PATH, dir) && ::GetTempFileNameW(dir, L"log", 0, name))
      << "no name for the log capture";
  path_ = name;
  // GetTempFileNameW has already created the file, hence CREATE_ALWAYS; closing the handle deletes
  // it.
  file_.Set(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  PCHECK(file_.is_valid()) << "cannot open the log capture " << path_.string();
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file = file_.Get();
  CHECK(logging::InitLogging(settings));
}

LogCapture::~LogCapture() {
  // Logging has to leave the file before file_ is destroyed, which happens after this body. The
  // destination becomes stderr whatever it was before the capture.
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::InitLogging(settings);
}

std::string LogCapture::Text() const {
  LARGE_INTEGER size = {};
  ::GetFileSizeEx(file_.Get(), &size);
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  LARGE_INTEGER zero = {};
  ::SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN);
  DWORD read = 0;
  if (!text.empty())
    ::ReadFile(file_.Get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
  // Keeps only what was read; after a failed read that is an empty string.
  text.resize(read);
  ::SetFilePointerEx(file_.Get(), zero, nullptr, FILE_END);
  return text;
}

void LogCapture::Clear() {
  // SetEndOfFile cuts at the current position, so the move to the start must come first.
  LARGE_INTEGER zero = {};
  ::SetFilePointerEx(file_.Get(), zero, nullptr, FILE_BEGIN);
  ::SetEndOfFile(file_.Get());
}

}  // namespace kestrel::test
