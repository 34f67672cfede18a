#!/usr/bin/python3
"""numpy reference for the EQ analyser's spectrum of one 2048-sample window.

  eq_spectrum_reference.py IN OUT
IN holds raw float64 samples: 2048 per channel, channels back to back. OUT
receives 1025 float64 levels in dB: the channels' powers averaged, with the
periodic Hann window, one-sided scaling (2/sum(window) for inner bins,
1/sum(window) at DC and Nyquist) and a floor of -180 dB.
"""
import sys

import numpy as np

N = 2048
x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, N)
window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
scale = np.full(N // 2 + 1, 2.0 / window.sum())
scale[0] = scale[-1] = 1.0 / window.sum()
power = np.mean([np.abs(np.fft.rfft(ch * window) * scale) ** 2 for ch in x], axis=0)
levels = np.maximum(10 * np.log10(np.maximum(power, 1e-18)), -180.0)
levels.astype(np.float64).tofile(sys.argv[2])
