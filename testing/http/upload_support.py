"""Shared by the upload body and transport checks: runs http_tool.exe under
Wine and judges multipart bodies with Python's own email and zlib parsers."""

import email.parser
import email.policy
import os
import re
import subprocess
import tempfile
import time
import zlib

BOUNDARY = re.compile(r"---MultipartBoundary-[0-9A-Za-z]{32}---")
BIN_DIR = os.environ["ORVANE_BIN_DIR"]
WINE_RUN = os.environ["ORVANE_WINE_RUN"]


def windows_path(path):
    """The path of a Linux file as a Wine program sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Run:
    def __init__(self, returncode, seconds, log):
        self.returncode = returncode
        self.seconds = seconds
        self.log = log
        # The request's own time as http_tool measured it (None if it sent none).
        took = re.search(r"^request took ([0-9.]+) s\r?$", log, re.MULTILINE)
        self.request_seconds = float(took.group(1)) if took else None


def run_tool(work_dir, *args, timeout=60):
    """Runs http_tool.exe with ARGS; output goes to files, never pipes."""
    log_path = os.path.join(work_dir, "tool.log")
    if os.path.exists(log_path):
        os.remove(log_path)
    out_path = os.path.join(work_dir, "tool.out")
    with open(out_path, "wb") as out:
        start = time.monotonic()
        result = subprocess.run(
            [WINE_RUN, os.path.join(BIN_DIR, "http_tool.exe")] + list(args)
            + ["--log=" + windows_path(log_path)],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, timeout=timeout)
        seconds = time.monotonic() - start
    log = ""
    if os.path.exists(log_path):
        with open(log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
    with open(out_path, encoding="utf-8", errors="replace") as f:
        log += f.read()
    return Run(result.returncode, seconds, log)


def write_parts_list(path, parts):
    """PARTS: ("field", name, value) or ("file", name, filename, linux_path, type)."""
    with open(path, "w") as parts_list:
        for part in parts:
            if part[0] == "field":
                _, name, value = part
                parts_list.write("field %s %s\n" % (_hex(name), _hex(value)))
            else:
                _, name, filename, path_, content_type = part
                parts_list.write("file %s %s %s %s\n" % (_hex(name), _hex(filename),
                                                   _hex(windows_path(path_)),
                                                   content_type or "-"))


def _hex(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return value.hex() if value else "-"


def gunzip_one_member(data):
    """Exactly one gzip member and nothing after it."""
    inflater = zlib.decompressobj(wbits=31)
    plain = inflater.decompress(data) + inflater.flush()
    if not inflater.eof:
        raise AssertionError("gzip stream not complete")
    if inflater.unused_data:
        raise AssertionError("%d bytes after the gzip member" % len(inflater.unused_data))
    return plain


def parse_multipart(test, content_type, body):
    """Parses BODY as multipart/form-data with no defects anywhere; returns
    [(name, filename, content_type, payload bytes)] in order."""
    match = re.fullmatch(r"multipart/form-data; boundary=(.*)", content_type)
    test.assertIsNotNone(match, content_type)
    test.assertRegex(match.group(1), "^" + BOUNDARY.pattern + "$")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("ascii") + b"\r\n\r\n" + body)
    test.assertEqual(list(message.defects), [])
    test.assertTrue(message.is_multipart())
    parts = []
    for part in message.iter_parts():
        test.assertEqual(list(part.defects), [])
        disposition = part["Content-Disposition"]
        test.assertIsNotNone(disposition)
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        parts.append((name, filename, part.get_content_type() if part["Content-Type"] else None,
                      part.get_payload(decode=True)))
    return parts


def make_dump(path, size):
    """A stand-in minidump: the signature, then bytes that look like part
    delimiters and line ends, then pseudo-random data."""
    import random
    rng = random.Random(size)
    data = bytearray(b"MDMP\x93\xa7\x00\x00")
    data += b"\r\n--\r\n\r\n--" + BOUNDARY.pattern.encode() + b"\n\r\x00"
    while len(data) < size:
        data += bytes(rng.getrandbits(8) for _ in range(64)) + b"\x00" * rng.randrange(64)
    data = bytes(data[:size])
    with open(path, "wb") as f:
        f.write(data)
    return data


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="orvane-http-")
