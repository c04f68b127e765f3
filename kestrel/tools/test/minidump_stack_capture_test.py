"""What a dump of a live child keeps of each thread's stack, judged by
obj2yaml and lldb: the used part (from a margin below the stack pointer up to
the stack base) with every frame of threads blocked at known depths, and the
whole stack of a thread whose stack pointer left it."""

import os
import re
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minidump_readers_test import (LLDB, LLDB_ENV, OBJ2YAML, Child, run_linux,  # noqa: E402
                                   run_windows, windows_path)

MARGIN = 128
PAGE = 4096
CONTEXT_RSP = 0x98  # offset of Rsp in the x64 CONTEXT record


def threads_by_obj2yaml(path, work_dir):
    """Thread id -> (stack start, stack bytes, rsp from the context record)."""
    run = run_linux([OBJ2YAML, path], work_dir)
    assert run.returncode == 0, run.out[-2000:]
    threads = {}
    pattern = (r"- Thread Id:\s+(0x[0-9A-F]+)\n(?:.*\n)*?\s+Context:\s+([0-9A-F]*)\n"
               r"\s+Stack:\n\s+Start of Memory Range:\s+(0x[0-9A-F]+)\n\s+Content:\s+'?([0-9A-F]*)'?\n")
    for tid, context, start, content in re.findall(pattern, run.out):
        rsp = struct.unpack_from("<Q", bytes.fromhex(context), CONTEXT_RSP)[0]
        threads[int(tid, 16)] = (int(start, 16), bytes.fromhex(content), rsp)
    return threads


class StackCaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="minidump-stacks-")
        cls.dir = cls._dir.name
        cls.addClassCleanup(cls._dir.cleanup)
        cls.child = Child(cls.dir, "deep", threads=3)
        cls.addClassCleanup(cls.child.stop)
        cls.deep = []
        for key in sorted(k for k in cls.child.info if k.startswith("deep")):
            tid, base, marker, slots = cls.child.info[key].split(":")
            cls.deep.append({"id": int(tid), "base": int(base, 16), "marker": int(marker, 16),
                             "slots": [int(s, 16) for s in slots.split(",")]})
        tid, limit, base, block, size = cls.child.info["offstack"].split(":")
        cls.offstack = {"id": int(tid), "limit": int(limit, 16), "base": int(base, 16),
                        "block": int(block, 16), "size": int(size, 16)}
        cls.dump = os.path.join(cls.dir, "deep.dmp")
        run = run_windows(cls.dir, "generate_dump.exe", "--suspend", str(cls.child.pid),
                          windows_path(cls.dump))
        assert run.returncode == 0, (run.returncode, run.out, run.err)
        cls.threads = threads_by_obj2yaml(cls.dump, cls.dir)

    def test_deep_threads_keep_the_used_stack_and_every_frame(self):
        self.assertEqual(len(self.deep), 3)
        for thread in self.deep:
            start, content, rsp = self.threads[thread["id"]]
            end = start + len(content)
            self.assertEqual(end, thread["base"], thread)
            self.assertLessEqual(start, rsp - MARGIN, thread)
            # Bounded below: the margin and the pointer's page, not the whole region.
            self.assertGreaterEqual(start, (rsp & ~(PAGE - 1)) - MARGIN, thread)
            for level, slot in enumerate(thread["slots"]):
                self.assertTrue(start <= slot < end, (thread, level))
                word = struct.unpack_from("<Q", content, slot - start)[0]
                self.assertEqual(word, 0x5107000000000000 | thread["id"] << 16 | level)
            marker = b"deep marker %d\0" % thread["id"]
            at = thread["marker"] - start
            self.assertEqual(content[at:at + len(marker)], marker)

    def test_thread_with_stack_pointer_outside_its_stack_keeps_the_whole_stack(self):
        off = self.offstack
        start, content, rsp = self.threads[off["id"]]
        self.assertTrue(off["block"] <= rsp < off["block"] + off["size"], hex(rsp))
        self.assertEqual(start, off["limit"])
        self.assertEqual(start + len(content), off["base"])

    def test_lldb_shows_every_thread_and_reads_every_frame(self):
        commands = ["thread list"]
        for index in range(1, len(self.threads) + 1):
            commands += ["thread select %d" % index, "register read rsp rip",
                         "memory read --size 1 --format x --count 16 $rip-8"]
        for thread in self.deep:
            for slot in thread["slots"]:
                commands.append("memory read --size 8 --format x --count 1 0x%x" % slot)
            commands.append("memory read --format c --count 16 0x%x" % thread["marker"])
        args = [LLDB, "--batch", "--core", self.dump]
        for command in commands:
            args += ["-o", command]
        out = run_linux(args, self.dir, env=LLDB_ENV).out
        for tid in self.threads:
            self.assertIn("tid = 0x%04x" % tid, out)
        shown_rsp = {int(v, 16) for v in re.findall(r"rsp = (0x[0-9a-f]+)", out)}
        self.assertEqual(shown_rsp, {rsp for _, _, rsp in self.threads.values()})
        self.assertNotIn("memory read failed", out)
        # The code around every thread's instruction pointer is in the dump.
        code_reads = re.findall(r"^0x[0-9a-f]+: (?:0x[0-9a-f]{2} ?){8}$", out, re.M)
        self.assertEqual(len(code_reads), 2 * len(self.threads), out)
        for thread in self.deep:
            for level, slot in enumerate(thread["slots"]):
                word = 0x5107000000000000 | thread["id"] << 16 | level
                self.assertRegex(out, r"0x0*%x: 0x%016x" % (slot, word))
            self.assertIn("deep marker %d" % thread["id"], out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
