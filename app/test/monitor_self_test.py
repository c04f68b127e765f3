#!/usr/bin/env python3
"""The real orvane-browser.exe as a crash handler with --monitor-self under
Wine: the handler starts a second handler that watches it; a crash injected
into the first handler is captured by the monitor, which ends it with the
exception code, stores one pending report and exits. The database is read
with a reader of its file layout, the minidump with llvm's obj2yaml."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BIN_DIR = os.environ["ORVANE_BIN_DIR"]
WINE_RUN = os.environ["ORVANE_WINE_RUN"]
SOURCE_DIR = os.environ["ORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "kestrel", "util", "test"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "support"))
from llvm_tools import OBJ2YAML  # noqa: E402
from read_database import read_metadata, PENDING  # noqa: E402

ACCESS_VIOLATION = 0xC0000005
MODULE_LIST, MISC_INFO, KESTREL_INFO = 4, 15, 0x4B530001
INITIAL_CLIENT_DATA = re.compile(r"--initial-client-data=0x[0-9a-f]+(,0x[0-9a-f]+){7}")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def stream_fields(yaml_text, stream_type):
    """The "Key: value" lines of the first stream of STREAM_TYPE."""
    fields = {}
    current = None
    for line in yaml_text.splitlines():
        match = re.match(r"  - Type:\s+(\S+)", line)
        if match:
            if current == stream_type:
                break
            current = match.group(1)
        elif current == stream_type and ":" in line:
            key, _, value = line.strip().partition(":")
            fields.setdefault(key.strip(), value.strip())
    return fields


def streams_of(data):
    """Stream type -> (size, rva), from the minidump header and directory."""
    signature, _, count, directory = struct.unpack_from("<4sIII", data)
    assert signature == b"MDMP", signature
    found = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        found.setdefault(kind, (size, rva))
    return found


def utf8_string(data, rva):
    (length,) = struct.unpack_from("<I", data, rva)
    return data[rva + 4:rva + 4 + length].decode("utf-8")


def module_annotations(data):
    """Module file name -> its simple annotations, from the crash-info
    stream's module list and the module list stream."""
    streams = streams_of(data)
    _, modules_rva = streams[MODULE_LIST]
    (module_count,) = struct.unpack_from("<I", data, modules_rva)
    names = []
    for i in range(module_count):
        (name_rva,) = struct.unpack_from("<I", data, modules_rva + 4 + 108 * i + 20)
        (length,) = struct.unpack_from("<I", data, name_rva)
        names.append(data[name_rva + 4:name_rva + 4 + length].decode("utf-16-le"))
    size, rva = streams[KESTREL_INFO]
    assert size == 64, size
    list_size, list_rva = struct.unpack_from("<II", data, rva + 44)
    result = {}
    if not list_size:
        return result
    (links,) = struct.unpack_from("<I", data, list_rva)
    assert list_size == 4 + 12 * links, (list_size, links)
    for i in range(links):
        index, _, module_rva = struct.unpack_from("<III", data, list_rva + 4 + 12 * i)
        version, = struct.unpack_from("<I", data, module_rva)
        assert version == 1, version
        dict_size, dict_rva = struct.unpack_from("<II", data, module_rva + 12)
        annotations = {}
        if dict_size:
            (entries,) = struct.unpack_from("<I", data, dict_rva)
            assert dict_size == 4 + 8 * entries, (dict_size, entries)
            for e in range(entries):
                key_rva, value_rva = struct.unpack_from("<II", data, dict_rva + 4 + 8 * e)
                annotations[utf8_string(data, key_rva)] = utf8_string(data, value_rva)
        result[names[index].split("\\")[-1].lower()] = annotations
    return result


def misc_info_process_id(data):
    """The process id of the dump's MiscInfo stream (type 15), from the
    published minidump layout."""
    size, rva = streams_of(data)[MISC_INFO]
    assert size >= 12, size
    _, flags, pid = struct.unpack_from("<III", data, rva)
    assert flags & 1, "MINIDUMP_MISC1_PROCESS_ID"
    return pid


class MonitorSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="monitor_self_")
        # An installation of its own, so that its debug.log is this test's.
        for name in ("orvane-browser.exe", "strata_elf.dll"):
            shutil.copy(os.path.join(BIN_DIR, name), cls.dir)
        cls.db = os.path.join(cls.dir, "db")
        pipe = r"\\.\pipe\kestrel_monitor_self_test_%d" % os.getpid()
        handler = " ".join([
            windows_path(os.path.join(cls.dir, "orvane-browser.exe")), "--type=kestrel-handler",
            "--database=" + windows_path(cls.db), "--pipe-name=" + pipe, "--monitor-self",
            "--monitor-self-argument=--type=kestrel-handler",
            "--monitor-self-annotation=watched=by-monitor"])
        out = os.path.join(cls.dir, "facts.json")
        log_path = os.path.join(cls.dir, "driver.log")
        with open(log_path, "wb") as log:
            cls.status = subprocess.run(
                [WINE_RUN, os.path.join(BIN_DIR, "monitor_self_driver.exe"), windows_path(out),
                 pipe, handler],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                timeout=150).returncode
        with open(out, encoding="utf-8") as f:
            cls.facts = json.load(f)
        reports = os.path.join(cls.db, "reports")
        cls.dumps = sorted(os.listdir(reports)) if os.path.isdir(reports) else []
        try:
            with open(os.path.join(cls.db, "metadata"), "rb") as f:
                cls.records = read_metadata(f.read())
        except OSError:
            cls.records = []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.status, 0, self.facts)

    def test_monitor_is_a_handler_for_the_first_handler(self):
        argv = self.facts["monitor_argv"]
        self.assertEqual(
            [name.lower() for name in self.facts["handler_children"]].count("orvane-browser.exe"),
            1, self.facts["handler_children"])
        self.assertTrue(argv[0].lower().endswith("orvane-browser.exe"), argv)
        # The monitor-self arguments come first, so the monitor takes the
        # handler road; the client data for the first handler comes last.
        self.assertEqual(argv[1], "--type=kestrel-handler", argv)
        self.assertIn("--no-periodic-tasks", argv)
        self.assertIn("--database=" + windows_path(self.db), argv)
        self.assertNotIn("--monitor-self", argv)
        self.assertIn("--monitor-self-annotation=watched=by-monitor", argv)
        self.assertFalse(any(a.startswith("--metrics-dir") for a in argv), argv)
        self.assertRegex(argv[-1], INITIAL_CLIENT_DATA)
        self.assertRegex(argv[-1], INITIAL_CLIENT_DATA.pattern + "$")

    def test_crash_of_the_first_handler_becomes_one_pending_report(self):
        self.assertEqual(self.facts["handler_exit"], ACCESS_VIOLATION)
        self.assertEqual(self.facts["monitor_exit"], 0, "the monitor ends with its only client")
        self.assertEqual(len(self.dumps), 1, self.dumps)
        self.assertEqual([(r["name"], r["state"]) for r in self.records],
                         [(self.dumps[0], PENDING)])

        dump = os.path.join(self.db, "reports", self.dumps[0])
        yaml = subprocess.run([OBJ2YAML, dump], capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(yaml.returncode, 0, yaml.stderr)
        text = yaml.stdout.decode("utf-8", "replace")
        self.assertTrue(text.startswith("--- !minidump"), text[:200])
        # The dump is of the first handler, at the injected thread's fault.
        exception = stream_fields(text, "Exception")
        self.assertEqual(int(exception["Exception Code"], 0), ACCESS_VIOLATION, exception)
        self.assertEqual(int(exception["Thread ID"], 0), self.facts["crash_thread_id"], exception)
        with open(dump, "rb") as f:
            data = f.read()
        self.assertEqual(misc_info_process_id(data), self.facts["handler_pid"])
        # What the handler published about itself in its module's crash-info record.
        self.assertEqual(module_annotations(data).get("orvane-browser.exe"),
                         {"ptype": "kestrel-handler", "watched": "by-monitor"})


if __name__ == "__main__":
    unittest.main()
