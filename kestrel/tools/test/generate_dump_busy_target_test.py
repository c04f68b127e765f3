"""generate_dump.exe against a target that starts and ends short threads
without pause: every dump ends in bounded time, is read by obj2yaml and by
Python's struct, and leaves the target running (its count of ended threads
goes on growing), also when the dump fails after the target was suspended.

A suspended dump of such a target often finds a thread that its creator had
made but not yet started; waiting for that thread's registers used to hang
the dump with the target frozen. Enough suspended dumps are taken that such
a thread is met many times over."""

import os
import re
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minidump_readers_test import (OBJ2YAML, Child, run_linux, run_windows,  # noqa: E402
                                   windows_path)

EXIT_INCOMPLETE = 3  # written, some memory unreadable or some threads left out
SUSPENDED_DUMPS = 24
# Far above a dump's own bound (its threads get 5 s together to hand over
# their registers), far below a hang.
DUMP_TIME_LIMIT = 60
MINIDUMP_THREAD_SIZE = 48
THREAD_LIST = 3


def thread_records(path):
    """(thread id, context size, rip, rsp) of every MINIDUMP_THREAD in the file."""
    with open(path, "rb") as f:
        data = f.read()
    count, directory = struct.unpack_from("<II", data, 8)
    for i in range(count):
        stream_type, _, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if stream_type != THREAD_LIST:
            continue
        (threads,) = struct.unpack_from("<I", data, rva)
        records = []
        for t in range(threads):
            record = rva + 4 + t * MINIDUMP_THREAD_SIZE
            thread_id = struct.unpack_from("<I", data, record)[0]
            context_size, context_rva = struct.unpack_from("<II", data, record + 40)
            # CONTEXT (AMD64): Rsp at 0x98, Rip at 0xF8.
            rsp = struct.unpack_from("<Q", data, context_rva + 0x98)[0]
            rip = struct.unpack_from("<Q", data, context_rva + 0xF8)[0]
            records.append((thread_id, context_size, rip, rsp))
        return records
    return None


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
        except (FileNotFoundError, ValueError):  # not yet written once, or half written
            return -1

    def assert_running(self, after):
        before = self.beat()
        deadline = time.monotonic() + 20
        while self.beat() <= before:
            self.assertLess(time.monotonic(), deadline, "the target stays frozen after " + after)
            time.sleep(0.1)

    def dump(self, name, *options):
        path = os.path.join(self.dir, name)
        run = run_windows(self.dir, "generate_dump.exe", *options, str(self.child.pid),
                          windows_path(path), timeout=DUMP_TIME_LIMIT)
        return path, run

    def test_dumps_of_a_busy_target_end_and_leave_it_running(self):
        self.assert_running("start")
        left_out_dumps = 0
        runs = [["--suspend"]] * SUSPENDED_DUMPS + [[]] * 4
        for index, options in enumerate(runs):
            label = "dump %d %s" % (index, options)
            path, run = self.dump("busy-%d.dmp" % index, *options)
            self.assertIn(run.returncode, (0, EXIT_INCOMPLETE), label + ": " + run.err[-2000:])
            left_out = set()
            match = re.search(r"(\d+) threads are left out, [^:]*:([\d ]+)", run.err)
            if match:
                left_out = {int(t) for t in match.group(2).split()}
                self.assertEqual(len(left_out), int(match.group(1)), run.err)
                left_out_dumps += 1
            if run.returncode == EXIT_INCOMPLETE:
                self.assertTrue(left_out or "memory ranges could not be read" in run.err,
                                label + ": exit 3 without a reason: " + run.err)
            else:
                self.assertEqual(left_out, set(), run.err)
            self.assertEqual(run_linux([OBJ2YAML, path], self.dir).returncode, 0, label)
            threads = thread_records(path)
            self.assertTrue(threads, label)
            ids = [t[0] for t in threads]
            self.assertEqual(len(ids), len(set(ids)), label)
            self.assertEqual(left_out & set(ids), set(), label + ": a left-out thread is listed")
            for thread_id, context_size, rip, rsp in threads:
                self.assertGreater(context_size, 0, label)
                self.assertNotEqual((rip, rsp), (0, 0), "%s: thread %d" % (label, thread_id))
            self.assert_running(label)
        print("%d of %d dumps left out threads that had not yet run" % (left_out_dumps, len(runs)))
        leftovers = [n for n in os.listdir(self.dir)
                     if n.startswith("busy-") and n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_a_suspended_dump_that_fails_leaves_the_target_running(self):
        # A directory in the way: the dump fails only at the rename, after the
        # target was suspended and read.
        blocked = os.path.join(self.dir, "blocked.dmp")
        os.makedirs(os.path.join(blocked, "inside"))
        _, run = self.dump("blocked.dmp", "--suspend")
        self.assertEqual(run.returncode, 1, run.err)
        self.assertIn("cannot replace", run.err)
        self.assert_running("a failed dump")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
