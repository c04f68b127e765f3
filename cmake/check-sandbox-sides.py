#!/usr/bin/env python3
"""check-sandbox-sides.py SOURCE_DIR

Fails when the Windows sandbox's code includes across the process boundary:
the broker (broker/, broker/dispatch/) and the sandboxed child (target/) meet
only in common/; the policies (config/) are the broker's, of which the child
shares only the header named below. Test code (test/, or files named
*_test*, *_benchmark*, *_fuzzer*) plays both sides in one program and is
not checked."""
import os
import re
import sys

SRC = "sandbox/win/src/"
# Folder -> the folders of the sandbox its code may include.
MAY_INCLUDE = {
    "common": {"common"},
    "config": {"common", "config"},
    "broker": {"common", "config", "broker"},
    "target": {"common", "target"},
}
# The config header the child reads too: the mitigations it switches on in itself.
SHARED_WITH_TARGET = {"config/process_mitigations.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"' + re.escape(SRC) + r'([^"]+)"', re.M)


def side(rel):
    """The folder of the sandbox REL (relative to SRC) belongs to; broker/dispatch is the broker."""
    return rel.split("/", 1)[0] if "/" in rel else None


def is_test_code(rel):
    name = rel.rsplit("/", 1)[-1]
    return (rel.startswith("test/") or "_test" in name or "_benchmark" in name
            or "_fuzzer" in name)


def violations(source_dir):
    root = os.path.join(source_dir, SRC)
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cc", ".h", ".inc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if is_test_code(rel):
                continue
            allowed = MAY_INCLUDE.get(side(rel))
            if allowed is None:
                yield SRC + rel, "is in a folder with no side in this check"
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for included in INCLUDE.findall(f.read()):
                    if side(included) in allowed:
                        continue
                    if side(rel) == "target" and included in SHARED_WITH_TARGET:
                        continue
                    yield SRC + rel, "includes " + SRC + included


def main():
    found = list(violations(sys.argv[1]))
    for rel, included in found:
        print("%s %s" % (rel, included))
    print("%d includes across the sandbox's process boundary" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
