#!/usr/bin/env python3
"""Body build + gzip of a 50 MiB dump beside `gzip -6` of the same file, in
the same run. Prints both times, their ratio and the benchmark's peak memory.

  http_body_benchmark.py BUILD_DIR [SIZE_MIB]

Target: at most 1.2 times gzip's time, with memory bounded by the buffers,
not the dump.
"""

import os
import random
import subprocess
import sys
import tempfile
import time

repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(repo, "build"))
size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 50
wine_run = os.path.join(repo, "cmake", "wine-run.sh")
env = dict(os.environ, WINE_RUN_PREFIX=os.path.join(build, "wineprefix"))


def make_dump(path, size):
    """Shaped like a minidump's memory: mostly sparse pointer-rich pages, some
    text, some incompressible data."""
    rng = random.Random(7)
    text = b"".join(b"%08x module_%d.dll loaded at 0x%016x\r\n" % (i, i % 97, rng.getrandbits(48))
                    for i in range(2048))
    with open(path, "wb") as f:
        f.write(b"MDMP\x93\xa7\x00\x00")
        written = 8
        while written < size:
            kind = rng.randrange(4)
            if kind == 0:
                block = os.urandom(65536)
            elif kind == 1:
                block = (text * 2)[:65536]
            else:
                page = bytearray(65536)
                for offset in range(0, 65536, 8 * rng.randrange(1, 16)):
                    page[offset:offset + 8] = (0x7ff600000000 + rng.getrandbits(24)).to_bytes(8, "little")
                block = bytes(page)
            f.write(block[:size - written])
            written += len(block[:size - written])


def best_of(count, run):
    return min(run() for _ in range(count))


with tempfile.TemporaryDirectory(prefix="orvane-bench-") as work:
    dump = os.path.join(work, "report.dmp")
    make_dump(dump, size_mib << 20)

    def gzip_once():
        start = time.monotonic()
        with open(os.devnull, "wb") as out:
            subprocess.run(["gzip", "-6", "-c", dump], stdout=out, check=True)
        return time.monotonic() - start

    gzip_seconds = best_of(3, gzip_once)
    gzip_size = len(subprocess.run(["gzip", "-6", "-c", dump], capture_output=True).stdout)
    out_path = os.path.join(work, "bench.out")
    for mode in ("", "spool"):
        with open(out_path, "wb") as out:
            subprocess.run([wine_run, os.path.join(build, "bin", "http_body_benchmark.exe"),
                            "Z:" + dump.replace("/", "\\"), "3"] + ([mode] if mode else []),
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                           env=env, check=True)
        with open(out_path) as f:
            line = f.read().strip().splitlines()[-1]
        figures = dict(item.split("=") for item in line.split())
        ours = int(figures["body_gzip_us"]) / 1e6
        print("dump %d MiB: body+gzip%s %.3f s (%s bytes), gzip -6 %.3f s (%d bytes), "
              "ratio %.2f; peak working set %.1f MiB, peak private %.1f MiB"
              % (size_mib, "+spool" if mode else "", ours, figures["compressed_bytes"],
                 gzip_seconds, gzip_size, ours / gzip_seconds,
                 int(figures["peak_working_set"]) / 2**20, int(figures["peak_pagefile"]) / 2**20))
