// Expanding the setup program from a Microsoft Cabinet with the system's
// cabinet library (FDI).
#ifndef INSTALLER_CABINET_H_
#define INSTALLER_CABINET_H_

#include <windows.h>

namespace installer {

// What the cabinet said about the file that was written.
struct ExpandedFileInfo {
  FILETIME creation_time;  // The cabinet's local DOS date and time, as UTC.
  DWORD attributes;        // Read-only, hidden, system and archive only.
};

// The cabinet's DOS date and time (local time) as a UTC file time.
bool CabinetTimeToFileTime(USHORT dos_date, USHORT dos_time, FILETIME* utc);

// The cabinet's attribute bits that are kept on the written file.
DWORD CabinetAttributesToFileAttributes(USHORT cabinet_attributes);

// Writes the first file of the cabinet at CABINET_PATH to DESTINATION with
// the cabinet's date, time and attributes; INFO (optional) receives them. On
// failure nothing is left at DESTINATION.
bool Expand(const wchar_t* cabinet_path, const wchar_t* destination, ExpandedFileInfo* info);

}  // namespace installer

#endif  // INSTALLER_CABINET_H_
