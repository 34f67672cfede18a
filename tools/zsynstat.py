#!/usr/bin/python3
"""Reader and writer of synth state blobs (ZSYNSTAT), written apart from the
C++ codec with only struct and zlib, so that the tests can check the two
against each other.

    zsynstat.py repack-device IN OUT   parse a device blob, reverse its record
        order, move the first learn link to the end, append one extension chunk
        (0x8001, "abcd") and write it again
    zsynstat.py corpus FOLDER          write fuzz seeds
    zsynstat.py personal FOLDER        write a folder of personal sound files
        (.zsp): good ones (one with its records in reverse order), a factory
        sound, two files sharing one identity, one with a built-in sound's
        identity, a damaged one and a file that is no sound
"""
import struct
import sys
import zlib

MAGIC = b"ZSYNSTAT"
MAX_BLOB = 65536

# (id, key, default) of the 78 synth parameters, in row order.
PARAMETERS = [
    (1, "output.level", -12),
    (2, "output.pan", 0),
    (16, "voice.mode", 0),
    (17, "voice.glide_ms", 0),
    (256, "osc1.enabled", 1),
    (257, "osc1.mode", 1),
    (258, "osc1.position", 0),
    (259, "osc1.coarse", 0),
    (260, "osc1.fine", 0),
    (261, "osc1.level", 0),
    (262, "osc1.unison", 1),
    (263, "osc1.spread", 0),
    (264, "osc1.width", 0),
    (265, "osc1.phase", 0),
    (266, "osc1.phase_mode", 0),
    (512, "osc2.enabled", 0),
    (513, "osc2.mode", 1),
    (514, "osc2.position", 1),
    (515, "osc2.coarse", 0),
    (516, "osc2.fine", 0),
    (517, "osc2.level", -6),
    (518, "osc2.unison", 1),
    (519, "osc2.spread", 0),
    (520, "osc2.width", 0),
    (521, "osc2.phase", 0),
    (522, "osc2.phase_mode", 0),
    (768, "sub.enabled", 0),
    (769, "sub.level", -12),
    (770, "sub.octave", -1),
    (784, "noise.enabled", 0),
    (785, "noise.level", -18),
    (1024, "filter.enabled", 1),
    (1025, "filter.mode", 0),
    (1026, "filter.cutoff", 6000),
    (1027, "filter.q", 0.7071067811865476),
    (1028, "filter.key_track", 0),
    (1280, "amp.attack", 5),
    (1281, "amp.decay", 200),
    (1282, "amp.sustain", 0.7),
    (1283, "amp.release", 250),
    (1284, "amp.velocity", 1),
    (1296, "env.attack", 10),
    (1297, "env.decay", 200),
    (1298, "env.sustain", 0),
    (1299, "env.release", 250),
    (1536, "lfo1.enabled", 1),
    (1537, "lfo1.shape", 0),
    (1538, "lfo1.rate", 2),
    (1539, "lfo1.sync", 0),
    (1540, "lfo1.division", 2),
    (1541, "lfo1.retrigger", 1),
    (1542, "lfo1.depth", 0),
    (1552, "lfo2.enabled", 0),
    (1553, "lfo2.shape", 0),
    (1554, "lfo2.rate", 0.5),
    (1555, "lfo2.sync", 0),
    (1556, "lfo2.division", 2),
    (1557, "lfo2.retrigger", 1),
    (1558, "lfo2.depth", 0),
    (1792, "reverb.amount", 0),
    (1793, "reverb.decay", 0.5),
    (1794, "reverb.tone", 1),
    (1795, "reverb.predelay", 0),
    (2048, "sequence.enabled", 0),
    (2049, "sequence.hold", 0),
    (2050, "sequence.length", 16),
    (2051, "sequence.division", 2),
    (2052, "sequence.swing", 0),
    (2053, "sequence.fallback_bpm", 120),
    (2304, "macro.1", 0),
    (2305, "macro.2", 0),
    (2306, "macro.3", 0),
    (2307, "macro.4", 0),
    (2560, "ducking.enabled", 0),
    (2561, "ducking.amount", 6),
    (2562, "ducking.recovery", 180),
    (2563, "ducking.attack", 3),
    (2564, "ducking.sensitivity", -30),
]
DUCKING_ROWS = 5


class FormatError(Exception):
    pass


def need(condition, what):
    if not condition:
        raise FormatError(what)


# ---- writing ---------------------------------------------------------------

def text(value):
    value = value.encode() if isinstance(value, str) else value
    return struct.pack("<H", len(value)) + value


def record(tag, content, flags=0):
    return struct.pack("<HHI", tag, flags, len(content)) + content


def envelope(kind, payload, fmt=1, reserved=0):
    return MAGIC + struct.pack("<HHIII", fmt, kind, len(payload), zlib.crc32(payload), reserved) + payload


def init_patch():
    return {
        "origin": 0, "revision": 1, "id": b"studio.zendri.synth.init", "name": b"Init", "category": b"Init",
        "values": [float(d) for _, _, d in PARAMETERS],
        "routes": [(0, 1026, 0.5, 1), (1, 1542, 1.0, 1), (2, 1280, 0.5, 1), (3, 1283, 0.5, 1), (6, 1026, 0.15, 1)],
        "steps": [(1, 0, 100, 0.5)] * 16,
        "labels": [b"Brightness", b"Movement", b"Attack", b"Release"],
        "bank": b"studio.zendri.synth.bank.v1", "seed": 1, "chunks": b"",
    }


def patch_records(p):
    short = all(p["values"][i] == PARAMETERS[i][2] for i in range(78 - DUCKING_ROWS, 78))
    count = 78 - DUCKING_ROWS if short else 78
    params = struct.pack("<I", count) + b"".join(
        struct.pack("<Id", PARAMETERS[i][0], p["values"][i]) for i in range(count))
    routes = struct.pack("<I", len(p["routes"])) + b"".join(struct.pack("<IIdI", *r) for r in p["routes"])
    steps = b"".join(struct.pack("<IiId", *s) for s in p["steps"])
    return [
        record(1, struct.pack("<II", p["origin"], p["revision"]) + text(p["id"]) + text(p["name"]) + text(p["category"])),
        record(2, params),
        record(3, routes),
        record(4, steps),
        record(5, b"".join(text(label) for label in p["labels"])),
        record(6, text(p["bank"]) + struct.pack("<Q", p["seed"])),
    ]


def pack_patch(p, order=None):
    recs = patch_records(p)
    if order is not None:
        recs = [recs[i] for i in order]
    return envelope(1, b"".join(recs) + p["chunks"])


def pack_device(d, order=None):
    links = struct.pack("<I", len(d["links"])) + b"".join(
        text(l["source_id"]) + text(l["port_id"]) +
        struct.pack("<7I2d3I", *l["words"], l["minimum"], l["maximum"], *l["flags"]) for l in d["links"])
    e = d["expression"]
    recs = [
        record(16, d["patch"]),
        record(17, text(d["identity"])),
        record(18, links),
        record(19, struct.pack("<3I4d", *e)),
    ]
    if order is not None:
        recs = [recs[i] for i in order]
    return envelope(2, b"".join(recs) + d["chunks"])


# ---- reading ---------------------------------------------------------------

class Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        need(self.pos + size <= len(self.data), "short record")
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return values

    def text(self, limit):
        (n,) = self.take("<H")
        need(1 <= n <= limit and self.pos + n <= len(self.data), "text length")
        value = self.data[self.pos:self.pos + n]
        need(b"\0" not in value, "NUL in text")
        self.pos += n
        return value

    def done(self):
        need(self.pos == len(self.data), "bytes left over")


def parse(blob, kind):
    """Checks the envelope and returns its records as (tag, flags, content)."""
    need(len(blob) <= MAX_BLOB, "too large")
    need(len(blob) >= 24 and blob[:8] == MAGIC, "magic")
    fmt, k, length, crc, reserved = struct.unpack_from("<HHIII", blob, 8)
    need(fmt == 1 and k == kind and reserved == 0, "header")
    need(length == len(blob) - 24, "length")
    payload = blob[24:]
    need(zlib.crc32(payload) == crc, "crc")
    recs, pos = [], 0
    while pos < len(payload):
        need(pos + 8 <= len(payload), "record header")
        tag, flags, n = struct.unpack_from("<HHI", payload, pos)
        need(pos + 8 + n <= len(payload), "record length")
        recs.append((tag, flags, payload[pos + 8:pos + 8 + n]))
        pos += 8 + n
    need(len(recs) <= 64, "records")
    return recs


def core_records(blob, kind, tags, into):
    """Yields (tag, cursor) for each core record, once per tag; keeps the
    extension chunks in into["chunks"] and checks that no core tag is missing."""
    into["chunks"] = b""
    seen = set()
    for tag, flags, content in parse(blob, kind):
        if tag & 0x8000:
            need(flags == 1, "chunk version")
            into["chunks"] += record(tag, content, flags)
            continue
        need(tag in tags and flags == 0 and tag not in seen, "core record")
        seen.add(tag)
        c = Cursor(content)
        yield tag, c
        c.done()
    need(seen == set(tags), "missing record")


def parse_patch(blob):
    p = {}
    for tag, c in core_records(blob, 1, range(1, 7), p):
        if tag == 1:
            p["origin"], p["revision"] = c.take("<II")
            p["id"], p["name"], p["category"] = c.text(64), c.text(96), c.text(32)
        elif tag == 2:
            (count,) = c.take("<I")
            need(count in (73, 78), "parameter count")
            values = [float(d) for _, _, d in PARAMETERS]
            for i in range(count):
                pid, values[i] = c.take("<Id")
                need(pid == PARAMETERS[i][0], "parameter id")
            p["values"], p["parameter_count"] = values, count
        elif tag == 3:
            (count,) = c.take("<I")
            need(count <= 16, "route count")
            p["routes"] = [c.take("<IIdI") for _ in range(count)]
        elif tag == 4:
            p["steps"] = [c.take("<IiId") for _ in range(16)]
        elif tag == 5:
            p["labels"] = [c.text(32) for _ in range(4)]
        elif tag == 6:
            p["bank"] = c.text(64)
            (p["seed"],) = c.take("<Q")
    return p


def parse_device(blob):
    d = {}
    for tag, c in core_records(blob, 2, range(16, 20), d):
        if tag == 16:
            d["patch"] = parse_patch(c.data)
            c.pos = len(c.data)
        elif tag == 17:
            d["identity"] = c.text(36)
        elif tag == 18:
            (count,) = c.take("<I")
            need(count <= 64, "link count")
            d["links"] = []
            for _ in range(count):
                link = {"source_id": c.text(64), "port_id": c.text(64)}
                values = c.take("<7I2d3I")
                link["words"], link["minimum"], link["maximum"] = values[:7], values[7], values[8]
                link["flags"] = values[9:]
                need(all(f in (0, 1) for f in link["flags"]), "flag word")
                d["links"].append(link)
        elif tag == 19:
            d["expression"] = c.take("<3I4d")
    return d


def repack_device(src, dst):
    with open(src, "rb") as f:
        d = parse_device(f.read())
    d["patch"] = pack_patch(d["patch"], order=[5, 4, 3, 2, 1, 0])
    d["links"] = d["links"][1:] + d["links"][:1]
    d["chunks"] += record(0x8001, b"abcd", 1)
    with open(dst, "wb") as f:
        f.write(pack_device(d, order=[3, 2, 1, 0]))


def write_corpus(folder):
    import os
    os.makedirs(folder, exist_ok=True)
    p = init_patch()
    seeds = {"init_patch": pack_patch(p)}
    p2 = dict(p, values=list(p["values"]), chunks=record(0x8001, b"abcd", 1))
    p2["values"][73] = 1.0
    seeds["full_parameters_chunk"] = pack_patch(p2, order=[3, 1, 0, 5, 2, 4])
    link = {"source_id": b"alsa:20", "port_id": b"port_0", "words": (1, 0, 0, 0, 20, 1026, 0),
            "minimum": 0.0, "maximum": 1.0, "flags": (0, 1, 0)}
    seeds["device"] = pack_device({"patch": pack_patch(p), "identity": b"0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
                                   "links": [link], "expression": (2, 15, 0, 2.0, 2.0, 2.0, 48.0),
                                   "chunks": record(0x8002, b"", 1)})
    for name, blob in seeds.items():
        with open(os.path.join(folder, name + ".zsyn"), "wb") as f:
            f.write(blob)


def personal_sound(identity, name, origin=2, category=b"Keys", cutoff=6000.0):
    p = init_patch()
    p.update(origin=origin, revision=1, id=identity, name=name, category=category,
             bank=b"studio.zendri.synth.bank.v3", values=list(p["values"]))
    p["values"][33] = cutoff  # filter.cutoff
    return p


def write_personal(folder):
    import os
    os.makedirs(folder, exist_ok=True)
    files = {
        "alpha.zsp": pack_patch(personal_sound(b"user.0000000a-00000000-00000000-00000001", b"Alpha", cutoff=900.0),
                                order=[5, 4, 3, 2, 1, 0]),
        "bravo.zsp": pack_patch(personal_sound(b"user.0000000b-00000000-00000000-00000002", b"Bravo")),
        "factory.zsp": pack_patch(personal_sound(b"studio.zendri.synth.factory.copy", b"Factory", origin=1)),
        "twin-1.zsp": pack_patch(personal_sound(b"user.twin", b"Twin one")),
        "twin-2.zsp": pack_patch(personal_sound(b"user.twin", b"Twin two")),
        "builtin.zsp": pack_patch(personal_sound(b"studio.zendri.synth.init", b"Shadow")),
        "notes.txt": b"not a sound",
    }
    damaged = bytearray(pack_patch(personal_sound(b"user.damaged", b"Damaged")))
    damaged[40] ^= 0xFF
    files["damaged.zsp"] = bytes(damaged)
    for name, blob in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "repack-device":
        repack_device(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "corpus":
        write_corpus(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "personal":
        write_personal(sys.argv[2])
    else:
        sys.exit(__doc__)
