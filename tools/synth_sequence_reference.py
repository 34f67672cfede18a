#!/usr/bin/python3
"""A host transport with tempo ramps for the step sequencer's tests, and the
frames on which its step notes must start and end.

  synth_sequence_reference.py key=value ...

Keys: rate, block (frames per block), blocks, key (frame of the key press),
division (0..7), swing, gate, and pieces: a comma-separated list of
position:tempo:slope breakpoints (song position in samples where a piece of
linear tempo starts, its tempo in beats per minute and its slope in beats
per minute per sample); the first piece starts at position 0.

The beat is the integral of the tempo, taken piece by piece with numpy's
polynomials. Prints one line per transport segment of each block,
"segment BLOCK START POSITION ORIGIN BEAT TEMPO SLOPE", then "on FRAME" and
"off FRAME" for each step note in order (frames counted from the first
block's start; the song position equals that frame).
"""
import sys

import numpy as np
from numpy.polynomial import Polynomial


def main():
    a = dict(arg.split("=", 1) for arg in sys.argv[1:])
    fs = float(a["rate"])
    block, blocks = int(a["block"]), int(a["blocks"])
    key = int(a["key"])
    division, swing, gate = int(a["division"]), float(a["swing"]), float(a["gate"])
    pieces = [tuple(float(v) for v in p.split(":")) for p in a["pieces"].split(",")]
    total = block * blocks

    # Beat at each piece's start, and the beat polynomial of each piece in
    # the samples since its start.
    starts, polys, beat = [], [], 0.0
    for i, (pos, tempo, slope) in enumerate(pieces):
        tempo_poly = Polynomial([tempo, slope]) / (60.0 * fs)
        poly = tempo_poly.integ(lbnd=0.0, k=beat)
        starts.append(int(pos))
        polys.append(poly)
        if i + 1 < len(pieces):
            beat = poly(pieces[i + 1][0] - pos)
    piece_of = lambda t: max(i for i, s in enumerate(starts) if s <= t)

    for b in range(blocks):
        lo, hi = b * block, (b + 1) * block
        cuts = [lo] + [s for s in starts if lo < s < hi]
        for c in cuts:
            i = piece_of(c)
            pos, tempo, slope = pieces[i]
            print(f"segment {b} {c - lo} {c} {starts[i]} {polys[i](0.0).item():.17g} {tempo:.17g} {slope:.17g}")

    t = np.arange(total, dtype=np.float64)
    beats = np.empty(total)
    for i, s in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else total
        if s < total:
            beats[s:end] = polys[i](t[s:end] - s)

    L = (1.0 if division < 4 else 2.0 / 3.0) / 2 ** (division % 4)
    W = swing / 2 ** (division % 4)
    start = lambda x: x * L + (W if x % 2 else 0.0)
    x = int(np.floor(beats[key] / L))
    while start(x) < beats[key]:
        x += 1
    while start(x - 1) >= beats[key]:
        x -= 1
    while True:
        s, e = start(x), start(x + 1)
        on = int(np.searchsorted(beats, s, side="left"))
        if on >= total:
            break
        print(f"on {max(on, key)}")
        off = int(np.searchsorted(beats, s + gate * (e - s), side="left"))
        if off < total:
            print(f"off {off}")
        x += 1


if __name__ == "__main__":
    main()
