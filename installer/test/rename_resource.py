#!/usr/bin/env python3
"""Rewrites one resource name in a linked program, in place.

    rename_resource.py EXE [FROM TO]

Resource names are length-prefixed UTF-16 strings in the resource directory;
FROM and TO must be equally long, and FROM must occur exactly once. Without
FROM and TO nothing changes. TO may hold percent escapes (%5C for a
backslash, %22 for a double quote, %20 for a space), so that names no build
tool would write pass through the build's shell unharmed.
"""
import struct
import sys
import urllib.parse


def main():
    if len(sys.argv) == 2:
        return
    path, old, new = sys.argv[1:4]
    new = urllib.parse.unquote(new)
    assert len(old) == len(new), "names must be equally long"
    old_bytes = struct.pack("<H", len(old)) + old.encode("utf-16-le")
    new_bytes = struct.pack("<H", len(new)) + new.encode("utf-16-le")
    data = open(path, "rb").read()
    assert data.count(old_bytes) == 1, f"{old} occurs {data.count(old_bytes)} times in {path}"
    open(path, "wb").write(data.replace(old_bytes, new_bytes))


if __name__ == "__main__":
    main()
