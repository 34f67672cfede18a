"""Hosted plug-ins reporting extreme latencies through a running engine on the private JACK device: a value past
what compensation follows takes that node offline with one diagnostic, never the engine, while another track keeps
sounding."""
import gc
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import JACK_RATE, jack_device, wait_for  # noqa: F401

ANY_LATENCY = 12  # the misbehaving plug-in whose latency follows parameter 1 over the unsigned 32-bit range
MANY_PARAMETERS = 13  # the misbehaving plug-in whose controller lists 10,000 parameters
STATE_SIZE = 16  # the misbehaving plug-in whose saved state is as long as the 8-byte count it last restored
LIMIT = 16384
STATE_LIMIT = 64 << 20


@pytest.fixture(scope="module")
def misbehaving(tmp_path_factory):
    """The bundle of our misbehaving VST3 effects, laid out from the build's fixture."""
    built = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_misbehaving.so"
    if not built.exists():
        pytest.skip("the misbehaving test plug-in is not built")
    bundle = tmp_path_factory.mktemp("plugins") / "Misbehaving.vst3"
    (bundle / "Contents" / "x86_64-linux").mkdir(parents=True)
    shutil.copy(built, bundle / "Contents" / "x86_64-linux" / "Misbehaving.so")
    return str(bundle)


def uid(kind):
    return "5A454E444D49534245484156%08X" % kind


def add_tone(e, track):
    """Twenty seconds of a steady stereo sine on `track`."""
    rate = int(JACK_RATE)
    t = np.arange(20 * rate) / rate
    tone = np.repeat((0.5 * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)[:, None], 2, axis=1)
    return e.create_audio_file_node(tone.tobytes(), 2, rate, 0.0, 40.0, 0.0, 1.0, track)


def play_with_fixture(e, jack_device, misbehaving, kind):
    """Plays the tone on track 1 and the fixture of `kind` on track 0's first insert; returns its node id."""
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    add_tone(e, 1)
    e.open_stream(device_index=jack_device, sample_rate=JACK_RATE, frames_per_buffer=256)
    e.start()
    e.cmd_play()
    node_id = e.create_plugin_node(misbehaving, uid(kind))
    assert node_id, "the misbehaving plug-in loads"
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
    e.lock_audio_graph()
    try:
        assert e.flush_command_queue_locked()
    finally:
        e.unlock_audio_graph()
    return node_id


def plays_on(e, silenced, quarters):
    """Every quarter second for `quarters` of them: the other track sounds and no callback was silenced since the
    count `silenced`; then every lock window is closed and the engine runs."""
    for _ in range(quarters):
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 0.25 * JACK_RATE / 256, 30.0)
        assert e.channel_strip(1).peak_left > 0.1, "the tone on the other track sounds"
        assert e.silence_callback_count == silenced, "no callback silenced"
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
        assert wait_for(lambda: e.callback_epoch > epoch + 8, 30.0)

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

        assert wait_for(taken, 30.0)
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
    loss is reported and the other track sounds; then ids the plug-in never listed overflow the hand-over on purpose:
    one diagnostic, the controller resynchronised."""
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
            assert wait_for(lambda: e.command_queue_empty, 30.0)
        assert e.commands_dropped == dropped
        assert wait_for(lambda: node.get_parameter(9999) == 0.75, 30.0)
        assert all(node.get_parameter(i) == 0.75 for i in range(10000))
        assert node.controller_misses == 0 and node.consume_diagnostics() == ""
        assert e.channel_strip(1).peak_left > 0.1, "the tone on the other track sounds"
        assert e.silence_callback_count == silenced

        for i in range(1_000_000, 1_000_200):
            e.cmd_set_plugin_parameter(node_id, i, 0.5)
        assert wait_for(lambda: e.command_queue_empty, 30.0)
        assert wait_for(lambda: node.get_parameter(0) == 0.75 and node.controller_misses > 0, 30.0)
        misses = node.controller_misses
        assert node.consume_diagnostics() == (f"PluginNode 'Many Parameters': the controller missed {misses} in-block "
                                              "parameter change(s); resynchronised it from the plug-in's state")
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
