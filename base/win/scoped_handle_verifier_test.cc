/*
 * Tests the handle verifier both through the process-wide instance and through local ones. Calls
 * made by slot number check the virtual-table order that other modules depend on. The death tests
 * provoke tracking faults and a refused close and match the fatal message, while the remaining
 * tests cover pseudo-handles and a disabled verifier.
 */
#include "base/win/scoped_handle_verifier.h"

#include <gtest/gtest.h>

#include "base/win/scoped_handle.h"
#include "testing/support/call_slot.h"

namespace base::win {
namespace {

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

using testing_support::CallSlot;

TEST(HandleVerifierTest, ExecutableOwnsOneEnabledVerifier) {
  HandleVerifier* first = GetHandleVerifier();
  EXPECT_EQ(first, GetHandleVerifier());
  // The test program exports GetHandleVerifier itself, so it is the executable's.
  EXPECT_TRUE(static_cast<ScopedHandleVerifier*>(first)->enabled());
  // Slot 5 is GetModule, which reports the module holding the verifier's code, here the test
  // program.
  EXPECT_EQ(CallSlot<HMODULE>(first, 5), ::GetModuleHandleW(nullptr));
}

// Runs one event through the table by number: 1 tracks it, 2 stops tracking, 4 announces a close,
// 0 closes it and 3 disables the verifier. A moved slot would call the wrong method.
TEST(HandleVerifierTest, SlotsAreInTheSharedOrder) {
  ScopedHandleVerifier local(true);
  HandleVerifier* verifier = &local;
  HANDLE event = NewEvent();
  int owner = 0;
  const void* none = nullptr;
  CallSlot<void>(verifier, 1, event, static_cast<const void*>(&owner), none, none);
  CallSlot<void>(verifier, 2, event, static_cast<const void*>(&owner), none, none);
  // An untracked handle may be closed by anyone.
  CallSlot<void>(verifier, 4, event, 9);
  EXPECT_TRUE(CallSlot<bool>(verifier, 0, event));
  // Waiting on a closed handle fails, which shows that slot 0 really closed the event.
  EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_FAILED);
  CallSlot<void>(verifier, 3);
  EXPECT_FALSE(local.enabled());
}

TEST(HandleVerifierTest, ScopedHandleSkipsPseudoHandles) {
  ScopedHandle none(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none.is_valid());
  // GetCurrentProcess returns the constant -1, which is in the pseudo-handle range, so the owner
  // does not keep it.
  ScopedHandle process(::GetCurrentProcess());
  EXPECT_FALSE(process.is_valid());
  ScopedHandle event(NewEvent());
  EXPECT_TRUE(event.is_valid());
  HANDLE raw = event.Get();
  event.Close();
  EXPECT_EQ(::WaitForSingleObject(raw, 0), WAIT_FAILED);
}

TEST(HandleVerifierDeathTest, TrackingFaultsEndTheProcessWithTheirCode) {
  HandleVerifier* verifier = GetHandleVerifier();
  int owner = 0, other = 0;
  // Each EXPECT_DEATH statement runs in a child process, so what it tracks does not reach this
  // process's table or the next case.
  HANDLE event = NewEvent();
  EXPECT_DEATH(
      {
        verifier->StartTracking(event, &owner, nullptr, nullptr);
        verifier->StartTracking(event, &owner, nullptr, nullptr);
      },
      "NOTREACHED hit. Handle verifier report, operation 0");
  // Nothing has tracked the event in this child, so the lookup finds no record.
  EXPECT_DEATH(verifier->StopTracking(event, &owner, nullptr, nullptr),
               "NOTREACHED hit. Handle verifier report, operation 1");
  EXPECT_DEATH(
      {
        verifier->StartTracking(event, &owner, nullptr, nullptr);
        verifier->StopTracking(event, &other, nullptr, nullptr);
      },
      "NOTREACHED hit. Handle verifier report, operation 2");
  // The caller's operation number is passed on to the report unchanged, so 7 need not be one of
  // the HandleOperation codes.
  EXPECT_DEATH(
      {
        verifier->StartTracking(event, &owner, nullptr, nullptr);
        verifier->OnHandleBeingClosed(event, 7);
      },
      "operation 7");
}

TEST(HandleVerifierDeathTest, FailedCloseIsFatal) {
  HandleVerifier* verifier = GetHandleVerifier();
  // The value passes no table check in CloseHandle; it is the system's refusal that ends the
  // process.
  EXPECT_DEATH(verifier->CloseHandle(reinterpret_cast<HANDLE>(0x1234)),
               "Check failed: ::CloseHandle\\(handle\\). CloseHandle failed");
}

TEST(HandleVerifierTest, DisabledVerifierReportsNothing) {
  ScopedHandleVerifier verifier(true);
  verifier.Disable();
  int owner = 0;
  HANDLE event = NewEvent();
  verifier.StartTracking(event, &owner, nullptr, nullptr);
  // On an enabled verifier this second call would be fatal as a duplicate. Here both return before
  // touching the table, and so does the StopTracking with a different owner.
  verifier.StartTracking(event, &owner, nullptr, nullptr);
  verifier.StopTracking(event, nullptr, nullptr, nullptr);
  // Disabling stops the tracking but not the closing, so the event is still released.
  EXPECT_TRUE(verifier.CloseHandle(event));
}

}  // namespace
}  // namespace base::win
