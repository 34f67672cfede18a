#!/usr/bin/python3
"""Independent numpy references for the amp-model building blocks.

Usage: nam_reference.py DIR

DIR holds job.json, a list of cases. Each case names its operation ("op"),
its parameters and the raw little-endian float32 files it reads; the script
writes each case's result to DIR/<case id>.out as float64 (exact references
computed in double precision) or float32 (where the result must match the
library bit for bit: the fast tanh and the table interpolation, whose every
operation is one single-precision rounding).

Weight lists are decoded here from their documented flat order, written out
independently of the library's reader.
"""
import json
import os
import sys

import numpy as np


def f32(path):
    return np.fromfile(path, dtype="<f4")


def conv_weights(case, w):
    """Per-tap matrices (taps, out, in) and bias from the flat weight order."""
    cin, cout, k, groups = case["in"], case["out"], case["kernel"], case["groups"]
    taps = np.zeros((k, cout, cin))
    pos = 0
    if cin == cout == groups:  # depthwise: per channel, taps innermost
        for c in range(cin):
            for t in range(k):
                taps[t, c, c] = w[pos]
                pos += 1
    else:
        op, ip = cout // groups, cin // groups
        for g in range(groups):
            for j in range(op):
                for i in range(ip):
                    for t in range(k):
                        taps[t, g * op + j, g * ip + i] = w[pos]
                        pos += 1
    bias = np.zeros(cout)
    if case["bias"]:
        bias = w[pos:pos + cout].astype(np.float64)
        pos += cout
    assert pos == len(w), (pos, len(w))
    return taps, bias


def conv1d(case, d):
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(case["in"], -1)
    taps, bias = conv_weights(case, w)
    k, dil = case["kernel"], case["dilation"]
    n = x.shape[1]
    y = np.repeat(bias[:, None], n, axis=1)
    for t in range(k):
        shift = dil * (k - 1 - t)
        xs = np.zeros_like(x)
        if shift < n:
            xs[:, shift:] = x[:, :n - shift]
        y += taps[t] @ xs
    return y.astype(np.float64)


def conv1x1(case, d):
    case = dict(case, kernel=1)
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(case["in"], -1)
    taps, bias = conv_weights(case, w)
    return taps[0] @ x + bias[:, None]


def activation(case, d):
    """Double-precision reference; data are column-major (rows = channels)."""
    x = f32(os.path.join(d, case["input"])).astype(np.float64)
    name = case["name"]
    p = case.get("params", {})
    if name == "Tanh":
        return np.tanh(x)
    if name == "Hardtanh":
        return np.clip(x, -1.0, 1.0)
    if name == "ReLU":
        return np.where(x > 0, x, 0.0)
    if name == "LeakyReLU":
        return np.where(x > 0, x, x * np.float64(np.float32(p["negative_slope"])))
    if name == "PReLU":
        slopes = np.array(p["negative_slopes"], dtype=np.float32).astype(np.float64)
        s = np.tile(slopes, len(x) // len(slopes))
        return np.where(x > 0, x, x * s)
    if name == "Sigmoid":
        return 1.0 / (1.0 + np.exp(-x))
    if name == "SiLU":
        return x / (1.0 + np.exp(-x))
    if name == "Hardswish":
        return x * np.clip(x + 3.0, 0.0, 6.0) / 6.0
    if name == "LeakyHardtanh":
        lo, hi, sl, sh = (np.float64(np.float32(p[k])) for k in ("min_val", "max_val", "min_slope", "max_slope"))
        return np.where(x < lo, lo + (x - lo) * sl, np.where(x > hi, hi + (x - hi) * sh, x))
    if name == "Softsign":
        return x / (np.abs(x) + 1.0)
    raise SystemExit("unknown activation " + name)


def fast_tanh_f32(case, d):
    """The rational tanh, one float32 rounding per operation, in order."""
    x = f32(os.path.join(d, case["input"]))
    c = [np.float32(v) for v in (2.45550752, 0.821226656, 0.893229842, 2.44506645, 0.814642727)]
    with np.errstate(all="ignore"):
        a = np.abs(x)
        x2 = x * x
        num = (c[0] * a + c[0]) + x2 * (c[1] * a + c[2])
        den = (x2 + c[3]) * np.abs(x + (c[4] * x) * a) + c[3]
        return (x * num / den).astype(np.float32)


def lut_f32(case, d):
    """Table interpolation in float32, given the library's table."""
    x = f32(os.path.join(d, case["input"]))
    table = f32(os.path.join(d, case["table"]))
    lo, hi = np.float32(case["min"]), np.float32(case["max"])
    size = len(table)
    step = (hi - lo) / np.float32(size - 1)
    inv = np.float32(1.0) / step
    out = np.empty_like(x)
    for n, v in enumerate(x):
        if np.isnan(v):
            out[n] = v
            continue
        c = lo if v < lo else (hi if v > hi else v)
        p = (c - lo) * inv
        i = int(p)
        if i < size - 1:
            out[n] = table[i] + (p - np.float32(i)) * (table[i + 1] - table[i])
        else:
            out[n] = table[size - 1]
    return out


def lut_table(case, d):
    """The exact function at the table's grid points, in double precision."""
    size = case["size"]
    lo, hi = np.float32(case["min"]), np.float32(case["max"])
    step = (hi - lo) / np.float32(size - 1)
    grid = (step * np.arange(size, dtype=np.float32) + lo).astype(np.float64)
    fn = {"Tanh": np.tanh, "Sigmoid": lambda v: 1 / (1 + np.exp(-v)), "SiLU": lambda v: v / (1 + np.exp(-v))}
    return fn[case["name"]](grid)


OPS = {
    "conv1d": conv1d,
    "conv1x1": conv1x1,
    "activation": activation,
    "fast_tanh_f32": fast_tanh_f32,
    "lut_f32": lut_f32,
    "lut_table": lut_table,
}


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "job.json")) as f:
        job = json.load(f)
    for case in job:
        result = OPS[case["op"]](case, d)
        dtype = "<f4" if case["op"].endswith("_f32") else "<f8"
        np.ascontiguousarray(result, dtype=dtype).tofile(os.path.join(d, case["id"] + ".out"))


if __name__ == "__main__":
    main()
