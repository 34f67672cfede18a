#!/usr/bin/python3
"""Exact reference values for tempo-map conversions, computed with rationals.

Prints random tempo/meter maps and queries, one record a line, with the exact
answers. Seconds come from integrating 60/bpm piecewise from beat 0 (not from
accumulated segment tables), so the check is independent of how the engine
lays out its tables. Every float is printed with repr, so the reader gets the
very same doubles back.

Lines:
  map <default_bpm> <n> (<beat> <bpm>)*n <m> (<beat> <num> <den>)*m
  b2s <beat> <seconds>                      seconds at a beat
  b2n <beat> <rate> <samples> <near>        samples, truncated toward zero;
                                            near=1 when the exact value is
                                            within 1e-6 of an integer
  n2b <samples> <rate> <beats>
  bar <beat> <bar> <beat_in_bar> <near>     near=1 when close to a bar line
  m2b <measure> <beat>
"""
import math
import random
import sys
from fractions import Fraction as F

NUDGE = F(1, 10**9)


def last_per_beat(changes, first):
    """Changes by beat, the last of those on one beat kept, starting with
    `first` where nothing starts at beat 0 or before."""
    changes = sorted(changes, key=lambda c: c[0])  # Python's sort is stable
    out = []
    for c in changes:
        if out and out[-1][0] == c[0]:
            out[-1] = c
        else:
            out.append(c)
    if not out or out[0][0] > 0:
        out.insert(0, first)
    return out


def clean_tempo(default, changes):
    fallback = default if math.isfinite(default) and default > 0 else 120.0
    kept = []
    for beat, bpm in changes:
        if not math.isfinite(beat):
            continue
        if not (math.isfinite(bpm) and bpm > 0):
            bpm = fallback
        kept.append((beat, bpm))
    out = last_per_beat(kept, (0.0, fallback))
    return [(F(b), F(t)) for b, t in out]


def bpm_at(segs, x):
    cur = segs[0][1]
    for start, bpm in segs:
        if start <= x:
            cur = bpm
    return cur


def seconds_at(segs, beat):
    """Integral of 60/bpm from 0 to beat."""
    lo, hi, sign = (F(0), beat, 1) if beat >= 0 else (beat, F(0), -1)
    cuts = sorted({lo, hi} | {s for s, _ in segs if lo < s < hi})
    total = F(0)
    for a, b in zip(cuts, cuts[1:]):
        total += (b - a) * 60 / bpm_at(segs, a)
    return sign * total


def beats_at(segs, seconds):
    # Invert by walking the breakpoints, which are monotonic in seconds.
    points = sorted({s for s, _ in segs} | {F(0)})
    secs = [seconds_at(segs, p) for p in points]
    k = 0
    for i, s in enumerate(secs):
        if s <= seconds:
            k = i
    return points[k] + (seconds - secs[k]) * bpm_at(segs, points[k]) / 60


def clean_meter(changes):
    kept = []
    for beat, num, den in changes:
        if not math.isfinite(beat):
            continue
        if num < 1 or den < 1:
            num, den = 4, 4
        kept.append((beat, num, den))
    out = last_per_beat(kept, (0.0, 4, 4))
    merged = []
    for c in out:
        if not merged or (merged[-1][1], merged[-1][2]) != (c[1], c[2]):
            merged.append(c)
    segs = []
    for beat, num, den in merged:
        width = F(num * 4, den)
        if segs:
            pb, pw, pbar = segs[-1]
            q = (F(beat) - pb) / pw
            n = math.floor(abs(q) + F(1, 2)) * (1 if q >= 0 else -1)  # halves away from zero
            segs.append((F(beat), width, pbar + n))
        else:
            segs.append((F(beat), width, 0))
    return segs


def seg_of(segs, key, field):
    k = 0
    for i, s in enumerate(segs):
        if s[field] <= key:
            k = i
    return segs[k]


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    maps = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    rng = random.Random(seed)
    rates = [22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0]
    for _ in range(maps):
        default = rng.choice([120.0, 90.0, 133.3, 60.0, 0.0, -5.0, float('nan'), 174.25])
        changes = []
        for _ in range(rng.randint(0, 12)):
            beat = rng.choice([rng.randint(-8, 64) * 0.5, round(rng.uniform(-4, 96), 6), rng.randint(0, 16)])
            bpm = rng.choice([rng.uniform(40, 240), float(rng.randint(60, 200)), 0.0, float('inf')])
            changes.append((beat, bpm))
        if rng.random() < 0.2:
            changes.append((float('nan'), 100.0))
        meters = []
        for _ in range(rng.randint(0, 5)):
            meters.append((float(rng.randint(0, 40)) + rng.choice([0, 0, 0.5]),
                           rng.choice([2, 3, 4, 5, 7, 0]), rng.choice([2, 4, 8, 16])))
        fields = [repr(default), str(len(changes))]
        for b, t in changes:
            fields += [repr(b), repr(t)]
        fields.append(str(len(meters)))
        for b, n, d in meters:
            fields += [repr(b), str(n), str(d)]
        print('map', *fields)

        segs = clean_tempo(default, changes)
        msegs = clean_meter(meters)
        for _ in range(25):
            beat = rng.choice([rng.uniform(-16, 200), rng.randint(-4, 100) * 0.25])
            fb = F(beat)
            sec = seconds_at(segs, fb)
            print('b2s', repr(beat), repr(float(sec)))
            rate = rng.choice(rates)
            exact = sec * F(rate)
            trunc = math.trunc(exact)
            near = int(abs(exact - round(exact)) < F(1, 10**6))
            print('b2n', repr(beat), repr(rate), trunc, near)
            n = rng.randint(-500000, 20000000)
            print('n2b', n, repr(rate), repr(float(beats_at(segs, F(n) / F(rate)))))
            if meters:
                mb, w, first = seg_of(msegs, fb, 0)
                d = fb - mb
                q = d / w + NUDGE
                bars = max(math.floor(q), 0)
                in_bar = max(d - w * bars, F(0))
                near = int(abs(q - round(q)) < F(1, 10**6))
                print('bar', repr(beat), bars + first, repr(float(in_bar)), near)
                m = rng.uniform(-3, 30)
                k = math.floor(m)
                sb, sw, sfirst = seg_of(msegs, k, 2)
                start = sb + sw * (k - sfirst)
                _, w2, _ = seg_of(msegs, start, 0)
                print('m2b', repr(m), repr(float(start + (F(m) - k) * w2)))


if __name__ == '__main__':
    # Thousands of lines: written in blocks even where the environment asks
    # Python for unbuffered output (PYTHONUNBUFFERED), which makes each print
    # a system call of its own.
    sys.stdout.reconfigure(write_through=False)
    main()
