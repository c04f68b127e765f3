#!/usr/bin/env python3
"""Lays out the directories of the lockdown refusal test (read-only A,
read-write B with a link in it that leads out, and out), runs the test's
sandboxed child through the broker, and judges the disk from Linux: nothing
outside B changed, and in B exactly what the permitted calls did."""
import hashlib
import os
import subprocess
import sys
import tempfile

FILES = {
    "A/data.txt": b"hello",
    "B/f1.txt": b"f1",
    "B/f2.txt": b"f2",
    "B/doomed.txt": b"doomed",
    "B/deleted-by-handle.txt": b"deleted",
    "out/victim.txt": b"victim",
    "out/sub/deep.txt": b"deep",
}
# B afterwards: the created file renamed, two files deleted, the rest as it was.
B_AFTER = {"f1.txt": b"f1", "f2.txt": b"f2", "renamed.txt": b"new"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def snapshot(root, skip):
    """Every entry under ROOT but SKIP, with what a change would alter."""
    state = {}
    for directory, dirs, files in os.walk(root):
        rel = os.path.relpath(directory, root)
        if rel == skip or rel.startswith(skip + os.sep):
            dirs[:] = []
            continue
        st = os.lstat(directory)
        state[rel + "/"] = (st.st_mode, st.st_mtime_ns, tuple(sorted(dirs + files)))
        for name in files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            state[os.path.join(rel, name)] = (st.st_mode, st.st_size, st.st_mtime_ns,
                                              st.st_nlink, digest)
    return state


def main():
    exe = os.path.join(os.environ["ORVANE_BIN_DIR"], "sandbox_lockdown_refusal_tests.exe")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for rel, data in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(work, rel)), exist_ok=True)
            with open(os.path.join(work, rel), "wb") as f:
                f.write(data)
        os.symlink(os.path.join(work, "out"), os.path.join(work, "B", "linked"))
        before = snapshot(work, "B")
        env = dict(os.environ, ORVANE_SANDBOX_REFUSAL_DIR=windows_path(work))
        run = subprocess.run(
            [os.environ["ORVANE_WINE_RUN"], exe,
             "--gtest_filter=LockdownRefusalTest.LoweredChildChangesAndLearnsNothingOutsideItsRules"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=110)
        output = run.stdout.decode("utf-8", "replace")
        if run.returncode != 0 or "[  PASSED  ] 1 test" not in output:
            failures.append("the test program failed:\n" + output)
        after = snapshot(work, "B")
        for rel in sorted(set(before) | set(after)):
            if before.get(rel) != after.get(rel):
                failures.append("changed outside B: %s %s -> %s" % (rel, before.get(rel),
                                                                    after.get(rel)))
        b = os.path.join(work, "B")
        found = {}
        for name in os.listdir(b):
            path = os.path.join(b, name)
            if name == "linked":
                if os.readlink(path) != os.path.join(work, "out"):
                    failures.append("the link in B changed")
                continue
            with open(path, "rb") as f:
                found[name] = f.read()
            if os.lstat(path).st_nlink != 1:
                failures.append("B/%s has another name" % name)
        if found != B_AFTER:
            failures.append("B holds %s, expected %s" % (found, B_AFTER))
    for failure in failures:
        print(failure)
    print("passed" if not failures else "failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
