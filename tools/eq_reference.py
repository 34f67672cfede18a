#!/usr/bin/python3
"""Independent reference numbers for the EQ filter tests.

Reads a request file of one case per line and writes one line of numbers per
case. The biquads are the audio-EQ-cookbook formulas written out here; the
high/low-pass cascades come from scipy.signal.butter; filtering uses
scipy.signal.lfilter and sosfilt.

  cookbook TYPE FS F Q GAIN
      -> b0 b1 b2 a1 a2, then re im of the response at 0, 50, 500, F, 5000,
         15000 Hz and FS/2 (TYPE: peaking lowshelf highshelf highpass lowpass
         notch bandpass)
  filter TYPE FS F Q GAIN INPUT
      -> lfilter of the cookbook biquad over INPUT (raw float64 samples)
  butter ORDER high|low FS F N
      -> the first N samples of the impulse response of butter(ORDER) as sos
"""
import math
import sys

import numpy as np
from scipy import signal


def cookbook(kind, fs, f0, q, gain):
    a_lin = 10.0 ** (gain / 40.0)
    w0 = 2.0 * math.pi * f0 / fs
    cw, sw = math.cos(w0), math.sin(w0)
    alpha = sw / (2.0 * q)
    if kind == "peaking":
        b = [1 + alpha * a_lin, -2 * cw, 1 - alpha * a_lin]
        a = [1 + alpha / a_lin, -2 * cw, 1 - alpha / a_lin]
    elif kind in ("lowshelf", "highshelf"):
        sa = 2.0 * math.sqrt(a_lin) * alpha
        ap, am = a_lin + 1, a_lin - 1
        if kind == "lowshelf":
            b = [a_lin * (ap - am * cw + sa), 2 * a_lin * (am - ap * cw), a_lin * (ap - am * cw - sa)]
            a = [ap + am * cw + sa, -2 * (am + ap * cw), ap + am * cw - sa]
        else:
            b = [a_lin * (ap + am * cw + sa), -2 * a_lin * (am + ap * cw), a_lin * (ap + am * cw - sa)]
            a = [ap - am * cw + sa, 2 * (am - ap * cw), ap - am * cw - sa]
    elif kind == "highpass":
        b = [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "lowpass":
        b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "notch":
        b = [1, -2 * cw, 1]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    elif kind == "bandpass":
        b = [alpha, 0, -alpha]
        a = [1 + alpha, -2 * cw, 1 - alpha]
    else:
        raise ValueError(kind)
    b = np.array(b) / a[0]
    a = np.array(a) / a[0]
    return b, a


def main():
    requests, output = sys.argv[1], sys.argv[2]
    lines = []
    with open(requests) as f:
        for raw in f:
            w = raw.split()
            if not w:
                continue
            if w[0] == "cookbook":
                fs, f0, q, gain = map(float, w[2:6])
                b, a = cookbook(w[1], fs, f0, q, gain)
                freqs = [0.0, 50.0, 500.0, f0, 5000.0, 15000.0, fs / 2]
                _, h = signal.freqz(b, a, worN=freqs, fs=fs)
                values = list(b) + list(a[1:])
                for z in h:
                    values += [z.real, z.imag]
            elif w[0] == "filter":
                fs, f0, q, gain = map(float, w[2:6])
                b, a = cookbook(w[1], fs, f0, q, gain)
                x = np.fromfile(w[6], dtype="<f8")
                values = list(signal.lfilter(b, a, x))
            elif w[0] == "butter":
                order, btype, fs, f0, n = int(w[1]), w[2], float(w[3]), float(w[4]), int(w[5])
                sos = signal.butter(order, f0, btype=btype, fs=fs, output="sos")
                impulse = np.zeros(n)
                impulse[0] = 1.0
                values = list(signal.sosfilt(sos, impulse))
            else:
                raise ValueError(w[0])
            lines.append(" ".join(repr(float(v)) for v in values))
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
