#!/usr/bin/python3
"""Independent numpy/scipy references for the amp's signal processing tests.

Every command reads and writes raw little-endian arrays (float32 unless
stated) so the C++ tests can compare their results sample by sample.

  converter A B DELAY OUT...   coefficient table (phases x taps, float32) of
                               the polyphase converter A -> B Hz, designed
                               with np.i0 and the Kaiser length formula;
                               further A B DELAY OUT groups repeat the job
  convert A B DELAY IN OUT...  streams IN through that converter (float64 out)
                               and writes every output sample; further
                               groups of five repeat the job
  convolve CH IR IN OUT...     linear convolution of mono IN with each channel
                               of IR (channel-major), float64, one channel
                               after another, len(IN) samples each; further
                               IR IN OUT triples repeat the job
  spectra N END CH IR OUT      rfft (2N points, float64 complex) of every
                               N-tap partition of IR from tap 2N up to END
  resample W V LEAD CH IR OUT  conversion of an impulse response from W to V
                               Hz with LEAD frames of pre-origin lead
  plate RATE DECAY TONE PREDELAY IN OUT...
                               the plate reverb's core (seed 1) at RATE Hz with
                               constant decay, tone and predelay (frames) over
                               interleaved stereo IN; interleaved stereo OUT;
                               further groups of six repeat the job
"""
import collections
import math
import sys

import numpy as np


def read(path, dtype=np.float32):
    return np.fromfile(path, dtype=dtype)


def converter_table(a, b, extra):
    if a == b:
        return np.ones((1, 1), np.float32), 1, 1, 0.0
    g = math.gcd(a, b)
    L, M = b // g, a // g
    lo = min(a, b)
    # Kaiser: length = (A - 8) / (2.285 dw) for 120 dB of stop band.
    dw = (lo / 2 - 20000) * 2 * np.pi / a
    f = (math.ceil((120 - 8) / (2.285 * dw) * 0.5) + 7) // 4 * 4
    D = f + extra
    T = int(math.ceil(D + f)) // 4 * 4 + 4
    fc = (lo / 2 + 20000) / 2 / a
    beta = 12.26526
    p = np.arange(L)[:, None] / L
    k = np.arange(T)[None, :]
    d = p + k - D
    r = np.clip(1 - (d / f) ** 2, 0, None)
    w = np.where(np.abs(d / f) <= 1, np.i0(beta * np.sqrt(r)) / np.i0(beta), 0.0)
    s = 2 * fc * np.sinc(2 * fc * d)
    c = (w * s).astype(np.float32)
    c = (c / c.astype(np.float64).sum(axis=1, keepdims=True)).astype(np.float32)
    return c, L, M, D


def cmd_converter(*jobs):
    for i in range(0, len(jobs), 4):
        a, b, extra, out = jobs[i : i + 4]
        c, _, _, _ = converter_table(int(a), int(b), float(extra))
        c.tofile(out)


def cmd_convert(*jobs):
    for i in range(0, len(jobs), 5):
        convert_one(*jobs[i : i + 5])


def convert_one(a, b, extra, src, out):
    c, L, M, _ = converter_table(int(a), int(b), float(extra))
    c = c.astype(np.float64)
    x = read(src).astype(np.float64)
    T = c.shape[1]
    padded = np.concatenate([np.zeros(T), x])
    result = []
    phase = 0
    skip = 0
    for n in range(len(x)):
        if skip:
            skip -= 1
            continue
        window = padded[n + T : n : -1]  # sample k inputs ago at index k
        while True:
            result.append(float(np.dot(c[phase], window)))
            e = phase + M
            phase = e % L
            if e >= L:
                skip = e // L - 1
                break
    np.asarray(result).tofile(out)


def cmd_convolve(channels, *jobs):
    for i in range(0, len(jobs), 3):
        convolve_one(int(channels), *jobs[i : i + 3])


def convolve_one(channels, ir, src, out):
    h = read(ir).astype(np.float64).reshape(channels, -1)
    x = read(src).astype(np.float64)
    outs = []
    for ch in h:
        if len(ch) * len(x) < 5e7:
            y = np.convolve(x, ch)
        else:
            from scipy import signal

            y = signal.fftconvolve(x, ch)
        outs.append(y[: len(x)])
    np.concatenate(outs).tofile(out)


def cmd_spectra(n, end, channels, ir, out):
    n, end, channels = int(n), int(end), int(channels)
    h = read(ir).astype(np.float64).reshape(channels, -1)[:, :end]
    length = h.shape[1]
    spectra = []
    p = 0
    while 2 * n + p * n < length:
        for ch in h:
            part = np.zeros(2 * n)
            seg = ch[2 * n + p * n : 2 * n + (p + 1) * n]
            part[: len(seg)] = seg
            spectra.append(np.fft.rfft(part))
        p += 1
    np.asarray(spectra, dtype=np.complex128).tofile(out)


def cmd_resample(w, v, lead, channels, ir, out):
    w, v, lead, channels = int(w), int(v), int(lead), int(channels)
    h = read(ir).astype(np.float64).reshape(channels, -1)
    frames = h.shape[1]
    F = w * lead / v
    Q = math.ceil(F)
    g = math.gcd(w, v)
    n = v // g
    fc = (min(w, v) / 2 + 20000) / 2 / w
    p = np.arange(n)[:, None] / n
    k = np.arange(2 * Q + 1)[None, :]
    d = p + Q - k
    r = np.clip(1 - (d / F) ** 2, 0, None)
    K = np.where(np.abs(d / F) <= 1, np.i0(10.50206 * np.sqrt(r)), 0.0)
    c = K * 2 * fc * np.sinc(2 * fc * d)
    c *= (w / v) / c.sum(axis=1, keepdims=True)
    J = -(-frames * v // w) + 2 * lead
    i = np.arange(J)
    X = (i - lead) * (w // g)
    ph = X % n
    j0 = (X - ph) // n - Q
    idx = j0[:, None] + np.arange(2 * Q + 1)[None, :]
    valid = (idx >= 0) & (idx < frames)
    idx = np.clip(idx, 0, frames - 1)
    outs = []
    for ch in h:
        taps = np.where(valid, ch[idx], 0.0)
        outs.append((taps * c[ph]).sum(axis=1))
    np.concatenate(outs).astype(np.float32).tofile(out)


# The plate: per side an input stage, a 3 x 3 allpass diffuser, a predelay
# and five layers of five delay lines joined by scattering junctions, the last
# layer of each side feeding the first layer of the other. Delay lines are
# deques of their delay's length: read the oldest value, then append.
PLATE_DIFFUSER = (
    ((103, 709, 151), (263, 1433, 593), (1361, 31, 691)),
    ((151, 593, 691), (709, 1433, 31), (103, 263, 1361)),
)
PLATE_MESH = (
    ((619, 181, 101, 677, 401), (151, 409, 31, 641, 661), (11, 691, 719, 17, 61),
     (743, 89, 659, 5, 547), (769, 421, 47, 521, 163)),
    ((401, 661, 61, 547, 163), (677, 641, 17, 5, 521), (101, 31, 719, 659, 47),
     (181, 409, 691, 89, 421), (619, 151, 11, 743, 769)),
)
PLATE_BANDS = ((20.0, 0.0018769), ((14 + 2 * 20) / 3, 0.0020834), ((2 * 14 + 20) / 3, 0.0022899),
               (14.0, 0.0024964))
PLATE_PREDELAY = 4802


def delay_line(d):
    return collections.deque([0.0] * d, maxlen=d)


def delay_step(line, x):
    out = line[0]
    line.append(x)
    return out


def rider(v):
    return v * v * v * v * math.sin(min(abs(4 * v), 4.0))


def clamp(v, lo, hi):
    return min(max(v, lo), hi)


def band_pass(rate, frequency, q_factor):
    K = math.tan(math.pi * (frequency / rate))
    q = K / q_factor
    n = 1 / (K * K + q + 1)
    return q * n, 0.0, -q * n, 2 * (K * K - 1) * n, (K * K - q + 1) * n


def plate(rate, decay, tone, predelay, frames):
    """frames: (n, 2) float32; returns the (n, 2) float32 output."""
    gain_floor = 1 / 128
    bands = [band_pass(rate, f, q) for f, q in PLATE_BANDS]
    seed = 1 & ~(1 << 14)
    sides = []
    for s in range(2):
        sides.append({
            "previous": 0.0, "lp1": 0.0, "lp2": 0.0, "band": 0.0, "gain": 1.0, "twice": 0.0, "u": 0.0,
            "generator": seed ^ (0x85EBCA6B, 0xC2B2EE35)[s],
            "diffuser": [[delay_line(d) for d in stage] for stage in PLATE_DIFFUSER[s]],
            "predelay": collections.deque([0.0] * PLATE_PREDELAY, maxlen=PLATE_PREDELAY),
            "mesh": [[delay_line(d) for d in layer] for layer in PLATE_MESH[s]],
            "biquad": [[0.0, 0.0] for _ in range(4)], "x2": [0.0] * 5, "feedback": [0.0] * 5,
        })
    input_gain = 1.0
    c = (tone * 0.3 + 0.04) * 1000 / rate
    M = (decay * 0.425 + 0.16) * 0.0001 + 0.00024
    whole = math.floor(predelay)
    fraction = predelay - whole

    def allpass(line, x):
        d = line[0]
        v = x - 0.5 * d
        line.append(v)
        return 0.5 * v + d

    out = np.zeros((len(frames), 2), np.float32)
    for t, pair in enumerate(frames):
        conditioned = []
        predelayed = []
        g = clamp(input_gain, gain_floor, 1.0)
        for s, side in enumerate(sides):
            x = float(pair[s])
            if abs(x) < 1.18e-23:
                x = side["generator"] * 1.18e-17
            sn = math.sin(clamp((x + side["previous"]) / 2, -1.57079633, 1.57079633))
            side["previous"] = x
            side["lp1"] = (1 - c) * side["lp1"] + c * sn
            h = (sn - side["lp1"]) * 0.5 * g
            side["lp2"] = c * h + (1 - c) * side["lp2"]
            band = h - side["lp2"]
            diffuser_in = (band + side["band"]) / 2
            side["band"] = band
            conditioned.append(h)
            o = [allpass(line, diffuser_in) for line in side["diffuser"][0]]
            for stage in side["diffuser"][1:]:
                total = o[0] + o[1] + o[2]
                o = [allpass(stage[k], total - 2 * o[k]) for k in range(3)]
            side["predelay"].append(0.25 * (o[0] + o[1] + o[2]))
            a = side["predelay"][-1 - whole]
            b = side["predelay"][-2 - whole]
            predelayed.append(a + fraction * (b - a))
        input_gain = clamp(input_gain + rider(conditioned[0]) + rider(conditioned[1]), gain_floor, 1.0)

        feedback = [None, None]
        sums = [0.0, 0.0]
        for s, side in enumerate(sides):
            ins = [predelayed[s] + M * f for f in side["feedback"]]
            for layer in range(5):
                x = [delay_step(side["mesh"][layer][k], ins[k]) for k in range(5)]
                if layer < 4:
                    b0, b1, b2, a1, a2 = bands[layer]
                    z = side["biquad"][layer]
                    y = b0 * x[0] + z[0]
                    z[0] = z[1] + b1 * x[0] - a1 * y
                    z[1] = b2 * x[0] - a2 * y
                    x[0] = y
                if layer > 0:
                    x[1], side["x2"][layer] = (x[1] + side["x2"][layer]) / 2, x[1]
                total = x[0] + x[1] + x[2] + x[3] + x[4]
                ins = [3 * x[i] - 2 * (total - x[i]) for i in range(5)]
            sums[s] = total
            feedback[1 - s] = ins
        for s, side in enumerate(sides):
            side["feedback"] = feedback[s]
            gain = clamp(side["gain"], gain_floor, 1.0)
            y = 0.0016 * 0.5 * gain * sums[s]
            side["gain"] = clamp(gain + rider(y), gain_floor, 1.0)
            u = (2 * y + side["twice"]) / 2
            side["twice"] = 2 * y
            v = clamp((u + side["u"]) / 2, -1.0, 1.0)
            side["u"] = u
            shaped = math.asin(v)
            state = side["generator"]
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            side["generator"] = state
            exponent = math.frexp(float(np.float32(shaped)))[1]
            out[t, s] = np.float32(shaped + 2.0 ** (exponent + 62) * (state - 2147483647) * 5.5e-36)
    return out


def cmd_plate(*jobs):
    for i in range(0, len(jobs), 6):
        rate, decay, tone, predelay, src, out = jobs[i : i + 6]
        frames = read(src).reshape(-1, 2)
        plate(int(rate), float(decay), float(tone), float(predelay), frames).tofile(out)


COMMANDS = {
    "converter": cmd_converter,
    "convert": cmd_convert,
    "convolve": cmd_convolve,
    "spectra": cmd_spectra,
    "resample": cmd_resample,
    "plate": cmd_plate,
}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
