#!/usr/bin/python3
"""Independent timecode arithmetic for the stage sync tests.

usage:
  timecode_reference.py labels FORMAT N...
      one "h m s f" line per frame number (wrapped to one day)
  timecode_reference.py mtc RATE FORMAT START_FRAME SAMPLES
      one "sample data" line per MIDI time code quarter frame a sync playing
      from timeline sample 0 for SAMPLES samples sends (data = the byte after
      0xF1: piece << 4 | binary nibble)

Formats: 0 = 24 fps, 1 = 25, 2 = 29.97 drop-frame, 3 = 30.
Labels are found by searching minute starts computed from labels, the
opposite direction of the engine's frame-to-label rule.
"""
import sys
from fractions import Fraction

NOMINAL = [24, 25, 30, 30]
RATE = [Fraction(24), Fraction(25), Fraction(30000, 1001), Fraction(30)]


def label_to_frame(fmt, h, m, s, f):
    fps = NOMINAL[fmt]
    total_minutes = 60 * h + m
    frame = (3600 * h + 60 * m + s) * fps + f
    if fmt == 2:
        frame -= 2 * (total_minutes - total_minutes // 10)
    return frame


def day_frames(fmt):
    return label_to_frame(fmt, 23, 59, 59, NOMINAL[fmt] - 1) + 1


def frame_to_label(fmt, n):
    n %= day_frames(fmt)
    fps = NOMINAL[fmt]
    lo, hi = 0, 24 * 60 - 1  # the last minute whose first label is at or before n
    while lo < hi:
        mid = (lo + hi + 1) // 2
        first = 2 if (fmt == 2 and mid % 10) else 0
        if label_to_frame(fmt, mid // 60, mid % 60, 0, first) <= n:
            lo = mid
        else:
            hi = mid - 1
    first = 2 if (fmt == 2 and lo % 10) else 0
    into = n - label_to_frame(fmt, lo // 60, lo % 60, 0, first) + first
    return lo // 60, lo % 60, into // fps, into % fps


def main():
    mode = sys.argv[1]
    if mode == "labels":
        fmt = int(sys.argv[2])
        for n in sys.argv[3:]:
            print(*frame_to_label(fmt, int(n)))
    elif mode == "mtc":
        rate, fmt, start, samples = map(int, sys.argv[2:6])
        last = None
        for t in range(samples):
            quarter = int(Fraction(t) * RATE[fmt] * 4 / rate)
            if quarter == last:
                continue
            last = quarter
            piece = quarter % 8
            h, m, s, f = frame_to_label(fmt, start + 2 * (quarter // 8))
            value = [f, f, s, s, m, m, h, h][piece]
            nibble = value & 0xF if piece % 2 == 0 else value >> 4
            if piece == 7:
                nibble = (nibble & 1) | fmt << 1
            print(t, piece << 4 | nibble)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    # Thousands of lines: written in blocks even where the environment asks
    # Python for unbuffered output (PYTHONUNBUFFERED), which makes each print
    # a system call of its own.
    sys.stdout.reconfigure(write_through=False)
    main()
