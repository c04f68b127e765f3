#!/usr/bin/env python3
"""Crashes a crash handler that set up fallback crash handling and judges the
fallback handler's report with readers of our own making from the published
minidump layout (struct) and with llvm's obj2yaml.

The handler ends with 0xFFFF8001; the database holds one pending report whose
dump has version word 0x0000A793, a directory without placeholder entries, a
64-byte crash-info stream whose report id is the file name, and the crash keys
in byte order.
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "kestrel", "util", "test"))
sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "testing", "support"))
from llvm_tools import OBJ2YAML  # noqa: E402
from read_database import read_metadata, uuid_text, PENDING  # noqa: E402

KESTREL_INFO = 0x4B530001
EXPECTED_KEYS = {
    "prod": "StrataTest",
    "ver": "1.2.3.4",
    "channel": "canary",
    "plat": "Win64",
    "ptype": "kestrel-handler",
}
NUMERIC_KEYS = {"ProcessPeakWorkingSetSize", "ProcessPeakPagefileUsage", "ProcessPrivateUsage",
                "SystemCommitRemaining", "SystemCommitLimit"}


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def read_string(data, rva):
    (length,) = struct.unpack_from("<I", data, rva)
    assert rva + 4 + length <= len(data), "string past the end"
    return data[rva + 4:rva + 4 + length].decode("utf-8")


def check_dump(data, name):
    signature, version, count, directory_rva = struct.unpack_from("<4sIII", data)
    assert signature == b"MDMP", signature
    assert version == 0x0000A793, hex(version)
    assert count > 0
    streams = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory_rva + 12 * i)
        assert kind != 0, "unused directory entry %d" % i
        assert rva + size <= len(data), "stream %x past the end" % kind
        assert kind not in streams, "stream %x twice" % kind
        streams[kind] = (size, rva)
    assert KESTREL_INFO in streams, sorted(map(hex, streams))
    size, rva = streams[KESTREL_INFO]
    assert size == 64, size
    info_version, report_id, client_id, dict_size, dict_rva, list_size, list_rva, reserved, mask = \
        struct.unpack_from("<I16s16sIIIIIQ", data, rva)
    assert info_version == 1
    assert uuid_text(report_id) + ".dmp" == name, (uuid_text(report_id), name)
    assert (list_size, list_rva, reserved, mask) == (0, 0, 0, 0)
    (entries,) = struct.unpack_from("<I", data, dict_rva)
    assert dict_size == 4 + 8 * entries, (dict_size, entries)
    keys = []
    values = {}
    for i in range(entries):
        key_rva, value_rva = struct.unpack_from("<II", data, dict_rva + 4 + 8 * i)
        key = read_string(data, key_rva)
        keys.append(key)
        values[key] = read_string(data, value_rva)
    assert keys == sorted(keys, key=lambda k: k.encode()), keys
    for key, value in EXPECTED_KEYS.items():
        assert values.get(key) == value, (key, values.get(key))
    assert set(keys) - set(EXPECTED_KEYS) <= NUMERIC_KEYS, keys
    assert "SystemCommitLimit" in values and "ProcessPeakWorkingSetSize" in values, keys
    for key in set(keys) & NUMERIC_KEYS:
        assert values[key].isdigit(), (key, values[key])
    assert int(values["SystemCommitRemaining"]) <= int(values["SystemCommitLimit"])
    assert all(values.values()), "empty values are never written"
    return uuid_text(report_id)


def main():
    bin_dir = os.environ["ORVANE_BIN_DIR"]
    wine_run = os.environ["ORVANE_WINE_RUN"]
    with tempfile.TemporaryDirectory() as database:
        os.makedirs(os.path.join(database, "reports"))
        with open(os.path.join(database, "run.log"), "wb") as log:
            subprocess.run(
                [wine_run, os.path.join(bin_dir, "exit_code_runner.exe"),
                 wine_path(os.path.join(bin_dir, "fallback_test_handler.exe")),
                 "--type=kestrel-handler", "--crash=null-write", "--test-child-process=canary",
                 "--database=" + wine_path(database)],
                stdout=log, stderr=subprocess.STDOUT, timeout=240)
        output = open(os.path.join(database, "run.log"), "rb").read().decode("utf-8", "replace")
        assert "exit code 0xFFFF8001" in output, output
        dumps = [n for n in os.listdir(os.path.join(database, "reports")) if n.endswith(".dmp")]
        assert len(dumps) == 1, dumps
        path = os.path.join(database, "reports", dumps[0])
        report_id = check_dump(open(path, "rb").read(), dumps[0])

        records = read_metadata(open(os.path.join(database, "metadata"), "rb").read())
        assert [(r["uuid"], r["state"]) for r in records] == [(report_id, PENDING)], records

        yaml = subprocess.run([OBJ2YAML, path], capture_output=True, timeout=120)
        assert yaml.returncode == 0, yaml.stderr
        text = yaml.stdout.decode("utf-8", "replace")
        assert text.startswith("--- !minidump"), text[:100]
        for stream in ("SystemInfo", "ThreadList", "ModuleList", "Exception"):
            assert "Type:            " + stream in text, stream
        assert "Type:            0x4B530001" in text, "crash-info stream listed"
    print("fallback dump checks passed")


if __name__ == "__main__":
    main()
