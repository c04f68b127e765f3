// What the system says of a handle's object: its kernel object type
// ("Process", "Section", "Event", ...) and its object name.
#ifndef BASE_WIN_OBJECT_TYPE_H_
#define BASE_WIN_OBJECT_TYPE_H_

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace base::win {

// Null when HANDLE is not open or the answer cannot be read; needs no access
// right on the object. An unnamed object has an empty name.
std::optional<std::wstring> GetObjectTypeName(HANDLE handle);
std::optional<std::wstring> GetObjectName(HANDLE handle);

// False also when the type cannot be queried.
bool IsObjectOfType(HANDLE handle, std::wstring_view type_name);

}  // namespace base::win

#endif  // BASE_WIN_OBJECT_TYPE_H_
