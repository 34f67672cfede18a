#!/usr/bin/python3
"""Reads and writes ZABANK01 sound banks, and builds the amp's factory bank.

A bank is a header ("ZABANK01", u32 total size, u32 entry count), a table of
entries (u32 name length, u32 data offset, u32 stored size, u32 uncompressed
size, 32-byte SHA-256 of the uncompressed bytes, the name) sorted by name,
then the zlib streams of the entries back to back. All integers little-endian.
This module is written from that description alone, with Python's struct,
zlib and hashlib, so that it can check the library's reader independently.

Commands:
  zabank.py pack -o BANK [--level N] NAME=FILE ...   write a bank
  zabank.py list BANK                                 names, sizes, digests
  zabank.py extract BANK NAME -o FILE                 one entry, verified
  zabank.py factory -o BANK                           build the factory bank
  zabank.py model FAMILY -o FILE [--seed N]           one model of an admitted family
"""
import argparse
import hashlib
import json
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_nam_model  # noqa: E402

MAGIC = b"ZABANK01"


def write_bank(entries, level=9):
    """entries: {name: bytes}. Returns the bank's bytes."""
    names = sorted(entries, key=lambda n: n.encode())
    stored = [zlib.compress(entries[n], level) for n in names]
    table_size = 16 + sum(48 + len(n.encode()) for n in names)
    table = b""
    offset = table_size
    for name, data in zip(names, stored):
        raw = entries[name]
        encoded = name.encode()
        table += struct.pack("<IIII", len(encoded), offset, len(data), len(raw))
        table += hashlib.sha256(raw).digest() + encoded
        offset += len(data)
    header = MAGIC + struct.pack("<II", offset, len(names))
    return header + table + b"".join(stored)


def read_bank(bank):
    """Returns [(name, offset, stored, size, digest)], raising ValueError on any fault."""
    if len(bank) < 64 or bank[:8] != MAGIC:
        raise ValueError("bad header")
    total, count = struct.unpack_from("<II", bank, 8)
    if total != len(bank) or not 1 <= count <= 4096:
        raise ValueError("bad header fields")
    pos, out = 16, []
    for _ in range(count):
        length, offset, stored, size = struct.unpack_from("<IIII", bank, pos)
        digest = bank[pos + 16:pos + 48]
        name = bank[pos + 48:pos + 48 + length].decode("ascii")
        out.append((name, offset, stored, size, digest))
        pos += 48 + length
    expected = pos
    for i, (name, offset, stored, size, _) in enumerate(out):
        if offset != expected or (i and not out[i - 1][0].encode() < name.encode()):
            raise ValueError("bad table at " + name)
        expected = offset + stored
    if expected != total:
        raise ValueError("data does not end the bank")
    return out


def extract(bank, name):
    for entry_name, offset, stored, size, digest in read_bank(bank):
        if entry_name == name:
            data = zlib.decompress(bank[offset:offset + stored])
            if len(data) != size or hashlib.sha256(data).digest() != digest:
                raise ValueError("entry does not verify")
            return data
    raise KeyError(name)


# ---- Factory content --------------------------------------------------------

A2_KERNELS = [6] * 14 + [15, 15] + [6] * 7
A2_DILATIONS = [1, 3, 7, 17, 41, 101, 239] * 2 + [1, 13] + [1, 3, 7, 17, 41, 101, 239]
FILMS = ("conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
         "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film")


def a1_config(head_scale=0.02):
    dil = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512]
    first = {"input_size": 1, "condition_size": 1, "head_size": 8, "channels": 16, "kernel_size": 3,
             "dilations": dil, "activation": "Tanh", "gated": False, "head_bias": False}
    second = dict(first, input_size=16, head_size=1, channels=8, head_bias=True)
    return {"layers": [first, second], "head": None, "head_scale": head_scale}


def a2_config(channels, head_scale=0.02):
    layer = {"input_size": 1, "condition_size": 1, "channels": channels, "bottleneck": channels,
             "kernel_sizes": A2_KERNELS, "dilations": A2_DILATIONS,
             "activation": [{"type": "LeakyReLU", "negative_slope": 0.01}] * 23,
             "gating_mode": ["none"] * 23, "secondary_activation": [None] * 23,
             "head": {"out_channels": 1, "kernel_size": 16, "bias": True},
             "head1x1": {"active": False, "out_channels": 1, "groups": 1},
             "layer1x1": {"active": True, "groups": 1}, "groups_input": 1, "groups_input_mixin": 1}
    for film in FILMS:
        layer[film] = {"active": False, "shift": True, "groups": 1}
    return {"layers": [layer], "head": None, "head_scale": head_scale}


FAMILIES = {
    "a1_standard": ("WaveNet", lambda: a1_config(), 13802),
    "a2_full": ("WaveNet", lambda: a2_config(8), 12146),
    "a2_lite": ("WaveNet", lambda: a2_config(3), 1871),
    "lstm_1x16": ("LSTM", lambda: {"input_size": 1, "hidden_size": 16, "num_layers": 1}, 1201),
}


def family_of(model):
    """The admitted family whose configuration a model file (its parsed JSON) has; None for another."""
    for family, (architecture, config, _) in FAMILIES.items():
        expected = config()
        if model.get("architecture") == architecture and isinstance(model.get("config"), dict):
            given = dict(model["config"])
            if "head_scale" in expected:
                expected["head_scale"] = given.get("head_scale")
            if given == expected:
                return family
    return None


def write_model(family, path, seed=1, scale=0.05, extra=()):
    architecture, config, count = FAMILIES[family]
    args = ["-o", path, "--architecture", architecture, "--config", json.dumps(config()),
            "--weight-count", str(count), "--sample-rate", "48000", "--seed", str(seed),
            "--weight-scale", str(scale), "--metadata", json.dumps({"loudness": -18.0})] + list(extra)
    make_nam_model.main(args)


PARAMETER_KEYS = ["input_db", "output_db", "bypass", "gate_enabled", "gate_threshold_db", "gate_attack_ms",
                  "gate_release_ms", "bass_db", "mid_db", "treble_db", "cabinet_enabled", "calibration_enabled",
                  "calibration_db", "normalization_enabled", "normalization_db", "reverb_amount",
                  "reverb_decay", "reverb_tone", "reverb_predelay_ms"]
DEFAULTS = [0, 0, 0, 0, -60, 2, 120, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0.5, 1, 0]

# 58 models: 14 amps captured at three gain settings, the same 14 at lite
# quality, and the older and smaller families for the rest; the families the
# plan names are the ones each capture was first trained in, a model file's
# own configuration says which it has now (a sound whose capture a family could
# not match is trained again in another). Their trained files and the five
# cabinets are in tools/amp_factory/ (tools/amp_factory.py trains them on its
# reference amp stages).
MODEL_PLAN = ([("a2_full", g) for g in range(42)] + [("a2_lite", g) for g in range(8)]
              + [("a1_standard", g) for g in range(4)] + [("lstm_1x16", g) for g in range(4)])
CORE_SOUNDS = [("factory.clean", "Clean"), ("factory.crunch", "Crunch"), ("factory.overdrive", "Overdrive"),
               ("factory.lead", "Lead"), ("factory.metal", "Metal"), ("factory.bass", "Bass")]
# The model each core sound plays: factory amp 1 at gain 10, 50 and 90, amp 2
# at 50 and 90, the bass amp (amp 3) at 10.
CORE_MODELS = [0, 1, 2, 4, 5, 6]
IR_PLAN = [(0.05, 5000), (0.08, 6500), (0.12, 4200), (0.2, 8000), (0.3, 3500)]
CONTENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "amp_factory")


def asset(kind, name, data, title):
    return {"kind": kind, "path": name, "sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data),
            "name": title, "copy_rights": 1, "attribution": "Zendri Studio",
            "license": "Zendri Studio factory content", "permission": "Use inside Zendri Studio only"}


def factory_entries():
    entries, assets, models, irs = {}, [], [], []
    for i in range(len(MODEL_PLAN)):
        with open(os.path.join(CONTENT, "model%02d.nam" % i), "rb") as f:
            data = f.read()
        family = family_of(json.loads(data))
        name = "models/%s.nam" % hashlib.sha256(data).hexdigest()
        entries[name] = data
        models.append((family, data))
        assets.append(asset("model", name, data, "Factory %s %d" % (family, i + 1)))
    for i in range(len(IR_PLAN)):
        with open(os.path.join(CONTENT, "cabinet%d.wav" % i), "rb") as f:
            data = f.read()
        name = "irs/%s.wav" % hashlib.sha256(data).hexdigest()
        entries[name] = data
        irs.append(data)
        assets.append(asset("ir", name, data, "Factory cabinet %d" % (i + 1)))

    digest = lambda data: hashlib.sha256(data).hexdigest()  # noqa: E731
    groups = []
    for amp in range(14):
        captures = [{"value": value, "sha256": digest(models[amp * 3 + k][1])}
                    for k, value in enumerate((10.0, 50.0, 90.0))]
        groups.append({"id": "factory.amp-%02d" % (amp + 1), "name": "Factory amp %d" % (amp + 1),
                       "cabinet": 2, "captures": captures})
    # The six core sounds lead; every other model is a sound of its own. A plain
    # model file plays at full quality only (lite selects a submodel of a
    # slimmable container). Each sound plays at the parameters' defaults: its
    # stage carries its gain and tone.
    order = CORE_MODELS + [i for i in range(len(models)) if i not in CORE_MODELS]
    presets = []
    for n, i in enumerate(order):
        ident, title = CORE_SOUNDS[n] if n < len(CORE_SOUNDS) else ("factory.sound-%02d" % (i + 1),
                                                                    "Factory sound %d" % (i + 1))
        presets.append({"id": ident, "name": title,
                        "model": "model:" + digest(models[i][1]), "ir": "ir:" + digest(irs[i % len(irs)]),
                        "values": dict(zip(PARAMETER_KEYS, DEFAULTS)), "channel": 2, "quality": "full",
                        "cabinet_origin": 2, "calibration_origin": 0,
                        "cabinet_provenance": "Zendri Studio factory cabinet %d" % (i % len(irs) + 1)})
    entries["catalog.json"] = json.dumps({"version": 1, "assets": assets, "gain_groups": groups},
                                         indent=1).encode()
    entries["factory.json"] = json.dumps({"version": 1, "presets": presets}, indent=1).encode()
    return entries


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pack")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--level", type=int, default=9)
    p.add_argument("items", nargs="+")
    p = sub.add_parser("list")
    p.add_argument("bank")
    p = sub.add_parser("extract")
    p.add_argument("bank")
    p.add_argument("name")
    p.add_argument("-o", "--output", required=True)
    p = sub.add_parser("factory")
    p.add_argument("-o", "--output", required=True)
    p = sub.add_parser("model")
    p.add_argument("family", choices=sorted(FAMILIES))
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--scale", type=float, default=0.05)
    p.add_argument("extra", nargs="*", help="further make_nam_model.py options (after --)")
    args = ap.parse_args(argv)

    if args.command == "pack":
        entries = {}
        for item in args.items:
            name, _, path = item.partition("=")
            entries[name] = open(path, "rb").read()
        bank = write_bank(entries, args.level)
    elif args.command == "list":
        bank = open(args.bank, "rb").read()
        for name, _, stored, size, digest in read_bank(bank):
            print(name, stored, size, digest.hex())
        return 0
    elif args.command == "extract":
        with open(args.output, "wb") as f:
            f.write(extract(open(args.bank, "rb").read(), args.name))
        return 0
    elif args.command == "model":
        write_model(args.family, args.output, args.seed, args.scale, args.extra)
        return 0
    else:
        bank = write_bank(factory_entries())
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(bank)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
