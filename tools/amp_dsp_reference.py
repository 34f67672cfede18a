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
"""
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


COMMANDS = {
    "converter": cmd_converter,
    "convert": cmd_convert,
    "convolve": cmd_convolve,
    "spectra": cmd_spectra,
    "resample": cmd_resample,
}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
