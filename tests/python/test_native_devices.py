"""Controller links and native device leases from Python: the records, the
engine members that install links and drain their notices, and the native
synth runtime (built here, loaded by path) driven through its editor members."""
import array
import gc
import os
import pathlib
import threading

import pytest

import zendri_engine as ze
from engine_test_support import JACK_RATE, engine, jack_device, wait_for  # noqa: F401 (fixtures)

UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"


def _built(name):
    build = os.environ.get("ZENDRI_BUILD_DIR")
    if not build:
        return None
    found = sorted(pathlib.Path(build).glob(f"**/{name}"))
    return str(found[0]) if found else None


SYNTH = _built("libzendri_synth.so")
EDITOR = _built("libzendri_test_synth_editor.so")
LIMITER = _built("libzendri_test_limiter.so")
needs_synth = pytest.mark.skipif(not SYNTH, reason="libzendri_synth.so is not built")


@pytest.fixture
def synth(engine):
    if not SYNTH:
        pytest.skip("libzendri_synth.so is not built")
    prepared = engine.prepare_native_plugin_node(SYNTH, "studio.zendri.synth", UUID)
    node_id = engine.publish_prepared_plugin_node(prepared)
    assert node_id != 0
    return node_id


def test_controller_link_record():
    link = ze.ControllerLink()
    assert (link.source_id, link.node_id, link.parameter_id) == (0, 0, 0)
    assert (link.protocol, link.group, link.channel, link.index, link.mode) == (1, 0, 0, 16, 0)
    assert (link.minimum, link.maximum, link.step) == (0.0, 1.0, 1 / 127)
    assert (link.invert, link.pickup, link.hold, link.override_performance) == (False, True, False, False)
    link.source_id = 2**64 - 1
    assert link.source_id == 2**64 - 1
    for field in ("source_id", "node_id", "index"):
        with pytest.raises(TypeError):
            setattr(link, field, -1)
    with pytest.raises(TypeError):
        link.node_id = 2**32


def test_links_are_validated_before_anything_changes(engine):
    with pytest.raises(ValueError, match="^At most 64 controller links are supported$"):
        engine.set_controller_links([ze.ControllerLink() for _ in range(65)])
    with pytest.raises(ValueError, match="^Invalid or reserved controller link$"):
        engine.set_controller_links([ze.ControllerLink()])  # source 0
    link = ze.ControllerLink()
    link.source_id = 5
    link.node_id = 4242
    with pytest.raises(ValueError, match="^Controller target is unavailable$"):
        engine.set_controller_links([link])
    with pytest.raises(TypeError):
        engine.set_controller_links([link, 3])
    engine.set_controller_links([])
    assert engine.drain_controller_notices() == []
    assert engine.drain_controller_notices() == []
    assert engine.controller_link_failures == 0
    engine.listen_controller(enabled=True)
    numpy = pytest.importorskip("numpy")
    engine.listen_controller(enabled=numpy.bool_(False), override_performance=numpy.bool_(True))


def test_registration_order():
    names = list(vars(ze))
    links = names.index("ControllerLink")
    assert names.index("StageSync") < links < names.index("NativeEditorLease") < names.index("NativeEffectLease")
    members = list(vars(ze.AudioEngine))
    order = ["set_controller_links", "listen_controller", "controller_link_failures", "drain_controller_notices",
             "native_runtime_status", "attach_native_editor", "native_editor_note", "native_editor_panic",
             "submit_native_pattern", "snapshot_native_patch", "submit_native_patch", "attach_native_effect"]
    assert [members.index(n) for n in order] == sorted(members.index(n) for n in order)
    with pytest.raises(TypeError):
        ze.NativeEditorLease()


@needs_synth
def test_native_runtime_members(engine, synth):
    status = engine.native_runtime_status(synth)
    assert list(status) == ["generation", "pattern_revision", "parameters_pending", "activity", "failures"]
    assert type(status["parameters_pending"]) is int
    assert status["failures"] == 0
    with pytest.raises(RuntimeError, match="^Native device is unavailable$"):
        engine.native_runtime_status(999)
    with pytest.raises(RuntimeError, match="^Native effect is unavailable$"):
        engine.attach_native_effect(synth)
    with pytest.raises(RuntimeError, match="^Editor audition is unavailable$"):
        engine.native_editor_note(synth, 128, True, 1)
    engine.native_editor_panic(synth)

    patch = engine.snapshot_native_patch(synth)
    assert isinstance(patch, bytes) and patch
    generation = engine.submit_native_patch(synth, patch)
    assert generation == engine.native_runtime_status(synth)["generation"]
    with pytest.raises(RuntimeError, match="^Native sound edit was rejected$"):
        engine.submit_native_patch(synth, b"not a patch")

    steps = [(1, 0, 100, 0.5)] * 16
    for wrong in (steps[:15], steps + [steps[0]]):
        with pytest.raises(RuntimeError, match="^Pattern requires 16 steps$"):
            engine.submit_native_pattern(synth, wrong, generation)
    with pytest.raises(TypeError):
        engine.submit_native_pattern(synth, steps, -1)
    revision = engine.submit_native_pattern(synth, steps, generation)
    assert revision == engine.native_runtime_status(synth)["pattern_revision"]
    with pytest.raises(RuntimeError, match="^Pattern edit was rejected or replaced by a newer sound$"):
        engine.submit_native_pattern(synth, steps, generation + 100)

    assert engine.native_voice_snapshots(synth) == []
    assert engine.snapshot_native_plugin_node(synth)
    with pytest.raises(RuntimeError, match="^native device is unavailable$"):
        engine.snapshot_native_plugin_node(4242)


@needs_synth
def test_links_on_a_native_parameter(engine, synth):
    node = engine.plugin_node(synth)
    parameter = next(node.get_parameter_info(i) for i in range(node.get_parameter_count())
                     if node.get_parameter_info(i).flags & 1)
    link = ze.ControllerLink()
    link.source_id = 77
    link.node_id = synth
    link.parameter_id = parameter.id
    link.index = 7
    with pytest.raises(ValueError, match="^Invalid or reserved controller link$"):
        engine.set_controller_links([link])
    link.override_performance = True
    engine.set_controller_links([link])
    twin = ze.ControllerLink()
    twin.source_id = 78
    twin.node_id = synth
    twin.parameter_id = parameter.id
    with pytest.raises(ValueError, match="^Controller link conflict$"):
        engine.set_controller_links([link, twin])
    engine.set_controller_links([link])  # the same list again: nothing changes
    engine.set_controller_links([])


@pytest.mark.skipif(not (SYNTH and EDITOR), reason="the synth runtime or the editor test bridge is not built")
def test_editor_lease_and_its_node_stay_while_the_editor_is_attached(engine, synth):
    lease = engine.attach_native_editor(synth, EDITOR)
    assert lease.library == EDITOR
    assert lease.handle != 0
    assert engine.attach_native_editor(synth, EDITOR).handle == lease.handle
    with pytest.raises(RuntimeError, match="^Device already has a different editor adapter$"):
        engine.attach_native_editor(synth, SYNTH)
    assert engine.native_editor_note(synth, 60, True, 9) > 0
    with pytest.raises(RuntimeError, match="^Editor audition is unavailable$"):
        engine.native_editor_note(synth, 60, True, 0)
    generation, changes, activity = lease.status
    assert generation == engine.native_runtime_status(synth)["generation"]
    # An attached editor channel is an open editor: its node is not destroyed under it.
    with pytest.raises(RuntimeError, match="^Close the native editor on the GUI thread before destroying its plugin$"):
        engine.destroy_plugin_node(synth)
    gc.collect()
    assert len(lease.status) == 3
    assert lease.library == EDITOR
    assert engine.native_runtime_status(synth)["generation"] == generation


@pytest.mark.skipif(not LIMITER, reason="the limiter test runtime is not built")
def test_effect_lease(engine):
    prepared = engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", UUID)
    node_id = engine.publish_prepared_plugin_node(prepared)
    lease = engine.attach_native_effect(node_id)
    assert lease.library == LIMITER
    assert lease.status == (False, 0, 1)
    with pytest.raises(RuntimeError, match="^native effect identity mismatch$"):
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", "not-a-uuid")
    engine.destroy_plugin_node(node_id)
    assert lease.status == (False, 0, 1)


DEVICES = {"synth": (SYNTH, "studio.zendri.synth", 1), "limiter": (LIMITER, "studio.zendri.limiter", 10)}


def native_on_track_0(engine, device):
    """(node, library, capability, parameter) of the native `device` on track 0 of a stopped engine, after one
    block."""
    library, capability, param = DEVICES[device]
    if not library:
        pytest.skip(f"the {device} runtime is not built")
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    node_id = engine.publish_prepared_plugin_node(engine.prepare_native_plugin_node(library, capability, UUID))
    assert engine.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id) and engine.flush_command_queue()
    engine.render_test_block(64)
    return engine.plugin_node(node_id), library, capability, param


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("edits", [1, 1024, 1025, 1100])
def test_a_knob_dragged_on_a_stopped_engine_keeps_every_value(engine, device, edits):
    """A knob of a native device on a track, dragged on an engine without a stream: more edits than the runtime's
    change ring holds come before any block. No block will take the ring, so the control side hands it over as it
    fills: every edit returns True, nothing is counted as lost, and after the blocks the device holds the last."""
    node, _, _, param = native_on_track_0(engine, device)
    node.consume_diagnostics()
    values = [0.1 + 0.8 * (i + 1) / edits for i in range(edits)]
    assert all(node.set_parameter(param, v) for v in values)
    for _ in range(3):
        engine.render_test_block(64)
    assert node.get_parameter(param) == pytest.approx(0.9, abs=1e-6)
    assert node.consume_diagnostics() == ""


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("blocks", [0, 1], ids=["edit waiting", "edit taken"])
def test_a_native_node_saves_its_state_on_a_stopped_engine(engine, device, blocks):
    """A native device's own save on an engine without a stream: no block will answer the runtime's snapshot, so
    the save drives the runtime itself, as the engine's snapshot member does. The state holds the last edit,
    whether a block took it or it still waits."""
    node, library, capability, param = native_on_track_0(engine, device)
    assert node.set_parameter(param, 0.25)
    for _ in range(blocks):
        engine.render_test_block(64)
    state = node.get_component_state()
    assert state
    fresh = engine.plugin_node(engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(library, capability, UUID)))
    assert fresh.set_component_state(state)
    assert fresh.get_parameter(param) == pytest.approx(0.25, abs=1e-6)


def render_config(tmp_path, beats):
    config = ze.RenderConfig()
    config.output_path = str(tmp_path / "mix.wav")
    config.end_beat = beats
    config.tail_seconds = 0.0
    return config


@pytest.mark.parametrize("device", DEVICES)
def test_a_native_save_from_the_renders_own_callback_is_refused(engine, device, tmp_path):
    """No block runs while the render's progress callback does, so a native device's save there cannot be answered:
    it is refused as an edit is there, never an empty state."""
    node, _, _, _ = native_on_track_0(engine, device)
    outcomes = []

    def progress(*_):
        if not outcomes:
            try:
                outcomes.append(len(node.get_component_state()))
            except RuntimeError as refused:
                outcomes.append(str(refused))
        return True

    assert ze.OfflineRenderer(engine).render(render_config(tmp_path, 2.0), progress).success
    assert len(outcomes) == 1 and "called from an offline render's callback" in str(outcomes[0]), outcomes
    assert node.get_component_state()  # after the render, the save gives the state


def save_beside_a_waiting_render(engine, node, tmp_path):
    """(render result, saved bytes or the refusal's text) of a save of `node` made here while a render of 4 beats on
    another thread waits in its first progress callback."""
    in_callback, saved = threading.Event(), threading.Event()
    results = {}

    def progress(*_):
        in_callback.set()
        saved.wait(60)
        return True

    def render():
        results["render"] = ze.OfflineRenderer(engine).render(render_config(tmp_path, 4.0), progress)

    renderer = threading.Thread(target=render)
    renderer.start()
    try:
        assert in_callback.wait(60)
        try:
            results["save"] = node.get_component_state()
        except RuntimeError as refused:
            results["save"] = str(refused)
    finally:
        saved.set()
        renderer.join()
    return results["render"], results["save"]


@pytest.mark.parametrize("where", ["muted track", "never inserted"])
@pytest.mark.parametrize("saved_before", [False, True], ids=["first save", "earlier save"])
def test_a_native_save_beside_a_render_that_does_not_play_it_is_refused_not_empty_or_stale(
        engine, where, saved_before, tmp_path):
    """A render runs on one thread, held in its progress callback; a native limiter the render does not play is saved
    on another. No block of the render answers the save: it is refused with the render's reason, never an empty state
    or the one from before the last edit reported as the save."""
    if not LIMITER:
        pytest.skip("the limiter runtime is not built")
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    node_id = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", UUID))
    if where == "muted track":
        assert engine.cmd_insert_plugin(ze.PluginTarget.Channel, 1, 0, node_id) and engine.flush_command_queue()
        assert engine.cmd_set_channel_mute(1, True) is not False and engine.flush_command_queue()
    node = engine.plugin_node(node_id)
    engine.render_test_block(64)
    if saved_before:
        assert node.get_component_state()
    assert node.set_parameter(10, 0.25)
    engine.render_test_block(64)
    render, save = save_beside_a_waiting_render(engine, node, tmp_path)
    assert render.success
    assert isinstance(save, str) and "offline render in progress" in save, save
    state = node.get_component_state()
    fresh = engine.plugin_node(engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", UUID)))
    assert fresh.set_component_state(state)
    assert fresh.get_parameter(10) == pytest.approx(0.25, abs=1e-6)


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("where", ["never inserted", "muted track", "played track"])
@pytest.mark.parametrize("then", ["restore", "new rate"])
def test_a_save_refused_beside_a_render_leaves_restores_and_changes_of_rate_working(
        engine, device, where, then, tmp_path):
    """A save refused beside a render leaves the runtime's snapshot request behind, answered by no block or by one of
    the render's. A restore, or a change of rate, after the render owns the runtime with blocks held off and takes
    it: the restore applies the saved value, and the device comes back active at the new rate with its whole state,
    not as a dry passthrough that no save can read."""
    library, capability, param = DEVICES[device]
    if not library:
        pytest.skip(f"the {device} runtime is not built")
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    sound = array.array("f", [0.25]) * (2 * 44100 * 4)
    engine.create_audio_file_node(sound.tobytes(), 2, 44100, 0.0, 120.0, 0.0, 1.0, 0)
    node_id = engine.publish_prepared_plugin_node(engine.prepare_native_plugin_node(library, capability, UUID))
    if where != "never inserted":
        track = 0 if where == "played track" else 1
        assert engine.cmd_insert_plugin(ze.PluginTarget.Channel, track, 0, node_id) and engine.flush_command_queue()
    if where == "muted track":
        assert engine.cmd_set_channel_mute(1, True) is not False and engine.flush_command_queue()
    node = engine.plugin_node(node_id)
    engine.render_test_block(64)
    assert node.set_parameter(param, 0.25)
    good = node.get_component_state()
    assert node.set_parameter(param, 0.75)
    engine.render_test_block(64)
    render, save = save_beside_a_waiting_render(engine, node, tmp_path)
    assert render.success
    assert isinstance(save, str) and "offline render in progress" in save, save
    if then == "restore":
        assert node.set_component_state(good)
        assert node.get_parameter(param) == pytest.approx(0.25, abs=1e-6)
        return
    assert engine.reconfigure_processing(48000.0, 256)
    state = node.get_component_state()
    fresh = engine.plugin_node(engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(library, capability, UUID)))
    assert fresh.set_component_state(state)
    assert fresh.get_parameter(param) == pytest.approx(0.75, abs=1e-6)


def test_a_native_effect_on_a_muted_track_saves_and_takes_every_edit_while_the_stream_plays(jack_device):
    """A muted track's chain runs none of its inserts, so no block of the playing stream answers its native limiter's
    save or takes its edits. Its saves are driven with the graph held, every edit of a drag is taken, and saves stay
    answered (never busy) once the track is heard again."""
    if not LIMITER:
        pytest.skip("the limiter runtime is not built")
    e = ze.AudioEngine()
    e.initialize()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    node_id = e.publish_prepared_plugin_node(e.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", UUID))
    assert e.cmd_insert_plugin(ze.PluginTarget.Channel, 1, 0, node_id) and e.flush_command_queue()
    node = e.plugin_node(node_id)

    def blocks_played(count):
        start = e.get_audio_stats().callback_count
        assert wait_for(lambda: e.get_audio_stats().callback_count >= start + count)

    def restored(state):
        fresh = e.plugin_node(e.publish_prepared_plugin_node(
            e.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", UUID)))
        assert fresh.set_component_state(state)
        return fresh.get_parameter(10)

    e.open_stream(device_index=jack_device, sample_rate=JACK_RATE, frames_per_buffer=256)
    try:
        e.start()
        blocks_played(4)
        assert node.get_component_state()  # heard: a block answers
        e.cmd_set_channel_mute(1, True)
        e.flush_command_queue()
        blocks_played(200)  # past the mute's fade: the chain runs no insert now
        for value in (0.3, 0.6):
            assert node.set_parameter(10, value)
            assert restored(node.get_component_state()) == pytest.approx(value, abs=1e-6)
        assert len(e.snapshot_native_plugin_node(node_id)) == 48
        # No block takes the ring there, so the control side takes it: no edit of a drag past its room is refused.
        values = [0.1 + 0.8 * (i + 1) / 1100 for i in range(1100)]
        assert all(node.set_parameter(10, v) for v in values)
        assert node.controller_misses == 0
        assert restored(node.get_component_state()) == pytest.approx(values[-1], abs=1e-6)
        e.cmd_set_channel_mute(1, False)
        e.flush_command_queue()
        blocks_played(4)
        assert node.set_parameter(10, 0.4)
        assert restored(node.get_component_state()) == pytest.approx(0.4, abs=1e-6)
    finally:
        e.stop()
        e.shutdown()


@pytest.mark.parametrize("device", DEVICES)
def test_a_track_mute_flipped_beside_looping_saves_of_its_native_device_is_never_starved(jack_device, device):
    """One thread saves a native device on a track over and over while the stream plays; another flips the track's
    mute as fast as it can. A save holds the engine's control side until a block (or one driven with the graph
    held, while the track is muted) answers it, and the saver asks again at once: each mute still gets its turn
    behind the save under way, rather than waiting until the saver stops. Counted in saves, a mute call also
    includes the interpreter lock's turns between the two threads, which a loaded machine stretches: the bound is
    far below the whole run, not a few saves."""
    library, capability, param = DEVICES[device]
    if not library:
        pytest.skip(f"the {device} runtime is not built")
    e = ze.AudioEngine()
    e.initialize()
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1)
    node_id = e.publish_prepared_plugin_node(e.prepare_native_plugin_node(library, capability, UUID))
    assert e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id) and e.flush_command_queue()
    node = e.plugin_node(node_id)
    total_saves = 600
    saving, saved_all = threading.Event(), threading.Event()
    saves, failures, spans = [0], [], []

    def saver():
        try:
            while saves[0] < total_saves:
                assert node.get_component_state()
                saves[0] += 1
                saving.set()
        except BaseException as error:  # noqa: BLE001 (reported below)
            failures.append(error)
        finally:
            saved_all.set()
            saving.set()

    def muter():
        try:
            assert saving.wait(60)
            flip = True
            while not saved_all.is_set():
                before = saves[0]
                # Faster than the blocks take them: past the ring's room a flip is dropped (and counted).
                e.cmd_set_channel_mute(0, flip)
                spans.append(saves[0] - before)
                flip = not flip
        except BaseException as error:  # noqa: BLE001 (reported below)
            failures.append(error)

    e.open_stream(device_index=jack_device, sample_rate=JACK_RATE, frames_per_buffer=256)
    threads = [threading.Thread(target=saver), threading.Thread(target=muter)]
    try:
        e.start()
        start = e.get_audio_stats().callback_count
        assert wait_for(lambda: e.get_audio_stats().callback_count >= start + 4)
        for t in threads:
            t.start()
    finally:
        for t in threads:
            if t.ident is not None:
                t.join()
        e.stop()
        e.shutdown()
        del e
        gc.collect()
    assert not failures, failures
    assert saves[0] == total_saves and spans
    assert max(spans) <= total_saves // 10, f"a mute call lasted {max(spans)} saves ({len(spans)} mute calls)"
