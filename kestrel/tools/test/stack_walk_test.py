"""Stack walks of real crashed children, judged from outside: the child
reports where its three named functions are and the return address into each
caller; minidump_inspect.exe --stacks must give those functions in order at
those addresses, and lldb and winedbg opening the same dump with the binaries
at hand must agree frame for frame. Also a dump written by the platform's own
writer, and a dump whose module file is gone (found again by --modules-path)."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from minidump_readers_test import (BIN_DIR, LLDB, LLDB_ENV, WINE_RUN, Child,  # noqa: E402
                                   run_linux, run_windows, windows_path)
from llvm_tools import lldb_debug_file_commands  # noqa: E402  (on the path since the line above)

CHILD = "minidump_test_child.exe"
CHAIN = ["WalkInner", "WalkMiddle", "WalkOuter", "wmain"]


def expected_chain(info):
    """(function, address) of the crashing thread's first four frames."""
    return [("WalkInner", int(info["rip"], 16))] + [
        (CHAIN[i + 1], int(info["return%d" % i], 16)) for i in range(3)]


class StackWalkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="stack-walk-")
        cls.dir = cls._dir.name
        cls.addClassCleanup(cls._dir.cleanup)
        cls.child = Child(cls.dir, "chain")
        cls.addClassCleanup(cls.child.stop)
        cls.dump = os.path.join(cls.dir, "chain.dmp")
        run = run_windows(cls.dir, "generate_dump.exe",
                          "--exception-information-address=" + cls.child.info["exception_information"],
                          str(cls.child.pid), windows_path(cls.dump))
        assert run.returncode == 0 and os.path.exists(cls.dump), (run.returncode, run.out, run.err)

    def inspect(self, path, *options):
        run = run_windows(self.dir, "minidump_inspect.exe", "--stacks", *options,
                          windows_path(path))
        self.assertEqual(run.returncode, 0, run.err)
        return json.loads(run.out)

    def crashed_frames(self, inspected):
        crashed = [t for t in inspected["threads"] if t["crashed"]]
        self.assertEqual(len(crashed), 1)
        return crashed[0]["frames"]

    def check_chain(self, frames, info, trusts):
        self.assertGreaterEqual(len(frames), 4, frames)
        for frame, (function, address), trust in zip(frames, expected_chain(info), trusts):
            self.assertEqual(frame["function"], function, frame)
            self.assertEqual(int(frame["instruction"], 16), address, frame)
            self.assertEqual(frame["module"], CHILD, frame)
            self.assertEqual(frame["trust"], trust, frame)
            # The offset is from the function's own start.
            if function != "wmain":
                start = int(info["function%d" % CHAIN.index(function)], 16)
                self.assertEqual(int(frame["function_offset"], 16), address - start, frame)

    def test_walk_gives_the_three_functions_at_their_addresses(self):
        frames = self.crashed_frames(self.inspect(self.dump))
        self.check_chain(frames, self.child.info,
                         ["context", "unwind table", "unwind table", "unwind table"])
        # Below wmain the C runtime's start and the system's thread start.
        self.assertTrue(all(f["trust"] == "unwind table" for f in frames[1:]), frames)

    def test_frames_give_the_source_lines_gdb_gives(self):
        gdb = shutil.which("gdb")
        if not gdb:
            self.skipTest("gdb is not installed")
        program = os.path.join(BIN_DIR, CHILD)
        with open(program, "rb") as f:
            image = f.read(4096)
        image_base = struct.unpack_from("<Q", image, struct.unpack_from("<I", image, 0x3C)[0] + 48)[0]
        frames = self.crashed_frames(self.inspect(self.dump))[:4]
        args = [gdb, "-nx", "-batch"]
        for i, frame in enumerate(frames):
            # A return address's line is its call's.
            address = image_base + int(frame["module_offset"], 16) - (1 if i else 0)
            args += ["-ex", "info line *0x%x" % address]
        run = run_linux(args + [program], self.dir)
        lines = re.findall(r'^Line (\d+) of "([^"]+)"', run.out, re.MULTILINE)
        self.assertEqual(len(lines), 4, run.out + run.err)
        self.assertEqual([(f["file"].replace("\\", "/"), f["line"]) for f in frames],
                         [(path, int(line)) for line, path in lines], run.out)

    def test_lldb_agrees_frame_for_frame_on_every_thread(self):
        system32 = os.path.join(os.environ["WINE_RUN_PREFIX"], "drive_c", "windows", "system32")
        inspected = self.inspect(self.dump)
        modules = [re.split(r"[\\/]", m["name"])[-1] for m in inspected["modules"]]
        run = run_linux([LLDB, "--batch", "-O",
                         "settings set target.exec-search-paths %s %s" % (BIN_DIR, system32),
                         "--core", self.dump] + lldb_debug_file_commands(BIN_DIR, modules) +
                        ["-o", "thread backtrace all"], self.dir, env=LLDB_ENV)
        lldb_threads = []
        for line in run.out.splitlines():
            if re.match(r"^\*? *thread #\d+", line):
                lldb_threads.append([])
            match = re.match(r"^\s*\*? *frame #\d+: 0x([0-9a-f]+) ([^`\s]+)`(.*)$", line)
            if match and lldb_threads:
                lldb_threads[-1].append((int(match.group(1), 16), match.group(2),
                                         base_name(match.group(3))))
        ours = [[(int(f["instruction"], 16), f["module"], base_name(f["function"]))
                 for f in t["frames"]] for t in inspected["threads"]]
        self.assertEqual(len(lldb_threads), len(ours), run.out)
        self.assertEqual(lldb_threads, ours, run.out)

    def test_platform_writer_dump_walks_the_same_and_winedbg_agrees(self):
        path = os.path.join(self.dir, "platform.dmp")
        run = run_windows(self.dir, "minidump_dbghelp_check.exe", "crash", str(self.child.pid),
                          windows_path(path), self.child.info["exception_information"])
        self.assertEqual(run.returncode, 0, run.err)
        inspected = self.inspect(path)
        self.assertEqual(inspected["absent_records"], ["kestrel_info"])
        frames = self.crashed_frames(inspected)
        ours = self.crashed_frames(self.inspect(self.dump))
        self.assertEqual([(f["instruction"], f["symbol"], f["trust"]) for f in frames],
                         [(f["instruction"], f["symbol"], f["trust"]) for f in ours])

        self.check_winedbg_agrees(path, frames)

    def test_winedbg_walks_our_writers_dump_frame_for_frame(self):
        self.check_winedbg_agrees(self.dump, self.crashed_frames(self.inspect(self.dump)))

    def check_winedbg_agrees(self, path, frames):
        out_path = path + ".winedbg.txt"
        with open(out_path, "wb") as out:
            subprocess.run([WINE_RUN, "winedbg", windows_path(path)], input=b"bt\nquit\n",
                           stdout=out, stderr=subprocess.STDOUT, timeout=120)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        backtrace = text[text.index("Backtrace:"):].split("Wine-dbg>")[0]
        winedbg = []
        for line in backtrace.splitlines():
            match = re.match(r"^(?:=>| +)\d+ 0x([0-9a-f]+) (?:([A-Za-z_]\w*)\+0x([0-9a-f]+))?",
                             line)
            if not match:
                continue
            frame = (int(match.group(1), 16), match.group(2), match.group(3))
            # An inlined function shows as a frame of its own at its caller's address.
            if winedbg and winedbg[-1][0] == frame[0]:
                winedbg[-1] = frame
            else:
                winedbg.append(frame)
        self.assertEqual([w[0] for w in winedbg], [int(f["instruction"], 16) for f in frames],
                         backtrace)
        # Wine 8's dbghelp follows no GNU debug link of a PE module: it names
        # the functions only of modules that carry their DWARF (Wine's own).
        named = [(w, f) for w, f in zip(winedbg, frames) if w[1]]
        self.assertGreaterEqual(len(named), 2, backtrace)
        for w, f in named:
            self.assertEqual((w[1], int(w[2], 16)),
                             (f["function"], int(f["function_offset"], 16)), backtrace)

    def dump_of_a_child_whose_file_is_gone(self, name):
        """The dump of a chain child run from a copy of the program that is
        then deleted, and the child."""
        gone = os.path.join(self.dir, name)
        os.makedirs(gone, exist_ok=True)
        shutil.copy(os.path.join(BIN_DIR, CHILD), gone)
        child = Child(self.dir, "chain", program=os.path.join(gone, CHILD))
        self.addCleanup(child.stop)
        path = os.path.join(self.dir, name + ".dmp")
        run = run_windows(self.dir, "generate_dump.exe",
                          "--exception-information-address=" + child.info["exception_information"],
                          str(child.pid), windows_path(path))
        self.assertEqual(run.returncode, 0, run.err)
        os.remove(os.path.join(gone, CHILD))
        return path, child

    def test_missing_module_file_walks_by_scan_until_a_search_path_finds_it(self):
        path, child = self.dump_of_a_child_whose_file_is_gone("gone")

        inspected = self.inspect(path)
        module = [m for m in inspected["modules"] if m["name"].endswith(CHILD)]
        self.assertEqual([m["image_found"] for m in module], [False])
        frames = self.crashed_frames(inspected)
        self.assertEqual(frames[0]["trust"], "context")
        self.assertEqual(frames[0]["function"], "")
        # Without unwind data the caller is found on the stack, and the frame
        # says so. (WalkOuter's 8 KiB of locals hold stale return addresses
        # from start-up, which a scan cannot tell from live ones.)
        self.assertEqual((int(frames[1]["instruction"], 16), frames[1]["trust"],
                          frames[1]["symbol"]),
                         (int(child.info["return0"], 16), "scan",
                          "%s+0x%x" % (CHILD, int(child.info["return0"], 16)
                                       - int(module[0]["address"], 16))),
                         frames)

        found_again = self.inspect(path, "--modules-path", windows_path(BIN_DIR))
        self.check_chain(self.crashed_frames(found_again), child.info,
                         ["context", "unwind table", "unwind table", "unwind table"])

    def test_stripped_program_is_named_from_its_debug_file_and_no_other(self):
        program = os.path.join(BIN_DIR, CHILD)
        debug_file = program + ".debug"
        # The program as built is stripped: no COFF symbols, a debug link.
        with open(program, "rb") as f:
            image = f.read()
        header = struct.unpack_from("<I", image, 0x3C)[0] + 4
        symbol_table, symbol_count = struct.unpack_from("<II", image, header + 8)
        self.assertEqual(symbol_count, 0)
        self.assertIn(b".gnu_debuglink\0", image[symbol_table:])
        self.assertIn((CHILD + ".debug\0").encode(), image)
        self.assertGreater(os.path.getsize(debug_file), os.path.getsize(program))
        # gdb follows the same link to the same file, down to the line.
        gdb = shutil.which("gdb")
        if gdb:
            run = run_linux([gdb, "-nx", "-batch", "-ex", "info line WalkInner", program],
                            self.dir)
            self.assertRegex(run.out, r'Line \d+ of ".*minidump_test_child\.cc"', run.out + run.err)

        path, child = self.dump_of_a_child_whose_file_is_gone("stripped")
        with open(debug_file, "rb") as f:
            other_build = bytearray(f.read())
        other_build[len(other_build) // 2] ^= 0xFF
        cases = [
            ("beside the program", {CHILD + ".debug": debug_file}, True),
            ("in .debug beside it", {os.path.join(".debug", CHILD + ".debug"): debug_file}, True),
            ("of another build", {CHILD + ".debug": bytes(other_build)}, False),
            ("missing", {}, False),
        ]
        for name, files, named in cases:
            with self.subTest(name):
                folder = os.path.join(self.dir, "modules-" + name.replace(" ", "-"))
                os.makedirs(os.path.join(folder, ".debug"))
                shutil.copy(program, folder)
                for relative, source in files.items():
                    if isinstance(source, bytes):
                        with open(os.path.join(folder, relative), "wb") as f:
                            f.write(source)
                    else:
                        shutil.copy(source, os.path.join(folder, relative))
                frames = self.crashed_frames(self.inspect(path, "--modules-path",
                                                          windows_path(folder)))
                if named:
                    self.check_chain(frames, child.info,
                                     ["context", "unwind table", "unwind table", "unwind table"])
                else:
                    # The unwind data is the program's own: the walk is whole,
                    # but without names rather than with wrong ones.
                    self.assertEqual([int(f["instruction"], 16) for f in frames[:4]],
                                     [a for _, a in expected_chain(child.info)], frames)
                    self.assertEqual([f["function"] for f in frames[:4]], [""] * 4, frames)


def base_name(function):
    """The function's own name: no namespace, parameters or offset."""
    name = function.replace("(anonymous namespace)::", "").lstrip(":")
    return re.split(r"[(\s]", name)[0].split("::")[-1]


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
