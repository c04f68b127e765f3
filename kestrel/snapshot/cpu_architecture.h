#ifndef KESTREL_SNAPSHOT_CPU_ARCHITECTURE_H_
#define KESTREL_SNAPSHOT_CPU_ARCHITECTURE_H_

#include <cstdint>

namespace kestrel {

// Only kCPUArchitectureX86 and kCPUArchitectureX86_64 are produced here; the
// others exist so a minidump from elsewhere keeps its architecture.
enum CPUArchitecture : uint32_t {
  kCPUArchitectureUnknown = 0,
  kCPUArchitectureX86 = 1,
  kCPUArchitectureX86_64 = 2,
  kCPUArchitectureARM = 3,
  kCPUArchitectureARM64 = 4,
  kCPUArchitectureMIPSEL = 5,
  kCPUArchitectureMIPS64EL = 6,
  // Recorded by the minidump writer as processor architecture 0x8006.
  kCPUArchitectureRISCV64 = 7,
};

}  // namespace kestrel

#endif  // KESTREL_SNAPSHOT_CPU_ARCHITECTURE_H_
