#!/usr/bin/python3
"""Builds amp device-state ("ZAMPST") documents, valid and damaged, written
from the format description with struct and hashlib alone, so the C++ codec
is checked against a writer that shares no code with it.

  zampst_build.py cases OUTDIR    every variant + manifest.json (name, expected
                                  decoder status, hashlib SHA-256, fields)
  zampst_build.py corpus OUTDIR   a small seed corpus for the decoder fuzzer
"""
import hashlib
import json
import os
import struct
import sys

FORMAT_ID = b"studio.zendri.amp"
MIB = 1 << 20

# (id, default) in table order; the first 15 are the schema-1 parameters.
PARAMS = [
    (0x1001, 0.0), (0x1002, 0.0), (0x1003, 0.0),
    (0x2001, 0.0), (0x2002, -60.0), (0x2003, 2.0), (0x2004, 120.0),
    (0x3001, 0.0), (0x3002, 0.0), (0x3003, 0.0),
    (0x4001, 1.0),
    (0x5001, 0.0), (0x5002, 0.0), (0x5003, 0.0), (0x5004, 0.0),
    (0x6001, 0.0), (0x6002, 0.5), (0x6003, 1.0), (0x6004, 0.0),
]

OK, FUTURE, MALFORMED, TOO_LARGE, INVALID, UNSUPPORTED = range(6)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def text(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return u32(len(b)) + b


def empty_asset():
    return dict(location=0, sha256=bytes(32), bytes=0, sample_rate=0, channels=0, frames=0,
                copy_rights=0, name="", path="", source_path="", format="", attribution="",
                license="", permission="")


def asset(**kw):
    a = empty_asset()
    a.update(kw)
    return a


def asset_record(a, raw_texts=None):
    out = u32(a["location"]) + a["sha256"]
    out += u32(a["bytes"] & 0xFFFFFFFF) + u32(a["bytes"] >> 32)
    out += u32(a["sample_rate"]) + u32(a["channels"]) + u32(a["frames"]) + u32(a["copy_rights"])
    for key in ("name", "path", "source_path", "format", "attribution", "license", "permission"):
        out += (raw_texts or {}).get(key, text(a[key]))
    return out


def default_state():
    return dict(instance=bytes(range(1, 17)), preset_id="factory.clean", name="Clean",
                cabinet_provenance="", channel=2, quality=0, cabinet_origin=0,
                calibration_origin=0, collected=0, cabinet_explicit=0,
                values=[v for _, v in PARAMS], model=empty_asset(), ir=empty_asset())


def payload(s, schema=2, params=None, format_id=FORMAT_ID, raw_name=None, tail=b""):
    out = text(format_id) + s["instance"]
    out += text(s["preset_id"]) + (raw_name if raw_name is not None else text(s["name"]))
    out += text(s["cabinet_provenance"])
    for key in ("channel", "quality", "cabinet_origin", "calibration_origin", "collected",
                "cabinet_explicit"):
        out += u32(s[key])
    if params is None:
        count = 15 if schema == 1 else 19
        params = [(PARAMS[i][0], s["values"][i]) for i in range(count)]
    out += u32(len(params))
    for pid, value in params:
        out += u32(pid) + (value if isinstance(value, bytes) else struct.pack("<f", value))
    out += asset_record(s["model"]) + asset_record(s["ir"])
    return out + tail


def document(body, schema=2, length=None, magic=b"ZAMPST\x00\x01", digest=None):
    head = magic + u32(schema) + u32(len(body) if length is None else length)
    whole = head + body
    return whole + (digest if digest is not None else hashlib.sha256(whole).digest())


def padded_future(total, schema=3):
    """A correctly framed document of exactly `total` bytes."""
    return document(b"\xAB" * (total - 48), schema=schema)


def full_state():
    s = default_state()
    s.update(preset_id="user.00112233445566778899aabbccddeeff", name="Crème brûlée — 音",
             cabinet_provenance="Explicit gain group: Plexi", channel=0, quality=1,
             cabinet_origin=2, calibration_origin=1, collected=1, cabinet_explicit=1)
    s["values"] = [3.5, -6.0, 0.0, 1.0, -48.5, 0.25, 350.0, 1.5, -2.0, 12.0, 1.0, 1.0, -3.0,
                   1.0, 2.5, 0.3, 0.75, 0.2, 25.0]
    s["model"] = asset(location=1, sha256=hashlib.sha256(b"model").digest(), bytes=123456,
                       sample_rate=48000, channels=1, name="Plexi 5", path="models/plexi 5.nam",
                       format="NAM", attribution="Zendri", license="CC-BY", permission="yes",
                       copy_rights=3)
    s["ir"] = asset(location=3, sha256=hashlib.sha256(b"ir").digest(), bytes=4 * MIB,
                    sample_rate=96000, channels=2, frames=48000, name="4x12",
                    path="/home/user/IRs/4x12 V30.wav", source_path="/media/old/4x12.wav",
                    format="WAV IR", copy_rights=2)
    return s


def fields(s, schema):
    values = s["values"][:] if schema == 2 else s["values"][:15] + [v for _, v in PARAMS[15:]]
    def a(x):
        d = dict(x)
        d["sha256"] = x["sha256"].hex()
        return d
    return dict(instance=s["instance"].hex(), preset_id=s["preset_id"], name=s["name"],
                cabinet_provenance=s["cabinet_provenance"], channel=s["channel"],
                quality=s["quality"], cabinet_origin=s["cabinet_origin"],
                calibration_origin=s["calibration_origin"], collected=s["collected"],
                cabinet_explicit=s["cabinet_explicit"],
                values=[struct.unpack("<f", struct.pack("<f", v))[0] for v in values],
                model=a(s["model"]), ir=a(s["ir"]))


def cases():
    """Yields (name, bytes, expected status, decoded fields or None)."""
    full = full_state()
    yield "valid_full", document(payload(full)), OK, fields(full, 2)
    one = full_state()
    yield "valid_schema1", document(payload(one, schema=1), schema=1), OK, fields(one, 1)
    plain = default_state()
    yield "valid_default", document(payload(plain)), OK, fields(plain, 2)
    shuffled = list(reversed([(PARAMS[i][0], full["values"][i]) for i in range(19)]))
    yield "valid_params_reversed", document(payload(full, params=shuffled)), OK, fields(full, 2)
    big = full_state()
    big["cabinet_provenance"] = "é" * 1024  # 2048 bytes, the limit
    yield "valid_long_text", document(payload(big)), OK, fields(big, 2)

    yield "future_schema3", document(b"anything at all", schema=3), FUTURE, None
    yield "future_schema_max", document(b"", schema=0xFFFFFFFF), FUTURE, None
    yield "future_1mib_plus_1", padded_future(MIB + 1), FUTURE, None
    yield "future_8mib", padded_future(8 * MIB), FUTURE, None
    yield "too_large_8mib_plus_1", padded_future(8 * MIB + 1), TOO_LARGE, None
    yield "too_large_schema2_1mib_plus_1", padded_future(MIB + 1, schema=2), TOO_LARGE, None

    good = payload(default_state())
    yield "short_47", b"ZAMPST\x00\x01" + bytes(39), MALFORMED, None
    yield "header_only_48", document(b""), MALFORMED, None
    yield "bad_magic", document(good, magic=b"ZAMPSU\x00\x01"), MALFORMED, None
    yield "bad_version_byte", document(good, magic=b"ZAMPST\x00\x02"), MALFORMED, None
    yield "length_too_small", document(good, length=len(good) - 1), MALFORMED, None
    yield "length_wraps", document(good, length=0xFFFFFFF0), MALFORMED, None
    yield "bad_digest", document(good, digest=bytes(32)), MALFORMED, None
    yield "schema0", document(good, schema=0), UNSUPPORTED, None

    s = default_state()
    yield "trailing_byte", document(payload(s, tail=b"\x00")), INVALID, None
    yield "ir_missing_byte", document(payload(s)[:-1]), MALFORMED, None
    dup = [(PARAMS[i][0], v) for i, (_, v) in enumerate(PARAMS)]
    dup[18] = (0x1001, 0.0)
    yield "duplicate_param", document(payload(s, params=dup)), MALFORMED, None
    reverb_in_one = [(p, v) for p, v in PARAMS[:14]] + [(0x6001, 0.0)]
    yield "reverb_id_in_schema1", document(payload(s, schema=1, params=reverb_in_one), schema=1), MALFORMED, None
    yield "param_count_18", document(payload(s, params=PARAMS[:18])), MALFORMED, None
    yield "unknown_param_id", document(payload(s, params=PARAMS[:18] + [(0x7001, 0.0)])), MALFORMED, None
    yield "group0_param_id", document(payload(s, params=PARAMS[:18] + [(0x0001, 0.0)])), MALFORMED, None
    e2 = default_state(); e2["cabinet_explicit"] = 2
    yield "cabinet_explicit_2", document(payload(e2)), MALFORMED, None
    yield "wrong_format_id", document(payload(s, format_id=b"studio.zendri.eq")), MALFORMED, None
    yield "format_id_65", document(payload(s, format_id=b"x" * 65)), MALFORMED, None
    yield "text_length_huge", document(payload(s, raw_name=u32(0xFFFFFFFF) + b"abc")), MALFORMED, None
    yield "text_over_limit", document(payload(s, raw_name=text(b"n" * 513))), MALFORMED, None
    yield "utf8_overlong", document(payload(s, raw_name=text(b"\xC0\xAF"))), MALFORMED, None
    yield "utf8_surrogate", document(payload(s, raw_name=text(b"\xED\xA0\x80"))), MALFORMED, None
    yield "utf8_truncated", document(payload(s, raw_name=text(b"ab\xE2\x82"))), MALFORMED, None
    yield "text_with_nul", document(payload(s, raw_name=text(b"a\x00b"))), MALFORMED, None

    z = default_state(); z["instance"] = bytes(16)
    yield "zero_instance", document(payload(z)), INVALID, None
    r = default_state(); r["values"][0] = 30.0
    yield "value_out_of_range", document(payload(r)), INVALID, None
    nan = [(p, v) for p, v in PARAMS]; nan[4] = (0x2002, b"\x00\x00\xC0\x7F")
    yield "value_nan", document(payload(s, params=nan)), INVALID, None
    t = default_state(); t["values"][2] = 0.5
    yield "switch_half", document(payload(t)), INVALID, None
    c = default_state(); c["channel"] = 3
    yield "channel_3", document(payload(c)), INVALID, None
    a0 = default_state(); a0["ir"] = asset(name="ghost")
    yield "location0_with_name", document(payload(a0)), INVALID, None
    for label, path in (("dotdot", "models/../x.nam"), ("leading_slash", "/x.nam"),
                        ("double_slash", "models//x.nam"), ("backslash", "models\\x.nam"),
                        ("colon", "c:x.nam"), ("trailing_slash", "models/")):
        m = full_state(); m["model"]["location"] = 2; m["model"]["path"] = path
        yield "project_path_" + label, document(payload(m)), INVALID, None
    m = full_state(); m["model"]["bytes"] = 8 * MIB + 1
    yield "model_8mib_plus_1", document(payload(m)), INVALID, None
    m = full_state(); m["model"]["bytes"] = (1 << 32) + 1
    yield "model_bytes_high_half", document(payload(m)), INVALID, None
    m = full_state(); m["ir"]["bytes"] = 4 * MIB + 1
    yield "ir_4mib_plus_1", document(payload(m)), INVALID, None
    m = full_state(); m["model"]["bytes"] = 0
    yield "model_bytes_0", document(payload(m)), INVALID, None
    m = full_state(); m["model"]["format"] = ""
    yield "model_no_format", document(payload(m)), INVALID, None


def write_cases(out):
    os.makedirs(out, exist_ok=True)
    manifest = []
    for name, data, status, decoded in cases():
        with open(os.path.join(out, name + ".zampst"), "wb") as f:
            f.write(data)
        manifest.append(dict(name=name, status=status, size=len(data),
                             sha256=hashlib.sha256(data).hexdigest(), fields=decoded))
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)


def write_corpus(out):
    os.makedirs(out, exist_ok=True)
    for name, data, _, _ in cases():
        if len(data) <= 64 * 1024:
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("cases", "corpus"):
        sys.exit(__doc__)
    (write_cases if sys.argv[1] == "cases" else write_corpus)(sys.argv[2])
