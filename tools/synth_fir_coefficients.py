#!/usr/bin/python3
"""Prints the synth's two-times resampling filter as a C++ initializer.

The filter is a 127-tap linear-phase low-pass: a Kaiser-windowed sinc
(beta 9) with its cut-off at 22 kHz for a 96 kHz rate, scaled to unit sum,
rounded to float. Its taps live in synth/runtime/fir_coefficients.cpp.
"""
import numpy as np
from scipy import signal

taps = signal.firwin(127, 22000, window=("kaiser", 9.0), fs=96000).astype(np.float32)
for i in range(0, len(taps), 4):
    print("    " + " ".join(f"{np.format_float_scientific(t, unique=True, precision=9)}f," for t in taps[i:i + 4]))
