#!/usr/bin/python3
"""numpy/scipy reference for the resampling tests. Kernels are recomputed
from their defining formulas in float64 with scipy's Bessel function and
numpy's sinc; files are raw little-endian arrays.

  resample_reference.py rate_kernel RATIO OUT [RATIO OUT ...]
      prints "taps_before taps_after taps" per kernel; OUT receives 1024
      rows of float64: the row's coefficients, then its differences to the
      next row.

  resample_reference.py sinc_table OUT
      OUT receives the 1026 float64 kernel values at distances i / 64.

  resample_reference.py sinc_read DATA FRAMES STRIDE QUERIES OUT
      DATA float32 interleaved; QUERIES float64 triples (channel, position,
      ratio). OUT receives one float64 per query.

  resample_reference.py convert KIND DATA CHANNELS SOURCE TARGET OUT [...]
      KIND linear or sinc: whole-buffer rate conversion of float32 DATA;
      OUT receives float64 frames. Further groups of six run in turn.

  resample_reference.py measure RATE PATH:START:LEN:FREQ:AMP ...
      PATH is mono float32. For each segment prints "<level dB> <THD+N dB>
      <rms dB>": a least-squares fit of a sine at FREQ Hz plus DC, its
      amplitude relative to AMP, the residual relative to the fitted sine,
      and the segment's whole rms relative to a sine of amplitude AMP.

  resample_reference.py dither BITS INPUT OURS
      INPUT and OURS float32. Prints "<mismatches> <max |noise| in LSB>
      <mean> <variance> <KS p-value against the triangle on (-1, 1)>", the
      mismatches counted against MT19937 seeded with 42 (two draws per
      sample) computed here in float32.
"""
import sys

import numpy as np
from scipy import special


def rate_kernel(ratio):
    fc = 0.955 / ratio if ratio > 1 else 0.955
    h = min(32.0 / fc, 256.0)
    b = int(np.ceil(h))
    taps = (2 * b + 7) & ~7
    before = b - 1
    j = np.arange(1025, dtype=np.float64)[:, None]
    k = np.arange(taps, dtype=np.float64)[None, :]
    t = (k - before) - j / 1024.0
    inside = np.abs(t) < h
    window = special.i0(9.0 * np.sqrt(np.clip(1.0 - (t / h) ** 2, 0.0, None))) / special.i0(9.0)
    c = np.where(inside, fc * np.sinc(fc * t) * window, 0.0)
    c /= c.sum(axis=1, keepdims=True)
    table = np.concatenate([c[:1024], c[1:] - c[:1024]], axis=1)
    return before, taps - b, taps, table


def sinc_table():
    x = np.arange(1026, dtype=np.float64) / 64.0
    u = np.minimum(x / 16.0, 1.0)
    return np.sinc(x) * special.i0(6.0 * np.sqrt(np.maximum(0.0, 1.0 - u * u))) / special.i0(6.0)


def sinc_read(table, data, frames, stride, channel, position, ratio):
    if channel < 0 or channel >= stride or frames < 1:
        return 0.0
    if not (np.isfinite(ratio) and ratio > 0):
        ratio = 1.0
    ratio = min(max(ratio, 1.0 / 16.0), 16.0)
    c = 1.0 / ratio if ratio > 1 else 1.0
    h = 16.0 / c
    first = max(0, int(np.ceil(position - h)))
    last = min(int(np.floor(position + h)), frames - 1)
    s = g = 0.0
    for f in range(first, last + 1):
        x = 64.0 * c * abs(position - f)
        j = int(x)
        if j > 1023:
            continue
        w = float(table[j]) + float(np.float32(table[j + 1] - table[j])) * (x - j)
        s += float(data[f * stride + channel]) * w
        g += w
    return 0.0 if g <= 1e-9 else s / g


def convert(kind, x, channels, source, target):
    frames = len(x) // channels
    x = x[: frames * channels].reshape(frames, channels).astype(np.float64)
    out_frames = int(np.ceil(frames * target / source))
    pos = (source / target) * np.arange(out_frames, dtype=np.float64)
    if kind == "linear":
        g = np.minimum(pos.astype(np.int64), frames - 1)
        nxt = np.minimum(g + 1, frames - 1)
        frac = (pos - g)[:, None]
        return x[g] + (x[nxt] - x[g]) * frac
    cutoff = target / source if target < source else 1.0
    centre = np.floor(pos).astype(np.int64)
    acc = np.zeros((out_frames, channels))
    total = np.zeros(out_frames)
    for k in range(-15, 17):
        h = centre + k
        ok = (h >= 0) & (h < frames)
        xk = cutoff * (pos - h)
        window = special.i0(6.0 * np.sqrt(max(1.0 - (k / 16.0) ** 2, 0.0))) / special.i0(6.0)
        w = np.where(ok, cutoff * np.sinc(xk) * window, 0.0)
        acc += x[np.clip(h, 0, frames - 1)] * w[:, None]
        total += w
    out = np.zeros_like(acc)
    good = total > 0
    out[good] = acc[good] / total[good, None]
    return out


def measure(rate, spec):
    path, start, length, freq, amp = spec.split(":")
    start, length, freq, amp = int(start), int(length), float(freq), float(amp)
    y = np.fromfile(path, dtype=np.float32)[start:start + length].astype(np.float64)
    n = np.arange(length, dtype=np.float64)
    w = 2.0 * np.pi * freq / rate * n
    basis = np.stack([np.cos(w), np.sin(w), np.ones(length)], axis=1)
    coef, *_ = np.linalg.lstsq(basis, y, rcond=None)
    fitted = float(np.hypot(coef[0], coef[1]))
    resid = y - basis @ coef
    rms = float(np.sqrt(np.mean(resid ** 2)))
    level = 20 * np.log10(max(fitted, 1e-300) / amp)
    thdn = 20 * np.log10(max(rms, 1e-300) / max(fitted / np.sqrt(2), 1e-300))
    whole = 20 * np.log10(max(float(np.sqrt(np.mean(y ** 2))), 1e-300) / (amp / np.sqrt(2)))
    return "%.6f %.6f %.6f" % (level, thdn, whole)


def dither(bits, inp, ours):
    # Imported here: scipy.stats alone costs a second of CPU to load, and only
    # this command needs it.
    from scipy import stats

    x = np.fromfile(inp, dtype=np.float32)
    y = np.fromfile(ours, dtype=np.float32)
    lsb = np.float32(1.0 / 2.0 ** (bits - 1))
    raw = np.random.RandomState(42)._bit_generator.random_raw(2 * len(x)).astype(np.float32)
    scale = np.float32(2.0 ** -32)
    half = np.float32(0.5)
    noise = (raw[0::2] * scale - half) + (raw[1::2] * scale - half)
    expect = (x + noise * lsb).astype(np.float32)
    mismatches = int(np.count_nonzero(expect.view(np.uint32) != y.view(np.uint32))) if len(y) == len(x) else -1
    d = (y.astype(np.float64) - x.astype(np.float64)) / float(lsb)
    p = stats.kstest(d, stats.triang(c=0.5, loc=-1.0, scale=2.0).cdf).pvalue
    return "%d %.9f %.9f %.9f %.9f" % (mismatches, np.max(np.abs(d)), np.mean(d), np.var(d), p)


def main(argv):
    cmd = argv[1]
    if cmd == "rate_kernel":
        for i in range(2, len(argv), 2):
            before, after, taps, table = rate_kernel(float(argv[i]))
            table.astype(np.float64).tofile(argv[i + 1])
            print(before, after, taps)
    elif cmd == "sinc_table":
        sinc_table().tofile(argv[2])
    elif cmd == "sinc_read":
        data = np.fromfile(argv[2], dtype=np.float32)
        frames, stride = int(argv[3]), int(argv[4])
        q = np.fromfile(argv[5], dtype=np.float64).reshape(-1, 3)
        table = sinc_table().astype(np.float32)
        out = [sinc_read(table, data, frames, stride, int(c), p, r) for c, p, r in q]
        np.asarray(out, dtype=np.float64).tofile(argv[6])
    elif cmd == "convert":
        for i in range(2, len(argv), 6):
            kind, data, channels, source, target, out = argv[i:i + 6]
            x = np.fromfile(data, dtype=np.float32)
            convert(kind, x, int(channels), float(source), float(target)).tofile(out)
    elif cmd == "measure":
        rate = float(argv[2])
        for spec in argv[3:]:
            print(measure(rate, spec))
    elif cmd == "dither":
        print(dither(int(argv[2]), argv[3], argv[4]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
