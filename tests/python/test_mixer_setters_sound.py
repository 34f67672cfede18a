"""The mute, solo and pan setters of the engine's strips and buses change what plays as the engine's commands do:
a mute or solo set on the node has the command's whole effect, whichever of the two set the value before it, and a
pan past -1..1, kept as given, plays as its end of the range."""
import itertools

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import jack_device, open_jack_stream, wait_for  # noqa: F401 (fixture)

LEVEL = 0.1


def engine(via_bus):
    """Two tracks and buses A and B; track 1 plays a constant LEVEL, straight out, or with `via_bus` only through a
    pre-fader send into bus B (its own fader at 0)."""
    e = ze.AudioEngine()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    buses = []
    for label in "AB":
        buses.append(e.next_bus_id)
        assert e.cmd_create_bus(buses[-1], label)
        e.flush_command_queue()
    e.create_audio_file_node(np.full((44100, 2), LEVEL, np.float32).tobytes(), 2, 44100, 0.0, 2.0, 0.0, 1.0, 1)
    if via_bus:
        e.channel_strip(1).gain = 0.0
        assert e.cmd_set_bus_send_level(1, buses[1], 1.0, True)
    e.flush_command_queue()
    return e, dict(zip("AB", buses))


def output_peak(e):
    e.cmd_play()
    for _ in range(24):
        out = np.asarray(e.render_test_block(512)).reshape(-1, 2)
    return float(np.abs(out[-64:]).max())


def set_flag(e, buses, target, flag, on, by_setter):
    kind, which = target
    if kind == "strip":
        if by_setter:
            setattr(e.channel_strip(which), flag, on)
        else:
            command = e.cmd_set_channel_mute if flag == "muted" else e.cmd_set_channel_solo
            assert command(which, on)
    else:
        if by_setter:
            setattr(e.bus_by_id(buses[which]), flag, on)
        else:
            command = e.cmd_set_bus_mute if flag == "muted" else e.cmd_set_bus_solo
            assert command(buses[which], on)
    if not by_setter:
        e.flush_command_queue()  # landed before what follows


# (track 1 heard through bus B, the flags set in order, whether track 1 is heard afterwards)
CASES = {
    "track muted": (False, [(("strip", 1), "muted", True)], False),
    "track mute taken back": (False, [(("strip", 1), "muted", True), (("strip", 1), "muted", False)], True),
    "other track soloed": (False, [(("strip", 0), "solo", True)], False),
    "other track's solo taken back": (False, [(("strip", 0), "solo", True), (("strip", 0), "solo", False)], True),
    "bus muted": (True, [(("bus", "B"), "muted", True)], False),
    "other bus soloed": (True, [(("bus", "A"), "solo", True)], False),
    "other bus's solo taken back": (True, [(("bus", "A"), "solo", True), (("bus", "A"), "solo", False)], True),
}


@pytest.mark.parametrize("case", CASES)
def test_a_setter_plays_as_the_command_whichever_set_the_flag_before(case):
    via_bus, steps, heard = CASES[case]
    # Every step by command or by the node's own setter.
    for routes in itertools.product((False, True), repeat=len(steps)):
        e, buses = engine(via_bus)
        try:
            for (target, flag, on), by_setter in zip(steps, routes):
                set_flag(e, buses, target, flag, on, by_setter)
            peak = output_peak(e)
            how = ["setter" if s else "command" for s in routes]
            target, flag, on = steps[-1]
            node = e.channel_strip(target[1]) if target[0] == "strip" else e.bus_by_id(buses[target[1]])
            assert getattr(node, flag) == on, f"{case} by {how}: {flag} reads {not on}"
            if heard:
                assert peak > LEVEL / 4, f"{case} by {how}: track 1 is silent ({peak})"
            else:
                assert peak == 0.0, f"{case} by {how}: track 1 still plays at {peak}"
        finally:
            e.shutdown()


def test_beside_a_playing_stream_solo_setters_leave_the_silencing_exact(jack_device):
    """The setter hands its recompute to the audio thread while blocks run: moves and commands interleaved end with
    the last one's silencing on every strip."""
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(2)
        e.setup_track_nodes(2)
        e.initialize()
        open_jack_stream(e)
        e.start()
        solo = e.channel_strip(0)
        other = e.channel_strip(1)
        for i in range(40):
            on = i % 2 == 0
            if i % 4 < 2:
                solo.solo = on
            else:
                assert e.cmd_set_channel_solo(0, on)
            epoch = e.callback_epoch
            assert wait_for(lambda: e.callback_epoch > epoch + 2)
            assert (solo.solo, other.effectively_muted, solo.effectively_muted) == (on, on, False), (i, on)
    finally:
        e.shutdown()


PAN_SETTERS = {  # (track 1 heard through bus B, the setter)
    "ChannelStrip.pan": (False, lambda e, buses, v: setattr(e.channel_strip(1), "pan", v)),
    "cmd_set_channel_pan": (False, lambda e, buses, v: e.cmd_set_channel_pan(1, v)),
    "BusNode.pan": (True, lambda e, buses, v: setattr(e.bus_by_id(buses["B"]), "pan", v)),
    "cmd_set_bus_pan": (True, lambda e, buses, v: e.cmd_set_bus_pan(buses["B"], v)),
}


def sides(e):
    """The lowest and highest sample of each output channel once the level has settled."""
    e.cmd_play()
    for _ in range(24):
        out = np.asarray(e.render_test_block(512)).reshape(-1, 2)
    return out[-64:].min(axis=0).tolist() + out[-64:].max(axis=0).tolist()


@pytest.mark.parametrize("member", PAN_SETTERS)
def test_a_pan_past_its_range_is_kept_and_plays_as_its_end(member):
    via_bus, put = PAN_SETTERS[member]
    heard = {}
    for value in (1.0, -1.0, 5.0, -3.0, 1e30, -1e30):
        e, buses = engine(via_bus)
        try:
            put(e, buses, value)
            e.flush_command_queue()
            heard[value] = sides(e)
        finally:
            e.shutdown()
    assert heard[1.0] != heard[-1.0]
    for value, end in ((5.0, 1.0), (1e30, 1.0), (-3.0, -1.0), (-1e30, -1.0)):
        assert heard[value] == pytest.approx(heard[end], abs=1e-6), \
            f"{member}({value}) plays {heard[value]}; its end {end} plays {heard[end]}"
