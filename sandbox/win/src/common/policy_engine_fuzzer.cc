#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "sandbox/win/src/common/policy_compiler.h"
#include "sandbox/win/src/target/child_policy.h"
#include "testing/fuzzing/fuzz_input.h"

// Input: the service tag, a parameter count, each parameter as a type byte, a
// length byte and that many bytes (UTF-16 text or a little-endian number),
// then the bytes of a rebased policy copy, which a child can overwrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::ByteReader reader(data, size);
  const auto tag = static_cast<sandbox::IpcTag>(reader.Byte());
  const size_t count = reader.Byte() % (sandbox::kMaxParams + 1);
  std::wstring texts[sandbox::kMaxParams];
  sandbox::ParamView params[sandbox::kMaxParams];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t type = reader.Byte();
    const std::string_view bytes = reader.Bytes(reader.Byte());
    if (type % 2 == 0) {
      texts[i] = fuzzing::Utf16Units(bytes);
      params[i] = sandbox::ParamView::String(texts[i]);
    } else {
      uint32_t number = 0;
      std::memcpy(&number, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
      params[i] = sandbox::ParamView::Number(number);
    }
  }
  const std::string_view block = reader.Rest();
  auto copy = std::make_unique<sandbox::PolicyBlock>();
  std::memset(copy.get(), 0, sizeof(sandbox::PolicyBlock));
  std::memcpy(
      copy.get(), block.data(),
      block.size() < sizeof(sandbox::PolicyBlock) ? block.size() : sizeof(sandbox::PolicyBlock));
  const sandbox::ChildPolicyResult result =
      sandbox::EvaluatePolicyCopy(reinterpret_cast<const uint8_t*>(copy.get()),
                                  sizeof(sandbox::PolicyBlock), tag, params, count);
  if (result.match > sandbox::kMatchError) std::abort();
  return 0;
}
