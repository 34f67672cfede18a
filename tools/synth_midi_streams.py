#!/usr/bin/python3
"""MIDI streams written with mido, an independent MIDI library, for the synth's
MIDI adapter tests.

`decode`: one message a line: "<hex bytes>|<kind> <channel> <index> <value>",
the fields as mido reads the message (kind numbers of the synth's decoder;
note on with velocity 0 read as note off).

`mpe`: an MPE performance on a lower zone of 7 members, one message a line:
"<hex bytes>|<note> <expected pitch offset or ->", where the offset is the
semitones the adapter must send for the note on that message's channel after
that message (member bend x 48 plus manager bend x its range)."""
import random
import sys

import mido

KINDS = {"note_on": 0, "note_off": 1, "control_change": 2, "pitchwheel": 3, "aftertouch": 4,
         "polytouch": 5, "program_change": 10}


def fields(msg):
    kind = KINDS[msg.type]
    if msg.type == "note_on" and msg.velocity == 0:
        kind = 1
    if msg.type in ("note_on", "note_off"):
        return kind, msg.channel, msg.note, msg.velocity
    if msg.type == "polytouch":
        return kind, msg.channel, msg.note, msg.value
    if msg.type == "control_change":
        return kind, msg.channel, msg.control, msg.value
    if msg.type == "pitchwheel":
        return kind, msg.channel, 0, msg.pitch + 8192
    if msg.type == "aftertouch":
        return kind, msg.channel, 0, msg.value
    return kind, msg.channel, msg.program, msg.program


def decode(rng):
    for _ in range(400):
        kind = rng.choice(list(KINDS))
        ch = rng.randrange(16)
        if kind in ("note_on", "note_off"):
            msg = mido.Message(kind, channel=ch, note=rng.randrange(128), velocity=rng.choice([0, rng.randrange(128)]))
        elif kind == "polytouch":
            msg = mido.Message(kind, channel=ch, note=rng.randrange(128), value=rng.randrange(128))
        elif kind == "control_change":
            msg = mido.Message(kind, channel=ch, control=rng.randrange(128), value=rng.randrange(128))
        elif kind == "pitchwheel":
            msg = mido.Message(kind, channel=ch, pitch=rng.randrange(-8192, 8192))
        elif kind == "aftertouch":
            msg = mido.Message(kind, channel=ch, value=rng.randrange(128))
        else:
            msg = mido.Message(kind, channel=ch, program=rng.randrange(128))
        k, c, i, v = fields(msg)
        print(f"{msg.hex()}|{k} {c} {i} {v}")


def mpe(rng):
    members = 7
    bend = [0.0] * 16
    ranges = [2.0] + [48.0] * 15
    out = []

    def send(msg, note=None):
        if note is None:
            out.append(f"{msg.hex()}|- -")
        else:
            ch = msg.channel
            offset = bend[ch] * ranges[ch] + bend[0] * ranges[0]
            out.append(f"{msg.hex()}|{note} {offset!r}")

    # MPE configuration: lower zone of 7 members, sent on the manager channel.
    for control, value in ((101, 0), (100, 6), (6, members)):
        send(mido.Message("control_change", channel=0, control=control, value=value))
    playing = {}
    for _ in range(120):
        action = rng.random()
        if action < 0.3 or not playing:
            ch = 1 + rng.randrange(members)
            if ch in playing:
                continue
            note = rng.randrange(30, 90)
            playing[ch] = note
            send(mido.Message("note_on", channel=ch, note=note, velocity=1 + rng.randrange(127)), note)
        elif action < 0.75:
            ch = rng.choice(list(playing))
            pitch = rng.randrange(-8192, 8192)
            bend[ch] = pitch / 8192.0 if pitch < 0 else pitch / 8191.0
            send(mido.Message("pitchwheel", channel=ch, pitch=pitch), playing[ch])
        elif action < 0.85:
            pitch = rng.randrange(-8192, 8192)
            bend[0] = pitch / 8192.0 if pitch < 0 else pitch / 8191.0
            send(mido.Message("pitchwheel", channel=0, pitch=pitch))
        else:
            ch = rng.choice(list(playing))
            send(mido.Message("note_off", channel=ch, note=playing.pop(ch), velocity=64))
    print("\n".join(out))


if __name__ == "__main__":
    {"decode": decode, "mpe": mpe}[sys.argv[1]](random.Random(51))
