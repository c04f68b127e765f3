#!/usr/bin/env python3
"""The exit-code watcher records one browser exit in the crash handler's
metrics file: run the Windows-side harness under Wine for each case and
judge the file with the independent reader."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pma_reader  # noqa: E402

HISTOGRAM = "Stability.BrowserExitCodes"
USED_PCT = "UMA.PersistentAllocator.KestrelMetrics.UsedPct"


def run_harness(mode, directory):
    harness = os.path.join(os.environ["ORVANE_BIN_DIR"], "exit_code_watcher_harness.exe")
    windows_dir = "Z:" + directory.replace("/", "\\")
    with open(os.path.join(directory, "harness.log"), "wb") as log:
        # Wine's helpers inherit our output; a file never blocks the test.
        status = subprocess.run([os.environ["ORVANE_WINE_RUN"], harness, "watch", mode,
                                 windows_dir], stdout=log, stderr=log, timeout=120).returncode
    if status != 0:
        with open(os.path.join(directory, "harness.log"), "rb") as log:
            sys.stderr.write(log.read().decode(errors="replace"))
        raise AssertionError("%s: harness exited with %d" % (mode, status))


def check(mode, expected_samples):
    with tempfile.TemporaryDirectory(prefix="exit-code-watcher-") as directory:
        # Left by an earlier run: rotated to the previous-run name.
        with open(os.path.join(directory, "KestrelMetrics-active.pma"), "wb") as stale:
            stale.write(b"earlier run")
        run_harness(mode, directory)
        with open(os.path.join(directory, "KestrelMetrics.pma"), "rb") as previous:
            assert previous.read() == b"earlier run", "the earlier active file was not kept"
        path = os.path.join(directory, "KestrelMetrics-active.pma")
        assert os.path.getsize(path) == 1048576, os.path.getsize(path)
        contents = pma_reader.read_file(path)
        assert contents["name"] == "KestrelMetrics", contents["name"]
        assert (contents["id"], contents["version"], contents["memory_state"],
                contents["flags"]) == (0, 3, 1, 0), contents
        histograms = contents["histograms"]
        used = histograms[USED_PCT]
        assert (used["type"], used["minimum"], used["maximum"], used["bucket_count"]) == \
            ("LINEAR_HISTOGRAM", 1, 101, 21), used
        exits = histograms.get(HISTOGRAM)
        if expected_samples is None:
            assert exits is None or not exits["samples"], exits
        else:
            assert exits is not None, sorted(histograms)
            assert exits["type"] == "SPARSE_HISTOGRAM" and exits["flags"] == 0x43, exits
            assert exits["samples"] == expected_samples, exits["samples"]
            assert exits["redundant_count"] == 1, exits
            assert exits["sum"] == int(next(iter(expected_samples))), exits
        if mode == "exit0":
            check_bucketed(histograms)
        print("%s: %s" % (mode, exits["samples"] if exits else "no histogram"))


def check_bucketed(histograms):
    single = histograms["Harness.Single"]
    assert single["type"] == "LINEAR_HISTOGRAM" and single["samples"] == {"3": 1}, single
    two = histograms["Harness.TwoBuckets"]
    assert two["samples"] == {"2": 1, "4": 1} and two["sum"] == 6, two
    assert single["ranges"] == two["ranges"] == [0, 1, 2, 3, 4, 5, 6, 2**31 - 1], two
    counts = histograms["Harness.Counts"]
    assert (counts["type"], counts["bucket_count"], counts["minimum"]) == ("HISTOGRAM", 50, 1)
    ranges = counts["ranges"]
    bucket = max(r for r in ranges if r <= 5000)
    assert counts["samples"] == {str(bucket): 1} and counts["sum"] == 5000, counts


def main():
    check("exit0", {"0": 1})
    check("terminate", {"-1073741819": 1})
    check("crash", {"-1073741819": 1})
    check("stop", None)


if __name__ == "__main__":
    main()
