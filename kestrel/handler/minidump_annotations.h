// What an upload takes from a minidump: the annotations the crash handler and
// the modules of the crashed process recorded, and the client id, and how
// they become the upload's form fields.
#ifndef KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_H_
#define KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "kestrel/util/file/file_io.h"

namespace kestrel {

struct ModuleAnnotations {
  // The module's simple annotation dictionary, in its stored order.
  std::vector<std::pair<std::string, std::string>> simple_annotations;
  std::vector<std::string> list_annotations;
  struct Annotation {
    std::string name;
    uint16_t type = 0;
    std::string value;
  };
  std::vector<Annotation> annotation_objects;
};

struct MinidumpAnnotations {
  // The process annotations the crash handler recorded.
  std::map<std::string, std::string> process_annotations;
  // The modules in the minidump's module order.
  std::vector<ModuleAnnotations> modules;
  base::UUID client_id;
};

// Reads the annotations of the minidump MINIDUMP (positioned at its start);
// false when the file cannot be read as a minidump. It may leave MINIDUMP
// anywhere: the caller restores the position.
using MinidumpAnnotationReader =
    std::function<bool(FileReaderInterface* minidump, MinidumpAnnotations* annotations)>;

// The annotation object type whose bytes are text.
constexpr uint16_t kStringAnnotationType = 1;

// The form fields of an upload: the process annotations, then each module's
// simple annotations and string annotation objects, its list annotations
// joined by line feeds under "list_annotations", and the client id under
// "guid". The first value for a key wins; later ones are logged and dropped.
std::map<std::string, std::string> UploadParametersFromMinidump(
    const MinidumpAnnotations& annotations);

}  // namespace kestrel

#endif  // KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_H_
