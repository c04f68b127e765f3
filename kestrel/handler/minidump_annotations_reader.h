// Reads an upload's annotations back out of a minidump with the project's
// minidump reader.
#ifndef KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_READER_H_
#define KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_READER_H_

#include "kestrel/handler/minidump_annotations.h"

namespace kestrel {

bool ReadMinidumpAnnotations(FileReaderInterface* minidump, MinidumpAnnotations* annotations);

}  // namespace kestrel

#endif  // KESTREL_HANDLER_MINIDUMP_ANNOTATIONS_READER_H_
