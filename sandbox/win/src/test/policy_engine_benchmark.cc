// Cost of rule evaluation per evaluated opcode, beside a plain loop over the
// same comparisons as a baseline measured in the same run.
#include <windows.h>

#include <cstdio>
#include <string>

#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/common/policy_engine.h"
#include "sandbox/win/src/common/unicode_case.h"

namespace {

// Turns two performance counter readings into seconds; the counter's frequency is in ticks per
// second.
double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main() {
  using namespace sandbox;
  // Sixteen read-only directory rules; the request matches the last one, so
  // every opcode of the list is evaluated.
  auto block = PolicyBlock::Create();
  RuleCompiler compiler(block.get());
  constexpr int kRules = 16;
  for (int i = 0; i < kRules; ++i) {
    RuleBuilder rule(kAskBroker);
    // Holds for the request below: GENERIC_READ is 0x80000000, which shares no bit with this mask,
    // so evaluation goes on to the rule's other tests.
    rule.AddNumberTest(kUnless, 1, 0x5FEDFF56, kAnyBits);
    rule.AddNumberTest(kWhen, 2, 1, kEquals);
    rule.AddStringTest(kWhen, 0, L"\\??\\c:\\program files\\dir" + std::to_wstring(i) + L"\\*");
    compiler.AddRule(IpcTag::kNtCreateFile, std::move(rule));
  }
  if (!compiler.Finish()) return 1;
  const OpcodeList* list = block->List(IpcTag::kNtCreateFile);
  // Differs in case from the rules, so the string test has to fold case. The backslash after the
  // number keeps the rule for dir1 from matching dir15.
  const std::wstring name = L"\\??\\C:\\Program Files\\dir15\\sub\\file.txt";
  const ParamView params[] = {ParamView::String(name), ParamView::Number(GENERIC_READ),
                              ParamView::Number(1)};

  constexpr int kIterations = 200000;
  LARGE_INTEGER start, end;
  ::QueryPerformanceCounter(&start);
  int matches = 0;
  for (int i = 0; i < kIterations; ++i) {
    // Built anew in each round, so the cost of setting up an evaluator is part of the figure.
    RuleEvaluator evaluator(list);
    matches += evaluator.Evaluate(params, 3) == kMatch;
  }
  ::QueryPerformanceCounter(&end);
  // Nanoseconds over all opcodes evaluated: 0.1 s for 200000 rounds of a 50-opcode list would give
  // 10 ns.
  const double per_opcode = Seconds(start, end) * 1e9 /
                            (static_cast<double>(kIterations) * static_cast<double>(list->count));

  // Baseline: the same prefix comparisons without the engine.
  std::wstring prefixes[kRules];
  for (int i = 0; i < kRules; ++i) {
    prefixes[i] = L"\\??\\c:\\program files\\dir" + std::to_wstring(i) + L"\\";
  }
  ::QueryPerformanceCounter(&start);
  int baseline_matches = 0;
  for (int i = 0; i < kIterations; ++i) {
    for (int r = 0; r < kRules; ++r) {
      const std::wstring& prefix = prefixes[r];
      // The length test comes first because the comparison reads prefix.size() characters of the
      // name. A name equal to the prefix does not count.
      if (name.size() > prefix.size() &&
          EqualsIgnoringCase(name.data(), prefix.data(), prefix.size())) {
        ++baseline_matches;
        break;
      }
    }
  }
  ::QueryPerformanceCounter(&end);
  // The match is the last prefix, so each round makes all sixteen comparisons and dividing by
  // kRules is exact.
  const double baseline = Seconds(start, end) * 1e9 / (static_cast<double>(kIterations) * kRules);

  std::printf("opcodes per evaluation: %llu\n", static_cast<unsigned long long>(list->count));
  std::printf("rule evaluation: %.1f ns per evaluated opcode\n", per_opcode);
  std::printf("baseline (plain prefix loop): %.1f ns per rule\n", baseline);
  // Printing both counts keeps the loops' results in use. When every round matches, it shows
  // 400000/400000.
  std::printf("matches %d/%d\n", matches + baseline_matches, 2 * kIterations);
  // Only the engine's cost decides the result: 2 above 100 ns per opcode. The baseline is printed
  // for comparison.
  return per_opcode <= 100.0 ? 0 : 2;
}
