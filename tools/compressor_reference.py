#!/usr/bin/python3
"""Independent references for the compressor's tests.

Written from the published formulas, not from our C++ code:
  curve              static gain curve with quadratic soft knee on a grid
  filter IN OUT RATE HP LP [F...]
                     sidechain filter as cascaded first-order Butterworth
                     sections (bilinear transform, scipy), float64 files;
                     prints its complex response at each F (freqz)
  rms IN OUT WINDOW  moving mean of the squared samples, float64 files
  container OUT [EXT_ID EXT_HEX]
                     a sound container with the default sound, built with
                     struct and an own FNV-1a
  corpus DIR         seed corpus for the state decoder fuzz target
"""
import os
import struct
import sys

DEFAULTS = [0, 0, 2, 0, 10, 100, 0, 60, 0, 1, 0, 0, 20, 0, 0, 0, 0, 0, 1, 0]


def soft_knee_output(x, t, r, w):
    # Output level of a downward compressor with a quadratic knee of width w
    # (dB) centred on the threshold t.
    if 2 * (x - t) < -w:
        return x
    if w > 0 and 2 * abs(x - t) <= w:
        return x + (1 / r - 1) * (x - t + w / 2) ** 2 / (2 * w)
    return t + (x - t) / r


def curve():
    for t in (-60.0, -20.0, -6.5, 0.0):
        for r in (1.0, 1.5, 2.0, 4.0, 20.0):
            for w in (0.0, 3.0, 12.0, 24.0):
                for g in (0.0, 6.0, 60.0):
                    x = -100.0
                    while x <= 30.0:
                        red = 0.0 if (r == 1 or g == 0) else min(g, max(0.0, x - soft_knee_output(x, t, r, w)))
                        print(repr(x), repr(t), repr(r), repr(w), repr(g), repr(red))
                        x += 0.75


def read_f64(path):
    import numpy as np
    return np.fromfile(path, dtype="<f8")


def filt(inp, out, rate, hp, lp, freqs):
    import numpy as np
    from scipy import signal
    x = read_f64(inp)
    if hp > 0:
        b, a = signal.butter(1, hp, btype="highpass", fs=rate)
        x = signal.lfilter(b, a, signal.lfilter(b, a, x))
    if lp > 0:
        b, a = signal.butter(1, lp, btype="lowpass", fs=rate)
        x = signal.lfilter(b, a, signal.lfilter(b, a, x))
    np.asarray(x, dtype="<f8").tofile(out)
    response(rate, hp, lp, freqs)


def response(rate, hp, lp, freqs):
    if not freqs:
        return
    import numpy as np
    from scipy import signal
    h = np.ones(len(freqs), dtype=complex)
    for f, kind in ((hp, "highpass"), (lp, "lowpass")):
        if f > 0:
            b, a = signal.butter(1, f, btype=kind, fs=rate)
            _, hk = signal.freqz(b, a, worN=np.asarray(freqs), fs=rate)
            h *= hk * hk
    for v in h:
        print(repr(float(v.real)), repr(float(v.imag)))


def rms(inp, out, window):
    import numpy as np
    x = read_f64(inp)
    sq = np.concatenate([np.zeros(window), x * x])
    c = np.cumsum(sq)
    mean = (c[window:] - c[:-window]) / window
    np.asarray(mean, dtype="<f8").tofile(out)


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def container(values=DEFAULTS, lookahead=0.0, extensions=()):
    records = b"".join(struct.pack("<IId", i + 1, 8, float(v)) for i, v in enumerate(values))
    records += struct.pack("<IId", 0x10000, 8, lookahead)
    for ext_id, data in extensions:
        records += struct.pack("<II", ext_id, len(data)) + data
    count = 21 + len(extensions)
    return b"ZCMP" + struct.pack("<IIIII", 1, 0, count, len(records), fnv1a(records)) + records


def corpus(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "default": container(),
        "extension": container(extensions=[(0x80000001, b"opaque")]),
        "lookahead": container(values=[3, -18, 4, 6, 5, 250, 10, 24, 4, 0.5, -1, 0.5, 30, 0, 1, -3, 80, 12000, 0.5, 1],
                               lookahead=5.0),
        "newer": container(extensions=[(21, b"12345678")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".zcmp"), "wb") as f:
            f.write(data)


def main(argv):
    mode = argv[1]
    if mode == "curve":
        curve()
    elif mode == "filter":
        # Several filters in one run, split by "--": scipy takes longer to
        # load than to filter.
        job = []
        for a in argv[2:] + ["--"]:
            if a != "--":
                job.append(a)
                continue
            filt(job[0], job[1], float(job[2]), float(job[3]), float(job[4]), [float(f) for f in job[5:]])
            job = []
    elif mode == "rms":
        rms(argv[2], argv[3], int(argv[4]))
    elif mode == "container":
        ext = [(int(argv[3], 0), bytes.fromhex(argv[4]))] if len(argv) > 4 else []
        with open(argv[2], "wb") as f:
            f.write(container(extensions=ext))
    elif mode == "corpus":
        corpus(argv[2])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    # Thousands of lines: written in blocks even where the environment asks
    # Python for unbuffered output (PYTHONUNBUFFERED), which makes each print
    # a system call of its own.
    sys.stdout.reconfigure(write_through=False)
    main(sys.argv)
