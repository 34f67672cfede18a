"""AudioEngine's output mapping on the test rig: placements, their clamps and read-backs, and what
render_test_block and the output meters show with the main mix, a bus or a single channel moved."""
import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401 (fixture)

RATE = 44100


def add_tone(e, track=-1, amplitude=0.5):
    """Two seconds of a steady stereo sine from beat 0 (four beats at 120 bpm)."""
    t = np.arange(2 * RATE) / RATE
    tone = np.repeat((amplitude * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)[:, None], 2, axis=1)
    return e.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0, track)


def play(e, blocks=4):
    """`blocks` blocks of 512 frames, interleaved as the rig's channels."""
    e.cmd_play()
    e.flush_command_queue()
    out = np.concatenate([np.asarray(e.render_test_block(512), np.float32) for _ in range(blocks)])
    return out.reshape(-1, e.output_channels)


def test_surface_docstrings_and_order():
    members = ["output_channels", "wanted_output_channels", "master_output_pair", "metronome_output_pair",
               "master_output_channel", "metronome_output_channel", "metronome_output_delay",
               "output_mapping_active", "output_unavailable_blocks", "cmd_set_master_output_pair",
               "cmd_set_bus_output_pair", "bus_output_pair", "cmd_set_metronome_output_pair",
               "cmd_set_master_output_channel", "cmd_set_bus_output_channel", "bus_output_channel",
               "cmd_set_metronome_output_channel", "output_channel_peaks", "bus_output_delay",
               "cmd_set_bus_follow_pan", "bus_follows_pan", "output_peaks", "reset_output_meters",
               "set_test_output_channels"]
    names = list(vars(ze.AudioEngine))
    assert [names.index(n) for n in members] == sorted(names.index(n) for n in members)
    assert ze.AudioEngine.metronome_output_pair.__doc__ == "The output pair the metronome plays on, or -1 for the " \
                                                          "main mix."
    assert "4 is output 5" in ze.AudioEngine.cmd_set_master_output_channel.__doc__
    assert "bus_id: int, pair: int" in ze.AudioEngine.cmd_set_bus_output_pair.__doc__
    assert not ze.AudioEngine.master_output_pair.__doc__


def test_counts_and_clamps(engine):
    assert (engine.output_channels, engine.wanted_output_channels) == (2, 2)
    for wanted, stored in ((1, 2), (0, 2), (-4, 2), (3, 3), (5, 5)):
        engine.wanted_output_channels = wanted
        assert engine.wanted_output_channels == stored
    for channels, acts_as in ((5, 4), (1, 2), (100, 64), (6, 6)):
        engine.set_test_output_channels(channels)
        assert engine.output_channels == acts_as
        assert len(engine.output_peaks()) == acts_as // 2
        assert len(engine.output_channel_peaks()) == acts_as
    for bad in (2**31, -2**31 - 1):
        with pytest.raises(TypeError):
            engine.set_test_output_channels(bad)
    with pytest.raises(TypeError):
        engine.bus_output_pair(-1)

    # Unknown buses read back as the main mix.
    assert (engine.bus_output_pair(7), engine.bus_output_channel(7), engine.bus_output_delay(7),
            engine.bus_follows_pan(7)) == (-1, -1, 0, False)
    engine.cmd_create_bus(100, "phones")
    engine.cmd_set_bus_output_pair(100, 40)
    engine.cmd_set_metronome_output_pair(2)
    engine.cmd_set_bus_follow_pan(100, True)
    engine.flush_command_queue()
    assert engine.bus_output_pair(100) == 31 and engine.metronome_output_pair == 2
    assert engine.bus_follows_pan(100) is True
    engine.cmd_set_bus_output_channel(100, 5)
    engine.cmd_set_metronome_output_channel(200)
    engine.cmd_set_master_output_pair(-3)
    engine.flush_command_queue()
    assert (engine.bus_output_channel(100), engine.bus_output_pair(100)) == (5, 2)
    assert engine.metronome_output_channel == 63 and engine.master_output_pair == 0
    engine.cmd_set_bus_output_channel(100, -1)
    engine.cmd_set_metronome_output_channel(-1)
    engine.cmd_set_bus_follow_pan(100, False)
    engine.flush_command_queue()
    assert (engine.bus_output_pair(100), engine.bus_output_channel(100), engine.metronome_output_pair,
            engine.metronome_output_channel, engine.bus_follows_pan(100)) == (-1, -1, -1, -1, False)


def test_every_bus_follows_pan_however_many_there_are(engine):
    # Bus creation has no cap, so neither has following pan: the last buses of 70 follow like the first.
    for bus in range(100, 170):
        engine.cmd_create_bus(bus, "b")
    engine.flush_command_queue()
    for bus in range(100, 170):
        engine.cmd_set_bus_follow_pan(bus, True)
    engine.flush_command_queue()
    assert [b for b in range(100, 170) if not engine.bus_follows_pan(b)] == []
    assert engine.mix_entries_refused == 0

# (a placement, what reads it back, its value once placed)
PLACEMENTS = {
    "bus follows pan": (lambda e: e.cmd_set_bus_follow_pan(100, True), lambda e: e.bus_follows_pan(100), True),
    "master pair": (lambda e: e.cmd_set_master_output_pair(3), lambda e: e.master_output_pair, 3),
    "bus pair": (lambda e: e.cmd_set_bus_output_pair(100, 2), lambda e: e.bus_output_pair(100), 2),
    "metronome pair": (lambda e: e.cmd_set_metronome_output_pair(4), lambda e: e.metronome_output_pair, 4),
    "master channel": (lambda e: e.cmd_set_master_output_channel(5), lambda e: e.master_output_channel, 5),
    "bus channel": (lambda e: e.cmd_set_bus_output_channel(100, 6), lambda e: e.bus_output_channel(100), 6),
    "metronome channel": (lambda e: e.cmd_set_metronome_output_channel(7), lambda e: e.metronome_output_channel, 7),
}


def test_a_placement_tells_whether_it_was_queued(engine, tmp_path):
    # A render keeps the engine and nobody drains the ring: once it is full a placement is refused, and says so.
    engine.set_test_output_channels(16)
    engine.cmd_create_bus(100, "phones")
    engine.flush_command_queue()
    add_tone(engine)
    before = {name: read(engine) for name, (_, read, _) in PLACEMENTS.items()}
    answers, calls = {}, [0]

    def progress(_):
        calls[0] += 1
        if calls[0] == 2:
            while engine.cmd_set_time_signature(4, 4):
                pass
            answers.update({name: place(engine) for name, (place, _, _) in PLACEMENTS.items()})

    config = ze.RenderConfig()
    config.output_path = str(tmp_path / "x.wav")
    config.end_beat = 2.0
    config.tail_seconds = 0.0
    result = ze.OfflineRenderer(engine).render(config, progress)
    assert result.success, result.error
    engine.flush_command_queue()
    assert answers == dict.fromkeys(PLACEMENTS, False), f"answers beside a full ring: {answers}"
    assert {name: read(engine) for name, (_, read, _) in PLACEMENTS.items()} == before
    for name, (place, read, placed) in PLACEMENTS.items():
        assert place(engine) is True, name
        engine.flush_command_queue()
        assert read(engine) == placed, name


def test_main_mix_on_a_pair_and_on_one_channel(engine):
    add_tone(engine)
    engine.set_test_output_channels(6)
    engine.cmd_set_master_output_pair(1)
    out = play(engine)
    assert engine.output_mapping_active and engine.master_output_pair == 1
    assert np.abs(out[:, [0, 1, 4, 5]]).max() == 0.0
    assert np.abs(out[:, 2]).max() == pytest.approx(0.5, abs=0.01)
    np.testing.assert_array_equal(out[:, 2], out[:, 3])
    peaks = engine.output_peaks()
    assert peaks[0] == (0.0, 0.0) and peaks[2] == (0.0, 0.0)
    assert peaks[1][0] == pytest.approx(np.abs(out[:, 2]).max(), rel=1e-6)
    assert engine.output_channel_peaks()[2:4] == list(peaks[1])
    engine.reset_output_meters()
    assert engine.output_peaks() == [(0.0, 0.0)] * 3

    # One channel: output 5 alone carries left plus right at half level.
    engine.cmd_set_master_output_channel(4)
    out = play(engine)
    assert (engine.master_output_channel, engine.master_output_pair) == (4, 2)
    assert np.abs(out[:, :4]).max() == 0.0 and np.abs(out[:, 5]).max() == 0.0
    assert np.abs(out[:, 4]).max() == pytest.approx(0.5, abs=0.01)
    engine.cmd_set_master_output_channel(-1)
    engine.flush_command_queue()
    assert (engine.master_output_channel, engine.master_output_pair) == (-1, 2)

    # A pair the rig does not have plays nowhere and is counted.
    engine.cmd_set_master_output_pair(5)
    before = engine.output_unavailable_blocks
    out = play(engine)
    assert np.abs(out).max() == 0.0 and engine.output_unavailable_blocks > before


def test_a_bus_on_its_own_pair(engine):
    engine.set_channel_strip_count(1)
    engine.cmd_setup_track_nodes(1, [0], [""])
    add_tone(engine, track=0)
    engine.cmd_create_bus(100, "monitor")
    engine.cmd_set_bus_send_level(0, 100, 1.0, True)
    engine.set_test_output_channels(4)
    engine.cmd_set_bus_output_pair(100, 1)
    engine.cmd_set_channel_gain(0, 0.5)
    out = play(engine, 8)
    assert engine.bus_output_pair(100) == 1 and engine.bus_output_delay(100) == 0
    main, bus = np.abs(out[-1024:, :2]).max(), np.abs(out[-1024:, 2:]).max()
    # The pre-fader send is at full level on outputs 3/4; the main mix has the track at half gain.
    assert bus > 0.3 and main > 0.1 and bus > main * 1.5



@pytest.mark.parametrize("clips, bus_pair", [(2, 1), (1, 0)], ids=["infinite on its own pair", "overflowing where joined"])
def test_sources_on_pairs_of_their_own_pass_the_output_guard(engine, clips, bus_pair):
    """Only the main mix passes the master's guard. A bus carrying infinities on a pair of its own, or finite samples
    that overflow where the bus joins the main mix on one pair, reach the device as silence, each replaced sample
    counted with the master's; the meters stay finite."""
    loud = np.full((2 * RATE, 2), 3.0e38, np.float32)
    engine.set_channel_strip_count(1)
    engine.cmd_setup_track_nodes(1, [0], [""])
    for _ in range(clips):  # two such clips sum past float range on their track
        engine.create_audio_file_node(loud.tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0, 0)
    engine.cmd_create_bus(100, "loud")
    engine.cmd_set_bus_send_level(0, 100, 1.0, True)
    engine.set_test_output_channels(4)
    engine.cmd_set_bus_output_pair(100, bus_pair)
    out = play(engine)
    assert engine.bus_output_pair(100) == bus_pair
    assert np.all(np.isfinite(out))
    assert np.abs(out[:, 2 * bus_pair:2 * bus_pair + 2]).max() == 0.0
    assert engine.master_strip.guarded_samples >= out[:, 2 * bus_pair:2 * bus_pair + 2].size
    assert np.all(np.isfinite(engine.output_channel_peaks()))
