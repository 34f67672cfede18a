#!/usr/bin/python3
"""Straightforward per-sample reference of one synth voice, written from the
voice formulas with numpy's tables (synth_tables_reference.py).

  synth_voice_reference.py OUT.f32 key=value ... [-- OUT.f32 key=value ...]...

Keys: rate, note, velocity, frames, off (note-off frame, -1 none), seed,
serial, shaped, kick (0/1), p<ID>=value for every parameter value, and any
number of route=source,destination,amount (enabled routes, in order).
Writes `frames` stereo frames as interleaved little-endian float32. Notes
split by "--" are rendered in one run: loading numpy and the tables takes
longer than a short note.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth_tables_reference as tables  # noqa: E402

M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
TWO64 = 18446744073709551616.0
f32 = np.float32

SLOTS = [2, 258, 260, 261, 263, 264, 514, 516, 517, 519, 520, 769, 785, 1026, 1027,
         1280, 1281, 1282, 1283, 1296, 1297, 1298, 1299, 1542, 1558]
# (minimum, maximum, logarithmic) of every modulatable parameter
RANGES = {2: (-1, 1, 0), 258: (0, 3, 0), 260: (-100, 100, 0), 261: (-60, 0, 0), 263: (0, 30, 0),
          264: (0, 1, 0), 769: (-60, 0, 0), 785: (-60, 0, 0), 1026: (20, 20000, 1), 1027: (0.5, 10, 1),
          1280: (0.1, 10000, 1), 1281: (1, 10000, 1), 1282: (0, 1, 0), 1283: (1, 20000, 1),
          1296: (0.1, 10000, 1), 1297: (1, 10000, 1), 1298: (0, 1, 0), 1299: (1, 20000, 1),
          1542: (0, 1, 0), 1558: (0, 1, 0)}
for o in (514, 516, 517, 519, 520):
    RANGES[o] = RANGES[o - 256]


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def normalized(pid, v):
    lo, hi, log = RANGES[pid]
    return math.log(v / lo) / math.log(hi / lo) if log else (v - lo) / (hi - lo)


def clamp(x, lo, hi):
    return min(max(x, lo), hi)


def stage(ms, fs):
    n = max(1.0, math.ceil(ms * fs / 1000.0))
    return int(n), -math.expm1(-4.61512051684126 / n)


class Envelope:
    def __init__(self):
        self.level = self.aim = self.coef = self.target = 0.0
        self.peak = 1.0
        self.left = 0
        self.stage = 0

    def enter(self, st, seg, to):
        self.stage, (self.left, self.coef), self.target = st, seg, to
        self.aim = to + (to - self.level) * 0.01

    def step(self, decay, sustain):
        """Answers False when the envelope ended at this sample."""
        if self.left == 0:
            return True
        self.level += self.aim if self.coef == 0 else self.coef * (self.aim - self.level)
        self.left -= 1
        if self.left:
            return True
        self.level = self.target
        if self.stage == 1:
            self.enter(2, decay, self.peak * sustain)
        elif self.stage == 2:
            self.stage = 0 if self.level == 0 else 3
        else:
            self.stage = 0
        return self.stage != 0


def band(h, shaped, inc):
    if shaped:
        h, cap, top = math.log2(0.45 / (inc / TWO64)), 9.0, 8
    else:
        cap, top = 10.0, 9
    h = clamp(h, 0.0, cap)
    whole = math.floor(h)
    upper = int(min(whole, top))
    lower = 0 if whole == 0 else upper - 1
    return lower, upper, float(f32(min(h - upper, 1.0)))


def render(job):
    out_path = job[0]
    args, routes = {}, []
    for a in job[1:]:
        k, v = a.split("=")
        if k == "route":
            s, d, amt = v.split(",")
            routes.append((int(s), int(d), float(amt)))
        else:
            args[k] = float(v)
    P = {int(k[1:]): v for k, v in args.items() if k.startswith("p")}
    fs, note, vel = args["rate"], int(args["note"]), args["velocity"]
    frames, off = int(args["frames"]), int(args["off"])
    seed, serial = int(args["seed"]), int(args["serial"])
    shaped, kick = int(args["shaped"]), int(args["kick"])

    wave, _ = tables.wave_tables()
    W = np.concatenate([wave, wave[:, :1]], axis=1).astype(np.float64)
    ktab, _ = tables.kick_tables()
    K = np.concatenate([ktab, ktab[:, :1]], axis=1).astype(np.float64)
    control = tables.control_tables()
    rate_index = {44100.0: 0, 48000.0: 1}.get(fs, 2)
    G = control[rate_index * 2049:(rate_index + 1) * 2049]
    base = 3 * 2049
    D = control[base:base + 513]
    SINE = control[base + 513:base + 513 + 2049].astype(np.float32).astype(np.float64)
    LEVEL = control[base + 513 + 2049:base + 513 + 2 * 2049].astype(np.float32).astype(np.float64)
    RATIO = control[base + 513 + 2 * 2049:]
    sine_gain = float(f32(1.0 / f32(W[0][512][2])))

    # Prepared sources
    osc = []
    for o, pid in ((0, 256), (1, 512)):
        osc.append(dict(enabled=P[pid], mode=int(P[pid + 1]), position=P[pid + 2], coarse=P[pid + 3],
                        fine=P[pid + 4], level=P[pid + 5], unison=int(P[pid + 6]), spread=P[pid + 7],
                        width=P[pid + 8], phase=P[pid + 9], phase_mode=int(P[pid + 10])))
    gain = [float(f32(10 ** (x / 20))) for x in (osc[0]["level"], osc[1]["level"], P[769], P[785])]
    freq = [440 * 2 ** ((s["coarse"] + s["fine"] / 100 + note - 69) / 12) for s in osc]
    freq.append(440 * 2 ** (P[770] + (note - 69) / 12))
    head = [math.log2(0.45 * fs / freq[o]) for o in range(2)]
    upos, udet, urat, upan, ugain = [], [], [], [], []
    for o, s in enumerate(osc):
        n, g = s["unison"], gain[o]
        ugain.append(float(f32(g / n)))
        us = [0.0 if n == 1 else 2 * k / (n - 1) - 1 for k in range(4)]
        upos.append([clamp(u, -1, 1) for u in us])
        udet.append([u * s["spread"] / 100 for u in us])
        urat.append([2 ** (d / 12) for d in udet[o]])
        pans = []
        for k, u in enumerate(us):
            r = clamp(u * s["width"], -1, 1)
            on = k < n and s["enabled"]
            pans.append((float(f32(math.sqrt(1 - r) * g / n)) if on else 0.0,
                         float(f32(math.sqrt(1 + r) * g / n)) if on else 0.0))
        upan.append(pans)

    # Modulation
    bases = []
    values = {258: osc[0]["position"], 260: osc[0]["fine"], 261: osc[0]["level"], 263: osc[0]["spread"],
              264: osc[0]["width"], 514: osc[1]["position"], 516: osc[1]["fine"], 517: osc[1]["level"],
              519: osc[1]["spread"], 520: osc[1]["width"]}
    for pid in SLOTS:
        bases.append(normalized(pid, values.get(pid, P[pid])))
    compiled = [r for r in routes if r[0] < 4 and r[2] != 0] + [r for r in routes if r[0] >= 4 and r[2] != 0]
    compiled = [(s, SLOTS.index(d), a) for s, d, a in compiled]
    mask = 0
    for _, slot, _ in compiled:
        mask |= 1 << slot
    macro_routes = any(s < 4 for s, _, _ in compiled)
    out_gain = float(f32(10 ** (P[1] / 20)))

    def evaluate(slot, inputs):
        rs = [(s, a) for s, d, a in compiled if d == slot]
        if not rs:
            return bases[slot]
        v = bases[slot]
        for s, a in rs:
            v = v + a * inputs[s]
        return clamp(v, 0.0, 1.0)

    # Envelopes and filter
    fs_ = fs
    amp_a, amp_d, amp_r = stage(P[1280], fs_), stage(P[1281], fs_), stage(P[1283], fs_)
    mod_a, mod_d, mod_r = stage(P[1296], fs_), stage(P[1297], fs_), stage(P[1299], fs_)
    mod_used = any(s == 5 for s, _, _ in compiled)
    env_amount = 0.0
    for s, d, a in routes:
        if s == 5 and d == 1026:
            env_amount = a
    cut_pos = float(f32(math.log(P[1026] / 20) / 6.907755278982137))
    res_pos = float(f32(math.log(2 * P[1027]) / 2.995732273553991))
    key_track = float(f32(P[1028]))
    on = 3 if not P[1024] else int(P[1025])
    weights = [1.0 if i == on else 0.0 for i in range(4)]

    # LFOs
    lfo = []
    for pid in (1536, 1552):
        routed = any(s == (6 if pid == 1536 else 7) for s, _, _ in compiled)
        lfo.append(dict(enabled=P[pid], shape=int(P[pid + 1]), inc=P[pid + 2] / fs, routed=routed))

    # Voice start at time 0
    z = mix64(((seed ^ (((serial + 1) * 0x94D049BB133111EB) & M64)) + GAMMA) & M64)
    random = float(f32((z >> 11) * 2.0 ** -52 - 1))
    rr = [-0.75, 0.25, -0.25, 0.75, -1.0, 0.5, -0.5, 1.0][serial % 8]
    vseed = (seed + serial * 0xD1342543DE82EF95) & M64
    phase = [[0] * 4, [0] * 4]
    inc = [[0] * 4, [0] * 4]
    lv = [[(0, 0, 0.0)] * 4, [(0, 0, 0.0)] * 4]
    shape = []
    counts = []
    for o, s in enumerate(osc):
        p = clamp(s["position"], 0, 3)
        seg = int(min(math.floor(p), 2))
        shape.append([s["mode"], seg, float(f32(p - seg)), sine_gain if s["mode"] == 0 else 1.0])
        counts.append(s["unison"] if s["enabled"] else 0)
        for k in range(counts[o]):
            ph = 0.0 if s["phase"] >= 1 else s["phase"]
            if s["phase_mode"] == 1:
                sd = (vseed + (GAMMA if o == 0 else 0x3C6EF372FE94F82A) + k * 0x94D049BB133111EB) & M64
                u = (mix64((sd + GAMMA) & M64) >> 11) * 2.0 ** -53 + ph
                ph = u - math.floor(u)
            phase[o][k] = int(ph * TWO64) & M64
            f = max(min(freq[o] * urat[o][k], 0.45 * fs), 10.0)
            inc[o][k] = int(f / fs * TWO64)
            lv[o][k] = band(math.log2(0.45 * fs / f), shaped, inc[o][k])
    sub_on, noise_on = P[768] != 0, P[784] != 0
    sub_phase = 0
    sub_inc = int(max(min(freq[2], 0.45 * fs), 10.0) / fs * TWO64)
    noise_state = (vseed + 0x632BE59BD9B4E019) & M64
    width_pan = [[0.0] * 4, [0.0] * 4]
    level = [1.0, 1.0]
    kick_pitch = 48.0
    kick_decay = math.exp(-1 / (0.012 * fs))
    amp, modenv = Envelope(), Envelope()
    R = P[1284]
    amp.peak = 0.0 if vel == 0 else (R * vel + 1 - R) * 0.125
    amp.enter(1, amp_a, amp.peak)
    if mod_used:
        modenv.enter(1, mod_a, 1.0)
    state = [0.0] * 4
    last = [None, None]
    out = np.zeros((frames, 2), dtype=np.float32)

    def table_sample(o, k, S):
        ph = phase[o][k]
        lo, up, beta = lv[o][k]
        step = inc[o][k]
        mode, seg, blend, sgain = shape[o]
        if shaped:
            if S != 1.0:
                ip = min(S * (inc[o][k] / TWO64), 0.45)
                h = clamp(math.log2(0.45 / ip), 0.0, 9.0)
                up = int(min(math.floor(h), 8))
                lo = 0 if math.floor(h) == 0 else up - 1
                beta = min(h - up, 1.0)
                step = int(ip * TWO64)
            L = 0.0 if mode == 0 else (seg + blend) / 3
            j = 0 if L < 0.5 else 1
            m = 2 * L - j
            q, phi = ph >> 54, ((ph >> 22) & 0xFFFFFFFF) * 2.0 ** -32

            def v(lvl, sh):
                return K[lvl][q][sh] + (K[lvl][q + 1][sh] - K[lvl][q][sh]) * phi
            a = v(lo, j) + (v(up, j) - v(lo, j)) * beta
            b = v(lo, j + 1) + (v(up, j + 1) - v(lo, j + 1)) * beta
            return a + (b - a) * m, step
        i, phi = ph >> 53, ((ph >> 21) & 0xFFFFFFFF) * 2.0 ** -32

        def v(lvl, sh):
            return W[lvl][i][sh] + (W[lvl][i + 1][sh] - W[lvl][i][sh]) * phi
        if mode == 0:
            return sgain * v(0, 2), step
        a = v(lo, seg) + (v(up, seg) - v(lo, seg)) * beta
        b = v(lo, seg + 1) + (v(up, seg + 1) - v(lo, seg + 1)) * beta
        return a + (b - a) * blend, step

    lfo_out = [0.0, 0.0]
    for t in range(frames):
        if t == off:
            if amp.stage not in (0, 4):
                amp.enter(4, amp_r, 0.0)
            if modenv.stage not in (0, 4):
                modenv.enter(4, mod_r, 0.0)
        if not amp.step(amp_d, P[1282]):
            break
        if mod_used:
            modenv.step(mod_d, P[1298])
        macros = [P[2304 + m] if macro_routes else 0.0 for m in range(4)]
        inputs = macros + [8 * amp.level, modenv.level, 0.0, 0.0, vel, note * 0.007874015748031496,
                           0.0, 0.5, 0.0, 1.0, random, rr]
        for n in range(2):
            amount = evaluate(23 + n, inputs) if mask >> (23 + n) & 1 else bases[23 + n]
            L = lfo[n]
            if not L["enabled"] or not L["routed"] or amount == 0:
                lfo_out[n] = 0.0
                continue
            f = t * L["inc"]
            f -= math.floor(f)
            if L["shape"] == 0:
                x = f * 2048
                j = min(int(x), 2047)
                val = SINE[j] + (x - j) * (SINE[j + 1] - SINE[j])
            else:
                val = [0, 1 - 4 * abs(f - 0.5), 2 * f - 1, 1.0 if f < 0.5 else -1.0][L["shape"]]
            lfo_out[n] = float(f32(f32(val) * f32(amount)))
        inputs[6], inputs[7] = lfo_out
        dest = [evaluate(s, inputs) if mask >> s & 1 else bases[s] for s in range(25)]
        # sources
        S = 1.0
        if kick:
            S = 2 ** (kick_pitch / 12)
            kick_pitch *= kick_decay
            if kick_pitch < 1e-12:
                kick_pitch = 0.0
        left = right = 0.0
        for o in range(2):
            sl = [5 * o + 1 + j for j in range(5)]
            if any(mask >> s & 1 for s in sl) or t == 0:
                vals = [dest[s] for s in sl]
                if mask >> sl[0] & 1:
                    x = clamp(3 * vals[0], 0, 3)
                    shape[o][1] = int(min(math.floor(x), 2))
                    shape[o][2] = float(f32(x - shape[o][1]))
                if mask >> sl[2] & 1:
                    y = clamp(vals[2], 0, 1) * 2048
                    i = int(min(math.floor(y), 2047))
                    level[o] = float(f32((LEVEL[i] + (LEVEL[i + 1] - LEVEL[i]) * (y - i)) / gain[o]))
                width_pan[o] = [float(f32(math.sqrt(1 - upos[o][k] * vals[4]))) for k in range(4)]
                if mask & ((1 << sl[1]) | (1 << sl[3])):
                    e = ((200 * vals[1] - 100) - osc[o]["fine"]) / 100 if mask >> sl[1] & 1 else 0.0
                    for k in range(counts[o]):
                        det = e + upos[o][k] * 0.3 * vals[3]
                        x = clamp((det + 2.3) * 1024 / 4.6, 0, 1024)
                        i = int(min(math.floor(x), 1023))
                        ratio = RATIO[i] + (RATIO[i + 1] - RATIO[i]) * (x - i)
                        inc[o][k] = int(clamp(freq[o] * (1 / fs) * ratio, 10 / fs, 0.45) * TWO64)
                        lv[o][k] = band(head[o] - det / 12, shaped, inc[o][k])
            width = mask >> (5 * o + 5) & 1
            n = osc[o]["unison"]
            steps = list(inc[o])
            for k in range(counts[o]):
                x, steps[k] = table_sample(o, k, S)
                if not width:
                    left += level[o] * upan[o][k][0] * x
                    right += level[o] * upan[o][k][1] * x
                else:
                    g = level[o] * ugain[o]
                    mirror = n - 1 - k if k < n else 0
                    left += width_pan[o][k] * g * x
                    right += width_pan[o][mirror] * g * x
            for k in range(4):
                phase[o][k] = (phase[o][k] + steps[k]) & M64
        if sub_on:
            sg = gain[2]
            if mask >> 11 & 1:
                y = clamp(dest[11], 0, 1) * 2048
                i = int(min(math.floor(y), 2047))
                sg = float(f32(LEVEL[i] + (LEVEL[i + 1] - LEVEL[i]) * (y - i)))
            i, phi = sub_phase >> 53, ((sub_phase >> 21) & 0xFFFFFFFF) * 2.0 ** -32
            x = sg * sine_gain * (W[0][i][2] + (W[0][i + 1][2] - W[0][i][2]) * phi)
            sub_phase = (sub_phase + sub_inc) & M64
            left += x
            right += x
        if noise_on:
            noise_state = (noise_state + GAMMA) & M64
            zz = mix64(noise_state)
            nv = ((zz >> 40) - (1 << 23)) * 2.0 ** -23
            left += gain[3] * nv
            right += gain[3] * nv
        # filter and output
        co = dest[13] - cut_pos if mask >> 13 & 1 else 0.0
        ro = dest[14] - res_pos if mask >> 14 & 1 else 0.0
        y = [float(f32(left)), float(f32(right))]
        if weights[3] != 1.0:
            c = float(f32(clamp(cut_pos + (note - 60) * key_track / 119.58941141594505 +
                                modenv.level * env_amount + co, 0, 1)))
            r = float(f32(clamp(res_pos + ro, 0, 1)))
            if (c, r) != tuple(last):
                u = r * 512
                j = min(int(u), 511)
                k = D[j] + (u - j) * (D[j + 1] - D[j])
                u = c * 2048
                j = min(int(u), 2047)
                g = G[j] + (u - j) * (G[j + 1] - G[j])
                a1 = 1 / (1 + g * (g + k))
                coeffs = [float(f32(a1)), float(f32(g * a1)), float(f32(g * g * a1)), float(f32(k))]
                last = [c, r]
            a1, a2, a3, kk = coeffs
            for ch in range(2):
                ic1, ic2 = state[2 * ch], state[2 * ch + 1]
                x = y[ch]
                tt = x - ic2
                bnd = a1 * ic1 + a2 * tt
                low = ic2 + a2 * ic1 + a3 * tt
                state[2 * ch] = float(f32(2 * bnd - ic1))
                state[2 * ch + 1] = float(f32(2 * low - ic2))
                high = x - kk * bnd - low
                y[ch] = float(f32([low, bnd, high][on]))
        pan = 2 * dest[0] - 1 if mask & 1 else P[2]
        gl = amp.level * 1.0 * out_gain
        out[t, 0] = f32(y[0] * gl * (1 - pan if pan > 0 else 1))
        out[t, 1] = f32(y[1] * gl * (1 + pan if pan < 0 else 1))
    out.astype("<f4").tofile(out_path)


def main():
    job = []
    for a in sys.argv[1:] + ["--"]:
        if a != "--":
            job.append(a)
        elif job:
            render(job)
            job = []


if __name__ == "__main__":
    main()
