"""A script that ends while its engine sets up the audio system on another thread: on a server that runs, the exit
waits for the set-up to come back, so the process never ends inside the JACK library's client open (whose
machine-wide metadata store a holder that dies leaves locked for every JACK process of the machine). On a server
seen stopped the set-up is still given up, and the exit is not held by it.

The exit meets the set-up through the audio system's test seam: the set-up's call is held just before it enters
the audio system, and let go once the exit has marked the process ending (the frozen case stops the server then).
Each case runs in a child process on a private JACK server of its own, with a time limit."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

from engine_test_support import REPO, child_env, end_child_and_its_server, exit_waits

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", REPO / "build"))
CHILD_SECONDS = 240
# What the exit may wait: a set-up is given up on a stopped server at once, and each stop or close at exit waits
# about two seconds at most, while a wait for a client's full limit (10 s) passes it. Judged on the exit's waits
# alone: a loaded machine stretches the rest.
EXIT_WAIT_BOUND_SECONDS = 8.0

CHILD = textwrap.dedent("""
    import atexit, ctypes, json, os, signal, subprocess, sys, threading
    TOOL, NAME, BUILD, CASE = sys.argv[1:5]
    subprocess.run([TOOL, "start", NAME], check=True, stdout=subprocess.DEVNULL)
    os.environ["JACK_DEFAULT_SERVER"] = NAME
    def server_pid():
        return int(open(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "zendri-jack", NAME + ".pid")).read())
    # Registered before the engine module's import: runs after its exit handler.
    atexit.register(lambda: print(json.dumps({"stranded": audio_system.zendri_audio_system_stranded(),
                                              "waited": audio_system.zendri_audio_system_set_ups_waited_at_end()}),
                                  flush=True))
    from engine_test_support import report_exit_waits
    exit_begins = report_exit_waits()
    import zendri_engine as ze
    # The build's own copy, the one the engine module uses.
    audio_system = ctypes.CDLL(os.path.join(BUILD, "platform/audio_system/libzendri_audio_system.so"))
    Callback = ctypes.CFUNCTYPE(None)
    class Seam(ctypes.Structure):
        _fields_ = [("no_progress_limit_ms", ctypes.c_int), ("running_server_limit_ms", ctypes.c_int),
                    ("call_begins", Callback), ("kept_waiting", Callback), ("hurried", Callback)]
    inside, go = threading.Event(), threading.Event()
    def begins():
        inside.set()
        go.wait()
    def stopped(pid):
        stat = open(f"/proc/{pid}/stat").read()
        return stat[stat.rindex(")") + 2] in "Tt"
    def hurried():
        if CASE == "frozen":
            pid = server_pid()
            os.kill(pid, signal.SIGSTOP)
            # Stopped before the set-up goes on: one the server answered first would not be waiting on it.
            while not stopped(pid):
                os.sched_yield()
        go.set()
    callbacks = (Callback(begins), Callback(hurried))
    seam = Seam(0, 0, callbacks[0], Callback(), callbacks[1])
    audio_system.zendri_audio_system_set_test_seam(ctypes.byref(seam))
    e = ze.AudioEngine()
    threading.Thread(target=e.initialize, daemon=True).start()
    inside.wait()
    exit_begins()
    print("inside", flush=True)
""")


@pytest.mark.parametrize("case", ["running", "frozen"])
def test_a_script_ending_mid_set_up_waits_for_a_running_server_and_gives_up_a_stopped_one(case, tmp_path):
    name = f"exit-set-up-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    tool = str(REPO / "tools" / "jack-test-server")
    env = child_env(JACK_TEST_SERVER_OWNER="none", PYTHONPATH=os.pathsep.join(
        [str(BUILD / "python"), str(HERE), os.environ.get("PYTHONPATH", "")]))
    errors = open(tmp_path / "stderr", "w")  # a file: a full pipe would hold the child's exit
    child = subprocess.Popen([sys.executable, "-c", CHILD, tool, name, str(BUILD), case], stdout=subprocess.PIPE,
                             stderr=errors, text=True, env=env)
    try:
        # The child's time limit, on a thread of its own: the lines are read to their end.
        limit = threading.Timer(CHILD_SECONDS, child.kill)
        limit.start()
        seen, inside_at = [], None
        try:
            for line in child.stdout:
                seen.append(line)
                if line.strip() == "inside":
                    inside_at = time.monotonic()
            child.wait()
        finally:
            limit.cancel()
        took = time.monotonic() - (inside_at or time.monotonic())
    finally:
        end_child_and_its_server(child, tool, name, env)
        errors.close()
    raw = (tmp_path / "stderr").read_text(errors="replace")
    stderr = "\n".join(line for line in raw.splitlines() if not line.startswith("ALSA lib"))
    said = "".join(seen)
    assert "inside\n" in said and child.returncode == 0, f"status {child.returncode}\n{said}\n{stderr[-4000:]}"
    try:
        out = json.loads(said.strip().splitlines()[-1])
    except ValueError:
        pytest.fail(f"no verdict from the child\n{said}\n{stderr[-4000:]}")
    # The exit's own count: the set-up under way was seen back, or given up, before the process went on.
    assert out["waited"] == 1, f"the exit did not wait for the set-up: {out}\n{stderr[-4000:]}"
    # Looked for in the whole text: the library's ALSA probe on the set-up's call thread writes each of its lines in
    # pieces, and the set-up's line may land inside one that the reading above leaves out.
    left = "is left unfinished" in raw
    if case == "running":
        assert not left and out["stranded"] == 0, f"{out}\n{stderr[-4000:]}"
    else:
        # Given up as the exit's hurry asked, and said so before its count let the exit go on; never on its own
        # limit.
        assert left and out["stranded"] == 1 and "did not return within seconds" not in raw, \
            f"{out}\n{raw[-4000:]}"
        assert exit_waits(stderr)[0] < EXIT_WAIT_BOUND_SECONDS, f"the exit took {took:.1f} s\n{stderr[-4000:]}"
