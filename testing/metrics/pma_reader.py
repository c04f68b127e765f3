#!/usr/bin/env python3
"""An independent reader of persistent metrics files (".pma").

Written from the file layout alone, with hashlib for name ids and zlib for
the bucket-ranges checksum, so that it can judge what the C++ writer left.
Usage: pma_reader.py FILE  -> prints the histograms as JSON.
"""
import hashlib
import json
import struct
import sys
import zlib

GLOBAL_COOKIE = 0x408305DC
BLOCK_COOKIE = 0xC8799269
QUEUE = 48
TYPE_HISTOGRAM = 0xF1645913
TYPE_RANGES = 0xBCEA225B
TYPE_COUNTS = 0x53215531
TYPE_SPARSE_SAMPLE = 0x8FE6A6A0
TYPE_NAMES = ["HISTOGRAM", "LINEAR_HISTOGRAM", "BOOLEAN_HISTOGRAM", "CUSTOM_HISTOGRAM",
              "SPARSE_HISTOGRAM"]


class FormatError(Exception):
    pass


def name_hash(name):
    return int.from_bytes(hashlib.md5(name).digest()[:8], "big")


def ranges_checksum(ranges):
    if not ranges:
        return 0
    data = struct.pack("<%di" % len(ranges), *ranges)
    start = ~len(ranges) & 0xFFFFFFFF
    return ~zlib.crc32(data, start) & 0xFFFFFFFF


class Segment:
    def __init__(self, data):
        if len(data) < 64:
            raise FormatError("shorter than a header")
        (cookie, size, page_size, version, self.id, self.name_ref, _pad, state, flags,
         self.freeptr, self.tail) = struct.unpack_from("<IIIIQIIB3xIII", data, 0)
        if cookie != GLOBAL_COOKIE:
            raise FormatError("cookie 0x%08X" % cookie)
        if version not in (2, 3) or size == 0 or size > len(data) or size % 8:
            raise FormatError("size %d version %d" % (size, version))
        if page_size == 0 or size % page_size:
            raise FormatError("page size %d" % page_size)
        self.data = data[:size]
        self.size = size
        self.page_size = page_size
        self.version = version
        self.state = state
        self.flags = flags
        qsize, qcookie, qtype, qnext = struct.unpack_from("<IIII", data, QUEUE)
        if (qsize, qcookie, qtype) != (16, 1, 0) or qnext == 0:
            raise FormatError("queue head %r" % ((qsize, qcookie, qtype, qnext),))
        if not 64 <= self.freeptr <= size:
            raise FormatError("free pointer %d" % self.freeptr)

    def block(self, ref, type_id=None, min_size=0):
        """(type, data bytes) of an allocated block, or None."""
        if ref % 8 or ref < 64 or ref + 16 + min_size > self.size:
            return None
        bsize, cookie, btype, _next = struct.unpack_from("<IIII", self.data, ref)
        if cookie != BLOCK_COOKIE or bsize < 16 + min_size or ref + bsize > self.size:
            return None
        if type_id is not None and btype != type_id:
            return None
        return btype, self.data[ref + 16:ref + bsize]

    def queued(self):
        """References in queue order; a loop or a bad link is an error."""
        refs, seen, ref = [], set(), QUEUE
        while True:
            nxt = struct.unpack_from("<I", self.data, ref + 12)[0]
            if nxt == QUEUE:
                return refs
            if nxt in seen or self.block(nxt) is None:
                raise FormatError("bad queue link %d after %d" % (nxt, ref))
            seen.add(nxt)
            refs.append(nxt)
            ref = nxt

    def name(self):
        found = self.block(self.name_ref, 0) if self.name_ref else None
        return found[1].split(b"\0", 1)[0].decode() if found else ""


def read_histograms(segment):
    queued = segment.queued()
    sparse = {}
    for ref in queued:
        btype, body = segment.block(ref)
        if btype == TYPE_SPARSE_SAMPLE:
            sid, value, count = struct.unpack_from("<Qii", body, 0)
            sparse.setdefault(sid, {})
            sparse[sid][value] = sparse[sid].get(value, 0) + count
    result = {}
    for ref in queued:
        btype, body = segment.block(ref)
        if btype != TYPE_HISTOGRAM:
            continue
        if len(body) < 88 or b"\0" not in body[80:]:
            raise FormatError("histogram record %d is malformed" % ref)
        (htype, flags, minimum, maximum, bucket_count, ranges_ref, checksum, counts_ref,
         sid, ssum, scount, single, lid, _lsum, _lcount, _lsingle) = struct.unpack_from(
             "<IiiiIIII QqiI QqiI", body, 0)
        raw_name = body[80:].split(b"\0", 1)[0]
        name = raw_name.decode()
        if htype >= len(TYPE_NAMES):
            raise FormatError("%s: type %d" % (name, htype))
        if sid != name_hash(raw_name):
            raise FormatError("%s: id 0x%016X is not the name's MD5" % (name, sid))
        if lid != sid + (1 if htype == 4 else 0):
            raise FormatError("%s: logged id 0x%016X" % (name, lid))
        entry = {"type": TYPE_NAMES[htype], "flags": flags, "sum": ssum,
                 "redundant_count": scount, "ref": ref}
        if htype == 4:
            entry["samples"] = {str(v): c for v, c in sorted(sparse.get(sid, {}).items()) if c}
        else:
            found = segment.block(ranges_ref, TYPE_RANGES, 4 * (bucket_count + 1))
            if found is None or not 2 <= bucket_count <= 0x3FFFFFFE:
                raise FormatError("%s: no ranges record" % name)
            ranges = list(struct.unpack_from("<%di" % (bucket_count + 1), found[1], 0))
            if ranges_checksum(ranges) != checksum:
                raise FormatError("%s: checksum 0x%08X, ranges give 0x%08X" %
                                  (name, checksum, ranges_checksum(ranges)))
            if ranges[1] != minimum or ranges[bucket_count - 1] != maximum:
                raise FormatError("%s: minimum/maximum differ from the ranges" % name)
            counts = [0] * bucket_count
            if counts_ref:
                found = segment.block(counts_ref, TYPE_COUNTS, 8 * bucket_count)
                if found is None:
                    raise FormatError("%s: bad counts record" % name)
                counts = list(struct.unpack_from("<%di" % bucket_count, found[1], 0))
            if single:
                bucket, count = single & 0xFFFF, single >> 16
                if bucket >= bucket_count:
                    raise FormatError("%s: single sample in bucket %d" % (name, bucket))
                counts[bucket] += count
            entry.update(minimum=minimum, maximum=maximum, bucket_count=bucket_count,
                         ranges=ranges,
                         samples={str(ranges[i]): c for i, c in enumerate(counts) if c})
        if name in result:
            raise FormatError("%s is queued twice" % name)
        result[name] = entry
    return result


def read_file(path):
    with open(path, "rb") as f:
        segment = Segment(f.read())
    return {"name": segment.name(), "id": segment.id, "size": segment.size,
            "page_size": segment.page_size, "version": segment.version,
            "memory_state": segment.state, "flags": segment.flags,
            "histograms": read_histograms(segment)}


if __name__ == "__main__":
    print(json.dumps(read_file(sys.argv[1]), indent=1, sort_keys=True))
