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


def causal(x, taps, bias, dilation):
    """sum over taps t of taps[t] @ x delayed by dilation * (K - 1 - t), plus bias."""
    k, n = len(taps), x.shape[1]
    y = np.repeat(bias[:, None], n, axis=1)
    for t in range(k):
        shift = dilation * (k - 1 - t)
        xs = np.zeros_like(x)
        if shift < n:
            xs[:, shift:] = x[:, :n - shift]
        y = y + taps[t] @ xs
    return y


def conv1d(case, d):
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(case["in"], -1)
    taps, bias = conv_weights(case, w)
    return causal(x, taps, bias, case["dilation"])


def conv1x1(case, d):
    case = dict(case, kernel=1)
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(case["in"], -1)
    taps, bias = conv_weights(case, w)
    return taps[0] @ x + bias[:, None]


def activation(case, d):
    """Double-precision reference; data are column-major (rows = channels)."""
    x = f32(os.path.join(d, case["input"])).astype(np.float64)
    return apply_activation(case["name"], case.get("params", {}), x)


def apply_activation(name, p, x):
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


def full_convolve(x, h):
    """x convolved with h, first len(x) samples, in double precision:
    np.convolve where that stays cheap, otherwise an exact-size FFT."""
    n = len(x)
    if n * len(h) <= 2e8:
        return np.convolve(x, h)[:n]
    size = 1 << int(np.ceil(np.log2(n + len(h) - 1)))
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]


def linear(case, d, w=None, x=None):
    """FIR bank: one response shared when in == out, else one per channel;
    several inputs sum into a single output. Weights and input come from the
    case's files unless given."""
    cin, cout, taps = case["in"], case["out"], case["taps"]
    w = (f32(os.path.join(d, case["weights"])) if w is None else w).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(cin, -1) if x is None else x
    responses = 1 if cin == cout else max(cin, cout)
    h = w[:responses * taps].reshape(responses, taps)
    biases = w[responses * taps:]
    y = np.zeros((cout, x.shape[1]))
    if case["bias"]:
        y += (biases if len(biases) == cout else np.repeat(biases, cout))[:, None]
    for j in range(max(cin, cout)):
        y[0 if cout == 1 else j] += full_convolve(x[0 if cin == 1 else j], h[0 if responses == 1 else j])
    return y


FAST_TANH = (2.45550752, 0.821226656, 0.893229842, 2.44506645, 0.814642727)


def fast_tanh_f64(x):
    c = FAST_TANH
    a = np.abs(x)
    x2 = x * x
    return x * ((c[0] * a + c[0]) + x2 * (c[1] * a + c[2])) / ((x2 + c[3]) * np.abs(x + (c[4] * x) * a) + c[3])


def lstm(case, d):
    """Stacked LSTM cells (gates i, f, g, o) and a linear head, per frame."""
    layers, isz, hsz, cin, cout = (case[k] for k in ("num_layers", "input_size", "hidden_size", "in", "out"))
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(cin, -1)
    pos = 0

    def take(n):
        nonlocal pos
        pos += n
        return w[pos - n:pos]

    cells = []
    for l in range(layers):
        width = (isz if l == 0 else hsz) + hsz
        W = take(4 * hsz * width).reshape(4 * hsz, width)
        b = take(4 * hsz)
        h = take(hsz).copy()
        c = take(hsz).copy()
        cells.append([W, b, h, c])
    head_w = take(cout * hsz).reshape(cout, hsz)
    head_b = take(cout)
    assert pos == len(w), (pos, len(w))
    if case["fast"]:
        tau = fast_tanh_f64
        sig = lambda v: (fast_tanh_f64(0.5 * v) + 1.0) * 0.5
    else:
        tau = np.tanh
        sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    y = np.zeros((cout, x.shape[1]))
    for t in range(x.shape[1]):
        inp = np.zeros(isz)
        inp[:cin] = x[:, t]
        if not cells:
            k = min(cin, cout)
            y[:k, t] = inp[:k]
            continue
        for cell in cells:
            W, b, h, c = cell
            z = W @ np.concatenate([inp, h]) + b
            i, f, g, o = z[:hsz], z[hsz:2 * hsz], z[2 * hsz:3 * hsz], z[3 * hsz:]
            c = c * sig(f) + tau(g) * sig(i)
            h = sig(o) * tau(c)
            cell[2], cell[3] = h, c
            inp = h
        y[:, t] = head_w @ inp + head_b
    return y


def convnet(case, d):
    """Blocks of kernel-2 dilated convolution, batch normalisation (running
    statistics) and activation, then a linear head; zero history."""
    ch, dils, bn, groups, cin, cout = (case[k] for k in ("channels", "dilations", "batchnorm", "groups", "in", "out"))
    w = f32(os.path.join(d, case["weights"])).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(cin, -1)
    n = x.shape[1]
    pos = 0
    for i, dil in enumerate(dils):
        bin_ = cin if i == 0 else ch
        conv = {"in": bin_, "out": ch, "kernel": 2, "groups": groups, "bias": not bn}
        count = 2 * ch * bin_ // groups + (0 if bn else ch)
        taps, bias = conv_weights(conv, w[pos:pos + count].astype(np.float32))
        pos += count
        shifted = np.zeros_like(x)
        if dil < n:
            shifted[:, dil:] = x[:, :n - dil]
        y = taps[0] @ shifted + taps[1] @ x + bias[:, None]
        if bn:
            mean, var, weight, beta = (w[pos + k * ch:pos + (k + 1) * ch] for k in range(4))
            eps = w[pos + 4 * ch]
            pos += 4 * ch + 1
            y = (y - mean[:, None]) / np.sqrt(var[:, None] + eps) * weight[:, None] + beta[:, None]
        x = apply_activation(case["activation"], case.get("params", {}), y)
    head_w = w[pos:pos + cout * ch].reshape(cout, ch)
    pos += cout * ch
    head_b = w[pos:pos + cout]
    pos += cout
    assert pos == len(w), (pos, len(w))
    return head_w @ x + head_b[:, None]


FILMS = ("conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
         "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film")


def activation_2d(cfg, x):
    """An activation given as a model file gives it (a name or an object),
    on a channels x frames array whose values are taken column-major."""
    if isinstance(cfg, str):
        name, params = cfg, {}
    else:
        name, params = cfg["type"], cfg
    name = {"LeakyHardTanh": "LeakyHardtanh"}.get(name, name)
    flat = x.T.reshape(-1)
    y = fast_tanh_f64(flat) if name == "Fasttanh" else apply_activation(name, params, flat)
    return y.reshape(x.shape[1], x.shape[0]).T


class Stream:
    """Reads convolutions off the flat weight list in their documented order."""

    def __init__(self, w):
        self.w, self.pos = w, 0

    def conv(self, cin, cout, kernel=1, bias=True, groups=1):
        case = {"in": cin, "out": cout, "kernel": kernel, "groups": groups, "bias": bias}
        per_tap = cin if (cin == cout == groups) else cout * cin // groups
        count = per_tap * kernel + (cout if bias else 0)
        taps, b = conv_weights(case, self.w[self.pos:self.pos + count])
        self.pos += count
        return taps, b

    def take(self):
        self.pos += 1
        return self.w[self.pos - 1]


def wavenet_model(cfg, w):
    """Decodes a WaveNet configuration and its weights into a function of the
    whole input signal (zero history before it)."""
    s = Stream(w)
    arrays = []
    for la in cfg["layers"]:
        ch = la["channels"]
        b = la.get("bottleneck", ch)
        dil = la["dilations"]
        n = len(dil)
        ks = la["kernel_sizes"] if "kernel_sizes" in la else [la["kernel_size"]] * n
        acts = la["activation"] if isinstance(la["activation"], list) else [la["activation"]] * n
        if "gating_mode" in la:
            modes = la["gating_mode"] if isinstance(la["gating_mode"], list) else [la["gating_mode"]] * n
        else:
            modes = ["gated" if la.get("gated", False) else "none"] * n
        sec = la.get("secondary_activation", "Sigmoid")
        if "gating_mode" not in la:
            sec = "Sigmoid"
        secs = sec if isinstance(sec, list) else [sec] * n
        l1 = la.get("layer1x1", {"active": True, "groups": 1})
        h1 = la.get("head1x1", {"active": False, "out_channels": ch, "groups": 1})
        cond = la["condition_size"]
        films = {}
        for name in FILMS:
            f = la.get(name, False)
            films[name] = None if f is False else {"active": f.get("active", True), "shift": f.get("shift", True),
                                                   "groups": f.get("groups", 1)}
            if films[name] is not None and not films[name]["active"]:
                films[name] = None
        if la.get("head") is not None:
            hs, hk, hb, hd = (la["head"]["out_channels"], la["head"]["kernel_size"], la["head"]["bias"],
                              la["head"].get("head_dilation", 1))
        else:
            hs, hk, hb, hd = la["head_size"], 1, la["head_bias"], 1
        rechannel = s.conv(la["input_size"], ch, bias=False)
        layers = []
        for i in range(n):
            g = 1 if modes[i] == "none" else 2
            L = {"mode": modes[i], "act": acts[i], "sec": secs[i], "dil": dil[i], "B": b}
            L["conv"] = s.conv(ch, g * b, ks[i], True, la.get("groups_input", 1))
            L["mixin"] = s.conv(cond, g * b, 1, False, la.get("groups_input_mixin", 1))
            L["l1"] = s.conv(b, ch, 1, True, l1["groups"]) if l1["active"] else None
            L["h1"] = s.conv(b, h1["out_channels"], 1, True, h1["groups"]) if h1["active"] else None
            widths = {"conv_pre_film": ch, "conv_post_film": g * b, "input_mixin_pre_film": cond,
                      "input_mixin_post_film": g * b, "activation_pre_film": g * b, "activation_post_film": b,
                      "layer1x1_post_film": ch, "head1x1_post_film": h1["out_channels"]}
            for name in FILMS:
                f = films[name]
                if f is None or (name == "layer1x1_post_film" and not l1["active"]) or (
                        name == "head1x1_post_film" and not h1["active"]):
                    L[name] = None
                    continue
                dim = widths[name]
                L[name] = (s.conv(cond, 2 * dim if f["shift"] else dim, 1, True, f["groups"]), f["shift"], dim)
            layers.append(L)
        head_in = h1["out_channels"] if h1["active"] else b
        head = s.conv(head_in, hs, hk, hb, 1)
        arrays.append((rechannel, layers, head, hd))
    post = None
    if cfg.get("head") is not None:
        hp = cfg["head"]
        kss = hp["kernel_sizes"]
        hin = cfg["layers"][-1]["head"]["out_channels"] if cfg["layers"][-1].get("head") else cfg["layers"][-1]["head_size"]
        post = []
        for i, k in enumerate(kss):
            cin = hin if i == 0 else hp["channels"]
            cout = hp["out_channels"] if i == len(kss) - 1 else hp["channels"]
            post.append(s.conv(cin, cout, k, True, 1))
        post_act = hp["activation"]
    scale = s.take()
    assert s.pos == len(w), (s.pos, len(w))

    def film(f, x, c):
        (taps, bias), shift, dim = f
        ss = taps[0] @ c + bias[:, None]
        y = x * ss[:dim]
        return y + ss[dim:2 * dim] if shift else y

    def run_layer(L, x, c):
        B = L["B"]
        xin = film(L["conv_pre_film"], x, c) if L["conv_pre_film"] else x
        z = causal(xin, L["conv"][0], L["conv"][1], L["dil"])
        if L["conv_post_film"]:
            z = film(L["conv_post_film"], z, c)
        cm = film(L["input_mixin_pre_film"], c, c) if L["input_mixin_pre_film"] else c
        m = L["mixin"][0][0] @ cm
        if L["input_mixin_post_film"]:
            m = film(L["input_mixin_post_film"], m, c)
        p = z + m
        if L["activation_pre_film"]:
            p = film(L["activation_pre_film"], p, c)
        if L["mode"] == "none":
            a = activation_2d(L["act"], p)
        else:
            top = activation_2d(L["act"], p[:B])
            gate = activation_2d(L["sec"], p[B:])
            a = top * gate if L["mode"] == "gated" else gate * top + (1.0 - gate) * p[:B]
        if L["activation_post_film"]:
            a = film(L["activation_post_film"], a, c)
        if L["l1"] is not None:
            r = L["l1"][0][0] @ a + L["l1"][1][:, None]
            if L["layer1x1_post_film"]:
                r = film(L["layer1x1_post_film"], r, c)
            nxt = x + r
        else:
            nxt = x
        if L["h1"] is not None:
            h = L["h1"][0][0] @ a + L["h1"][1][:, None]
            if L["head1x1_post_film"]:
                h = film(L["head1x1_post_film"], h, c)
        else:
            h = a
        return nxt, h

    def forward(x, c):
        layer_in, head_acc = x, None
        for (rech, layers, head, hd) in arrays:
            h = rech[0][0] @ layer_in
            acc = np.zeros((head[0].shape[2], x.shape[1])) if head_acc is None else head_acc.copy()
            for L in layers:
                h, ho = run_layer(L, h, c)
                acc = acc + ho
            layer_in, head_acc = h, causal(acc, head[0], head[1], hd)
        y = scale * head_acc
        if post is not None:
            for taps, bias in post:
                y = causal(activation_2d(post_act, y), taps, bias, 1)
        return y

    return forward


def wavenet(case, d):
    """A WaveNet model file run on an input signal, after `prewarm` frames of
    silence whose output is dropped. A condition model may be a Linear one."""
    with open(case["model"]) as f:
        model = json.load(f)
    cfg = model["config"]
    w = np.array(model["weights"], dtype=np.float32).astype(np.float64)
    x = f32(os.path.join(d, case["input"])).astype(np.float64).reshape(cfg.get("in_channels", 1), -1)
    lead = case.get("prewarm", 0)
    x = np.concatenate([np.zeros((x.shape[0], lead)), x], axis=1)
    c = x
    if cfg.get("condition_dsp") is not None:
        cd = cfg["condition_dsp"]
        assert cd["architecture"] == "Linear"
        cc = cd["config"]
        lw = np.array(cd["weights"], dtype=np.float32)
        c = linear({"in": cc.get("in_channels", 1), "out": cc.get("out_channels", 1),
                    "taps": cc["receptive_field"], "bias": cc["bias"]}, None, lw, x)
    return wavenet_model(cfg, w)(x, c)[:, lead:]


OPS = {
    "wavenet": wavenet,
    "lstm": lstm,
    "convnet": convnet,
    "linear": linear,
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
