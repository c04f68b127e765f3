// Starts the snapshot test child and waits until it is ready to be read.
#ifndef KESTREL_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_CHILD_H_
#define KESTREL_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_CHILD_H_

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"

namespace kestrel::test {

class SnapshotTestChild {
 public:
  // The module paths are loaded by the child before it signals.
  explicit SnapshotTestChild(const std::vector<std::filesystem::path>& modules = {});
  SnapshotTestChild(const SnapshotTestChild&) = delete;
  SnapshotTestChild& operator=(const SnapshotTestChild&) = delete;
  // Terminates the child.
  ~SnapshotTestChild();

  bool ok() const { return ok_; }
  HANDLE process() const { return process_.Get(); }
  DWORD process_id() const { return process_id_; }
  const std::wstring& command_line() const { return command_line_; }
  static std::filesystem::path ExecutablePath();

 private:
  base::win::ScopedHandle job_;
  base::win::ScopedHandle process_;
  DWORD process_id_ = 0;
  std::wstring command_line_;
  bool ok_ = false;
};

}  // namespace kestrel::test

#endif  // KESTREL_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_CHILD_H_
