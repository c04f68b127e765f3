// Making text of a REG_SZ value that the registry wrote into a fixed buffer.
// Pure: the values of ERROR_SUCCESS and REG_SZ are the published ones.
#ifndef INSTALLER_REGISTRY_TEXT_H_
#define INSTALLER_REGISTRY_TEXT_H_

#include <stddef.h>

namespace installer {

inline constexpr long kRegistrySuccess = 0;          // ERROR_SUCCESS
inline constexpr unsigned long kRegistryString = 1;  // REG_SZ

// Reads a REG_SZ value that was queried into BUFFER (CAPACITY characters,
// DATA_BYTES of data returned with STATUS and TYPE) as text: data of at most one
// byte is empty; longer data needs a terminator within the buffer or must be
// shorter than it (a terminator is then added). False when it is no such text.
// STATUS is an LSTATUS, TYPE and DATA_BYTES are DWORDs.
bool ReadRegistryText(long status, unsigned long type, unsigned long data_bytes, wchar_t* buffer,
                      size_t capacity);

}  // namespace installer

#endif  // INSTALLER_REGISTRY_TEXT_H_
