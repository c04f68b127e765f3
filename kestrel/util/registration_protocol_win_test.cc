/*
 * Checks the pipe code against the real system: descriptors are read back through Windows' own
 * parsers, the loader lock is really taken, and pipes are really opened. The text helpers return a
 * marker or an empty string on failure instead of asserting, so that a failed conversion shows up
 * in the caller's comparison. Two tests run a second thread, and both join it before they check
 * results that it wrote.
 */
#include "kestrel/util/registration_protocol_win.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
#include <winternl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/win/scoped_handle.h"
#include "base/win/scoped_local_alloc.h"

// Exported by ntdll but not declared in the headers above. The cookie from the lock call has to be
// given back to the unlock call, on the same thread.
extern "C" NTSTATUS NTAPI LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
extern "C" NTSTATUS NTAPI LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);

namespace kestrel {
namespace {

std::string DescriptorText(const void* descriptor, SECURITY_INFORMATION what) {
  base::win::ScopedLocalAlloc<wchar_t*> text;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          const_cast<void*>(descriptor), SDDL_REVISION_1, what, text.Receive(), nullptr)) {
    return "<unconvertible>";
  }
  std::string narrow;
  for (const wchar_t* c = text.Get(); *c; ++c) narrow.push_back(static_cast<char>(*c));
  return narrow;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  base::win::ScopedHandle owned(token);
  // TOKEN_USER holds a pointer to a SID that the call writes after it into the same buffer, hence
  // the alignment and the spare room: a SID takes at most 68 bytes.
  alignas(8) uint8_t buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) return {};
  base::win::ScopedLocalAlloc<wchar_t*> text;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, text.Receive()))
    return {};
  std::string narrow;
  for (const wchar_t* c = text.Get(); *c; ++c) narrow.push_back(static_cast<char>(*c));
  return narrow;
}

std::string MandatoryLabelSid(const void* descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  // More than one entry is refused too, so a match proves that the label is the SACL's only
  // content.
  if (!::GetSecurityDescriptorSacl(const_cast<void*>(descriptor), &present, &sacl, &defaulted) ||
      !present || !sacl || sacl->AceCount != 1) {
    return "<no label>";
  }
  void* ace = nullptr;
  if (!::GetAce(sacl, 0, &ace)) return "<no ace>";
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  if (label->Header.AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) return "<not a label>";
  base::win::ScopedLocalAlloc<wchar_t*> text;
  if (!::ConvertSidToStringSidW(&label->SidStart, text.Receive())) return "<bad sid>";
  std::string narrow;
  for (const wchar_t* c = text.Get(); *c; ++c) narrow.push_back(static_cast<char>(*c));
  return narrow;
}

// Read back by the system's own descriptor parser.
TEST(PipeSecurityTest, DescriptorGrantsSystemUserAndAppContainers) {
  size_t size = 0;
  const void* descriptor = GetSecurityDescriptorForNamedPipeInstance(&size);
  ASSERT_TRUE(::IsValidSecurityDescriptor(const_cast<void*>(descriptor)));
  // The system may hand out a buffer larger than the descriptor.
  EXPECT_GE(size, ::GetSecurityDescriptorLength(const_cast<void*>(descriptor)));
  const std::string dacl = DescriptorText(descriptor, DACL_SECURITY_INFORMATION);
  EXPECT_NE(dacl.find("(A;;GA;;;SY)"), std::string::npos) << dacl;
  // Written as S-1-15-2-1 when built; the system prints its alias.
  EXPECT_NE(dacl.find("(A;;GWGR;;;AC)"), std::string::npos) << dacl;
  EXPECT_NE(dacl.find("(A;;GA;;;" + CurrentUserSid() + ")"), std::string::npos) << dacl;
  EXPECT_EQ(MandatoryLabelSid(descriptor), "S-1-16-0");
  // Same pointer: the second call reuses the descriptor, and a null size is accepted.
  EXPECT_EQ(GetSecurityDescriptorForNamedPipeInstance(nullptr), descriptor);
}

TEST(PipeSecurityTest, FallbackDescriptorHoldsOnlyTheUntrustedLabel) {
  const std::span<const uint8_t> fallback = GetFallbackSecurityDescriptor();
  void* descriptor = const_cast<uint8_t*>(fallback.data());
  ASSERT_TRUE(::IsValidSecurityDescriptor(descriptor));
  EXPECT_EQ(::GetSecurityDescriptorLength(descriptor), 48u);
  EXPECT_EQ(MandatoryLabelSid(descriptor), "S-1-16-0");
  // Starts TRUE, so the call has to clear it for the test to pass.
  BOOL present = TRUE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);
}

TEST(LoaderLockTest, SeesTheLoaderLockHeldByThisThreadOnly) {
  EXPECT_FALSE(IsThreadInLoaderLock());
  // Threads start and end under the loader lock: the second thread runs
  // before the lock is taken and ends after it is released.
  base::win::ScopedHandle look(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  base::win::ScopedHandle looked(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  base::win::ScopedHandle running(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Starts with the wrong answer, so the thread must have overwritten it.
  bool other_thread_sees = true;
  std::thread other([&] {
    ::SetEvent(running.Get());
    ::WaitForSingleObject(look.Get(), INFINITE);
    other_thread_sees = IsThreadInLoaderLock();
    ::SetEvent(looked.Get());
  });
  // Its start-up takes the loader lock too; holding the lock before it ran
  // would deadlock.
  ::WaitForSingleObject(running.Get(), INFINITE);
  ULONG_PTR cookie = 0;
  ASSERT_EQ(LdrLockLoaderLock(0, nullptr, &cookie), 0);
  // Stored now and checked after the unlock, so that no failure message is printed under the lock.
  const bool this_thread_sees = IsThreadInLoaderLock();
  ::SetEvent(look.Get());
  ::WaitForSingleObject(looked.Get(), INFINITE);
  // Has to come before the join: the other thread needs this lock to exit.
  LdrUnlockLoaderLock(0, cookie);
  other.join();
  EXPECT_TRUE(this_thread_sees);
  EXPECT_FALSE(other_thread_sees);
  EXPECT_FALSE(IsThreadInLoaderLock());
}

// The process id and a random number keep parallel runs, and the tests in one run, from meeting on
// the same pipe.
std::wstring UniquePipeName() {
  return L"\\\\.\\pipe\\kestrel_util_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
         std::to_wstring(CryptoRandomUint64());
}

TEST(NamedPipeInstanceTest, FirstInstanceIsInheritableAndBothAreOverlapped) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle first(CreateNamedPipeInstance(name, true));
  ASSERT_TRUE(first.is_valid());
  base::win::ScopedHandle second(CreateNamedPipeInstance(name, false));
  ASSERT_TRUE(second.is_valid());
  // At most two instances.
  EXPECT_EQ(CreateNamedPipeInstance(name, false), INVALID_HANDLE_VALUE);
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(first.Get(), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  ASSERT_TRUE(::GetHandleInformation(second.Get(), &flags));
  EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
  for (HANDLE pipe : {first.Get(), second.Get()}) {
    IO_STATUS_BLOCK status = {};
    // All bits set, so a query that wrote nothing would fail the check below.
    ULONG mode = ~0u;
    ASSERT_EQ(::NtQueryInformationFile(pipe, &status, &mode, sizeof(mode),
                                       static_cast<FILE_INFORMATION_CLASS>(16)),
              0);
    EXPECT_EQ(mode & (0x10 | 0x20), 0u) << "synchronous";  // FILE_SYNCHRONOUS_IO_*
  }
}

// A raw server thread answers one transaction with a fixed reply.
TEST(SendToCrashHandlerServerTest, TransactsOneRequest) {
  const std::wstring name = UniquePipeName();
  base::win::ScopedHandle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 512,
                                                  512, 0, nullptr));
  ASSERT_TRUE(pipe.is_valid());
  uint8_t received[64] = {};
  DWORD received_size = 0;
  std::thread server([&] {
    // The client may connect before this call, which then fails with ERROR_PIPE_CONNECTED although
    // the connection stands.
    if (!::ConnectNamedPipe(pipe.Get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
      return;
    ::ReadFile(pipe.Get(), received, sizeof(received), &received_size, nullptr);
    const uint8_t reply[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    DWORD written = 0;
    ::WriteFile(pipe.Get(), reply, sizeof(reply), &written, nullptr);
    ::FlushFileBuffers(pipe.Get());
  });
  ClientToServerMessage request = {};
  request.type = ClientToServerMessage::kShutdown;
  // Each byte differs, so the order shows: little-endian, 08 goes first, at offset 4 after the
  // type, and 01 last, at offset 11.
  request.shutdown.token = 0x0102030405060708;
  ServerToClientMessage response = {};
  const bool sent = SendToCrashHandlerServer(name, request, &response);
  // Joined before the assertions: returning from the test with a joinable thread would end the
  // process.
  server.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(received_size, 36u);
  EXPECT_EQ(received[0], 1);
  EXPECT_EQ(received[4], 8);
  EXPECT_EQ(received[11], 1);
  // Reply bytes 1 to 4 read little-endian as 0x04030201; bytes 9 to 12 fill the last field.
  EXPECT_EQ(response.registration.request_crash_dump_event, 0x04030201);
  EXPECT_EQ(response.registration.non_crash_dump_completed_event, 0x0c0b0a09);

  // No pipe has this name, so the open fails with an error other than busy and the call returns
  // without waiting.
  EXPECT_FALSE(SendToCrashHandlerServer(UniquePipeName(), request, &response));
}

}  // namespace
}  // namespace kestrel
