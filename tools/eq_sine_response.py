#!/usr/bin/python3
"""Measures a processor's complex gain from sine runs, independently of the
code under test: each run file holds float64 frames of (input, output left,
output right); the steady last part of each is fitted by least squares to
a cos + b sin + c at the run's frequency, and the output phasors are divided
by the input's.

usage: eq_sine_response.py RATE SKIP FILE:FREQUENCY ...
prints one line per run: re(left) im(left) re(right) im(right)
"""
import sys

import numpy as np


def phasor(signal, frequency, rate):
    n = np.arange(signal.size)
    w = 2 * np.pi * frequency / rate
    basis = np.column_stack([np.cos(w * n), np.sin(w * n), np.ones(signal.size)])
    (a, b, _), *_ = np.linalg.lstsq(basis, signal, rcond=None)
    # a cos(wn) + b sin(wn) = Re{(a - ib) e^{iwn}}
    return complex(a, -b)


def main():
    rate = float(sys.argv[1])
    skip = int(sys.argv[2])
    for item in sys.argv[3:]:
        path, frequency = item.rsplit(":", 1)
        frames = np.fromfile(path, dtype="<f8").reshape(-1, 3)[skip:]
        f = float(frequency)
        x = phasor(frames[:, 0], f, rate)
        left = phasor(frames[:, 1], f, rate) / x
        right = phasor(frames[:, 2], f, rate) / x
        print(f"{left.real!r} {left.imag!r} {right.real!r} {right.imag!r}")


if __name__ == "__main__":
    main()
