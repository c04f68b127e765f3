#!/usr/bin/env python3
"""Starts the real browser with the stand-in main library, which launches
sandboxed children through the broker services with a policy of two rules
(any access to one directory, one pipe it serves) and reads the children's
memory. Judges what the browser and the children recorded, and the disk,
from Linux."""
import os
import re
import struct
import sys
import tempfile

import standin_browser

PROBE_CHILDREN = 5
WRITTEN = b"written by a sandboxed child\n"
STUBS = ("NtOpenThreadToken", "NtOpenThreadTokenEx", "NtOpenThread", "NtOpenProcess",
         "NtOpenProcessToken", "NtOpenProcessTokenEx", "NtCreateFile", "NtOpenFile")
# What every probe child records, in order (sandboxed_child.h). States:
# 0 before Init, 1 after it, 3 once lowered.
CHILD_RECORD = [
    "child exported=1 state=0",
    "init=0 state=1",
    "delegate=e2%02x",
    "event_before=opened",
    "lowered state=3",
    # A lowered token is refused the event the system guards by its DACL...
    "event_after=refused:5",
    # Its own token through a real handle goes to the system alone: Windows
    # refuses it (restricting SIDs), Wine ignores those and grants it.
    ("process_token_direct=refused:5", "process_token_direct=opened"),
    # Through the pseudo handle a refusal is made good by the broker.
    "process_token=opened",
    # Outside the rules the direct open is refused and nothing is brokered.
    "denied_file=refused:5",
    "write_file=written",
    "pipe=written",
    "wait=signalled",
]


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return None


def check_record(record, failures):
    """Checks the browser's record of the children's memory and pipe."""
    browser = re.fullmatch(r"browser pid=(\d+) exported=(\S+)", record[0])
    image = re.fullmatch(r"image ([0-9a-f]+) ([0-9a-f]+)", record[1])
    if not browser or not image:
        failures.append("record head: %s" % record[:2])
        return
    browser_pid = int(browser.group(1))
    if browser.group(2) != "0":
        failures.append("the browser calls itself sandboxed: %s" % record[0])
    image_begin, image_end = int(image.group(1), 16), int(image.group(2), 16)

    child_pids = {}
    originals = {}
    saved = {}
    stubs = {}
    areas = {}
    exits = {}
    pipes = []
    fatal = None
    for line in record[2:]:
        words = line.split()
        if words[0] == "child":
            child_pids[int(words[1])] = int(words[3][len("pid="):])
            if words[2] != "result=0":
                failures.append("launch failed: %s" % line)
        elif words[0] == "original":
            originals[words[1]] = bytes.fromhex(words[2]) if len(words) > 2 else b""
        elif words[0] == "saved":
            saved.setdefault(int(words[1]), []).append(bytes.fromhex(words[2]))
        elif words[0] == "stub":
            stubs[(int(words[1]), words[2])] = bytes.fromhex(words[3]) if len(words) > 3 else b""
        elif words[0] == "thunk":
            fields = dict(w.split("=") for w in words[2:])
            areas.setdefault(int(words[1]), []).append(
                int(fields["area"], 16) - int(fields["reservation"], 16))
        elif words[0] == "exit":
            exits[int(words[1])] = words[2]
        elif words[0] == "pipe":
            fields = dict(w.split("=") for w in words[1:])
            pipes.append((int(fields["client"]), bytes.fromhex(fields["message"])))
        elif words[0] == "fatal":
            fatal = line

    for name in STUBS:
        # Wine's system-call stub: mov r10, rcx; mov eax, N; then its own tail.
        original = originals.get(name, b"")
        if len(original) != 32 or original[:4] != b"\x4c\x8b\xd1\xb8":
            failures.append("browser's own %s stub: %s" % (name, original.hex()))
    for i in range(PROBE_CHILDREN):
        for name in STUBS:
            # The thunks keep the original stubs, to make the call itself.
            if originals.get(name) not in saved.get(i, []):
                failures.append("child %d keeps no thunk of %s" % (i, name))
            stub = stubs.get((i, name), b"")
            # mov rax, imm64; jmp rax
            if len(stub) != 16 or stub[:2] != b"\x48\xb8" or stub[10:12] != b"\xff\xe0":
                failures.append("child %d %s stub not patched: %s" % (i, name, stub.hex()))
                continue
            (target,) = struct.unpack_from("<Q", stub, 2)
            if not image_begin <= target < image_end:
                failures.append("child %d %s jumps to %x, outside the executable %x-%x" % (
                    i, name, target, image_begin, image_end))
        if len(areas.get(i, [])) != 1:
            failures.append("child %d thunk areas: %s" % (i, areas.get(i)))
        if exits.get(i) != "0":
            failures.append("child %d exit %s" % (i, exits.get(i)))
    # The offset is random within 64 KiB in steps of the area's alignment
    # (some 31 choices for today's 2 KiB area): five children all alike is
    # about a one in a million chance.
    offsets = {tuple(a) for a in areas.values()}
    if len(offsets) < 2:
        failures.append("thunk areas at the same offset in every child: %s" % areas)

    # Each child's open of the pipe was made by its broker, the browser.
    if len(pipes) != PROBE_CHILDREN:
        failures.append("pipe connections: %s" % pipes)
    for client, message in pipes:
        if client != browser_pid or client in child_pids.values() or message != WRITTEN:
            failures.append("pipe client %d (browser %d, children %s) wrote %r" % (
                client, browser_pid, sorted(child_pids.values()), message))
    # The fatal path's exit code.
    if fatal != "fatal result=0 exit=80000003":
        failures.append("delegate data before Init: %s" % fatal)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "e2e")
        os.makedirs(os.path.join(out, "allowed"))
        trace = os.path.join(work, "strata.trace")
        returncode = standin_browser.run_browser(
            work, {"ORVANE_STANDIN_SANDBOX_END_TO_END": standin_browser.windows_path(out)})
        if returncode != 0:
            failures.append("browser exit code %d" % returncode)
        record = read_lines(os.path.join(out, "end_to_end.txt"))
        if not record:
            failures.append("no record; trace: %s" % read_lines(trace))
        else:
            check_record(record, failures)
        for i in range(PROBE_CHILDREN):
            lines = read_lines(os.path.join(out, "child-%d.record" % i))
            expected = [line.replace("%02x", "%02x" % i) if isinstance(line, str) else line
                        for line in CHILD_RECORD]
            if (lines is None or len(lines) != len(expected) or
                    any(got not in (want if isinstance(want, tuple) else (want,))
                        for got, want in zip(lines, expected))):
                failures.append("child %d recorded:\n  %s\n expected:\n  %s" % (
                    i, lines, expected))
            with open(os.path.join(out, "allowed", "written-%d.txt" % i), "rb") as f:
                if f.read() != WRITTEN:
                    failures.append("child %d wrote something else" % i)
            if os.path.exists(os.path.join(out, "denied-%d.txt" % i)):
                failures.append("child %d created a file outside its rules" % i)
        fatal = read_lines(os.path.join(out, "fatal.record"))
        if fatal != ["child exported=1 state=0"]:
            failures.append("fatal child recorded %s" % fatal)
        leftovers = sorted(set(os.listdir(out)) - {"allowed", "end_to_end.txt", "fatal.record"} -
                           {"child-%d.record" % i for i in range(PROBE_CHILDREN)})
        if leftovers:
            failures.append("unexpected files: %s" % leftovers)
    for failure in failures:
        print(failure)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
