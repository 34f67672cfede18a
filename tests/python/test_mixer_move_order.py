"""A direct move of a mixer field and the engine commands that set the same field land in the order they were made:
no command queued before a move lands after it, and moves made while a render holds the engine keep one value per
field until it lets go."""
import os

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import jack_device, open_jack_stream, wait_for  # noqa: F401 (fixture)

BUS = 7000


def side_level(e):
    """The master width stage's side level for a pure side signal (0 when the stage is mono)."""
    x = np.zeros((4096, 2), np.float32)
    x[:, 0], x[:, 1] = 0.5, -0.5
    e.master_strip.process(x)
    return float(np.abs(x[-256:, 0] - x[-256:, 1]).mean() / 2)


def mixer_engine():
    e = ze.AudioEngine()
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1)
    assert e.cmd_create_bus(BUS, "b")
    drain(e)
    return e


def drain(e):
    e.flush_command_queue()
    e.render_test_block(64)


def render_with(e, tmp_path, during):
    """Renders two beats of silence (a clip is added) and calls `during()` once from the render's progress."""
    rate = 44100
    e.create_audio_file_node(np.zeros((rate, 2), np.float32).tobytes(), 2, rate, 0.0, 2.0, 0.0, 1.0)
    calls = [0]

    def progress(_):
        calls[0] += 1
        if calls[0] == 2:
            during()

    config = ze.RenderConfig()
    config.output_path = os.path.join(tmp_path, "x.wav")
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    result = ze.OfflineRenderer(e).render(config, progress)
    assert result.success, result.error
    assert calls[0] >= 2, "the render reported no progress to act in"


def attr(get, name):
    return lambda e: getattr(get(e), name)


def put(get, name):
    return lambda e, v: setattr(get(e), name, v)


strip, bus, metronome, master = (lambda e: e.channel_strip(0)), (lambda e: e.bus_by_id(BUS)), \
    (lambda e: e.metronome), (lambda e: e.master_strip)

# (field, queue a command, move it directly, read it, an older value, a newer one)
FIELDS = {
    "strip gain": (lambda e, v: e.cmd_set_channel_gain(0, v), put(strip, "gain"), attr(strip, "gain"), 0.1, 0.9),
    "strip pan": (lambda e, v: e.cmd_set_channel_pan(0, v), put(strip, "pan"), attr(strip, "pan"), -0.5, 0.5),
    "strip mute": (lambda e, v: e.cmd_set_channel_mute(0, v), put(strip, "muted"), attr(strip, "muted"), True, False),
    "strip solo": (lambda e, v: e.cmd_set_channel_solo(0, v), put(strip, "solo"), attr(strip, "solo"), True, False),
    "bus gain": (lambda e, v: e.cmd_set_bus_gain(BUS, v), put(bus, "gain"), attr(bus, "gain"), 0.1, 0.9),
    "bus pan": (lambda e, v: e.cmd_set_bus_pan(BUS, v), put(bus, "pan"), attr(bus, "pan"), -0.5, 0.5),
    "bus mute": (lambda e, v: e.cmd_set_bus_mute(BUS, v), put(bus, "muted"), attr(bus, "muted"), True, False),
    "bus solo": (lambda e, v: e.cmd_set_bus_solo(BUS, v), put(bus, "solo"), attr(bus, "solo"), True, False),
    "metronome volume": (lambda e, v: e.cmd_set_metronome_volume(v), put(metronome, "volume"),
                         attr(metronome, "volume"), 0.1, 0.9),
    "metronome on": (lambda e, v: e.cmd_set_metronome_enabled(v), put(metronome, "enabled"),
                     attr(metronome, "enabled"), False, True),
    "master gain": (lambda e, v: e.cmd_set_master_gain(v), put(master, "gain"), attr(master, "gain"), 0.1, 0.9),
    "master width": (lambda e, v: e.cmd_set_master_width_state(True, v, 0.0, 0.0, 0.0, 0),
                     lambda e, v: e.master_strip.set_width_value(v), side_level, 0.0, 1.0),
    "width anchor": (lambda e, v: e.cmd_set_master_width_anchor_slot(v), lambda e, v: e.master_strip.set_width_anchor_slot(v),
                     lambda e: e.master_strip.width_anchor_slot, 1, 2),
    # Every track's mute and solo as one snapshot: each strip's flags are fields of their own.
    "audibility mute": (lambda e, v: e.cmd_set_track_audibility([v], [False], e.track_audibility_status()[0]),
                        put(strip, "muted"), attr(strip, "muted"), True, False),
    "audibility solo": (lambda e, v: e.cmd_set_track_audibility([False], [v], e.track_audibility_status()[0]),
                        put(strip, "solo"), attr(strip, "solo"), True, False),
}


@pytest.mark.parametrize("field", FIELDS)
def test_a_command_queued_before_a_direct_move_never_lands_after_it(field):
    queue, move, read, older, newer = FIELDS[field]
    e = mixer_engine()
    if field == "master width":
        e.master_strip.set_width_state(True, 1.0, 0.0, 0.0, 0.0)
        side_level(e)
    assert queue(e, older)
    move(e, newer)
    expected = read(e)
    drain(e)
    assert read(e) == pytest.approx(expected), f"{field}: the older queued {older} overwrote the newer move {newer}"
    # A command made after the move is the newer one and lands.
    assert queue(e, older)
    drain(e)
    assert read(e) != pytest.approx(expected), f"{field}: a command queued after the move did not land"


def test_beside_a_playing_stream_no_queued_strip_move_overwrites_a_newer_one(jack_device):
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        e.initialize()
        open_jack_stream(e)
        e.start()
        s = e.channel_strip(0)
        lost = []
        for i in range(5):
            assert e.cmd_set_channel_gain(0, 0.1)
            s.gain = 0.9
            epoch = e.callback_epoch
            assert wait_for(lambda: e.callback_epoch > epoch + 2)
            if abs(s.gain - 0.9) > 1e-6:
                lost.append((i, s.gain))
            s.gain = 0.5
        assert lost == [], f"older queued gains landed after newer moves: {lost}"
    finally:
        e.shutdown()


def test_a_fader_drag_during_a_render_keeps_its_latest_value_and_the_ring_free(tmp_path):
    e = mixer_engine()
    rate = 44100
    t = np.arange(rate) / rate
    x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t)] * 2, axis=1).astype(np.float32)
    e.create_audio_file_node(x.tobytes(), 2, rate, 0.0, 2.0, 0.0, 1.0)
    answers, others, calls = [], [], [0]

    def progress(_):
        calls[0] += 1
        if calls[0] != 2:
            return
        for i in range(1, 1001):
            answers.append(e.cmd_set_channel_gain(0, i / 1000.0))
            answers.append(e.cmd_set_bus_gain(BUS, i / 1000.0))
        others.extend([e.cmd_set_channel_mute(0, True), e.cmd_set_master_gain(0.7)])

    config = ze.RenderConfig()
    config.output_path = os.path.join(tmp_path, "x.wav")
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    result = ze.OfflineRenderer(e).render(config, progress)
    assert result.success, result.error
    assert answers.count(False) == 0 and others == [True, True], \
        f"{answers.count(False)} of {len(answers)} moves refused; mute, master: {others}"
    drain(e)
    got = (e.channel_strip(0).gain, e.bus_by_id(BUS).gain, e.channel_strip(0).muted, e.master_strip.gain)
    assert got == pytest.approx((1.0, 1.0, True, 0.7)), f"strip gain, bus gain, mute, master after the render: {got}"


def test_commands_held_during_a_render_are_bounded_by_the_ring(tmp_path):
    # Held per field while a render keeps the engine: a caller naming ever more strips is refused once as many
    # fields are held as the ring holds commands, as a full ring refuses; moves of a field already held still go.
    e = mixer_engine()
    rate = 44100
    x = np.zeros((rate, 2), np.float32)
    e.create_audio_file_node(x.tobytes(), 2, rate, 0.0, 2.0, 0.0, 1.0)
    answers, again, calls = [], [], [0]

    def progress(_):
        calls[0] += 1
        if calls[0] != 2:
            return
        for track in range(4096):
            answers.append(e.cmd_set_channel_pan(track, 0.25))
        again.append(e.cmd_set_channel_pan(0, -0.25))

    config = ze.RenderConfig()
    config.output_path = os.path.join(tmp_path, "x.wav")
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    result = ze.OfflineRenderer(e).render(config, progress)
    assert result.success, result.error
    taken = answers.count(True)
    assert 0 < taken < 4096 and answers == [True] * taken + [False] * (4096 - taken), \
        f"{taken} of 4096 distinct strips held"
    assert again == [True]
    drain(e)
    assert e.channel_strip(0).pan == pytest.approx(-0.25)


def test_fields_of_one_each_are_held_however_many_strips_were_refused(tmp_path):
    # The master, its width and the metronome are one field each: moved during a render after strip after strip
    # was refused, each is still taken and lands, the master fader's direct move included.
    e = mixer_engine()
    answers, refused = {}, []

    def during():
        refused.extend(a for a in (e.cmd_set_channel_pan(t, 0.25) for t in range(4096)) if not a)
        e.master_strip.gain = 0.375
        answers.update(width=e.cmd_set_master_width_state(True, 0.5, 0.0, 0.0, 0.0, 2),
                       anchor=e.cmd_set_master_width_anchor_slot(3), on=e.cmd_set_metronome_enabled(True),
                       volume=e.cmd_set_metronome_volume(0.25), audibility=audibility(True, False)(e))

    render_with(e, tmp_path, during)
    assert refused, "no strip was refused"
    assert all(answers.values()), f"refused: {answers}"
    drain(e)
    got = (e.master_strip.gain, e.master_strip.width_anchor_slot, e.metronome.enabled, e.metronome.volume,
           e.channel_strip(0).muted)
    assert got == pytest.approx((0.375, 3, True, 0.25, True)), f"master gain, anchor, metronome on, volume, mute: {got}"


@pytest.mark.parametrize("order", ["held first", "ring first"])
def test_beside_a_playing_stream_every_command_held_and_answered_true_lands(jack_device, tmp_path, order):
    # Nobody drains the ring while a render keeps the engine; what was held lands behind it once the render lets
    # go, so the ring keeps room for every held field: a command is refused, never dropped after a True.
    strips = 32
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(strips)
        e.setup_track_nodes(strips)
        e.initialize()
        open_jack_stream(e)
        e.start()
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 2)
        answers, queued = {}, []

        def hold():
            answers.update({s: e.cmd_set_channel_gain(s, 0.25) for s in range(strips)})

        def fill():
            queued.extend(e.cmd_set_time_signature(4, 4) for _ in range(300))

        render_with(e, tmp_path, lambda: [step() for step in ((hold, fill) if order == "held first" else (fill, hold))])
        assert queued.count(False) > 0, "the ring never filled"
        taken = [s for s, answer in answers.items() if answer]
        if order == "held first":
            assert taken == list(range(strips)), f"strips held: {taken}"
        wait_for(lambda: all(e.channel_strip(s).gain == pytest.approx(0.25) for s in taken))
        gains = {s: e.channel_strip(s).gain for s in range(strips)}
        lost = [s for s in taken if gains[s] != pytest.approx(0.25)]
        refused_landed = [s for s in range(strips) if s not in taken and gains[s] != pytest.approx(1.0)]
        assert lost == [] and refused_landed == [], \
            f"answered True, never landed: {lost}; answered False, landed: {refused_landed}"
    finally:
        e.shutdown()


def width(anchor):
    return lambda e: e.cmd_set_master_width_state(True, 0.5, 0.0, 0.0, 0.0, anchor)


def audibility(muted, solo):
    return lambda e: e.cmd_set_track_audibility([muted], [solo], e.track_audibility_status()[0])


anchor_slot = lambda e: e.master_strip.width_anchor_slot
strip_flags = lambda e: (e.channel_strip(0).muted, e.channel_strip(0).solo)

# (commands in the order made, what to read, its value after them)
HELD_ORDER = {
    "width state, anchor, width state": ([width(1), lambda e: e.cmd_set_master_width_anchor_slot(2), width(3)],
                                         anchor_slot, 3),
    "anchor, width state, anchor": ([lambda e: e.cmd_set_master_width_anchor_slot(2), width(1),
                                     lambda e: e.cmd_set_master_width_anchor_slot(3)], anchor_slot, 3),
    "anchor, width state": ([lambda e: e.cmd_set_master_width_anchor_slot(2), width(1)], anchor_slot, 1),
    "gain, pan, gain": ([lambda e: e.cmd_set_channel_gain(0, 0.5), lambda e: e.cmd_set_channel_pan(0, 0.5),
                         lambda e: e.cmd_set_channel_gain(0, 0.25)],
                        lambda e: (e.channel_strip(0).gain, e.channel_strip(0).pan), (0.25, 0.5)),
    "mute, audibility": ([lambda e: e.cmd_set_channel_mute(0, True), audibility(False, False)], strip_flags,
                         (False, False)),
    "solo, audibility": ([lambda e: e.cmd_set_channel_solo(0, True), audibility(False, False)], strip_flags,
                         (False, False)),
    "audibility, mute, solo": ([audibility(True, True), lambda e: e.cmd_set_channel_mute(0, False),
                                lambda e: e.cmd_set_channel_solo(0, False)], strip_flags, (False, False)),
    "audibility, audibility": ([audibility(True, False), audibility(False, True)], strip_flags, (False, True)),
}


@pytest.mark.parametrize("case", HELD_ORDER)
def test_commands_held_during_a_render_land_as_they_were_made(tmp_path, case):
    steps, read, expected = HELD_ORDER[case]
    plain = mixer_engine()
    assert all(step(plain) for step in steps)
    drain(plain)
    assert read(plain) == pytest.approx(expected)
    e = mixer_engine()
    answers = []
    render_with(e, tmp_path, lambda: answers.extend(step(e) for step in steps))
    drain(e)
    assert all(answers), f"{case}: refused during the render: {answers}"
    assert read(e) == pytest.approx(expected), f"{case}: {read(e)} after the render, {expected} without one"
