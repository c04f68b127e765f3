// The crash capture: turns a client's dump request into a pending report.
#ifndef KESTREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
#define KESTREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_

#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "kestrel/handler/exception_handler_server.h"
#include "kestrel/handler/user_stream_data_source.h"
#include "kestrel/util/crash_report_database.h"

namespace kestrel {

// The exit code of a client that could not be read.
inline constexpr unsigned int kTerminationCodeSnapshotFailed = 0xFFFF7002;

// "Kestrel.ExceptionCaptureResult"
enum class CaptureResult : int {
  kSuccess = 0,
  kSnapshotFailed = 3,
  kPrepareNewCrashReportFailed = 5,
  kMinidumpWriteFailed = 6,
  kFinishedWritingCrashReportFailed = 7,
};
inline constexpr int kCaptureResultCount = 14;

class CrashReportExceptionHandler final : public ExceptionHandlerServer::Delegate {
 public:
  // Tells the upload thread of a new pending report; empty without one.
  using ReportPendingCallback = std::function<void(const base::UUID&)>;

  // None of the arguments is owned; all must outlive this object and stay
  // unchanged while the server runs.
  CrashReportExceptionHandler(CrashReportDatabase* database, ReportPendingCallback report_pending,
                              const std::map<std::string, std::string>* process_annotations,
                              const std::vector<std::filesystem::path>* attachments,
                              const UserStreamDataSources* user_stream_data_sources);
  CrashReportExceptionHandler(const CrashReportExceptionHandler&) = delete;
  CrashReportExceptionHandler& operator=(const CrashReportExceptionHandler&) = delete;
  ~CrashReportExceptionHandler() = default;

  void ExceptionHandlerServerStarted() override {}
  unsigned int ExceptionHandlerServerException(
      HANDLE process, WinVMAddress exception_information_address,
      WinVMAddress debug_critical_section_address) override;

 private:
  void CopyAttachments(NewReport* report) const;

  CrashReportDatabase* const database_;
  const ReportPendingCallback report_pending_;
  const std::map<std::string, std::string>* const process_annotations_;
  const std::vector<std::filesystem::path>* const attachments_;
  const UserStreamDataSources* const user_stream_data_sources_;
};

}  // namespace kestrel

#endif  // KESTREL_HANDLER_CRASH_REPORT_EXCEPTION_HANDLER_H_
