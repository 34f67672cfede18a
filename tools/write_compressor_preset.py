#!/usr/bin/python3
"""Writes a compressor preset file (".zcmp", a ZCMP container) from Python's
struct module alone, as an independent writer for the tests.

usage: write_compressor_preset.py OUT [--set ID=VALUE ...] [--lookahead MS]
                               [--extension ID=HEX] [--version N] [--damage KIND]
       write_compressor_preset.py --batch   (one argument list per line on stdin)
Unset parameters keep the catalogue defaults. --damage: "check" corrupts the
check value, "truncate" cuts the last byte, "magic" changes the magic.
"""
import argparse
import shlex
import struct
import sys

DEFAULTS = [0, 0, 2, 0, 10, 100, 0, 60, 0, 1, 0, 0, 20, 0, 0, 0, 0, 0, 1, 0]


def fnv1a32(data: bytes) -> int:
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def container(values, lookahead, extensions, version=1):
    records = [(i + 1, struct.pack("<d", v)) for i, v in enumerate(values)]
    records.append((0x10000, struct.pack("<d", lookahead)))
    records += extensions
    payload = b"".join(struct.pack("<II", rid, len(data)) + data for rid, data in records)
    header = b"ZCMP" + struct.pack("<IIIII", version, 0, len(records), len(payload), fnv1a32(payload))
    return header + payload


def write(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--set", action="append", default=[])
    ap.add_argument("--lookahead", type=float, default=0.0)
    ap.add_argument("--extension", action="append", default=[])
    ap.add_argument("--version", type=int, default=1)
    ap.add_argument("--damage", choices=["check", "truncate", "magic"])
    a = ap.parse_args(argv)
    values = list(map(float, DEFAULTS))
    for item in a.set:
        k, v = item.split("=")
        values[int(k) - 1] = float(v)
    extensions = []
    for item in a.extension:
        k, v = item.split("=")
        extensions.append((int(k, 0), bytes.fromhex(v)))
    data = bytearray(container(values, a.lookahead, extensions, a.version))
    if a.damage == "check":
        data[20] ^= 0xFF
    elif a.damage == "truncate":
        data = data[:-1]
    elif a.damage == "magic":
        data[0:4] = b"ZCMQ"
    with open(a.out, "wb") as f:
        f.write(data)


def main():
    if sys.argv[1:] == ["--batch"]:
        for line in sys.stdin:
            if line.strip():
                write(shlex.split(line))
    else:
        write(sys.argv[1:])


if __name__ == "__main__":
    main()
