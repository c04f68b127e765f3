"""Compares what the module snapshot reads from a loaded test module with what
llvm-readobj and the module file itself say."""
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "testing", "support"))
from llvm_tools import LLVM_READOBJ  # noqa: E402


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_probe(bin_dir, module):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "probe.txt")
        subprocess.run(
            [os.environ["ORVANE_WINE_RUN"], os.path.join(bin_dir, "kestrel_snapshot_module_probe.exe"),
             windows_path(module), windows_path(out)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        with open(out, encoding="utf-8") as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())


def readobj_debug(module):
    text = subprocess.run([LLVM_READOBJ, "--coff-debug-directory", module], check=True,
                          capture_output=True, text=True).stdout
    entry = {}
    m = re.search(r"SizeOfData: 0x([0-9A-F]+)", text)
    entry["size"] = int(m.group(1), 16) if m else 0
    m = re.search(r"PDBGUID: \(([0-9A-F ]+)\)", text)
    if m:
        raw = bytes(int(b, 16) for b in m.group(1).split())
        d1, d2, d3 = struct.unpack_from("<IHH", raw)
        entry["uuid"] = "%08x-%04x-%04x-%s-%s" % (d1, d2, d3, raw[8:10].hex(), raw[10:16].hex())
    m = re.search(r"PDBAge: (\d+)", text)
    entry["age"] = m.group(1) if m else None
    m = re.search(r"PDBFileName: (\S+)", text)
    entry["name"] = m.group(1) if m else None
    return entry


def fixed_file_info(module):
    data = open(module, "rb").read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    (sig, struc, fms, fls, pms, pls, mask, flags, os_, ftype, fsub) = struct.unpack_from(
        "<11I", data, at)
    version = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return {"file": version(fms, fls), "product": version(pms, pls), "type": ftype}


def main():
    bin_dir = os.environ["ORVANE_BIN_DIR"]
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    pdb = os.path.join(bin_dir, "kestrel_snapshot_test_pdb.dll")
    probe = run_probe(bin_dir, pdb)
    debug = readobj_debug(pdb)
    fixed = fixed_file_info(pdb)
    check("pdb uuid", probe["uuid"], debug.get("uuid"))
    check("pdb age", probe["age"], debug["age"])
    check("pdb name", probe["debug_file_name"], debug["name"])
    check("file version", probe["file_version"], fixed["file"])
    check("product version", probe["source_version"], fixed["product"])
    check("type", probe["type"], "2" if fixed["type"] == 2 else "?")

    # A 25-byte record (no name) is too short to be used: the module's own path stands in.
    build_id = os.path.join(bin_dir, "kestrel_snapshot_test_buildid.dll")
    probe = run_probe(bin_dir, build_id)
    debug = readobj_debug(build_id)
    check("build-id record size", debug["size"], 25)
    check("build-id uuid", probe["uuid"], "00000000-0000-0000-0000-000000000000")
    check("build-id age", probe["age"], "0")
    check("build-id debug name", probe["debug_file_name"].lower(), windows_path(build_id).lower())
    check("build-id has no version", probe["file_version"], "0.0.0.0")
    check("build-id type", probe["type"], "0")

    # Only a German version resource: the thread, user and system languages, neutral
    # and US English all miss, and the directory's first entry is used.
    german = os.path.join(bin_dir, "kestrel_snapshot_test_german.dll")
    probe = run_probe(bin_dir, german)
    fixed = fixed_file_info(german)
    check("german file version", probe["file_version"], fixed["file"])
    check("german file version literal", probe["file_version"], "9.8.7.6")
    check("german type", probe["type"], "1")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
