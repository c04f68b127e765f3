/*
 * Flattens the annotations of one minidump into a single map of form fields. The process
 * annotations seed the map, and later inserts go through one helper that keeps a value already
 * present, so the order of the inserts decides which value is uploaded.
 */
#include "kestrel/handler/minidump_annotations.h"

#include "base/logging.h"

namespace kestrel {
namespace {

void InsertOrWarn(std::map<std::string, std::string>* parameters, const std::string& key,
                  const std::string& value, const char* what) {
  // emplace leaves an existing entry untouched: with "a" already mapped to "1", inserting "a" with
  // "2" returns false and only logs.
  if (!parameters->emplace(key, value).second) {
    LOG(WARNING) << what << key << ", discarding value " << value;
  }
}

}  // namespace

std::map<std::string, std::string> UploadParametersFromMinidump(
    const MinidumpAnnotations& annotations) {
  std::map<std::string, std::string> parameters = annotations.process_annotations;
  std::string list_annotations;
  for (const ModuleAnnotations& module : annotations.modules) {
    for (const auto& [key, value] : module.simple_annotations) {
      InsertOrWarn(&parameters, key, value, "duplicate key ");
    }
    for (const std::string& annotation : module.list_annotations) {
      list_annotations.append(annotation);
      list_annotations.push_back('\n');
    }
    for (const ModuleAnnotations::Annotation& annotation : module.annotation_objects) {
      if (annotation.type != kStringAnnotationType) continue;
      InsertOrWarn(&parameters, annotation.name, annotation.value, "duplicate annotation name ");
    }
  }
  // A single empty annotation still yields a field: the text is "\n" here and "" after the pop.
  if (!list_annotations.empty()) {
    list_annotations.pop_back();
    InsertOrWarn(&parameters, "list_annotations", list_annotations, "duplicate key ");
  }
  InsertOrWarn(&parameters, "guid", annotations.client_id.ToString(), "duplicate key ");
  return parameters;
}

}  // namespace kestrel
