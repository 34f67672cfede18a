"""A user that gives up or abandons its stream on a JACK server strands the process's audio system at once, and an
exit on a frozen server is not held by it.

Each case runs in a child process on a private JACK server of its own (started and stopped by the child), with a
time limit, so a hang fails the test instead of the suite; the child prints what it saw."""
import json
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

from engine_test_support import REPO, child_env, child_stderr, end_child_and_its_server, exit_waits

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", REPO / "build"))
CHILD_SECONDS = 240

PRELUDE = """
import ctypes, json, os, signal, subprocess, sys, threading, time
TOOL, NAME, BUILD = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, sys.argv[4])
def server(cmd):
    subprocess.run([TOOL, cmd, NAME], check=True, stdout=subprocess.DEVNULL)
def server_pid():
    return int(open(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "zendri-jack", NAME + ".pid")).read())
def built(path):
    # The build's own copies: the bundles under the build carry copies of their own, whose state the engine's
    # audio system does not share.
    return ctypes.CDLL(os.path.join(BUILD, path))
def audition():
    ed = built("synth/editor/libzendri_synth_editor.so")
    ed.zs_editor_standalone.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_uint64,
                                        ctypes.POINTER(ctypes.c_uint64)]
    ed.zs_editor_audio_start.argtypes = [ctypes.c_void_p]
    ed.zs_editor_audio_stop.argtypes = [ctypes.c_void_p]
    state, size, bridge = ctypes.create_string_buffer(65536), ctypes.c_uint64(), ctypes.c_void_p()
    assert ed.zs_editor_standalone(ctypes.byref(bridge), state, 65536, ctypes.byref(size)) == 0
    return ed, bridge
server("start")
os.environ["JACK_DEFAULT_SERVER"] = NAME
# before the engine module
import zendri_engine as ze
from engine_test_support import listed_jack_device, JACK_RATE
audio_system = built("platform/audio_system/libzendri_audio_system.so")
"""


# A stream playing on the child's server: a few callbacks have run.
PLAYING = """
e = ze.AudioEngine(); e.initialize(); device = listed_jack_device(e)
e.open_stream(device_index=device, sample_rate=JACK_RATE, frames_per_buffer=256); e.start()
epoch = e.callback_epoch
while e.callback_epoch < epoch + 3:
    time.sleep(0.005)
"""


def child(body, tag, stderr_out=False, playing=False):
    name = f"strand-{tag}-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    script = PRELUDE + (PLAYING if playing else "") + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script, str(REPO / "tools" / "jack-test-server"), name, str(BUILD),
                           str(HERE)], capture_output=True, text=True, timeout=CHILD_SECONDS, env=child_env())
    subprocess.run([str(REPO / "tools" / "jack-test-server"), "stop", name], capture_output=True)
    done.stderr = child_stderr(done.stderr, tail=None)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return (out, done.stderr) if stderr_out else out


def test_an_engine_stop_given_up_on_a_frozen_server_strands_the_audio_system():
    # The stop's thread stays inside the frozen client: the audition started next is refused at once instead of
    # waiting on that client again.
    out = child("""
        ed, bridge = audition()
        pid = server_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            e.stop()
            died = e.get_device_events().stream_died
            stranded = audio_system.zendri_audio_system_stranded()
            a = time.monotonic(); started = ed.zs_editor_audio_start(bridge); took = time.monotonic() - a
        finally:
            os.kill(pid, signal.SIGCONT)
        if started == 0: ed.zs_editor_audio_stop(bridge)
        e.close_stream(); e.shutdown(); server("stop")
        print(json.dumps({"died": died, "stranded": stranded, "audition_started": started == 0,
                          "start_waited_the_client_limit": took >= 9.0}))
    """, "stop", playing=True)
    assert out == {"died": True, "stranded": 1, "audition_started": False, "start_waited_the_client_limit": False}


def test_once_stranded_other_engines_stop_and_halt_without_asking_the_frozen_server(tmp_path):
    # The first stop waits its limit and strands the audio system; the other engines' stop and halt ask the client
    # nothing (each waited the whole limit again on the frozen server: 4 s a stop, 10 s a halt).
    out, stderr = child("""
        engines = [ze.AudioEngine() for _ in range(3)]
        device = None
        for e in engines:
            e.initialize(); device = listed_jack_device(e)
            e.open_stream(device_index=device, sample_rate=JACK_RATE, frames_per_buffer=256); e.start()
        for e in engines:
            epoch = e.callback_epoch
            while e.callback_epoch < epoch + 3:
                time.sleep(0.005)
        a, b, c = engines
        pid = server_pid()
        os.kill(pid, signal.SIGSTOP)
        try:
            a.stop()
            stranded = audio_system.zendri_audio_system_stranded()
            b.stop()
            c.halt_stream_after_device_loss()
            died = [e.get_device_events().stream_died for e in (b, c)]
        finally:
            os.kill(pid, signal.SIGCONT)
        for e in engines:
            e.close_stream(); e.shutdown()
        server("stop")
        print(json.dumps({"stranded": stranded, "died": died}))
    """, "others", stderr_out=True)
    assert out == {"stranded": 1, "died": [True, True]}, stderr[-4000:]
    assert stderr.count("did not stop within seconds") == 1, stderr[-4000:]
    assert "not asked to stop" in stderr and "not asked to abort" in stderr, stderr[-4000:]


def test_an_audition_abandoning_a_stream_whose_server_went_strands_the_audio_system():
    # A server restarted under the same name is not the one the audition's client was on: an engine opens nothing
    # through that client.
    out = child("""
        ed, bridge = audition()
        deadline = time.monotonic() + 60
        while ed.zs_editor_audio_start(bridge) != 0:
            assert time.monotonic() < deadline, "no audition on the private server"
            time.sleep(0.3)
        server("stop")
        # The server's end reaches the stream on libjack's own thread, which nothing here can ask about: the stop
        # below says which way it took (stderr), and the test checks it took the dead stream's.
        time.sleep(3)
        ed.zs_editor_audio_stop(bridge)
        stranded = audio_system.zendri_audio_system_stranded()
        server("start")
        e = ze.AudioEngine()
        try:
            e.initialize()
            e.open_stream(device_index=listed_jack_device(e, 20), sample_rate=JACK_RATE, frames_per_buffer=256)
            opened = "opened"
        except RuntimeError as exc:
            opened = str(exc)
        e.shutdown(); server("stop")
        print(json.dumps({"stranded": stranded, "opened": opened}))
    """, "died", stderr_out=True)
    out, stderr = out
    assert "the audio device died; its audition stream is abandoned" in stderr, stderr[-4000:]
    assert out["stranded"] == 1 and out["opened"].startswith(
        "Device unavailable: the audio system lost its server or device and cannot reconnect in this process"), out


# What the script holds when its server freezes and it ends.
AT_EXIT = {
    "initialised": """
        e = ze.AudioEngine(); e.initialize(); listed_jack_device(e)
    """,
    "two_engines": """
        engines = []
        for _ in range(2):
            e = ze.AudioEngine(); e.initialize()
            e.open_stream(device_index=listed_jack_device(e), sample_rate=JACK_RATE, frames_per_buffer=256)
            engines.append(e)
    """,
    "audition_stop_after_the_exit_handler": """
        # The audition alone: an engine's stop given up first would strand the audio system, and the audition's
        # close would then be refused without waiting.
        ed, bridge = audition()
        deadline = time.monotonic() + 60
        while ed.zs_editor_audio_start(bridge) != 0:
            assert time.monotonic() < deadline, "no audition on the private server"
            time.sleep(0.3)
    """,
}
# What the exit may wait: each look, stop or close at exit waits about two seconds at most, while a wait for a
# client's full limit (10 s) passes it. Judged on the exit's waits alone: a loaded machine stretches the rest.
EXIT_WAIT_BOUND_SECONDS = 8.0


@pytest.mark.parametrize("held", list(AT_EXIT))
def test_a_script_ending_on_a_frozen_server_waits_seconds_at_its_exit(held, tmp_path):
    import time
    name = f"strand-exit-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    # An exit hook made before the engine module's import runs after the module's exit handler.
    hook = "import atexit\natexit.register(lambda: ed.zs_editor_audio_stop(bridge))\n" if "audition" in held else ""
    waits = "from engine_test_support import report_exit_waits\nexit_begins = report_exit_waits()\n"
    script = PRELUDE.replace("# before the engine module\n", waits + hook) + textwrap.dedent(AT_EXIT[held]) + \
        "exit_begins()\nos.kill(server_pid(), signal.SIGSTOP)\nprint('frozen', flush=True)\n"
    env = child_env(JACK_TEST_SERVER_OWNER="none")
    tool = str(REPO / "tools" / "jack-test-server")
    errors = open(tmp_path / "stderr", "w")  # a file: a full pipe would hold the child's exit
    child = subprocess.Popen([sys.executable, "-c", script, tool, name, str(BUILD), str(HERE)],
                             stdout=subprocess.PIPE, stderr=errors, text=True, env=env)
    try:
        seen = []
        for line in child.stdout:
            seen.append(line)
            if line.strip() == "frozen":
                break
        frozen_at = time.monotonic()
        try:
            status = child.wait(timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            status = child.wait()
        took = time.monotonic() - frozen_at
    finally:
        end_child_and_its_server(child, tool, name, env)
        errors.close()
    stderr = (tmp_path / "stderr").read_text(errors="replace")
    assert "frozen\n" in seen, f"{seen}\n{stderr[-4000:]}"
    stderr = "\n".join(line for line in stderr.splitlines() if not line.startswith("ALSA lib"))
    assert status == 0, f"status {status} after {took:.1f} s\n{stderr[-4000:]}"
    assert exit_waits(stderr)[0] < EXIT_WAIT_BOUND_SECONDS, f"the exit took {took:.1f} s\n{stderr[-4000:]}"


def test_midi_input_calls_on_a_frozen_server_hold_neither_the_interpreter_nor_each_later_call():
    # The MIDI layer's client open on the frozen server: the selection held the interpreter through it (a ticking
    # thread stalled 30 s), and each later selection or listing asked the server again, waiting its limit each time.
    # Held, the interpreter would leave the ticker no turn for the whole wait (the layer's 10 s limit); free, it
    # gets one every few milliseconds even on a loaded machine: the longest stretch of the selection without a
    # tick tells them apart with room to spare either way.
    for _ in range(3):
        out = child("""
            calling = threading.Event(); ticks = []; done = threading.Event()
            def tick():
                while not done.is_set():
                    if calling.is_set():
                        ticks.append(time.monotonic())
                    time.sleep(0.01)
            ticker = threading.Thread(target=tick); ticker.start()
            pid = server_pid()
            os.kill(pid, signal.SIGSTOP)
            try:
                start = time.monotonic(); calling.set(); e.set_midi_input(0); calling.clear(); end = time.monotonic()
                later = []
                for call in (lambda: e.set_midi_input(0), e.list_midi_inputs):
                    a = time.monotonic(); call(); later.append(time.monotonic() - a)
            finally:
                done.set(); ticker.join()
                os.kill(pid, signal.SIGCONT)
            died = e.get_device_events().stream_died
            e.stop(); e.close_stream(); e.shutdown(); server("stop")
            inside = [start] + [t for t in ticks if start <= t <= end] + [end]
            print(json.dumps({"selection_seconds": end - start, "ticks": len(ticks),
                              "longest_without_a_tick": max(b - a for a, b in zip(inside, inside[1:])),
                              "later_seconds": later, "stream_died": died}))
        """, "midi", playing=True)
        # A loaded server may drop the engine's client before the freeze: the stream is gone and no JACK
        # client is asked at all, which is not the case this test is for. Made again on a fresh server.
        if not out["stream_died"]:
            break
    assert not out["stream_died"], f"the server dropped the engine's client in every try: {out}"
    assert out["longest_without_a_tick"] < 5.0 and all(took < 5.0 for took in out["later_seconds"]), out
