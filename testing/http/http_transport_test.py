"""The WinHTTP transport against a collector on 127.0.0.1: what goes on the
wire (method, target, headers, the exact body with its Content-Length and no
chunking), what comes back (response body, HTTP error statuses), and that a
server that never answers, one that stalls, one that resets the connection
and a port nobody listens on all end the request within its time-out."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_test_server  # noqa: E402
import upload_support as support  # noqa: E402

TIMEOUT = 1.0
# Past the time-out, for the request alone as the tool timed it (a Wine
# process start under load takes seconds by itself, so the process's time
# says nothing about the transport).
SLACK = 3.0


class TransportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http_test_server.CollectorServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self._dir = support.temp_dir()
        self.dir = self._dir.name
        self.server.behaviour = http_test_server.Behaviour()
        self.server.take_requests()

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def send(self, url, *args, timeout=TIMEOUT):
        response = self.path("response.bin")
        if os.path.exists(response):
            os.remove(response)
        run = support.run_tool(self.dir, "send", "--url=" + url, "--timeout=%g" % timeout,
                               "--response-out=" + support.windows_path(response), *args)
        run.response = None
        if os.path.exists(response):
            with open(response, "rb") as f:
                run.response = f.read()
        return run

    def only_request(self):
        requests = self.server.take_requests()
        self.assertEqual(len(requests), 1)
        return requests[0]

    def assert_exact_length_no_chunking(self, request):
        self.assertIsNone(request.header("Transfer-Encoding"))
        self.assertEqual(int(request.header("Content-Length")), len(request.body))

    def test_gzipped_report_upload(self):
        uuid = "00112233-4455-4677-8899-aabbccddeeff"
        dump_path = self.path(uuid + ".dmp")
        dump = support.make_dump(dump_path, 2_500_000)  # spooled through a file
        parts_list = self.path("parts.txt")
        support.write_parts_list(parts_list, [("field", "prod", "Orvane"), ("field", "ver", "1.0"),
                                  ("file", "upload_file_minidump", uuid + ".dmp", dump_path,
                                   "application/octet-stream")])
        self.server.behaviour = http_test_server.Behaviour(status=200, body=b"report-id-17")
        run = self.send(self.server.url("/submit?product=Orvane&version=1.0#fragment"),
                        "--parts=" + support.windows_path(parts_list), "--gzip")
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(run.response, b"report-id-17")

        request = self.only_request()
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.target, "/submit?product=Orvane&version=1.0")
        self.assertEqual(request.version, "HTTP/1.1")
        self.assertRegex(request.header("User-Agent"), r"^Kestrel/0\.8\.0 WinHTTP")
        self.assertEqual(request.header("Content-Encoding"), "gzip")
        self.assert_exact_length_no_chunking(request)
        parts = support.parse_multipart(self, request.header("Content-Type"),
                                        support.gunzip_one_member(request.body))
        self.assertEqual([p[:3] for p in parts],
                         [("prod", None, None), ("ver", None, None),
                          ("upload_file_minidump", uuid + ".dmp", "application/octet-stream")])
        self.assertEqual(parts[0][3], b"Orvane")
        self.assertTrue(parts[2][3] == dump, "minidump bytes differ")

    def test_plain_bodies_of_every_size_arrive_exactly(self):
        for size in (0, 32769, 1_500_000):
            with self.subTest(size=size):
                body_path = self.path("body.bin")
                body = support.make_dump(body_path, size) if size >= 8 else b"x" * size
                if size < 8:
                    with open(body_path, "wb") as f:
                        f.write(body)
                run = self.send(self.server.url("/plain"),
                                "--body-file=" + support.windows_path(body_path),
                                "--header=%s:%s" % (b"X-Test".hex(), b"yes".hex()))
                self.assertEqual(run.returncode, 0, run.log)
                request = self.only_request()
                self.assertEqual(request.header("X-Test"), "yes")
                self.assertIsNone(request.header("Content-Encoding"))
                self.assert_exact_length_no_chunking(request)
                self.assertTrue(request.body == body, "body differs")

    def test_content_length_from_the_caller(self):
        body_path = self.path("body.bin")
        with open(body_path, "wb") as f:
            f.write(b"0123456789")
        given = "--header=%s:%s" % (b"Content-Length".hex(), b"10".hex())
        run = self.send(self.server.url("/given"), "--body-file=" + support.windows_path(body_path),
                        "--method=PUT", given)
        self.assertEqual(run.returncode, 0, run.log)
        request = self.only_request()
        self.assertEqual(request.method, "PUT")
        self.assertEqual(request.body, b"0123456789")
        self.assert_exact_length_no_chunking(request)

        # A body that disagrees with the length it was given is not sent as
        # if it were whole.
        for length, message in ((b"11", "shorter than its Content-Length"),
                                (b"9", "longer than its Content-Length")):
            with self.subTest(length=length):
                run = self.send(self.server.url("/given"),
                                "--body-file=" + support.windows_path(body_path),
                                "--header=%s:%s" % (b"Content-Length".hex(), length.hex()))
                self.assertEqual(run.returncode, 1, run.log)
                self.assertIn(message, run.log)
                self.server.take_requests()

    def test_statuses(self):
        for status, succeeds in ((201, True), (203, True), (204, False), (500, False)):
            with self.subTest(status=status):
                self.server.behaviour = http_test_server.Behaviour(
                    status=status, body=b"" if status == 204 else b"answer %d" % status)
                run = self.send(self.server.url("/status"))
                self.assertEqual(run.returncode, 0 if succeeds else 1, run.log)
                if succeeds:
                    self.assertEqual(run.response, b"answer %d" % status)
                else:
                    self.assertIn("HTTP status %d" % status, run.log)
                    self.assertIsNone(run.response)
                self.only_request()

    def test_oversized_response_is_read_whole_and_kept_in_part(self):
        # The server has the request: the answer counts, only its head is kept.
        body = bytes(range(256)) * ((1 << 20) // 256) + b"tail"
        self.server.behaviour = http_test_server.Behaviour(body=body)
        run = self.send(self.server.url("/big"))
        self.assertEqual(run.returncode, 0, run.log)
        self.assertEqual(run.response, body[:1 << 20])
        self.assertIn("response body of %d bytes; kept the first %d" % (len(body), 1 << 20),
                      run.log)

    def test_only_a_whole_answer_succeeds(self):
        # A chunked answer cut short is not in the table: Wine's WinHTTP takes
        # it for whole, and it shows nothing by which to tell.
        cases = [("cut", False, "answer cut short: 10 of 110 bytes"), ("chunked", True, None)]
        for kind, succeeds, message in cases:
            with self.subTest(kind=kind):
                self.server.behaviour = http_test_server.Behaviour(kind=kind, body=b"0123456789")
                run = self.send(self.server.url("/x"))
                self.assertEqual(run.returncode, 0 if succeeds else 1, run.log)
                self.assertLess(run.request_seconds, TIMEOUT + SLACK, run.log)
                if succeeds:
                    self.assertEqual(run.response, b"0123456789")
                if message:
                    self.assertIn(message, run.log)

    def test_unresponsive_and_broken_servers_end_within_the_timeout(self):
        # Which WinHTTP step notices depends on the platform (Wine reports an
        # empty POST as sent only once the answer begins), so the checks are
        # the time and, for the silent servers, a time-out error: WinHTTP's
        # 12002 (0x2ee2) or, from a read WinHTTP bounds itself, the socket's
        # 10060 (0x274c).
        cases = [("hang", True, True), ("stall_body", True, True),
                 ("reset", False, True), ("not listening", False, False)]
        for kind, times_out, reaches_server in cases:
            with self.subTest(kind=kind):
                if kind == "not listening":
                    url = "http://127.0.0.1:%d/x" % http_test_server.free_port()
                else:
                    self.server.behaviour = http_test_server.Behaviour(kind=kind, body=b"partial")
                    url = self.server.url("/x")
                run = self.send(url, timeout=TIMEOUT)
                requests = self.server.take_requests()
                self.assertEqual(run.returncode, 1, run.log)
                self.assertLess(run.request_seconds, TIMEOUT + SLACK, run.log)
                self.assertEqual("0x2ee2" in run.log or "0x274c" in run.log, times_out, run.log)
                self.assertEqual(len(requests), 1 if reaches_server else 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
