#!/usr/bin/env python3
"""check-archive-symbols.py OBJDUMP ARCHIVE...

Fails when a symbol is defined in more than one of the static libraries: a
program linking both would get whichever the linker meets first. Symbols in
COMDAT sections (inline functions, templates, vtables) may be defined anywhere
and are left out."""
import re
import subprocess
import sys

MEMBER = re.compile(r"^(\S+):\s+file format ")
ENTRY = re.compile(r"^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+\w+\)\(scl\s+(\d+)\) "
                   r"\(nx \d+\) 0x[0-9a-f]+ (\S+)$")
EXTERNAL, STATIC = 2, 3


def strong_definitions(objdump, archive):
    """Symbol -> member for the archive's external definitions outside COMDAT sections."""
    text = subprocess.run([objdump, "-t", archive], check=True, capture_output=True,
                          text=True).stdout
    found = {}
    member, comdat, defined, last_section = None, set(), [], None

    def finish():
        for section, name in defined:
            if section not in comdat:
                found.setdefault(name, member)

    for line in text.splitlines():
        m = MEMBER.match(line)
        if m:
            finish()
            member, comdat, defined, last_section = m.group(1), set(), [], None
            continue
        m = ENTRY.match(line)
        if m:
            section, storage, name = int(m.group(1)), int(m.group(2)), m.group(3)
            last_section = section if storage == STATIC and name.startswith(".") else None
            if storage == EXTERNAL and section > 0:
                defined.append((section, name))
            continue
        if line.startswith("AUX ") and last_section is not None:
            c = re.search(r"\bcomdat (\d+)", line)
            if c and c.group(1) != "0":
                comdat.add(last_section)
            last_section = None
    finish()
    return found


def main():
    objdump, archives = sys.argv[1], sys.argv[2:]
    owners = {}
    for archive in archives:
        for name, member in strong_definitions(objdump, archive).items():
            owners.setdefault(name, []).append("%s(%s)" % (archive.rsplit("/", 1)[-1], member))
    twice = {name: where for name, where in owners.items() if len(where) > 1}
    for name, where in sorted(twice.items()):
        print("%s is defined in %s" % (name, ", ".join(where)))
    print("%d libraries, %d symbols, %d defined twice" % (len(archives), len(owners), len(twice)))
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(main())
