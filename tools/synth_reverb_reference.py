#!/usr/bin/python3
"""Straightforward per-sample reference of the synth's plate and reverb,
written from their formulas in plain double precision.

  synth_reverb_reference.py IN.f32 OUT.f32 key=value ...

IN holds interleaved stereo float32 input frames. Keys: mode (plate or
reverb), rate (the core rate; the plate runs at 48000 when it is 96000),
seed (the plate's u32 seed in plate mode, the reverb's u64 seed in reverb
mode), decay, tone, predelay (samples in plate mode, milliseconds in reverb
mode), amount and gain (reverb mode: amount at rest, the output-level gain).
Writes the output frames as interleaved float32.
"""
import math
import sys

import numpy as np

f32 = np.float32
M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1

DIFFUSER = [[103, 709, 151, 263, 1433, 593, 1361, 31, 691],
            [151, 593, 691, 709, 1433, 31, 103, 263, 1361]]
TANK = [[[619, 181, 101, 677, 401], [151, 409, 31, 641, 661], [11, 691, 719, 17, 61],
         [743, 89, 659, 5, 547], [769, 421, 47, 521, 163]],
        [[401, 661, 61, 547, 163], [677, 641, 17, 5, 521], [101, 31, 719, 659, 47],
         [181, 409, 691, 89, 421], [619, 151, 11, 743, 769]]]


class Delay:
    """y[n] = x[n - D] on a ring of D + 1 values."""

    def __init__(self, d):
        self.ring = [0.0] * (d + 1)
        self.w = 0

    def read(self):
        return self.ring[(self.w + 1) % len(self.ring)]

    def write(self, v):
        self.ring[self.w] = v
        self.w = (self.w + 1) % len(self.ring)


def ride(x):
    a = 4.0 * abs(x)
    return math.sin(a) if a <= 1.0 else math.sin(4.0)


def clamp_rider(r):
    return min(max(r, 2.0 ** -7), 1.0)


def fourth(x):
    q = x * x
    return q * q


def mix(x):
    s = x[0] + x[1] + x[2] + x[3] + x[4]
    return [5.0 * v - 2.0 * s for v in x]


def xorshift(x):
    x ^= (x << 13) & M32
    x ^= x >> 17
    x ^= (x << 5) & M32
    return x


class Plate:
    def __init__(self, fs, seed):
        self.fs = fs
        self.sections = []
        for fc, q in ((20.0, 0.0018769), ((14.0 + 40.0) / 3.0, 0.0020834), ((28.0 + 20.0) / 3.0, 0.0022899),
                      (14.0, 0.0024964)):
            K = math.tan(math.pi * fc / fs)
            N = K / q
            D = 1.0 + N + K * K
            self.sections.append((N / D, 0.0, -N / D, 2.0 * (K * K - 1.0) / D, (1.0 - N + K * K) / D))
        self.reset(seed)

    def reset(self, seed):
        self.diff = [[Delay(d) for d in row] for row in DIFFUSER]
        self.tank = [[[Delay(d) for d in stage] for stage in half] for half in TANK]
        self.pre = [[0.0] * 4802, [0.0] * 4802]
        self.pw = 0
        self.bp = [[[0.0, 0.0] for _ in range(2)] for _ in range(4)]
        self.l1 = [0.0, 0.0]
        self.l2 = [0.0, 0.0]
        self.raw_prev = [0.0, 0.0]
        self.high_prev = [0.0, 0.0]
        self.tavg = [[0.0] * 4, [0.0] * 4]
        self.oavg = [[0.0, 0.0], [0.0, 0.0]]
        self.in_rider = 1.0
        self.out_rider = [1.0, 1.0]
        self.fb = [[0.0] * 5, [0.0] * 5]
        s = seed & ~(1 << 14) & M32
        self.noise = [s ^ 0x85EBCA6B, s ^ 0xC2B2EE35]

    def band(self, i, h, x):
        b0, b1, b2, a1, a2 = self.sections[i]
        st = self.bp[i][h]
        y = b0 * x + st[0]
        st[0] = st[1] + b1 * x - a1 * y
        st[1] = b2 * x - a2 * y
        return y

    def allpass(self, line, x):
        d = line.read()
        v = x - 0.5 * d
        line.write(v)
        return 0.5 * v + d

    def half(self, h, inp, O):
        lines = self.tank[h]
        inj = self.fb[1 - h]
        x = [line.read() for line in lines[0]]
        for i in range(5):
            lines[0][i].write(inp + O * inj[i])
        for s in range(4):
            x[0] = self.band(s, h, x[0])
            if s > 0:
                v = x[1]
                x[1] = (v + self.tavg[h][s - 1]) / 2.0
                self.tavg[h][s - 1] = v
            x = mix(x)
            y = [line.read() for line in lines[s + 1]]
            for i in range(5):
                lines[s + 1][i].write(x[i])
            x = y
        v = x[1]
        x[1] = (v + self.tavg[h][3]) / 2.0
        self.tavg[h][3] = v
        raw = sum(x[0:1]) + x[1] + x[2] + x[3] + x[4]
        return raw, mix(x)

    def next(self, left, right, decay, tone, P):
        k = (0.04 + 0.3 * tone) * 1000.0 / self.fs
        O = 0.00024 + 0.0001 * (0.16 + 0.425 * decay)
        s1 = [0.0, 0.0]
        for c, x in enumerate((float(left), float(right))):
            if abs(x) < 1.18e-23:
                x = float(self.noise[c]) * 1.18e-17
            a = min(max((x + self.raw_prev[c]) / 2.0, -1.57079633), 1.57079633)
            self.raw_prev[c] = x
            s = math.sin(a)
            self.l1[c] = self.l1[c] * (1.0 - k) + k * s
            s1[c] = (s - self.l1[c]) * 0.5
        h = clamp_rider(self.in_rider)
        s1 = [s1[0] * h, s1[1] * h]
        self.in_rider = h + ride(s1[0]) * fourth(s1[0]) + ride(s1[1]) * fourth(s1[1])
        p = int(P)
        phi = P - p
        pre = [0.0, 0.0]
        for c in range(2):
            self.l2[c] = self.l2[c] * (1.0 - k) + k * s1[c]
            s2 = s1[c] - self.l2[c]
            u = (s2 + self.high_prev[c]) / 2.0
            self.high_prev[c] = s2
            d = self.diff[c]
            a, b, e = self.allpass(d[0], u), self.allpass(d[1], u), self.allpass(d[2], u)
            for st in (1, 2):
                a, b, e = (self.allpass(d[3 * st], b + e - a), self.allpass(d[3 * st + 1], a + e - b),
                           self.allpass(d[3 * st + 2], a + b - e))
            line = self.pre[c]
            line[self.pw] = (a + b + e) * 0.25
            y0 = line[(self.pw - p) % 4802]
            y1 = line[(self.pw - p - 1) % 4802]
            pre[c] = y0 + phi * (y1 - y0)
        self.pw = (self.pw + 1) % 4802
        rl, fl = self.half(0, pre[0], O)
        rr, fr = self.half(1, pre[1], O)
        self.fb = [fl, fr]
        self.noise = [xorshift(self.noise[0]), xorshift(self.noise[1])]
        out = []
        for c, raw in enumerate((rl, rr)):
            h = clamp_rider(self.out_rider[c])
            o = raw * 0.0016 * 0.5 * h
            self.out_rider[c] = h + ride(o) * fourth(o)
            t1 = (2.0 * o + self.oavg[c][0]) / 2.0
            self.oavg[c][0] = 2.0 * o
            t2 = (t1 + self.oavg[c][1]) / 2.0
            self.oavg[c][1] = t1
            y = math.asin(min(max(t2, -1.0), 1.0))
            _, E = math.frexp(float(f32(y)))
            if y == 0.0:
                E = 0
            out.append(f32(y + (float(self.noise[c]) - 2147483647.0) * 5.5e-36 * 2.0 ** (E + 62)))
        return out


def reverb_seed(seed):
    z = ((seed ^ 0x7265766572620001) + 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return (z ^ (z >> 31)) & M32


class Resampler:
    """Two-times decimation and interpolation around a 48 kHz plate."""

    def __init__(self, plate):
        # Imported here: scipy.signal costs a second of CPU to load, and the
        # plate alone never needs it.
        from scipy import signal

        self.plate = plate
        self.h = [float(t) for t in signal.firwin(127, 22000, window=("kaiser", 9.0), fs=96000).astype(f32)]
        self.inp = [[0.0] * 128, [0.0] * 128]
        self.out = [[0.0] * 64, [0.0] * 64]
        self.iw = 0
        self.ow = 0
        self.phase = 0

    def next(self, left, right, decay, tone, P):
        h = self.h
        for c, v in enumerate((left, right)):
            self.inp[c][self.iw] = float(f32(v))
        n = self.iw
        self.iw = (self.iw + 1) % 128
        run = self.phase == 1
        self.phase ^= 1
        if run:
            x = []
            for c in range(2):
                s = self.inp[c]
                acc = h[63] * s[(n - 63) % 128]
                for k in range(63):
                    acc += h[k] * (s[(n - k) % 128] + s[(n - 126 + k) % 128])
                x.append(f32(acc))
            y = self.plate.next(x[0], x[1], decay, tone, P)
            for c in range(2):
                self.out[c][self.ow] = float(f32(2.0) * y[c])
            self.ow = (self.ow + 1) % 64
        m = (self.ow - 1) % 64
        res = []
        for c in range(2):
            y = self.out[c]
            if self.phase == 1:
                acc = h[63] * y[(m - 31) % 64]
                for i in range(31):
                    acc += h[2 * i + 1] * (y[(m - i) % 64] + y[(m - 62 + i) % 64])
            else:
                acc = 0.0
                for i in range(32):
                    acc += h[2 * i] * (y[(m - i) % 64] + y[(m - 63 + i) % 64])
            res.append(f32(acc))
        return res


def main():
    src, dst = sys.argv[1], sys.argv[2]
    a = dict(arg.split("=", 1) for arg in sys.argv[3:])
    mode = a.get("mode", "plate")
    rate = float(a["rate"])
    decay, tone, pre = float(a["decay"]), float(a["tone"]), float(a["predelay"])
    x = np.fromfile(src, dtype=f32).reshape(-1, 2)
    y = np.zeros_like(x)
    if mode == "plate":
        plate = Plate(rate, int(a["seed"]) & M32)
        for i in range(len(x)):
            y[i] = plate.next(x[i, 0], x[i, 1], decay, tone, pre)
    else:
        internal = 48000.0 if rate == 96000.0 else rate
        plate = Plate(internal, reverb_seed(int(a["seed"])))
        wet_path = Resampler(plate) if rate == 96000.0 else plate
        f, g = float(a["amount"]), float(f32(a["gain"]))
        P = pre * internal / 1000.0
        for i in range(len(x)):
            L, R = float(x[i, 0]), float(x[i, 1])
            wl, wr = wet_path.next(f32(L / g), f32(R / g), decay, tone, P)
            y[i, 0] = f32((1.0 - f) * L + f * float(wl) * g)
            y[i, 1] = f32((1.0 - f) * R + f * float(wr) * g)
    y.astype("<f4").tofile(dst)


if __name__ == "__main__":
    main()
