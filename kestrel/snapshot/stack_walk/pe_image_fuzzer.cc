#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/snapshot/stack_walk/pe_image.h"
#include "kestrel/snapshot/stack_walk/stack_walker.h"
#include "kestrel/snapshot/stack_walk/test/fake_module.h"

namespace {

constexpr uint64_t kBase = 0x180000000;
constexpr uint64_t kStack = 0x10000;
constexpr size_t kStackSize = 0x200;
// Lookups per section, walks per image and their depth: enough to reach every
// entry of a small image and unwind through it, few enough to keep runs fast.
constexpr uint32_t kProbesPerCodeSection = 1024;
constexpr uint32_t kProbesPerSection = 64;
constexpr size_t kMaximumSections = 16;
constexpr size_t kMaximumWalks = 48;
constexpr size_t kFrameLimit = 4;

class OneImage final : public kestrel::ModuleImageProvider {
 public:
  explicit OneImage(const kestrel::PeImage* image) : image_(image) {}
  const kestrel::PeImage* ImageFor(const kestrel::ModuleSnapshot&) override { return image_; }

 private:
  const kestrel::PeImage* image_;
};

// Every lookup a walk and its symbols make at `rva`; what comes back must
// lie where it was asked for.
void Probe(const kestrel::PeImage& image, uint32_t rva,
           std::map<uint32_t, kestrel::RuntimeFunction>* functions) {
  if (std::optional<kestrel::RuntimeFunction> function = image.FindRuntimeFunction(rva)) {
    if (rva < function->begin || rva >= function->end || function->end > image.SizeOfImage()) {
      std::abort();
    }
    functions->emplace(function->begin, *function);
  }
  if (const kestrel::PeImage::Symbol* symbol = image.FindSymbol(rva)) {
    if (symbol->rva > rva || symbol->name.empty() || !image.IsExecutable(symbol->rva)) {
      std::abort();
    }
  }
  (void)image.IsExecutable(rva);
  uint8_t bytes[16];
  if (image.ReadRva(rva, sizeof(bytes), bytes) && uint64_t{rva} + sizeof(bytes) > 0x100000000) {
    std::abort();
  }
}

// Walks from points of each function the image describes, over a stack
// whose slots look like return addresses and saved frames, so that its
// unwind codes, chained entries and epilogues are all run.
void Walk(const kestrel::PeImage& image,
          const std::map<uint32_t, kestrel::RuntimeFunction>& functions) {
  if (functions.empty()) return;
  std::vector<uint8_t> stack(kStackSize);
  std::vector<uint32_t> ends;
  for (const auto& [begin, function] : functions) ends.push_back(function.end);
  for (size_t i = 0; i < kStackSize / 8; ++i) {
    const uint64_t value =
        i % 4 == 3 ? kStack + kStackSize / 2 + (i % 16) * 8 : kBase + ends[i % ends.size()];
    memcpy(&stack[i * 8], &value, 8);
  }
  kestrel::StackMemory memory;
  memory.Add(kStack, std::move(stack));
  kestrel::test::FakeModule module("C:\\fuzz\\image.dll", kBase, image.SizeOfImage());
  OneImage images(&image);
  const kestrel::StackWalkerX86_64 walker({&module}, &images, &memory);
  kestrel::CPUContextX86_64 context = {};
  uint64_t* registers[] = {&context.rax, &context.rbx, &context.rcx, &context.rdx, &context.rdi,
                           &context.rsi, &context.rbp, &context.r8,  &context.r9,  &context.r10,
                           &context.r11, &context.r12, &context.r13, &context.r14, &context.r15};
  size_t walks = 0;
  for (const auto& [begin, function] : functions) {
    const uint32_t points[] = {function.begin, function.begin + 1, function.begin + 4,
                               function.begin + (function.end - function.begin) / 2,
                               function.end - 1};
    for (uint32_t rva : points) {
      if (rva < function.begin || rva >= function.end) continue;
      if (++walks > kMaximumWalks) return;
      for (size_t i = 0; i < std::size(registers); ++i) {
        *registers[i] = kStack + kStackSize / 2 + 8 * i;
      }
      context.rip = kBase + rva;
      context.rsp = kStack + 8 * (walks % 32);
      const kestrel::StackWalk walk = walker.Walk(context, kFrameLimit);
      if (walk.frames.empty() || walk.frames.size() > kFrameLimit) std::abort();
      for (const kestrel::StackFrame& frame : walk.frames) {
        (void)kestrel::FrameSymbolText(kestrel::Symbolize(frame, &images));
      }
    }
  }
}

}  // namespace

// The input is a module image file as a dump's module record leads to it.
// Whatever it holds, the reader refuses it or yields an image whose every
// lookup answers inside the image, and a walk through its code ends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<kestrel::PeImage> image =
      kestrel::PeImage::Read(std::make_unique<kestrel::ImageBytes>(bytes));
  if (!image) return 0;
  // The image offered as its own debug file: its link is read and its CRC
  // checked against the candidate.
  image->SetDebugFileCandidates([bytes] {
    std::vector<std::unique_ptr<kestrel::ImageFile>> files;
    files.push_back(std::make_unique<kestrel::ImageBytes>(bytes));
    return files;
  });
  (void)image->GnuDebugLink();

  const uint32_t size_of_image = image->SizeOfImage();
  std::map<uint32_t, kestrel::RuntimeFunction> functions;
  for (uint32_t rva : {0u, 1u, size_of_image - 1, size_of_image, size_of_image + 1, 0xFFFFFFFFu}) {
    Probe(*image, rva, &functions);
  }
  const std::vector<kestrel::PeImage::Section>& sections = image->Sections();
  for (size_t i = 0; i < sections.size() && i < kMaximumSections; ++i) {
    const kestrel::PeImage::Section& section = sections[i];
    if (section.virtual_address >= size_of_image ||
        section.virtual_size > size_of_image - section.virtual_address ||
        section.raw_size > section.virtual_size) {
      std::abort();
    }
    const uint32_t probes = section.executable ? kProbesPerCodeSection : kProbesPerSection;
    const uint32_t step = std::max<uint32_t>(1, section.virtual_size / probes);
    for (uint64_t offset = 0; offset <= section.virtual_size; offset += step) {
      Probe(*image, static_cast<uint32_t>(section.virtual_address + offset), &functions);
    }
  }
  Walk(*image, functions);
  (void)image->DebugFile();
  return 0;
}
