"""The mixer and sampler node classes, the routing records and the bus."""
import gc
import pickle

import numpy as np
import pytest

import zendri_engine as ze

NODE_CLASSES = ["LatencyTestNode", "ChannelFxNode", "Metronome", "SfizzNode", "MasterStrip", "ChannelStrip",
                "BusNode"]


def test_registration_order_and_node_bases():
    names = [n for n in vars(ze) if not n.startswith("__")]
    order = ["AudioGraph", "LatencyTestNode", "ChannelFxNode", "Metronome", "SfizzNode", "MasterStrip",
             "resolve_width_anchor", "ChannelStrip", "RoutingEntry", "SidechainSourceType", "BusSend", "BusNode"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    for name in NODE_CLASSES:
        assert getattr(ze, name).__bases__ == (ze.AudioNode,), name
    assert not issubclass(ze.RoutingEntry, ze.AudioNode) and not issubclass(ze.BusSend, ze.AudioNode)
    # The source kinds stay inside their enumeration.
    for member in ("NoSidechain", "Bus"):
        assert not hasattr(ze, member)
    assert ze.ChannelStrip is not ze.SidechainSourceType.ChannelStrip


def test_defaults_of_fresh_nodes():
    m = ze.Metronome()
    assert (m.enabled, m.volume, m.time_sig_numerator, m.time_sig_denominator) == (True, pytest.approx(0.8), 4, 4)
    assert (m.num_inputs, m.num_outputs) == (0, 2)
    ms = ze.MasterStrip()
    assert (ms.gain, ms.cur_gain, ms.loudness_enabled, ms.width_anchor_slot) == (1.0, 1.0, False, -1)
    assert (ms.momentary_lufs, ms.short_term_lufs, ms.integrated_lufs, ms.true_peak) == (-120.0, -120.0, -120.0,
                                                                                       0.0)
    cs = ze.ChannelStrip()
    assert (cs.gain, cs.pan, cs.muted, cs.solo, cs.effectively_muted, cs.midi_channel) == (1.0, 0.0, False, False,
                                                                                           False, 0)
    assert (cs.peak_left, cs.rms_right, cs.insert_latency, cs.compensation_delay) == (0.0, 0.0, 0, 0)
    b = ze.BusNode()
    assert (b.gain, b.pan, b.label, b.sidechain_source_id) == (1.0, 0.0, "", 0)
    assert b.sidechain_source_type == ze.SidechainSourceType.NoSidechain
    s = ze.SfizzNode()
    assert (s.is_loaded, s.sfz_path, s.gain) == (False, "", 1.0)
    with pytest.raises(TypeError):
        ze.ChannelFxNode()


def test_read_only_members_refuse_writes():
    cases = [(ze.MasterStrip(), ["cur_gain", "peak_left", "true_peak", "width_anchor_slot"]),
             (ze.ChannelStrip(), ["rms_left", "insert_latency", "compensation_delay"]),
             (ze.BusNode(), ["sidechain_source_type", "sidechain_source_id", "peak_right"]),
             (ze.Metronome(), ["time_sig_numerator", "time_sig_denominator"]),
             (ze.SfizzNode(), ["is_loaded", "sfz_path"])]
    for node, members in cases:
        for name in members:
            with pytest.raises(AttributeError):
                setattr(node, name, 1)


def test_writable_members_keep_their_engine_widths():
    cs = ze.ChannelStrip()
    cs.midi_channel = -1
    assert cs.midi_channel == -1
    for bad in (2**31, -2**31 - 1, "3", 1.5):
        with pytest.raises(TypeError):
            cs.midi_channel = bad
    assert cs.midi_channel == -1
    cs.gain = 0.1
    assert cs.gain == np.float32(0.1)  # stored as a 32-bit float
    cs.pan = -0.5
    cs.muted = True
    assert (cs.pan, cs.muted) == (-0.5, True)
    with pytest.raises(TypeError):
        cs.gain = "loud"
    ms = ze.MasterStrip()
    ms.set_width_anchor_slot(3)
    assert ms.width_anchor_slot == 3
    ms.set_width_anchor_slot(-1)
    assert ms.width_anchor_slot == -1
    for bad in (2**31, -2**31 - 1):
        with pytest.raises(TypeError):
            ms.set_width_anchor_slot(bad)
    b = ze.BusNode()
    b.label = "Drums \u00e9\u4e2d"
    assert b.label == "Drums \u00e9\u4e2d"
    b.pan, b.gain, b.solo = 0.25, 0.5, True
    assert (b.pan, b.gain, b.solo) == (0.25, 0.5, True)
    with pytest.raises(TypeError):
        b.label = 5


def test_resolve_width_anchor_is_the_smaller_of_anchor_and_slot_count():
    for anchor, slots in [(3, 2), (1, 4), (0, 0), (5, 5), (2**32 - 1, 3), (2**32 - 1, 2**64 - 1), (7, 2**40)]:
        assert ze.resolve_width_anchor(anchor, slots) == min(anchor, slots)
    assert ze.resolve_width_anchor(anchor=3, slot_count=2) == 2
    for anchor, slots in [(-1, 2), (2**32, 2), (1, -1), (1, 2**64)]:
        with pytest.raises(TypeError):
            ze.resolve_width_anchor(anchor, slots)


def test_routing_entry_record():
    e = ze.RoutingEntry()
    assert (e.source_id, e.dest_id, e.is_bus_source) == (0, 0, False)
    assert repr(ze.RoutingEntry(3, 7, True)) == "<RoutingEntry src=3 dst=7 bus_src>"
    assert repr(ze.RoutingEntry(source_id=3, dest_id=7, is_bus_source=False)) == "<RoutingEntry src=3 dst=7 strip_src>"
    e.source_id = 2**32 - 1
    assert repr(e) == "<RoutingEntry src=4294967295 dst=0 strip_src>"
    for bad in (-1, 2**32):
        with pytest.raises(TypeError):
            e.dest_id = bad
        with pytest.raises(TypeError):
            ze.RoutingEntry(bad, 0, False)


def test_bus_send_record():
    s = ze.BusSend()
    assert (s.strip_index, s.bus_id, s.level, s.pre_fader) == (0, 0, 0.0, False)
    assert repr(ze.BusSend(2, 5, 0.5, False)) == "<BusSend strip=2 bus=5 level=0.500000 post>"
    assert repr(ze.BusSend(strip_index=1, bus_id=9, level=1.25, pre_fader=True)) == \
        "<BusSend strip=1 bus=9 level=1.250000 pre>"
    s.level = 0.1
    assert s.level == float(np.float32(0.1)) and s.level != 0.1
    assert repr(s) == "<BusSend strip=0 bus=0 level=%f post>" % float(np.float32(0.1))
    with pytest.raises(TypeError):
        s.strip_index = -1


def test_sidechain_source_type_follows_the_enumeration_rules():
    t = ze.SidechainSourceType
    assert [(m.name, m.value) for m in t.__members__.values()] == [("NoSidechain", 0), ("ChannelStrip", 1),
                                                                    ("Bus", 2)]
    bus = t(2)
    assert bus == t.Bus and int(bus) == 2 and bus.__index__() == 2
    assert repr(bus) == "<SidechainSourceType.Bus: 2>" and str(bus) == "SidechainSourceType.Bus"
    assert pickle.loads(pickle.dumps(bus)) == t.Bus
    assert bus != 2 and hash(bus) == hash(t.Bus)
    assert t(7).name == "???" and int(t(7)) == 7


def test_nodes_live_as_long_as_the_graph_that_holds_them():
    g = ze.AudioGraph()
    for node_id, cls in enumerate([ze.Metronome, ze.ChannelStrip, ze.BusNode, ze.MasterStrip, ze.SfizzNode], 10):
        n = cls()
        n.id = node_id
        g.add_node(n)
    del n
    gc.collect()
    found = g.find_node(11)
    assert isinstance(found, ze.ChannelStrip) and found.gain == 1.0
    assert isinstance(g.find_node(12), ze.BusNode)


def test_sampler_stand_in_members():
    s = ze.SfizzNode()
    assert s.load_sfz("/nonexistent/bank.sfz") is False
    assert (s.is_loaded, s.sfz_path) == (False, "")
    s.prepare(512, 48000.0)
    s.gain = 0.25
    assert s.gain == 0.25
    s.all_sound_off()
    s.set_offline_whole_bank_for_test(True)
    e = ze.ScheduledEvent()
    s.handle_event(e, 0)
    s.handle_event(event=e, sample_offset=2**40)
    with pytest.raises(RuntimeError):
        s.handle_event(None, 0)
    with pytest.raises(TypeError):
        s.handle_event(e, -1)
    with pytest.raises(TypeError):
        s.prepare(-1, 48000.0)
    assert "Load an SFZ file" in ze.SfizzNode.load_sfz.__doc__


def stereo(frames, seed=1):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (frames, 2)).astype(np.float32)


def test_master_strip_process_applies_gain_and_meters_in_place():
    ms = ze.MasterStrip()
    ms.set_sample_rate(48000.0)
    ms.gain = 0.5
    ms.snap_gain()
    assert ms.cur_gain == 0.5
    x = stereo(480)
    y = x.copy()
    assert ms.process(y) is None
    np.testing.assert_allclose(y, x * np.float32(0.5), rtol=0, atol=1e-7)
    assert ms.peak_left == pytest.approx(np.abs(y[:, 0]).max(), rel=1e-6)
    assert ms.peak_right == pytest.approx(np.abs(y[:, 1]).max(), rel=1e-6)
    assert ms.rms_left == pytest.approx(np.sqrt(np.mean(y[:, 0].astype(np.float64) ** 2)), rel=1e-4)
    assert ms.rms_right == pytest.approx(np.sqrt(np.mean(y[:, 1].astype(np.float64) ** 2)), rel=1e-4)
    empty = np.zeros((0, 2), np.float32)
    ms.process(empty)
    assert ms.peak_left == pytest.approx(np.abs(y[:, 0]).max(), rel=1e-6)


def test_master_strip_process_refuses_what_it_cannot_process_in_place():
    ms = ze.MasterStrip()
    ms.gain = 0.5
    ms.snap_gain()
    base = stereo(64)
    cases = {
        "fortran": np.asfortranarray(base),
        "transposed": np.ascontiguousarray(base.T).T,
        "three columns": stereo(64 * 3 // 2).reshape(-1, 3)[:64].copy(),
        "one dimension": base.reshape(-1).copy(),
        "strided rows": stereo(128)[::2],
    }
    for name, bad in cases.items():
        before = bad.copy()
        with pytest.raises(ValueError, match=r"process\(\) expects a writable, C-contiguous \(num_frames, 2\) "
                                             r"float32 array"):
            ms.process(bad)
        np.testing.assert_array_equal(bad, before, err_msg=name)
    # A read-only array fails the writable buffer request itself, with numpy's own error.
    read_only = base.copy()
    read_only.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        ms.process(read_only)
    assert ms.peak_left == 0.0
    with pytest.raises(TypeError):
        ms.process()


# What no member processing frames in place takes: each is refused with the layout error, and the caller's object
# is left as it was (a converted copy would be processed and reported as done, unseen by the caller).
NOT_FLOAT32_FRAMES = {
    "float64": lambda b: b.astype(np.float64),
    "int32": lambda b: (b * 1000).astype(np.int32),
    "float64 strided rows": lambda b: np.repeat(b, 2, axis=0).astype(np.float64)[::2],
    "nested list": lambda b: b.tolist(),
    "int": lambda b: 3,
    "text": lambda b: "not audio",
    "bytearray": lambda b: bytearray(b.tobytes()),
}


def test_master_strip_process_takes_only_float32_arrays_as_they_are():
    base = stereo(64)
    seen = {}
    for name, make in NOT_FLOAT32_FRAMES.items():
        ms = ze.MasterStrip()
        ms.gain = 0.5
        ms.snap_gain()
        given = make(base)
        before = pickle.dumps(given)
        try:
            outcome = ms.process(given)
        except Exception as exc:  # noqa: BLE001 - the table shows what each input met
            outcome = f"{type(exc).__name__}: {exc}"
        seen[name] = (outcome, pickle.dumps(given) == before, ms.peak_left)
    refused = ("ValueError: process() expects a writable, C-contiguous (num_frames, 2) float32 array", True, 0.0)
    wrong = {name: v for name, v in seen.items() if v != refused}
    assert not wrong, wrong


def test_master_strip_loudness_of_a_reference_tone():
    # A 1 kHz sine at -23 dBFS on both channels measures -23.0 LUFS.
    rate = 48000
    ms = ze.MasterStrip()
    ms.set_sample_rate(float(rate))
    ms.loudness_enabled = True
    t = np.arange(rate * 2) / rate
    tone = (10 ** (-23 / 20) * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)
    buf = np.ascontiguousarray(np.stack([tone, tone], axis=1))
    for start in range(0, len(buf), 512):
        ms.process(buf[start:start + 512])
    assert ms.momentary_lufs == pytest.approx(-23.0, abs=0.1)
    assert ms.integrated_lufs == pytest.approx(-23.0, abs=0.1)
    assert ms.true_peak == pytest.approx(10 ** (-23 / 20), rel=0.01)
    ms.loudness_enabled = False
    assert (ms.momentary_lufs, ms.short_term_lufs, ms.integrated_lufs, ms.true_peak) == (-120.0, -120.0, -120.0,
                                                                                       0.0)


def test_master_strip_switched_off_while_a_block_is_metered_shows_no_reading():
    """Switching loudness off while another thread meters a block: once that thread is done, the meter shows
    nothing, whichever block published last."""
    import threading
    from engine_test_support import WAIT_SECONDS
    noise = (0.5 * np.random.default_rng(1).standard_normal((48000, 2))).astype(np.float32)
    ms = ze.MasterStrip()
    ms.set_sample_rate(48000.0)
    left = []
    for round_ in range(300):
        ms.loudness_enabled = True
        stop, metered = threading.Event(), threading.Event()
        raised = []

        def meter():
            buf = noise.copy()
            try:
                while not stop.is_set():
                    ms.process(buf)
                    metered.set()
            except Exception as exc:
                raised.append(exc)
                metered.set()  # what it saw is told at once

        t = threading.Thread(target=meter)
        t.start()
        try:
            assert metered.wait(WAIT_SECONDS), \
                f"round {round_}: the meter thread metered no block in {WAIT_SECONDS:.0f} s (it raised {raised!r})"
            ms.loudness_enabled = False
        finally:
            stop.set()
            t.join()
        assert not raised, f"round {round_}: the meter thread raised {raised!r}"
        shown = (ms.momentary_lufs, ms.short_term_lufs, ms.integrated_lufs, ms.true_peak)
        if shown != (-120.0, -120.0, -120.0, 0.0):
            left.append((round_, shown))
    assert not left, f"{len(left)} of 300 rounds left a reading behind: {left[:5]}"
    # Switched on again, the meter measures afresh.
    ms.loudness_enabled = True
    ms.process(noise.copy())
    assert ms.momentary_lufs > -10.0 and ms.true_peak > 1.0


def test_master_strip_width_stage_reaches_the_processing():
    ms = ze.MasterStrip()
    ms.set_sample_rate(48000.0)
    ms.set_width_state(True, 0.0, 0.0, 0.0, 0.0)  # width 0 folds to mono
    x = stereo(48000)
    y = x.copy()
    ms.process(y)
    tail = y[-4800:]
    np.testing.assert_allclose(tail[:, 0], tail[:, 1], atol=1e-6)
    np.testing.assert_allclose(tail[:, 0], x[-4800:].mean(axis=1), atol=1e-5)



def test_the_solo_mute_of_an_engines_strip_or_bus_is_the_engines_to_set():
    """The engine derives `effectively_muted` from the solos; a host's write would be overwritten by the next solo
    and, beside a stream, silence or unsilence what plays. A node no engine mixes keeps its plain flag."""
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(2)
        e.setup_track_nodes(2)
        bus = e.next_bus_id
        assert e.cmd_create_bus(bus, "B")
        e.flush_command_queue()
        e.channel_strip(1).solo = True
        for node, derived in [(e.channel_strip(0), True), (e.channel_strip(1), False), (e.bus_by_id(bus), False)]:
            with pytest.raises(RuntimeError, match="effectively_muted"):
                node.effectively_muted = not derived
            assert node.effectively_muted == derived, node
    finally:
        e.shutdown()
    for node in (ze.ChannelStrip(), ze.BusNode()):
        node.effectively_muted = True
        assert node.effectively_muted
