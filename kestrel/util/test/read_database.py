#!/usr/bin/env python3
"""Checks a report database written by the Windows code with a reader of its own.

Runs "kestrel_util_test_child.exe scenario" under Wine, which copies the
"metadata" file after each step, then reads every copy and "settings.dat" with
struct and compares them with what each step must have left. Then runs two
"stress" children at once on the same database and checks that the final file
holds exactly the reports they kept, each once, in the state they left it.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

HEADER = struct.Struct("<IIII")
RECORD = struct.Struct("<16sIIqqii B7s")
PENDING, UPLOADING, COMPLETED = 0, 1, 2
UPLOADED, REQUESTED = 1, 2


def uuid_text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    rest = raw[8:]
    return "%08x-%04x-%04x-%s-%s" % (d1, d2, d3, rest[:2].hex(), rest[2:].hex())


def check_uuid_bits(raw, what):
    d3 = struct.unpack_from("<H", raw, 6)[0]
    assert d3 >> 12 == 4, "%s: version %x" % (what, d3 >> 12)
    assert raw[8] >> 6 == 2, "%s: variant bits %x" % (what, raw[8] >> 6)


def read_metadata(data):
    """Returns the records as dicts; raises AssertionError on any fault."""
    assert len(data) >= HEADER.size, "short header"
    magic, version, count, reserved = HEADER.unpack_from(data)
    assert magic == 0x4B535452, hex(magic)
    assert version == 1, version
    assert reserved == 0, reserved
    table_start = HEADER.size + count * RECORD.size
    assert len(data) >= table_start, "truncated records"
    table = data[table_start:]
    if count == 0:
        assert table == b"", "an empty database has an empty string table"
    else:
        assert table.endswith(b"\0"), "string table must end with NUL"
    records = []
    expected_offset = 0
    for i in range(count):
        (raw, name_index, id_index, created, attempted, attempts, state, flags,
         reserved7) = RECORD.unpack_from(data, HEADER.size + i * RECORD.size)
        assert reserved7 == b"\0" * 7, "record %d reserved bytes" % i
        assert flags & ~3 == 0, "record %d flags %x" % (i, flags)
        # The writer appends, record by record, the name and then the id.
        assert name_index == expected_offset, (name_index, expected_offset)
        name = table[name_index:table.index(b"\0", name_index)]
        assert id_index == name_index + len(name) + 1, "id follows the name"
        upload_id = table[id_index:table.index(b"\0", id_index)]
        expected_offset = id_index + len(upload_id) + 1
        check_uuid_bits(raw, "record %d" % i)
        records.append(dict(uuid=uuid_text(raw), name=name.decode(), id=upload_id.decode(),
                            created=created, attempted=attempted, attempts=attempts,
                            state=state, flags=flags))
    assert expected_offset == len(table), "string table holds nothing else"
    return records


def read_settings(data):
    assert len(data) == 40, len(data)
    magic, version, options, reserved, attempted = struct.unpack_from("<IIIIq", data)
    assert magic == 0x4B536473, hex(magic)
    assert version == 1 and options == 0 and reserved == 0, (version, options, reserved)
    check_uuid_bits(data[24:40], "client id")
    return attempted


def main():
    bin_dir = os.environ["ORVANE_BIN_DIR"]
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "db")
        out = os.path.join(tmp, "snap")
        to_windows = lambda p: "Z:" + p.replace("/", "\\")
        log = open(os.path.join(tmp, "child.log"), "wb")
        started = int(time.time())
        code = subprocess.call(
            [os.environ["ORVANE_WINE_RUN"], os.path.join(bin_dir, "kestrel_util_test_child.exe"),
             "scenario", to_windows(db), to_windows(out)],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL, timeout=120)
        log.close()
        assert code == 0, open(os.path.join(tmp, "child.log"), "rb").read()
        finished = int(time.time()) + 1
        a, b = open(out + ".ids").read().split()

        def snap(n):
            return read_metadata(open("%s.%d" % (out, n), "rb").read())

        def expect(records, *wanted):
            assert [r["uuid"] for r in records] == [w[0] for w in wanted], records
            for r, (uuid, state, flags, attempts, upload_id) in zip(records, wanted):
                assert r["name"] == uuid + ".dmp", r
                assert (r["state"], r["flags"], r["attempts"], r["id"]) == (
                    state, flags, attempts, upload_id), (uuid, r)
                assert started - 1 <= r["created"] <= finished, r
                if attempts:
                    assert started - 1 <= r["attempted"] <= finished, r
                else:
                    assert r["attempted"] == 0, r

        expect(snap(1), (a, PENDING, 0, 0, ""))
        expect(snap(2), (a, PENDING, 0, 0, ""), (b, PENDING, 0, 0, ""))
        expect(snap(3), (a, PENDING, 0, 0, ""), (b, UPLOADING, 0, 0, ""))
        expect(snap(4), (a, PENDING, 0, 0, ""), (b, COMPLETED, UPLOADED, 1, "server-id-b"))
        expect(snap(5), (a, COMPLETED, 0, 0, ""), (b, COMPLETED, UPLOADED, 1, "server-id-b"))
        expect(snap(6), (a, PENDING, REQUESTED, 0, ""), (b, COMPLETED, UPLOADED, 1, "server-id-b"))
        expect(snap(7), (a, PENDING, REQUESTED, 1, ""), (b, COMPLETED, UPLOADED, 1, "server-id-b"))
        expect(snap(8), (a, PENDING, REQUESTED, 1, ""))
        expect(snap(9))
        assert open("%s.9" % out, "rb").read() == HEADER.pack(0x4B535452, 1, 0, 0)
        assert sorted(os.listdir(os.path.join(db, "reports"))) == []
        assert sorted(os.listdir(os.path.join(db, "attachments"))) == []

        attempted = read_settings(open(os.path.join(db, "settings.dat"), "rb").read())
        assert started - 1 <= attempted <= finished, attempted

        # Two processes at once on one database: the file holds exactly what
        # each says it kept, in the state it left them.
        each = 40
        outs = [os.path.join(tmp, "stress-%d.txt" % i) for i in range(2)]
        children = [subprocess.Popen(
            [os.environ["ORVANE_WINE_RUN"], os.path.join(bin_dir, "kestrel_util_test_child.exe"),
             "stress", to_windows(db), "-", str(each), to_windows(out)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            for out in outs]
        assert [c.wait(timeout=120) for c in children] == [0, 0]
        kept = {}
        for out in outs:
            for line in open(out).read().split("\n"):
                if line:
                    uuid, state = line.split()
                    assert uuid not in kept, uuid
                    kept[uuid] = state
        assert len(kept) == 2 * (each - each // 4), len(kept)
        found = {}
        for r in read_metadata(open(os.path.join(db, "metadata"), "rb").read()):
            assert r["uuid"] not in found, "duplicate " + r["uuid"]
            if r["state"] == PENDING:
                found[r["uuid"]] = "pending"
            else:
                assert r["state"] == COMPLETED, r
                found[r["uuid"]] = "uploaded" if r["flags"] & UPLOADED else "skipped"
                if r["flags"] & UPLOADED:
                    assert r["id"] == "id-" + r["uuid"], r
        assert found == kept, (found, kept)
        assert sorted(os.listdir(os.path.join(db, "reports"))) == sorted(u + ".dmp" for u in kept)
    print("database files read back as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
