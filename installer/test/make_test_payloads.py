#!/usr/bin/env python3
"""Makes the payloads of the stub tests: cabinets made by gcab around the fake
setup program, broken variants of them and a stand-in archive.

    make_test_payloads.py FAKE_SETUP_EXE OUT_DIR
"""
import os
import shutil
import struct
import subprocess
import sys

# gcab stores local time; with TZ=UTC the cabinet holds this UTC time.
STAMP = "2021-03-04 05:06:08"
# Read-only, hidden, system, archive and the "run after extraction" bit, which
# the stub must drop.
PATCHED_ATTRIBUTES = 0x67


def gcab(cabinet, files, compress, cwd):
    args = ["gcab", "-c", "-n"] + (["-z"] if compress else []) + [cabinet] + files
    subprocess.run(args, check=True, cwd=cwd, env=dict(os.environ, TZ="UTC"))


def patch_first_file_attributes(path, attributes):
    data = bytearray(open(path, "rb").read())
    assert data[:4] == b"MSCF", path
    (first_file,) = struct.unpack_from("<I", data, 16)  # coffFiles
    struct.pack_into("<H", data, first_file + 14, attributes)
    open(path, "wb").write(bytes(data))


def main():
    fake_setup, out = sys.argv[1], sys.argv[2]
    work = os.path.join(out, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    setup = os.path.join(work, "setup.exe")
    shutil.copyfile(fake_setup, setup)
    other = os.path.join(work, "other.txt")
    with open(other, "w") as f:
        f.write("not a program: written to setup.exe it would make the start fail\n")
    for name in (setup, other):
        subprocess.run(["touch", "-d", STAMP, name], check=True, env=dict(os.environ, TZ="UTC"))

    gcab("mszip.cab", ["setup.exe"], True, work)
    gcab("stored.cab", ["setup.exe"], False, work)
    gcab("two_files.cab", ["setup.exe", "other.txt"], True, work)
    gcab("attributes.cab", ["setup.exe"], True, work)
    patch_first_file_attributes(os.path.join(work, "attributes.cab"), PATCHED_ATTRIBUTES)
    mszip = open(os.path.join(work, "mszip.cab"), "rb").read()
    files = {
        "truncated.cab": mszip[: len(mszip) // 2],
        # A header that says the cabinet has no folder (cFolders at offset 26).
        "zero_folders.cab": mszip[:26] + struct.pack("<H", 0) + mszip[28:],
        "not_a_cabinet.cab": b"MSCX" + bytes(range(256)) * 4,
        "empty.bin": b"",
        "not_a_program.exe": b"plain text, no program\r\n",
        # The stub never opens the archive; any bytes do.
        "archive.7z": b"7z\xbc\xaf\x27\x1c" + b"\0" * 26 + b"stand-in archive",
    }
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for name in os.listdir(work):
        if name != "other.txt":
            shutil.copyfile(os.path.join(work, name), os.path.join(out, name))
    shutil.copystat(setup, os.path.join(out, "setup.exe"))
    shutil.rmtree(work)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("done\n")


if __name__ == "__main__":
    main()
