"""Upload bodies built by the project, judged by Python's email parser and
zlib: the boundary's form, part names, file names, types and exact bytes,
and the gzip wrapper (exactly one member, nothing left over)."""

import gzip
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_support as support  # noqa: E402


class UploadBodyTest(unittest.TestCase):
    def setUp(self):
        self._dir = support.temp_dir()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def build(self, parts, gzip_enabled):
        parts_list = os.path.join(self.dir, "parts.txt")
        support.write_parts_list(parts_list, parts)
        body_path = os.path.join(self.dir, "body.bin")
        headers_path = os.path.join(self.dir, "headers.txt")
        args = ["body", "--parts=" + support.windows_path(parts_list),
                "--body-out=" + support.windows_path(body_path),
                "--headers-out=" + support.windows_path(headers_path)]
        if gzip_enabled:
            args.append("--gzip")
        run = support.run_tool(self.dir, *args)
        self.assertEqual(run.returncode, 0, run.log)
        with open(body_path, "rb") as f:
            body = f.read()
        with open(headers_path) as f:
            headers = dict(line.rstrip("\n").split(": ", 1) for line in f if line.strip())
        return headers, body

    def test_report_body_plain_and_gzipped(self):
        uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"
        dump_path = os.path.join(self.dir, uuid + ".dmp")
        dump = support.make_dump(dump_path, 300_000)
        attachment_path = os.path.join(self.dir, "log.txt")
        with open(attachment_path, "wb") as f:
            f.write(b"line one\r\nline two\n")
        parts = [
            ("field", "prod", "Orvane_Browser"),
            ("field", "ver", "1.0.42"),
            ("field", "guid", "aabbccdd"),
            ("field", "list_annotations", "a\nb"),
            ("field", "utf8", "gr\u00fc\u00dfe \u2603"),
            ("file", "log.txt", "log.txt", attachment_path, ""),
            ("file", "upload_file_minidump", uuid + ".dmp", dump_path, "application/octet-stream"),
        ]
        expected = [
            ("guid", None, None, b"aabbccdd"),
            ("list_annotations", None, None, b"a\nb"),
            ("prod", None, None, b"Orvane_Browser"),
            ("utf8", None, None, "gr\u00fc\u00dfe \u2603".encode()),
            ("ver", None, None, b"1.0.42"),
            ("log.txt", "log.txt", "application/octet-stream", b"line one\r\nline two\n"),
            ("upload_file_minidump", uuid + ".dmp", "application/octet-stream", dump),
        ]

        headers, plain = self.build(parts, gzip_enabled=False)
        self.assertNotIn("Content-Encoding", headers)
        self.assertEqual(support.parse_multipart(self, headers["Content-Type"], plain), expected)
        boundary = headers["Content-Type"].split("=", 1)[1]
        self.assertTrue(plain.endswith(b"\r\n--" + boundary.encode() + b"--\r\n"))

        headers, compressed = self.build(parts, gzip_enabled=True)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        unpacked = support.gunzip_one_member(compressed)
        self.assertEqual(gzip.decompress(compressed), unpacked)
        self.assertEqual(support.parse_multipart(self, headers["Content-Type"], unpacked),
                         expected)
        # Each build draws its own boundary; otherwise the documents agree.
        other = headers["Content-Type"].split("=", 1)[1]
        self.assertNotEqual(other, boundary)
        self.assertEqual(unpacked.replace(other.encode(), boundary.encode()), plain)

    def test_names_with_quotes_and_line_ends_are_escaped(self):
        file_path = os.path.join(self.dir, "x.bin")
        with open(file_path, "wb") as f:
            f.write(b"\x00\x01")
        headers, body = self.build([
            ("field", 'na"me%\r\n', 'value "unchanged"%'),
            ("file", "f", 'evil"\r\nX-Injected: 1.dmp', file_path, "text/x-dump+bin"),
        ], gzip_enabled=False)
        parts = support.parse_multipart(self, headers["Content-Type"], body)
        self.assertEqual(parts, [
            ("na%22me%25%0d%0a", None, None, b'value "unchanged"%'),
            ("f", "evil%22%0d%0aX-Injected: 1.dmp", "text/x-dump+bin", b"\x00\x01"),
        ])
        self.assertNotIn(b"\r\nX-Injected", body)

    def test_empty_body_is_the_closing_line(self):
        headers, body = self.build([], gzip_enabled=False)
        boundary = headers["Content-Type"].split("=", 1)[1]
        self.assertRegex(boundary, "^" + support.BOUNDARY.pattern + "$")
        self.assertEqual(body, b"--" + boundary.encode() + b"--\r\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
