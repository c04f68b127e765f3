/*
 * Opens a minidump as a process snapshot and copies its annotations into plain structs, because
 * the snapshot ends with the function.
 */
#include "kestrel/handler/minidump_annotations_reader.h"

#include "kestrel/snapshot/minidump/process_snapshot_minidump.h"

namespace kestrel {

bool ReadMinidumpAnnotations(FileReaderInterface* minidump, MinidumpAnnotations* annotations) {
  ProcessSnapshotMinidump snapshot;
  // Returns before ANNOTATIONS is touched, so a failed read leaves the caller's struct as it was.
  if (!snapshot.Initialize(minidump)) return false;
  annotations->process_annotations = snapshot.AnnotationsSimpleMap();
  snapshot.ClientID(&annotations->client_id);
  // Modules are appended below, so entries from an earlier use of the struct must go first.
  annotations->modules.clear();
  for (const ModuleSnapshot* module : snapshot.Modules()) {
    ModuleAnnotations& out = annotations->modules.emplace_back();
    for (const auto& entry : module->AnnotationsSimpleMap())
      out.simple_annotations.push_back(entry);
    out.list_annotations = module->AnnotationsVector();
    for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      // Every type is kept here; UploadParametersFromMinidump picks out the strings later.
      out.annotation_objects.push_back(
          {annotation.name, annotation.type,
           std::string(annotation.value.begin(), annotation.value.end())});
    }
  }
  return true;
}

}  // namespace kestrel
