"""Hosted plug-ins from Python: the records, the plug-in node class and the engine's plug-in members, with a
gain plug-in built at test time by a third-party framework (dpf-source) as the peer."""
import gc
import math
import os
import pickle
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import JACK_RATE, dpf_home, engine, jack_device, open_jack_stream, wait_for  # noqa: F401
from test_mixer_nodes import NOT_FLOAT32_FRAMES

GAIN_LATENCY = 64
NATIVE_UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"


def built_library(name):
    """A library the build made, found under the build folder; the test skips without it."""
    build = os.environ.get("ZENDRI_BUILD_DIR")
    found = sorted(Path(build).glob(f"**/{name}")) if build else []
    if not found:
        pytest.skip(f"{name} is not built")
    return str(found[0])


@pytest.fixture(scope="module")
def gain_home(tmp_path_factory):
    """A home folder whose ~/.vst3 holds the framework's gain plug-in (output = input delayed 64 frames × gain)."""
    return dpf_home("dpf_gain", "Gain", tmp_path_factory)


@pytest.fixture
def gain(gain_home, monkeypatch):
    """The scan's record of the gain plug-in."""
    monkeypatch.setenv("HOME", str(gain_home))
    found = [i for i in ze.scan_vst3_plugins() if i.module_path.startswith(str(gain_home))]
    assert len(found) == 1 and found[0].ok, [repr(i) for i in found]
    return found[0]


def gain_param(node):
    infos = [node.get_parameter_info(i) for i in range(node.get_parameter_count())]
    (info,) = [i for i in infos if i.title == "Gain"]
    assert info.units == "dB" and (info.min, info.max) == (-60.0, 12.0)
    return info.id


def impulse(frames, at=10, level=0.5):
    buf = np.zeros((frames, 2), dtype=np.float32)
    buf[at] = level
    return buf


# --- records ------------------------------------------------------------------------------------------------------

def test_records_and_their_representations(gain):
    assert repr(ze.PluginSlot(12)) == "<PluginSlot node=12>"
    assert repr(ze.PluginSlot(12, bypass=True)) == "<PluginSlot node=12 bypassed>"
    assert ze.PluginSlot().node_id == 0 and ze.PluginSlot().bypass is False
    assert [int(t) for t in (ze.PluginTarget.Master, ze.PluginTarget.Bus, ze.PluginTarget.Channel)] == [0, 1, 2]
    assert [int(f) for f in (ze.PluginFormat.VST3, ze.PluginFormat.CLAP, ze.PluginFormat.Native)] == [0, 1, 2]
    assert not hasattr(ze, "Master") and not hasattr(ze, "VST3")

    blank = ze.PluginInfo()
    assert blank.ok is True and blank.subcategories == [] and blank.format == ze.PluginFormat.VST3
    assert blank.uid_string == "0" * 32
    assert repr(ze.ParameterInfoResult()) == "<ParameterInfoResult id=0 ''>"

    assert gain.name == "Zendri DPF Gain" and gain.vendor == "Zendri Test" and not gain.is_instrument
    assert len(gain.uid_string) == 32 and gain.uid_string == gain.uid_string.upper()
    assert repr(gain) == f"<PluginInfo 'Zendri DPF Gain' by Zendri Test VST3 id={gain.uid_string}>"
    with pytest.raises(AttributeError):
        gain.format = ze.PluginFormat.CLAP

    # Field widths: a node id is unsigned 32-bit, the slot refuses anything wider or negative.
    slot = ze.PluginSlot()
    slot.node_id = 2**32 - 1
    for bad in (2**32, -1):
        with pytest.raises(TypeError):
            slot.node_id = bad
    assert slot.node_id == 2**32 - 1
    with pytest.raises(TypeError):
        ze.PluginSlot(2**32)


def test_registration_order():
    names = list(vars(ze))
    order = ["BusNode", "PluginFormat", "PluginInfo", "PluginSlot", "ParameterInfoResult", "PluginNode",
             "PluginTarget", "InputNode", "PreparedPluginNode", "AudioEngine", "scan_vst3_plugins"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert names.index("PreparedPluginNode") + 1 == names.index("AudioEngine")
    assert ze.PluginNode.__bases__ == (ze.AudioNode,)

    engine_members = list(vars(ze.AudioEngine))
    plugin_members = ["set_plugin_multi_out", "poll_plugin_latency_changes", "poll_plugin_io_changes",
                      "flush_plugin_parameters", "process_plugin_block", "refresh_plugin_after_state_restore",
                      "_set_host_transport_snapshot", "consume_plugin_diagnostics", "prepare_plugin_node",
                      "prepare_sandboxed_plugin_node", "prepare_offline_plugin_placeholder_node",
                      "restore_prepared_plugin_state", "publish_prepared_plugin_node", "swap_prepared_plugin_node",
                      "create_plugin_node", "create_sandboxed_plugin_node", "create_offline_plugin_placeholder_node",
                      "destroy_plugin_node", "destroy_all_plugin_chains", "cmd_insert_plugin", "cmd_remove_plugin",
                      "cmd_set_plugin_bypass", "cmd_set_plugin_parameter", "plugin_node", "plugin_node_count",
                      "master_plugin_chain", "bus_plugin_chain", "channel_plugin_chain", "track_instrument_node_id"]
    positions = [engine_members.index(n) for n in plugin_members]
    assert positions == sorted(positions)

    node_members = list(vars(ze.PluginNode))
    order = ["is_loaded", "is_sandboxed", "asleep", "prepared_max_frames", "handle_event", "end_sounding_notes",
             "is_bypassed", "latency_samples", "consume_diagnostics", "bus_layout", "plugin_name", "bypass",
             "bypass_mix", "module_path", "begin_parameter_gesture", "get_parameter_count", "set_parameter", "prime",
             "param_normalized_for_display", "get_component_state", "set_controller_state",
             "_refresh_reported_latency_and_tail"]
    positions = [node_members.index(n) for n in order]
    assert positions == sorted(positions)
    # Registration depends on nothing at run time: the test seams are members like the others.
    seams = ["_set_parameter_for_audio_thread", "_begin_bypass_transition_for_test", "set_latency_samples_for_test",
             "mark_latency_dirty_for_test", "force_auto_bypass_for_test"]
    env = {k: v for k, v in os.environ.items() if k != "ZENDRI_ENGINE_TEST_SEAMS"}
    code = f"import zendri_engine as ze; print(all(hasattr(ze.PluginNode, s) for s in {seams!r}))"
    out = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


# --- engine members without a device -------------------------------------------------------------------------------

def test_prepare_restore_publish_and_process(gain, engine):
    e = engine
    e.initialize()
    with pytest.raises(TypeError):
        ze.PreparedPluginNode()
    assert e.prepare_plugin_node(gain.module_path, "0" * 32) is None
    assert e.prepare_plugin_node(gain.module_path + "/Contents", gain.uid_string) is None  # not a bundle
    assert e.prepare_plugin_node("relative/Gain.vst3", gain.uid_string) is None

    # A bundle reached through a symbolic link loads from its canonical path.
    link = Path(gain.module_path).parent / "Linked.vst3"
    link.unlink(missing_ok=True)
    link.symlink_to(gain.module_path)
    mode = ze.read_current_fp_mode()
    prepared = e.prepare_plugin_node(str(link), gain.uid_string)
    link.unlink()
    # The framework builds with fast-math start-up code; loading it leaves this thread's float mode alone.
    assert ze.read_current_fp_mode() == mode
    assert prepared.valid and prepared.state_restore_attempts == 0
    assert e.restore_prepared_plugin_state(prepared) is True
    assert not prepared.component_state_applied and not prepared.component_state_refused

    node_id = e.publish_prepared_plugin_node(prepared)
    assert node_id == 1048576 and not prepared.valid
    assert e.publish_prepared_plugin_node(prepared) == 0
    node = e.plugin_node(node_id)
    assert e.plugin_node(node_id + 1) is None and e.plugin_node_count == 1
    assert node.module_path == os.path.realpath(gain.module_path)
    assert node.is_loaded and node.plugin_name == "Zendri DPF Gain" and node.latency_samples == GAIN_LATENCY
    assert node.prepared_max_frames == 512  # the engine's 256-frame block, at least 512

    pid = gain_param(node)
    assert node.set_parameter(pid, (-24.0 + 60.0) / 72.0)
    # 1200 frames, more than the node was prepared for: processed in pieces, in place.
    buf = impulse(1200)
    assert e.process_plugin_block(node_id, buf) is True
    expected = np.zeros((1200, 2), dtype=np.float32)
    expected[10 + GAIN_LATENCY] = 0.5 * 10 ** (-24.0 / 20.0)
    np.testing.assert_allclose(buf, expected, atol=1e-6)

    for bad in (np.zeros((256, 1), np.float32), np.zeros(512, np.float32),
                np.zeros((2, 256), np.float32).T, np.zeros((256, 2), np.float32)[::2]):
        with pytest.raises(ValueError, match=r"expects a writable, C-contiguous \(num_frames, 2\) float32 array"):
            e.process_plugin_block(node_id, bad)
    # Nothing is converted into a copy that would be processed and reported as done, unseen by the caller.
    refused = {}
    for name, make in NOT_FLOAT32_FRAMES.items():
        given = make(impulse(256))
        before = pickle.dumps(given)
        try:
            outcome = e.process_plugin_block(node_id, given)
        except Exception as exc:  # noqa: BLE001 - the table shows what each input met
            outcome = f"{type(exc).__name__}: {exc}"
        refused[name] = (outcome, pickle.dumps(given) == before)
    layout = "ValueError: process_plugin_block() expects a writable, C-contiguous (num_frames, 2) float32 array"
    wrong = {name: v for name, v in refused.items() if v != (layout, True)}
    assert not wrong, wrong
    frozen = np.zeros((256, 2), np.float32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="^buffer source array is read-only$"):
        e.process_plugin_block(node_id, frozen)
    assert e.process_plugin_block(node_id + 7, np.zeros((256, 2), np.float32)) is False

    # The interpreter lock is released while the plug-in runs.
    big = np.zeros((1 << 22, 2), np.float32)
    entered = threading.Event()

    def run():
        entered.set()
        e.process_plugin_block(node_id, big)

    worker = threading.Thread(target=run)
    worker.start()
    entered.wait()
    spins = 0
    while worker.is_alive():
        spins += 1
    worker.join()
    assert spins > 1000

    # Saved state goes into a second node before it is published, and wins over the parameter list.
    state = node.get_component_state()
    again = e.prepare_plugin_node(gain.module_path, gain.uid_string)
    assert e.restore_prepared_plugin_state(again, component_state=state, parameters=[(pid, 1.0)], bypass=True)
    assert again.component_state_applied and again.state_restore_attempts == 1
    second = e.plugin_node(e.publish_prepared_plugin_node(again))
    assert second.get_parameter(pid) == pytest.approx(node.get_parameter(pid), abs=1e-6)
    assert second.bypass and second.bypass_mix == 1.0

    # Without state the parameter list is applied; a value that is no number is refused as set_parameter
    # refuses it, and nothing is applied.
    third = e.prepare_plugin_node(gain.module_path, gain.uid_string)
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match=r"argument 4 element \[1\]\[1\] must be a finite number"):
            e.restore_prepared_plugin_state(third, parameters=[(pid, 0.5), (pid, bad)])
    assert third.state_restore_attempts == 0
    assert e.restore_prepared_plugin_state(third, parameters=[(pid, 0.25)])
    third_id = e.publish_prepared_plugin_node(third)
    buf = impulse(256)
    assert e.process_plugin_block(third_id, buf)  # the plug-in takes the value with its next block
    assert buf[10 + GAIN_LATENCY, 0] == pytest.approx(0.5 * 10 ** ((0.25 * 72.0 - 60.0) / 20.0), rel=1e-5)

    assert e.set_plugin_multi_out(third_id, False) == 0
    assert e.set_plugin_multi_out(999, True) == -1
    assert e.consume_plugin_diagnostics() == []
    assert e.prepare_sandboxed_plugin_node(gain.module_path, gain.uid_string, "/usr/bin/python3", "/") is None
    assert e.plugin_node_count == 3


def test_placeholder_swap_and_destruction(gain, engine):
    e = engine
    e.initialize()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    placeholder = e.create_offline_plugin_placeholder_node("/missing/Gain.vst3", gain.uid_string, "VST3",
                                                           "Zendri DPF Gain", "not installed", False, False)
    assert placeholder and e.plugin_node(placeholder).is_offline_placeholder
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 1, 99, placeholder)  # past the end: appended
    assert e.flush_command_queue()
    assert [s.node_id for s in e.channel_plugin_chain(1)] == [placeholder]

    prepared = e.prepare_plugin_node(gain.module_path, gain.uid_string)
    # A slot that does not hold the placeholder, or an id that is not one, leaves the record usable.
    assert e.swap_prepared_plugin_node(ze.PluginTarget.Channel, 1, 1, placeholder, prepared) == 0
    assert e.swap_prepared_plugin_node(ze.PluginTarget.Channel, 0, 0, placeholder, prepared) == 0
    assert prepared.valid
    held = e.plugin_node(placeholder)
    fresh = e.swap_prepared_plugin_node(ze.PluginTarget.Channel, 1, 0, placeholder, prepared)
    assert fresh > placeholder and not prepared.valid
    assert [s.node_id for s in e.channel_plugin_chain(1)] == [fresh]
    assert e.plugin_node(placeholder) is None and e.plugin_node_count == 1
    assert held.offline_reason == "not installed"  # the Python object outlives its removal

    e.destroy_plugin_node(fresh)
    assert e.channel_plugin_chain(1) == [] and e.plugin_node_count == 0
    a = e.create_plugin_node(gain.module_path, gain.uid_string)
    b = e.create_plugin_node(gain.module_path, gain.uid_string)
    e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, a)
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, b)
    assert e.flush_command_queue()
    assert [s.node_id for s in e.master_plugin_chain] == [a]
    e.destroy_all_plugin_chains()
    assert e.master_plugin_chain == [] and e.channel_plugin_chain(0) == [] and e.plugin_node_count == 0


# --- on a running device ------------------------------------------------------------------------------------------

def test_a_record_another_engine_prepared_is_refused_by_name(engine):
    """A prepared node runs at what it was activated for: one from another engine is refused, and stays usable."""
    other = ze.AudioEngine()
    try:
        prepared = other.prepare_offline_plugin_placeholder_node("/missing/Gain.vst3", "ABCD", "VST3", "Gain",
                                                                 "missing", False, False)
        with pytest.raises(RuntimeError, match="prepared by another engine"):
            engine.publish_prepared_plugin_node(prepared)
        assert prepared.valid and engine.plugin_node_count == 0
        assert other.publish_prepared_plugin_node(prepared) > 0
    finally:
        other.shutdown()


def test_a_native_record_prepared_before_a_rate_change_is_refused_by_name(engine):
    """A native device is activated at the rate of its preparation, as a plug-in is: after the engine changes rate
    the record is refused by name, not published to run at the old rate."""
    limiter = built_library("libzendri_test_limiter.so")
    prepared = engine.prepare_native_plugin_node(limiter, "studio.zendri.limiter", NATIVE_UUID)
    rate = engine.sample_rate
    assert engine.reconfigure_processing(48000.0 if rate != 48000.0 else 44100.0, 256)
    with pytest.raises(RuntimeError, match=f"was prepared at {rate:g} Hz; this engine runs at {engine.sample_rate:g} Hz"):
        engine.publish_prepared_plugin_node(prepared)
    assert prepared.valid and engine.plugin_node_count == 0
    fresh = engine.prepare_native_plugin_node(limiter, "studio.zendri.limiter", NATIVE_UUID)
    assert engine.publish_prepared_plugin_node(fresh) > 0


def test_a_record_whose_engine_is_gone_is_no_engine_s():
    """A record outlives the engine that prepared it: no later engine takes it, not even one built where the old
    one lay."""
    first = ze.AudioEngine()
    prepared = first.prepare_offline_plugin_placeholder_node("/missing/Gain.vst3", "ABCD", "VST3", "Gain",
                                                             "missing", False, False)
    first.shutdown()
    del first
    gc.collect()
    later = ze.AudioEngine()
    try:
        with pytest.raises(RuntimeError, match="was prepared by an engine that is gone"):
            later.publish_prepared_plugin_node(prepared)
        assert prepared.valid and later.plugin_node_count == 0
    finally:
        later.shutdown()


def test_editor_reset_and_key_input_members(gain, engine):
    """The gain plug-in has no editor and no key input; the members answer so, and the reset restarts it."""
    e = engine
    e.initialize()
    node = e.plugin_node(e.create_plugin_node(gain.module_path, gain.uid_string))
    assert node.has_editor() is False and node.create_editor_view() is False
    assert node.editor_events_supported is False and node.editor_show_refused_but_attached is False
    assert node.attach_editor_view(4100) is False  # no window behind the handle
    assert node.last_error.startswith("attach_editor_view refused: parent handle is not a valid")
    assert node.open_editor(parent_handle=4100) is False
    assert node.editor_size() == (0, 0) and node.resize_editor(300, 200) == (0, 0)
    assert node.editor_can_resize() is False and node.set_editor_content_scale(2.0) is False
    node.set_editor_resize_callback(lambda w, h: True)
    node.set_editor_visibility_callback(None)
    node.set_editor_closed_callback(lambda: None)
    assert node.service_editor_events() is True
    node.close_editor()
    assert (node.has_aux_input, node.sidechain_input_on, node.sidechain_input_switch) == (False, False, "none")
    assert node.reset_sound() is True and node.is_loaded
    assert "the last resort for an instrument" in type(node).reset_sound.__doc__


def test_insert_drive_save_and_remove_while_playing(gain, jack_device):
    e = ze.AudioEngine()
    e.initialize()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        open_jack_stream(e)
        e.start()
        e.cmd_play()
        node_id = e.create_plugin_node(gain.module_path, gain.uid_string)
        assert node_id
        e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        e.lock_audio_graph()
        try:
            assert e.flush_command_queue_locked()
        finally:
            e.unlock_audio_graph()
        assert [s.node_id for s in e.channel_plugin_chain(0)] == [node_id]
        node = e.plugin_node(node_id)
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 8)

        pid = gain_param(node)
        e.cmd_set_plugin_parameter(node_id, pid, 0.75)  # applied by the audio thread
        assert wait_for(lambda: abs(node.get_parameter(pid) - 0.75) < 1e-6)
        e.cmd_set_plugin_bypass(node_id, True)
        assert wait_for(lambda: node.is_bypassed and node.bypass_mix == 1.0)
        e.cmd_set_plugin_bypass(node_id, False)
        assert wait_for(lambda: not node.is_bypassed and node.bypass_mix == 0.0)

        state = node.get_component_state()
        node.set_parameter(pid, 0.1)
        assert e.flush_plugin_parameters(node_id)
        assert node.set_component_state(state)
        assert e.refresh_plugin_after_state_restore(node_id)
        assert node.get_parameter(pid) == pytest.approx(0.75, abs=1e-6)

        e.cmd_remove_plugin(ze.PluginTarget.Channel, 0, 0)
        e.lock_audio_graph()
        try:
            assert e.flush_command_queue_locked()
        finally:
            e.unlock_audio_graph()
        assert e.channel_plugin_chain(0) == []
        e.destroy_plugin_node(node_id)
        assert e.plugin_node(node_id) is None
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 4) and e.is_running
        assert node.plugin_name == "Zendri DPF Gain"  # kept by the engine while Python holds it
        e.stop()
    finally:
        e.close_stream()
        del e
        gc.collect()

