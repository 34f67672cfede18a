#!/usr/bin/python3
"""The amp's factory content: reference amp stages, the models trained on them
and the cabinet responses, written to tools/amp_factory/.

Each factory model is trained (torch, fixed seeds) to play one reference stage
written here in numpy/scipy: an input gain, a coupling high-pass, a tone stack
(bass shelf, mid bell, treble shelf), asymmetric soft clipping, presence and a
gentle top roll-off, then an output level. "Clean" is nearly linear; the drive
sounds push more gain into the clipper. The models keep the architectures of
the bank's families (tools/zabank.py FAMILIES); a stage whose harmonics the
piecewise-linear a2 layers cannot follow at low levels is trained in the
smooth a1 family instead. Training plays excerpts at levels from -42 to
-6 dBFS RMS, each excerpt's error counted against its own energy, and steady
sines whose harmonics are matched in dB (for the later retrainings a share of
them at 750 Hz to 6 kHz, where the a1 family's power-of-two dilations would
otherwise leave notches). Under the peak ceiling the guitar part
seldom plays louder than -12 dBFS RMS; the hardest-driven sounds also learn
from a copy of it evened to the judged parts' crest. No signal played into a model peaks
above -1 dBFS. Each model file states in its metadata "loudness" the level
(dBFS RMS) of its stage's output for the calibration signal: a guitar-like
part at -18 dBFS RMS, its crest held to 10.5 dB.

A sound is judged (`verdict`) at -40, -24 and -12 dBFS RMS, always through
the sound's cabinet: sines at 110, 220, 1000 and 3000 Hz, each with its THD
within 6 dB of its stage's (a clean stage's under -50 dB at -40 dBFS) and its
level within 1.5 dB of the stage's, and on a held-out guitar-like part its
level within 1.5 dB of the stage's and its ESR at most 0.05.

Commands:
  amp_factory.py train [--only N ...]                 train and write the models as RETRAINED says
  amp_factory.py train --only N ... --steps S [--start M] [--family F] [--dense D] [--comb C] [--weight W]
                                                      train these models S steps (from model M; a share
                                                      D of the guitar excerpts from the evened part, a
                                                      share C of the steady tones at COMB_HZ, their
                                                      harmonics weighted W against the excerpts; each
                                                      not given as the model's last RETRAINED row has it;
                                                      M of the same family and configuration)
  amp_factory.py calibrate                            rewrite every model's stated loudness
  amp_factory.py cabinets                             write the cabinet responses
  amp_factory.py check [--only N ...]                 judge every model (or these) against its stage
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


# Every signal played into a model stays under this peak (dBFS), so that nothing is judged or learnt on
# samples a host could never deliver.
PEAK_DBFS = -1.0
# The test parts' crest factor (dB): a guitar part at -12 dBFS RMS then peaks at -1.5 dBFS.
PART_CREST_DB = 10.5
# The input levels (dBFS RMS) at which every factory sound is judged against its stage.
JUDGED_DBFS = (-40.0, -24.0, -12.0)
# The sine frequencies (Hz) judged at each level: the low strings' range, where a drive stage's harmonics
# are loudest, the middle and the top the cabinet still passes.
JUDGED_HZ = (110.0, 220.0, 1000.0, 3000.0)
# The training levels: from below the quietest judged level to 6 dB under full scale.
TRAIN_DBFS = (-42.0, -6.0)


def crest_db(x):
    return 20 * math.log10(np.max(np.abs(x)) / math.sqrt(np.mean(np.asarray(x) ** 2)))


def even(x, crest):
    """The part with its dynamics evened out by a slow look-ahead gain (no added harmonics where the gain
    moves slowly) and, for what is left, a soft limit on the highest peaks; RMS 1, crest at most `crest`."""
    from scipy import ndimage
    width = int(0.01 * RATE) | 1
    smooth = np.hanning(width) / np.hanning(width).sum()
    for _ in range(30):
        x = x / math.sqrt(np.mean(x * x))
        if crest_db(x) <= crest:
            return x
        g = np.minimum(1.0, 10 ** ((crest - 0.3) / 20) / np.maximum(np.abs(x), 1e-12))
        x = x * np.convolve(ndimage.minimum_filter1d(g, 2 * width), smooth, mode="same")
    limit = 10 ** (crest / 20)
    for _ in range(60):
        y = limit * np.tanh(x / limit)
        y = y / math.sqrt(np.mean(y * y))
        if crest_db(y) <= crest:
            return y
        limit *= 0.97
    raise AssertionError("no limit reaches the crest")


@functools.lru_cache(maxsize=8)
def part(seed, seconds=2.0):
    """A guitar-like part at RMS 1 whose peaks stay PART_CREST_DB above it."""
    return even(guitar(seed, seconds), PART_CREST_DB)


def held_out_part(dbfs):
    """Audio no model was trained on, at `dbfs` RMS: the part every factory sound is judged on."""
    return part(1234) * 10 ** (dbfs / 20)


def sine(dbfs, seconds=0.5, freq=1000.0):
    return math.sqrt(2) * 10 ** (dbfs / 20) * np.sin(2 * np.pi * freq * np.arange(int(seconds * RATE)) / RATE)


def thd_db(y, seconds=0.2, freq=1000.0):
    """Harmonics 2 to 10 of a steady sine against its fundamental (dB), over the last `seconds` of `y`: a whole
    number of periods, so that every harmonic falls on a bin. Harmonics at or above half the rate are not
    there to count."""
    n = int(seconds * RATE)
    spectrum = np.abs(np.fft.rfft(np.asarray(y[-n:], dtype=np.float64))) ** 2
    bins = [int(round(k * freq * n / RATE)) for k in range(1, 11) if k * freq < RATE / 2]
    return 10 * math.log10((spectrum[bins[1:]].sum() + 1e-30) / (spectrum[bins[0]] + 1e-30))


def steady_level_dbfs(y, seconds=0.2):
    """The level of the last `seconds` of a sine's output (dBFS), where the cabinet has settled."""
    return level_dbfs(y[-int(seconds * RATE):])


@functools.lru_cache(maxsize=1)
def training_part(seed=7, seconds=40.0):
    """The guitar part the models learn from, at RMS 1, with its own uneven dynamics."""
    return guitar(seed, seconds) / 10 ** (CALIBRATION_DBFS / 20)


@functools.lru_cache(maxsize=1)
def dense_training_part():
    """The training part with its peaks held to the judged parts' crest: under the peak ceiling the part
    itself rarely plays louder than about -12 dBFS RMS, this one reaches the top of TRAIN_DBFS."""
    return even(training_part(), PART_CREST_DB)


def training_batch(rng, count, length, lead, dense=0.0):
    """`count` excerpts of `lead + length` samples, each at a level drawn evenly in dB over TRAIN_DBFS and
    never peaking above PEAK_DBFS: three of four from the guitar part (that share `dense` of them from its
    evened copy), the rest steady sines and slow sweeps (which show the harmonics a stage makes at each
    level)."""
    out = np.empty((count, lead + length))
    ceiling = 10 ** (PEAK_DBFS / 20)
    for b in range(count):
        if rng.uniform() < 0.75:
            # Drawn only when asked for, so that a model trained without it trains as it always did.
            x = dense_training_part() if dense and rng.uniform() < dense else training_part()
            seg = np.zeros(1)
            while np.mean(seg[-length:] ** 2) < 0.01:  # the part has rests: an excerpt plays something
                s = rng.integers(0, len(x) - lead - length)
                seg = x[s:s + lead + length].copy()
        else:
            t = np.arange(lead + length) / RATE
            f0, f1 = np.exp(rng.uniform(math.log(60), math.log(6000), 2))
            seg = np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * t[-1])) + rng.uniform(0, 6.3))
        rms = math.sqrt(np.mean(seg[lead:] ** 2)) + 1e-9
        gain = 10 ** (rng.uniform(*TRAIN_DBFS) / 20) / rms
        out[b] = seg * min(gain, ceiling / (np.max(np.abs(seg)) + 1e-9))
    return out


@functools.lru_cache(maxsize=1)
def held_out_signal():
    """Another guitar part at the calibration level, never played through a model: the stages' output levels
    and the cabinets' gains are set on it."""
    return guitar(1234, 6.0)


@functools.lru_cache(maxsize=1)
def calibration_signal():
    """The -18 dBFS test signal: a short guitar part no model was trained on, its peaks under PEAK_DBFS. A
    model's stated loudness is its stage's output level for it."""
    return part(4321) * 10 ** (CALIBRATION_DBFS / 20)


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
    for i in range(len(zabank.MODEL_PLAN)):
        if i < 42:
            amp, knob = divmod(i, 3)
            p = dict(amp_voice(amp), gain_db=gain_db(amp, (10, 50, 90)[knob]))
            if amp == 2:  # the bass amp: a low high-pass, more bass, no presence
                p.update(highpass=35.0, bass_db=3.0, presence_db=0.0, lowpass=4500.0, bias=0.15)
        else:
            # The smaller families: a clean and a light-drive voice each; the recurrent ones keep the tone
            # stack flat, as a small recurrent model follows long filters poorly.
            p = dict(amp_voice(14 + i), gain_db=(-8.0 if i % 2 == 0 else 4.0))
            if i >= 54:  # the recurrent sounds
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


TONE_FRAMES = 4800  # 0.1 s: every multiple of 10 Hz falls on a bin
SINES_PER_STEP = 3
HARMONIC_WEIGHT = 0.05


# The a1 layers' dilations are powers of two: at RATE / 2^k every layer of dilation 2^k or more sees one
# sample value at all its taps, so it answers there as it answers DC. The long layers learn the stage's coupling
# high-pass, and without steady tones right there a model keeps that DC cut as a notch about 50 Hz wide at
# 6, 3, 1.5 kHz and 750 Hz, which neither the guitar part nor a sweep plays long enough to count.
COMB_HZ = (750.0, 1500.0, 3000.0, 6000.0)


def harmonic_batch(rng, count, lead, comb=0.0):
    """Steady sines of `lead + TONE_FRAMES` samples, on 10 Hz bins from 100 Hz to 3 kHz (1 kHz one time in
    three; a share `comb` of them at one of COMB_HZ), at levels drawn over TRAIN_DBFS; and the bin of each
    fundamental."""
    t = np.arange(lead + TONE_FRAMES) / RATE
    tones, bins = np.empty((count, len(t))), []
    for b in range(count):
        # Drawn only when asked for, so that a model trained without it trains as it always did.
        if comb and rng.uniform() < comb:
            m = int(COMB_HZ[rng.integers(0, len(COMB_HZ))] / 10)
        else:
            m = 100 if rng.uniform() < 1 / 3 else int(rng.integers(10, 301))
        level = min(rng.uniform(*TRAIN_DBFS), PEAK_DBFS - 3.0103)
        tones[b] = math.sqrt(2) * 10 ** (level / 20) * np.sin(2 * np.pi * m * 10 * t + rng.uniform(0, 6.3))
        bins.append(m)
    return tones, bins


def harmonic_error(played, target, bins):
    """Sum of squares (dB / 10) of the differences of harmonics 1 to 10 of `played` and `target`, each against
    the target's fundamental, counted down to 100 dB under it."""
    import torch
    fp, ft = torch.fft.rfft(played), torch.fft.rfft(target)
    total = 0.0
    for b, m in enumerate(bins):
        ks = [m * k for k in range(1, 11) if m * k < TONE_FRAMES // 2]
        pp, pt = fp[b, ks].abs() ** 2, ft[b, ks].abs() ** 2
        floor = pt[0] * 1e-10
        total = total + torch.sum((torch.log10((pp + floor) / pt[0]) - torch.log10((pt + floor) / pt[0])) ** 2)
    return total / len(bins)


def current_family(index):
    """The family of model `index` as its committed file has it (the plan's before there is one)."""
    try:
        with open(model_path(index)) as f:
            return zabank.family_of(json.load(f)) or zabank.MODEL_PLAN[index][0]
    except FileNotFoundError:
        return zabank.MODEL_PLAN[index][0]


def train(index, steps, threads, start_from=None, log=None, family=None, dense=0.0, comb=0.0,
          weight=HARMONIC_WEIGHT):
    """Trains model `index` of zabank.MODEL_PLAN on its stage; from the weights of the model file
    `start_from` (same family) when given, else from the seeded initial weights. Each excerpt of a batch
    is at its own level and its error counts against its own energy, so that a quiet passage weighs as
    much as a loud one."""
    import torch

    torch.set_num_threads(threads)
    family = family or current_family(index)
    plan = stage_plan()[index]
    start = None
    if start_from:
        with open(start_from) as f:
            start = json.load(f)
        # Weights of another shape or configuration cannot be loaded: training from the seeded ones instead, at
        # the fine-tuning rate, would be a different training from the one asked for.
        architecture, config, _ = zabank.FAMILIES[family]
        if start["architecture"] != architecture or start["config"] != config():
            raise SystemExit("model %d cannot start from %s: it is %s, this training is %s"
                             % (index, start_from,
                                "an %s model of another configuration" % family
                                if zabank.family_of(start) == family else
                                "an %s model" % (zabank.family_of(start) or start["architecture"]), family))
    model, architecture, cfg = build_torch(family, 9000 + index)
    if start is not None:
        model.load(torch.tensor(start["weights"], dtype=torch.float32))
    rf = model.receptive
    recurrent = architecture == "LSTM"
    length, batch = (2048, 6) if recurrent else (4096, 4)
    warm = 1024 if recurrent else 0  # the recurrent state settles before the error counts
    settle = 4096  # the stage's filters settle on the excerpt's own lead before the target counts
    rng = np.random.default_rng(index)
    peak = 2e-3 if start_from else 6e-3
    opt = torch.optim.Adam(model.parameters(), lr=peak)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=peak, total_steps=steps, pct_start=0.1)
    lead = settle + rf - 1 + warm
    for step in range(steps):
        xs = training_batch(rng, batch, length, lead, dense)
        ys = np.stack([stage(x, plan)[-length:] for x in xs])
        out = model(torch.tensor(xs[:, settle:], dtype=torch.float32))[:, -length:]
        yb = torch.tensor(ys, dtype=torch.float32)
        loss = torch.mean(torch.sum((out - yb) ** 2, 1) / (torch.sum(yb ** 2, 1) + 1e-12))
        # Steady sines at levels over the whole range: the harmonics each level makes, in dB against the
        # stage's fundamental, for an error far below what the waveform's error could show.
        tones, levels = harmonic_batch(rng, SINES_PER_STEP, lead, comb)
        target = np.stack([stage(x, plan)[-TONE_FRAMES:] for x in tones])
        played = model(torch.tensor(tones[:, settle:], dtype=torch.float32))[:, -TONE_FRAMES:]
        loss = loss + weight * harmonic_error(played, torch.tensor(target, dtype=torch.float32), levels)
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


# ---- How a sound is judged ----------------------------------------------------------

# A sound matches its stage when, at every judged level, its output level on the held-out part is within
# LEVEL_DB of the stage's, its ESR there at most ESR_LIMIT, and its THD within THD_DB of the stage's; a sound
# whose stage is clean (THD under CLEAN_THD_DB at the quietest level, and "Clean" itself) stays under it.
LEVEL_DB = 1.5
ESR_LIMIT = 0.05
THD_DB = 6.0
CLEAN_THD_DB = -50.0


SINE_SECONDS = 0.5  # longer than the longest cabinet, so that the last 0.2 s is steady
PART_SECONDS = 1.5


@functools.lru_cache(maxsize=1)
def program():
    """What a sound is judged on, played in one run: at each judged level a sine at each judged frequency,
    then the held-out guitar part. Returns the signal and its pieces as (level, frequency or None for the
    part, start, end)."""
    pieces, parts, at = [], [], 0
    for dbfs in JUDGED_DBFS:
        for freq, x in [(f, sine(dbfs, SINE_SECONDS, f)) for f in JUDGED_HZ] + \
                [(None, held_out_part(dbfs)[:int(PART_SECONDS * RATE)])]:
            pieces.append((dbfs, freq, at, at + len(x)))
            parts.append(x)
            at += len(x)
    return np.concatenate(parts), tuple(pieces)


def reference(plan, cab, x):
    """The stage through the cabinet."""
    return signal.fftconvolve(stage(x, plan), cab)[:len(x)]


def verdict(heard, ref, clean=False):
    """`heard` and `ref`: the sound's and its stage's output for program(). Returns a row per piece: (level,
    frequency, THD heard, THD of the stage, level difference dB) for a sine, (level, None, level difference
    dB, ESR) for the guitar part; and the list of what fails."""
    rows, faults = [], []
    for dbfs, freq, p0, p1 in program()[1]:
        y, r = heard[p0:p1], ref[p0:p1]
        if freq is None:
            diff, error = level_dbfs(y) - level_dbfs(r), esr(y, r)
            rows.append((dbfs, None, diff, error))
            if not (abs(diff) <= LEVEL_DB and error <= ESR_LIMIT):
                faults.append("part level %+.1f dB, ESR %.4f at %g dBFS" % (diff, error, dbfs))
            continue
        t_heard, t_ref = thd_db(y, freq=freq), thd_db(r, freq=freq)
        diff = steady_level_dbfs(y) - steady_level_dbfs(r)
        rows.append((dbfs, freq, t_heard, t_ref, diff))
        if not abs(t_heard - t_ref) <= THD_DB:
            faults.append("THD %.1f dB against %.1f at %g Hz, %g dBFS" % (t_heard, t_ref, freq, dbfs))
        if dbfs == JUDGED_DBFS[0] and (clean or t_ref < CLEAN_THD_DB) and not t_heard < CLEAN_THD_DB:
            faults.append("THD %.1f dB at %g Hz, %g dBFS, meant clean" % (t_heard, freq, dbfs))
        if not abs(diff) <= LEVEL_DB:
            faults.append("level %+.1f dB at %g Hz, %g dBFS" % (diff, freq, dbfs))
    return rows, faults


def row_text(row):
    """One row of verdict() as text."""
    if row[1] is None:
        return "%g dBFS part: level %+.2f dB, ESR %.4f" % (row[0], row[2], row[3])
    return "%g dBFS %g Hz: THD %.1f (stage %.1f), level %+.2f dB" % row


def cabinet_samples(index):
    with wave.open(cabinet_path(index)) as f:
        raw = f.readframes(f.getnframes())
    v = np.frombuffer(b"".join(raw[i:i + 3] + (b"\xff" if raw[i + 2] & 0x80 else b"\0")
                               for i in range(0, len(raw), 3)), "<i4")
    return v / 2 ** 23


def judge(index, path=None):
    """Rule 1 for model `index` played by the numpy decoder, through the cabinet its sound pairs it with."""
    plan = stage_plan()[index]
    cab = cabinet_samples(index % len(CABINETS))
    x = program()[0]
    heard = signal.fftconvolve(run_model(path or model_path(index), x), cab)[:len(x)]
    return verdict(heard, reference(plan, cab, x), clean=index == zabank.CORE_MODELS[0])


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


# How the committed models were trained. The first scheme (an excerpt-wide ESR on -30 to -10 dBFS, no
# harmonics, all in the families zabank.MODEL_PLAN names) trained every model; FIRST_SCHEME_KEPT are the
# models no later training has replaced. Every other model was trained again by train() as RETRAINED lists,
# in this order: (model, family, steps, the model whose weights it started from, or None for the seeded
# initial weights, and optionally the share of guitar excerpts from the evened training part, the share of
# steady tones at COMB_HZ and the weight of the steady tones' harmonic error, HARMONIC_WEIGHT when not
# given). A start from a model of another
# stage of the same family needs far fewer steps.
FIRST_SCHEME_KEPT = [
    2, 5, 11, 14, 26, 41, 54, 55, 56, 57,
]
RETRAINED = [
    (0, "a1_standard", 200, 50), (0, "a1_standard", 100, 0), (1, "a1_standard", 100, 0),
    (10, "a1_standard", 100, 1), (3, "a1_standard", 100, 0), (6, "a1_standard", 100, 0),
    (7, "a1_standard", 100, 1), (8, "a1_standard", 100, 1), (9, "a1_standard", 100, 0),
    (16, "a1_standard", 100, 1), (17, "a1_standard", 100, 1), (18, "a1_standard", 100, 0),
    (15, "a1_standard", 100, 0), (13, "a1_standard", 100, 1), (12, "a1_standard", 100, 0),
    (21, "a1_standard", 100, 0), (22, "a1_standard", 100, 1), (19, "a1_standard", 100, 1),
    (24, "a1_standard", 100, 0), (23, "a1_standard", 100, 1), (25, "a1_standard", 100, 1),
    (27, "a1_standard", 100, 0), (28, "a1_standard", 100, 1), (30, "a1_standard", 100, 0),
    (32, "a1_standard", 100, 1), (31, "a1_standard", 100, 1), (34, "a1_standard", 100, 1),
    (33, "a1_standard", 100, 0), (35, "a1_standard", 100, 1), (37, "a1_standard", 100, 1),
    (38, "a1_standard", 100, 1), (36, "a1_standard", 100, 0), (42, "a1_standard", 100, 0),
    (40, "a1_standard", 100, 1), (39, "a1_standard", 100, 0), (43, "a1_standard", 100, 1),
    (45, "a1_standard", 100, 1), (44, "a1_standard", 100, 0), (46, "a1_standard", 100, 0),
    (47, "a1_standard", 100, 1), (48, "a1_standard", 100, 0), (49, "a1_standard", 100, 1),
    (50, "a1_standard", 100, 50), (51, "a1_standard", 100, 51), (52, "a1_standard", 100, 52),
    (53, "a1_standard", 100, 53), (23, "a1_standard", 100, 23), (28, "a1_standard", 100, 28),
    (38, "a1_standard", 100, 38), (35, "a1_standard", 100, 35), (32, "a1_standard", 100, 32),
    (8, "a1_standard", 100, 8), (13, "a1_standard", 100, 13), (17, "a1_standard", 100, 17),
    (8, "a1_standard", 100, 8), (13, "a1_standard", 100, 13), (17, "a1_standard", 100, 17),
    (23, "a1_standard", 100, 23), (38, "a1_standard", 100, 38), (35, "a1_standard", 100, 35),
    (8, "a1_standard", 100, 8), (23, "a1_standard", 100, 23), (17, "a1_standard", 100, 17),
    (35, "a1_standard", 100, 35), (38, "a1_standard", 100, 38), (17, "a1_standard", 100, 17),
    (8, "a1_standard", 100, 8), (8, "a1_standard", 200, 8), (8, "a1_standard", 40, 8, 0.5),
    (8, "a1_standard", 300, 8, 0.5), (29, "a1_standard", 200, 8, 0.5), (29, "a1_standard", 300, 29, 0.5),
    # From here on with steady tones at COMB_HZ as well: no notch learnt at a power-of-two fraction of the rate.
    (4, "a1_standard", 200, 17, 0.5, 0.5), (20, "a1_standard", 200, 17, 0.5, 0.5),
    # The notched sounds from their own weights with every steady tone at COMB_HZ: half of them there left
    # Clean 1.5 dB low at 3 kHz (twice over), a start from model 17 3 dB low.
    (0, "a1_standard", 200, 0, 0.0, 1.0), (37, "a1_standard", 200, 37, 0.0, 1.0),
    (31, "a1_standard", 200, 31, 0.0, 1.0), (25, "a1_standard", 200, 25, 0.0, 1.0),
    # Where that leaves the notch as it was, the steady tones weigh ten times as much against the excerpts.
    (36, "a1_standard", 200, 36, 0.0, 1.0, 0.5), (13, "a1_standard", 200, 13, 0.0, 1.0),
    (21, "a1_standard", 200, 21, 0.0, 1.0), (47, "a1_standard", 200, 47, 0.0, 1.0, 0.5),
    (49, "a1_standard", 200, 49, 0.0, 1.0, 0.5), (18, "a1_standard", 200, 18, 0.0, 1.0, 0.5),
    (28, "a1_standard", 200, 28, 0.0, 1.0, 0.5), (39, "a1_standard", 200, 39, 0.0, 1.0, 0.5),
    (43, "a1_standard", 200, 43, 0.0, 1.0, 0.5), (12, "a1_standard", 200, 12, 0.0, 1.0, 0.5),
    (27, "a1_standard", 200, 27, 0.0, 1.0, 0.5), (35, "a1_standard", 200, 35, 0.0, 1.0, 0.5),
    (40, "a1_standard", 200, 40, 0.0, 1.0, 0.5), (44, "a1_standard", 200, 44, 0.0, 1.0, 0.5),
    # The rest of the notched sounds the same way, each with its own last row's dense share; twice where one round
    # left the notch short of the limit; three of four tones at COMB_HZ where every one there lost the harmonics or
    # the level at 110 Hz.
    (16, "a1_standard", 200, 16, 0.0, 1.0, 0.5),
    (24, "a1_standard", 200, 24, 0.0, 1.0, 0.5),
    (52, "a1_standard", 200, 52, 0.0, 1.0, 0.5), (52, "a1_standard", 200, 52, 0.0, 1.0, 0.5),
    (53, "a1_standard", 200, 53, 0.0, 0.75, 0.5),
    (15, "a1_standard", 200, 15, 0.0, 0.75, 0.5),
    (46, "a1_standard", 200, 46, 0.0, 1.0, 0.5), (46, "a1_standard", 200, 46, 0.0, 1.0, 0.5), (34, "a1_standard", 200, 34, 0.0, 0.75, 0.5),
    (42, "a1_standard", 200, 42, 0.0, 1.0, 0.5), (42, "a1_standard", 200, 42, 0.0, 0.75, 0.5),
]


def row_shares(row_tail):
    """(dense, comb, weight) of a RETRAINED row's optional fields (what follows its start), the defaults for
    those it leaves out."""
    return tuple((list(row_tail) + [0.0, 0.0, HARMONIC_WEIGHT][len(row_tail):])[:3])


def last_row(index):
    """The optional fields of model `index`'s last RETRAINED row; none for a model of the first scheme."""
    rows = [row for row in RETRAINED if row[0] == index]
    return rows[-1][4:] if rows else ()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("train", help="train the models as RETRAINED says, or the ones named")
    p.add_argument("--only", type=int, nargs="*", help="these models only, as RETRAINED trains them")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--steps", type=int, help="train the --only models this long instead of as RETRAINED says")
    p.add_argument("--start", type=int, help="with --steps: start from this model's weights")
    p.add_argument("--family", choices=sorted(zabank.FAMILIES), help="with --steps: in this family")
    p.add_argument("--dense", type=float,
                   help="with --steps: this share of the guitar excerpts from the evened training part (the "
                        "model's last RETRAINED row's when not given)")
    p.add_argument("--comb", type=float,
                   help="with --steps: this share of the steady tones at COMB_HZ (the last row's when not given)")
    p.add_argument("--weight", type=float,
                   help="with --steps: the steady tones' harmonic error weighs this against the excerpts' (the "
                        "last row's when not given)")
    sub.add_parser("cabinets")
    sub.add_parser("calibrate", help="rewrite each model's stated loudness from its stage")
    p = sub.add_parser("check", help="judge every model (the numpy decoder) as the factory sound test does")
    p.add_argument("--only", type=int, nargs="*", help="these models only")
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
        # A further training goes on as the model's last one went, but for what the command line changes: a model
        # trained with evened excerpts or steady tones at COMB_HZ would otherwise lose them unnoticed.
        runs = [(i, args.family or current_family(i), args.steps, args.start)
                + tuple(given if given is not None else last
                        for given, last in zip((args.dense, args.comb, args.weight), row_shares(last_row(i))))
                for i in args.only] if args.steps else RETRAINED
        for index, family, steps, origin, *shares in runs:
            dense, comb, weight = row_shares(shares)
            if args.only and index not in args.only:
                continue
            start = time.monotonic()
            start_from = model_path(origin) if origin is not None else None
            family, architecture, cfg, weights, plan = train(index, steps, args.threads, start_from,
                                                             family=family, dense=dense, comb=comb,
                                                             weight=weight)
            write_model(index, family, architecture, cfg, weights, plan)
            faults = judge(index)[1]
            print("model %02d %-12s gain %5.1f dB  %s  (%d steps%s%s%s, %.0f s)"
                  % (index, family, plan["gain_db"], "; ".join(faults) or "meets its stage", steps,
                     " from model %02d" % origin if origin is not None else "",
                     ", comb %g" % comb if comb else "",
                     ", weight %g" % weight if weight != HARMONIC_WEIGHT else "", time.monotonic() - start),
                  flush=True)
        return 0
    failing = 0
    for index in args.only or range(len(zabank.MODEL_PLAN)):
        rows, faults = judge(index)
        failing += bool(faults)
        print("model %02d %-12s %s%s" % (index, current_family(index), " | ".join(map(row_text, rows)),
                                          "".join("\n  " + f for f in faults)), flush=True)
    print("%d models fail" % failing)
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
