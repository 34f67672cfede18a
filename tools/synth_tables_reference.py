#!/usr/bin/python3
"""Independent reference for the synth's shared tables, computed with numpy.

  synth_tables_reference.py OUTDIR

Writes raw little-endian files into OUTDIR:
  wave.f32     [10 levels][2048 positions][4 shapes] band-limited cycles
               (saw, triangle, square, soft), each shape scaled to peak 1
  kick.f32     [9 levels][1024 positions][3 shapes] sine, clipped sine,
               driven wave, shapes 1 and 2 scaled by max(1, peak)
  control.f64  frequency[3][2049], damping[513], sine[2049], level[2049],
               pitch_ratio[1025]
and prints the seven peaks used for scaling, one per line.
"""
import os
import sys

import numpy as np


def levels_of(partials, count):
    # Rows k = 2^l - 1 of the running sums: harmonics 1 .. 2^l.
    return np.stack([partials[(1 << l) - 1] for l in range(count)])


def wave_tables():
    x = 2 * np.pi * np.arange(2048) / 2048
    k = np.arange(1, 513, dtype=np.float64)
    d = (np.sinc(k / 512) ** 2)[:, None] * np.sin(np.outer(k, x))
    odd = (k % 2 == 1)[:, None]
    sign = np.where(k % 4 == 1, 1.0, -1.0)[:, None]
    shapes = [
        2 / np.pi * np.cumsum(d / k[:, None], axis=0),
        8 / np.pi ** 2 * np.cumsum(np.where(odd, sign * d / (k ** 2)[:, None], 0), axis=0),
        4 / np.pi * np.cumsum(np.where(odd, d / k[:, None], 0), axis=0),
        1.5 * np.cumsum(d / (k ** 2)[:, None], axis=0),
    ]
    out = np.stack([levels_of(s, 10).astype(np.float32) for s in shapes], axis=-1)
    peaks = [float(np.abs(out[..., s]).max()) for s in range(4)]
    for s in range(4):
        out[..., s] = (out[..., s].astype(np.float64) / peaks[s]).astype(np.float32)
    return out, peaks


def kick_tables():
    n = np.arange(4096)
    theta = 2 * np.pi * n / 4096
    sources = [np.clip(12 * np.sin(theta), -1, 1),
               np.clip(5 * (np.sin(theta) + 0.65 * np.sin(9 * np.sin(theta))), -1, 1)]
    h = np.arange(1, 257, dtype=np.float64)
    basis = np.sin(2 * np.pi * np.outer(h, n) / 4096)
    taper = np.sinc(h / 1024) ** 2
    phi = 2 * np.pi * np.arange(1024) / 1024
    series = np.sin(np.outer(h, phi))
    out = np.empty((9, 1024, 3), dtype=np.float32)
    out[:, :, 0] = np.sin(phi).astype(np.float32)
    peaks = []
    for s, wave in enumerate(sources, start=1):
        b = (2 / 4096) * basis @ wave * taper
        b[1::2] = 0  # even harmonics
        partials = np.cumsum(b[:, None] * series, axis=0)
        out[:, :, s] = levels_of(partials, 9).astype(np.float32)
        peak = max(1.0, float(np.abs(out[:, :, s]).max()))
        peaks.append(peak)
        out[:, :, s] = (out[:, :, s].astype(np.float64) / peak).astype(np.float32)
    return out, peaks


def control_tables():
    parts = []
    i = np.arange(2049)
    for fs in (44100.0, 48000.0, 96000.0):
        parts.append(np.tan(np.pi * np.minimum(20 * 1000.0 ** (i / 2048), 0.45 * fs) / fs))
    parts.append(2 / 20.0 ** (np.arange(513) / 512))
    sine = np.sin(2 * np.pi * i / 2048)
    sine[2048] = 0
    parts.append(sine)
    parts.append(10.0 ** (3 * i / 2048 - 3))
    parts.append(2.0 ** ((4.6 * np.arange(1025) / 1024 - 2.3) / 12))
    return np.concatenate(parts)


def main():
    outdir = sys.argv[1]
    wave, wave_peaks = wave_tables()
    kick, kick_peaks = kick_tables()
    wave.astype("<f4").tofile(os.path.join(outdir, "wave.f32"))
    kick.astype("<f4").tofile(os.path.join(outdir, "kick.f32"))
    control_tables().astype("<f8").tofile(os.path.join(outdir, "control.f64"))
    for p in wave_peaks + kick_peaks:
        print(f"{p:.9g}")


if __name__ == "__main__":
    main()
