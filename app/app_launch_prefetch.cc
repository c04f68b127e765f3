/*
 * Turns a process kind into its prefetch argument through a fixed table; a kind outside the table
 * ends the process.
 */
#include "app/app_launch_prefetch.h"

#include "base/logging.h"

namespace app {

std::wstring GetPrefetchArgument(int process_kind) {
  static constexpr int kProfiles[] = {5, 8, 4, 7, 2, 2, 8, 3, 1, 8, 3, 8, 8};
  if (process_kind < 1 || process_kind > static_cast<int>(std::size(kProfiles))) {
    NOTREACHED() << "no prefetch profile for process kind " << process_kind;
  }
  // Kinds count from 1: kind 4 reads index 3 and gives "/prefetch:7".
  return L"/prefetch:" + std::to_wstring(kProfiles[process_kind - 1]);
}

}  // namespace app
