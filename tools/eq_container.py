#!/usr/bin/python3
"""Independent reader and writer of the EQ's state containers ("ZDEQST",
"ZDEQDV", "ZDEQPR"), written from the format alone with struct and zlib.

  eq_container.py dump FILE
      -> JSON: magic, versions, record count, whether the CRC matches, and the
         records (sound states: id -> value; nested containers dumped too)
  eq_container.py set FILE OUT ID VALUE
      -> OUT is FILE with the f64 record ID of its sound state (the top-level
         one, or record 1 of a preset/device) set to VALUE, CRC recomputed
"""
import json
import struct
import sys
import zlib

HEADER = struct.Struct("<8sHHIIHHII")


def crc(data):
    return zlib.crc32(data[:24] + b"\0\0\0\0" + data[28:]) & 0xFFFFFFFF


def records(data):
    magic, v1, v2, header, payload, count, zero, stored, reserved = HEADER.unpack_from(data, 0)
    out, at = [], 32
    for _ in range(count):
        rid, length = struct.unpack_from("<II", data, at)
        out.append((rid, data[at + 8 : at + 8 + length]))
        at += 8 + length
    info = {
        "magic": magic[:6].decode(),
        "pad": magic[6:].hex(),
        "versions": [v1, v2],
        "header": header,
        "payload_ok": payload == len(data) - 32,
        "count": count,
        "zero": zero,
        "reserved": reserved,
        "crc_ok": stored == crc(data),
        "consumed_all": at == len(data),
    }
    return info, out


def dump(data):
    info, recs = records(data)
    info["ids"] = [r for r, _ in recs]
    if info["magic"] == "ZDEQST":
        info["values"] = {str(r): struct.unpack("<d", d)[0] for r, d in recs if len(d) == 8 and r < 0x80000000}
    else:
        nested = {}
        for r, d in recs:
            if r in (1, 2) and d[:6] in (b"ZDEQST",):
                nested[str(r)] = dump(d)
            elif r == 2 and info["magic"] == "ZDEQPR":
                nested["name"] = d.decode("utf-8")
            elif r == 3 and info["magic"] == "ZDEQDV":
                nested["active"] = struct.unpack("<I", d)[0]
            elif r == 3:
                nested["identity"] = d.hex()
        info["nested"] = nested
    info["extensions"] = {str(r): d.hex() for r, d in recs if r >= 0x80000000}
    return info


def pack(magic, recs):
    body = b"".join(struct.pack("<II", r, len(d)) + d for r, d in recs)
    head = HEADER.pack(magic, 1, 1, 32, len(body), len(recs), 0, 0, 0)
    data = bytearray(head + body)
    struct.pack_into("<I", data, 24, crc(bytes(data)))
    return bytes(data)


def set_value(data, rid, value):
    info, recs = records(data)
    magic = data[:8]
    if info["magic"] == "ZDEQST":
        return pack(magic, [(r, struct.pack("<d", value) if r == rid else d) for r, d in recs])
    return pack(magic, [(r, set_value(d, rid, value) if r == 1 else d) for r, d in recs])


def main():
    if sys.argv[1] == "dump":
        print(json.dumps(dump(open(sys.argv[2], "rb").read())))
    elif sys.argv[1] == "set":
        data = open(sys.argv[2], "rb").read()
        open(sys.argv[3], "wb").write(set_value(data, int(sys.argv[4], 0), float(sys.argv[5])))
    else:
        sys.exit("unknown mode")


if __name__ == "__main__":
    main()
