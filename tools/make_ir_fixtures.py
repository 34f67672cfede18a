#!/usr/bin/python3
"""Writes WAV impulse responses for the IR loader's tests into DIR.

Well-formed files come from independent writers: sox (PCM 16, 24- and 32-bit
integer in the extensible format, float 32 with its short format chunk and
fact chunk) and Python's wave module. Malformed and unusual files are built
byte by byte with struct. DIR/manifest.json lists every file with either the
expected result (rate, channels, samples channel by channel) or the reason
the loader must give for refusing it.

Usage: make_ir_fixtures.py DIR
"""
import json
import os
import random
import struct
import subprocess
import sys
import wave

SUBTYPE_SUFFIX = bytes([0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def chunk(cid, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return cid + struct.pack("<I", len(payload)) + payload + pad


def fmt_plain(tag, channels, rate, bits, block=None, byte_rate=None, extra=b""):
    block = (bits // 8) * channels if block is None else block
    byte_rate = block * rate if byte_rate is None else byte_rate
    return struct.pack("<HHIIHH", tag, channels, rate, byte_rate, block, bits) + extra


def fmt_ext(code, channels, rate, bits, valid, ext_size=22, suffix=SUBTYPE_SUFFIX, cut=None):
    body = fmt_plain(0xFFFE, channels, rate, bits)
    body += struct.pack("<HHI", ext_size, valid, 0) + struct.pack("<I", code) + suffix
    return body if cut is None else body[:cut]


def riff(chunks, riff_size=None, trailing=b""):
    body = b"WAVE" + b"".join(chunks)
    size = len(body) if riff_size is None else riff_size
    return b"RIFF" + struct.pack("<I", size) + body + trailing


def pcm16(values):
    return struct.pack("<%dh" % len(values), *values)


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    cases = []

    def ok(name, rate, channels, samples):
        cases.append({"file": name, "rate": rate, "channels": channels, "samples": samples})

    def bad(name, data, reason):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        cases.append({"file": name, "error": reason})

    def sox(name, raw, args):
        raw_path = os.path.join(d, name + ".raw")
        with open(raw_path, "wb") as f:
            f.write(raw)
        subprocess.run(["sox", "-V1", "-t", "raw"] + args + [raw_path, os.path.join(d, name)], check=True)
        os.remove(raw_path)

    # sox, PCM 16-bit mono: the documented example.
    vals = [0, 16384, -32768, 32767]
    sox("pcm16.wav", pcm16(vals), ["-r", "48000", "-e", "signed", "-b", "16", "-c", "1"])
    ok("pcm16.wav", 48000, 1, [v / 32768 for v in vals])

    rng = random.Random(5)
    # sox, 24-bit stereo (extensible): interleaved L0 R0 L1 R1 ... comes back L..., R...
    frames = 300
    v24 = [rng.randrange(-(1 << 23), 1 << 23) for _ in range(2 * frames)] + [-(1 << 23), (1 << 23) - 1]
    raw24 = b"".join(struct.pack("<i", v)[:3] for v in v24)
    sox("pcm24.wav", raw24, ["-r", "44100", "-e", "signed", "-b", "24", "-c", "2"])
    ok("pcm24.wav", 44100, 2, [v / (1 << 23) for v in v24[0::2] + v24[1::2]])

    # sox, 32-bit integer mono (extensible).
    v32 = [rng.randrange(-(1 << 31), 1 << 31) for _ in range(257)] + [-(1 << 31), (1 << 31) - 1]
    sox("pcm32.wav", struct.pack("<%di" % len(v32), *v32), ["-r", "96000", "-e", "signed", "-b", "32", "-c", "1"])
    ok("pcm32.wav", 96000, 1, [f32(v / (1 << 31)) for v in v32])

    # sox, float 32-bit stereo (18-byte format chunk, fact chunk).
    # sox carries samples as 32-bit integers inside; multiples of 2^-24 below 1
    # in magnitude pass through it exactly.
    vf = [rng.randrange(-(1 << 24) + 1, 1 << 24) / (1 << 24) for _ in range(2 * 129)]
    sox("float32.wav", struct.pack("<%df" % len(vf), *vf),
        ["-r", "48000", "-e", "floating-point", "-b", "32", "-c", "2"])
    ok("float32.wav", 48000, 2, vf[0::2] + vf[1::2])

    # Python's wave module, PCM 16-bit stereo.
    vw = [rng.randrange(-32768, 32768) for _ in range(2 * 50)]
    with wave.open(os.path.join(d, "wave16.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(pcm16(vw))
    ok("wave16.wav", 22050, 2, [v / 32768 for v in vw[0::2] + vw[1::2]])

    # sox formats the loader refuses.
    sox("pcm8.wav", bytes(range(16)), ["-r", "48000", "-e", "unsigned", "-b", "8", "-c", "1"])
    cases.append({"file": "pcm8.wav", "error": "supported formats are PCM 16/24/32-bit and IEEE float 32-bit"})
    sox("float64.wav", struct.pack("<4d", 0, 0.5, -0.5, 0.25),
        ["-r", "48000", "-e", "floating-point", "-b", "64", "-c", "1"])
    cases.append({"file": "float64.wav", "error": "supported formats are PCM 16/24/32-bit and IEEE float 32-bit"})
    sox("three.wav", pcm16([1, 2, 3, 4, 5, 6]), ["-r", "48000", "-e", "signed", "-b", "16", "-c", "3"])
    cases.append({"file": "three.wav", "error": "only mono or stereo impulse responses are supported"})

    fmt16m = chunk(b"fmt ", fmt_plain(1, 1, 48000, 16))
    data4 = chunk(b"data", pcm16([1, 2, 3, 4]))
    listc = chunk(b"LIST", b"INFOICMT\x05\x00\x00\x00note\x00\x00")

    # Unusual but valid layouts.
    with open(os.path.join(d, "list.wav"), "wb") as f:
        f.write(riff([listc, fmt16m, data4, listc]))
    ok("list.wav", 48000, 1, [v / 32768 for v in (1, 2, 3, 4)])
    with open(os.path.join(d, "trailing.wav"), "wb") as f:
        f.write(riff([fmt16m, data4], trailing=b"junk after the RIFF data"))
    ok("trailing.wav", 48000, 1, [v / 32768 for v in (1, 2, 3, 4)])
    vi = [-(1 << 31), 1 << 30, 256, -256]
    with open(os.path.join(d, "ext_int_valid24.wav"), "wb") as f:
        f.write(riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 32, 24)), chunk(b"data", struct.pack("<4i", *vi))]))
    ok("ext_int_valid24.wav", 48000, 1, [v / (1 << 31) for v in vi])

    # Malformed files, each with the reason it is refused.
    bad("short.wav", b"RIFF\x04\x00\x00\x00WAV", "missing RIFF/WAVE header")
    bad("magic.wav", riff([fmt16m, data4]).replace(b"WAVE", b"AVI ", 1), "expected RIFF/WAVE")
    bad("riff_small.wav", riff([fmt16m, data4], riff_size=3), "invalid RIFF size")
    bad("riff_past_end.wav", riff([fmt16m, data4])[:-2], "invalid RIFF size")
    bad("riff_empty.wav", riff([]), "missing, empty, or incomplete sample data")
    bad("stray.wav", riff([fmt16m, data4, b"\0" * 5]), "incomplete chunk header")
    bad("data_past_riff.wav", riff([fmt16m, b"data" + struct.pack("<I", 100) + pcm16([1, 2])]),
        "chunk exceeds RIFF bounds")
    bad("data_first.wav", riff([data4, fmt16m]), "missing format or duplicate data chunk")
    bad("two_data.wav", riff([fmt16m, data4, data4]), "missing format or duplicate data chunk")
    bad("two_fmt.wav", riff([fmt16m, fmt16m, data4]), "invalid or duplicate format chunk")
    bad("fmt_short.wav", riff([chunk(b"fmt ", fmt_plain(1, 1, 48000, 16)[:14]), data4]),
        "invalid or duplicate format chunk")
    bad("pcm20.wav", riff([chunk(b"fmt ", fmt_plain(1, 1, 48000, 20, block=3, byte_rate=144000)), data4]),
        "supported formats are PCM 16/24/32-bit and IEEE float 32-bit")
    bad("float24.wav", riff([chunk(b"fmt ", fmt_plain(3, 1, 48000, 24)), chunk(b"data", b"\0" * 6)]),
        "supported formats are PCM 16/24/32-bit and IEEE float 32-bit")
    bad("ext_float_valid24.wav", riff([chunk(b"fmt ", fmt_ext(3, 1, 48000, 32, 24)), chunk(b"data", b"\0" * 8)]),
        "invalid floating-point valid-bits field")
    bad("ext_short.wav", riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 16, 16, cut=38)), data4]),
        "invalid extensible format")
    bad("ext_size.wav", riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 16, 16, ext_size=20)), data4]),
        "invalid extensible format")
    bad("ext_valid0.wav", riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 16, 0)), data4]), "invalid valid-bits field")
    bad("ext_valid_big.wav", riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 16, 17)), data4]), "invalid valid-bits field")
    bad("ext_subtype.wav", riff([chunk(b"fmt ", fmt_ext(1, 1, 48000, 16, 16, suffix=b"\1" * 12)), data4]),
        "unsupported extensible subtype")
    bad("rate0.wav", riff([chunk(b"fmt ", fmt_plain(1, 1, 0, 16)), data4]), "invalid sample rate or block alignment")
    bad("block.wav", riff([chunk(b"fmt ", fmt_plain(1, 1, 48000, 16, block=4)), data4]),
        "invalid sample rate or block alignment")
    bad("byterate.wav", riff([chunk(b"fmt ", fmt_plain(1, 1, 48000, 16, byte_rate=1)), data4]),
        "invalid sample rate or block alignment")
    bad("no_data.wav", riff([fmt16m, listc]), "missing, empty, or incomplete sample data")
    bad("data_empty.wav", riff([fmt16m, chunk(b"data", b"")]), "missing, empty, or incomplete sample data")
    bad("data_partial.wav", riff([chunk(b"fmt ", fmt_plain(1, 2, 48000, 16)), chunk(b"data", b"\0" * 7)]),
        "missing, empty, or incomplete sample data")
    fmtf = chunk(b"fmt ", fmt_plain(3, 1, 48000, 32))
    bad("inf.wav", riff([fmtf, chunk(b"data", struct.pack("<3f", 0.5, float("inf"), 0.0))]), "non-finite sample")
    bad("nan.wav", riff([fmtf, chunk(b"data", struct.pack("<2f", float("nan"), 0.0))]), "non-finite sample")

    # Longer than the loader accepts: a sparse file with consistent sizes.
    frames_too_many = (1 << 22) + 1
    data_size = 2 * frames_too_many
    body = b"WAVE" + fmt16m + b"data" + struct.pack("<I", data_size)
    with open(os.path.join(d, "too_long.wav"), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body) + data_size) + body)
        f.truncate(8 + len(body) + data_size)
    cases.append({"file": "too_long.wav", "error": "impulse response is too long"})

    cases.append({"file": "missing.wav", "error": "cannot open file"})
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump(cases, f)


if __name__ == "__main__":
    main()
