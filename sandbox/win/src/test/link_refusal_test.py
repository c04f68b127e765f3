#!/usr/bin/env python3
"""Makes links out of an allowed directory on the Linux side, where Wine's
reparse points live (Wine's own link calls make none), and runs the
brokered-call test that asks the broker to open through them."""
import os
import subprocess
import sys
import tempfile


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    exe = os.path.join(os.environ["ORVANE_BIN_DIR"], "sandbox_brokered_call_tests.exe")
    with tempfile.TemporaryDirectory() as work:
        allowed = os.path.join(work, "allowed")
        secret = os.path.join(work, "secret")
        os.makedirs(allowed)
        os.makedirs(secret)
        os.makedirs(os.path.join(allowed, "plain"))
        with open(os.path.join(allowed, "plain.txt"), "w") as f:
            f.write("plain")
        with open(os.path.join(secret, "data.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(secret, "data.txt"), os.path.join(allowed, "link.txt"))
        os.symlink(secret, os.path.join(allowed, "linked"))
        env = dict(os.environ, ORVANE_SANDBOX_LINK_DIR=windows_path(work))
        run = subprocess.run(
            [os.environ["ORVANE_WINE_RUN"], exe,
             "--gtest_filter=BrokeredCallTest.LinksOutOfAnAllowedDirectoryAreRefused"],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=110)
        output = run.stdout.decode("utf-8", "replace")
        passed = run.returncode == 0 and "[  PASSED  ] 1 test" in output
        if not passed:
            print(output)
        if os.path.exists(os.path.join(secret, "new.txt")):
            print("a file was left behind the link")
            passed = False
    print("passed" if passed else "failed")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
