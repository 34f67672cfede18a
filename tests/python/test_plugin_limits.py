"""Hosted plug-ins reporting extreme values through a running engine on the private JACK device: a latency past
what compensation follows takes that node offline with one diagnostic, a count past what the engine hosts refuses
the load, never the engine, while another track keeps sounding."""
import ctypes
import gc
import os
import wave
from pathlib import Path

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import (JACK_RATE, jack_device, misbehaving, misbehaving_uid,  # noqa: F401
                                  open_jack_stream, stream_seen, wait_while_playing)

ANY_LATENCY = 12  # the misbehaving plug-in whose latency follows parameter 1 over the unsigned 32-bit range
MANY_PARAMETERS = 13  # the misbehaving plug-in whose controller lists 10,000 parameters
STATE_SIZE = 16  # the misbehaving plug-in whose saved state is as long as the 8-byte count it last restored
LIMIT = 16384
STATE_LIMIT = 64 << 20
RECORDER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"


uid = misbehaving_uid


TONE_BEATS = 40.0  # twenty seconds at the default 120 BPM


def add_tone(e, track):
    """Twenty seconds of a steady stereo sine on `track`."""
    rate = int(JACK_RATE)
    t = np.arange(20 * rate) / rate
    tone = np.repeat((0.5 * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)[:, None], 2, axis=1)
    return e.create_audio_file_node(tone.tobytes(), 2, rate, 0.0, TONE_BEATS, 0.0, 1.0, track)


def play_tones(e, jack_device, tracks=(1,)):
    """Two tracks on the running JACK device, the tone playing on each of `tracks`."""
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    for track in tracks:
        add_tone(e, track)
    open_jack_stream(e)
    e.start()
    e.cmd_play()


def insert_on_track_0(e, node_id):
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
    e.lock_audio_graph()
    try:
        assert e.flush_command_queue_locked()
    finally:
        e.unlock_audio_graph()


def play_with_fixture(e, jack_device, misbehaving, kind):
    """Plays the tone on track 1 and the fixture of `kind` on track 0's first insert; returns its node id."""
    play_tones(e, jack_device)
    node_id = e.create_plugin_node(misbehaving, uid(kind))
    assert node_id, "the misbehaving plug-in loads"
    insert_on_track_0(e, node_id)
    return node_id


def plays_on(e, silenced, quarters, tracks=(1,)):
    """Every quarter second for `quarters` of them: the tone sounds on each of `tracks` and no callback was silenced
    since the count `silenced`; then every lock window is closed and the engine runs. The play restarts from the
    tone's start first. A loaded machine may keep the test from the processor for longer than the tone: a quarter
    whose look came after the tone's end did not happen as meant, and is made again from the tone's start."""
    assert e.cmd_seek(0.0)
    done, late = 0, []
    while done < quarters:
        epoch = e.callback_epoch
        wait_while_playing(e, lambda: e.callback_epoch > epoch + 0.25 * JACK_RATE / 256, "a quarter second of blocks")
        peaks = [e.channel_strip(track).peak_left for track in tracks]
        beat = e.transport.position_beats  # read after the peaks: the tone played when they were read
        if beat >= TONE_BEATS:
            late.append(beat)
            assert len(late) < 10, f"every look came after the tone's end (at beats {late})"
            assert e.cmd_seek(0.0)
            continue
        assert all(peak > 0.1 for peak in peaks), \
            f"the tone sounds on tracks {tracks}: peaks {peaks} at beat {beat}, quarter {done}, {stream_seen(e)}"
        assert e.silence_callback_count == silenced, "no callback silenced"
        done += 1
    assert e.graph_lock_window_count == e.graph_lock_acquire_count
    assert e.is_running


@pytest.mark.parametrize("reported", [0, LIMIT, LIMIT + 1, 2**31 - 1, 2**31, 2**32 - 1])
def test_reported_latency_through_a_running_engine(misbehaving, jack_device, reported):
    e = ze.AudioEngine()
    e.initialize()
    try:
        node_id = play_with_fixture(e, jack_device, misbehaving, ANY_LATENCY)
        node = e.plugin_node(node_id)
        assert node.latency_samples == 100
        epoch = e.callback_epoch
        wait_while_playing(e, lambda: e.callback_epoch > epoch + 8, "eight blocks")

        # Automation sets the value in a block (a 32-bit float on its way), the processor takes it there, and
        # the control side's pump hands it to the controller, which announces the latency change.
        value = float(np.float32(reported / (2**32 - 1)))
        reported = int(np.floor(value * 4294967295.0 + 0.5))
        accepted = reported <= LIMIT
        expected = reported if accepted else 100
        words = f"reported latency {reported} samples; the engine compensates at most {LIMIT}"
        e.cmd_set_plugin_parameter(node_id, 1, value)

        def taken():
            node.get_parameter(1)
            e.poll_plugin_latency_changes()
            return node.latency_samples == expected and node.is_loaded == accepted

        wait_while_playing(e, taken, f"latency {expected} with the node {'loaded' if accepted else 'offline'}",
                           lambda: {"latency_samples": node.latency_samples, "is_loaded": node.is_loaded,
                                    "parameter": node.get_parameter(1), "diagnostics": node.consume_diagnostics()})
        diagnostics = node.consume_diagnostics()
        e.refresh_plugin_after_state_restore(node_id)
        assert node.latency_samples == expected
        # The fixture reports its latency as its tail too: 2^32 - 1 is the format's infinite tail, which alone
        # would be taken; an offline node keeps none.
        assert node.tail_samples == (expected if accepted else 0)
        if accepted:
            assert node.is_loaded and diagnostics == "" and node.consume_diagnostics() == ""
        else:
            assert not node.is_loaded and node.offline_reason == words
            assert diagnostics == f"PluginNode 'Any Latency': plugin went offline ({words})"
            assert node.consume_diagnostics() == "", "said once"
        assert 0 <= e.max_pipeline_latency_samples <= LIMIT + 4096

        plays_on(e, e.silence_callback_count, quarters=4)
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()



def test_ten_thousand_parameters_moved_in_blocks(misbehaving, jack_device):
    """The audio thread moves every one of 10,000 parameters (one block moving them all is the C++ suite's): each
    last value reads back from the controller, no
    loss is reported and the other track sounds; then ids the plug-in never listed are refused, each counted, with
    one diagnostic."""
    e = ze.AudioEngine()
    e.initialize()
    try:
        node_id = play_with_fixture(e, jack_device, misbehaving, MANY_PARAMETERS)
        node = e.plugin_node(node_id)
        assert node.get_parameter_count() == 10000
        silenced = e.silence_callback_count
        # Applied by the audio thread, a few a block, in batches the command queue holds.
        dropped = e.commands_dropped
        for first in range(0, 10000, 200):
            for i in range(first, first + 200):
                e.cmd_set_plugin_parameter(node_id, i, 0.75)
            wait_while_playing(e, lambda: e.command_queue_empty, f"the blocks taking parameters {first} on")
        assert e.commands_dropped == dropped
        wait_while_playing(e, lambda: node.get_parameter(9999) == 0.75, "the last parameter's value",
                           lambda: {"value": node.get_parameter(9999), "misses": node.controller_misses})
        assert all(node.get_parameter(i) == 0.75 for i in range(10000))
        assert node.controller_misses == 0 and node.consume_diagnostics() == ""
        plays_on(e, silenced, quarters=1)

        for i in range(1_000_000, 1_000_200):
            e.cmd_set_plugin_parameter(node_id, i, 0.5)
        wait_while_playing(e, lambda: e.command_queue_empty, "the blocks taking the unlisted ids")
        wait_while_playing(e, lambda: node.get_parameter(0) == 0.75 and node.controller_misses > 0,
                           "the unlisted ids refused", lambda: {"misses": node.controller_misses})
        misses = node.controller_misses
        assert misses == 200, "every change of an unlisted id is refused and counted"
        assert node.consume_diagnostics() == (f"PluginNode 'Many Parameters': refused {misses} parameter "
                                              "change(s) its controller could not take (ids it does not list, or past a full edit ring)")
        assert node.consume_diagnostics() == ""
        assert node.get_parameter(5) == 0.75
        assert e.graph_lock_window_count == e.graph_lock_acquire_count
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()


def test_a_state_past_the_limit_is_refused_while_the_engine_runs(misbehaving, jack_device):
    """A plug-in saving a state one byte past what the engine keeps: that save is refused with one diagnostic naming
    the size and the limit (the last good state stands in for it), the node and the other track play on."""
    e = ze.AudioEngine()
    e.initialize()
    try:
        node_id = play_with_fixture(e, jack_device, misbehaving, STATE_SIZE)
        node = e.plugin_node(node_id)
        words = f"reported a state of {STATE_LIMIT + 1} bytes; the engine keeps at most {STATE_LIMIT}"
        for size, refused in [(STATE_LIMIT, False), (STATE_LIMIT + 1, True), (16, False)]:
            ask = size.to_bytes(8, "little")
            assert node.set_component_state(ask)  # a restore holds the graph for its window: silent by design
            silenced = e.silence_callback_count
            saved = node.get_component_state()
            said = node.consume_diagnostics()
            if refused:
                assert saved == ask, "a refused save gives the last good state"
                assert said == f"PluginNode 'State Size': plugin state refused ({words})"
                assert node.consume_diagnostics() == "", "said once"
            else:
                assert len(saved) == size and said == ""
            assert node.is_loaded
            plays_on(e, silenced, quarters=1)
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()


@pytest.mark.parametrize("fmt", ["vst3", "clap"])
def test_an_infinite_tail_through_a_running_engine(misbehaving, jack_device, fmt):
    """A tail reported as the format's infinite marker (the 32-bit all-ones value; a real plug-in reports nothing
    larger) is within the limit: the node runs with no finite tail and the infinite flag, at activation and after a
    state restore's reactivation, and the other track sounds."""
    if fmt == "clap" and not RECORDER.exists():
        pytest.skip("the CLAP test plug-in is not built")
    path, plugin_id, latency = (misbehaving, uid(24), 100) if fmt == "vst3" else (str(RECORDER), "test.recorder", 32)
    e = ze.AudioEngine()
    e.initialize()
    try:
        play_tones(e, jack_device, tracks=(0, 1))
        node_id = e.create_plugin_node(path, plugin_id)
        assert node_id
        insert_on_track_0(e, node_id)
        node = e.plugin_node(node_id)
        for step in ("activation", "state restore"):
            if step == "state restore":
                assert e.refresh_plugin_after_state_restore(node_id)
            assert (node.tail_samples, node.infinite_tail, node.latency_samples) == (0, True, latency), step
            assert node.is_loaded and node.consume_diagnostics() == "", step
            plays_on(e, e.silence_callback_count, quarters=2, tracks=(0, 1))  # the node passes track 0's tone
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()

# Counts at and just past what the engine hosts: (format, fixture, what it reports, the refusal or None).
# The VST3 fixtures report one count each by class; the CLAP one reports (audio inputs, output channels,
# note inputs, parameters) as set before it is made.
COUNT_CASES = [
    ("vst3", 18, "64 audio input buses", None),
    ("vst3", 19, "65 audio input buses", "reported 65 audio buses; the engine hosts at most 64"),
    ("vst3", 20, "64 output channels", None),
    ("vst3", 21, "65 output channels", "reported 65 channels on a bus; the engine hosts at most 64"),
    ("vst3", 22, "65,536 parameters", None),
    ("vst3", 23, "65,537 parameters", "reported 65537 parameters; the engine hosts at most 65536"),
    ("clap", (64, 2, 1, 1), "64 audio inputs", None),
    ("clap", (65, 2, 1, 1), "65 audio inputs", "reported 65 audio buses; the engine hosts at most 64"),
    ("clap", (1, 64, 1, 1), "64 output channels", None),
    ("clap", (1, 65, 1, 1), "65 output channels", "reported 65 channels on a bus; the engine hosts at most 64"),
    ("clap", (1, 2, 64, 1), "64 note inputs", None),
    ("clap", (1, 2, 65, 1), "65 note inputs", "reported 65 note ports; the engine hosts at most 64"),
    ("clap", (1, 2, 1, 65536), "65,536 parameters", None),
    ("clap", (1, 2, 1, 65537), "65,537 parameters", "reported 65537 parameters; the engine hosts at most 65536"),
    ("clap", (1, 2, 1, 2**32 - 1), "2^32 - 1 parameters",
     "reported 4294967295 parameters; the engine hosts at most 65536"),
]


@pytest.mark.parametrize("fmt,fixture,what,refusal", COUNT_CASES, ids=[f"{c[0]} {c[2]}" for c in COUNT_CASES])
def test_reported_counts_through_a_running_engine(misbehaving, jack_device, capfd, fmt, fixture, what, refusal):
    """A plug-in reporting a count past what the engine hosts is refused with the count and the limit while the
    engine plays, and nothing else changes; at the limit it loads and passes the track's tone through."""
    if fmt == "clap":
        if not RECORDER.exists():
            pytest.skip("the CLAP test plug-in is not built")
        ctypes.CDLL(str(RECORDER)).fixture_report_counts(*[ctypes.c_uint32(n) for n in fixture])
        path, plugin_id = str(RECORDER), "test.counts"
    else:
        path, plugin_id = misbehaving, uid(fixture)
    e = ze.AudioEngine()
    e.initialize()
    try:
        play_tones(e, jack_device, tracks=(0, 1))
        epoch = e.callback_epoch
        wait_while_playing(e, lambda: e.callback_epoch > epoch + 8, "eight blocks")
        nodes, silenced = e.plugin_node_count, e.silence_callback_count
        capfd.readouterr()
        node_id = e.create_plugin_node(path, plugin_id)
        said = capfd.readouterr().err
        if refusal:
            assert node_id == 0
            assert f"Plugin refused: {refusal}" in said, said
            assert e.plugin_node_count == nodes
            plays_on(e, silenced, quarters=2)
        else:
            assert node_id, said
            node = e.plugin_node(node_id)
            assert node.is_loaded and node.consume_diagnostics() == ""
            insert_on_track_0(e, node_id)  # holds the graph for its window: silent by design
            silenced = e.silence_callback_count
            plays_on(e, silenced, quarters=2, tracks=(0, 1))  # the plug-in passes track 0's tone
            assert node.is_loaded and not node.is_auto_bypassed and node.consume_diagnostics() == ""
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()


def test_a_preset_limit_past_what_discovery_indexes_is_refused():
    """The caller's preset limit is checked before the bundle is opened: past what one discovery indexes it is a
    ValueError at once; at it, discovery runs."""
    if not RECORDER.exists():
        pytest.skip("the CLAP test plug-in is not built")
    for limit in (100001, 2**32 - 1, 2**63 - 1, 2**64 - 1):
        with pytest.raises(ValueError, match="limit must be at most 100000"):
            ze.discover_clap_presets(str(RECORDER), limit)
    found = ze.discover_clap_presets(str(RECORDER), 100000)
    assert found["presets"] == [] and not found["has_factory"]


def test_prime_runs_at_most_its_bound_of_blocks(misbehaving):
    """A caller's block count past what priming needs is refused with the bound before a block runs."""
    e = ze.AudioEngine()
    try:
        node = e.plugin_node(e.create_plugin_node(misbehaving, uid(9)))
        for n in (1025, 2**31 - 1):
            with pytest.raises(ValueError, match="n_blocks must be at most 1024"):
                node.prime(n)
        node.prime(1024)
        assert node.is_loaded
    finally:
        del e
        gc.collect()


def test_a_refresh_whose_activation_refuses_the_parameter_count_answers_false(misbehaving, capfd, monkeypatch):
    """A reactivation that takes the node offline for a count past the limit is a failed reactivation."""
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        node_id = e.create_plugin_node(misbehaving, uid(25))
        assert node_id
        insert_on_track_0(e, node_id)
        assert e.refresh_plugin_after_state_restore(node_id)
        monkeypatch.setenv("ZENDRI_FIXTURE_PARAMETER_COUNT", "65537")
        capfd.readouterr()
        assert not e.refresh_plugin_after_state_restore(node_id)
        assert "failed to reactivate after state restore" in capfd.readouterr().err
        node = e.plugin_node(node_id)
        assert not node.is_loaded and "65537 parameters" in node.offline_reason
        # An offline node's placeholder runs again, never the plug-in: every later refresh, whatever the count
        # now, answers False and the node keeps its reason.
        reason = node.offline_reason
        for count in ("65537", "2"):
            monkeypatch.setenv("ZENDRI_FIXTURE_PARAMETER_COUNT", count)
            assert not e.refresh_plugin_after_state_restore(node_id), count
            assert not node.is_loaded and node.offline_reason == reason, count
    finally:
        del e
        gc.collect()


TAIL_LIMIT = 60 * 768000  # one minute at the highest rate the engine runs at


@pytest.mark.parametrize("reported", [TAIL_LIMIT, TAIL_LIMIT + 1, 2**31 - 2])
def test_a_reported_tail_is_held_to_its_limit(capfd, reported):
    """A finite tail past what the engine follows takes the node offline with the tail and the limit, when the
    plug-in reports it at load and when it reports it again at a reactivation; at the limit the node keeps it.
    2^31 - 2 is the longest finite tail a CLAP plug-in can report (from 2^31 - 1 on it is infinite)."""
    if not RECORDER.exists():
        pytest.skip("the CLAP test plug-in is not built")
    fixture = ctypes.CDLL(str(RECORDER))
    accepted = reported <= TAIL_LIMIT
    words = f"reported tail {reported} samples; the engine follows at most {TAIL_LIMIT}"
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        for when in ("load", "reactivation"):
            fixture.fixture_report_tail(ctypes.c_uint32(reported if when == "load" else 100))
            node_id = e.create_plugin_node(str(RECORDER), "test.recorder")
            assert node_id, when
            node = e.plugin_node(node_id)
            if when == "reactivation":
                assert (node.tail_samples, node.is_loaded) == (100, True)
                insert_on_track_0(e, node_id)
                fixture.fixture_report_tail(ctypes.c_uint32(reported))
                capfd.readouterr()
                assert e.refresh_plugin_after_state_restore(node_id) == accepted, capfd.readouterr().err
            assert not node.infinite_tail, when
            if accepted:
                assert (node.tail_samples, node.is_loaded) == (reported, True), when
                assert node.consume_diagnostics() == "", when
            else:
                assert (node.tail_samples, node.is_loaded) == (0, False), when
                assert node.offline_reason == words, when
                assert node.consume_diagnostics() == f"PluginNode 'Recorder': plugin went offline ({words})", when
                assert node.latency_samples == 32, "an offline node keeps the latency it took, as for any refusal"
    finally:
        fixture.fixture_report_tail(ctypes.c_uint32(2**32 - 1))
        del e
        gc.collect()


def test_a_render_plays_a_tail_at_the_limit_to_its_end(tmp_path):
    """One beat of a tone through a plug-in whose tail is the longest the engine follows renders for that beat and
    the whole tail, and the file holds every frame of it."""
    if not RECORDER.exists():
        pytest.skip("the CLAP test plug-in is not built")
    fixture = ctypes.CDLL(str(RECORDER))
    fixture.fixture_report_tail(ctypes.c_uint32(TAIL_LIMIT))
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        rate = int(e.sample_rate)
        tone = np.full((rate, 2), 0.1, np.float32)
        e.create_audio_file_node(tone.tobytes(), 2, rate, 0.0, 1.0, 0.0, 1.0, 0)
        node_id = e.create_plugin_node(str(RECORDER), "test.recorder")
        assert node_id
        insert_on_track_0(e, node_id)
        assert e.plugin_node(node_id).tail_samples == TAIL_LIMIT
        config = ze.RenderConfig()
        config.output_path = str(tmp_path / "tail.wav")
        config.end_beat, config.tail_seconds, config.channels = 1.0, 0.0, 1
        config.bit_depth = ze.RenderBitDepth.PCM16
        result = ze.OfflineRenderer(e).render(config)
        beat = rate // 2  # one beat at the default 120 BPM
        assert result.success, result.error
        assert result.total_frames == beat + TAIL_LIMIT
        with wave.open(config.output_path) as w:
            assert (w.getnframes(), w.getnchannels()) == (beat + TAIL_LIMIT, 1)
    finally:
        fixture.fixture_report_tail(ctypes.c_uint32(2**32 - 1))
        del e
        gc.collect()
