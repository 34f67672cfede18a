#!/usr/bin/python3
"""Reference magnitudes of a chain of peaking bands (audio-EQ-cookbook
biquads, evaluated with scipy.signal.freqz), for checking a hosted EQ.

usage: eq_cascade_response.py RATE F:Q:GAIN[,F:Q:GAIN...] FREQUENCY ...
prints one line per frequency: the chain's gain there in dB
"""
import math
import sys

import numpy as np
from scipy import signal


def peaking(fs, f0, q, gain):
    a_lin = 10.0 ** (gain / 40.0)
    w0 = 2.0 * math.pi * f0 / fs
    alpha = math.sin(w0) / (2.0 * q)
    b = [1 + alpha * a_lin, -2 * math.cos(w0), 1 - alpha * a_lin]
    a = [1 + alpha / a_lin, -2 * math.cos(w0), 1 - alpha / a_lin]
    return b, a


def main():
    fs = float(sys.argv[1])
    bands = [tuple(float(x) for x in item.split(":")) for item in sys.argv[2].split(",")]
    frequencies = np.array([float(f) for f in sys.argv[3:]])
    total = np.ones(frequencies.size, dtype=complex)
    for f0, q, gain in bands:
        b, a = peaking(fs, f0, q, gain)
        _, h = signal.freqz(b, a, worN=frequencies, fs=fs)
        total *= h
    for value in 20 * np.log10(np.abs(total)):
        print(repr(float(value)))


if __name__ == "__main__":
    main()
