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
