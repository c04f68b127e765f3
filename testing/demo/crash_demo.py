#!/usr/bin/env python3
"""The browser's crash road end to end under Wine: orvane-browser.exe with the
two stand-in outside libraries starts a crash handler, a child registers with
it and crashes, the handler writes the report and uploads it to a collector on
127.0.0.1. Prints a short summary; with --check, judges the run instead
(exit code of the child, the database's record, the collector's body).

  crash_demo.py [--check] BIN_DIR WINE_RUN WORK_DIR
"""
import json
import os
import shlex
import shutil
import struct
import subprocess
import sys
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "http"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "kestrel", "util", "test"))
from http_test_server import Behaviour, CollectorServer  # noqa: E402
from read_database import COMPLETED, UPLOADED, read_metadata  # noqa: E402
os.environ.setdefault("ORVANE_BIN_DIR", "")
os.environ.setdefault("ORVANE_WINE_RUN", "")
import upload_support  # noqa: E402

VERSION_DIR = "156.0.8078.39"
STATE_NAMES = {0: "pending", 1: "uploading", 2: "completed"}
UPLOAD_ID = "demo-report-1"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_records(database):
    try:
        with open(os.path.join(database, "metadata"), "rb") as f:
            return read_metadata(f.read())
    except (OSError, AssertionError):
        return []


def upload_attempt_recorded(database):
    """Whether settings.dat holds a last upload attempt (8 bytes at 16): the
    handler writes it just after it marks the report uploaded."""
    try:
        with open(os.path.join(database, "settings.dat"), "rb") as f:
            data = f.read()
    except OSError:
        return False
    return len(data) >= 24 and struct.unpack_from("<q", data, 16)[0] > 0


def read_trace(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def run(bin_dir, wine_run, work_dir):
    """Runs the flow once in WORK_DIR; returns what was seen."""
    shutil.rmtree(work_dir, ignore_errors=True)
    install = os.path.join(work_dir, "install")
    os.makedirs(os.path.join(install, VERSION_DIR))
    # The stripped programs, each with its debug file beside it, where the
    # report tool's stack walk looks for names.
    for name, folder in (("orvane-browser.exe", install), ("strata_elf.dll", install),
                         ("strata.dll", os.path.join(install, VERSION_DIR))):
        for suffix in ("", ".debug"):
            shutil.copy(os.path.join(bin_dir, name + suffix), folder)
    database = os.path.join(work_dir, "crash_reports")
    elf_trace = os.path.join(work_dir, "elf.trace")
    strata_trace = os.path.join(work_dir, "strata.trace")

    collector = CollectorServer()
    collector.behaviour = Behaviour(status=200, body=UPLOAD_ID.encode() + b"\n")
    seen = {"database": database, "collector_url": collector.url("/submit"),
            "bin_dir": bin_dir, "wine_run": wine_run, "work_dir": work_dir}
    try:
        env = dict(os.environ,
                   ORVANE_STANDIN_ELF_LOG=windows_path(elf_trace),
                   ORVANE_STANDIN_ELF_CRASH_DATABASE=windows_path(database),
                   ORVANE_STANDIN_ELF_CRASH_URL=collector.url("/submit"),
                   ORVANE_STANDIN_ELF_CRASH_CONSENT="1",
                   ORVANE_STANDIN_STRATA_LOG=windows_path(strata_trace),
                   ORVANE_STANDIN_STRATA_CRASH_CHILD="1",
                   ORVANE_STANDIN_STRATA_EXIT_CODE="0")
        with open(os.path.join(work_dir, "browser.out"), "wb") as out:
            # The handler inherits the output: a file, so nobody waits on it.
            seen["browser_exit"] = subprocess.run(
                [wine_run, os.path.join(install, "orvane-browser.exe"), "https://example.org/"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                timeout=90).returncode
        # The handler uploads after the crash; it ends once its clients are gone.
        started = any("StartHandler ok" in l for l in read_trace(elf_trace))
        deadline = time.monotonic() + (30 if started else 0)
        records = read_records(database)
        while time.monotonic() < deadline and not (
                records and all(r["state"] == COMPLETED for r in records)
                and upload_attempt_recorded(database)):
            time.sleep(0.2)
            records = read_records(database)
        seen["records"] = records
        seen["requests"] = list(collector.requests)
    finally:
        collector.close()
    seen["elf_trace"] = read_trace(elf_trace)
    seen["strata_trace"] = read_trace(strata_trace)
    reports = os.path.join(database, "reports")
    seen["dumps"] = sorted(os.listdir(reports)) if os.path.isdir(reports) else []
    seen["inspect"] = None
    if seen["dumps"]:
        dump = os.path.join(reports, seen["dumps"][0])
        with open(os.path.join(work_dir, "inspect.json"), "wb") as out:
            subprocess.run([wine_run, os.path.join(bin_dir, "minidump_inspect.exe"),
                            windows_path(dump)], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=60)
        try:
            with open(os.path.join(work_dir, "inspect.json"), encoding="utf-8") as f:
                seen["inspect"] = json.load(f)
        except (OSError, ValueError):
            pass
    return seen


def child_exit(seen):
    for line in seen["strata_trace"]:
        if line.startswith("child exit="):
            return int(line.split("=", 1)[1], 16)
    return None


def upload_parts(request):
    body = request.body
    if (request.header("Content-Encoding") or "").lower() == "gzip":
        body = upload_support.gunzip_one_member(body)
    return upload_support.parse_multipart(unittest.TestCase(), request.header("Content-Type"),
                                          body)


def summarize(seen):
    lines = []
    lines.append("== browser exit code %s; early library: %s" % (
        seen.get("browser_exit"), ", ".join(l for l in seen["elf_trace"] if "Handler" in l)
        or "no handler started"))
    code = child_exit(seen)
    lines.append("== child: %s, exit code %s" % (
        ", ".join(l for l in seen["strata_trace"] if l.startswith("registered=")) or "?",
        "0x%08X" % code if code is not None else "unknown"))
    lines.append("== reports in %s" % seen["database"])
    if not seen["records"]:
        lines.append("   none")
    for r in seen["records"]:
        state = STATE_NAMES.get(r["state"], str(r["state"]))
        if r["state"] == COMPLETED:
            state += " (uploaded as %s)" % r["id"] if r["flags"] & UPLOADED else " (not uploaded)"
        lines.append("   %s  %s, %d upload attempt(s)" % (r["uuid"], state, r["attempts"]))
    inspect = seen["inspect"]
    if inspect:
        exception = inspect.get("exception") or {}
        lines.append("== minidump: crashing thread %s, exception %s at %s" % (
            exception.get("thread_id"), exception.get("code"), exception.get("address")))
        modules = inspect.get("modules") or []
        lines.append("   %d modules: %s" % (len(modules), ", ".join(
            os.path.basename(str(m.get("name", "?")).replace("\\", "/")) for m in modules[:8])
            + (", ..." if len(modules) > 8 else "")))
        annotations = inspect.get("annotations") or {}
        if isinstance(annotations, dict):
            annotations = ["%s=%s" % item for item in sorted(annotations.items())]
        lines.append("   annotations: %s" % (", ".join(map(str, annotations)) or "none"))
    for request in seen["requests"]:
        lines.append("== collector got %s %s, %d bytes (%s)" % (
            request.method, request.target, len(request.body),
            request.header("Content-Encoding") or "identity"))
        try:
            for name, filename, content_type, payload in upload_parts(request):
                lines.append("   part %s%s: %d bytes" % (
                    name, " (file %s)" % filename if filename else "", len(payload or b"")))
        except AssertionError as error:
            lines.append("   not a clean multipart body: %s" % error)
    if not seen["requests"]:
        lines.append("== collector got nothing")
    if seen["records"]:
        uuid = seen["records"][0]["uuid"]
        command = ["crash_reports.exe", "--database=" + windows_path(seen["database"]), "show",
                   uuid]
        lines.append("== " + " ".join(command))
        code, text = run_tool(seen, "show", uuid)
        lines.extend("   " + line for line in text.splitlines())
        lines.append("== the report stays in the database; look at it again with")
        lines.append("   " + " ".join(shlex.quote(part) for part in [
            "WINE_RUN_PREFIX=" + os.environ.get("WINE_RUN_PREFIX", "build/wineprefix"),
            seen["wine_run"], os.path.join(seen["bin_dir"], command[0])] + command[1:]))
    return "\n".join(lines)


class CrashDemoTest(unittest.TestCase):
    seen = None

    def test_crash_becomes_one_uploaded_report(self):
        seen = self.seen
        self.assertIn("StartHandler ok", seen["elf_trace"])
        self.assertIn("registered=1", seen["strata_trace"])
        self.assertEqual(child_exit(seen), 0xC0000005, seen["strata_trace"])
        self.assertEqual(seen["browser_exit"], 0)
        self.assertEqual(len(seen["records"]), 1, seen["records"])
        record = seen["records"][0]
        self.assertEqual((record["state"], record["flags"] & UPLOADED, record["id"]),
                         (COMPLETED, UPLOADED, UPLOAD_ID))
        self.assertEqual(seen["dumps"], [record["uuid"] + ".dmp"])
        self.assertEqual(len(seen["requests"]), 1)
        parts = upload_parts(seen["requests"][0])
        dumps = [p for p in parts if p[0] == "upload_file_minidump"]
        self.assertEqual(len(dumps), 1, [p[:3] for p in parts])
        with open(os.path.join(seen["database"], "reports", seen["dumps"][0]), "rb") as f:
            self.assertEqual(dumps[0][3], f.read())


def run_tool(seen, *arguments):
    """Runs crash_reports.exe on the demo's database; (exit code, stdout text),
    and after a failure its stderr too, which says why."""
    out_path = os.path.join(seen["work_dir"], "crash_reports.out")
    err_path = os.path.join(seen["work_dir"], "crash_reports.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        code = subprocess.run(
            [seen["wine_run"], os.path.join(seen["bin_dir"], "crash_reports.exe"),
             "--database=" + windows_path(seen["database"])] + list(arguments),
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=60).returncode
    with open(out_path, encoding="utf-8") as f:
        text = f.read()
    if code != 0:
        with open(err_path, encoding="utf-8", errors="replace") as f:
            text += "\n[stderr]\n" + f.read()
    return code, text


class ReportToolTest(unittest.TestCase):
    seen = None

    def test_list_show_and_delete(self):
        # On a copy: the demo leaves its report for the user.
        seen = dict(self.seen, database=self.seen["database"] + "-copy")
        shutil.rmtree(seen["database"], ignore_errors=True)
        shutil.copytree(self.seen["database"], seen["database"])
        record = seen["records"][0]
        code, text = run_tool(seen, "--json", "list")
        self.assertEqual(code, 0, text)
        listed = json.loads(text)["reports"]
        self.assertEqual([(r["uuid"], r["state"], r["uploaded"], r["upload_id"])
                          for r in listed],
                         [(record["uuid"], "completed", True, UPLOAD_ID)])
        code, text = run_tool(seen, "--json", "show", record["uuid"])
        self.assertEqual(code, 0, text)
        shown = json.loads(text)
        self.assertEqual(shown["exception_code"], "0xc0000005")
        self.assertTrue(shown["minidump_readable"])
        self.assertGreater(len(shown["modules"]), 0)
        # The stand-in's crash, by name, written to address 0, and who called it.
        self.assertEqual(shown["exception"], "EXCEPTION_ACCESS_VIOLATION writing 0x0")
        crashed = [t for t in shown["threads"] if t["crashed"]]
        self.assertEqual(len(crashed), 1)
        symbols = [f["symbol"] for f in crashed[0]["frames"]]
        self.assertRegex(symbols[0], r"^strata\.dll!.*RegisterAndCrash\(\)\+0x", symbols)
        # StrataMain hands over to Run with a jump, so Run's caller is the loader.
        self.assertRegex(symbols[1], r"^strata\.dll!.*::Run\(", symbols)
        self.assertRegex(symbols[2], r"^orvane-browser\.exe!app::MainDllLoader::Run\(",
                         symbols)
        self.assertTrue(any(s.startswith("orvane-browser.exe!wWinMain+") for s in symbols),
                        symbols)
        # And where in the sources, from the debug files beside the programs.
        places = [(os.path.basename(f["file"].replace("\\", "/")), f["line"] > 0)
                  for f in crashed[0]["frames"][:3]]
        self.assertEqual(places, [("strata_standin.cc", True), ("strata_standin.cc", True),
                                  ("main_dll_loader_win.cc", True)])
        code, text = run_tool(seen, "show", record["uuid"])
        self.assertEqual(code, 0)
        self.assertNotIn("\r", text)
        self.assertIn("crash: EXCEPTION_ACCESS_VIOLATION writing 0x0", text)
        self.assertIn("  #0  " + symbols[0] + "  (context)  " + crashed[0]["frames"][0]["file"] +
                      ":%d\n" % crashed[0]["frames"][0]["line"], text)
        self.assertEqual(run_tool(seen, "show", "00000000-0000-4000-8000-000000000000")[0], 1)
        self.assertEqual(run_tool(seen, "show", "not-a-uuid")[0], 1)
        self.check_settings(seen)
        code, _ = run_tool(seen, "delete", record["uuid"])
        self.assertEqual(code, 0)
        self.assertEqual(json.loads(run_tool(seen, "--json", "list")[1])["reports"], [])
        self.assertFalse(os.path.exists(
            os.path.join(seen["database"], "reports", record["uuid"] + ".dmp")))
        missing = dict(seen, database=seen["database"] + "-missing")
        self.assertEqual(run_tool(missing, "list")[0], 1)


    def check_settings(self, seen):
        settings_path = os.path.join(seen["database"], "settings.dat")

        def stored():
            # options at 8, the client id's 16 bytes at 24 (first three fields little-endian)
            with open(settings_path, "rb") as f:
                data = f.read()
            raw = data[24:40]
            text = (raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]).hex()
            client = "-".join([text[:8], text[8:12], text[12:16], text[16:20], text[20:]])
            return bool(data[8] & 1), client

        code, text = run_tool(seen, "--json", "settings")
        self.assertEqual(code, 0, text)
        shown = json.loads(text)
        self.assertEqual((shown["uploads_enabled"], shown["client_id"]), stored())
        self.assertGreater(shown["last_upload_attempt_time"], 0)
        for value, enabled in (("off", False), ("on", True)):
            code, text = run_tool(seen, "settings", "--uploads=" + value)
            self.assertEqual(code, 0, text)
            self.assertIn("uploads %s" % ("enabled" if enabled else "disabled"), text)
            self.assertEqual(stored(), (enabled, shown["client_id"]))
        self.assertEqual(run_tool(seen, "settings", "--uploads=maybe")[0], 1)
        code, text = run_tool(seen, "--help")
        self.assertEqual((code, "settings" in text), (0, True))


def main(argv):
    check = "--check" in argv
    argv = [a for a in argv if a != "--check"]
    bin_dir, wine_run, work_dir = argv[1:4]
    seen = run(bin_dir, wine_run, work_dir)
    print(summarize(seen))
    if not check:
        return 0
    CrashDemoTest.seen = seen
    ReportToolTest.seen = seen
    suite = unittest.TestSuite()
    suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(CrashDemoTest))
    suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(ReportToolTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
