"""A real crash handler (orvane-browser.exe --type=kestrel-handler) and
clients registered with it over its pipe that crash under Wine. The report
database is read with a reader of its file layout, the minidumps with llvm's
obj2yaml and lldb. A handler over damaged bookkeeping (a rewrite cut short)
repairs it and records the new crash beside every older report."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN_DIR = os.environ["ORVANE_BIN_DIR"]
WINE_RUN = os.environ["ORVANE_WINE_RUN"]
SOURCE_DIR = os.environ["ORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "kestrel", "util", "test"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "metrics"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "support"))
import llvm_tools  # noqa: E402
import pma_reader  # noqa: E402
from read_database import read_metadata, uuid_text, PENDING, HEADER, RECORD  # noqa: E402

OBJ2YAML = llvm_tools.OBJ2YAML
LLDB = llvm_tools.LLDB
LLDB_ENV = llvm_tools.lldb_env()
EVEN_REGION_TYPE = "0x4B6B00E0"
ODD_REGION_TYPE = "0x4B6B00E1"
EVEN_REGION_TEXT = b"user stream region, consistent"
STABILITY_REPORT_TYPE = "0x4B6B0002"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_linux(args, cwd, env=None):
    out_path = os.path.join(cwd, "linux.txt")
    with open(out_path, "wb") as out:
        subprocess.run(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                       cwd=cwd, env=env, timeout=120, check=False)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        return f.read()


def read_fields(path):
    with open(path, encoding="utf-8") as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines())


def streams(yaml_text):
    """Stream type -> the stream's lines, in directory order."""
    found = {}
    current = None
    for line in yaml_text.splitlines():
        match = re.match(r"  - Type:\s+(\S+)", line)
        if match:
            current = match.group(1)
            found[current] = []
        elif current:
            found[current].append(line.strip())
    return found


class CrashCaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="crash_capture_")
        cls.db = os.path.join(cls.dir, "db")
        for name, text in (("a1", "first\n"), ("a2", "second\n")):
            os.mkdir(os.path.join(cls.dir, name))
            with open(os.path.join(cls.dir, name, "notes.txt"), "w") as f:
                f.write(text)
        cls.metrics = os.path.join(cls.dir, "metrics")
        os.mkdir(cls.metrics)
        cls.crash = cls.run_client(
            "av", "--metrics-dir=" + windows_path(cls.metrics), "--attachment=" + windows_path(os.path.join(cls.dir, "a1", "notes.txt")),
            "--attachment=" + windows_path(os.path.join(cls.dir, "a2", "notes.txt")),
            "--attachment=" + windows_path(os.path.join(cls.dir, "a3", "missing.txt")))
        cls.dumps = os.listdir(os.path.join(cls.db, "reports"))
        with open(os.path.join(cls.db, "metadata"), "rb") as f:
            cls.records = read_metadata(f.read())
        with open(os.path.join(cls.db, "settings.dat"), "rb") as f:
            cls.client_id = uuid_text(f.read()[24:40])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def run_client(cls, mode, *handler_args):
        out = os.path.join(cls.dir, "out-%s.txt" % mode)
        info = os.path.join(cls.dir, "info-%s.txt" % mode)
        log_path = os.path.join(cls.dir, "harness-%s.log" % mode)
        with open(log_path, "wb") as log:
            status = subprocess.run(
                [WINE_RUN, os.path.join(BIN_DIR, "kestrel_capture_harness.exe"),
                 windows_path(out), windows_path(os.path.join(BIN_DIR, "orvane-browser.exe")),
                 r"\\.\pipe\kestrel_capture_test_%d_%s" % (os.getpid(), mode),
                 windows_path(os.path.join(BIN_DIR, "kestrel_crash_client.exe")), mode,
                 windows_path(info), "--database=" + windows_path(cls.db)] + list(handler_args),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                timeout=120).returncode
        if status != 0:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                raise AssertionError("harness %s exited with %d:\n%s" % (mode, status, log.read()))
        result = read_fields(out)
        if os.path.exists(info):
            result.update(read_fields(info))
        return result

    def test_access_violation_becomes_one_pending_report(self):
        self.assertEqual(self.crash["client"], "0xc0000005")
        self.assertEqual(self.crash["handler_alive"], "1", "a --pipe-name handler keeps serving")
        self.assertEqual(len(self.dumps), 1, self.dumps)
        uuid = self.dumps[0][:-len(".dmp")]
        self.assertTrue(self.dumps[0].endswith(".dmp"))
        self.assertEqual([(r["uuid"], r["state"]) for r in self.records], [(uuid, PENDING)])

        dump = os.path.join(self.db, "reports", self.dumps[0])
        yaml_text = run_linux([OBJ2YAML, dump], self.dir)
        self.assertTrue(yaml_text.startswith("--- !minidump"), yaml_text[:200])
        found = streams(yaml_text)
        exception = "\n".join(found["Exception"])
        self.assertIn("Thread ID:       0x%X" % int(self.crash["thread"]), exception)
        self.assertIn("Exception Code:  0xC0000005", exception)
        self.assertIn("Exception Address: 0x%X" % int(self.crash["address"], 16), exception)

        info = bytes.fromhex(found["0x4B530001"][0].split()[-1])
        self.assertEqual(uuid_text(info[4:20]), uuid, "crash-info report id")
        self.assertEqual(uuid_text(info[20:36]), self.client_id, "crash-info client id")

        lldb_dir = os.path.join(self.dir, "lldb")
        os.makedirs(lldb_dir, exist_ok=True)
        out = run_linux([LLDB, "--batch", "--core", dump, "-o", "thread list"], lldb_dir,
                        env=LLDB_ENV)
        stop = [line for line in out.splitlines() if "stop reason" in line]
        self.assertEqual(len(stop), 1, out)
        self.assertIn("tid = 0x%04x" % int(self.crash["thread"]), stop[0])
        self.assertIn("stop reason = Exception 0xc0000005 encountered at address %s" %
                      self.crash["address"], stop[0])

        # A consistent "USTR" region is its own stream, after the memory list;
        # one that is being changed is left out.
        types = list(found)
        self.assertIn(EVEN_REGION_TYPE, types)
        self.assertGreater(types.index(EVEN_REGION_TYPE), types.index("MemoryList"))
        self.assertEqual(bytes.fromhex(found[EVEN_REGION_TYPE][0].split()[-1]), EVEN_REGION_TEXT)
        self.assertNotIn(ODD_REGION_TYPE, types)
        # The browser's own stability report comes after the streams its command
        # line names.
        self.assertIn(STABILITY_REPORT_TYPE, types)
        self.assertGreater(types.index(STABILITY_REPORT_TYPE), types.index(EVEN_REGION_TYPE))

    def test_metrics_file_holds_the_capture(self):
        contents = pma_reader.read_file(os.path.join(self.metrics, "KestrelMetrics-active.pma"))
        self.assertEqual(contents["name"], "KestrelMetrics")
        samples = {name: h["samples"] for name, h in contents["histograms"].items()}
        self.assertIn("UMA.PersistentAllocator.KestrelMetrics.UsedPct", samples)
        # Ended from outside: only the start is on record.
        self.assertEqual(samples["Kestrel.HandlerLifetimeMilestone"], {"0": 1})
        self.assertEqual(samples["Kestrel.ExceptionEncountered"], {"0": 1, "1": 1})
        self.assertEqual(samples["Kestrel.ExceptionCaptureResult"], {"0": 1})
        self.assertEqual(samples["Kestrel.ExceptionCode.Win"], {str(-0x3FFFFFFB): 1})
        self.assertEqual(samples["Kestrel.CrashReportPending"], {"0": 1})

    def test_attachments_keep_the_first_of_a_name_and_skip_missing_files(self):
        uuid = self.dumps[0][:-len(".dmp")]
        attachments = os.path.join(self.db, "attachments", uuid)
        self.assertEqual(os.listdir(attachments), ["notes.txt"])
        with open(os.path.join(attachments, "notes.txt")) as f:
            self.assertEqual(f.read(), "first\n")

    def test_unreadable_exception_record_ends_client_without_a_report(self):
        garbage = self.run_client("garbage")
        self.assertEqual(garbage["client"], "0xffff7002")
        self.assertEqual(os.listdir(os.path.join(self.db, "reports")), self.dumps)
        with open(os.path.join(self.db, "metadata"), "rb") as f:
            self.assertEqual(len(read_metadata(f.read())), len(self.records))
        self.assertEqual(os.listdir(os.path.join(self.db, "attachments")),
                         [self.dumps[0][:-len(".dmp")]], "no attachments of a report that never was")


class DamagedDatabaseCaptureTest(unittest.TestCase):
    run_client = classmethod(CrashCaptureTest.run_client.__func__)

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="crash_capture_damaged_")
        cls.db = os.path.join(cls.dir, "db")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_crash_over_damaged_bookkeeping_keeps_every_older_report(self):
        made = os.path.join(self.dir, "made.txt")
        subprocess.run([WINE_RUN, os.path.join(BIN_DIR, "kestrel_util_test_child.exe"), "make",
                        windows_path(self.db), "3", windows_path(made)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)
        with open(made) as f:
            older = f.read().split()
        metadata = os.path.join(self.db, "metadata")
        with open(metadata, "rb") as f:
            good = f.read()
        # Cut in the second name: the first record reads, the other two are set aside.
        damaged = good[:HEADER.size + 3 * RECORD.size + 60]
        with open(metadata, "wb") as f:
            f.write(damaged)

        self.run_client("av")
        with open(metadata, "rb") as f:
            records = read_metadata(f.read())
        dumps = sorted(d[:-len(".dmp")] for d in os.listdir(os.path.join(self.db, "reports")))
        self.assertEqual(len(dumps), 4)
        self.assertEqual(sorted(r["uuid"] for r in records), dumps)
        self.assertEqual([r["uuid"] for r in records[:3]], older)
        self.assertTrue(all(r["state"] == PENDING for r in records))
        kept = [n for n in os.listdir(self.db) if n.startswith("metadata.damaged.")]
        self.assertEqual(len(kept), 1, os.listdir(self.db))
        with open(os.path.join(self.db, kept[0]), "rb") as f:
            self.assertEqual(f.read(), damaged)


if __name__ == "__main__":
    unittest.main()
