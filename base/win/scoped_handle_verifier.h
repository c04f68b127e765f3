// The process-wide handle verifier through which every owned handle is
// closed. The main library shares the executable's verifier through the
// export GetHandleVerifier, so the slot order of HandleVerifier is fixed.
#ifndef BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
#define BASE_WIN_SCOPED_HANDLE_VERIFIER_H_

#include <windows.h>

#include <cstdint>
#include <unordered_map>

#include "base/debug/stack_trace.h"

namespace base::win {

// Crosses into the main library, which may be built by another compiler: no
// virtual destructor (it would take two slots here and one there).
class HandleVerifier {
 public:
  virtual bool CloseHandle(HANDLE handle) = 0;  // slot 0
  virtual void StartTracking(HANDLE handle, const void* owner, const void* pc1,
                             const void* pc2) = 0;  // slot 1
  virtual void StopTracking(HANDLE handle, const void* owner, const void* pc1,
                            const void* pc2) = 0;                      // slot 2
  virtual void Disable() = 0;                                          // slot 3
  virtual void OnHandleBeingClosed(HANDLE handle, int operation) = 0;  // slot 4
  virtual HMODULE GetModule() const = 0;                               // slot 5

 protected:
  ~HandleVerifier() = default;
};

// Operation codes in fatal reports.
enum HandleOperation : int {
  kHandleAlreadyTracked = 0,
  kHandleNotTracked = 1,
  kHandleWrongOwner = 2,
};

class ScopedHandleVerifier final : public HandleVerifier {
 public:
  explicit ScopedHandleVerifier(bool enabled);
  ScopedHandleVerifier(const ScopedHandleVerifier&) = delete;
  ScopedHandleVerifier& operator=(const ScopedHandleVerifier&) = delete;

  bool CloseHandle(HANDLE handle) override;
  void StartTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) override;
  void StopTracking(HANDLE handle, const void* owner, const void* pc1, const void* pc2) override;
  void Disable() override;
  void OnHandleBeingClosed(HANDLE handle, int operation) override;
  HMODULE GetModule() const override;

  bool enabled() const { return enabled_; }

 private:
  struct TrackingRecord {
    const void* owner;
    const void* pc1;
    const void* pc2;
    debug::StackTrace stack;
    DWORD thread_id;
  };

  [[noreturn]] void Report(int operation, const debug::StackTrace* record_stack);

  debug::StackTrace creation_stack_;
  bool enabled_;
  std::unordered_map<HANDLE, TrackingRecord> handles_;
};

// The process's verifier; installs it on first use.
HandleVerifier* GetCurrentHandleVerifier();

}  // namespace base::win

extern "C" __declspec(dllexport) base::win::HandleVerifier* GetHandleVerifier();

#endif  // BASE_WIN_SCOPED_HANDLE_VERIFIER_H_
