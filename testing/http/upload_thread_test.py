"""The crash report upload thread against a collector on 127.0.0.1, over a
real report database: what the collector receives (target and query, form
fields, attachments and the minidump, judged by Python's email and zlib
parsers), and what the database records for each outcome (uploaded with the
server's id, failed attempts, skips for disabled uploads and the rate limit,
servers that hang, reset, cut their answer short or are not there, and
retries of failed uploads)."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test_server  # noqa: E402
import upload_support as support  # noqa: E402

TIMEOUT = 1.0
# Past the time-outs, for the upload thread's run alone as the tool timed it
# (a Wine process start under load takes seconds by itself).
SLACK = 4.0
HOUR = 3600

SKIP_DISABLED, SKIP_THROTTLED, SKIP_UNEXPECTED_TIME, SKIP_UPLOAD_FAILED = 0, 1, 2, 4


class Run:
    pass


class UploadTestBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_test_server.CollectorServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self._dir = support.temp_dir()
        self.dir = self._dir.name
        self.server.behaviour = http_test_server.Behaviour(body=b"report-id")
        self.server.take_requests()

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def upload(self, *args, dumps=1, url=None, dump_size=70_000, annotations=None,
               dump_bytes=None):
        """Adds DUMPS new reports to the database and runs the thread on them."""
        out = self.path("out.json")
        log = self.path("tool.log")
        for name in (out, log):
            if os.path.exists(name):
                os.remove(name)
        run = Run()
        run.dumps = []
        command = [os.environ["ORVANE_WINE_RUN"], os.path.join(support.BIN_DIR, "upload_tool.exe"),
                   "--database=" + support.windows_path(self.path("db")),
                   "--out=" + support.windows_path(out), "--log=" + support.windows_path(log)]
        for i in range(dumps):
            dump_path = self.path("dump%d.bin" % len(os.listdir(self.dir)))
            if dump_bytes is None:
                run.dumps.append(support.make_dump(dump_path, dump_size + i))
            else:
                with open(dump_path, "wb") as f:
                    f.write(dump_bytes)
                run.dumps.append(dump_bytes)
            command.append("--dump=" + support.windows_path(dump_path))
        if url is not False:
            command.append("--url=" + (url or self.server.url("/submit")))
            command.append("--timeout=%g" % TIMEOUT)
        if annotations is not None:
            command.append("--annotations=" + support.windows_path(annotations))
        command += list(args)
        with open(self.path("tool.out"), "wb") as stdout:
            result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout,
                                    stderr=subprocess.STDOUT, timeout=150)
        run.log = ""
        for name in (log, self.path("tool.out")):
            if os.path.exists(name):
                with open(name, encoding="utf-8", errors="replace") as f:
                    run.log += f.read()
        self.assertEqual(result.returncode, 0, run.log)
        with open(out) as f:
            run.state = json.load(f)
        run.reports = {r["uuid"]: r for r in run.state["reports"]}
        run.new = [run.reports[u] for u in run.state["new_reports"]]
        run.requests = self.server.take_requests()
        return run

    def assert_failed_attempt_kept(self, report, now):
        self.assertEqual(report["state"], "completed")
        self.assertFalse(report["uploaded"])
        self.assertEqual(report["id_hex"], "")
        self.assertEqual(report["upload_attempts"], 1)
        self.assertLessEqual(abs(report["last_upload_attempt_time"] - now), 150)

    def assert_left_for_retry(self, report, now, attempts=1):
        self.assertEqual(report["state"], "pending")
        self.assertFalse(report["uploaded"])
        self.assertEqual(report["id_hex"], "")
        self.assertEqual(report["upload_attempts"], attempts)
        self.assertLessEqual(abs(report["last_upload_attempt_time"] - now), 150)

    def assert_not_attempted(self, report):
        self.assertEqual(report["state"], "completed")
        self.assertFalse(report["uploaded"])
        self.assertEqual(report["upload_attempts"], 0)


def _hex_word(word):
    if isinstance(word, int):
        return str(word)
    if word in ("process", "module", "simple", "list", "object"):
        return word
    return word.encode("utf-8").hex() if word else "-"


class UploadWireTest(UploadTestBase):
    def annotations(self, client_id="6a9e0c2d-1f3b-4c5d-8e7f-0a1b2c3d4e5f"):
        path = self.path("annotations.txt")
        lines = [["process", "prod", "Orvane"], ["process", "ver", "1.0 beta"],
                 ["process", "upload_file_minidump", "forged"],
                 ["module", 0, "simple", "channel", "dev"],
                 ["module", 0, "list", "first"], ["module", 1, "list", "second"],
                 ["module", 1, "object", 1, "ptype", "browser"]]
        with open(path, "w") as f:
            for words in lines:
                f.write(" ".join(_hex_word(w) for w in words) + "\n")
            f.write("client %s\n" % client_id)
        return path

    def test_pending_report_is_uploaded_with_its_fields_and_dump(self):
        attachment = self.path("log.txt")
        with open(attachment, "wb") as f:
            f.write(b"attached\r\n--log--\n")
        self.server.behaviour = http_test_server.Behaviour(body=b"3f1a2b7c\r\n")
        run = self.upload("--uploads-enabled=1", "--attachment=log.txt:" +
                          support.windows_path(attachment), annotations=self.annotations(),
                          dump_size=300_000)
        self.assertEqual(len(run.requests), 1, run.log)
        request = run.requests[0]
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.target, "/submit?product=Orvane&version=1.0%20beta"
                                         "&guid=6a9e0c2d-1f3b-4c5d-8e7f-0a1b2c3d4e5f")
        self.assertEqual(request.header("Content-Encoding"), "gzip")
        self.assertEqual(int(request.header("Content-Length")), len(request.body))
        parts = support.parse_multipart(self, request.header("Content-Type"),
                                        support.gunzip_one_member(request.body))
        uuid = run.state["new_reports"][0]
        fields = {p[0]: p[3] for p in parts if p[1] is None}
        self.assertEqual(fields, {
            "prod": b"Orvane", "ver": b"1.0 beta", "channel": b"dev", "ptype": b"browser",
            "list_annotations": b"first\nsecond",
            "guid": b"6a9e0c2d-1f3b-4c5d-8e7f-0a1b2c3d4e5f"})
        self.assertIn("reserved key upload_file_minidump, discarding value forged", run.log)
        files = {p[0]: p for p in parts if p[1] is not None}
        self.assertEqual(sorted(files), ["log.txt", "upload_file_minidump"])
        self.assertEqual(files["log.txt"][1:3], ("log.txt", "application/octet-stream"))
        self.assertEqual(files["log.txt"][3], b"attached\r\n--log--\n")
        self.assertEqual(files["upload_file_minidump"][1:3],
                         (uuid + ".dmp", "application/octet-stream"))
        self.assertTrue(files["upload_file_minidump"][3] == run.dumps[0], "minidump bytes differ")

        report = run.new[0]
        self.assertEqual(report["state"], "completed")
        self.assertTrue(report["uploaded"])
        self.assertEqual(bytes.fromhex(report["id_hex"]), b"3f1a2b7c")
        self.assertEqual(report["upload_attempts"], 1)
        self.assertLessEqual(abs(report["last_upload_attempt_time"] - run.state["now"]), 150)
        self.assertEqual(run.state["settings_last_upload_attempt_time"],
                         report["last_upload_attempt_time"])
        self.assertEqual(run.state["attempts_successful"], [True])
        self.assertEqual(run.state["skipped"], [])

    def test_plain_body_and_unchanged_url(self):
        self.server.behaviour = http_test_server.Behaviour(body=b"plain-id")
        run = self.upload("--uploads-enabled=1", "--no-upload-gzip",
                          "--no-identify-client-via-url",
                          url=self.server.url("/submit?x=1"), annotations=self.annotations())
        request = run.requests[0]
        self.assertEqual(request.target, "/submit?x=1")
        self.assertIsNone(request.header("Content-Encoding"))
        parts = support.parse_multipart(self, request.header("Content-Type"), request.body)
        self.assertEqual([p[0] for p in parts],
                         ["channel", "guid", "list_annotations", "prod", "ptype", "ver",
                          "upload_file_minidump"])
        self.assertTrue(parts[-1][3] == run.dumps[0])
        self.assertEqual(bytes.fromhex(run.new[0]["id_hex"]), b"plain-id")

    def test_a_file_that_is_no_minidump_goes_without_fields(self):
        run = self.upload("--uploads-enabled=1", annotations=self.annotations(),
                          dump_bytes=b"not a minidump\r\n")
        request = run.requests[0]
        self.assertEqual(request.target, "/submit")
        parts = support.parse_multipart(self, request.header("Content-Type"),
                                        support.gunzip_one_member(request.body))
        self.assertEqual([p[0] for p in parts], ["upload_file_minidump"])
        self.assertEqual(parts[0][3], b"not a minidump\r\n")
        self.assertTrue(run.new[0]["uploaded"])

    def test_unusable_server_ids_are_not_stored(self):
        for body in (b"x" * 5000, b"id\x00tail", b"id\r\nInjected: line"):
            with self.subTest(size=len(body)):
                self.server.behaviour = http_test_server.Behaviour(body=body)
                run = self.upload("--uploads-enabled=1", "--no-rate-limit")
                self.assertEqual(len(run.requests), 1)
                report = run.new[0]
                self.assertTrue(report["uploaded"])
                self.assertEqual(report["state"], "completed")
                self.assertEqual(report["id_hex"], "")
                self.assertIn("unusable upload id of %d bytes" % len(body), run.log)


class UploadDecisionTest(UploadTestBase):
    def test_statuses(self):
        # 200 to 203 are success; a server error or a time-out answer leaves the
        # report for a later try, any other answer refuses it for good.
        for status, outcome in ((500, "retry"), (503, "retry"), (429, "retry"),
                                (404, "refused"), (204, "refused"), (203, "uploaded")):
            with self.subTest(status=status):
                self.server.behaviour = http_test_server.Behaviour(
                    status=status, body=b"" if status == 204 else b"id-%d" % status)
                run = self.upload("--uploads-enabled=1", "--no-rate-limit")
                self.assertEqual(len(run.requests), 1)
                report = run.new[0]
                self.assertEqual(run.state["settings_last_upload_attempt_time"],
                                 report["last_upload_attempt_time"])
                if outcome == "uploaded":
                    self.assertTrue(report["uploaded"])
                    self.assertEqual(bytes.fromhex(report["id_hex"]), b"id-203")
                    self.assertEqual(run.state["skipped"], [])
                    continue
                if outcome == "retry":
                    self.assert_left_for_retry(report, run.state["now"])
                    self.assertEqual(run.state["skipped"], [])
                else:
                    self.assert_failed_attempt_kept(report, run.state["now"])
                    self.assertEqual(run.state["skipped"], [SKIP_UPLOAD_FAILED])
                self.assertEqual(run.state["attempts_successful"], [False])
                self.assertIn("HTTP status %d" % status, run.log)

    def test_only_a_whole_answer_is_an_upload(self):
        # An answer cut short is a failed attempt, whatever its status said; a
        # 2xx answer too long to keep is an upload (the server has the report)
        # whose id is refused.
        big = b"y" * ((1 << 20) + 1)
        # (Wine's WinHTTP takes a chunked answer cut short for whole.)
        cases = [("cut", b"0123456789", None), ("chunked", b"chunked-id", b"chunked-id"),
                 ("answer", big, b"")]
        for kind, body, stored_id in cases:
            with self.subTest(kind=kind, size=len(body)):
                self.server.behaviour = http_test_server.Behaviour(kind=kind, body=body)
                run = self.upload("--uploads-enabled=1", "--no-rate-limit")
                self.assertEqual(len(run.requests), 1)
                report = run.new[0]
                if stored_id is None:
                    self.assert_left_for_retry(report, run.state["now"])
                    continue
                self.assertTrue(report["uploaded"], run.log)
                self.assertEqual(report["state"], "completed")
                self.assertEqual(bytes.fromhex(report["id_hex"]), stored_id)
                if body is big:
                    self.assertIn("unusable upload id of %d bytes" % (1 << 20), run.log)

    def test_a_collector_that_fails_twice_and_then_accepts(self):
        fail = [http_test_server.Behaviour(status=500, body=b"later"),
                http_test_server.Behaviour(kind="cut", body=b"partial")]
        self.server.script = list(fail)
        self.server.behaviour = http_test_server.Behaviour(body=b"finally")
        run = self.upload("--uploads-enabled=1", "--watch", "--interval=0.3", "--retry-delays=0",
                          "--until-uploaded")
        self.assertEqual(len(run.requests), 3, run.log)
        report = run.new[0]
        self.assertTrue(report["uploaded"])
        self.assertEqual(report["state"], "completed")
        self.assertEqual(bytes.fromhex(report["id_hex"]), b"finally")
        self.assertEqual(report["upload_attempts"], 3)
        self.assertEqual(run.state["attempts_successful"], [False, False, True])
        self.assertEqual(run.state["skipped"], [])

    def test_retries_wait_their_delay_and_stop_at_the_cap(self):
        self.server.behaviour = http_test_server.Behaviour(status=500, body=b"down")
        # Capped: the third failure gives the report up.
        run = self.upload("--uploads-enabled=1", "--watch", "--interval=0.3", "--retry-delays=0",
                          "--max-attempts=3", "--until-uploaded")
        self.assertEqual(len(run.requests), 3, run.log)
        report = run.new[0]
        self.assertEqual(report["state"], "completed")
        self.assertFalse(report["uploaded"])
        self.assertEqual(report["upload_attempts"], 3)
        self.assertEqual(run.state["skipped"], [SKIP_UPLOAD_FAILED])
        # Not yet due: later sweeps leave a report alone until its delay is over.
        first = self.upload("--uploads-enabled=1", "--no-rate-limit", "--retry-delays=3600")
        self.assertEqual(len(first.requests), 1)
        again = self.upload("--watch", "--interval=0.3", "--retry-delays=3600", dumps=0)
        self.assertEqual(len(again.requests), 0, again.log)
        self.assert_left_for_retry(again.reports[first.new[0]["uuid"]], again.state["now"])

    def test_disabled_uploads_and_the_rate_limit(self):
        cases = [
            # (arguments, uploaded, skip reason)
            (["--uploads-enabled=0"], False, SKIP_DISABLED),
            (["--uploads-enabled=1", "--last-attempt=%d" % (-59 * 60)], False, SKIP_THROTTLED),
            (["--uploads-enabled=1", "--last-attempt=%d" % (-61 * 60)], True, None),
            (["--uploads-enabled=1", "--last-attempt=%d" % (2 * HOUR)], False,
             SKIP_UNEXPECTED_TIME),
            (["--uploads-enabled=1", "--last-attempt=%d" % (25 * HOUR)], True, None),
            (["--uploads-enabled=1", "--last-attempt=%d" % (-59 * 60), "--no-rate-limit"], True,
             None),
            # The user's request bypasses both checks.
            (["--uploads-enabled=0", "--last-attempt=%d" % (-60), "--request-upload"], True,
             None),
        ]
        for args, uploaded, reason in cases:
            with self.subTest(args=args):
                run = self.upload(*args)
                report = run.new[0]
                self.assertEqual(len(run.requests), 1 if uploaded else 0, run.log)
                self.assertEqual(report["uploaded"], uploaded)
                self.assertEqual(report["state"], "completed")
                self.assertEqual(report["upload_attempts"], 1 if uploaded else 0)
                self.assertEqual(run.state["skipped"], [] if uploaded else [reason])
                self.assertFalse(report["upload_explicitly_requested"])

    def test_watching_sweeps_the_database(self):
        # Reports left pending by an earlier run are found at start.
        self.upload("--uploads-enabled=1", url=False, dumps=2)
        run = self.upload("--watch", "--no-rate-limit", dumps=0)
        self.assertEqual(len(run.requests), 2, run.log)
        self.assertTrue(all(r["uploaded"] for r in run.reports.values()))

    def test_stop_ends_the_pass_after_the_report_being_handled(self):
        self.server.behaviour = http_test_server.Behaviour(kind="hang")
        run = self.upload("--uploads-enabled=1", "--no-rate-limit", "--stop-at-once", dumps=3)
        self.assertEqual(len(run.requests), 1)
        self.assertEqual([r["state"] for r in run.new], ["pending"] * 3)
        self.assertEqual([r["upload_attempts"] for r in run.new], [1, 0, 0])
        self.assert_left_for_retry(run.new[0], run.state["now"])

    def test_unresponsive_and_broken_servers_keep_the_report(self):
        for kind in ("hang", "reset", "not listening"):
            with self.subTest(kind=kind):
                url = None
                if kind == "not listening":
                    url = "http://127.0.0.1:%d/submit" % http_test_server.free_port()
                else:
                    self.server.behaviour = http_test_server.Behaviour(kind=kind)
                # Two reports: the thread goes on to the second after the first fails.
                run = self.upload("--uploads-enabled=1", "--no-rate-limit", dumps=2, url=url)
                self.assertLess(run.state["upload_seconds"], 2 * TIMEOUT + SLACK, run.log)
                self.assertEqual(len(run.requests), 0 if url else 2)
                for report in run.new:
                    self.assert_left_for_retry(report, run.state["now"])
                self.assertEqual(run.state["skipped"], [])
        # Every report is still on disk.
        self.assertEqual(len(os.listdir(self.path("db/reports"))), 6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
