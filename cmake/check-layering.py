#!/usr/bin/env python3
"""check-layering.py SOURCE_DIR

Fails when a file includes a folder above its own: dependencies point from
app/ down to base/, the crash reporter knows nothing of the components that
add streams to it, and the sandbox and the installer stand apart. Test code
(under a test/ folder, or named *test*, *benchmark*, *fuzzer*) may also use base/ and
testing/."""
import os
import re
import sys

OURS = ("app", "base", "components", "installer", "kestrel", "sandbox", "testing")
# Folder -> the folders of ours its code may include, most specific folder first.
MAY_INCLUDE = [
    ("base/", ["base"]),
    ("kestrel/", ["base", "kestrel"]),
    ("components/", ["base", "kestrel", "components"]),
    ("sandbox/", ["base", "sandbox"]),
    ("installer/", ["installer"]),
    ("app/", ["base", "kestrel", "components", "sandbox", "app"]),
    ("testing/", ["base", "kestrel", "components", "sandbox", "app", "testing"]),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def is_test_code(rel):
    parts = rel.split("/")
    return (
        "test" in parts[:-1] or "test" in parts[-1] or "benchmark" in parts[-1]
        or "fuzzer" in parts[-1]
    )


def allowed_for(rel):
    for folder, allowed in MAY_INCLUDE:
        if rel.startswith(folder):
            return allowed + (["base", "testing"] if is_test_code(rel) else [])
    return None


def violations(source_dir):
    for top in OURS:
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for name in files:
                if not name.endswith((".cc", ".h", ".inc")):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
                allowed = allowed_for(rel)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for included in INCLUDE.findall(f.read()):
                        first = included.split("/", 1)[0]
                        if first in OURS and first not in allowed:
                            yield rel, included


def main():
    found = list(violations(sys.argv[1]))
    for rel, included in found:
        print("%s includes %s" % (rel, included))
    print("%d includes against the direction of dependencies" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
