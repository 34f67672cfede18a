#!/usr/bin/python3
"""The amp's factory content: reference amp stages, the models trained on them
and the cabinet responses, written to tools/amp_factory/.

Each factory model is trained (torch, fixed seeds) to play one reference stage
written here in numpy/scipy: an input gain, a coupling high-pass, a tone stack
(bass shelf, mid bell, treble shelf), asymmetric soft clipping, presence and a
gentle top roll-off, then an output level. "Clean" is nearly linear; the drive
sounds push more gain into the clipper. The models keep the architectures of
the bank's families (tools/zabank.py FAMILIES). Each model file states in its
metadata "loudness" the level (dBFS RMS) of its stage's output for the
calibration signal: the guitar-like test signal at -18 dBFS RMS.

Commands:
  amp_factory.py train [--only N ...]                 train and write the models as SCHEDULE says
  amp_factory.py train --only N ... --steps S [--start M]
                                                      train these models S steps (from model M)
  amp_factory.py calibrate                            rewrite every model's stated loudness
  amp_factory.py cabinets                             write the cabinet responses
  amp_factory.py check                                held-out error of every model
                                                      (the independent numpy decoder)

tools/zabank.py builds the amp's factory bank from the files written here. The
training needs Debian's python3-torch; everything else numpy and scipy.
"""
import argparse
import functools
import json
import math
import os
import struct
import sys
import time
import wave

import numpy as np
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "amp_factory")
sys.path.insert(0, HERE)
import zabank  # noqa: E402

RATE = 48000
CALIBRATION_DBFS = -18.0
PREWARM = 8192

# ---- Test signals -------------------------------------------------------------


def pluck(rng, freq, seconds, brightness):
    """One plucked string (Karplus-Strong): a burst of noise in a damped delay loop."""
    n = int(seconds * RATE)
    period = RATE / freq
    delay = int(period)
    frac = period - delay
    burst = rng.uniform(-1, 1, delay + 1)
    burst = signal.lfilter([brightness], [1, brightness - 1], burst)  # darker picks for lower brightness
    x = np.zeros(n)
    x[:len(burst)] = burst[:n]
    loss = 0.996 ** (110.0 / freq) * 0.5
    # y[n] = x[n] + loss * ((1 - frac) y[n - delay] + y[n - delay - 1] + frac y[n - delay - 2]) (averaged loop)
    a = np.zeros(delay + 3)
    a[0] = 1.0
    a[delay] -= loss * (1.0 - frac)
    a[delay + 1] -= loss
    a[delay + 2] -= loss * frac
    y = signal.lfilter([1.0], a, x)
    fade = np.minimum(1.0, np.linspace(seconds / 0.02, 0.0, n))  # damped at the end
    return y * fade


def guitar(seed, seconds):
    """A guitar-like part: single notes, chords and palm-muted chugs from E2 up, at varied strength."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    out = np.zeros(n + RATE * 3)
    t = 0
    while t < n:
        kind = rng.integers(0, 3)
        root = 82.41 * 2 ** (rng.integers(0, 20) / 12.0)
        length = float(rng.choice([0.12, 0.25, 0.5, 1.0, 1.6]))
        level = 10 ** (rng.uniform(-18, 3) / 20)
        notes = [root] if kind == 0 else [root * 2 ** (s / 12.0) for s in ((0, 7, 12) if kind == 1 else (0, 7))]
        for k, f in enumerate(notes):
            at = t + int(k * rng.uniform(0.004, 0.015) * RATE)
            note = pluck(rng, f, length + 0.3 if kind != 2 else 0.15, rng.uniform(0.3, 0.9))
            out[at:at + len(note)] += level * note / len(notes) ** 0.5
        t += int(length * RATE * rng.uniform(0.7, 1.0))
    x = out[:n]
    return x / np.sqrt(np.mean(x * x)) * 10 ** (CALIBRATION_DBFS / 20)


@functools.lru_cache(maxsize=1)
def training_signal(seed=7, seconds=40.0):
    """The stage is learnt over a wide range of levels: -18 dBFS, then 12 dB softer and 8 dB louder, with a
    slow sweep and a little noise so that the whole band is seen."""
    x = guitar(seed, seconds)
    envelope = 10 ** (np.interp(np.arange(len(x)), [0, len(x) * 0.4, len(x) * 0.7, len(x)], [0, -12, 8, 0]) / 20)
    rng = np.random.default_rng(seed + 1)
    sweep = 0.05 * signal.chirp(np.arange(len(x)) / RATE, 40, len(x) / RATE, 12000, method="logarithmic")
    return x * envelope + sweep * (np.arange(len(x)) > len(x) * 0.9) + 1e-3 * rng.standard_normal(len(x))


@functools.lru_cache(maxsize=1)
def held_out_signal():
    """Audio no model was trained on: another guitar part at the calibration level. The stages' output levels
    are set on it."""
    return guitar(1234, 6.0)


@functools.lru_cache(maxsize=1)
def calibration_signal():
    """The -18 dBFS test signal: a short guitar part no model was trained on. A model's stated loudness is its
    stage's output level for it, and the tests play it through every factory sound."""
    return guitar(4321, 2.0)


# ---- Reference stages -------------------------------------------------------------


def biquad(kind, f0, gain_db=0.0, q=0.707):
    """Second-order sections as the audio EQ cookbook gives them."""
    w = 2 * math.pi * f0 / RATE
    cw, sw = math.cos(w), math.sin(w)
    a = 10 ** (gain_db / 40)
    if kind == "lowpass":
        al = sw / (2 * q)
        b = [(1 - cw) / 2, 1 - cw, (1 - cw) / 2]
        d = [1 + al, -2 * cw, 1 - al]
    elif kind == "bell":
        al = sw / (2 * q)
        b = [1 + al * a, -2 * cw, 1 - al * a]
        d = [1 + al / a, -2 * cw, 1 - al / a]
    else:  # shelves, slope 1
        al = sw / 2 * math.sqrt(2)
        s = 2 * math.sqrt(a) * al
        if kind == "lowshelf":
            b = [a * ((a + 1) - (a - 1) * cw + s), 2 * a * ((a - 1) - (a + 1) * cw), a * ((a + 1) - (a - 1) * cw - s)]
            d = [(a + 1) + (a - 1) * cw + s, -2 * ((a - 1) + (a + 1) * cw), (a + 1) + (a - 1) * cw - s]
        else:
            b = [a * ((a + 1) + (a - 1) * cw + s), -2 * a * ((a - 1) + (a + 1) * cw), a * ((a + 1) + (a - 1) * cw - s)]
            d = [(a + 1) - (a - 1) * cw + s, 2 * ((a - 1) - (a + 1) * cw), (a + 1) - (a - 1) * cw - s]
    return np.array(b) / d[0], np.array(d) / d[0]


def stage(x, p):
    """One reference amp stage (float64): gain, high-pass, tone stack, asymmetric soft clip, presence, level."""
    y = x * 10 ** (p["gain_db"] / 20)
    b, a = signal.butter(1, p["highpass"], "highpass", fs=RATE)
    y = signal.lfilter(b, a, y)
    for kind, f0, g, q in (("lowshelf", 120.0, p["bass_db"], 0.7), ("bell", p["mid_hz"], p["mid_db"], 0.8),
                           ("highshelf", 2500.0, p["treble_db"], 0.7)):
        b, a = biquad(kind, f0, g, q)
        y = signal.lfilter(b, a, y)
    # Asymmetric soft clipping: a biased tanh, its small-signal gain kept at one.
    bias = p["bias"]
    y = (np.tanh(y + bias) - math.tanh(bias)) / (1 - math.tanh(bias) ** 2)
    b, a = biquad("highshelf", 3500.0, p["presence_db"], 0.7)
    y = signal.lfilter(b, a, y)
    b, a = biquad("lowpass", p["lowpass"], 0.0, 0.6)
    y = signal.lfilter(b, a, y)
    return y * 10 ** (p["level_db"] / 20)


def amp_voice(amp):
    """The tone of one of the fourteen factory amps; deterministic per amp."""
    r = np.random.default_rng(500 + amp)
    return {"highpass": float(r.uniform(60, 160)), "bass_db": float(r.uniform(-3, 4)),
            "mid_hz": float(r.uniform(400, 900)), "mid_db": float(r.uniform(-6, 2)),
            "treble_db": float(r.uniform(-2, 4)), "bias": float(r.uniform(0.1, 0.35)),
            "presence_db": float(r.uniform(0, 4)), "lowpass": float(r.uniform(6500, 9500))}


# Gain (dB into the clipper) of a capture at gain knob 10, 50 and 90 per amp; amp 1 is the one the core
# Clean, Crunch and Overdrive come from, amp 2 gives Lead and Metal, amp 3 the Bass.
def gain_db(amp, knob):
    low, high = (-8.0, 20.0) if amp == 0 else (0.0, 30.0) if amp == 1 else (-6.0, 16.0) if amp == 2 else \
        (-4.0 + amp % 3, 12.0 + 2 * (amp % 5))
    return low + (high - low) * (knob - 10) / 80


@functools.lru_cache(maxsize=1)
def stage_plan():
    """The reference stage of each model of zabank.MODEL_PLAN, in that order."""
    plans = []
    for i, (family, _) in enumerate(zabank.MODEL_PLAN):
        if i < 42:
            amp, knob = divmod(i, 3)
            p = dict(amp_voice(amp), gain_db=gain_db(amp, (10, 50, 90)[knob]))
            if amp == 2:  # the bass amp: a low high-pass, more bass, no presence
                p.update(highpass=35.0, bass_db=3.0, presence_db=0.0, lowpass=4500.0, bias=0.15)
        else:
            # The smaller families: a clean and a light-drive voice each; the recurrent ones keep the tone
            # stack flat, as a small recurrent model follows long filters poorly.
            p = dict(amp_voice(14 + i), gain_db=(-8.0 if i % 2 == 0 else 4.0))
            if family.startswith("lstm"):
                p.update(highpass=40.0, bass_db=0.0, mid_db=0.0, treble_db=0.0, presence_db=0.0, lowpass=11000.0)
        plans.append(p)
    for p in plans:
        p["level_db"] = 0.0
        out = stage(held_out_signal(), p)
        # The output sits near -16 dBFS, a little louder for the drive sounds, as amps do.
        target = -17.0 + min(4.0, max(0.0, p["gain_db"] / 6))
        p["level_db"] = target - 10 * math.log10(np.mean(out ** 2))
    return plans


def level_dbfs(y):
    return 10 * math.log10(np.mean(np.asarray(y, dtype=np.float64) ** 2))


def esr(y, ref):
    return float(np.sum((y - ref) ** 2) / np.sum(ref ** 2))


# ---- Models (torch) ----------------------------------------------------------------


def build_torch(family, seed):
    import torch
    from torch import nn

    torch.manual_seed(seed)
    architecture, config, count = zabank.FAMILIES[family]
    cfg = config()

    if architecture == "LSTM":
        class Lstm(nn.Module):
            def __init__(self):
                super().__init__()
                self.cell = nn.LSTM(1, cfg["hidden_size"], cfg["num_layers"], batch_first=True)
                self.head = nn.Linear(cfg["hidden_size"], 1)
                self.receptive = 1

            def forward(self, x):  # (batch, T) -> (batch, T)
                h, _ = self.cell(x[:, :, None])
                return self.head(h)[:, :, 0]

            def flat(self):
                parts = []
                hs = cfg["hidden_size"]
                for layer in range(cfg["num_layers"]):
                    w = torch.cat([getattr(self.cell, f"weight_ih_l{layer}"), getattr(self.cell, f"weight_hh_l{layer}")], 1)
                    b = getattr(self.cell, f"bias_ih_l{layer}") + getattr(self.cell, f"bias_hh_l{layer}")
                    parts += [w.reshape(-1), b, torch.zeros(hs), torch.zeros(hs)]
                parts += [self.head.weight.reshape(-1), self.head.bias]
                return torch.cat(parts)

            def load(self, flat):
                hs, pos = cfg["hidden_size"], 0
                with torch.no_grad():
                    for layer in range(cfg["num_layers"]):
                        ih, hh = getattr(self.cell, f"weight_ih_l{layer}"), getattr(self.cell, f"weight_hh_l{layer}")
                        w = flat[pos:pos + 4 * hs * (ih.shape[1] + hs)].reshape(4 * hs, -1)
                        pos += w.numel()
                        ih.copy_(w[:, :ih.shape[1]])
                        hh.copy_(w[:, ih.shape[1]:])
                        getattr(self.cell, f"bias_ih_l{layer}").copy_(flat[pos:pos + 4 * hs])
                        getattr(self.cell, f"bias_hh_l{layer}").zero_()
                        pos += 4 * hs + 2 * hs
                    self.head.weight.copy_(flat[pos:pos + hs].reshape(1, hs))
                    self.head.bias.copy_(flat[pos + hs:pos + hs + 1])
        model = Lstm()
    else:
        class Conv(nn.Module):
            def __init__(self, cin, cout, k=1, bias=True, dilation=1):
                super().__init__()
                self.weight = nn.Parameter(torch.empty(cout, cin, k))
                bound = 1 / math.sqrt(cin * k)
                nn.init.uniform_(self.weight, -bound, bound)
                self.bias = nn.Parameter(torch.zeros(cout)) if bias else None
                self.dilation = dilation
                self.span = dilation * (k - 1)

            def forward(self, x):  # valid causal convolution: the output is span samples shorter
                return torch.nn.functional.conv1d(x, self.weight, self.bias, dilation=self.dilation)

            def flat(self):
                return [self.weight.reshape(-1)] + ([self.bias] if self.bias is not None else [])

        def activation(spec):
            name = spec if isinstance(spec, str) else spec["type"]
            if name == "Tanh":
                return torch.tanh
            if name == "LeakyReLU":
                slope = float(np.float32(spec["negative_slope"]))
                return lambda v: torch.nn.functional.leaky_relu(v, slope)
            raise SystemExit("no training for activation " + name)

        class WaveNet(nn.Module):
            def __init__(self):
                super().__init__()
                self.arrays = nn.ModuleList()
                self.plans = []
                for la in cfg["layers"]:
                    ch, n = la["channels"], len(la["dilations"])
                    b = la.get("bottleneck", ch)
                    ks = la.get("kernel_sizes", [la.get("kernel_size")] * n)
                    acts = la["activation"] if isinstance(la["activation"], list) else [la["activation"]] * n
                    modes = la.get("gating_mode", ["gated" if la.get("gated") else "none"] * n)
                    assert all(m == "none" for m in modes) and la.get("groups_input", 1) == 1
                    assert not la.get("head1x1", {"active": False})["active"]
                    l1 = la.get("layer1x1", {"active": True, "groups": 1})
                    assert l1["groups"] == 1
                    if la.get("head") is not None:
                        hs, hk, hb = la["head"]["out_channels"], la["head"]["kernel_size"], la["head"]["bias"]
                    else:
                        hs, hk, hb = la["head_size"], 1, la["head_bias"]
                    mods = nn.ModuleList([Conv(la["input_size"], ch, bias=False)])
                    layers = []
                    for i in range(n):
                        conv = Conv(ch, b, ks[i], True, la["dilations"][i])
                        mixin = Conv(la["condition_size"], b, 1, False)
                        mods += [conv, mixin]
                        one = None
                        if l1["active"]:
                            one = Conv(b, ch, 1, True)
                            mods.append(one)
                        layers.append((conv, mixin, one, activation(acts[i])))
                    head = Conv(b, hs, hk, hb)
                    mods.append(head)
                    self.arrays.append(mods)
                    self.plans.append((mods[0], layers, head))
                self.scale = nn.Parameter(torch.tensor(float(cfg.get("head_scale", 1.0))))
                self.receptive = 1 + sum(c.span for _, layers, head in self.plans for c, _, _, _ in layers) + \
                    sum(head.span for _, _, head in self.plans)

            def forward(self, x):  # (batch, T) -> (batch, T - receptive + 1)
                x = x[:, None, :]
                layer_in, head_acc, cond = x, None, x
                for rechannel, layers, head in self.plans:
                    h = rechannel(layer_in)
                    acc = head_acc
                    for conv, mixin, one, act in layers:
                        z = conv(h)
                        keep = z.shape[2]
                        a = act(z + mixin(cond[:, :, -keep:]))
                        h = h[:, :, -keep:] + (one(a) if one is not None else 0)
                        acc = a if acc is None else acc[:, :, -keep:] + a
                    head_acc = head(acc)
                    layer_in = h[:, :, -head_acc.shape[2]:]
                return (self.scale * head_acc)[:, 0, :]

            def flat(self):
                parts = []
                for mods in self.arrays:
                    for m in mods:
                        parts += m.flat()
                return torch.cat(parts + [self.scale.reshape(1)])

            def load(self, flat):
                pos = 0
                with torch.no_grad():
                    for mods in self.arrays:
                        for m in mods:
                            for p in (m.weight, m.bias):
                                if p is not None:
                                    p.copy_(flat[pos:pos + p.numel()].reshape(p.shape))
                                    pos += p.numel()
                    self.scale.copy_(flat[pos])
        model = WaveNet()
    assert model.flat().numel() == count, (family, model.flat().numel(), count)
    return model, architecture, cfg


def train(index, steps, threads, start_from=None, log=None):
    """Trains model `index` of zabank.MODEL_PLAN on its stage; from the weights of the model file
    `start_from` (same family) when given, else from the seeded initial weights."""
    import torch

    torch.set_num_threads(threads)
    family, _ = zabank.MODEL_PLAN[index]
    plan = stage_plan()[index]
    model, architecture, cfg = build_torch(family, 9000 + index)
    if start_from:
        with open(start_from) as f:
            model.load(torch.tensor(json.load(f)["weights"], dtype=torch.float32))
    x = training_signal()
    y = stage(x, plan)
    xt = torch.tensor(x, dtype=torch.float32)
    yt = torch.tensor(y, dtype=torch.float32)
    rf = model.receptive
    recurrent = architecture == "LSTM"
    length, batch = (1024, 16) if recurrent else (8192 if start_from else 12288, 2)
    warm = 512 if recurrent else 0  # the recurrent state settles before the error counts
    rng = np.random.default_rng(index)
    peak = 3e-3 if start_from else 8e-3
    opt = torch.optim.Adam(model.parameters(), lr=peak)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=peak, total_steps=steps, pct_start=0.1)
    for step in range(steps):
        starts = rng.integers(rf + warm, len(x) - length, batch)
        xb = torch.stack([xt[s - rf + 1 - warm:s + length] for s in starts])
        yb = torch.stack([yt[s:s + length] for s in starts])
        out = model(xb)[:, -length:]
        loss = torch.sum((out - yb) ** 2) / (torch.sum(yb ** 2) + 1e-9)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        sched.step()
        if log and step % 25 == 0:
            log("  step %d loss %.4f" % (step, loss.item()))
    weights = model.flat().detach().numpy().astype(np.float32)
    return family, architecture, cfg, weights, plan


def model_path(index):
    return os.path.join(FOLDER, "model%02d.nam" % index)


def stated_loudness(plan):
    return round(level_dbfs(stage(calibration_signal(), plan)), 3)


def write_model(index, family, architecture, cfg, weights, plan):
    loudness = stated_loudness(plan)
    model = {"version": "0.5.4", "architecture": architecture, "config": cfg,
             "weights": [float(repr_float(w)) for w in weights], "sample_rate": RATE,
             "metadata": {"loudness": loudness, "name": "Zendri factory %s %d" % (family, index + 1),
                          "modeled_by": "Zendri Studio", "stage": {k: round(v, 4) for k, v in plan.items()}}}
    os.makedirs(FOLDER, exist_ok=True)
    with open(model_path(index) + ".tmp", "w") as f:
        json.dump(model, f, separators=(",", ":"))
    os.replace(model_path(index) + ".tmp", model_path(index))


def repr_float(w):
    # The shortest text that reads back as the same float32.
    return np.format_float_positional(np.float32(w), unique=True, trim="-")


def run_model(path, x):
    """The independent numpy decoder of tools/nam_reference.py run over `x` (zero history)."""
    import nam_reference
    with open(path) as f:
        m = json.load(f)
    w = np.array(m["weights"], dtype=np.float32).astype(np.float64)
    # Silence first, as the engine prewarms a model: the layers' own history settles before `x` begins.
    lead = PREWARM
    x = np.concatenate([np.zeros(lead), x])
    if m["architecture"] == "WaveNet":
        return nam_reference.wavenet_model(m["config"], w)(x[None, :], x[None, :])[0][lead:]
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        np.asarray(x, dtype="<f4").tofile(os.path.join(d, "x"))
        np.asarray(m["weights"], dtype="<f4").tofile(os.path.join(d, "w"))
        cfg = m["config"]
        case = {"num_layers": cfg["num_layers"], "input_size": cfg["input_size"], "hidden_size": cfg["hidden_size"],
                "in": 1, "out": 1, "weights": "w", "input": "x", "fast": False}
        return nam_reference.lstm(case, d)[0][lead:]


# ---- Cabinets ------------------------------------------------------------------------

CABINETS = zabank.IR_PLAN


def cabinet(seconds, lowpass, seed):
    """A close-miked cabinet's shape: decaying noise between a low cut and the speaker's top roll-off, with a
    cone resonance; scaled to pass the calibration signal at its own level."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    h = rng.standard_normal(n) * np.exp(-t / (seconds / 6))
    b, a = signal.butter(2, [90, lowpass], "bandpass", fs=RATE)
    h = signal.lfilter(b, a, h)
    b, a = biquad("bell", 2000.0 + 300 * seed, 4.0, 1.2)
    h = signal.lfilter(b, a, h)
    h *= np.hanning(2 * n)[n:]
    probe = stage(held_out_signal(), dict(amp_voice(0), gain_db=8.0, level_db=0.0))
    wet = signal.fftconvolve(probe, h)[:len(probe)]
    return h * math.sqrt(np.mean(probe ** 2) / np.mean(wet ** 2))


def write_wav24(path, h):
    peak = np.max(np.abs(h))
    assert peak < 1.0, "a cabinet response must fit the file's range"
    frames = np.round(np.clip(h, -1, 1 - 2 ** -23) * 2 ** 23).astype("<i4")
    raw = b"".join(struct.pack("<i", int(v))[:3] for v in frames)
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(3)
        f.setframerate(RATE)
        f.writeframes(raw)


def cabinet_path(index):
    return os.path.join(FOLDER, "cabinet%d.wav" % index)


# How the committed models were trained, in an order that trains every starting model first: (model, steps,
# the model whose weights it started from, or None for the seeded initial weights). A model that starts from
# a trained neighbour of its family (a similar stage) needs far fewer steps.
SCHEDULE = [
    (0, 250, None), (1, 250, None), (2, 250, None), (3, 250, None), (4, 250, None), (5, 250, None),
    (6, 250, None), (7, 250, None), (8, 250, None), (9, 250, None), (10, 250, None), (11, 250, None),
    (12, 250, None), (13, 250, None), (14, 250, None), (15, 250, None), (16, 250, None), (17, 250, None),
    (18, 250, None), (19, 250, None), (20, 250, None), (21, 250, None), (22, 250, None), (23, 250, None),
    (42, 200, None), (50, 200, None), (24, 80, 15), (25, 80, 13), (26, 80, 11), (27, 80, 9), (28, 80, 25),
    (29, 80, 2), (30, 80, 12), (31, 80, 7), (32, 80, 17), (33, 80, 15), (34, 80, 1), (35, 80, 20), (36, 80, 9),
    (37, 80, 1), (38, 80, 8), (39, 80, 12), (40, 80, 10), (41, 80, 11), (43, 80, 42), (44, 80, 42),
    (45, 80, 43), (46, 80, 42), (47, 80, 43), (48, 80, 42), (49, 80, 43), (51, 80, 50), (52, 80, 50),
    (53, 80, 51), (54, 150, None), (55, 300, 54), (56, 300, 54), (57, 300, 54), (54, 300, 54), (5, 200, 5),
    (28, 150, 28), (13, 150, 13), (45, 200, 45)
]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("train", help="train the models as SCHEDULE says, or the ones named")
    p.add_argument("--only", type=int, nargs="*", help="these models only, with their scheduled steps and start")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--steps", type=int, help="train the --only models this long instead of as scheduled")
    p.add_argument("--start", type=int, help="with --steps: start from this model's weights")
    sub.add_parser("cabinets")
    sub.add_parser("calibrate", help="rewrite each model's stated loudness from its stage")
    sub.add_parser("check")
    args = ap.parse_args(argv)
    if args.command == "cabinets":
        os.makedirs(FOLDER, exist_ok=True)
        for i, (seconds, lowpass) in enumerate(CABINETS):
            write_wav24(cabinet_path(i), cabinet(seconds, lowpass, i))
        return 0
    if args.command == "calibrate":
        for index, plan in enumerate(stage_plan()):
            with open(model_path(index)) as f:
                model = json.load(f)
            model["metadata"]["loudness"] = stated_loudness(plan)
            with open(model_path(index) + ".tmp", "w") as f:
                json.dump(model, f, separators=(",", ":"))
            os.replace(model_path(index) + ".tmp", model_path(index))
        return 0
    if args.command == "train":
        runs = [(i, args.steps, args.start) for i in args.only] if args.steps else SCHEDULE
        for index, steps, origin in runs:
            if args.only and index not in args.only:
                continue
            start = time.monotonic()
            start_from = model_path(origin) if origin is not None else None
            family, architecture, cfg, weights, plan = train(index, steps, args.threads, start_from)
            write_model(index, family, architecture, cfg, weights, plan)
            x = held_out_signal()
            error = esr(run_model(model_path(index), x), stage(x, plan))
            print("model %02d %-12s gain %5.1f dB  held-out ESR %.4f  (%d steps%s, %.0f s)"
                  % (index, family, plan["gain_db"], error, steps,
                     " from model %02d" % origin if origin is not None else "", time.monotonic() - start),
                  flush=True)
        return 0
    worst = 0.0
    x = held_out_signal()
    for index, plan in enumerate(stage_plan()):
        error = esr(run_model(model_path(index), x), stage(x, plan))
        worst = max(worst, error)
        print("model %02d held-out ESR %.4f" % (index, error))
    print("worst %.4f" % worst)
    return 0 if worst <= 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
