"""The module's one locking rule and the device edit scope's thread ownership.

A member that waits for the engine steps out of the interpreter first, so a thread holding a scope keeps
running Python and can close it; a scope whose thread ends, or that is dropped elsewhere, never leaves the
engine unusable. Each case runs in its own process with a time limit: the fault it guards against is a hang.
The table-driven form over every member is test_hostile_surface.py's scope walk."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import gc, threading, time
import zendri_engine as ze
e = ze.AudioEngine()

def in_thread(fn, seconds=20):
    out = {}
    def run():
        try:
            out["value"] = fn()
        except Exception as exc:
            out["error"] = exc
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "still waiting for the engine"
    return out
"""


def run(body, timeout=60):
    code = PRELUDE + textwrap.dedent(body) + "\nprint('ok', flush=True)\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr


# Members that wait for the engine's lock (named in the fault report), each with arguments that reach the wait.
WAITING = [
    ("cmd_ensure_preview_sfizz", "()"),
    ("load_default_sfz", "('/nonexistent',)"),
    ("cmd_select_sfz_bank", "(0,)"),
    ("cmd_clear_track_effect_sfz", "(0,)"),
    ("native_voice_snapshots", "(12345,)"),
    ("create_audio_file_node", "(b'\\0' * 64, 2, 48000, 0.0, 1.0, 0.0, 1.0)"),
    ("destroy_all_audio_file_nodes", "()"),
    ("audio_media_buffer_count", None),
]


@pytest.mark.parametrize("member,args", WAITING, ids=[m for m, _ in WAITING])
def test_a_member_waiting_for_a_held_scope_lets_the_holder_run_python(member, args):
    call = f"e.{member}{args}" if args is not None else f"e.{member}"
    run(f"""
        scope = e.device_edit_scope()
        started = threading.Event()
        finished = threading.Event()
        def other():
            started.set()
            try:
                {call}
            except Exception:
                pass
            finished.set()
        t = threading.Thread(target=other, daemon=True)
        t.start()
        assert started.wait(60)
        # The holder runs Python while the other thread waits (it could not if that thread kept the lock).
        total = sum(range(200000))
        time.sleep(0.05)
        scope.__exit__(None, None, None)
        t.join(60)
        assert finished.is_set(), "the waiting member never finished after the scope closed"
    """)


def test_a_scope_left_open_by_a_thread_that_ends_is_released():
    run("""
        kept = []
        before = e.graph_lock_window_count
        t = threading.Thread(target=lambda: kept.append(e.device_edit_scope()))
        t.start(); t.join()
        # Its thread is gone: the locks went with it (as the thread's last act, just after join returns),
        # though the scope object lives on.
        deadline = time.monotonic() + 60
        while e.graph_lock_window_count != before + 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        assert e.graph_lock_window_count == before + 1
        assert "error" not in in_thread(e.cmd_ensure_preview_sfizz)
        kept.clear(); gc.collect()
        assert "error" not in in_thread(e.destroy_all_audio_file_nodes)
        assert len(e.render_test_block(64)) > 0
    """)


def test_a_scope_dropped_on_another_thread_goes_back_to_its_owner():
    run("""
        box = [e.device_edit_scope()]
        before = e.graph_lock_window_count
        in_thread(lambda: box.pop())  # dropped elsewhere while open
        gc.collect()
        # The owner's next guarded call releases what was handed back to it; others get in after that.
        e.cmd_ensure_preview_sfizz()
        assert e.graph_lock_window_count == before + 1
        assert "error" not in in_thread(e.destroy_all_audio_file_nodes)
    """)


def test_a_scope_dropped_elsewhere_is_released_when_its_owner_ends():
    run("""
        box = []
        opened = threading.Event(); dropped = threading.Event()
        def owner():
            box.append(e.device_edit_scope())
            opened.set()
            dropped.wait(60)   # the owner never calls the engine again
        t = threading.Thread(target=owner); t.start()
        assert opened.wait(60)
        box.clear(); gc.collect()   # dropped on the main thread while open
        dropped.set(); t.join()
        assert "error" not in in_thread(e.cmd_ensure_preview_sfizz)
        del e; gc.collect()   # the engine it kept alive goes with it
    """)


def test_closing_a_scope_on_another_thread_is_refused_and_changes_nothing():
    run("""
        scope = e.device_edit_scope()
        out = in_thread(lambda: scope.__exit__(None, None, None))
        assert isinstance(out.get("error"), RuntimeError)
        assert "thread that opened it" in str(out["error"])
        before = e.graph_lock_window_count
        scope.__exit__(None, None, None)  # its own thread closes it
        assert e.graph_lock_window_count == before + 1
        scope.__exit__(None, None, None)  # twice: nothing
        assert "error" not in in_thread(e.cmd_ensure_preview_sfizz)
    """)
