#!/usr/bin/python3
"""Reads a show capture directory without the engine: the journal
"durable.bin" with struct, every segment header with struct, the samples with
numpy. Writes the recovered recording (stored frames 0 up to the journal's
durable frames, segments concatenated) as raw little-endian float32 and prints
a JSON summary.

usage: read_show_capture.py DIRECTORY OUT.raw
"""
import glob
import json
import os
import struct
import sys

import numpy as np

CHECKPOINT_MAGIC = 0x544150455631
HOLE_MAGIC = 0x544150454750


def read_journal(path):
    data = open(path, "rb").read()
    best = None
    for slot in range(2):
        chunk = data[slot * 48:slot * 48 + 48]
        if len(chunk) < 48:
            continue
        magic, seq, offered, durable, status, check = struct.unpack("<6Q", chunk)
        if magic != CHECKPOINT_MAGIC or check != seq ^ offered ^ durable ^ magic ^ status:
            continue
        if best is None or seq > best["sequence"]:
            best = {"sequence": seq, "offered": offered, "durable": durable,
                    "status": status & ((1 << 63) - 1), "final": bool(status >> 63), "slot": slot}
    holes = []
    for k in range(4096):
        chunk = data[96 + 32 * k:96 + 32 * k + 32]
        if len(chunk) < 32:
            break
        magic, start, end, check = struct.unpack("<4Q", chunk)
        if magic != HOLE_MAGIC or check != start ^ magic ^ end:
            break
        holes.append([start, end])
    return best, holes, len(data)


def read_segment(path):
    raw = open(path, "rb").read()
    riff, riff_size, wave, fmt, fmt_size, tag, channels, rate, byte_rate, align, bits, data_tag, data_size = \
        struct.unpack("<4sI4s4sIHHIIHH4sI", raw[:44])
    assert (riff, wave, fmt, data_tag) == (b"RIFF", b"WAVE", b"fmt ", b"data"), path
    assert (fmt_size, tag, bits) == (16, 3, 32), path
    assert byte_rate == rate * channels * 4 and align == channels * 4, path
    assert riff_size == 36 + data_size, path
    samples = np.frombuffer(raw[44:44 + data_size], dtype="<f4")
    return {"channels": channels, "rate": rate, "frames": data_size // align,
            "file_frames": (len(raw) - 44) // align}, samples.reshape(-1, channels)


def main():
    directory, target = sys.argv[1:3]
    checkpoint, holes, journal_bytes = read_journal(os.path.join(directory, "durable.bin"))
    parts = []
    blocks = []
    for path in sorted(glob.glob(os.path.join(directory, "audio-*.wav"))):
        info, samples = read_segment(path)
        info["name"] = os.path.basename(path)
        parts.append(info)
        blocks.append(samples)
    durable = checkpoint["durable"] if checkpoint else 0
    audio = np.concatenate(blocks) if blocks else np.zeros((0, 1), dtype="<f4")
    recovered = audio[:durable]
    recovered.astype("<f4").tofile(target)
    print(json.dumps({"checkpoint": checkpoint, "holes": holes, "journal_bytes": journal_bytes,
                      "parts": parts, "declared_frames": int(audio.shape[0]),
                      "recovered_frames": int(recovered.shape[0])}))


if __name__ == "__main__":
    main()
