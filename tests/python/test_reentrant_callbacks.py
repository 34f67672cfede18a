"""Callbacks that call back into what is calling them: each either works or is refused with a clear error,
and what was being walked stays intact."""
import os
import re
import threading
from pathlib import Path

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401


def scheduled(n, start=0, step=10):
    out = []
    for i in range(n):
        ev = ze.ScheduledEvent()
        ev.type = ze.EventType.NoteOn
        ev.sample_position = start + i * step
        ev.data1, ev.data2 = 60, 100
        out.append(ev)
    return out


# Every member that changes a scheduler, as a callback would call it on the scheduler it is dispatched from.
MUTATIONS = {
    "clear": lambda s: s.clear(),
    "sort": lambda s: s.sort(),
    "add_event": lambda s: s.add_event(scheduled(1, 5)[0]),
    "add_events": lambda s: s.add_events(scheduled(50, 1)),
    "add_event then sort": lambda s: (s.add_event(scheduled(1, 5)[0]), s.sort()),
    "seek": lambda s: s.seek(0),
    "dispatch": lambda s: s.dispatch(0, 1000, lambda e, o: None),
}


@pytest.mark.parametrize("mutation", list(MUTATIONS))
@pytest.mark.parametrize("seeked", [False, True])
def test_a_dispatch_callback_cannot_change_its_own_scheduler(mutation, seeked):
    s = ze.EventScheduler()
    s.add_events(scheduled(40))
    if seeked:
        s.seek(100)  # the seek arms the lane chase that a freed vector would crash
    seen = []
    refusals = []

    def callback(event, offset):
        seen.append(event.sample_position)
        try:
            MUTATIONS[mutation](s)
        except RuntimeError as exc:
            refusals.append(str(exc))

    s.dispatch(0, 1000, callback)
    assert refusals and all(r == "EventScheduler: cannot change a scheduler from inside its own dispatch "
                                  "callback" for r in refusals)
    assert s.event_count == 40  # nothing changed
    assert seen == sorted(seen) and len(seen) == len(refusals)
    # Once the dispatch is over the same member works.
    MUTATIONS[mutation](s)


def test_a_callback_may_change_another_scheduler_and_an_exception_ends_the_refusal():
    a, b = ze.EventScheduler(), ze.EventScheduler()
    a.add_events(scheduled(3))
    a.dispatch(0, 100, lambda e, o: b.add_event(e))
    assert b.event_count == 3

    def boom(event, offset):
        raise KeyError("out")

    with pytest.raises(KeyError):
        a.seek(0)
        a.dispatch(0, 100, boom)
    a.clear()  # the refusal ended with the dispatch that raised
    assert a.event_count == 0


def test_scheduler_reentry_from_another_thread_is_not_refused():
    # The refusal is about the walk in progress on this scheduler, not about other schedulers or threads.
    s = ze.EventScheduler()
    s.add_events(scheduled(2))
    other = ze.EventScheduler()
    done = []

    def callback(event, offset):
        t = threading.Thread(target=lambda: (other.add_events(scheduled(1)), done.append(1)))
        t.start()
        t.join()

    s.dispatch(0, 100, callback)
    assert len(done) == 2 and other.event_count == 2


def test_engine_scheduler_callbacks_calling_engine_members(engine):  # noqa: F811
    # The engine's own scheduler dispatched from Python, with callbacks that call guarded engine members.
    s = engine.event_scheduler
    s.add_events(scheduled(3))
    calls = []

    def callback(event, offset):
        engine.cmd_set_master_gain(0.5)
        engine.destroy_all_audio_file_nodes()
        calls.append(offset)
        with pytest.raises(RuntimeError, match="inside its own dispatch callback"):
            s.clear()

    s.dispatch(0, 100, callback)
    assert calls == [0, 10, 20]
    assert np.all(np.isfinite(np.asarray(engine.render_test_block(64), dtype=np.float32)))


# --- render progress -------------------------------------------------------------------------------------------

def _render_config(path):
    c = ze.RenderConfig()
    c.output_path = str(path)
    c.tail_seconds = 0.0
    c.end_beat = 1.0
    return c


def _event(kind, beat, **fields):
    ev = ze.ScheduledEvent()
    ev.type, ev.beat_position, ev.sample_position = kind, beat, int(beat * 24000)
    for k, v in fields.items():
        setattr(ev, k, v)
    return ev


_CLIP = np.full(9600, 0.25, np.float32).tobytes()

# What a progress callback may call on the engine and renderer that call it. A member that would change what the
# render holds is refused with the stated error; the rest (cancel, queries, queued commands) is allowed. Either way
# the file is the one a render without the callback writes, and the member works once the render is over.
REFUSED = "rejected: called from an offline render's callback"
PROGRESS_REENTRY = {
    # clips
    "create a clip": lambda e, r, ids: e.create_audio_file_node(_CLIP, 2, 48000, 0.0, 1.0, 0.0, 1.0),
    "destroy a clip": lambda e, r, ids: e.destroy_audio_file_node(ids["clip"]),
    "destroy the excluded clip": lambda e, r, ids: e.destroy_audio_file_node(ids["excluded"]),
    "destroy every clip": lambda e, r, ids: e.destroy_all_audio_file_nodes(),
    # tracks and latency nodes
    "set up tracks": lambda e, r, ids: e.setup_track_nodes(2, [0, 0]),
    "latency test node": lambda e, r, ids: e.create_latency_test_node(4300, 64),
    # timeline: the scheduler the render dispatches from
    "scheduler clear": lambda e, r, ids: e.event_scheduler.clear(),
    "scheduler add": lambda e, r, ids: e.event_scheduler.add_event(_event(ze.EventType.NoteOn, 0.5, data1=60,
                                                                            data2=100)),
    "scheduler sort": lambda e, r, ids: e.event_scheduler.sort(),
    "scheduler seek": lambda e, r, ids: e.event_scheduler.seek(0),
    "graph sort": lambda e, r, ids: e.graph.sort(),
    "tempo map": lambda e, r, ids: e.tempo_map.add_tempo_change(0.0, 60.0),
    "tempo map changes": lambda e, r, ids: e.tempo_map.set_changes([(0.0, 60.0)]),
    "transport seek": lambda e, r, ids: e.transport.seek_to_beat(0.5),
    "transport stop": lambda e, r, ids: e.transport.stop(),
    "tempo command": lambda e, r, ids: e.cmd_set_tempo(60.0),
    "scheduled events": lambda e, r, ids: e.cmd_set_scheduled_events([]),
    # stream and device
    "test block": lambda e, r, ids: e.render_test_block(512),
    "edit scope": lambda e, r, ids: e.device_edit_scope(),
    "graph lock": lambda e, r, ids: e.lock_audio_graph(),
    "graph unlock": lambda e, r, ids: e.unlock_audio_graph(),
    "flush the queue": lambda e, r, ids: e.flush_command_queue(),
    # allowed: the renderer's own cancel is below; a nested render is refused by the renderer
    "nested render": lambda e, r, ids: r.render(_render_config(ids["tmp"] / "inner.wav")),
    "query": lambda e, r, ids: (e.offline_render_active, e.event_scheduler.event_count),
    "queued seek": lambda e, r, ids: e.cmd_seek(0.5),
    "queued metronome": lambda e, r, ids: e.cmd_set_metronome_enabled(True),
    "queued master gain": lambda e, r, ids: e.cmd_set_master_gain(0.5),
}
# The outcome each row must give: the error text, or what the call answers when it is allowed.
PROGRESS_EXPECT = {name: REFUSED for name in PROGRESS_REENTRY}
PROGRESS_EXPECT.update({"nested render": "Render already in progress", "query": None, "queued master gain": True,
                        "queued seek": True, "queued metronome": True, "flush the queue": False})


def _scene(engine, tmp_path):
    ids = {"tmp": tmp_path}
    ids["clip"] = engine.create_audio_file_node(np.full(9600, 0.25, np.float32).tobytes(), 2, 48000, 0.0, 1.0,
                                                0.0, 1.0)
    ids["excluded"] = engine.create_audio_file_node(np.full(9600, 0.5, np.float32).tobytes(), 2, 48000, 0.25,
                                                    1.0, 0.0, 1.0)
    engine.event_scheduler.add_event(_event(ze.EventType.NoteOn, 0.25, data1=60, data2=100))
    return ids


def _render_bytes(engine, tmp_path, ids, name, progress=None):
    renderer = ze.OfflineRenderer(engine, excluded_audio_nodes=[ids["excluded"]])
    result = renderer.render(_render_config(tmp_path / name), progress)
    return renderer, result, (tmp_path / name).read_bytes() if (tmp_path / name).exists() else None


def _reenter_during_render(engine, tmp_path, ids, do, want, name):
    _, plain, expected = _render_bytes(engine, tmp_path, ids, "plain.wav")
    assert plain.success, plain.error
    outcomes = []
    renderer = ze.OfflineRenderer(engine, excluded_audio_nodes=[ids["excluded"]])

    def progress(p):
        if len(outcomes) == 3:  # the middle of the render
            return
        try:
            result = do(engine, renderer, ids)
            outcomes.append(result.error if isinstance(result, ze.RenderResult) else
                            (result if isinstance(result, (bool, int)) else None))
        except RuntimeError as exc:
            outcomes.append(str(exc))

    result = renderer.render(_render_config(tmp_path / "outer.wav"), progress)
    assert result.success, result.error
    assert len(outcomes) == 3, name
    for got in outcomes:
        if isinstance(want, str) and want.startswith("rejected"):
            # The engine's own guard names the engine; a change of its tempo map, transport or scheduler
            # names the member refused.
            handed_out = re.match(r"(TempoMap|Transport|EventScheduler)\.\w+ " + want, got or "")
            assert isinstance(got, str) and (got.startswith("AudioEngine::") and got.endswith(want) or
                                              handed_out), (name, got)
        else:
            assert got == want and type(got) is type(want), (name, got)
    assert (tmp_path / "outer.wav").read_bytes() == expected, name
    assert not renderer.is_rendering and not engine.offline_render_active
    # The member works once the render is over.
    return do(engine, renderer, ids)


@pytest.mark.parametrize("action", list(PROGRESS_REENTRY))
def test_render_progress_callback_reentering_the_engine(engine, tmp_path, action):  # noqa: F811
    ids = _scene(engine, tmp_path)
    after = _reenter_during_render(engine, tmp_path, ids, PROGRESS_REENTRY[action], PROGRESS_EXPECT[action], action)
    if action == "graph lock":
        engine.unlock_audio_graph()
    assert not (isinstance(after, ze.RenderResult) and not after.success), after.error
    assert np.all(np.isfinite(np.asarray(engine.render_test_block(64), dtype=np.float32)))


WORKER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "engine" / "hosting" / "zendri_sandbox_test_worker"


def _placeholder(e):
    return e.prepare_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone", "not installed",
                                                    False, False)


def _bank(folder):
    import soundfile
    soundfile.write(str(folder / "tone.wav"), 0.5 * np.sin(np.arange(4800) * 2 * np.pi * 440 / 48000), 48000)
    (folder / "bank.sfz").write_text("<region> sample=tone.wav pitch_keycenter=60 amp_veltrack=0\n")
    return str(folder / "bank.sfz")


# Rows whose scene holds more than clips: a plug-in that plays (the sandbox test worker as a gain of 0.25 on the
# master, beside a placeholder), prepared plug-in records, a bank on disk, an initialised device. Each: the outcome
# while the render runs, then what the member gives once it is over.
SCENE_REENTRY = {
    # plug-in nodes
    "create a plug-in": (lambda e, r, ids: e.create_offline_plugin_placeholder_node(
        "/gone/Gone.vst3", "gone", "VST3", "Gone", "not installed", False, False), 0, lambda v, ids: v > 0),
    # refused before the node leaves its record: the one record, refused three times, publishes afterwards
    "publish a prepared plug-in": (lambda e, r, ids: e.publish_prepared_plugin_node(ids["records"][0]), REFUSED,
                                   lambda v, ids: v > 0 and not ids["records"][0].valid),
    "destroy a plug-in": (lambda e, r, ids: e.destroy_plugin_node(ids["plugin"]), REFUSED,
                          lambda v, ids: e_chain(ids) == [ids["placeholder"]]),
    "destroy every chain": (lambda e, r, ids: e.destroy_all_plugin_chains(), REFUSED,
                            lambda v, ids: e_chain(ids) == []),
    "swap a placeholder": (lambda e, r, ids: e.swap_prepared_plugin_node(
        ze.PluginTarget.Master, 0, 1, ids["placeholder"], ids["prepared"]), REFUSED, lambda v, ids: v > 0),
    "bypass a plug-in": (lambda e, r, ids: e.cmd_set_plugin_bypass(ids["plugin"], True), REFUSED,
                         lambda v, ids: v is None),
    "a plug-in's parameter": (lambda e, r, ids: e.plugin_node(ids["plugin"]).set_parameter(0, 1.0), False,
                              lambda v, ids: v is True),
    "a plug-in's state": (lambda e, r, ids: e.plugin_node(ids["plugin"]).set_component_state(b"\0" * 8),
                          "PluginNode::set_component_state rejected: called from an offline render's callback", lambda v, ids: v is True),
    "refresh after a state restore": (lambda e, r, ids: e.refresh_plugin_after_state_restore(ids["plugin"]), False,
                                      lambda v, ids: v is True),
    # samplers and their banks
    "select a bank": (lambda e, r, ids: e.cmd_select_sfz_bank(ids["bank"]), False, lambda v, ids: v is True),
    "load a bank": (lambda e, r, ids: e.cmd_load_sfz_bank(ids["bank"]), False, lambda v, ids: v is True),
    # no track here: once the render is over the member answers that there is none to give a sampler
    "a track's sampler": (lambda e, r, ids: e.cmd_ensure_track_sfizz(0), REFUSED, lambda v, ids: v is False),
    # warp
    "warp a clip": (lambda e, r, ids: e.cmd_set_clip_warp(ids["clip"], [(0.0, 0.0), (4.0, 2.0)]), REFUSED,
                    lambda v, ids: v is True),
    # recording: arming is queued; no input here, so a recording cannot start before or after
    "arm a track": (lambda e, r, ids: e.cmd_set_track_armed(0, True), True, lambda v, ids: v is True),
    "start recording": (lambda e, r, ids: e.start_recording(str(ids["tmp"] / "take.wav")), False,
                        lambda v, ids: v is False),
}


# A deferring member says so where the host's log reads it, once a call.
_DEFERRED = " deferred — called from an offline render's callback"
DEFERRING_NOTES = {
    "create a plug-in": "AudioEngine: create_offline_plugin_placeholder_node" + _DEFERRED,
    "refresh after a state restore": "AudioEngine: refresh_plugin_after_state_restore" + _DEFERRED,
    "select a bank": "AudioEngine: cmd_select_sfz_bank" + _DEFERRED,
    "load a bank": "AudioEngine: cmd_load_sfz_bank" + _DEFERRED,
    "a plug-in's parameter": "PluginNode: set_parameter rejected — called from an offline render's callback",
}


def e_chain(ids):
    return [s.node_id for s in ids["engine"].master_plugin_chain]


@pytest.mark.parametrize("action", list(SCENE_REENTRY))
def test_render_progress_callback_reentering_what_else_it_plays(engine, tmp_path, action, capfd):  # noqa: F811
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    ids = _scene(engine, tmp_path)
    ids["engine"] = engine
    (tmp_path / "Worker.vst3").mkdir()
    ids["plugin"] = engine.create_sandboxed_plugin_node(str(tmp_path / "Worker.vst3"), "plain", str(WORKER),
                                                        "/nowhere")
    ids["placeholder"] = engine.create_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone",
                                                                       "not installed", False, False)
    for node in (ids["plugin"], ids["placeholder"]):
        engine.cmd_insert_plugin(ze.PluginTarget.Master, 0, 9, node)
    # Bypassed: a render that plays a stand-in for a missing plug-in fails.
    engine.cmd_set_plugin_bypass(ids["placeholder"], True)
    assert engine.flush_command_queue()
    assert e_chain(ids) == [ids["plugin"], ids["placeholder"]]
    assert engine.plugin_node(ids["plugin"]).set_parameter(0, 0.25)
    ids["prepared"] = _placeholder(engine)
    ids["records"] = [_placeholder(engine) for _ in range(4)]
    ids["bank"] = _bank(tmp_path)
    do, want, works = SCENE_REENTRY[action]
    capfd.readouterr()
    after = _reenter_during_render(engine, tmp_path, ids, do, want, action)
    note = DEFERRING_NOTES.get(action)
    assert note is None or capfd.readouterr().err.count(note) == 3, action
    assert works(after, ids), (action, after)
    assert np.all(np.isfinite(np.asarray(engine.render_test_block(64), dtype=np.float32)))


def test_opening_a_stream_from_a_render_callback_is_refused(engine, tmp_path):  # noqa: F811
    engine.initialize()
    ids = _scene(engine, tmp_path)
    # Once the render is over the member goes on to the device, and an index that names none is refused there.
    with pytest.raises(RuntimeError, match="Invalid device index"):
        _reenter_during_render(engine, tmp_path, ids, lambda e, r, ids: e.open_stream(device_index=1 << 20), REFUSED,
                               "open_stream")


def test_render_progress_callback_cancelling(engine, tmp_path):  # noqa: F811
    ids = _scene(engine, tmp_path)
    renderer = ze.OfflineRenderer(engine)
    result = renderer.render(_render_config(tmp_path / "x.wav"), lambda p: renderer.cancel())
    assert result.cancelled and not result.success and not (tmp_path / "x.wav").exists()
    assert renderer.render(_render_config(tmp_path / "x.wav")).success


def test_the_engines_scheduler_refuses_changes_while_another_thread_renders(engine, tmp_path):  # noqa: F811
    """A render on one thread walks the engine's scheduler; another thread's changes are refused until it ends."""
    engine.event_scheduler.add_events([_event(ze.EventType.NoteOn, i * 0.01, data1=60, data2=100)
                                       for i in range(20000)])
    engine.event_scheduler.sort()
    renderer = ze.OfflineRenderer(engine)
    config = _render_config(tmp_path / "long.wav")
    config.end_beat = 60.0
    results, refusals, applied = [], [], []
    worker = threading.Thread(target=lambda: results.append(renderer.render(config)))
    worker.start()
    s = engine.event_scheduler
    while worker.is_alive():
        for change in (s.clear, lambda: s.add_events(scheduled(10)), s.sort, engine.graph.sort):
            try:
                change()
                applied.append(1)
            except RuntimeError as exc:
                refusals.append(str(exc))
    worker.join()
    assert refusals and all("rejected: offline render in progress" in r for r in refusals), set(refusals)
    assert results[0].success, results[0].error


def test_the_engines_graph_refuses_edge_changes_while_another_thread_renders(engine, tmp_path):  # noqa: F811
    """The render walks the engine's graph: another thread's edge, compensation and solo changes are refused until
    it ends (they once freed the edges under it), and work again afterwards."""
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1)
    engine.create_audio_file_node(np.full((48000 * 20, 2), 0.25, np.float32).tobytes(), 2, 48000, 0.0, 40.0, 0.0,
                                  1.0, 0)
    assert engine.flush_command_queue()
    g = engine.graph
    source, dest = next((c.source_id, c.dest_id) for c in g.connections)
    changes = {
        "disconnect": lambda: g.disconnect(source, dest), "connect": lambda: g.connect(source, dest),
        "set_edge_gain": lambda: g.set_edge_gain(source, dest, 1.0),
        "set_edge_comp_delay": lambda: g.set_edge_comp_delay(source, dest, 0),
        "set_edge_dest_input": lambda: g.set_edge_dest_input(source, dest, 0),
        "set_edge_source_output": lambda: g.set_edge_source_output(source, dest, 0),
        "apply_edge_compensation": g.apply_edge_compensation,
        "set_solo_node_ids": lambda: g.set_solo_node_ids([]), "clear_solo_node_ids": g.clear_solo_node_ids,
    }
    renderer = ze.OfflineRenderer(engine)
    config = _render_config(tmp_path / "long.wav")
    config.end_beat = 40.0
    results, refused = [], {}
    worker = threading.Thread(target=lambda: results.append(renderer.render(config)))
    worker.start()
    while worker.is_alive():
        for name, change in changes.items():
            try:
                change()
            except RuntimeError as exc:
                refused.setdefault(name, set()).add(str(exc))
    worker.join()
    assert results[0].success, results[0].error
    assert refused, "no change met the render"
    for name, texts in refused.items():
        assert texts == {f"AudioEngine::graph.{name} rejected: offline render in progress (cancel or wait for the "
                         "render, then retry)"}, texts
    for change in changes.values():
        change()
    assert (source, dest) in [(c.source_id, c.dest_id) for c in g.connections]


# --- sidechain answers and editor callbacks ----------------------------------------------------------------------

def test_sidechain_answer_installing_another_answer_from_inside(engine):  # noqa: F811
    # The answer is only reached through a plug-in; what the host may do from Python is replace or clear it,
    # also from inside another engine callback (a render progress), without a hang.
    def answer(node, question, text, value):
        engine.set_sidechain_answer(None)
        return 0
    engine.set_sidechain_answer(answer)
    engine.set_sidechain_answer(answer)
    assert engine.notify_sidechain_changed() in (0, 4294967295)
    engine.set_sidechain_answer(None)


def test_editor_callbacks_that_reach_the_node_and_engine(engine):  # noqa: F811
    import os
    from pathlib import Path
    plugin = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_control_plugin.clap"
    if not plugin.is_file():
        pytest.skip("the control test plug-in is not built")
    node = engine.plugin_node(engine.create_plugin_node(str(plugin), "test.control"))
    calls = []
    # Each callback replaces itself and calls guarded members: installing them and dropping them is safe.
    node.set_editor_closed_callback(lambda: (node.set_editor_closed_callback(None), calls.append("closed")))
    node.set_editor_resize_callback(lambda w, h: (engine.destroy_all_audio_file_nodes(), True)[1])
    node.set_editor_visibility_callback(lambda shown: node.set_editor_visibility_callback(None))
    node.close_editor()
    node.set_editor_closed_callback(None)
    node.set_editor_resize_callback(None)
    node.set_editor_visibility_callback(None)
    assert np.all(np.isfinite(np.asarray(engine.render_test_block(64), dtype=np.float32)))


def _editor_node(engine, monkeypatch):  # noqa: F811
    plugin = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_control_plugin.clap"
    if not plugin.is_file():
        pytest.skip("the control test plug-in is not built")
    monkeypatch.setenv("ZENDRI_TEST_CONTROL_GUI", "1")  # its editor with no window behind it
    node = engine.plugin_node(engine.create_plugin_node(str(plugin), "test.control"))
    assert node.create_editor_view()
    return node


def test_an_editor_callback_that_raises_is_reported_and_its_request_refused(engine, monkeypatch):  # noqa: F811
    # Called from inside the plug-in's editor steps, a callback's exception cannot travel through them: like the
    # sidechain answer's, it goes to the unraisable hook and the request it answered is refused.
    node = _editor_node(engine, monkeypatch)
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append((u.object, type(u.exc_value))))

    def raising(width, height):
        raise ValueError("x")

    node.set_editor_resize_callback(raising)
    assert node.resize_editor(400, 300) == (320, 200)  # refused: the editor keeps its size
    assert reports == [("the plug-in editor's resize callback", ValueError)]
    node.set_editor_resize_callback(lambda width, height: True)
    assert node.resize_editor(400, 300) == (400, 300)
    assert len(reports) == 1
    node.close_editor()
    engine.destroy_plugin_node(node.id)
