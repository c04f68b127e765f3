"""The dependency cache key of scripts/setup: the same for any clone in any
folder, different when what the libraries are built from changes."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = ["scripts/setup", "scripts/install-packages", "cmake/mingw-w64-x86_64.cmake"]


def make_checkout(parent, name):
    root = os.path.join(parent, name)
    for rel in FILES:
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_DIR, rel), os.path.join(root, rel))
    return root


def cache_key(root, cwd):
    run = subprocess.run(["bash", os.path.join(root, "scripts", "setup"), "--key"], cwd=cwd,
                         capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, ORVANE_DEPS_CACHE=os.path.join(cwd, "cache")))
    if run.returncode != 0:
        raise AssertionError("setup --key exited %d:\n%s" % (run.returncode, run.stderr))
    return run.stdout.strip()


def append(root, rel, text):
    with open(os.path.join(root, rel), "a") as f:
        f.write(text)


class CacheKeyTest(unittest.TestCase):
    def test_key_follows_contents_not_places(self):
        with tempfile.TemporaryDirectory() as tmp:
            first = make_checkout(tmp, "first")
            key = cache_key(first, tmp)
            self.assertRegex(key, r"^pb[0-9.]+-absl[0-9.]+-[0-9a-f]{12}$")
            # (what changes, how, whether the key stays)
            cases = [
                ("a clone elsewhere", lambda root: None, True),
                ("file times", lambda root: [os.utime(os.path.join(root, rel), (0, 0))
                                             for rel in FILES], True),
                ("the toolchain file", lambda root: append(
                    root, "cmake/mingw-w64-x86_64.cmake", "# changed\n"), False),
                ("the setup script", lambda root: append(root, "scripts/setup", "# changed\n"),
                 False),
            ]
            for what, change, same in cases:
                with self.subTest(what):
                    root = make_checkout(os.path.join(tmp, what.replace(" ", "_"), "deeper"), "clone")
                    change(root)
                    other = cache_key(root, os.path.dirname(root))
                    if same:
                        self.assertEqual(other, key)
                    else:
                        self.assertNotEqual(other, key)


if __name__ == "__main__":
    unittest.main()
