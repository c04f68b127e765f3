// Sends the process's log lines to a temporary file for the life of the object.
#ifndef KESTREL_SNAPSHOT_TEST_LOG_CAPTURE_H_
#define KESTREL_SNAPSHOT_TEST_LOG_CAPTURE_H_

#include <filesystem>
#include <string>

#include "base/win/scoped_handle.h"

namespace kestrel::test {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // Everything logged since construction (or the last Clear).
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  void Clear();

 private:
  std::filesystem::path path_;
  base::win::ScopedHandle file_;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_TEST_LOG_CAPTURE_H_
