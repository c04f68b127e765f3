#include "kestrel/snapshot/win/system_snapshot_win.h"

#include "gtest/gtest.h"
#include "kestrel/snapshot/win/cpu_context_win.h"

namespace kestrel {
namespace {

TEST(SystemSnapshotWinTest, BuildNumbersOfEveryLengthParse) {
  struct Case {
    const wchar_t* text;
    std::optional<DWORD> expected;
  } cases[] = {
      {L"7601", 7601},       {L"19045", 19045},
      {L"22631", 22631},     {L"261000", 261000},
      {L"", std::nullopt},   {L"12a", std::nullopt},
      {L" 1", std::nullopt}, {L"1234567890", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBuildNumber(c.text), c.expected) << c.text;
}

TEST(CPUContextWinTest, OnlyTheGroupsTheFlagsNameAreTaken) {
  alignas(16) CONTEXT context;
  memset(&context, 0x11, sizeof(context));
  context.ContextFlags = 0x00100001;  // control only
  context.Rip = 0x1000;
  context.Rsp = 0x2000;
  context.Dr6 = 6;
  CPUContextX86_64 out;
  InitializeX64Context(context, &out);
  EXPECT_EQ(out.rip, 0x1000u);
  EXPECT_EQ(out.rsp, 0x2000u);
  EXPECT_EQ(out.rax, 0u);
  EXPECT_EQ(out.dr4, 0u);
  context.ContextFlags = 0x0010001F;
  InitializeX64Context(context, &out);
  EXPECT_EQ(out.rax, 0x1111111111111111u);
  EXPECT_EQ(out.dr4, 6u);
  EXPECT_EQ(out.dr6, 6u);

  // A 32-bit record without the extended registers converts its FSAVE image.
  WOW64_CONTEXT x86;
  memset(&x86, 0, sizeof(x86));
  x86.ContextFlags = 0x0001000B;  // control, integer, floating point
  x86.Eip = 0x401000;
  x86.Eax = 7;
  x86.FloatSave.ControlWord = 0x037f;
  x86.FloatSave.StatusWord = 0x3800;  // TOP 7
  x86.FloatSave.TagWord = 0x3fff;     // physical register 7 in use
  CPUContextX86 out32;
  InitializeX86Context(x86, &out32);
  EXPECT_EQ(out32.eip, 0x401000u);
  EXPECT_EQ(out32.eax, 7u);
  EXPECT_EQ(out32.ds, 0);
  EXPECT_EQ(out32.fxsave.fcw, 0x037f);
  EXPECT_EQ(out32.fxsave.ftw, 0x80);
}

}  // namespace
}  // namespace kestrel
