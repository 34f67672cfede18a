"""AudioEngine's track mixing, master strip, track sampler, bus, send and routing members."""
import gc

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401 (fixture)

MIXING_ORDER = [
    "begin_track_mix_gesture", "set_track_mix_gesture", "end_track_mix_gesture", "clear_track_mix_gestures",
    "cmd_set_channel_gain", "cmd_set_channel_pan", "cmd_set_track_audibility", "track_audibility_status",
    "cmd_set_channel_mute", "cmd_set_channel_solo", "cmd_set_master_gain", "cmd_set_master_width_state",
    "cmd_set_master_width_anchor_slot", "set_channel_strip_count", "prepare_track_nodes",
    "discard_prepared_sfz_nodes", "setup_track_nodes", "cmd_setup_track_nodes", "cmd_ensure_track_sfizz",
    "cmd_ensure_preview_sfizz", "cmd_select_sfz_bank", "channel_strip_count", "max_tracks", "channel_strip", "channel_fx_node",
    "cmd_create_bus", "cmd_remove_bus", "cmd_set_bus_gain", "cmd_set_bus_pan", "cmd_set_bus_mute",
    "cmd_set_bus_solo", "cmd_set_bus_send_level", "cmd_set_routing", "cmd_remove_routing", "clear_routing_state",
    "cmd_set_bus_sidechain", "cmd_set_sidechain_route", "cmd_set_plugin_output_route", "routings",
    "would_create_cycle", "bus_count", "bus", "bus_by_id", "sends", "next_bus_id",
    "sfizz_node", "selected_sfz_path", "track_sfizz_node", "track_effect_sfizz_node", "prepare_track_effect_sfz",
    "cmd_set_track_effect_sfz", "cmd_clear_track_effect_sfz", "cmd_set_track_space", "load_default_sfz",
    "cmd_load_sfz_bank", "sfz_publication_generation", "master_strip",
]


def tracks(n):
    e = ze.AudioEngine()
    e.set_channel_strip_count(n)
    e.setup_track_nodes(n)
    return e


def test_members_are_registered_in_their_order():
    names = list(vars(ze.AudioEngine))
    positions = [names.index(n) for n in MIXING_ORDER]
    assert positions == sorted(positions)


def test_docstrings():
    doc = {n: getattr(ze.AudioEngine, n).__doc__ for n in MIXING_ORDER}
    assert "A1a: build prospective sampled track nodes and strip growth objects off-graph; matching " \
           "setup_track_nodes consumes them." in doc["prepare_track_nodes"]
    assert "Discard detached/retired A1 SFZ generations on the control thread." in doc["discard_prepared_sfz_nodes"]
    assert "S4: a non-empty sfz_path overrides the global bank" in doc["cmd_ensure_track_sfizz"]
    assert "Returns False if the track does not exist." in doc["cmd_set_track_space"]
    assert "rejected during an offline render." in doc["clear_routing_state"]
    assert doc["sfizz_node"] == "Zero-track preview SfizzNode, or None after per-track routing exists."
    assert doc["selected_sfz_path"] == "The selected source bank even after the global preview node is retired."
    assert "E3: the track's effect SfizzNode (GP5 effectChannel), or None." in doc["track_effect_sfizz_node"]
    # Keyword names and defaults as the host calls them.
    assert "sfz_mask: List[int] = []" in doc["prepare_track_nodes"]
    assert "pre_fader: bool = False" in doc["cmd_set_bus_send_level"]
    assert "dest_input: int = 1, gain: float = 1.0, connect: bool = True" in doc["cmd_set_sidechain_route"]
    assert "label: str = ''" in doc["cmd_create_bus"]


def test_fresh_engine_read_backs(engine):
    assert ze.AudioEngine.max_tracks == 500 and engine.max_tracks == 500
    assert engine.channel_strip_count == 0
    assert engine.track_audibility_status() == [0, 0, 0, 0]
    assert engine.routings == [] and engine.sends == []
    assert engine.bus_count == 0 and engine.next_bus_id == 100
    assert engine.selected_sfz_path == ""
    assert type(engine.master_strip) is ze.MasterStrip
    assert type(engine.sfizz_node) is ze.SfizzNode
    assert engine.sfizz_node is engine.sfizz_node  # the engine's own node, not a copy
    for lookup in (engine.channel_strip, engine.channel_fx_node, engine.track_sfizz_node,
                   engine.track_effect_sfizz_node, engine.bus):
        assert lookup(0) is None
    assert engine.bus_by_id(100) is None
    assert engine.would_create_cycle(5, 5) is True
    with pytest.raises(AttributeError):
        engine.channel_strip_count = 3
    with pytest.raises(AttributeError):
        ze.AudioEngine.max_tracks = 1
    with pytest.raises(AttributeError):
        engine.max_tracks = 1


def test_track_setup_hands_out_the_engines_nodes():
    e = tracks(2)
    assert e.channel_strip_count == 2
    assert type(e.channel_strip(1)) is ze.ChannelStrip and type(e.channel_fx_node(1)) is ze.ChannelFxNode
    assert e.channel_strip(1).id == 1501 and e.channel_fx_node(0).id == 2500
    assert type(e.track_sfizz_node(1)) is ze.SfizzNode and e.track_sfizz_node(1).id == 2001
    assert e.track_sfizz_node(2) is None and e.channel_strip(2) is None
    assert e.track_effect_sfizz_node(0) is None  # no effect bank loaded
    assert e.sfizz_node is None  # retired once tracks exist
    layout = e.track_audibility_status()[0]
    assert layout > 0
    assert e.cmd_set_track_audibility([True, False], [False, False], layout + 1) == 0  # stale layout
    assert e.cmd_set_track_audibility([True], [False], layout) == 0  # other track count
    assert e.cmd_set_track_audibility([True, False], [False, True], expected_layout=layout) == 1
    assert e.track_audibility_status() == [layout, 1, 0, 0]
    # Tracks without a sampler; the mask and paths default to empty lists.
    assert e.prepare_track_nodes(2) is True
    e.discard_prepared_sfz_nodes()
    e.setup_track_nodes(1, sfz_mask=[0])
    assert e.track_sfizz_node(0) is None and e.cmd_ensure_track_sfizz(0) is True
    assert type(e.track_sfizz_node(0)) is ze.SfizzNode
    assert e.cmd_ensure_track_sfizz(1) is False and e.cmd_ensure_track_sfizz(2**40) is False
    e.cmd_setup_track_nodes(3)
    assert type(e.track_sfizz_node(2)) is ze.SfizzNode


def test_track_limits_and_audibility_errors(engine):
    for call in (lambda: engine.set_channel_strip_count(501), lambda: engine.prepare_track_nodes(501),
                 lambda: engine.setup_track_nodes(501)):
        with pytest.raises(ValueError, match="^AudioEngine supports at most 500 tracks$"):
            call()
    for muted, solo in (([True], [True, False]), ([False] * 1025, [False] * 1025)):
        with pytest.raises(ValueError, match="^Audibility needs matching flags for at most 1024 tracks$"):
            engine.cmd_set_track_audibility(muted, solo, 0)
    assert engine.channel_strip_count == 0
    with pytest.raises(ValueError, match="chorus_voices"):
        tracks(1).cmd_set_track_space(0, True, 0, 0, 0, 0, 0, True, 0, 0, 0, 2**31)


def test_argument_widths_and_kinds(engine):
    cases = [
        lambda: engine.cmd_set_channel_gain(-1, 0.5),           # u32
        lambda: engine.cmd_set_channel_gain(2**32, 0.5),
        lambda: engine.cmd_set_master_width_anchor_slot(-1),
        lambda: engine.cmd_set_track_audibility([], [], -1),   # u64
        lambda: engine.channel_strip(-1),                       # size
        lambda: engine.prepare_track_nodes(1, [256]),           # u8 mask entries
        lambda: engine.cmd_set_sidechain_route(1, 2, 256),      # u8 input
        lambda: engine.cmd_set_plugin_output_route(1, 2, source_output=-1),
        lambda: engine.cmd_set_bus_sidechain(100, 1, 2),        # not a SidechainSourceType
        lambda: engine.cmd_create_bus(1.5),
        lambda: engine.bus_by_id(-1),
        lambda: engine.would_create_cycle(2**32, 1),
        lambda: engine.begin_track_mix_gesture(2**31, 0, 0.5),  # int
        lambda: engine.begin_track_mix_gesture(track=0, target=0, value=0.5),  # positional only
        lambda: engine.cmd_set_track_space(-1, True, 0, 0, 0, 0, 0, True, 0, 0, 0, 0),
        lambda: engine.cmd_set_track_space(0, True, 0, 0, 0, 0, 0, True, 0, 0, 0, -1),
    ]
    for i, call in enumerate(cases):
        with pytest.raises(TypeError):
            call()
            pytest.fail(f"case {i} converted")
    assert engine.bus_count == 0


def test_queued_members_answer_whether_they_queued(engine):
    e = engine
    assert e.cmd_set_channel_gain(0, 0.5) is True
    assert e.cmd_set_master_width_state(True, 1.0, 0.0, 0.0, 0.0, 0) is True
    assert e.cmd_create_bus(200) is True and e.cmd_create_bus(bus_id=201, label="Keys") is True
    assert e.cmd_set_bus_send_level(0, 200, 0.5) is True
    assert e.cmd_set_bus_sidechain(200, ze.SidechainSourceType.ChannelStrip, 0) is True
    assert e.cmd_set_sidechain_route(200, 201) is True and e.cmd_set_plugin_output_route(200, 201) is True
    assert e.clear_routing_state() is None


def test_gesture_refusals_and_clear(engine):
    e = tracks(1)
    assert e.begin_track_mix_gesture(0, 1, -1.0) is True
    assert e.end_track_mix_gesture(0, 0, 1.2700001) is True
    assert e.begin_track_mix_gesture(0, 0, 1.28) is False
    assert e.set_track_mix_gesture(0, 2, 0.5) is False
    assert e.set_track_mix_gesture(1, 0, 0.5) is False
    assert e.clear_track_mix_gestures() is True
    assert engine.begin_track_mix_gesture(0, 0, 0.5) is False  # no tracks


def test_space_reaches_a_track(engine):
    e = tracks(2)
    assert e.cmd_set_track_space(1, True, 0.3, 0.4, 0.5, 0.3, 1.0, False, 0.0, 3.6, 0.3, 4) is True
    assert e.cmd_set_track_space(2, True, 0.3, 0.4, 0.5, 0.3, 1.0, False, 0.0, 3.6, 0.3, 4) is False
    assert engine.cmd_set_track_space(0, False, 0, 0, 0, 0, 0, False, 0, 0, 0, 0) is False


@pytest.mark.parametrize("get", [
    lambda e: e.master_strip,
    lambda e: e.sfizz_node,
    lambda e: tracks_on(e, 1) or e.channel_strip(0),
    lambda e: tracks_on(e, 1) or e.channel_fx_node(0),
    lambda e: tracks_on(e, 1) or e.track_sfizz_node(0),
])
def test_engine_nodes_keep_the_engine_alive(get):
    e = ze.AudioEngine()
    node = get(e)
    del e
    gc.collect()
    node.id = node.id  # still a live engine node
    assert isinstance(node, ze.AudioNode) and node.num_outputs >= 0


def tracks_on(e, n):
    e.set_channel_strip_count(n)
    e.setup_track_nodes(n)
    return None


def flushed(e):
    e.lock_audio_graph()
    try:
        assert e.flush_command_queue_locked()
    finally:
        e.unlock_audio_graph()


def test_gains_past_their_bound_are_refused_and_the_master_guards_what_combines():
    """A gain past 1e6 is refused with ValueError; gains at the bound over loud clips on many tracks combine past
    float range, and the master replaces what does with silence and counts it: no sample leaves as inf."""
    import numpy as np
    bound = 1e6
    e = tracks(4)
    for refused in (lambda: e.cmd_set_master_gain(1e30), lambda: e.cmd_set_channel_gain(0, 1e30),
                    lambda: e.create_audio_file_node(np.zeros(64, np.float32).tobytes(), 2, 48000, 0.0, 4.0, 0.0, 3.4e38,
                                                     0)):
        with pytest.raises(ValueError, match="gain must be within"):
            refused()
    quiet = np.full((48000, 2), 0.25, np.float32)
    e.create_audio_file_node(quiet.tobytes(), 2, 48000, 0.0, 4.0, 0.0, 1.0, 0)
    e.cmd_play()
    flushed(e)
    baseline = np.asarray(e.render_test_block(256))
    assert np.all(np.isfinite(baseline)) and baseline.max() > 0.1
    assert e.master_strip.guarded_samples == 0

    # Loud finite samples at the gain bound on every clip, track and the master.
    loud = np.full((48000, 2), 3.0e38, np.float32)
    for track in range(4):
        for _ in range(2):
            e.create_audio_file_node(loud.tobytes(), 2, 48000, 0.0, 4.0, 0.0, bound, track)
        e.cmd_set_channel_gain(track, bound)
    e.cmd_set_master_gain(bound)
    flushed(e)
    for _ in range(4):
        block = np.asarray(e.render_test_block(256))
        assert np.all(np.isfinite(block))
    assert e.master_strip.guarded_samples > 0
    del e
    gc.collect()


# Finite values combining past float range before the master: (samples, their rate, the clip gain, tracks). The
# engine runs at 44.1 kHz; every track sends to one bus.
COMBINING_CASES = [
    ("clip gain at its bound", 1e33, 44100, 1e6, 1),
    ("rate conversion", 3e38, 48000, 1.0, 1),
    ("bus send", 3e38, 44100, 1.0, 2),
]


@pytest.mark.parametrize("value,rate,gain,count", [c[1:] for c in COMBINING_CASES], ids=[c[0] for c in COMBINING_CASES])
def test_values_combining_past_float_range_leave_no_meter_stuck(value, rate, gain, count):
    """A 0.1 s burst of loud finite samples whose clip gain, rate conversion or bus sum goes past float range: where
    they combine the stage silences what does, counted with the master's guarded samples; every meter (strips, bus,
    master) reads a finite level in every block, the output stays finite, and the meters fall back once the burst
    has passed instead of holding infinity for good."""
    import math
    import numpy as np
    e = tracks(count)
    assert e.sample_rate == 44100
    burst = np.full((rate // 10, 2), value, np.float32)
    bus = e.next_bus_id
    assert e.cmd_create_bus(bus, "fx")
    for track in range(count):
        e.create_audio_file_node(burst.tobytes(), 2, rate, 0.0, 0.2, 0.0, gain, track)
        assert e.cmd_set_bus_send_level(track, bus, 1.0)
    e.cmd_play()
    flushed(e)

    def levels():
        meters = [e.channel_strip(t) for t in range(count)] + [e.bus_by_id(bus), e.master_strip]
        return [getattr(m, side) for m in meters for side in ("peak_left", "peak_right", "rms_left", "rms_right")]

    frames, seen = 512, []  # the prepared engine block
    for block in range(60 * 44100 // frames):  # at most a minute of audio
        out = np.asarray(e.render_test_block(frames))
        now = levels()
        seen.append(max(now))
        assert np.all(np.isfinite(out)), block
        assert all(math.isfinite(v) for v in now), (block, now)
        if block * frames > 44100 and max(now) < 1e-3:
            break
    else:
        pytest.fail(f"the meters never fell back after the burst: loudest level per block {seen[::128]}")
    assert e.master_strip.guarded_samples > 0
    del e
    gc.collect()


def _recorder_path():
    import os
    from pathlib import Path
    return Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"


def _track_insert(e, rec):
    for _ in range(2):
        e.create_audio_file_node(np.full((4410, 2), 3e38, np.float32).tobytes(), 2, 44100, 0.0, 0.2, 0.0, 1.0, 0)
    assert e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, rec)


def _bus_insert(e, rec):
    tracks_on(e, 2)
    bus = e.next_bus_id
    assert e.cmd_create_bus(bus, "fx")
    for t in range(2):
        e.create_audio_file_node(np.full((4410, 2), 3e38, np.float32).tobytes(), 2, 44100, 0.0, 0.2, 0.0, 1.0, t)
        assert e.cmd_set_bus_send_level(t, bus, 1.0)
    assert e.cmd_insert_plugin(ze.PluginTarget.Bus, bus, 0, rec)


def _key_route(e, rec):
    clip = e.create_audio_file_node(np.full((44100, 2), 1e33, np.float32).tobytes(), 2, 44100, 0.0, 1.0, 0.0, 1.0, 0)
    e.graph.connect(rec, 3)
    assert e.cmd_set_sidechain_route(clip, rec, 1, 1e6, True)


def _after_the_width_stage(e, rec):
    burst = np.tile(np.array([[1e38, -1e38]], np.float32), (4410, 1))
    e.create_audio_file_node(burst.tobytes(), 2, 44100, 0.0, 0.2, 0.0, 1.0, 0)
    assert e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, rec)
    assert e.cmd_set_master_width_state(True, 2.0, 0.0, 12.0, 0.0, 0)


# Where finite values combine past float range and a plug-in (which may keep state) takes them next: the summed
# inputs of a track insert, a bus insert fed by sends, a key mix through a route at its gain bound, and a master
# insert after the width stage's side gain.
PLUG_IN_INPUT_CASES = {"track insert": _track_insert, "bus insert": _bus_insert, "key route": _key_route,
                       "after the width stage": _after_the_width_stage}


@pytest.mark.parametrize("case", list(PLUG_IN_INPUT_CASES))
def test_no_plug_in_input_carries_values_combined_past_float_range(case):
    """The recorder passes its input through and reports every non-finite sample it had to replace, and the peak
    of its key: both stay clean, and the samples silenced on the way are counted with the master's."""
    import ctypes
    import math
    lib = ctypes.CDLL(str(_recorder_path()))
    lib.fixture_key_peak.restype = ctypes.c_float
    e = tracks(1)
    rec = e.create_plugin_node(str(_recorder_path()), "test.recorder")
    assert rec
    PLUG_IN_INPUT_CASES[case](e, rec)
    flushed(e)
    e.cmd_play()
    flushed(e)
    e.service_graph_plan()
    for _ in range(20):
        assert np.all(np.isfinite(np.asarray(e.render_test_block(512))))
    diagnostics = e.plugin_node(rec).consume_diagnostics()
    assert "non-finite" not in diagnostics, diagnostics
    if case == "key route":
        assert math.isfinite(lib.fixture_key_peak())
    assert e.master_strip.guarded_samples > 0
    e.shutdown()
    del e
    gc.collect()


def test_the_true_peak_reading_stays_finite():
    """A quarter-rate tone at the top of float range, sampled off its crests: its interpolated peak passes the
    largest float though every sample is finite. The reading is held at the largest float, never infinity."""
    import math
    e = tracks(1)
    m = 3.4e38
    mono = np.tile(np.array([m, m, -m, -m], np.float32), 4410 // 4)
    e.create_audio_file_node(np.stack([mono, mono], axis=1).tobytes(), 2, 44100, 0.0, 0.2, 0.0, 1.0, 0)
    e.master_strip.loudness_enabled = True
    e.cmd_play()
    flushed(e)
    for _ in range(40):
        e.render_test_block(512)
    assert math.isfinite(e.master_strip.true_peak) and e.master_strip.true_peak > 1e38
    del e
    gc.collect()


@pytest.mark.parametrize("channels", [2, 1])
def test_a_render_of_any_width_passes_the_master_guard(tmp_path, channels):
    """Two loud finite clips sum past float range on their track. A render of either width writes silence where
    they do, counted by the master, never infinities: a mono block passes no gain stage, but passes the guard."""
    import numpy as np
    import soundfile
    e = ze.AudioEngine()
    loud = np.full((48000, 2), 3.0e38, np.float32)
    for _ in range(2):
        e.create_audio_file_node(loud.tobytes(), 2, 48000, 0.0, 2.0, 0.0, 1.0)
    c = ze.RenderConfig()
    c.output_path = str(tmp_path / "loud.wav")
    c.channels, c.end_beat, c.tail_seconds, c.bit_depth = channels, 1.0, 0.0, ze.RenderBitDepth.Float32
    result = ze.OfflineRenderer(e).render(c)
    assert result.success, result.error
    written, _ = soundfile.read(c.output_path, dtype="float32")
    assert written.size > 0 and np.all(np.isfinite(written))
    assert e.master_strip.guarded_samples >= written.size
    del e
    gc.collect()
