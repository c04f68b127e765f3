#!/usr/bin/env python3
"""Runs crash_report_database_benchmark for 100, 1 000 and 10 000 reports.

   ORVANE_BIN_DIR=build/bin WINE_RUN_PREFIX=build/wineprefix \
     kestrel/util/test/run_benchmark.py cmake/wine-run.sh
The minidumps are made here, on the Linux side, where creating files is cheap.
"""
import os
import subprocess
import sys
import tempfile
import uuid

wine_run = sys.argv[1]
exe = os.path.join(os.environ["ORVANE_BIN_DIR"], "crash_report_database_benchmark.exe")
for count in (100, 1000, 10000):
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "reports"))
        os.makedirs(os.path.join(tmp, "attachments"))
        for _ in range(count):
            with open(os.path.join(tmp, "reports", "%s.dmp" % uuid.uuid4()), "wb") as f:
                f.write(b"MDMP" * 64)
        out = subprocess.run([wine_run, exe, "Z:" + tmp.replace("/", "\\")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, timeout=600)
        print(out.stdout.decode().strip(), "exit", out.returncode, flush=True)
