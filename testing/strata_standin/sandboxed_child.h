// The stand-in main library's sandbox probes. It uses the target services
// only through their interface, as the real main library does.
//
// In a process handed target services (a sandboxed child) whose record file
// is named (below) it runs, in order, and appends one line per step to it:
//   "child exported=<0|1|missing> state=<n>"   the export IsSandboxedProcess
//   "init=<result> state=<n>"                  Init
//   "delegate=<hex bytes>|none"                GetDelegateData
//   "event_before=<opened|refused:<error>>"    opening the named event
//   "lowered state=<n>"                        LowerPrivileges
//   "event_after=<opened|refused:<error>>"
//   "process_token_direct=<opened|refused:<error>>"  OpenProcessToken on a
//                                             real handle to itself, when asked
//   "process_token=<opened|refused:<error>>"  OpenProcessToken, when asked
//   "denied_file=<written|refused:<error>>"   when asked
//   "write_file=<written|refused:<error>>"    when asked
//   "pipe=<written|refused:<error>>"          when asked
//   "wait=<signalled|timeout|failed>"          waiting for the wait event
// and the entry point then returns 0. Steered by switches of the child's
// command line (its environment may be filtered):
//   --standin-sandbox-log=PATH    the record file; opened before the token is
//                                 lowered and kept open, since the lowered
//                                 child may no longer open it
//   --standin-sandbox-event=NAME  an event opened before and after lowering
//   --standin-sandbox-wait=NAME   an event waited for (up to 60 s) at the end
// and, after lowering:
//   --standin-sandbox-process-token      opens its own process token for query
//   --standin-sandbox-direct-token       with the above, first through a real
//                                        handle to itself (duplicated before
//                                        lowering), which the broker leaves
//                                        to the system
//   --standin-sandbox-denied-file=PATH   like --standin-sandbox-write-file, for
//                                        a path the rules do not cover
//   --standin-sandbox-write-file=PATH    creates PATH anew and writes
//                                        "written by a sandboxed child\n"
//   --standin-sandbox-pipe=NAME          opens the named pipe NAME (a full
//                                        "\\.\pipe\..." name) and writes the
//                                        same line as one message
//   --standin-sandbox-delegate-before-init  asks for the delegate data before
//                                 Init, which ends the child through its
//                                 fatal check
// The record file may also be named by the environment variable
// ORVANE_STANDIN_SANDBOX_LOG. In a process without target services it appends
//   "probe exported=<0|1|missing> target=0"
// and the entry point goes on as usual.
#ifndef TESTING_STRATA_STANDIN_SANDBOXED_CHILD_H_
#define TESTING_STRATA_STANDIN_SANDBOXED_CHILD_H_

#include <optional>

#include "sandbox/win/src/common/sandbox_interfaces.h"

namespace standin {

// The entry point's result when the process played the sandboxed child;
// nullopt when the entry point is to go on (also in a sandboxed child with
// no record file, which is left to the other uses of the stand-in).
std::optional<int> RunSandboxProbes(const sandbox::SandboxInterfaces* sandbox);

}  // namespace standin

#endif  // TESTING_STRATA_STANDIN_SANDBOXED_CHILD_H_
