#!/usr/bin/env python3
"""Decodes the extra crash streams written under Wine with protoc and the
project's .proto files, and walks their wire bytes with a reader of its own.

crash_streams_writer.exe writes the stability report of a live child (plain,
and after a failed 6 GiB allocation) and the Lantern-ASan analysis of an
underflow into a guarded slot; it fails when an ordinary crash yields an
analysis stream.
"""
import os
import re
import subprocess
import sys
import tempfile

SOURCE = os.environ["ORVANE_SOURCE_DIR"]
STABILITY_PROTO = "components/stability_report/stability_report.proto"
CRASH_PROTO = "components/lantern_asan/crash_handler/crash.proto"


def decode(message_type, proto, data):
    result = subprocess.run(
        ["protoc", "--proto_path=" + SOURCE, "--decode=" + message_type, proto],
        input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=SOURCE, check=False)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def varint(data, pos):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def fields(data):
    """(field number, wire type, payload) in wire order; payload is bytes for
    length-delimited fields, an int for varints."""
    pos, out = 0, []
    while pos < len(data):
        key, pos = varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = varint(data, pos)
        elif wire == 2:
            length, pos = varint(data, pos)
            value = data[pos:pos + length]
            pos += length
            assert len(value) == length, "truncated field %d" % number
        else:
            raise AssertionError("unexpected wire type %d for field %d" % (wire, number))
        out.append((number, wire, value))
    return out


def assert_ascending(data, nested=()):
    numbers = [n for n, _, _ in fields(data)]
    assert numbers == sorted(numbers), "fields out of order: %s" % numbers
    for number, wire, value in fields(data):
        if wire == 2 and number in nested:
            assert_ascending(value, nested)


def scalar(text, name):
    values = re.findall(r"^\s*%s: (\S+)$" % name, text, re.M)
    assert len(values) == 1, "%s: %s in\n%s" % (name, values, text)
    return values[0]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bin_dir = os.environ["ORVANE_BIN_DIR"]
        # The runner reports the full 32-bit exit code (Wine hands on only its low byte).
        log_path = os.path.join(tmp, "writer.log")
        with open(log_path, "wb") as log:
            try:
                code = subprocess.call(
                    [os.environ["ORVANE_WINE_RUN"], os.path.join(bin_dir, "exit_code_runner.exe"),
                     os.path.join(bin_dir, "crash_streams_writer.exe"),
                     "Z:" + tmp.replace("/", "\\")],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=120)
            except subprocess.TimeoutExpired:
                code = None
        output = open(log_path, "rb").read().decode(errors="replace")
        # 3: an ordinary crash got an analysis.
        assert code == 0 and "exit code 0x00000000" in output, (code, output)
        def read(name):
            path = os.path.join(tmp, name)
            assert os.path.exists(path), "%s missing; writer said:\n%s" % (name, output)
            return open(path, "rb").read()
        pid = int(read("child.pid"))

        for name in ("stability.bin", "stability_oom.bin"):
            data = read(name)
            text = decode("stability_report.StabilityReport", STABILITY_PROTO, data)
            assert int(scalar(text, "process_id")) == pid, text
            assert int(scalar(text, "peak_working_set_pages")) > 0, text
            # Wine reports every process's handle count as 0; the field must be there.
            assert re.search(r"windows_file_system_state \{\s*handle_count: \d+", text), text
            scalar(text, "private_usage_pages")
            scalar(text, "peak_pagefile_usage_pages")
            assert int(scalar(text, "commit_limit_pages")) > 0, text
            assert int(scalar(text, "commit_remaining_pages")) <= int(
                scalar(text, "commit_limit_pages")), text
            # process_states (2) before system_memory_state (7), and so on down.
            assert_ascending(data, nested=(2, 4, 1, 7))
            if name == "stability_oom.bin":
                assert scalar(text, "failed_allocation_size") == "4294967295", text
            else:
                assert "failed_allocation_size" not in text, text

        data = read("lantern_guarded.bin")
        text = decode("lantern_asan.Crash", CRASH_PROTO, data)
        assert scalar(text, "error_type") == "BUFFER_UNDERFLOW", text
        assert scalar(text, "allocator") == "BRICKYARD", text
        assert scalar(text, "mode") == "GUARDED_ALLOCATION", text
        assert scalar(text, "missing_metadata") == "false", text
        assert int(scalar(text, "allocation_address")) == 0x10000000 + 4096 * 9 + 0x40, text
        assert int(scalar(text, "allocation_size")) == 0x30, text
        assert int(scalar(text, "region_size")) == 4096 * 17, text
        assert re.findall(r"stack_trace: (\d+)", text) == ["131072", "131073", "131071"], text
        assert "deallocation" not in text, text
        assert_ascending(data, nested=(4,))
        allocation = [v for n, w, v in fields(data) if n == 4]
        assert len(allocation) == 1
        traces = [(w, v) for n, w, v in fields(allocation[0]) if n == 1]
        # One packed run of three varints, not three separate fields.
        assert len(traces) == 1 and traces[0][0] == 2, traces
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
