// The kernel object type of a handle ("Process", "Section", "Event", ...).
#ifndef BASE_WIN_OBJECT_TYPE_H_
#define BASE_WIN_OBJECT_TYPE_H_

#include <windows.h>

#include <string_view>

namespace base::win {

// False also when HANDLE is not open or its type cannot be queried; needs no
// access right on the object.
bool IsObjectOfType(HANDLE handle, std::wstring_view type_name);

}  // namespace base::win

#endif  // BASE_WIN_OBJECT_TYPE_H_
