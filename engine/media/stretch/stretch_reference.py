#!/usr/bin/python3
"""numpy reference for the stretch tests.

  stretch_reference.py fft IN OUT
      IN holds records: int32 kind, int32 length, then float32 data.
        kind 0: complex forward DFT of `length` points (interleaved re, im)
        kind 1: complex inverse DFT, unscaled
        kind 2: half-bin real forward transform of `length` real samples
        kind 3: half-bin real inverse of length/2 complex bins (length = N)
      OUT receives the float64 results in the same order (complex results as
      interleaved re, im).

  stretch_reference.py measure RATE PATH:CHANNELS:START:LEN:LO:HI ...
      PATH is interleaved float32. For each segment and channel prints one
      line "<peak Hz> <power centroid Hz> <rms>": the peak is searched
      between LO and HI Hz (Hann window, zero padding to 8x or to 2^17
      points where that is less, parabolic interpolation of the log
      magnitude), the centroid is taken over the same range. A negative HI
      asks for the level alone (peak and centroid print as 0).

  stretch_reference.py window OUT:BLOCK:HOP:BETA ...
      writes the Kaiser window of BLOCK samples (scipy, periodic form),
      normalised so that the squares of the windows of frames HOP apart sum
      to 1, as float64.

  stretch_reference.py onset THRESHOLD PATH:CHANNELS ...
      prints, per file, the first and the last frame whose absolute value
      reaches THRESHOLD in any channel (-1 -1 when none).
"""
import sys

import numpy as np


def run_fft(src, dst):
    data = np.fromfile(src, dtype=np.uint8).tobytes()
    out = []
    pos = 0
    while pos < len(data):
        kind, length = np.frombuffer(data, dtype=np.int32, count=2, offset=pos)
        pos += 8
        if kind in (0, 1):
            count = 2 * length
        elif kind == 2:
            count = length
        else:
            count = length  # length / 2 complex bins
        x = np.frombuffer(data, dtype=np.float32, count=count, offset=pos).astype(np.float64)
        pos += 4 * count
        if kind == 0:
            y = np.fft.fft(x[0::2] + 1j * x[1::2])
        elif kind == 1:
            z = x[0::2] + 1j * x[1::2]
            y = np.fft.ifft(z) * len(z)
        elif kind == 2:
            n = length
            shift = np.exp(-1j * np.pi * np.arange(n) / n)
            y = np.fft.fft(x * shift)[: n // 2]
        else:
            n = length
            bins = x[0::2] + 1j * x[1::2]
            # y[n] = 2 Re sum_k X[k] e^(2 pi i n (k + 0.5) / N)
            #      = 2 Re(e^(i pi n / N) N ifft(X zero-padded to N))
            padded = np.zeros(n, dtype=np.complex128)
            padded[: n // 2] = bins
            t = np.arange(n)
            y = 2.0 * np.real(np.exp(1j * np.pi * t / n) * np.fft.ifft(padded) * n)
        if np.iscomplexobj(y):
            flat = np.empty(2 * len(y))
            flat[0::2] = y.real
            flat[1::2] = y.imag
            out.append(flat)
        else:
            out.append(np.asarray(y, dtype=np.float64))
    np.concatenate(out).astype(np.float64).tofile(dst)


def peak_and_centroid(x, rate, lo, hi):
    n = len(x)
    w = np.hanning(n)
    # Zero padding to 8x, or to 2^17 points where that is less: bins of
    # rate / 2^17 (0.37 Hz at 48 kHz) are fine enough for any segment, and a
    # whole stretched output padded 8x took seconds per transform.
    size = max(n, min(8 * n, 1 << 17))
    mag = np.abs(np.fft.rfft(x * w, size))
    freqs = np.arange(len(mag)) * rate / size
    band = np.nonzero((freqs >= lo) & (freqs <= hi))[0]
    band = band[(band > 0) & (band < len(mag) - 1)]
    k = int(band[np.argmax(mag[band])])
    a, b, c = np.log(mag[k - 1:k + 2] + 1e-30)
    denom = a - 2 * b + c
    delta = 0.5 * (a - c) / denom if denom != 0 else 0.0
    power = mag[band] ** 2
    centroid = float(np.sum(power * freqs[band]) / max(np.sum(power), 1e-300))
    return (k + delta) * rate / size, centroid


def run_measure(rate, items):
    cache = {}
    for item in items:
        path, channels, start, length, lo, hi = item.rsplit(":", 5)
        channels, start, length = int(channels), int(start), int(length)
        if path not in cache:
            cache[path] = np.fromfile(path, dtype=np.float32).astype(np.float64).reshape(-1, channels)
        part = cache[path][start:start + length]
        for c in range(channels):
            x = part[:, c]
            # A negative range asks for the level alone.
            peak, centroid = peak_and_centroid(x, rate, float(lo), float(hi)) if float(hi) >= 0 else (0.0, 0.0)
            print(f"{peak:.6f} {centroid:.6f} {np.sqrt(np.mean(x * x)):.9f}")


def run_onset(threshold, items):
    for item in items:
        path, channels = item.rsplit(":", 1)
        data = np.fromfile(path, dtype=np.float32).reshape(-1, int(channels))
        hits = np.nonzero(np.max(np.abs(data), axis=1) >= threshold)[0]
        print(f"{int(hits[0])} {int(hits[-1])}" if len(hits) else "-1 -1")


def run_window(items):
    from scipy.signal import windows

    for item in items:
        dst, block, hop, beta = item.rsplit(":", 3)
        block, hop = int(block), int(hop)
        w = windows.kaiser(block, float(beta), sym=False)
        for i in range(min(hop, block)):
            w[i::hop] /= np.sqrt(np.sum(w[i::hop] ** 2))
        w.astype(np.float64).tofile(dst)


def main():
    cmd = sys.argv[1]
    if cmd == "fft":
        run_fft(sys.argv[2], sys.argv[3])
    elif cmd == "measure":
        run_measure(float(sys.argv[2]), sys.argv[3:])
    elif cmd == "window":
        run_window(sys.argv[2:])
    elif cmd == "onset":
        run_onset(float(sys.argv[2]), sys.argv[3:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
