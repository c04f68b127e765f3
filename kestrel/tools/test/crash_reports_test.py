"""crash_reports.exe on real report databases, judged from outside: its JSON by
Python's json, the "metadata" file by the struct reader of the database checks
(read_database.py). Databases of three reports are damaged the ways a cut-short
write or a stray program leaves them; a report is held for upload, or the
metadata lock held, by a second process; a writer is killed part way through
rewriting the metadata."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "kestrel", "util", "test"))
import read_database  # noqa: E402

BIN_DIR = os.environ["ORVANE_BIN_DIR"]
WINE_RUN = os.environ["ORVANE_WINE_RUN"]
HEADER, RECORD = read_database.HEADER, read_database.RECORD
PENDING, COMPLETED = read_database.PENDING, read_database.COMPLETED


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Run:
    pass


class CrashReportsToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        self.db = os.path.join(self.dir, "db")

    def tearDown(self):
        self._dir.cleanup()

    def child(self, *args, wait=True):
        command = [WINE_RUN, os.path.join(BIN_DIR, "kestrel_util_test_child.exe")] + list(args)
        if not wait:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return subprocess.call(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)

    def make(self, count=3):
        out = os.path.join(self.dir, "made.txt")
        self.assertEqual(self.child("make", windows_path(self.db), str(count), windows_path(out)), 0)
        with open(out) as f:
            return f.read().split()

    def tool(self, *args):
        out, err = os.path.join(self.dir, "out.txt"), os.path.join(self.dir, "err.txt")
        with open(out, "wb") as o, open(err, "wb") as e:
            start = time.monotonic()
            code = subprocess.call(
                [WINE_RUN, os.path.join(BIN_DIR, "crash_reports.exe"),
                 "--database=" + windows_path(self.db)] + list(args),
                stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=60)
        run = Run()
        run.seconds = time.monotonic() - start
        run.code = code
        with open(out, encoding="utf-8") as f:
            run.out = f.read()
        with open(err, encoding="utf-8", errors="replace") as f:
            run.err = f.read()
        return run

    def list_json(self, expect_code=0):
        run = self.tool("--json", "list")
        self.assertEqual(run.code, expect_code, run.err)
        return json.loads(run.out)

    def metadata(self):
        with open(os.path.join(self.db, "metadata"), "rb") as f:
            return f.read()

    def write_metadata(self, data):
        with open(os.path.join(self.db, "metadata"), "wb") as f:
            f.write(data)

    def records(self):
        return read_database.read_metadata(self.metadata())

    def report_files(self):
        return sorted(os.listdir(os.path.join(self.db, "reports")))

    def test_damage_is_listed_kept_and_repaired(self):
        uuids = self.make()
        good = self.metadata()
        count_at = 8

        def with_word(offset, value):
            return good[:offset] + struct.pack("<I", value) + good[offset + 4:]

        def planted(name):
            # The second record's name replaced, the table rebuilt as the writer does.
            records = self.records()
            records[1]["name"] = name
            table, raw = b"", b""
            for r in records:
                name_index = len(table)
                table += r["name"].encode() + b"\0"
                id_index = len(table)
                table += r["id"].encode() + b"\0"
                raw += good[HEADER.size + len(raw):HEADER.size + len(raw) + 16]
                raw += struct.pack("<IIqqiiB7s", name_index, id_index, r["created"],
                                   r["attempted"], r["attempts"], r["state"], r["flags"],
                                   b"\0" * 7)
            return HEADER.pack(0x4B535452, 1, len(records), 0) + raw + table

        cases = [
            ("cut in a record", good[:HEADER.size + RECORD.size + 30], []),
            ("cut in the string table", good[:-12], [0, 1]),
            ("count 1000", with_word(count_at, 1000), [0, 1, 2]),
            ("count 0xFFFFFFFF", with_word(count_at, 0xFFFFFFFF), [0, 1, 2]),
            ("index past the table", with_word(HEADER.size + RECORD.size + 16, 0x10000), [0, 2]),
            ("a name out of reports", planted("..\\..\\x"), [0, 2]),
            ("an absolute name", planted("C:\\x.dmp"), [0, 2]),
            ("another report's name", planted(uuids[2] + ".dmp"), [0, 2]),
            ("a record uuid that names no report", good[:HEADER.size + RECORD.size]
             + bytes(range(0xA0, 0xB0))
             + good[HEADER.size + RECORD.size + 16:], [0, 2]),
        ]
        for what, damaged, listed in cases:
            with self.subTest(what):
                self.write_metadata(damaged)
                listing = self.list_json(expect_code=2)
                self.assertEqual([r["uuid"] for r in listing["reports"]],
                                 [uuids[i] for i in listed])
                self.assertTrue(listing["database_damaged"])
                self.assertTrue(listing.get("damage") or listing["damaged_records"], listing)
                # Nothing changes on the strength of it.
                for args in (["delete", uuids[0]], ["skip", uuids[0]], ["upload", uuids[0]],
                             ["prune"]):
                    run = self.tool(*args)
                    self.assertEqual(run.code, 1, args)
                    self.assertIn("damaged", run.err, args)
                if listed:
                    run = self.tool("show", uuids[listed[0]])
                    self.assertEqual(run.code, 0, run.err)
                self.assertEqual(self.metadata(), damaged)
                self.assertEqual(self.report_files(), sorted(u + ".dmp" for u in uuids))

                run = self.tool("--json", "repair")
                self.assertEqual(run.code, 0, run.err)
                repair = json.loads(run.out)
                self.assertTrue(repair["was_damaged"])
                with open(repair["damaged_file"].replace("Z:", "", 1).replace("\\", "/"),
                          "rb") as f:
                    self.assertEqual(f.read(), damaged)
                os.remove(repair["damaged_file"].replace("Z:", "", 1).replace("\\", "/"))
                records = self.records()
                self.assertEqual(sorted(r["uuid"] for r in records), sorted(uuids))
                for r in records:
                    self.assertEqual(r["name"], r["uuid"] + ".dmp")
                    self.assertIn(r["state"], (PENDING, COMPLETED))
                self.assertEqual(len(self.list_json()["reports"]), 3)
                self.write_metadata(good)

    def test_a_writer_killed_mid_rewrite_loses_no_report(self):
        uuids = self.make()
        good = self.metadata()
        old = read_database.read_metadata(good)
        image = len(good) + RECORD.size + 42  # the image with one report more
        # In the journal, at its very end, in the rewrite of the file itself.
        for limit in (0, 1, HEADER.size + 5, image // 2, image - 1, image, image + 1,
                      image + HEADER.size + RECORD.size + 3, 2 * image - 1):
            with self.subTest(limit=limit):
                self.write_metadata(good)
                for leftover in ("metadata.new", "metadata.tmp"):
                    path = os.path.join(self.db, leftover)
                    if os.path.exists(path):
                        os.remove(path)
                self.assertNotEqual(self.child("cut", windows_path(self.db), str(limit)), 0)
                listing = self.list_json()
                records = self.records()
                self.assertFalse(os.path.exists(os.path.join(self.db, "metadata.new")))
                self.assertEqual([r["uuid"] for r in records[:3]], uuids)
                self.assertEqual(records[:3], old)
                # A whole journal means the new report was recorded.
                self.assertEqual(len(records), 4 if limit >= image else 3)
                self.assertEqual([r["uuid"] for r in listing["reports"]],
                                 [r["uuid"] for r in records])

    def test_delete_and_list_show_every_state(self):
        uuids = self.make()
        ready = os.path.join(self.dir, "ready")
        holder = self.child("hold-upload", windows_path(self.db), uuids[1], "8",
                            windows_path(ready), wait=False)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(ready):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            listing = self.list_json()
            states = {r["uuid"]: r for r in listing["reports"]}
            self.assertEqual(states[uuids[1]]["state"], "uploading")
            self.assertTrue(states[uuids[1]]["uploader"]["alive"])
            self.assertNotEqual(states[uuids[1]]["uploader"]["process_id"], 0)
            self.assertEqual(states[uuids[0]]["next_upload_attempt_time"], 0)
            run = self.tool("delete", uuids[1])
            self.assertEqual(run.code, 1)
            self.assertIn("busy", run.err)
            self.assertEqual([r["uuid"] for r in self.records()], uuids)
            self.assertIn(uuids[1] + ".dmp", self.report_files())
        finally:
            holder.wait(timeout=60)
        # Its uploader gone, the report is pending again.
        states = {r["uuid"]: r["state"] for r in self.list_json()["reports"]}
        self.assertEqual(states[uuids[1]], "pending")

        # A record whose file is gone is deleted, with a note.
        os.remove(os.path.join(self.db, "reports", uuids[2] + ".dmp"))
        run = self.tool("delete", uuids[2])
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("already gone", run.err)
        self.assertEqual([r["uuid"] for r in self.records()], uuids[:2])

        # An unknown state is shown as such and can be deleted.
        data = bytearray(self.metadata())
        struct.pack_into("<i", data, HEADER.size + 44, 9)
        self.write_metadata(bytes(data))
        report = self.list_json()["reports"][0]
        self.assertEqual((report["state"], report["state_value"]), ("unknown", 9))
        run = self.tool("delete", uuids[0])
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual([r["uuid"] for r in self.records()], uuids[1:2])

    def test_a_held_lock_ends_in_a_message_not_a_silent_wait(self):
        self.make(1)
        ready = os.path.join(self.dir, "ready")
        holder = self.child("hold-lock", windows_path(self.db), "20", windows_path(ready),
                            wait=False)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(ready):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            run = self.tool("list")
            self.assertEqual(run.code, 1)
            self.assertIn("waiting up to 3000 ms for the lock on the report database", run.err)
            self.assertIn("another process holds the database", run.err)
            self.assertLess(run.seconds, 15)
        finally:
            holder.kill()
            holder.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
