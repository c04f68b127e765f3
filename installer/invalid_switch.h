// The switches the stub refuses to pass on to setup. Pure, so that the check
// builds and is fuzzed off Windows.
#ifndef INSTALLER_INVALID_SWITCH_H_
#define INSTALLER_INVALID_SWITCH_H_

namespace installer {

// True for "--cleanup" and "--strata-frame" in any letter case, compared as
// the system's ordinal comparison that ignores case does.
bool IsInvalidSwitch(const wchar_t* argument);

// True when one of ARGUMENTS[1] to ARGUMENTS[COUNT - 1] is refused; the
// program, ARGUMENTS[0], is never a switch.
bool HasInvalidSwitch(int count, const wchar_t* const* arguments);

}  // namespace installer

#endif  // INSTALLER_INVALID_SWITCH_H_
