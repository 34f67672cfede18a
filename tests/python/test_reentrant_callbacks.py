"""Callbacks that call back into what is calling them: each either works or is refused with a clear error,
and what was being walked stays intact."""
import threading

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


# What a progress callback may do to the engine and renderer that call it, and what each must give.
PROGRESS_REENTRY = {
    "nested render": (lambda e, r, tmp: r.render(_render_config(tmp / "inner.wav")), "refused"),
    "cancel": (lambda e, r, tmp: r.cancel(), "works"),
    "create a clip": (lambda e, r, tmp: e.create_audio_file_node(np.zeros(64, np.float32).tobytes(), 2, 48000,
                                                                 0.0, 1.0, 0.0, 1.0), "works"),
    "destroy every clip": (lambda e, r, tmp: e.destroy_all_audio_file_nodes(), "works"),
    "master gain": (lambda e, r, tmp: e.cmd_set_master_gain(0.5), "works"),
    "edit scope": (lambda e, r, tmp: e.device_edit_scope().__exit__(None, None, None), "works"),
}


@pytest.mark.parametrize("action", list(PROGRESS_REENTRY))
def test_render_progress_callback_reentering_the_engine(engine, tmp_path, action):  # noqa: F811
    engine.create_audio_file_node(np.full(4800, 0.25, np.float32).tobytes(), 2, 48000, 0.0, 1.0, 0.0, 1.0)
    renderer = ze.OfflineRenderer(engine)
    do, expect = PROGRESS_REENTRY[action]
    outcomes = []

    def progress(p):
        if outcomes:
            return
        try:
            result = do(engine, renderer, tmp_path)
            outcomes.append(("refused" if isinstance(result, ze.RenderResult) and not result.success
                             else "works", result))
        except Exception as exc:  # a clear refusal is fine; a crash or a hang is not
            outcomes.append(("raised", exc))

    result = renderer.render(_render_config(tmp_path / "outer.wav"), progress)
    assert outcomes and outcomes[0][0] in ((expect,) if expect == "works" else ("refused", "raised")), outcomes
    if action == "cancel":
        assert result.cancelled
    else:
        assert result.success, result.error
    assert not renderer.is_rendering
    assert np.all(np.isfinite(np.asarray(engine.render_test_block(64), dtype=np.float32)))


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
