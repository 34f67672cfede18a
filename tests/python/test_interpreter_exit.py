"""A script may end while another thread is inside a member that gave the interpreter lock up, or while a
subinterpreter exists: the process exits cleanly, it never aborts.

Each family runs in its own process, several times, because whether the thread comes back before, during or
after the interpreter's shutdown is a matter of timing. The script ends by a normal exit (no os._exit)."""
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from engine_test_support import JACK_RATE, exit_waits, jack_device  # noqa: F401

RECORDER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"

PRELUDE = """
import os, sys, threading, time, wave
import numpy as np
import zendri_engine as ze
e = ze.AudioEngine()
inside = threading.Event()

def forever(step):
    def run():
        while True:
            step()
            inside.set()
    threading.Thread(target=run, daemon=True).start()

def wav(path, seconds=2.0):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(np.zeros(int(48000 * seconds) * 2, np.int16).tobytes())
    return path
"""

# A thread waiting for a scope another thread holds: it waits without the lock (the wait hook) and comes back
# when the holder lets go, right as the script ends.
WAIT_HOOK = """
        scope = e.device_edit_scope()
        def waiter():
            while True:
                inside.set()
                e.cmd_set_bus_send_level(0, 5, 0.5, False)
        threading.Thread(target=waiter, daemon=True).start()
        inside.wait(10)
        time.sleep(0.02)
        scope.__exit__(None, None, None)
"""

FAMILIES = {
    # A member registered to give the lock up for its whole body.
    "released": """
        forever(lambda: e.render_test_block(512))
    """,
    # A body that gives the lock up by hand, and calls back into Python for every block it reads.
    "read_blocks_callback": """
        path = wav(os.path.join(sys.argv[1], "blocks.wav"))
        forever(lambda: ze.read_audio_file_blocks(path, 64, lambda data, frames: inside.set()))
    """,
    # The same, with the callback asleep (CPython itself ends the thread there at exit).
    "read_blocks_sleeping_callback": """
        path = wav(os.path.join(sys.argv[1], "blocks.wav"))
        forever(lambda: ze.read_audio_file_blocks(path, 4096, lambda data, frames: (inside.set(), time.sleep(0.001))))
    """,
    "render_progress": """
        e.create_audio_file_node(np.zeros(48000 * 2, np.float32).tobytes(), 2, 48000, 0.0, 2.0, 0.0, 1.0)
        renderer = ze.OfflineRenderer(e)
        config = ze.RenderConfig()
        config.output_path = os.path.join(sys.argv[1], "out.wav")
        forever(lambda: renderer.render(config, lambda p: inside.set()))
    """,
    "wait_hook": WAIT_HOOK,
    "wait_hook_beside_subinterpreter": """
        import _xxsubinterpreters
        _xxsubinterpreters.create()
    """ + WAIT_HOOK,
    # Engines made and dropped on a thread: the teardown gives the lock up.
    "engine_teardown": """
        forever(lambda: ze.AudioEngine().render_test_block(64))
    """,
    # Sidechain work: a thread forgetting a plug-in's listener while another thread delivers to it waits without
    # the lock (the plug-in's table entry called with the lock held, as a member is).
    "sidechain_work": """
        import ctypes
        recorder = RECORDER
        e.initialize()
        e.set_sidechain_extension_ids(vst3=[], clap=["test.recorder"])
        assert e.create_plugin_node(recorder, "test.recorder")
        lib = ctypes.CDLL(recorder)
        lib.fixture_sidechain_table.restype = ctypes.c_void_p
        address = lib.fixture_sidechain_table()
        Listener = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        set_listener = ctypes.PYFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, Listener, ctypes.c_void_p)(
            ctypes.c_void_p.from_address(address + 48).value)  # the table's last entry
        listener = Listener(lambda context: time.sleep(0.001))
        def deliverer():
            e.set_sidechain_answer(lambda *a: {"status": 0})
            while True:
                e.notify_sidechain_changed()
        threading.Thread(target=deliverer, daemon=True).start()
        def forgetter():
            while True:
                set_listener(address, listener, 7)
                set_listener(address, Listener(), None)
                inside.set()
        threading.Thread(target=forgetter, daemon=True).start()
    """.replace("RECORDER", repr(str(RECORDER))),
}


# A callback still running Python when the exit handler's grace is over: it gives the lock up in short steps for
# longer than the grace, so it comes back while the interpreter finalizes. "SLOW" makes the finalization itself
# last longer (an object whose __del__ sleeps), so that the thread surely comes back during it.
PAST_GRACE = """
def past_grace(*_):
    inside.set()
    until = time.monotonic() + 8
    while time.monotonic() < until:
        time.sleep(0.01)
"""
SLOW_FINALIZER = """
class Slow:
    def __del__(self):
        time.sleep(1.5)
slow = Slow()
"""

# A caller's object each of whose conversions sleeps in Python first: as a number 0.5 (or 64), a sequence of 128
# zeros, or an array of 64 stereo frames.
ASLEEP = """
        class Asleep:
            def nap(self):
                inside.set()
                time.sleep(0.002)
            def __float__(self):
                self.nap()
                return 0.5
            def __index__(self):
                self.nap()
                return 64
            def __len__(self):
                return 128
            def __getitem__(self, i):
                if i >= 128:
                    raise IndexError(i)
                if i == 0:
                    self.nap()
                return 0.0
            def __array__(self, dtype=None, copy=None):
                self.nap()
                return np.zeros((64, 2), np.float32)
"""

# A scheduler's dispatch looped on a thread: 64 due events, each callback asleep for 2 ms.
DISPATCH = """
        for i in range(64):
            ev = ze.ScheduledEvent()
            ev.type, ev.sample_position, ev.data1, ev.data2 = ze.EventType.NoteOn, i, 60, 100
            s.add_event(ev)
        s.sort()
        def loop():
            s.seek(0)
            s.dispatch(0, 1000, lambda ev, offset: (inside.set(), time.sleep(0.002)))
        forever(loop)
"""

# Exit hooks that use the engine while other threads keep using it (a hook made before the import runs after the
# module's own exit handler).
HOOK_THREADS = """
        for _ in range(2):
            forever(lambda: e.render_test_block(512))
            forever(lambda: e.get_audio_stats())
"""

GRACE_FAMILIES = {
    "render_progress_past_grace": """
        e.create_audio_file_node(np.zeros(48000 * 2, np.float32).tobytes(), 2, 48000, 0.0, 2.0, 0.0, 1.0)
        renderer = ze.OfflineRenderer(e)
        config = ze.RenderConfig()
        config.output_path = os.path.join(sys.argv[1], "out.wav")
        threading.Thread(target=lambda: renderer.render(config, past_grace), daemon=True).start()
    """,
    "read_blocks_past_grace": """
        path = wav(os.path.join(sys.argv[1], "blocks.wav"))
        threading.Thread(target=lambda: ze.read_audio_file_blocks(path, 4096, past_grace), daemon=True).start()
    """,
}
for _name, _body in list(GRACE_FAMILIES.items()):
    GRACE_FAMILIES[_name] = PAST_GRACE + textwrap.dedent(_body)
    GRACE_FAMILIES[_name + "_slow_finalizer"] = PAST_GRACE + SLOW_FINALIZER + textwrap.dedent(_body)

FAMILIES.update({
    "dispatch_python_scheduler": "\n        s = ze.EventScheduler()" + DISPATCH,
    "dispatch_engine_scheduler": "\n        s = e.event_scheduler" + DISPATCH,
    "atexit_hook_made_before_the_import": HOOK_THREADS,
    # Python a member's own arguments run (a row's get(), an array's __array__) asleep at exit: converted before
    # the member's body, counted for the exit handler like a callback.
    "routes_row_get_asleep": """
        class Row(dict):
            def get(self, k, d=None):
                inside.set()
                time.sleep(0.002)
                return super().get(k, d)
        forever(lambda: e.midi_out_set_routes([Row(track=0, port=1, channel=0)]))
    """,
    "capture_input_array_asleep": """
        import tempfile
        cap = ze.ShowCapture(tempfile.mkdtemp(dir=sys.argv[1]), 48000, [0, 1], 48000, 0)
        class Pcm:
            def __array__(self, dtype=None, copy=None):
                inside.set()
                time.sleep(0.002)
                return np.zeros((64, 2), np.float32)
        forever(lambda: cap.input(Pcm(), 64))
    """,
    # The other conversions of a caller's object: a number through __float__ or __index__, a sequence through
    # __len__/__getitem__, an array (forced to float32, or taken as it is) through __array__.
    # A field's setter steps out of the interpreter nowhere after the conversion, and a slow finalization has the
    # thread wake in it while the interpreter finalizes.
    "float_argument_asleep": ASLEEP + textwrap.indent(SLOW_FINALIZER, " " * 8) + """
        ev = ze.ScheduledEvent()
        forever(lambda: setattr(ev, "beat_position", Asleep()))
    """,
    "index_argument_asleep": ASLEEP + textwrap.indent(SLOW_FINALIZER, " " * 8) + """
        ev = ze.ScheduledEvent()
        forever(lambda: setattr(ev, "sample_position", Asleep()))
    """,
    "sequence_argument_asleep": ASLEEP + """
        forever(lambda: e.render_test_block(64, Asleep(), 2))
    """,
    # Frames processed in place are taken as they are: the object's own Python (its __array__) never runs.
    "frames_taken_as_they_are": ASLEEP + """
        def refused():
            try:
                e.process_plugin_block(12345, Asleep())
            except ValueError:
                pass
        forever(refused)
    """,
    "array_argument_asleep": ASLEEP + """
        launcher = ze.LiveLauncher(48000, 120.0, 4.0, [0.0])
        def add():
            try:
                launcher.add_clip(0, Asleep(), 0.0, False, False)  # refused by the body, after the conversion
            except ValueError:
                pass
        forever(add)
    """,
    "weakref_finalize_hook": """
        import weakref
        class Owner:
            pass
        owner = Owner()
        owner.engine = e
        weakref.finalize(owner, owner.engine.stop)
    """ + HOOK_THREADS,
})

# A locked member whose body steps out of the interpreter by hand (`unlocked`) holds the engine while it is out;
# coming back at exit, the thread must not keep the engine from the exit hook that stops it.
FAMILIES["unlocked_step_in_a_locked_member"] = """
        block = np.zeros((256, 2), np.float32)
        for _ in range(2):
            forever(lambda: e.process_plugin_block(12345, block))
"""

# A thread holding an edit scope while it waits in Python for good: the exit stops the engine's threads without
# waiting for a hold that never comes free.
FAMILIES["scope_held_for_good_in_python"] = """
        def holder():
            with e.device_edit_scope():
                inside.set()
                threading.Event().wait()
        threading.Thread(target=holder, daemon=True).start()
"""

# A scope dropped on a worker while its opener holds another: the worker waits for the opener's other level to
# end, the script ends meanwhile, and the opener's thread closes its scopes as it ends. A long switch interval keeps
# the interpreter lock with the worker until its wait gives it up, so the script ends during that wait.
FAMILIES["scope_dropped_on_a_worker_while_its_opener_holds_another"] = """
        s1 = e.device_edit_scope()
        s1.__enter__()
        s2 = e.device_edit_scope()
        s2.__enter__()
        box = [s1]
        del s1
        sys.setswitchinterval(100)
        def worker():
            inside.set()
            box.clear()
        threading.Thread(target=worker, daemon=True).start()
"""

# The first line of a script, before the module is imported.
HOOK_BEFORE_IMPORT = "import atexit\nstate = {}\natexit.register(lambda: state['e'].stop())\n"
BEFORE_IMPORT = {
    "atexit_hook_made_before_the_import": HOOK_BEFORE_IMPORT,
    "unlocked_step_in_a_locked_member": HOOK_BEFORE_IMPORT,
}
AFTER_PRELUDE = {
    "atexit_hook_made_before_the_import": "state['e'] = e\n",
    "unlocked_step_in_a_locked_member": "state['e'] = e\n",
}


def run(body, tmp_path, family=None):
    code = (BEFORE_IMPORT.get(family, "") + PRELUDE + AFTER_PRELUDE.get(family, "") + textwrap.dedent(body) +
            "\ninside.wait(20)\nprint('ending', flush=True)\n")
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    return proc


@pytest.mark.parametrize("family", list(FAMILIES))
def test_the_script_ends_cleanly_while_a_thread_is_inside(family, tmp_path):
    if family == "sidechain_work" and not RECORDER.is_file():
        pytest.skip("the CLAP recorder test plug-in is not built")
    for attempt in range(5):
        proc = run(FAMILIES[family], tmp_path, family)
        text = proc.stdout + proc.stderr
        assert proc.returncode == 0 and "ending" in proc.stdout, f"attempt {attempt}: rc {proc.returncode}\n{text}"
        # A sanitizer build may fail its own check of a thread's unwind and still exit with 0.
        assert "terminate" not in text and "Fatal" not in text and "FATAL" not in text and "CHECK failed" not in text, text


# Engines a thread holds for good are given up together after one wait of about two seconds, not one wait each
# (six engines waited twelve seconds). The wait looks again every few milliseconds until one deadline, so a loaded
# machine counts most of it as time kept from the processor without lengthening it: judged on the span of the
# exit's hooks, which leaves out the interpreter's start and teardown that load stretches.
HELD_ENGINES = 6
HELD_EXIT_SPAN_BOUND_SECONDS = 8.0


def test_engines_held_for_good_at_exit_are_given_up_after_one_wait(tmp_path):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
        from engine_test_support import report_exit_waits
        exit_begins = report_exit_waits()
    """) + PRELUDE + textwrap.dedent(f"""
        held = threading.Semaphore(0)
        engines = [ze.AudioEngine() for _ in range({HELD_ENGINES})]
        def holder(engine):
            with engine.device_edit_scope():
                held.release()
                threading.Event().wait()
        for engine in engines:
            threading.Thread(target=holder, args=(engine,), daemon=True).start()
        for _ in engines:
            held.acquire()
        exit_begins()
        print('ending', flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        ending_at = time.monotonic()
        _, stderr = proc.communicate(timeout=120)
        took = time.monotonic() - ending_at
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert line.strip() == "ending" and proc.returncode == 0, f"rc {proc.returncode}\n{stderr[-4000:]}"
    assert exit_waits(stderr)[1] < HELD_EXIT_SPAN_BOUND_SECONDS, f"the exit took {took:.1f} s\n{stderr[-4000:]}"


@pytest.mark.parametrize("family", list(GRACE_FAMILIES))
def test_the_script_ends_cleanly_while_a_callback_runs_past_the_exit_grace(family, tmp_path):
    for attempt in range(3):
        proc = run(GRACE_FAMILIES[family], tmp_path, family)
        text = proc.stdout + proc.stderr
        assert proc.returncode == 0 and "ending" in proc.stdout, f"attempt {attempt}: rc {proc.returncode}\n{text}"
        assert "terminate" not in text and "Fatal" not in text and "FATAL" not in text, text


def test_a_member_that_waits_beside_a_subinterpreter_steps_out_of_the_lock_once(tmp_path):
    # The waiting thread already gave the lock up for its member; a second interpreter makes PyGILState_Check
    # answer "held" on every thread, which must not make it give the lock up again.
    proc = run("""
        import _xxsubinterpreters
        _xxsubinterpreters.create()
        held = threading.Event()
        def holder():
            scope = e.device_edit_scope()
            held.set()
            time.sleep(0.5)
            scope.__exit__(None, None, None)
        threading.Thread(target=holder).start()
        held.wait(10)
        e.cmd_set_bus_send_level(0, 5, 0.5, False)
        inside.set()
    """, tmp_path)
    assert proc.returncode == 0 and "ending" in proc.stdout, proc.stdout + proc.stderr


# A thread opens two scopes and hands one to each of two workers, which drop them as the thread ends (the script
# holds the thread until both are gone, then joins it; `t` and `workers` stay for what follows).
SCOPES_DROPPED_ON_WORKERS = """
        import faulthandler
        box, opened, end_owner = {}, threading.Event(), threading.Event()
        def owner():
            s1 = e.device_edit_scope()
            s1.__enter__()
            s2 = e.device_edit_scope()
            s2.__enter__()
            box["s1"], box["s2"] = s1, s2
            del s1, s2
            opened.set()
            end_owner.wait()
        t = threading.Thread(target=owner)
        t.start()
        opened.wait(20)
        # Neither worker gives the interpreter lock up between taking its scope and closing it.
        sys.setswitchinterval(100)
        workers = [threading.Thread(target=box.pop, args=(k,)) for k in ("s1", "s2")]
        for w in workers:
            w.start()
        while len(box):
            time.sleep(0.01)
        end_owner.set()
        t.join()
"""

# Once the workers end, a call from this thread is answered (a hang is cut short by the watchdog).
ANSWERED_ONCE_WORKERS_END = """
        for w in workers:
            w.join()
        faulthandler.dump_traceback_later(30, exit=True)
        e.get_audio_stats()
        faulthandler.cancel_dump_traceback_later()
        print("answered", flush=True)
        inside.set()
"""


def test_two_scopes_of_a_thread_dropped_on_two_workers_as_it_ends_leave_the_engine_free(tmp_path):
    # Each worker's close waits to take its level over until the opener holds only that one, so the two wait for
    # each other until their take-over gives up and hands the level back to the opener, which ends meanwhile: it
    # must release what it is handed (or the engine stays held by a thread that no longer exists). A hang is cut
    # short by the script's own watchdog.
    proc = run(SCOPES_DROPPED_ON_WORKERS + ANSWERED_ONCE_WORKERS_END, tmp_path)
    text = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "answered" in proc.stdout and "ending" in proc.stdout, \
        f"rc {proc.returncode}\n{text[-4000:]}"


def test_scopes_being_closed_elsewhere_when_their_opener_has_ended_leave_the_engine_free(tmp_path):
    # As above, but the closers come back only once the opener's thread has gone, past anything it might wait for:
    # this thread keeps the interpreter lock (which their take-over's end needs) from the opener's Python end until
    # its native thread no longer exists. What the closers could not take over is theirs to release, never left for
    # the ended thread. A hang is cut short by the script's own watchdog.
    proc = run(SCOPES_DROPPED_ON_WORKERS + """
        import ctypes
        # Calls through this library keep the interpreter lock: nothing else runs Python until the loop ends.
        libc = ctypes.PyDLL(None)
        task = f"/proc/self/task/{t.native_id}".encode()
        until = time.monotonic() + 60
        while libc.access(task, 0) == 0 and time.monotonic() < until:
            libc.usleep(1000)
        print("opener gone:", libc.access(task, 0) != 0, flush=True)
    """ + ANSWERED_ONCE_WORKERS_END, tmp_path)
    text = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "opener gone: True" in proc.stdout and "answered" in proc.stdout, \
        f"rc {proc.returncode}\n{text[-4000:]}"


def test_a_scope_handed_back_to_its_opener_is_released_at_its_next_read(tmp_path):
    # The worker's close cannot take the level over (the opener holds another scope) and hands it back. The opener
    # then only reads: that read gives it back, another thread gets the engine, and the engine's last reference
    # goes with the opener's.
    proc = run("""
        import faulthandler, gc, weakref
        gone = threading.Event()
        weakref.finalize(e, gone.set)
        s1 = e.device_edit_scope()
        s1.__enter__()
        s2 = e.device_edit_scope()
        s2.__enter__()
        box = {"s1": s1}
        del s1
        w = threading.Thread(target=box.pop, args=("s1",))
        w.start()
        w.join()
        s2.__exit__(None, None, None)
        del s2
        e.get_audio_stats()
        faulthandler.dump_traceback_later(30, exit=True)
        other = threading.Thread(target=e.get_audio_stats)
        other.start()
        other.join()
        faulthandler.cancel_dump_traceback_later()
        print("free for another thread", flush=True)
        del e
        gc.collect()
        until = time.monotonic() + 30
        while not gone.is_set() and time.monotonic() < until:
            time.sleep(0.01)
        print("engine destroyed:", gone.is_set(), flush=True)
        inside.set()
    """, tmp_path)
    text = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "free for another thread" in proc.stdout and "engine destroyed: True" in \
        proc.stdout, f"rc {proc.returncode}\n{text[-4000:]}"


def riff_sizes(path):
    """The file's length and the lengths its RIFF and data headers claim."""
    data = Path(path).read_bytes()
    assert data[36:40] == b"data", data[:44]
    return len(data), int.from_bytes(data[4:8], "little") + 8, int.from_bytes(data[40:44], "little") + 44


# What keeps the engine from being destroyed at exit while a take records: a thread that comes back at exit
# parks with the engine in its frame, or a thread holds the engine for good and the exit handler goes on without
# it (so it never stops that engine). Either way the exit handler completes the take's header.
TAKE_KEEPERS = {
    "a_thread_parks_with_the_engine": """
        def keep(e=e):
            while True:
                e.render_test_block(64, silence[:128], 2)
                inside.set()
        threading.Thread(target=keep, daemon=True).start()
    """,
    "a_thread_holds_the_engine_for_good": """
        def keep():
            with e.device_edit_scope():
                inside.set()
                threading.Event().wait()
        threading.Thread(target=keep, daemon=True).start()
    """,
}


@pytest.mark.parametrize("keeper", list(TAKE_KEEPERS))
def test_a_take_recording_at_exit_is_finished_though_the_engine_is_never_destroyed(keeper, tmp_path):
    take = tmp_path / "take.wav"
    for attempt in range(3):
        proc = run(textwrap.dedent(f"""
            silence = np.zeros(256 * 2, np.float32).tolist()
            e.render_test_block(256, silence, 2)
            assert e.start_multitrack_recording([ze.RecordingTargetSpec(0, 0, 2, {str(take)!r})])
            for _ in range(8):
                e.render_test_block(256, silence, 2)
        """) + textwrap.dedent(TAKE_KEEPERS[keeper]), tmp_path)
        assert proc.returncode == 0 and "ending" in proc.stdout, proc.stdout + proc.stderr
        length, riff, data = riff_sizes(take)
        # The eight blocks rendered while recording at least (the thread may have added more before it parked).
        assert length == riff == data and length >= 44 + 8 * 256 * 2 * 4, f"attempt {attempt}: {(length, riff, data)}"


def test_the_targets_of_a_take_recording_on_a_running_stream_at_exit_end_at_one_block(jack_device, tmp_path):
    # Nobody holds the engine: the exit settles the take while the device still feeds it. Every target ends with the
    # same frames, each file's headers matching its length.
    layout = [(0, 1), (1, 1), (0, 2), (0, 1)]
    for attempt in range(3):
        folder = tmp_path / str(attempt)
        folder.mkdir()
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
            from engine_test_support import open_jack_stream, stream_seen, wait_for
            import zendri_engine as ze
            e = ze.AudioEngine()
            e.initialize()
            open_jack_stream(e, enable_input=True, requested_input_channels=2)
            e.start()
            assert e.input_channels == 2
            assert e.start_multitrack_recording([ze.RecordingTargetSpec(track, channel, count, f"{folder}/{{track}}.wav")
                                                 for track, (channel, count) in enumerate({layout!r})])
            assert wait_for(lambda: e.recording_frames_written >= 4096), stream_seen(e)
            print("ending", flush=True)
        """)], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "ending" in proc.stdout, proc.stdout + proc.stderr[-4000:]
        sizes = [riff_sizes(folder / f"{track}.wav") for track in range(len(layout))]
        frames = [(length - 44) // (4 * count) for (length, _, _), (_, count) in zip(sizes, layout)]
        assert all(length == riff == data for length, riff, data in sizes) and len(set(frames)) == 1, \
            f"attempt {attempt}: (length, riff, data) {sizes}, frames {frames}"


def test_a_take_an_exit_hook_starts_after_the_exit_handler_is_refused(tmp_path):
    # The exit handler has stopped the engines' threads for good: a take started later would never be finished (its
    # header incomplete), so it is refused with the reason and leaves no file.
    take = tmp_path / "late.wav"
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import atexit
        def hook():
            silence = np.zeros(256 * 2, np.float32).tolist()
            e.render_test_block(256, silence, 2)
            try:
                e.start_multitrack_recording([ze.RecordingTargetSpec(0, 0, 2, {str(take)!r})])
                for _ in range(8):
                    e.render_test_block(256, silence, 2)
                print("started", flush=True)
            except RuntimeError as exc:
                print("refused:", exc, flush=True)
        atexit.register(hook)
        import numpy as np
        import zendri_engine as ze
        e = ze.AudioEngine()
        print("ending", flush=True)
    """)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and "ending" in proc.stdout, proc.stdout + proc.stderr
    assert "refused: Recording refused: the host is exiting" in proc.stdout, proc.stdout + proc.stderr
    assert not take.exists()


def test_an_exit_hook_using_an_engine_the_exit_handler_gave_up_is_refused(tmp_path):
    # Another thread holds the engine for good; the exit handler went on without it. A hook after it would wait for
    # that thread for ever: each member is refused with the reason instead.
    members = ["stop()", "shutdown()", "get_audio_stats()", "flush_command_queue()", "device_edit_scope()"]
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import atexit
        def hook():
            for member in {members!r}:
                try:
                    eval("e." + member)
                    print(member, "answered", flush=True)
                except RuntimeError as exc:
                    print(member, "refused:", exc, flush=True)
        atexit.register(hook)
        import threading
        import zendri_engine as ze
        e = ze.AudioEngine()
        held = threading.Event()
        def holder():
            with e.device_edit_scope():
                held.set()
                threading.Event().wait()
        threading.Thread(target=holder, daemon=True).start()
        held.wait(20)
        print("ending", flush=True)
    """)], capture_output=True, text=True, timeout=120)
    text = proc.stdout + proc.stderr
    assert proc.returncode == 0 and "ending" in proc.stdout, text
    for member in members:
        assert f"{member} refused: The host is exiting; another thread holds this engine" in proc.stdout, text


def test_a_stream_running_at_exit_stops_before_the_exit_hooks_use_the_engine(jack_device, tmp_path):
    # The stream, its device threads and the executor's workers stop in the exit handler; a hook after it finds
    # the engine stopped and may use it, and the process ends cleanly whether or not finalization destroys it.
    for keep in (False, True):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import atexit, sys, threading, time
            sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
            from engine_test_support import open_jack_stream
            seen = {{}}
            def hook():
                seen["running"] = e.is_running
                e.stop()
                e.shutdown()
                print("hook", seen["running"], flush=True)
            atexit.register(hook)
            import zendri_engine as ze
            e = ze.AudioEngine()
            e.initialize()
            open_jack_stream(e)
            e.start()
            e.open_graph_executor(2)
            epoch = e.callback_epoch
            while e.callback_epoch < epoch + 3:
                time.sleep(0.005)
            inside = threading.Event()
            def run(e=e):
                while True:
                    e.get_audio_stats()
                    inside.set()
            if {keep}:
                threading.Thread(target=run, daemon=True).start()
                inside.wait(20)
            print("ending", flush=True)
        """)], capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0 and "ending" in proc.stdout and "hook False" in proc.stdout, \
            proc.stdout + proc.stderr[-4000:]
