// The crash capture's process snapshot seen as a crashed process for the
// extra stream sources.
#ifndef COMPONENTS_STABILITY_REPORT_SNAPSHOT_VIEW_H_
#define COMPONENTS_STABILITY_REPORT_SNAPSHOT_VIEW_H_

#include "components/stability_report/crashed_process_view.h"
#include "kestrel/snapshot/process_snapshot.h"

namespace kestrel {

class SnapshotView : public CrashedProcessView {
 public:
  // `snapshot` must outlive this view.
  explicit SnapshotView(const ProcessSnapshot& snapshot) : snapshot_(snapshot) {}

  uint32_t ProcessId() const override;
  std::optional<Exception> GetException() const override;
  std::vector<std::vector<Annotation>> ModuleAnnotations() const override;
  bool CanReadMemory() const override;
  bool ReadMemory(uint64_t address, size_t size, void* buffer) const override;

 private:
  const ProcessSnapshot& snapshot_;
};

}  // namespace kestrel

#endif  // COMPONENTS_STABILITY_REPORT_SNAPSHOT_VIEW_H_
