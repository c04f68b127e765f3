"""Minidumps written by generate_dump.exe of real children under Wine, judged
by readers this project did not write: llvm's obj2yaml, lldb and Wine's
dbghelp; and minidump_inspect.exe over those dumps and over a dump that
dbghelp's MiniDumpWriteDump wrote with a crash-info user stream."""

import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BIN_DIR = os.environ["ORVANE_BIN_DIR"]
WINE_RUN = os.environ["ORVANE_WINE_RUN"]
sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "testing", "support"))
import llvm_tools  # noqa: E402

OBJ2YAML = llvm_tools.OBJ2YAML
LLDB = llvm_tools.LLDB
LLDB_ENV = llvm_tools.lldb_env()

# Stream types in the writer's fixed order, as obj2yaml names them.
STREAM_ORDER = ["SystemInfo", "MiscInfo", "ThreadList", "0x18", "Exception", "ModuleList",
                "UnloadedModuleList", "0x4B530001", "MemoryInfoList", "HandleData", "MemoryList"]
KESTREL_INFO = 0x4B530001


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def module_records(path):
    """Base address -> (CheckSum, VersionInfo signature, CodeView size, CodeView GUID) of every
    MINIDUMP_MODULE in the file."""
    with open(path, "rb") as f:
        data = f.read()
    count, directory = struct.unpack_from("<II", data, 8)
    records = {}
    for i in range(count):
        stream_type, _, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if stream_type != 4:
            continue
        for j in range(struct.unpack_from("<I", data, rva)[0]):
            at = rva + 4 + 108 * j
            base, _, check_sum = struct.unpack_from("<QII", data, at)
            signature = struct.unpack_from("<I", data, at + 24)[0]
            cv_size, cv_rva = struct.unpack_from("<II", data, at + 76)
            guid = data[cv_rva + 4:cv_rva + 20] if cv_size >= 24 else b""
            records[base] = (check_sum, signature, cv_size, guid)
    return records


def csd_version(path):
    """The CSD version text of the file's SystemInfo stream."""
    with open(path, "rb") as f:
        data = f.read()
    count, directory = struct.unpack_from("<II", data, 8)
    for i in range(count):
        stream_type, _, rva = struct.unpack_from("<III", data, directory + 12 * i)
        if stream_type == 7:
            text_rva = struct.unpack_from("<I", data, rva + 24)[0]
            length = struct.unpack_from("<I", data, text_rva)[0]
            return data[text_rva + 4:text_rva + 4 + length].decode("utf-16-le")
    return None


class Run:
    def __init__(self, returncode, out, err):
        self.returncode = returncode
        self.out = out
        self.err = err


def run_windows(work_dir, program, *args, timeout=120):
    """Runs a built program; output goes to files, never pipes (Wine's helpers
    may hold a pipe open)."""
    out_path = os.path.join(work_dir, "out.txt")
    err_path = os.path.join(work_dir, "err.txt")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        result = subprocess.run([WINE_RUN, os.path.join(BIN_DIR, program)] + list(args),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=timeout)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out_text = f.read()
    with open(err_path, encoding="utf-8", errors="replace") as f:
        err_text = f.read()
    return Run(result.returncode, out_text, err_text)


def run_linux(args, work_dir, env=None, timeout=120):
    out_path = os.path.join(work_dir, "linux.txt")
    with open(out_path, "wb") as out:
        result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, cwd=work_dir, env=env,
                                timeout=timeout)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        return Run(result.returncode, f.read(), "")


class Child:
    """minidump_test_child.exe in MODE, started and waited for until ready."""

    def __init__(self, work_dir, mode, threads=3, heap_mib=0, program=None):
        name = mode if program is None else mode + "-" + os.path.basename(os.path.dirname(program))
        self.ready_path = os.path.join(work_dir, "ready-%s.txt" % name)
        log = open(os.path.join(work_dir, "child-%s.log" % name), "wb")
        self.process = subprocess.Popen(
            [WINE_RUN, program or os.path.join(BIN_DIR, "minidump_test_child.exe"), mode,
             windows_path(self.ready_path), str(threads), str(heap_mib)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + 60
        while not os.path.exists(self.ready_path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("test child did not get ready")
            time.sleep(0.05)
        with open(self.ready_path) as f:
            self.info = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.pid = int(self.info["pid"])

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class MinidumpReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="minidump-readers-")
        cls.dir = cls._dir.name
        cls.addClassCleanup(cls._dir.cleanup)
        # Cleanups run also when the set-up below fails part-way.
        cls.crashed = Child(cls.dir, "crash")
        cls.addClassCleanup(cls.crashed.stop)
        cls.running = Child(cls.dir, "run")
        cls.addClassCleanup(cls.running.stop)
        cls.crash_dump = os.path.join(cls.dir, "crash.dmp")
        run = run_windows(cls.dir, "generate_dump.exe", "--annotation=prod=Orvane",
                          "--exception-information-address=" + cls.crashed.info["exception_information"],
                          str(cls.crashed.pid), windows_path(cls.crash_dump))
        assert run.returncode == 0 and os.path.exists(cls.crash_dump), (run.returncode, run.out,
                                                                        run.err)
        cls.running_dump = os.path.join(cls.dir, "running.dmp")
        run = run_windows(cls.dir, "generate_dump.exe", "--suspend", str(cls.running.pid),
                          windows_path(cls.running_dump))
        assert run.returncode == 0 and os.path.exists(cls.running_dump), (run.returncode, run.out,
                                                                          run.err)

    def inspect(self, path):
        run = run_windows(self.dir, "minidump_inspect.exe", windows_path(path))
        self.assertEqual(run.returncode, 0, run.err)
        return json.loads(run.out)

    def test_obj2yaml_reads_every_dump_with_streams_in_order(self):
        for path in (self.crash_dump, self.running_dump):
            run = run_linux([OBJ2YAML, path], self.dir)
            self.assertEqual(run.returncode, 0, run.out[-2000:])
            self.assertTrue(run.out.startswith("--- !minidump"), run.out[:200])
            types = re.findall(r"^  - Type:\s+(\S+)$", run.out, re.M)
            self.assertEqual(types[0], "SystemInfo")
            self.assertEqual(types[-1], "MemoryList")
            positions = [STREAM_ORDER.index(t) for t in types]
            self.assertEqual(positions, sorted(positions), types)
            self.assertIn("0x4B530001", types)
        crash_types = re.findall(r"^  - Type:\s+(\S+)$",
                                 run_linux([OBJ2YAML, self.crash_dump], self.dir).out, re.M)
        self.assertIn("Exception", crash_types)
        self.assertIn("0x18", crash_types)  # the idle threads are named

    def test_interrupted_dump_is_rejected(self):
        broken = os.path.join(self.dir, "interrupted.dmp")
        with open(self.crash_dump, "rb") as f:
            data = bytearray(f.read())
        data[0:4] = b"\0\0\0\0"
        with open(broken, "wb") as f:
            f.write(data)
        self.assertNotEqual(run_linux([OBJ2YAML, broken], self.dir).returncode, 0)
        run = run_linux([LLDB, "--batch", "--core", broken, "-o", "thread list"], self.dir,
                        env=LLDB_ENV)
        self.assertNotIn("was loaded", run.out)
        self.assertNotIn("stop reason", run.out)
        inspect = run_windows(self.dir, "minidump_inspect.exe", windows_path(broken))
        self.assertEqual(inspect.returncode, 1)
        self.assertIn("not a readable minidump", inspect.err)

    def test_lldb_sees_the_crash(self):
        info = self.crashed.info
        stack = info["stack"]
        run = run_linux([LLDB, "--batch", "--core", self.crash_dump,
                         "-o", "thread list", "-o", "image list",
                         "-o", "register read rip rsp",
                         "-o", "memory read --size 1 --count 64 --format x $rsp"],
                        self.dir, env=LLDB_ENV)
        out = run.out
        self.assertIn("Process %d stopped" % self.crashed.pid, out)
        inspected = self.inspect(self.crash_dump)
        thread_ids = [t["id"] for t in inspected["threads"]]
        self.assertEqual(len(thread_ids), 4)
        for tid in thread_ids:
            self.assertIn("tid = 0x%04x" % tid, out)
        crash_line = [line for line in out.splitlines() if "stop reason" in line]
        self.assertEqual(len(crash_line), 1, out)
        self.assertIn("tid = 0x%04x" % int(info["thread"]), crash_line[0])
        self.assertIn("stop reason = Exception 0xc0000005", crash_line[0])
        self.assertIn("at address %s" % info["rip"], crash_line[0])
        self.assertRegex(out, r"rip = 0x0*%s\b" % info["rip"][2:])
        self.assertRegex(out, r"rsp = 0x0*%s\b" % info["rsp"][2:])
        dumped = "".join(re.findall(r"0x([0-9a-f]{2})(?= |$)",
                                    "\n".join(l.split(":", 1)[1] for l in out.splitlines()
                                              if re.match(r"0x[0-9a-f]+: 0x", l)), re.M))
        self.assertEqual(dumped, stack)
        # The test child carries a full CodeView record: lldb shows its identity.
        child = [m for m in inspected["modules"] if m["name"].endswith("minidump_test_child.exe")]
        self.assertEqual(len(child), 1)
        debug_id = child[0]["debug_id"]
        self.assertNotEqual(debug_id, "00000000-0000-0000-0000-000000000000")
        image_line = [l for l in out.splitlines() if "minidump_test_child.exe" in l
                      and l.lstrip().startswith("[")][0]
        self.assertIn(debug_id.upper().replace("-", "")[:8], image_line.upper().replace("-", ""))

    def test_dbghelp_finds_every_stream(self):
        inspected = self.inspect(self.crash_dump)
        streams = [str(t) for t in inspected["streams"]]
        run = run_windows(self.dir, "minidump_dbghelp_check.exe", "read",
                          windows_path(self.crash_dump), *streams)
        self.assertEqual(run.returncode, 0, run.err)
        lines = run.out.splitlines()
        for stream in streams:
            self.assertTrue(any(l.startswith(stream + " ") and "missing" not in l for l in lines),
                            (stream, run.out))
        found = dict(l.split(" ", 1) for l in lines if l.startswith(("report_id", "client_id")))
        report_id = inspected["report_id"].replace("-", "")
        # The text form prints the first three fields big-endian; the file holds them
        # little-endian.
        raw = bytes.fromhex(report_id)
        stored = raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]
        self.assertEqual(found["report_id"], stored.hex())
        self.assertEqual(found["client_id"], "00" * 16)

    def test_inspect_reports_what_was_dumped(self):
        inspected = self.inspect(self.crash_dump)
        self.assertEqual(inspected["process_id"], self.crashed.pid)
        self.assertEqual(inspected["annotations"], {"prod": "Orvane"})
        self.assertRegex(inspected["report_id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-")
        crashed = [t for t in inspected["threads"] if t["crashed"]]
        self.assertEqual([t["id"] for t in crashed], [int(self.crashed.info["thread"])])
        self.assertEqual(inspected["exception"]["code"], "0xc0000005")
        self.assertEqual(inspected["exception"]["address"], self.crashed.info["rip"])
        # Where the thread faulted, not where the handler found it waiting.
        self.assertEqual(crashed[0]["instruction_pointer"], self.crashed.info["rip"])
        self.assertEqual(inspected["exception"]["context"]["rip"], self.crashed.info["rip"])
        self.assertEqual(inspected["exception"]["context"]["rsp"], self.crashed.info["rsp"])
        self.assertEqual(inspected["exception"]["description"],
                         "EXCEPTION_ACCESS_VIOLATION writing 0x10")
        self.assertEqual(inspected["absent_records"], [])
        self.assertEqual(inspected["system"]["processor_architecture"], 9)  # AMD64
        child = [m for m in inspected["modules"] if m["name"].endswith("minidump_test_child.exe")]
        with open(os.path.join(BIN_DIR, "minidump_test_child.exe"), "rb") as f:
            image = f.read()
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(child[0]["timestamp"], struct.unpack_from("<I", image, pe + 8)[0])
        # The stack's range is among the memory ranges.
        stack = crashed[0]["stack"]
        self.assertIn({"address": stack["address"], "size": stack["size"]}, inspected["memory"])
        names = sorted(t["name"] for t in inspected["threads"])
        self.assertEqual(names, ["", "idle 0", "idle 1", "idle 2"])
        running = self.inspect(self.running_dump)
        self.assertIsNone(running["exception"])
        self.assertEqual(running["process_id"], self.running.pid)

    def test_inspect_prints_valid_json_for_annotations_that_are_not_utf8(self):
        # Annotations are bytes from the crashed process: give the key and the
        # value bytes that are no UTF-8, a control byte, a quote and a backslash.
        with open(self.crash_dump, "rb") as f:
            data = f.read()
        replacements = [(b"prod", b"p\xffod"), (b"Orvane", b"\xff\x01\"\\\xc3(")]
        for old, new in replacements:
            stored = struct.pack("<I", len(old)) + old + b"\0"
            self.assertEqual(data.count(stored), 1, old)
            data = data.replace(stored, struct.pack("<I", len(new)) + new + b"\0")
        path = os.path.join(self.dir, "not-utf8.dmp")
        with open(path, "wb") as f:
            f.write(data)
        run = run_windows(self.dir, "minidump_inspect.exe", windows_path(path))
        self.assertEqual(run.returncode, 0, run.err)
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            raw = f.read()
        # json.loads decodes bytes strictly: a byte that is not UTF-8 fails here.
        inspected = json.loads(raw)
        self.assertEqual(inspected["annotations"], {"p\ufffdod": "\ufffd\x01\"\\\ufffd("})

    def test_dump_written_by_dbghelp_with_a_crash_info_stream_reads_back(self):
        path = os.path.join(self.dir, "dbghelp.dmp")
        client = "00112233445566778899aabbccddeeff"
        run = run_windows(self.dir, "minidump_dbghelp_check.exe", "write", str(self.running.pid),
                          windows_path(path), client)
        self.assertEqual(run.returncode, 0, run.err)
        inspected = self.inspect(path)
        self.assertEqual(inspected["client_id"], "33221100-5544-7766-8899-aabbccddeeff")
        self.assertEqual(len(inspected["threads"]), 4)
        self.assertTrue(any(m["name"].endswith("minidump_test_child.exe")
                            for m in inspected["modules"]))
        self.assertIn(KESTREL_INFO, inspected["streams"])

    def test_generate_dump_replaces_a_file_only_with_a_whole_dump(self):
        work = os.path.join(self.dir, "replace")
        os.makedirs(work)
        kept = os.path.join(work, "kept.dmp")
        with open(kept, "wb") as f:
            f.write(b"an earlier dump")
        failed = run_windows(self.dir, "generate_dump.exe", "999999", windows_path(kept))
        self.assertEqual(failed.returncode, 1)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"an earlier dump")
        # A directory in the way: the dump is written, cannot be renamed, and is removed.
        blocked = os.path.join(work, "blocked.dmp")
        os.makedirs(os.path.join(blocked, "inside"))
        run = run_windows(self.dir, "generate_dump.exe", str(self.running.pid),
                          windows_path(blocked))
        self.assertEqual(run.returncode, 1, run.err)
        self.assertIn("cannot replace", run.err)
        self.assertEqual(os.listdir(blocked), ["inside"])
        run = run_windows(self.dir, "generate_dump.exe", str(self.running.pid), windows_path(kept))
        self.assertEqual(run.returncode, 0, run.err)
        self.assertEqual(sorted(os.listdir(work)), ["blocked.dmp", "kept.dmp"])
        self.assertEqual(run_linux([OBJ2YAML, kept], self.dir).returncode, 0)

    def test_module_and_system_records_agree_with_dbghelp(self):
        theirs_path = os.path.join(self.dir, "dbghelp-modules.dmp")
        run = run_windows(self.dir, "minidump_dbghelp_check.exe", "time", str(self.running.pid),
                          windows_path(theirs_path))
        self.assertEqual(run.returncode, 0, run.err)
        ours = module_records(self.running_dump)
        theirs = module_records(theirs_path)
        self.assertEqual(sorted(ours), sorted(theirs))
        for base, (check_sum, signature, cv_size, guid) in ours.items():
            self.assertEqual(check_sum, theirs[base][0], hex(base))
            # Fixed file info exactly where the platform finds a version resource.
            self.assertEqual(signature, theirs[base][1], hex(base))
            # A CodeView record only with a real identity, never a zero GUID.
            if cv_size:
                self.assertNotEqual(guid, b"\0" * 16, hex(base))
        self.assertTrue(any(cv for _, _, cv, _ in ours.values()))  # the test child's own
        self.assertEqual(csd_version(self.running_dump), csd_version(theirs_path))

    def test_tool_errors(self):
        bad_pid = run_windows(self.dir, "generate_dump.exe", "999999", windows_path(
            os.path.join(self.dir, "never.dmp")))
        self.assertNotEqual(bad_pid.returncode, 0)
        self.assertIn("cannot open process 999999", bad_pid.err)
        # Decimal only: an octal or hexadecimal reading would dump another process.
        pid = self.running.pid
        for text in ("12ab", "0x%x" % pid, "+%d" % pid, " %d" % pid, "%d " % pid,
                     "0", "4294967296", ""):
            not_a_pid = run_windows(self.dir, "generate_dump.exe", text, "x.dmp")
            self.assertEqual(not_a_pid.returncode, 1, text)
            self.assertIn("invalid process id", not_a_pid.err, text)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.dmp")))
        leading_zero = os.path.join(self.dir, "leading-zero.dmp")
        run = run_windows(self.dir, "generate_dump.exe", "0%d" % pid, windows_path(leading_zero))
        self.assertEqual(run.returncode, 0, run.err)
        self.assertEqual(self.inspect(leading_zero)["process_id"], pid)
        help_run = run_windows(self.dir, "generate_dump.exe", "--help")
        self.assertEqual(help_run.returncode, 0)
        self.assertIn("Exit status", help_run.err)
        unwritable = run_windows(self.dir, "generate_dump.exe", str(self.running.pid),
                                 windows_path(os.path.join(self.dir, "no", "such", "dir.dmp")))
        self.assertNotEqual(unwritable.returncode, 0)
        self.assertIn("cannot create", unwritable.err)
        garbage = os.path.join(self.dir, "garbage.dmp")
        with open(garbage, "wb") as f:
            f.write(b"MDMP\x93\xa7\0\0" + b"\xff" * 100)
        inspect = run_windows(self.dir, "minidump_inspect.exe", windows_path(garbage))
        self.assertEqual(inspect.returncode, 1)
        self.assertIn("not a readable minidump", inspect.err)
        # Each failure its own exit code; help on standard output; LF line ends.
        for args, code in (((), 2), (("--bogus", "x.dmp"), 2), (("a.dmp", "b.dmp"), 2),
                           ((windows_path(os.path.join(self.dir, "none.dmp")),), 3)):
            self.assertEqual(run_windows(self.dir, "minidump_inspect.exe", *args).returncode,
                             code, args)
        helped = run_windows(self.dir, "minidump_inspect.exe", "--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--modules-path", helped.out)
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            self.assertNotIn(b"\r", f.read())
        run_windows(self.dir, "minidump_inspect.exe", windows_path(self.crash_dump))
        with open(os.path.join(self.dir, "out.txt"), "rb") as f:
            self.assertNotIn(b"\r", f.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
