// What a crash handler started by a client needs to serve that client without
// a registration exchange; it travels as text on the handler's command line.
// The handles are inherited, so their values mean the same in the handler.
#ifndef KESTREL_UTIL_INITIAL_CLIENT_DATA_H_
#define KESTREL_UTIL_INITIAL_CLIENT_DATA_H_

#include <string>
#include <string_view>

#include "base/win/portable_handle.h"
#include "kestrel/util/registration_protocol.h"

namespace kestrel {

class InitialClientData {
 public:
  InitialClientData() = default;
  InitialClientData(HANDLE request_crash_dump, HANDLE request_non_crash_dump,
                    HANDLE non_crash_dump_completed, HANDLE first_pipe_instance,
                    HANDLE client_process, WinVMAddress crash_exception_information,
                    WinVMAddress non_crash_exception_information,
                    WinVMAddress debug_critical_section_address);

  // Logs the first bad part and returns false; `is_valid` is set only when all
  // eight parts were accepted.
  bool InitializeFromString(std::string_view text);
  // The same without logging: the log text of a failure goes to `error`.
  bool ParseString(std::string_view text, std::string* error);

  std::string StringRepresentation() const;

  HANDLE request_crash_dump() const { return request_crash_dump_; }
  HANDLE request_non_crash_dump() const { return request_non_crash_dump_; }
  HANDLE non_crash_dump_completed() const { return non_crash_dump_completed_; }
  HANDLE first_pipe_instance() const { return first_pipe_instance_; }
  HANDLE client_process() const { return client_process_; }
  WinVMAddress crash_exception_information() const { return crash_exception_information_; }
  WinVMAddress non_crash_exception_information() const { return non_crash_exception_information_; }
  WinVMAddress debug_critical_section_address() const { return debug_critical_section_address_; }
  bool is_valid() const { return is_valid_; }

 private:
  WinVMAddress crash_exception_information_ = 0;
  WinVMAddress non_crash_exception_information_ = 0;
  WinVMAddress debug_critical_section_address_ = 0;
  HANDLE request_crash_dump_ = nullptr;
  HANDLE request_non_crash_dump_ = nullptr;
  HANDLE non_crash_dump_completed_ = nullptr;
  HANDLE first_pipe_instance_ = nullptr;
  HANDLE client_process_ = nullptr;
  bool is_valid_ = false;
};

}  // namespace kestrel

#endif  // KESTREL_UTIL_INITIAL_CLIENT_DATA_H_
