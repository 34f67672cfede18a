#!/usr/bin/python3
"""numpy/scipy reference for the offline varispeed tests: the tape-style read
recomputed from its definition, vectorised over output frames.

  offline_varispeed_reference.py DATA CHANNELS RATIO OUT
      DATA interleaved float32; OUT receives the output as float64,
      interleaved (nothing when the result is empty).
"""
import math
import sys

import numpy as np
from scipy import special


def kernel_table():
    # 1026 entries at distances i / 64: sinc times a Kaiser window (beta 6,
    # 16 zero crossings), stored as 32-bit floats.
    x = np.arange(1026, dtype=np.float64) / 64.0
    u = np.minimum(x / 16.0, 1.0)
    w = special.i0(6.0 * np.sqrt(1.0 - u * u)) / special.i0(6.0)
    return (np.sinc(x) * w).astype(np.float32).astype(np.float64)


def varispeed(data, channels, ratio):
    if channels < 1 or data.size < channels:
        return np.zeros(0)
    frames = data.size // channels
    src = data[: frames * channels].astype(np.float64).reshape(frames, channels)
    if not (ratio > 0.0 and math.isfinite(ratio)):
        ratio = 1.0
    ratio = min(max(ratio, 1.0 / 16.0), 16.0)
    product = ratio * frames
    out_frames = int(math.floor(product + 0.5))  # half away from zero (positive)
    if out_frames < 1:
        return np.zeros(0)
    table = kernel_table()
    step = 1.0 / ratio
    e = 1.0 / step if step > 1.0 else 1.0
    half = 16.0 / e
    out = np.zeros((out_frames, channels))
    for i in range(out_frames):
        pos = step * i
        lo = max(0, math.ceil(pos - half))
        hi = min(frames - 1, math.floor(pos + half))
        if lo > hi:
            continue
        taps = np.arange(lo, hi + 1)
        t = e * np.abs(pos - taps) * 64.0
        j = np.floor(t).astype(np.int64)
        keep = j <= 1023
        taps, t, j = taps[keep], t[keep], j[keep]
        wts = table[j] + (table[j + 1] - table[j]) * (t - j)
        g = wts.sum()
        if g > 1e-9:
            out[i] = (src[taps] * wts[:, None]).sum(axis=0) / g
    return out.reshape(-1)


def main():
    # IN CHANNELS RATIO OUT, as often as there are readings to make: numpy
    # takes longer to load than a reading.
    args = sys.argv[1:]
    if not args or len(args) % 4:
        sys.exit("usage: offline_varispeed_reference.py IN.f32 CHANNELS RATIO OUT.f64 [...]")
    for i in range(0, len(args), 4):
        data = np.fromfile(args[i], dtype="<f4")
        out = varispeed(data, int(args[i + 1]), float(args[i + 2]))
        out.astype("<f8").tofile(args[i + 3])


if __name__ == "__main__":
    main()
