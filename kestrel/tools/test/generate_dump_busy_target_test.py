"""generate_dump.exe against a target that starts and ends short threads
without pause: every dump ends, is read by obj2yaml, and leaves the target
running (its count of ended threads goes on growing)."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minidump_readers_test import (OBJ2YAML, Child, run_linux, run_windows,  # noqa: E402
                                   windows_path)

EXIT_INCOMPLETE = 3  # written, some memory unreadable: threads ended under the dump


class BusyTargetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="generate-dump-busy-")
        cls.dir = cls._dir.name
        cls.addClassCleanup(cls._dir.cleanup)
        cls.child = Child(cls.dir, "churn", threads=4)
        cls.addClassCleanup(cls.child.stop)

    def beat(self):
        try:
            with open(self.child.ready_path + ".beat") as f:
                return int(f.read() or 0)
        except FileNotFoundError:  # not yet written once
            return -1

    def assert_running(self):
        before = self.beat()
        deadline = time.monotonic() + 20
        while self.beat() <= before:
            self.assertLess(time.monotonic(), deadline, "the target stays frozen")
            time.sleep(0.1)

    def test_dumps_of_a_busy_target_end_and_leave_it_running(self):
        self.assert_running()
        for index, options in enumerate([["--suspend"], []]):
            path = os.path.join(self.dir, "busy-%d.dmp" % index)
            run = run_windows(self.dir, "generate_dump.exe", *options, str(self.child.pid),
                              windows_path(path), timeout=120)
            self.assertIn(run.returncode, (0, EXIT_INCOMPLETE), run.err[-2000:])
            if run.returncode == EXIT_INCOMPLETE:
                self.assertIn("memory ranges could not be read", run.err)
            self.assertEqual(run_linux([OBJ2YAML, path], self.dir).returncode, 0)
            self.assert_running()
        leftovers = [n for n in os.listdir(self.dir)
                     if n.startswith("busy-") and n.endswith(".tmp")]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
