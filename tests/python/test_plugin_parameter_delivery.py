"""A value the host sets on a hosted plug-in reaches its processor and its controller once and in order, whatever
else the block carries: a full command ring on a stopped engine, ids the plug-in never listed moved in the same
block or from the control side, a latency poll before the block that takes the edit, an older control-side edit
still waiting for the block. Every refusal shows in a result and a counter."""
import ctypes
import gc
import os
import threading
from pathlib import Path

import numpy as np
import pytest
import soundfile

import zendri_engine as ze
from engine_test_support import (JACK_RATE, build_dpf_plugin, dpf_home, jack_device, misbehaving,  # noqa: F401
                                  misbehaving_uid, open_jack_stream, wait_for)

RECORDER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"
LATENCY_CHANGE = 7  # the misbehaving plug-in whose latency is 1000 frames times its parameter 1


def plugin_on_track_0(e, path, uid, tracks=1, make=None):
    """(node id, node) of the plug-in inserted on track 0 of a stopped engine with `tracks` tracks and bus 200,
    after one block."""
    e.set_channel_strip_count(tracks)
    e.setup_track_nodes(tracks)
    e.cmd_create_bus(200)
    node_id = (make or e.create_plugin_node)(path, uid)
    assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
    assert e.flush_command_queue()
    e.render_test_block(64)
    return node_id, e.plugin_node(node_id)


def both_sides_hold(e, node, value):
    """After the queued commands and three blocks, the controller and the processor hold `value` (parameter 1 of
    the latency plug-in)."""
    assert e.flush_command_queue()
    for _ in range(3):
        e.render_test_block(64)
    # A read hands the controller what blocks changed (as the host's pump does); the controller announces the
    # latency then, and the poll reads it from the processor.
    assert node.get_parameter(1) == value, "the controller holds the edit"
    e.poll_plugin_latency_changes()
    assert node.latency_samples == int(value * 1000.0), "the processor took the edit and its latency was read after"


def control_edit(e, node_id, value, param=1):
    return e.plugin_node(node_id).set_parameter(param, value)


def queued_edit(e, node_id, value, param=1):
    return e.cmd_set_plugin_parameter(node_id, param, value)


def scheduled_edit(e, node_id, value, param=1):
    ev = ze.ScheduledEvent()
    ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, 0, 0.0
    ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, param, value
    e.cmd_set_scheduled_events([ev])
    return e.cmd_play()


def after_an_older_control_edit(newer):
    # The control-side edit still waits for the block when the newer change comes in the block itself: the
    # block takes the older one first, so the newer is the value the plug-in keeps.
    def edit(e, node_id, value):
        assert e.plugin_node(node_id).set_parameter(1, 0.25) is True
        return newer(e, node_id, value)
    edit.__name__ = f"control then {newer.__name__}"
    return edit


def full_ring(e, node_id):
    for _ in range(255):
        assert e.cmd_set_bus_mute(200, True)


def unlisted(count):
    def move(e, node_id):
        for i in range(count):
            assert e.cmd_set_plugin_parameter(node_id, 1_000_000 + i, 0.5)
    move.count = count
    return move


def unlisted_control_side(count):
    # Control-side edits of ids the plug-in does not list, made before the listed edit: refused before they
    # take a queue of the block that the listed edit needs.
    def move(e, node_id):
        node = e.plugin_node(node_id)
        for i in range(count):
            assert node.set_parameter(1_000_000 + i, 0.5) is False
    move.count = count
    move.before = True
    return move


def poll_before_the_block(e, node_id):
    e.poll_plugin_latency_changes()


PATHS = [control_edit, queued_edit, scheduled_edit, after_an_older_control_edit(queued_edit),
         after_an_older_control_edit(scheduled_edit)]


@pytest.mark.parametrize("path", PATHS, ids=["control", "queued", "scheduled", "control then queued",
                                             "control then scheduled"])
@pytest.mark.parametrize("interferer", [full_ring, unlisted(65), unlisted(100), unlisted_control_side(65),
                                        unlisted_control_side(100), poll_before_the_block],
                         ids=["full ring", "65 unlisted", "100 unlisted", "65 unlisted control-side",
                              "100 unlisted control-side", "poll before the block"])
def test_the_last_value_reaches_processor_and_controller(misbehaving, path, interferer):
    e = ze.AudioEngine()
    try:
        node_id, node = plugin_on_track_0(e, misbehaving, misbehaving_uid(LATENCY_CHANGE))
        dropped = e.commands_dropped
        # The edit waits for the block; the interferer comes before it or between it and the block.
        if getattr(interferer, "before", False):
            interferer(e, node_id)
        assert path(e, node_id, 0.75) is True
        if not getattr(interferer, "before", False):
            interferer(e, node_id)
        both_sides_hold(e, node, 0.75)
        assert e.commands_dropped == dropped
        refused = getattr(interferer, "count", 0)
        assert node.controller_misses == refused, "every refused change is counted"
        assert (f"refused {refused} parameter change(s)" in node.consume_diagnostics()) == (refused > 0)
    finally:
        e.shutdown()
        del e
        gc.collect()


def recorder():
    if not RECORDER.is_file():
        pytest.skip("the CLAP recorder test plug-in is not built")
    return str(RECORDER)


def placed(e, path, uid, inserted, sandboxed=False):
    """(node id, node): on track 0 after one block, or made and never inserted (no block ever runs it); a VST3
    plug-in in process, or in the sandbox test worker."""
    make = e.create_plugin_node
    if sandboxed:
        if not WORKER.is_file():
            pytest.skip("the sandbox test worker is not built")
        make = lambda path, uid: e.create_sandboxed_plugin_node(path, "vst3:" + uid, str(WORKER), "/nowhere")  # noqa: E731
    if inserted:
        return plugin_on_track_0(e, path, uid, make=make)
    node_id = make(path, uid)
    assert node_id
    return node_id, e.plugin_node(node_id)


def plugin_holds(e, node_id, kind, value, inserted=True):
    """Processor and controller (a CLAP plug-in has one side) hold `value`: after three blocks for a node in the
    graph, after a flush for one in none."""
    node = e.plugin_node(node_id)
    if kind == "vst3" and inserted:
        both_sides_hold(e, node, value)
        return
    if inserted:
        assert e.flush_command_queue()
        for _ in range(3):
            e.render_test_block(64)
    else:
        assert e.flush_plugin_parameters(node_id)
    param = 1 if kind == "vst3" else 3
    assert node.get_parameter(param) == value
    if kind == "vst3":
        e.poll_plugin_latency_changes()
        assert node.latency_samples == int(value * 1000.0)


def subject(kind, misbehaving):
    """(path, uid, parameter) of the plug-in under test: the latency VST3 (parameter 1 sets its latency) or the
    CLAP recorder (parameter 3 runs from -10 to 10, default 0.75 normalised: quarters are exact); for a native
    runtime, its library, capability and a parameter it takes from the host."""
    if kind in ("vst3", "sandboxed vst3"):
        return misbehaving, misbehaving_uid(LATENCY_CHANGE), 1
    if kind in NATIVE:
        library, capability, param = NATIVE[kind]
        if not library:
            pytest.skip(f"the {kind} runtime is not built")
        return library, capability, param
    return recorder(), "test.recorder", 3


def _built(name):
    build = os.environ.get("ZENDRI_BUILD_DIR")
    found = sorted(Path(build).glob(f"**/{name}")) if build else []
    return str(found[0]) if found else None


# Our own plug-ins run in process as native device nodes, their runtimes loaded by path.
NATIVE = {"native effect": (_built("libzendri_test_limiter.so"), "studio.zendri.limiter", 10),
          "native instrument": (_built("libzendri_synth.so"), "studio.zendri.synth", 1)}
NATIVE_UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"


def make_node(e, kind, path, uid):
    if kind in NATIVE:
        return e.publish_prepared_plugin_node(e.prepare_native_plugin_node(path, uid, NATIVE_UUID))
    return e.create_plugin_node(path, uid)


def holds(kind, value):
    """What get_parameter of `kind` reads back for `value`: a native runtime keeps the plain value, so its
    normalised reading is exact only to rounding."""
    return pytest.approx(value, abs=1e-6) if kind in NATIVE else value


@pytest.mark.parametrize("kind", ["vst3", "sandboxed vst3"])
@pytest.mark.parametrize("path", PATHS[:3], ids=["control", "queued", "scheduled"])
@pytest.mark.parametrize("value,held", [(1.5, 1.0), (-1.0, 0.0)], ids=["above", "below"])
def test_a_value_outside_the_normalized_range_reaches_both_sides_clamped(misbehaving, kind, path, value, held):
    """The controller clamps a value past [0, 1]; the processor gets the same clamped value, never the raw one (a
    negative latency parameter took the node offline with a latency of four billion frames). What get_parameter
    answers before the block that takes it is the clamped value too (a sandboxed node answered the raw one)."""
    e = ze.AudioEngine()
    try:
        node_id, node = placed(e, misbehaving, misbehaving_uid(LATENCY_CHANGE), True, sandboxed=kind != "vst3")
        assert path(e, node_id, value) is True
        assert e.flush_command_queue()
        if path is not scheduled_edit:  # a scheduled value is placed by the block alone
            assert node.get_parameter(1) == held, "before the block"
        both_sides_hold(e, node, held)
        assert not node.is_offline_placeholder
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap"])
@pytest.mark.parametrize("inserted", [True, False], ids=["on a track", "in no graph"])
def test_with_no_block_to_take_them_every_control_edit_is_taken(misbehaving, kind, inserted):
    """A knob dragged on an engine without a stream, or on a node no graph runs: the ring that carries the edits
    to the processor fills, and the control side takes it instead of refusing the next edit. Every edit returns
    True, and processor, controller and get_parameter agree on the last."""
    e = ze.AudioEngine()
    try:
        path, uid, param = subject(kind, misbehaving)
        node_id, node = placed(e, path, uid, inserted)
        values = [i / 4096 for i in range(1, 2001)]
        assert all(node.set_parameter(param, v) is True for v in values)
        assert node.controller_misses == 0
        plugin_holds(e, node_id, kind, values[-1], inserted)
    finally:
        e.shutdown()
        del e
        gc.collect()


def running_engine(jack_device, tracks=1, before_start=None):
    """An engine whose stream runs on the private JACK server, with `tracks` tracks, after a few callbacks;
    `before_start(e)` sets it up before the stream opens."""
    e = ze.AudioEngine()
    e.initialize()
    e.set_channel_strip_count(tracks)
    e.setup_track_nodes(tracks)
    if before_start:
        before_start(e)
    open_jack_stream(e)
    e.start()
    epoch = e.callback_epoch
    assert wait_for(lambda: e.callback_epoch > epoch + 2)
    return e


WHERE = ["in no graph", "on a muted track", "on a solo-muted track", "on a removed track", "bypassed"]
# A native instrument plays into its track from ahead of the chain: a mute silences its sound, not its blocks.
WHERE_NO_BLOCK_RUNS = [(kind, where) for kind in ["vst3", "clap", "native effect", "native instrument"]
                       for where in WHERE if kind != "native instrument" or "muted" not in where]


@pytest.mark.parametrize("kind,where", WHERE_NO_BLOCK_RUNS)
def test_a_node_no_block_runs_takes_every_control_edit_while_the_stream_runs(misbehaving, jack_device, kind, where):
    """The stream runs, but no block runs a node made and never inserted, nor the inserts of a track the mix does
    not hear, nor those of a track the layout dropped: its ring is taken on the control side instead of refusing
    the edits a block will never take. A bypassed node's blocks play only its dry signal (silence for an
    instrument): its ring is taken with that node alone held off, hosted or native, and the last edit is what it
    plays once the bypass is lifted."""
    path, uid, param = subject(kind, misbehaving)
    made = []
    track = 1 if where == "on a removed track" else 0

    def place(e):
        made.append(make_node(e, kind, path, uid))
        assert made[0]
        if where == "in no graph":
            return
        assert e.cmd_insert_plugin(ze.PluginTarget.Channel, track, 0, made[0])
        if where == "on a muted track":
            e.cmd_set_channel_mute(0, True)
        elif where == "on a solo-muted track":
            e.cmd_set_channel_solo(1, True)
        assert e.flush_command_queue()

    e = running_engine(jack_device, tracks=2, before_start=place)
    try:
        if where == "on a removed track":
            e.set_channel_strip_count(1)
            e.setup_track_nodes(1)
        node_id = made[0]
        node = e.plugin_node(node_id)
        if where == "bypassed":
            # The blocks still reach it (a bypassed insert passes its dry signal), past its crossfade.
            e.cmd_set_plugin_bypass(node_id, True)
            assert wait_for(lambda: node.bypass_mix == 1.0)
        values = [i / 4096 for i in range(1, 2001)]
        refused = [i for i, v in enumerate(values) if node.set_parameter(param, v) is not True]
        assert refused == [] and node.controller_misses == 0, \
            f"{len(refused)} edit(s) refused from edit {refused[:1]}, {node.controller_misses} counted"
        if where == "bypassed":
            e.cmd_set_plugin_bypass(node_id, False)
        assert e.flush_plugin_parameters(node_id)
        assert node.get_parameter(param) == holds(kind, values[-1])
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap"])
def test_a_control_edit_a_full_ring_refuses_while_blocks_run_is_counted_once(misbehaving, jack_device, kind):
    """Blocks run the node, but the graph is held so none takes its ring: past the ring's room an edit is
    refused, and each refusal shows in controller_misses and once in the diagnostics. The blocks then take the
    last accepted edit."""
    e = running_engine(jack_device)
    try:
        path, uid, param = subject(kind, misbehaving)
        node_id = e.create_plugin_node(path, uid)
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        node = e.plugin_node(node_id)
        e.lock_audio_graph()
        try:
            assert e.flush_command_queue_locked()
            node.consume_diagnostics()
            results = [node.set_parameter(param, i / 4096) for i in range(1, 1101)]
        finally:
            e.unlock_audio_graph()
        refused = results.count(False)
        assert refused == 1100 - (1023 if kind == "vst3" else 512)
        assert results.index(False) == 1100 - refused, "only the edits past the ring's room are refused"
        assert node.controller_misses == refused
        diagnostics = node.consume_diagnostics()
        assert f"refused {refused} parameter change(s)" in diagnostics
        assert "refused" not in node.consume_diagnostics()
        last = (1100 - refused) / 4096
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 2)
        assert node.get_parameter(param) == last
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap"])
def test_a_control_edit_made_while_a_block_is_under_way_is_the_value_kept(misbehaving, kind):
    """The block already holds its own change of the parameter at offset 5 when the user's edit comes: the edit
    is the newer and joins the block at that point, not ahead of it, so the processor keeps it as the controller
    and get_parameter do."""
    e = ze.AudioEngine()
    try:
        path, uid, param = subject(kind, misbehaving)
        node_id, node = plugin_on_track_0(e, path, uid)
        assert node._set_parameter_for_audio_thread(param, 0.5, 5) is True
        assert node.set_parameter(param, 0.25) is True
        plugin_holds(e, node_id, kind, 0.25)
    finally:
        e.shutdown()
        del e
        gc.collect()


def listed_burst(count):
    # Many queued values of the one listed parameter before its last: each takes the place of the one before.
    def move(e, node_id):
        for _ in range(count):
            assert e.cmd_set_plugin_parameter(node_id, 3, 0.5)
    move.count = 0
    return move


@pytest.mark.parametrize("before", [listed_burst(599), unlisted(512), unlisted(600), unlisted_control_side(600)],
                         ids=["599 listed", "512 unlisted", "600 unlisted", "600 unlisted control-side"])
def test_clap_a_block_keeps_room_for_the_last_listed_value(before):
    """CLAP: ids the plug-in does not list are refused and counted, and the block keeps one place for each
    listed parameter, so the listed value queued last is the one the plug-in holds however much came first in
    the same block."""
    e = ze.AudioEngine()
    try:
        node_id, node = plugin_on_track_0(e, recorder(), "test.recorder")
        dropped = e.commands_dropped
        before(e, node_id)
        assert queued_edit(e, node_id, 0.25, param=3) is True
        plugin_holds(e, node_id, "clap", 0.25)
        assert e.commands_dropped == dropped
        assert node.controller_misses == before.count, "every refused change is counted"
        assert (f"refused {before.count} parameter change(s)" in node.consume_diagnostics()) == (before.count > 0)
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.fixture(scope="module")
def gain_home(tmp_path_factory):
    return dpf_home("dpf_gain", "Gain", tmp_path_factory)


def saved_subject(kind, misbehaving, gain_home, monkeypatch):
    """(path, uid, parameter) of a plug-in whose saved state holds its parameter values: the framework's gain
    VST3, or the CLAP recorder."""
    if kind == "clap":
        return recorder(), "test.recorder", 3
    monkeypatch.setenv("HOME", str(gain_home))
    (gain,) = [i for i in ze.scan_vst3_plugins() if i.module_path.startswith(str(gain_home))]
    return gain.module_path, gain.uid_string, None


def saved_value(e, kind, path, uid, param, state):
    """The parameter's value as the saved state holds it: the latency VST3 saves the latency its processor took
    (parameter 1 x 1000); the recorder's state is restored into a fresh node and read back."""
    if kind != "clap":
        return int.from_bytes(bytes(state[4:8]), "little") / 1000.0
    fresh = e.plugin_node(e.create_plugin_node(path, uid))
    assert fresh.set_component_state(state)
    return fresh.get_parameter(param)


@pytest.mark.parametrize("edit", [control_edit, queued_edit], ids=["control", "queued and flushed"])
@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
@pytest.mark.parametrize("inserted", [True, False], ids=["on a track", "in no graph"])
def test_a_saved_state_holds_every_edit_made_before_the_save(misbehaving, kind, inserted, edit):
    """An edit still waiting for the block when the state is saved, with no block to take it (a control-side
    edit, or a queued one the control side's flush placed in the next block's list): the save hands it to the
    plug-in first, so the state holds it."""
    e = ze.AudioEngine()
    try:
        path, uid, param = subject(kind, misbehaving)
        node_id, node = placed(e, path, uid, inserted, sandboxed=kind == "sandboxed vst3")
        assert edit(e, node_id, 0.25, param) is True
        assert e.flush_command_queue()
        assert saved_value(e, kind, path, uid, param, node.get_component_state()) == 0.25
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap"])
def test_a_state_saved_while_the_stream_runs_holds_the_edit_made_just_before(misbehaving, gain_home, monkeypatch,
                                                                             jack_device, kind):
    """With the stream running, a save right after an edit waits for the block that takes it: each of twenty
    states saved at once after an edit restores that edit."""
    path, uid, param = saved_subject(kind, misbehaving, gain_home, monkeypatch)
    e = ze.AudioEngine()
    e.initialize()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        node_id = e.create_plugin_node(path, uid)
        assert node_id
        node = e.plugin_node(node_id)
        if param is None:
            (param,) = [i.id for i in map(node.get_parameter_info, range(node.get_parameter_count()))
                        if i.title == "Gain"]
        open_jack_stream(e)
        e.start()
        assert e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        e.lock_audio_graph()
        try:
            assert e.flush_command_queue_locked()
        finally:
            e.unlock_audio_graph()
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 4)
        silenced = e.silence_callback_count
        saved = []
        for i in range(20):
            value = 0.25 if i % 2 == 0 else 0.5
            assert node.set_parameter(param, value) is True
            saved.append((value, node.get_component_state()))
        assert e.silence_callback_count == silenced, "the blocks took the edits: no save held the graph"
        fresh = e.plugin_node(e.create_plugin_node(path, uid))
        for i, (value, state) in enumerate(saved):
            assert fresh.set_component_state(state)
            assert fresh.get_parameter(param) == value, f"save {i}"
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


MANY_PARAMETERS = 13  # the misbehaving plug-in with 10,000 parameters
THROWS = 8  # the misbehaving plug-in whose processor throws, in a call without samples too


def latency_held(state):
    """The latency the latency plug-in's saved state holds (1000 times parameter 1 as its processor took it)."""
    return int.from_bytes(bytes(state[4:8]), "little") if len(state) >= 8 else None


def distinct_values_queued(count):
    """`count` parameters each set once by a queued command, flushed every hundred (a preset applied parameter by
    parameter on a stopped engine): each waits as a point for the next block."""
    def edit(e, node_id):
        for i in range(count):
            assert e.cmd_set_plugin_parameter(node_id, i, 0.25) is not False
            if i % 100 == 99:
                assert e.flush_command_queue()
        return (count - 1, 0.25)
    edit.__name__ = f"{count} distinct parameters queued"
    return edit


def one_value_queued(count, control_first=False):
    def edit(e, node_id):
        if control_first:
            assert e.plugin_node(node_id).set_parameter(0, 0.3)
        for i in range(count):
            assert e.cmd_set_plugin_parameter(node_id, 1, 0.1 + 0.4 * (i + 1) / count) is not False
        return (1, 0.5)
    return edit


def control_sets(count):
    """`count` control-side sets of one parameter with no block between them (a knob dragged while stopped)."""
    def edit(e, node_id):
        node = e.plugin_node(node_id)
        refused = [i for i in range(count) if node.set_parameter(1, 0.1 + 0.4 * (i + 1) / count) is not True]
        assert refused == [], f"{len(refused)} set(s) refused from set {refused[:1]}"
        return (1, 0.5)
    return edit


@pytest.mark.parametrize("kind,edit", [
    (MANY_PARAMETERS, distinct_values_queued(1024)),
    (LATENCY_CHANGE, one_value_queued(1024)),
    (LATENCY_CHANGE, one_value_queued(1023, control_first=True)),
    (LATENCY_CHANGE, control_sets(1100)),
], ids=["1024 parameters queued", "1024 values of one queued", "a control set, then 1023 queued",
        "1100 control sets"])
def test_a_sandboxed_save_hands_over_more_values_than_the_workers_edit_ring_holds(misbehaving, kind, edit):
    """With no block to take them, more values wait for a sandboxed plug-in than its worker's edit ring holds
    between two flushes: the save hands over each parameter's last one, flushing before the ring is full, so the
    state holds them and the plug-in takes the next edit. A control-side set past the ring's room is taken as in
    process, not refused."""
    e = ze.AudioEngine()
    try:
        node_id, node = placed(e, misbehaving, misbehaving_uid(kind), True, sandboxed=True)
        param, value = edit(e, node_id)
        assert e.flush_command_queue()
        state = bytes(node.get_component_state())
        assert state != b"", f"an empty state came back as the save; diagnostics {node.consume_diagnostics()!r}"
        if kind == LATENCY_CHANGE:
            assert latency_held(state) == int(value * 1000), state
        assert node.set_parameter(5000 if kind == MANY_PARAMETERS else 1, 0.75) is True, "the next edit is taken"
        assert node.get_parameter(param) == (value if kind == MANY_PARAMETERS else 0.75)
        assert node.get_component_state() == node.get_component_state(), "a later save is the same state"
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("edit", [control_edit, queued_edit], ids=["control", "queued and flushed"])
def test_a_save_whose_flush_throws_switches_the_plugin_off_and_returns_its_state(misbehaving, edit):
    """A save flushes what waits for the plug-in under the block's guard: one that throws there is switched off
    as its block would be, and the save returns its state; the plug-in's exception never reaches the caller. A
    switched-off plug-in is entered by no flush after that."""
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        node_id = e.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        assert e.flush_command_queue()
        node = e.plugin_node(node_id)
        first = bytes(node.get_component_state())
        assert edit(e, node_id, 0.5, 0) is True
        assert e.flush_command_queue()
        assert bytes(node.get_component_state()) == first
        assert node.is_auto_bypassed, "the flush threw: switched off"
        assert edit(e, node_id, 0.25, 0) is True
        assert e.flush_command_queue()
        assert bytes(node.get_component_state()) == first
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "sandboxed vst3"])
def test_a_queued_value_waiting_for_the_block_is_what_the_parameter_reads(misbehaving, kind):
    """A queued value the control side's flush left for the next block is what get_parameter answers before that
    block, in process and sandboxed alike, and still after it."""
    e = ze.AudioEngine()
    try:
        node_id, node = placed(e, misbehaving, misbehaving_uid(LATENCY_CHANGE), True, sandboxed=kind != "vst3")
        assert e.cmd_set_plugin_parameter(node_id, 1, 0.5) is not False
        assert e.flush_command_queue()
        assert node.get_parameter(1) == 0.5, "before the block"
        e.render_test_block(64)
        assert node.get_parameter(1) == 0.5, "after it"
    finally:
        e.shutdown()
        del e
        gc.collect()


def set_and_save(node):
    assert node.set_parameter(1, 0.5) is True
    assert latency_held(node.get_component_state()) == 500


def sets_past_the_workers_ring(node):
    # The 1,024th has the host flush the worker first, which then reports the latency of what it took (the value
    # every set gives, so no later block reports another).
    assert all(node.set_parameter(1, 0.5) is True for _ in range(1100))


def restored(node):
    state = bytes(node.get_component_state())
    assert node.set_component_state(state[:4] + (500).to_bytes(4, "little") + state[8:])


@pytest.mark.parametrize("kind,query", [("vst3", set_and_save), ("sandboxed vst3", set_and_save),
                                        ("sandboxed vst3", sets_past_the_workers_ring),
                                        ("sandboxed vst3", restored)],
                         ids=["in process, set and save", "sandboxed, set and save", "sandboxed, 1100 sets",
                              "sandboxed, restore"])
def test_a_latency_the_plugin_reports_to_a_control_side_query_is_adopted_by_the_poll(misbehaving, kind, query):
    """The plug-in takes a value (or a state) on the control side and reports the latency that comes with it to
    that query: the latency poll reports the change, and the delay compensation follows the node's new latency
    (it was taken silently, the compensation staying on the old one for good)."""
    e = ze.AudioEngine()
    try:
        node_id, node = placed(e, misbehaving, misbehaving_uid(LATENCY_CHANGE), True, sandboxed=kind != "vst3")
        for _ in range(4):
            e.render_test_block(64)
            e.poll_plugin_latency_changes()
        before = e.max_pipeline_latency_samples
        query(node)
        polls = []
        for _ in range(6):
            e.render_test_block(64)
            polls.append(e.poll_plugin_latency_changes())
        assert (node.latency_samples, e.max_pipeline_latency_samples) == (500, 500), \
            f"compensation {before} before; polls {polls}"
        assert any(polls), polls
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "sandboxed vst3"])
def test_a_bypassed_nodes_latency_follows_what_its_plugin_took(misbehaving, kind):
    """A bypassed plug-in takes a control-side value (in process from its blocks, sandboxed at the latest with a
    save, since its blocks send the worker nothing): the node's latency is the one the plug-in then reports."""
    e = ze.AudioEngine()
    try:
        node_id, node = placed(e, misbehaving, misbehaving_uid(LATENCY_CHANGE), True, sandboxed=kind != "vst3")
        e.cmd_set_plugin_bypass(node_id, True)
        assert e.flush_command_queue()
        blocks = 0
        while node.bypass_mix != 1.0 and blocks < 1000:  # past the crossfade
            e.render_test_block(64)
            blocks += 1
        assert node.bypass_mix == 1.0, f"still crossfading after {blocks} blocks"
        assert node.set_parameter(1, 0.5) is True
        e.render_test_block(64)
        state = node.get_component_state()
        assert latency_held(state) == 500
        e.poll_plugin_latency_changes()
        assert node.latency_samples == 500
    finally:
        e.shutdown()
        del e
        gc.collect()


def automated(e, node_id, seconds=20, param=0):
    """Parameter `param` of the node moved by a scheduled event every 64 frames for `seconds` (ordinary
    automation)."""
    rate = int(JACK_RATE)
    events = []
    for k in range(0, seconds * rate, 64):
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, k, k / rate * 2.0
        ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, param, 0.5 + (k // 64 % 50) / 100
        events.append(ev)
    e.cmd_set_scheduled_events(events)


def placed_beside_two_playing_tracks(e, where, path, uid):
    """Two tracks playing audio files, and the plug-in made on track 0's chain (`where` "in no chain": inserted
    nowhere), track 0 muted "on a muted track" or track 1 soloed "on a solo-muted track". Returns the node."""
    rate = int(JACK_RATE)
    for track in range(2):
        e.create_audio_file_node(np.full((8 * rate, 2), 0.5, np.float32).tobytes(), 2, rate, 0.0, 64.0, 0.0,
                                 1.0, track)
    node_id = e.create_plugin_node(path, uid)
    assert node_id
    if where != "in no chain":
        assert e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
    if where == "on a muted track":
        e.cmd_set_channel_mute(0, True)
    elif where == "on a solo-muted track":
        e.cmd_set_channel_solo(1, True)
    return node_id


@pytest.mark.parametrize("kind,where", [(LATENCY_CHANGE, "on a muted track"),
                                        (LATENCY_CHANGE, "on a solo-muted track"),
                                        (LATENCY_CHANGE, "auto-bypassed"),
                                        (THROWS, "switched off by its throw"),
                                        ("clap", "on a muted track"),
                                        ("clap", "in no chain")])
def test_a_save_never_holds_the_graph_for_the_streams_own_automation(misbehaving, jack_device, kind, where):
    """The stream's blocks automate a plug-in no block processes (its track unheard, the plug-in inserted nowhere
    or switched off): the values they place are theirs, and a save holds the graph for none of them. Each save
    returns the plug-in's state with no hold of the graph (pre-mend every one held it, silencing the whole engine:
    a CLAP plug-in's still after the in-process VST3 was mended)."""
    made = []
    clap = kind == "clap"

    def place(e):
        made.append(placed_beside_two_playing_tracks(e, where, *((recorder(), "test.recorder") if clap
                                                                  else (misbehaving, misbehaving_uid(kind)))))
        automated(e, made[0], param=3 if clap else 0)
        assert e.flush_command_queue()

    e = running_engine(jack_device, tracks=2, before_start=place)
    try:
        node = e.plugin_node(made[0])
        e.cmd_play()
        if where == "auto-bypassed":
            node.force_auto_bypass_for_test()
        if where in ("auto-bypassed", "switched off by its throw"):
            assert wait_for(lambda: node.is_auto_bypassed)
        holds = lambda: e.get_graph_lock_reason_totals().get("plugin_state_restore", {}).get("windows", 0)  # noqa: E731
        before = holds()
        states = []
        for _ in range(8):
            epoch = e.callback_epoch
            assert wait_for(lambda: e.callback_epoch > epoch + 2), "the stream runs blocks that place automation"
            states.append(bytes(node.get_component_state()))
        assert holds() == before, f"{holds() - before} of {len(states)} saves held the graph; windows " \
            f"{[w for w in e.get_graph_lock_windows(0) if w.lock_site == 'get_component_state']}"
        # The recorder's state holds the automated value itself.
        assert all(states) and (clap or len(set(states)) == 1), states
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap"])
@pytest.mark.parametrize("where", ["on a muted track", "on a solo-muted track", "in no chain"])
def test_a_value_set_for_a_plugin_no_block_processes_is_in_every_save(misbehaving, jack_device, kind, where):
    """The user sets a value while the stream plays a plug-in no block processes (its track unheard, or made and
    inserted nowhere): the stream's command pass places it, and the block that passes the plug-in by has it take
    the value. A save while the stream plays, and one after the stream closed, hold it (pre-mend both held the
    old value in process, while get_parameter answered the new one)."""
    path, uid, param = subject(kind, misbehaving)
    made = []

    def place(e):
        made.append(placed_beside_two_playing_tracks(e, where, path, uid))
        assert e.flush_command_queue()

    e = running_engine(jack_device, tracks=2, before_start=place)
    try:
        node_id = made[0]
        node = e.plugin_node(node_id)
        e.cmd_play()
        epoch = e.callback_epoch
        assert e.cmd_set_plugin_parameter(node_id, param, 0.25) is not False
        # The callbacks that take the command from the ring and the one after it.
        assert wait_for(lambda: e.callback_epoch > epoch + 3), "blocks run after the value was queued"
        playing = saved_value(e, kind, path, uid, param, node.get_component_state())
        read = node.get_parameter(param)
        e.stop()
        e.close_stream()
        closed = saved_value(e, kind, path, uid, param, node.get_component_state())
        assert (playing, closed, read) == (0.25, 0.25, 0.25), \
            f"saved while playing {playing}, after the stream closed {closed}; get_parameter {read}"
    finally:
        e.shutdown()
        del e
        gc.collect()


PROCESS_TURNS = 27  # the misbehaving plug-in whose processor counts the calls entered beside another thread's


def short_render(path):
    c = ze.RenderConfig()
    c.output_path, c.end_beat, c.tail_seconds = str(path), 0.25, 0.0
    c.format, c.bit_depth = ze.RenderFormat.WAV, ze.RenderBitDepth.Float32
    return c


@pytest.mark.parametrize("kind", ["vst3", "clap"])
def test_a_save_during_a_render_never_enters_the_plugin_beside_the_render(misbehaving, tmp_path, kind):
    """An autosave of a plug-in while a render runs, with an edit made just before the render began that its
    first block has not yet taken: the render's thread is inside the plug-in's process then, so the save never
    hands the edit over from its own thread. It holds the edit (the render's block took it) or is refused as a
    restore is during a render. Each round: an edit, the render begins, the save; no call of the plug-in's
    processing overlaps another."""
    if kind == "vst3":
        path, uid, param = misbehaving, misbehaving_uid(PROCESS_TURNS), 0
    else:
        path, uid, param = recorder(), "test.recorder", 3
        fixture = ctypes.CDLL(path)
        fixture.fixture_overlaps.restype = ctypes.c_uint64
        overlaps_before = fixture.fixture_overlaps()
        fixture.fixture_linger_us(ctypes.c_uint64(2000))
    e = ze.AudioEngine()
    rounds, saved, refused, missed, done = 12, [], [], [], [0]
    edited, finished, stop = threading.Event(), threading.Event(), threading.Event()
    failures = []
    try:
        node_id = e.create_plugin_node(path, uid)
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, node_id)
        assert e.flush_command_queue()
        node = e.plugin_node(node_id)

        def ui():
            try:
                for i in range(rounds):
                    if i > 0:
                        while not finished.wait(1.0):
                            if stop.is_set():
                                return
                        finished.clear()
                    assert node.set_parameter(param, 0.5), "no render runs between rounds"
                    edited.set()
                    # Edits go on until the first refusal: render i has begun, its first block not yet done.
                    while node.set_parameter(param, 0.25 + 0.5 * (i % 2)) and done[0] == i and not stop.is_set():
                        pass
                    if done[0] != i:
                        missed.append(i)  # the render ended before this thread saw it
                        continue
                    try:
                        saved.append(node.get_component_state())
                    except RuntimeError as refusal:
                        assert "offline render in progress" in str(refusal)
                        refused.append(i)
            except BaseException as failure:  # noqa: B036 (reported by the test's own thread)
                failures.append(failure)
                edited.set()

        thread = threading.Thread(target=ui)
        thread.start()
        try:
            for i in range(rounds):
                assert edited.wait(60), "the edit before the render"
                edited.clear()
                assert not failures, failures
                r = ze.OfflineRenderer(e).render(short_render(tmp_path / f"r{i}.wav"))
                assert r.success, r.error
                done[0] = i + 1
                finished.set()
        finally:
            stop.set()
            thread.join()
        assert not failures, failures
        assert len(saved) + len(refused) + len(missed) == rounds and len(saved) + len(refused) > 0
        if kind == "vst3":
            overlaps = int.from_bytes(bytes(node.get_component_state()[4:8]), "little")
        else:
            overlaps = fixture.fixture_overlaps() - overlaps_before
        assert overlaps == 0, f"{overlaps} calls entered the plug-in while another thread was inside it"
    finally:
        if kind == "clap":
            fixture.fixture_linger_us(ctypes.c_uint64(0))
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("newer", [queued_edit, scheduled_edit], ids=["queued", "scheduled"])
def test_clap_an_older_control_edit_never_overrides_a_newer_block_change(newer):
    """The CLAP instance's control-side values wait in their own ring for the block: a change made in that
    block later is the value the plug-in keeps."""
    e = ze.AudioEngine()
    try:
        node_id, node = plugin_on_track_0(e, recorder(), "test.recorder")
        # Parameter 3 runs from -10 to 10 in whole steps: a quarter and three quarters are exact.
        assert control_edit(e, node_id, 0.25, param=3) is True
        assert newer(e, node_id, 0.75, param=3) is True
        assert e.flush_command_queue()
        for _ in range(3):
            e.render_test_block(64)
        assert node.get_parameter(3) == 0.75
    finally:
        e.shutdown()
        del e
        gc.collect()


# One harmless call of each command producer the module registers, none of which touches the plug-in under test
# (node `n` on track 0): each fills the stopped engine's command ring in the table below. A producer the module
# gains without an entry here fails the table.
OTHER_NODE = 999_999
PRODUCERS = {
    "cmd_play": lambda e, n: e.cmd_play(),
    "cmd_stop": lambda e, n: e.cmd_stop(),
    "cmd_pause": lambda e, n: e.cmd_pause(),
    "cmd_seek": lambda e, n: e.cmd_seek(0.0),
    "cmd_seek_live": lambda e, n: e.cmd_seek_live(0.0),
    "cmd_set_tempo": lambda e, n: e.cmd_set_tempo(120.0),
    "cmd_set_tempo_map": lambda e, n: e.cmd_set_tempo_map([(0.0, 120.0)], [(0.0, 4, 4)]),
    "cmd_set_scheduled_events": lambda e, n: e.cmd_set_scheduled_events([]),
    "cmd_publish_timeline": lambda e, n: e.cmd_publish_timeline([(0.0, 120.0)], [(0.0, 4, 4)], 120.0, []),
    "cmd_set_clip_warp": lambda e, n: e.cmd_set_clip_warp(OTHER_NODE, []),
    "cmd_publish_audio_clip_gates": lambda e, n: e.cmd_publish_audio_clip_gates([]),
    "cmd_set_loop": lambda e, n: e.cmd_set_loop(0.0, 4.0, False),
    "cmd_set_time_signature": lambda e, n: e.cmd_set_time_signature(4, 4),
    "cmd_set_metronome_enabled": lambda e, n: e.cmd_set_metronome_enabled(False),
    "cmd_set_metronome_volume": lambda e, n: e.cmd_set_metronome_volume(0.5),
    "cmd_set_metronome_output_pair": lambda e, n: e.cmd_set_metronome_output_pair(0),
    "cmd_set_metronome_output_channel": lambda e, n: e.cmd_set_metronome_output_channel(-1),
    "cmd_set_channel_gain": lambda e, n: e.cmd_set_channel_gain(1, 0.5),
    "cmd_set_channel_pan": lambda e, n: e.cmd_set_channel_pan(1, 0.0),
    "cmd_set_channel_mute": lambda e, n: e.cmd_set_channel_mute(1, True),
    "cmd_set_channel_solo": lambda e, n: e.cmd_set_channel_solo(1, False),
    "cmd_set_track_audibility": lambda e, n: e.cmd_set_track_audibility([False, False], [False, False], 2),
    "cmd_set_master_gain": lambda e, n: e.cmd_set_master_gain(1.0),
    "cmd_set_master_width_state": lambda e, n: e.cmd_set_master_width_state(True, 1.0, 0.0, 0.0, 0.0, 0),
    "cmd_set_master_width_anchor_slot": lambda e, n: e.cmd_set_master_width_anchor_slot(0),
    "cmd_set_master_output_pair": lambda e, n: e.cmd_set_master_output_pair(0),
    "cmd_set_master_output_channel": lambda e, n: e.cmd_set_master_output_channel(-1),
    "cmd_setup_track_nodes": lambda e, n: e.cmd_setup_track_nodes(2),
    "cmd_ensure_track_sfizz": lambda e, n: e.cmd_ensure_track_sfizz(1, ""),
    "cmd_ensure_preview_sfizz": lambda e, n: e.cmd_ensure_preview_sfizz(),
    "cmd_select_sfz_bank": lambda e, n: e.cmd_select_sfz_bank(""),
    "cmd_load_sfz_bank": lambda e, n: e.cmd_load_sfz_bank("", []),
    "cmd_set_track_effect_sfz": lambda e, n: e.cmd_set_track_effect_sfz(1, ""),
    "cmd_clear_track_effect_sfz": lambda e, n: e.cmd_clear_track_effect_sfz(1),
    "cmd_set_track_space": lambda e, n: e.cmd_set_track_space(1, False, 0.0, 0.0, 0.5, 0.5, 1.0, False, 0.0, 1.0,
                                                               0.5, 2),
    "cmd_set_track_armed": lambda e, n: e.cmd_set_track_armed(1, False),
    "cmd_set_track_monitor": lambda e, n: e.cmd_set_track_monitor(1, 0),
    "cmd_set_punch": lambda e, n: e.cmd_set_punch(0.0, 4.0, False),
    "cmd_create_bus": lambda e, n: e.cmd_create_bus(201),
    "cmd_remove_bus": lambda e, n: e.cmd_remove_bus(202),
    "cmd_set_bus_gain": lambda e, n: e.cmd_set_bus_gain(200, 0.5),
    "cmd_set_bus_pan": lambda e, n: e.cmd_set_bus_pan(200, 0.0),
    "cmd_set_bus_mute": lambda e, n: e.cmd_set_bus_mute(200, True),
    "cmd_set_bus_solo": lambda e, n: e.cmd_set_bus_solo(200, False),
    "cmd_set_bus_send_level": lambda e, n: e.cmd_set_bus_send_level(1, 200, 0.5, False),
    "cmd_set_bus_output_pair": lambda e, n: e.cmd_set_bus_output_pair(200, 0),
    "cmd_set_bus_output_channel": lambda e, n: e.cmd_set_bus_output_channel(200, -1),
    "cmd_set_bus_follow_pan": lambda e, n: e.cmd_set_bus_follow_pan(200, False),
    "cmd_set_bus_sidechain": lambda e, n: e.cmd_set_bus_sidechain(200, ze.SidechainSourceType.ChannelStrip, 1),
    "cmd_set_routing": lambda e, n: e.cmd_set_routing(1, 200, False),
    "cmd_remove_routing": lambda e, n: e.cmd_remove_routing(1, 200, False),
    "cmd_set_sidechain_route": lambda e, n: e.cmd_set_sidechain_route(OTHER_NODE, OTHER_NODE + 1),
    "cmd_set_plugin_output_route": lambda e, n: e.cmd_set_plugin_output_route(OTHER_NODE, OTHER_NODE + 1),
    "cmd_insert_plugin": lambda e, n: e.cmd_insert_plugin(ze.PluginTarget.Channel, 1, 0, OTHER_NODE),
    "cmd_remove_plugin": lambda e, n: e.cmd_remove_plugin(ze.PluginTarget.Channel, 1, 0),
    "cmd_set_plugin_bypass": lambda e, n: e.cmd_set_plugin_bypass(OTHER_NODE, False),
    "cmd_set_plugin_parameter": lambda e, n: e.cmd_set_plugin_parameter(OTHER_NODE, 1, 0.5),
}


def test_every_producer_has_a_row():
    assert sorted(PRODUCERS) == sorted(n for n in vars(ze.AudioEngine) if n.startswith("cmd_"))


@pytest.mark.parametrize("path", [control_edit, queued_edit, after_an_older_control_edit(queued_edit)],
                         ids=["control", "queued", "control then queued"])
@pytest.mark.parametrize("producer", sorted(PRODUCERS))
def test_a_ring_full_of_any_producer_keeps_the_last_value(misbehaving, path, producer):
    """The stopped engine's ring filled by each command producer in turn, before or after the edit: the
    processor, the controller and get_parameter hold the edit all the same."""
    e = ze.AudioEngine()
    try:
        node_id, node = plugin_on_track_0(e, misbehaving, misbehaving_uid(LATENCY_CHANGE), tracks=2)
        dropped = e.commands_dropped
        for when in ("before", "after"):
            if when == "after":
                assert path(e, node_id, 0.75) is True
            for _ in range(300):
                PRODUCERS[producer](e, node_id)
        both_sides_hold(e, node, 0.75)
        assert e.commands_dropped == dropped, "a stopped engine's full ring drops no command"
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", list(NATIVE))
@pytest.mark.parametrize("then", ["bypass lifted", "replaced"])
def test_a_native_device_bypassed_through_a_drag_plays_again_with_every_edit(jack_device, kind, then):
    """A native device on track 0 is bypassed while the stream runs, and a drag past its ring's room is made; then
    its bypass is lifted, or it is replaced by a device restored from its state. The device that plays holds the
    drag's last value, and its blocks run it again: a later edit reaches it with no flush."""
    path, capability, param = subject(kind, None)
    made = []

    def place(e):
        made.append(make_node(e, kind, path, capability))
        assert made[0] and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, made[0])
        assert e.flush_command_queue()

    e = running_engine(jack_device, before_start=place)
    try:
        node_id = made[0]
        node = e.plugin_node(node_id)
        e.bypass_device_node(node_id, True)
        assert wait_for(lambda: node.bypass_mix == 1.0)
        values = [0.1 + 0.8 * (i + 1) / 2500 for i in range(2500)]
        refused = [i for i, v in enumerate(values) if node.set_parameter(param, v) is not True]
        assert refused == [], f"{len(refused)} edit(s) refused from edit {refused[:1]}"
        if then == "bypass lifted":
            e.bypass_device_node(node_id, False)
        else:
            state = node.get_component_state()
            prepared = e.prepare_native_plugin_node(path, capability, NATIVE_UUID)
            assert e.restore_prepared_plugin_state(prepared, state)
            node_id = e.replace_device_node(ze.PluginTarget.Channel, 0, 0, node_id, prepared)
            assert node_id
            node = e.plugin_node(node_id)
        assert not node.is_bypassed
        assert wait_for(lambda: node.bypass_mix == 0.0)
        assert node.get_parameter(param) == holds(kind, values[-1])
        assert node.set_parameter(param, 0.25) is True
        assert wait_for(lambda: node.get_parameter(param) == holds(kind, 0.25)), node.get_parameter(param)
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


WORKER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "engine" / "hosting" / "zendri_sandbox_test_worker"
RATE = 44100
MINUS_60_DB = 0.5e-3  # the 0.5 clip through the gain plug-in at its lowest setting


@pytest.fixture(scope="module")
def gain_bin(tmp_path_factory):
    return build_dpf_plugin("dpf_gain", tmp_path_factory)


def gain_on_master(e, kind, gain_home, gain_bin, monkeypatch):
    """(node id, node, parameter) of the framework's gain plug-in (in process as VST3 or CLAP, or as VST3 in the
    sandbox test worker) on the master over a constant 0.5 clip, after one block."""
    if kind == "clap":
        node_id = e.create_plugin_node(str(gain_bin / "zendri_dpf_gain.clap"), "studio.zendri.test.dpf-gain")
    else:
        monkeypatch.setenv("HOME", str(gain_home))
        (gain,) = [i for i in ze.scan_vst3_plugins() if i.module_path.startswith(str(gain_home))]
        if kind == "vst3":
            node_id = e.create_plugin_node(gain.module_path, gain.uid_string)
        else:
            if not WORKER.is_file():
                pytest.skip("the sandbox test worker is not built")
            node_id = e.create_sandboxed_plugin_node(gain.module_path, "vst3:" + gain.uid_string, str(WORKER),
                                                     "/nowhere")
    assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, node_id)
    e.create_audio_file_node(np.full((2 * RATE, 2), 0.5, np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0)
    assert e.flush_command_queue()
    e.render_test_block(256)
    node = e.plugin_node(node_id)
    # The sandboxed node lists no parameters: the VST3 form's Gain is parameter 1 (0 is its latency).
    (param,) = [i.id for i in map(node.get_parameter_info, range(node.get_parameter_count()))
                if i.title == "Gain"] or [1]
    return node_id, node, param


def queued_and_flushed(e, node_id, node, param):
    assert e.cmd_set_plugin_parameter(node_id, param, 0.0) is True
    assert e.flush_command_queue()


def set_and_flushed(e, node_id, node, param):
    assert node.set_parameter(param, 0.0) is True
    assert e.flush_plugin_parameters(node_id)


@pytest.mark.parametrize("bypass_fx", [False, True], ids=["render", "bypass_fx render"])
@pytest.mark.parametrize("edit", [queued_and_flushed, set_and_flushed], ids=["queued", "set"])
@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
def test_a_flushed_value_waiting_for_the_next_block_survives_a_render(gain_home, gain_bin, monkeypatch, tmp_path,
                                                                      kind, edit, bypass_fx):
    """A value taken by the control side and flushed, with no block since (a flush without samples leaves it to
    the next block for a plug-in that ignores such a call): the plug-in's switch to offline processing, its restart
    for the pass and its switch back each pass through deactivation. The render plays the value (a bypassing one
    plays the clip dry) and afterwards the blocks and get_parameter hold it."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        edit(e, node_id, node, param)
        c = short_render(tmp_path / "gain.wav")
        c.end_beat, c.bypass_fx = 1.0, bypass_fx
        r = ze.OfflineRenderer(e).render(c)
        assert r.success, r.error
        rendered = np.abs(soundfile.read(tmp_path / "gain.wav", dtype="float32")[0][1000:-1000])
        expected = 0.5 if bypass_fx else MINUS_60_DB
        assert rendered.min() == pytest.approx(expected, rel=1e-3) and rendered.max() == pytest.approx(
            expected, rel=1e-3), f"the file plays {rendered.min()}..{rendered.max()}, not {expected}"
        # This plug-in reports a value once a block processed it, which a bypassing render never runs: the
        # value still waits then, and the blocks below take it.
        if not bypass_fx:
            assert node.get_parameter(param) == 0.0
        assert e.cmd_play() and e.flush_command_queue()
        for _ in range(4):
            block = np.abs(np.asarray(e.render_test_block(256)))
        assert block.max() == pytest.approx(MINUS_60_DB, rel=1e-3) and block.min() == pytest.approx(
            MINUS_60_DB, rel=1e-3), f"the blocks after the render play {block.min()}..{block.max()}"
        assert node.get_parameter(param) == 0.0
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "sandboxed vst3"])
def test_a_restore_after_the_flush_still_wins_over_the_value_across_a_render(gain_home, gain_bin, monkeypatch,
                                                                             tmp_path, kind):
    """The value a flush left for the next block is older than a state restored after it: the render's restarts
    carry it along, but never past the restore. The render, the blocks after it and get_parameter hold the state."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        state = node.get_component_state()
        set_and_flushed(e, node_id, node, param)
        assert node.set_component_state(state)
        c = short_render(tmp_path / "gain.wav")
        c.end_beat = 1.0
        r = ze.OfflineRenderer(e).render(c)
        assert r.success, r.error
        rendered = np.abs(soundfile.read(tmp_path / "gain.wav", dtype="float32")[0][1000:-1000])
        assert rendered.min() == pytest.approx(0.5, rel=1e-3) and rendered.max() == pytest.approx(0.5, rel=1e-3)
        assert e.cmd_play() and e.flush_command_queue()
        for _ in range(4):
            block = np.abs(np.asarray(e.render_test_block(256)))
        assert block.min() == pytest.approx(0.5, rel=1e-3) and block.max() == pytest.approx(0.5, rel=1e-3)
        assert node.get_parameter(param) == pytest.approx(60.0 / 72.0)  # 0 dB
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
def test_a_value_the_render_moved_is_back_in_the_plugin_when_the_render_ends(gain_home, gain_bin, monkeypatch,
                                                                             tmp_path, kind):
    """The render's automation takes the gain down; with no block run since, the plug-in (in process or in its
    worker) answers the value it had before, a state it saves holds that value, and the blocks play it."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        before, state = node.get_parameter(param), node.get_component_state()
        assert before > 0.5
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, 0, 0.0
        ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, param, 0.0
        e.cmd_set_scheduled_events([ev])
        assert e.flush_command_queue()
        c = short_render(tmp_path / "gain.wav")
        c.end_beat = 1.0
        r = ze.OfflineRenderer(e).render(c)
        assert r.success, r.error
        assert node.get_parameter(param) == pytest.approx(before), "the value after the render"
        assert node.get_component_state() == state, "the state saved after the render is the render's"
        e.cmd_set_scheduled_events([])
        assert e.cmd_play() and e.flush_command_queue()
        for _ in range(4):
            block = np.abs(np.asarray(e.render_test_block(256)))
        assert block.min() == pytest.approx(0.5, rel=1e-3) and block.max() == pytest.approx(0.5, rel=1e-3), \
            f"the blocks after the render play {block.min()}..{block.max()}"
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("path", [queued_edit, scheduled_edit], ids=["queued", "scheduled"])
def test_the_latency_poll_adopts_what_a_block_side_value_implies_without_a_read(misbehaving, path):
    """A value the blocks took (never read back since) announces its latency to the host's poll alone."""
    e = ze.AudioEngine()
    try:
        node_id, node = plugin_on_track_0(e, misbehaving, misbehaving_uid(LATENCY_CHANGE))
        assert path(e, node_id, 0.5) is True
        assert e.flush_command_queue()
        polls = []
        for _ in range(3):
            e.render_test_block(64)
            polls.append(e.poll_plugin_latency_changes())
        assert (node.latency_samples, True in polls) == (500, True), polls
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
def test_ids_the_plugin_never_listed_never_push_a_listed_value_out_of_the_block(gain_home, gain_bin, monkeypatch,
                                                                                 kind):
    """More changes of unlisted ids than one block carries to a sandbox worker, then the listed value, all for the
    same block: the listed value plays; each unlisted change is refused, counted and reported."""
    unlisted_count = 1030
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        e.cmd_play()
        assert e.flush_command_queue()
        for i in range(unlisted_count):
            assert e.cmd_set_plugin_parameter(node_id, 1_000_000 + i, 0.5)
        assert e.cmd_set_plugin_parameter(node_id, param, 0.0)
        assert e.flush_command_queue()
        for _ in range(4):
            block = np.abs(np.asarray(e.render_test_block(256)))
        seen = (node.get_parameter(param), float(block.max()), node.controller_misses)
        assert seen == (pytest.approx(0.0, abs=1e-6), pytest.approx(0.0, abs=0.01), unlisted_count), seen
        assert f"refused {unlisted_count} parameter change(s)" in node.consume_diagnostics()
    finally:
        e.shutdown()
        del e
        gc.collect()


def control_move(e, node_id, node, param, earlier):
    assert node.set_parameter(param, 0.9) is True
    return 0.9


def state_restore(e, node_id, node, param, earlier):
    before = node.get_parameter(param)
    assert node.set_component_state(node.get_component_state())
    return before


def earlier_state_restore(e, node_id, node, param, earlier):
    """The state saved before the value was queued."""
    value, state = earlier
    assert node.set_component_state(state)
    return value


@pytest.mark.parametrize("flushed,newer", [(False, control_move), (True, control_move), (False, state_restore),
                                           (True, earlier_state_restore)],
                         ids=["waiting, control move", "flushed without a block, control move",
                              "waiting, state restore", "flushed without a block, restore of an earlier state"])
@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
def test_a_queued_value_never_lands_after_a_newer_control_move_or_restore(gain_home, gain_bin, monkeypatch, kind,
                                                                         flushed, newer):
    """A value queued in the command ring, then (before any block takes it) a control-side move of the same
    parameter or a restore of the plug-in's state: the newer host action is what the plug-in keeps."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        earlier = (node.get_parameter(param), node.get_component_state())
        assert e.cmd_set_plugin_parameter(node_id, param, 0.0)
        if flushed:
            assert e.flush_command_queue()
        kept = newer(e, node_id, node, param, earlier)
        assert e.flush_command_queue()
        e.cmd_play()
        assert e.flush_command_queue()
        for _ in range(4):
            block = np.abs(np.asarray(e.render_test_block(256)))
        seen = (node.get_parameter(param), float(block.min()))
        assert seen[0] == pytest.approx(kept, abs=1e-6) and seen[1] > 0.01, seen
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("kind", ["vst3", "sandboxed vst3"])
def test_a_restore_the_plugin_refuses_leaves_a_queued_value_to_land(gain_home, gain_bin, monkeypatch, kind):
    """A value queued in the command ring, then a state the plug-in refuses: nothing newer reached the plug-in,
    so the queued value is the one it keeps."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        assert e.cmd_set_plugin_parameter(node_id, param, 0.25)
        assert node.set_component_state(b"\x01not a state") is False
        assert e.flush_command_queue()
        for _ in range(4):
            e.render_test_block(256)
        assert node.get_parameter(param) == pytest.approx(0.25, abs=1e-6)
    finally:
        e.shutdown()
        del e
        gc.collect()


def test_a_control_edit_the_full_ring_refuses_leaves_a_queued_value_to_land(misbehaving, jack_device):
    """A value queued for a parameter, then a control-side edit of it that the plug-in's full edit ring refuses:
    the refused edit is no move, so the queued value lands."""
    e = running_engine(jack_device)
    try:
        path, uid, param = subject("vst3", misbehaving)
        node_id = e.create_plugin_node(path, uid)
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        node = e.plugin_node(node_id)
        (other,) = [i for i in (node.get_parameter_info(r).id for r in range(node.get_parameter_count()))
                    if i != param][:1]
        e.lock_audio_graph()
        try:
            assert e.flush_command_queue_locked()
            assert e.cmd_set_plugin_parameter(node_id, param, 0.75)
            fills = [node.set_parameter(other, (k % 100) / 100) for k in range(1100)]
            refused = node.set_parameter(param, 0.25)
        finally:
            e.unlock_audio_graph()
        assert (False in fills, refused) == (True, False)
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 4)
        assert node.get_parameter(param) == pytest.approx(0.75, abs=1e-6)
        e.stop()
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("automated", [True, False], ids=["automated by the render", "not automated"])
@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3"])
def test_a_value_queued_during_a_render_lands_after_the_render_puts_its_own_values_back(
        gain_home, gain_bin, monkeypatch, tmp_path, kind, automated):
    """The render puts back what its automation moved: that restores what was there and is no move of the user's,
    so a value the user queued during the render (from its progress callback) lands after it."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        assert node.set_parameter(param, 0.9) is True
        if automated:
            ev = ze.ScheduledEvent()
            ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, 0, 0.0
            ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, param, 0.1
            e.cmd_set_scheduled_events([ev])
        assert e.flush_command_queue()
        asked = []

        def progress(_):
            if not asked:
                asked.append(e.cmd_set_plugin_parameter(node_id, param, 0.25))
            return True

        c = short_render(tmp_path / "gain.wav")
        c.end_beat = 1.0
        r = ze.OfflineRenderer(e).render(c, progress)
        assert r.success and asked == [True], (r.error, asked)
        assert e.flush_command_queue()
        for _ in range(4):
            e.render_test_block(256)
        assert node.get_parameter(param) == pytest.approx(0.25, abs=1e-5)
    finally:
        e.shutdown()
        del e
        gc.collect()


def gain_or_native_on_master(e, kind, gain_home, gain_bin, monkeypatch):
    """As gain_on_master, or our own effect runtime (its parameter 10) on the master for "native effect"."""
    if kind not in NATIVE:
        return gain_on_master(e, kind, gain_home, gain_bin, monkeypatch)
    path, uid, param = NATIVE[kind]
    if not path:
        pytest.skip(f"the {kind} runtime is not built")
    node_id = make_node(e, kind, path, uid)
    assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, node_id)
    e.create_audio_file_node(np.full((2 * RATE, 2), 0.5, np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0)
    assert e.flush_command_queue()
    e.render_test_block(256)
    return node_id, e.plugin_node(node_id), param


def gain_at_09_on_master(e, kind, gain_home, gain_bin, monkeypatch):
    """The gain (or the native effect) on the master, its parameter at 0.9 after a block."""
    node_id, node, param = gain_or_native_on_master(e, kind, gain_home, gain_bin, monkeypatch)
    assert node.set_parameter(param, 0.9) is True
    assert e.flush_command_queue()
    e.render_test_block(256)
    return node_id, node, param


def assert_what_stood_before_stands(e, node, param, kind, before):
    """After a few blocks the parameter holds 0.25 where `before` gave it, else the 0.9 it had."""
    assert e.flush_command_queue()
    for _ in range(4):
        e.render_test_block(256)
    expected = 0.9 if before is nothing_before else 0.25
    assert node.get_parameter(param) == pytest.approx(expected, abs=1e-5), (kind, before.__name__)


def queued_before(e, node_id, node, param, value):
    assert e.cmd_set_plugin_parameter(node_id, param, value)


def set_before(e, node_id, node, param, value):
    assert node.set_parameter(param, value) is True


def nothing_before(e, node_id, node, param, value):
    pass


BEFORE = [queued_before, set_before, nothing_before]
BEFORE_IDS = ["value queued before", "value set before", "nothing before"]


@pytest.mark.parametrize("before", BEFORE, ids=BEFORE_IDS)
@pytest.mark.parametrize("kind", ["vst3", "clap", "sandboxed vst3", "native effect"])
def test_a_value_waiting_for_a_block_when_a_render_begins_stands_after_the_render(
        gain_home, gain_bin, monkeypatch, tmp_path, kind, before):
    """A value queued or set just before a render, with no block since (a VST3 plug-in shows it only after one),
    for a parameter the render's automation moves: the render puts back what stood before it, that value."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_at_09_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, 0, 0.0
        ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, param, 0.1
        e.cmd_set_scheduled_events([ev])
        assert e.flush_command_queue()
        before(e, node_id, node, param, 0.25)
        c = short_render(tmp_path / "gain.wav")
        c.end_beat = 1.0
        r = ze.OfflineRenderer(e).render(c, lambda _: True)
        assert r.success, r.error
        assert_what_stood_before_stands(e, node, param, kind, before)
    finally:
        e.shutdown()
        del e
        gc.collect()


THROWS = 8  # the misbehaving effect that throws from process


@pytest.mark.parametrize("before", BEFORE, ids=BEFORE_IDS)
@pytest.mark.parametrize("kind", ["vst3", "clap", "native effect"])
def test_a_failed_sidechain_transaction_leaves_a_queued_value_to_land(gain_home, gain_bin, monkeypatch, misbehaving,
                                                                      kind, before):
    """A value queued or set for a parameter with no block since (a VST3 plug-in shows it only after one), then a
    sidechain transaction that edits it and fails afterwards (another node's values stay pending: a plug-in that
    throws from process). The engine undoes its edit, which is no move of the user's: the value from before the
    transaction stands after it, the one that waited for a block or, with none, the one the plug-in held."""
    e = ze.AudioEngine()
    try:
        node_id, node, param = gain_at_09_on_master(e, kind, gain_home, gain_bin, monkeypatch)
        thrower = e.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
        assert thrower
        before(e, node_id, node, param, 0.25)
        with pytest.raises(Exception, match="Sidechain parameters remain pending"):
            e.apply_device_sidechains([], [(node_id, param, 0.5), (thrower, 0, 0.5)])
        assert_what_stood_before_stands(e, node, param, kind, before)
    finally:
        e.shutdown()
        del e
        gc.collect()


@pytest.mark.parametrize("param,value,held", [(3, 0.1, 0.1), (9, 0.4249999999, 0.42)],
                         ids=["plain -10..10", "whole 0..100"])
def test_a_failed_sidechain_transaction_gives_back_the_exact_value_that_waited(misbehaving, param, value, held):
    """The CLAP recorder keeps its values as doubles and answers them exactly; parameter 9 keeps whole numbers
    (0.4249999999 is 42, read 0.42; a hair more would be 43). A value set with no block since waits for one; a sidechain
    transaction that edits it and fails gives it back exactly, not rounded on the way."""
    e = ze.AudioEngine()
    try:
        node_id = e.create_plugin_node(recorder(), "test.recorder")
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, node_id)
        assert e.flush_command_queue()
        e.render_test_block(256)
        node = e.plugin_node(node_id)
        assert node.set_parameter(param, value) is True
        thrower = e.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
        assert thrower
        with pytest.raises(Exception, match="Sidechain parameters remain pending"):
            e.apply_device_sidechains([], [(node_id, param, 0.5), (thrower, 0, 0.5)])
        assert e.flush_command_queue()
        for _ in range(4):
            e.render_test_block(256)
        assert node.get_parameter(param) == pytest.approx(held, rel=0, abs=1e-12), value
    finally:
        e.shutdown()
        del e
        gc.collect()
