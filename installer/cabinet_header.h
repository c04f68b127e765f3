// The checks a Microsoft Cabinet passes before the system's cabinet library
// sees it. That library trusts the header: a cabinet that says it has no
// folder crashes it. Pure byte work, no OS calls.
#ifndef INSTALLER_CABINET_HEADER_H_
#define INSTALLER_CABINET_HEADER_H_

#include <stddef.h>

namespace installer {

// True when the SIZE bytes at DATA hold one whole cabinet, not part of a set:
// signature "MSCF", version 1.3, a stated size within SIZE, at least one
// folder and one file, and every folder entry, data block and file entry
// (with its name's NUL) inside the stated size, each file in one of the
// folders.
bool IsWellFormedCabinet(const void* data, size_t size);

}  // namespace installer

#endif  // INSTALLER_CABINET_HEADER_H_
