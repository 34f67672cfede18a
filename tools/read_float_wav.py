#!/usr/bin/python3
"""Reads a float WAV file with an independent reader and writes its samples as
raw little-endian float32 (interleaved) for a test to compare.

usage: read_float_wav.py scipy|soundfile IN.wav OUT.raw
Prints "channels rate frames" on standard output.
"""
import sys

import numpy as np


def main():
    reader, source, target = sys.argv[1:4]
    if reader == "scipy":
        from scipy.io import wavfile
        rate, data = wavfile.read(source)
    elif reader == "soundfile":
        import soundfile
        data, rate = soundfile.read(source, dtype="float32", always_2d=True)
    else:
        sys.exit("unknown reader " + reader)
    data = np.asarray(data, dtype="<f4")
    if data.ndim == 1:
        data = data[:, None]
    data.tofile(target)
    print(data.shape[1], rate, data.shape[0])


if __name__ == "__main__":
    main()
