// The command line handed to the setup program. Pure text work.
#ifndef INSTALLER_SETUP_COMMAND_LINE_H_
#define INSTALLER_SETUP_COMMAND_LINE_H_

#include "installer/fixed_string.h"

namespace installer {

// The stub's own arguments in RAW_COMMAND_LINE: what follows the program name
// (quoted up to the closing quote, else up to the first space or tab). Null
// when nothing follows, or when a quoted name has no closing quote.
const wchar_t* FindArgumentsAfterProgram(const wchar_t* raw_command_line);

// Writes `"SETUP_PATH" --install-stub-path="..." --archive-resource-name="..."
// --archive-resource-type="..."` and then the stub's own arguments into OUT.
// Returns kSuccess or kCommandLineTooLong.
int BuildSetupCommandLine(const wchar_t* setup_path, const wchar_t* stub_path,
                          const wchar_t* archive_name, const wchar_t* archive_type,
                          const wchar_t* raw_command_line, CommandLineString* out);

}  // namespace installer

#endif  // INSTALLER_SETUP_COMMAND_LINE_H_
