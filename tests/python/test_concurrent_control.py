"""The engine driven from two host threads at once: each pair of loops below once crashed or hung the process.

Every case runs in a child process with a time limit, so a crash or a hang fails the test instead of the suite.
The child prints what it saw; the test asserts the outcome (which calls succeeded, what they raised, the state the
engine is left in)."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import pytest

from engine_test_support import JACK_RATE, REPO, child_env, child_stderr, exit_waits, jack_device  # noqa: F401

HERE = Path(__file__).resolve().parent
# Generous: a loaded two-core machine runs the children many times slower than a desk.
CHILD_SECONDS = 240

PRELUDE = """
import json, sys, threading, time
import zendri_engine as ze
DEVICE, RATE = int(sys.argv[1]), float(sys.argv[2])
def both(a, b):
    errors = []
    def run(f):
        try:
            f()
        except BaseException as exc:  # reported, not swallowed
            errors.append(repr(exc))
    threads = [threading.Thread(target=run, args=(f,)) for f in (a, b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
def for_a_while(seconds=1.5):
    end = time.monotonic() + seconds
    count = 0
    while time.monotonic() < end:
        yield count
        count += 1
e = ze.AudioEngine()
e.initialize()
if DEVICE >= 0:  # the private JACK device, as this engine lists it
    sys.path.insert(0, sys.argv[3])
    from engine_test_support import listed_jack_device
    DEVICE = listed_jack_device(e)
"""


def run_child(body, device=-1):
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script, str(device), str(JACK_RATE), str(HERE)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=child_env())
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout}\n{child_stderr(done.stderr)}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_device_queries_beside_engines_setting_the_audio_system_up_and_down(jack_device):
    # The queries and the engines take one turn at the audio system; a query
    # waits for it with the interpreter lock let go, and nothing waits for
    # the interpreter lock holding the turn: a deadlock ends the child at its
    # time limit.
    out = run_child("""
        e.shutdown()
        done = threading.Event()
        counts = {"cycles": 0, "queries": 0, "errors": []}
        def cycle():
            try:
                for _ in range(40):
                    other = ze.AudioEngine()
                    other.initialize()
                    other.shutdown()
                    counts["cycles"] += 1
            except Exception as exc:  # what stopped the cycles is printed, not lost in the thread
                counts["errors"].append("cycle: " + repr(exc))
            finally:
                done.set()
        def query():
            while not done.is_set():
                try:
                    ze.enumerate_devices()
                    counts["queries"] += 1
                except RuntimeError as exc:
                    counts["errors"].append(str(exc))
        threads = [threading.Thread(target=cycle)] + [threading.Thread(target=query) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(json.dumps(counts))
    """)
    assert out["cycles"] == 40 and out["queries"] > 0 and out["errors"] == [], out


def test_start_and_stop_against_bus_edits(jack_device):
    # Starting sorts the graph the other thread's flushed commands edit.
    out = run_child("""
        e.open_stream(device_index=DEVICE, sample_rate=RATE, frames_per_buffer=256)
        starts = [0]
        flushed = [0]
        flush_landed = threading.Event()
        def cycle():
            for _ in for_a_while():
                e.start(); e.stop()
                starts[0] += 1
                # A flush lands only while no block may run: the stream
                # stays stopped until one has, however busy the machine.
                if not flush_landed.is_set():
                    flush_landed.wait(60)
        def edit():
            for i in for_a_while():
                e.cmd_create_bus(100 + i % 8, "x")
                e.cmd_remove_bus(100 + (i + 4) % 8)
                if e.flush_command_queue():
                    flushed[0] += 1
                    flush_landed.set()
        errors = both(cycle, edit)
        e.flush_command_queue()
        e.start()
        epoch = e.callback_epoch
        deadline = time.monotonic() + 120
        while e.callback_epoch < epoch + 4 and time.monotonic() < deadline:
            time.sleep(0.005)
        print(json.dumps({"errors": errors, "starts": starts[0], "flushed": flushed[0],
                          "ran": e.callback_epoch >= epoch + 4}))
        e.stop(); e.close_stream(); e.shutdown()
    """, jack_device)
    assert out["errors"] == []
    assert out["starts"] > 0 and out["flushed"] > 0 and out["ran"]


def test_close_while_another_thread_starts_and_stops(jack_device):
    # A start after the close finds no stream and says so; it never reaches a closed stream.
    out = run_child("""
        e.open_stream(device_index=DEVICE, sample_rate=RATE, frames_per_buffer=256)
        seen = []
        def cycle():
            for _ in for_a_while(3.0):
                try:
                    e.start(); e.stop()
                except RuntimeError as exc:
                    seen.append(str(exc))
                    return
        def close():
            time.sleep(0.2)
            e.close_stream()
        errors = both(cycle, close)
        print(json.dumps({"errors": errors, "seen": seen, "running": e.is_running}))
        e.shutdown()
    """, jack_device)
    assert out == {"errors": [], "seen": ["No stream open"], "running": False}


def test_refresh_while_another_thread_opens_and_closes(jack_device):
    # A refresh waits for an open in progress, answers False while a stream is open, and never restarts the
    # audio system under one.
    out = run_child("""
        opened = [0]
        def cycle():
            for _ in for_a_while():
                e.open_stream(device_index=DEVICE, sample_rate=RATE, frames_per_buffer=256)
                e.close_stream()
                opened[0] += 1
        answers = set()
        def refresh():
            for _ in for_a_while():
                answers.add(e.refresh_device_list())
        errors = both(cycle, refresh)
        e.open_stream(device_index=DEVICE, sample_rate=RATE, frames_per_buffer=256)
        e.start()
        print(json.dumps({"errors": errors, "opened": opened[0], "answers": sorted(answers),
                          "running": e.is_running}))
        e.stop(); e.close_stream(); e.shutdown()
    """, jack_device)
    assert out["errors"] == [] and out["opened"] > 0 and out["running"]
    assert True in out["answers"]


def test_capture_started_and_stopped_from_two_threads(jack_device):
    # One capture at a time: a start and a stop with its drain never share the takes' lists or their service.
    out = run_child("""
        e.open_stream(device_index=DEVICE, sample_rate=RATE, frames_per_buffer=256)
        e.start()
        started = [0]
        def start():
            for _ in for_a_while():
                e.start_midi_capture(0)
                started[0] += 1
        drained = [0]
        def stop():
            for _ in for_a_while():
                e.stop_midi_capture()
                drained[0] += len(e.drain_captured_midi(0)) == 0
        errors = both(start, stop)
        e.stop_midi_capture()
        print(json.dumps({"errors": errors, "started": started[0], "drained": drained[0],
                          "active": e.midi_capture_active}))
        e.stop(); e.close_stream(); e.shutdown()
    """, jack_device)
    assert out["errors"] == [] and out["started"] > 0 and out["drained"] > 0
    assert out["active"] is False


def test_a_scope_dropped_by_a_worker_is_released_there():
    # The opening thread waits for the worker and never calls the engine meanwhile: the worker that dropped the
    # scope releases it and goes on with its own edit.
    out = run_child("""
        buses = e.bus_count
        box = [e.device_edit_scope()]
        before = e.graph_lock_window_count
        done = []
        def worker():
            box.pop()
            e.cmd_create_bus(77, "x")
            done.append(e.graph_lock_window_count)
        t = threading.Thread(target=worker, daemon=True)
        t.start()
        t.join(60)
        finished = not t.is_alive()
        flushed = finished and e.flush_command_queue()
        print(json.dumps({"finished": finished, "windows": done and done[0] - before, "flushed": flushed,
                          "buses": finished and e.bus_count - buses}))
        import os; os._exit(0)
    """)
    assert out == {"finished": True, "windows": 1, "flushed": True, "buses": 1}


def test_the_audio_system_outlives_a_jack_server_that_went():
    # Terminating the audio system would close its client of a dead server, which aborts the process: a refresh
    # answers False, and shutdown and exit end normally.
    tool = str(REPO / "tools" / "jack-test-server")
    name = f"zendri-gone-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    subprocess.run([tool, "start", name], check=True, stdout=subprocess.DEVNULL)
    env = child_env(JACK_DEFAULT_SERVER=name)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        import zendri_engine as ze
        e = ze.AudioEngine()
        e.initialize()
        print("ready", flush=True)
        sys.stdin.readline()  # the server is gone now
        print(e.refresh_device_list(), e.is_initialized, flush=True)
        e.shutdown()
        print("shut", flush=True)
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
    finally:
        subprocess.run([tool, "stop", name], check=False)
    out, err = child.communicate("go\n", timeout=CHILD_SECONDS)
    assert child.returncode == 0, child_stderr(err)
    assert out.split() == ["False", "True", "shut"]


def test_the_midi_layer_follows_the_audio_system_to_another_jack_server(jack_device):
    # libjack serves one server per process: the MIDI layer's client, left on the server the environment named
    # first, crashed the process (SIGSEGV in libjack) once the audio system opened its client on another one.
    tool = str(REPO / "tools" / "jack-test-server")
    first = f"zendri-first-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    subprocess.run([tool, "start", first], check=True, stdout=subprocess.DEVNULL)
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import json, os, sys, time
            import zendri_engine as ze
            device, audio_server, first = int(sys.argv[1]), os.environ["JACK_DEFAULT_SERVER"], sys.argv[2]
            os.environ["JACK_DEFAULT_SERVER"] = first
            m = ze.AudioEngine()
            m.midi_out_create_test_destination()  # the MIDI layer starts, and joins the server named now
            m.list_midi_inputs()
            os.environ["JACK_DEFAULT_SERVER"] = audio_server
            e = ze.AudioEngine()
            e.initialize()
            e.open_stream(device_index=device, sample_rate=float(sys.argv[3]), frames_per_buffer=256)
            e.start()
            epoch = e.callback_epoch
            deadline = time.monotonic() + 120
            while e.callback_epoch < epoch + 400 and time.monotonic() < deadline:
                time.sleep(0.01)
            ran = e.callback_epoch >= epoch + 400
            m.list_midi_inputs()
            e.stop(); e.close_stream(); e.shutdown()
            print(json.dumps({"ran": ran}))
        """), str(jack_device), first, str(JACK_RATE)], capture_output=True, text=True, timeout=CHILD_SECONDS,
            env=dict(os.environ))
    finally:
        subprocess.run([tool, "stop", first], check=False)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout}\n{child_stderr(done.stderr)}"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"ran": True}


def test_executor_probes_while_another_thread_opens_and_closes_it():
    # The wake benchmark and the cluster probe drive the executor's workers: a close meanwhile once left the
    # benchmark waiting for a worker that was gone. Each probe now runs on an open executor or finds none.
    out = run_child("""
        runs = {"wake": [0, 0], "cluster": [0, 0]}
        def probe():
            for i in for_a_while():
                wake = e.graph_executor_wake_benchmark(50, 20, 10)
                runs["wake"][wake.valid] += 1
                cluster = e.graph_executor_cluster_probe(4, 10)
                runs["cluster"][cluster.valid] += 1
        def cycle():
            for _ in for_a_while():
                e.open_graph_executor(2)
                e.close_graph_executor()
        errors = both(probe, cycle)
        e.open_graph_executor(2)
        print(json.dumps({"errors": errors, "runs": runs,
                          "after": e.graph_executor_wake_benchmark(20, 20, 10).valid}))
        e.close_graph_executor(); e.shutdown()
    """)
    assert out["errors"] == [] and out["after"] is True
    assert sum(out["runs"]["wake"]) > 0 and sum(out["runs"]["cluster"]) > 0


def _jack_child(body, name, stderr_out=False, report_waits=False):
    """A child on a private JACK server of its own (started and stopped by the child under `name`). With
    `report_waits`, the child reports its exit's waits (report_exit_waits; the body calls `exit_begins()`)."""
    # A child still waiting near the limit prints every thread's stack and
    # ends, so a hang shows where it waited; its server's watcher ends the server.
    script = textwrap.dedent(f"""
        import faulthandler
        faulthandler.dump_traceback_later({CHILD_SECONDS - 30}, exit=True)
    """) + textwrap.dedent("""
        import json, os, signal, subprocess, sys, threading, time
        TOOL, NAME = sys.argv[1], sys.argv[2]
        sys.path.insert(0, sys.argv[3])
        from engine_test_support import listed_jack_device
        def server(cmd):
            subprocess.run([TOOL, cmd, NAME], check=True, stdout=subprocess.DEVNULL)
        server("start")
        os.environ["JACK_DEFAULT_SERVER"] = NAME
        # the exit's waits
        import zendri_engine as ze
        e = ze.AudioEngine()
        e.initialize()
        # Without the look again the tests would open some other device, which no frozen server holds.
        device = listed_jack_device(e)
    """) + textwrap.dedent(body)
    waits = "from engine_test_support import report_exit_waits\nexit_begins = report_exit_waits()\n"
    script = script.replace("# the exit's waits\n", waits if report_waits else "")
    done = subprocess.run([sys.executable, "-c", script, str(REPO / "tools" / "jack-test-server"), name, str(HERE)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=child_env())
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout}\n{child_stderr(done.stderr)}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return {"out": out, "stderr": done.stderr} if stderr_out else out


@pytest.mark.parametrize("step", ["refresh_device_list", "shutdown", "del"])
def test_a_jack_server_restarted_under_its_name_is_still_the_one_that_went(step):
    # The audio system's client belongs to the server that went: one of the same name answering now must not make
    # the engine terminate the audio system through that client.
    out = _jack_child(f"""
        server("stop")
        time.sleep(0.5)
        server("start")
        step = {step!r}
        result = None
        if step == "del":
            del e
        else:
            result = getattr(e, step)()
        server("stop")
        print(json.dumps({{"result": result}}))
    """, f"i101-restart-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == {"result": False if step == "refresh_device_list" else None}


# The child's server process, to freeze it with SIGSTOP.
FROZEN_PEER = """pid = int(open(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "zendri-jack", NAME + ".pid")).read())


def listed(members, name):
    # The id under which the engine lists the endpoint `name`, asked again until it is listed (a JACK peer just
    # started may not have registered its port yet).
    for _ in range(1200):
        found = next((m.unique_id for m in members() if m.name == name), 0)
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError([m.name for m in members()])
"""


@pytest.mark.parametrize("waiter,other", [("stop", "get_device_events"), ("close_stream", "get_device_events"),
                                          ("stop", "halt_stream_after_device_loss"),
                                          ("close_stream", "halt_stream_after_device_loss")])
def test_a_silent_device_holds_neither_the_stop_nor_the_other_members(waiter, other):
    # The server is frozen under a running stream: the stop gives the device up as dead within seconds (reporting
    # the stream died), and a second thread's member returns at once meanwhile; both while the server is frozen.
    out = _jack_child(FROZEN_PEER + RUNNING_STREAM + textwrap.dedent(f"""
        os.kill(pid, signal.SIGSTOP)
        try:
            a = threading.Thread(target=getattr(e, {waiter!r}), daemon=True)
            a.start()
            time.sleep(0.2)
            b = threading.Thread(target=getattr(e, {other!r}), daemon=True)
            b.start()
            b.join(60)
            other_returned = not b.is_alive()
            a.join(60)
            waiter_returned = not a.is_alive()
            events = e.get_device_events()
            died = events.stream_died
            seen = {{"device_gone": events.device_gone}}
        finally:
            os.kill(pid, signal.SIGCONT)
        e.close_stream()
        e.shutdown()
        server("stop")
        print(json.dumps([[other_returned, waiter_returned, died, e.is_running], seen]))
    """), f"i101-frozen-{os.getpid()}-{uuid.uuid4().hex[:6]}", stderr_out=True)
    # What the engine said decides which way it went (the stop or the other member given up, or neither).
    said = [line for line in out["stderr"].splitlines() if line.startswith("AudioEngine:")]
    assert out["out"][0] == [True, True, True, False], (out["out"], said)


# Each member that calls into the audio system, and what the engine is made to be before the server freezes.
DEVICE_MEMBERS = {
    "initialize": "e.shutdown()",
    "refresh_device_list": "",
    "shutdown": "",
    "open_stream": "",
    "start": "e.open_stream(device_index=device, sample_rate=48000.0, frames_per_buffer=256)",
    "halt_stream_after_device_loss": "open_and_start()",
}


@pytest.mark.parametrize("member", list(DEVICE_MEMBERS))
def test_a_frozen_server_holds_a_device_member_but_not_the_engine(member):
    # The member waits for the frozen server with the engine's mutex free: another thread's locked and lock-free
    # reads answer meanwhile, and the member itself ends once the server resumes.
    out = _jack_child(FROZEN_PEER + textwrap.dedent(f"""
        def open_and_start():
            e.open_stream(device_index=device, sample_rate=48000.0, frames_per_buffer=256)
            e.start()
            epoch = e.callback_epoch
            while e.callback_epoch < epoch + 3:
                time.sleep(0.005)
        {DEVICE_MEMBERS[member]}
        calls = {{"open_stream": lambda: e.open_stream(device_index=device, sample_rate=48000.0,
                                                       frames_per_buffer=256)}}
        raised = []
        def member():
            try:
                calls.get({member!r}, getattr(e, {member!r}))()
            except Exception as exc:  # what the member said is printed, not swallowed
                raised.append(repr(exc))
        os.kill(pid, signal.SIGSTOP)
        try:
            a = threading.Thread(target=member, daemon=True)
            a.start()
            time.sleep(0.5)
            answers = []
            b = threading.Thread(target=lambda: answers.extend([e.get_audio_stats() is not None,
                                                                e.get_device_events() is not None,
                                                                e.is_initialized in (True, False)]), daemon=True)
            b.start()
            b.join(60)
            answered = list(answers) if not b.is_alive() else "still waiting"
        finally:
            os.kill(pid, signal.SIGCONT)
        a.join(120)
        waiter_returned = not a.is_alive()
        if waiter_returned:
            e.close_stream()
            e.shutdown()
        server("stop")
        print(json.dumps([answered, waiter_returned, raised]))
    """), f"frozen-{member[:8]}-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    answers, waiter_returned, raised = out
    assert answers == [True, True, True] and waiter_returned, out


# What the engine is made to be before the server freezes under a stream that is open but does not run.
OPEN_STREAM = "e.open_stream(device_index=device, sample_rate=48000.0, frames_per_buffer=256)\n"
RUNNING_STREAM = OPEN_STREAM + textwrap.dedent("""
    e.start()
    epoch = e.callback_epoch
    while e.callback_epoch < epoch + 3:
        time.sleep(0.005)
""")
STOPPED_STREAM = RUNNING_STREAM + "e.stop()\n"


@pytest.mark.parametrize("member,before", [("close_stream", OPEN_STREAM), ("close_stream", STOPPED_STREAM),
                                           ("shutdown", OPEN_STREAM)], ids=["close_open", "close_stopped",
                                                                            "shutdown_open"])
def test_a_close_the_frozen_server_never_answers_abandons_the_stream(member, before):
    # Nothing to stop, so the close goes straight to the server: it is made with the engine's mutex free (another
    # thread's members answer meanwhile) and given up within seconds, the stream abandoned and the audio system
    # kept up, so that the process opens nothing more through it.
    out = _jack_child(FROZEN_PEER + before + textwrap.dedent(f"""
        os.kill(pid, signal.SIGSTOP)
        try:
            a = threading.Thread(target=e.{member}, daemon=True)
            a.start()
            time.sleep(0.5)
            answers = []
            b = threading.Thread(target=lambda: answers.extend([e.get_audio_stats() is not None,
                                                                e.get_device_events() is not None]), daemon=True)
            b.start()
            b.join(60)
            answered = list(answers) if not b.is_alive() else "still waiting"
            a.join(60)
            returned_while_frozen = not a.is_alive()
        finally:
            os.kill(pid, signal.SIGCONT)
        a.join(120)
        try:
            e.initialize()
            e.open_stream(device_index=device, sample_rate=48000.0, frames_per_buffer=256)
            reopened = "opened"
        except RuntimeError as exc:
            reopened = str(exc)
        server("stop")
        print(json.dumps([answered, returned_while_frozen, e.is_running, reopened]))
    """), f"i101-close-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == [[True, True], True, False,
                   "Device unavailable: the audio system lost its server or device and cannot reconnect in this "
                   "process"]


def test_a_stream_whose_stop_was_given_up_is_not_started_again():
    # The stop's own thread is still inside the stream while the server is frozen: a start refuses the dead stream
    # at once, without calling into it, and the engine stays free; closing it later abandons it.
    out = _jack_child(FROZEN_PEER + RUNNING_STREAM + textwrap.dedent("""
        os.kill(pid, signal.SIGSTOP)
        raised = []
        def start():
            try:
                e.start()
            except RuntimeError as exc:
                raised.append(str(exc))
        try:
            e.stop()
            died = e.get_device_events().stream_died
            a = threading.Thread(target=start, daemon=True)
            a.start()
            a.join(60)
            returned_while_frozen = not a.is_alive()
            answered = e.get_audio_stats() is not None
        finally:
            os.kill(pid, signal.SIGCONT)
        a.join(120)
        e.close_stream()
        e.shutdown()
        server("stop")
        print(json.dumps([died, returned_while_frozen, raised, answered, e.is_running]))
    """), f"i101-givenup-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == [True, True, ["The stream died; close it"], True, False]


@pytest.mark.parametrize("before", ["", OPEN_STREAM, STOPPED_STREAM], ids=["initialized", "open", "stopped"])
def test_a_script_ending_while_its_jack_server_is_frozen_exits(before):
    # The exit handler shuts the engine down: every wait on the frozen server in it is bounded, so the process
    # ends (the child's time limit only bounds a hang).
    out = _jack_child(FROZEN_PEER + before + textwrap.dedent("""
        os.kill(pid, signal.SIGSTOP)
        print(json.dumps("frozen at the end"))
    """), f"i101-exit-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == "frozen at the end"


def test_a_script_ending_while_a_thread_shuts_down_on_a_frozen_server_exits_promptly():
    # A thread is still in shutdown, its close waiting for the frozen server, when the script ends: the exit's own
    # shutdown of the engine does not wait out that thread's device call (the thread never comes back into Python:
    # it parks at the exit), so the process ends after a wait of a few seconds, and without a crash.
    done = _jack_child(FROZEN_PEER + OPEN_STREAM + textwrap.dedent("""
        os.kill(pid, signal.SIGSTOP)
        threading.Thread(target=e.shutdown, daemon=True).start()
        time.sleep(0.5)
        exit_begins()
        print(json.dumps({"ended_at": time.time()}))
    """), f"i101-exitwait-{os.getpid()}-{uuid.uuid4().hex[:6]}", stderr_out=True, report_waits=True)
    exit_seconds = time.time() - done["out"]["ended_at"]
    # The exit hurries as it does a stuck set-up (2 s); the thread's close is given up only after 10 s. Judged on
    # the exit's waits alone: a loaded machine stretches the rest.
    assert exit_waits(done["stderr"])[0] < 7.0, f"the exit took {exit_seconds:.1f} s\n{done['stderr'][-4000:]}"


@pytest.mark.parametrize("member", ["close_stream", "shutdown"])
def test_closing_a_stream_that_never_ran_after_its_jack_server_stopped_does_not_abort(member):
    # The stream was opened, never started, and its server is gone, the engine's watch perhaps not told yet: its
    # client is not asked to close it (the audio system aborts the process then); the stream is abandoned, and the
    # engine says so.
    out = _jack_child(OPEN_STREAM + textwrap.dedent(f"""
        server("stop")
        e.{member}()
        closed = not e.is_running
        try:
            e.initialize()
            e.open_stream(device_index=device, sample_rate=48000.0, frames_per_buffer=256)
            reopened = "opened"
        except RuntimeError as exc:
            reopened = str(exc)
        e.shutdown()
        print(json.dumps([closed, reopened]))
    """), f"i101-gone-{os.getpid()}-{uuid.uuid4().hex[:6]}", stderr_out=True)
    closed, reopened = out["out"]
    assert closed and reopened == ("Device unavailable: the audio system lost its server or device and cannot "
                                   "reconnect in this process"), out
    assert "its stream is abandoned, not closed" in out["stderr"], out["stderr"][-2000:]


@pytest.mark.parametrize("call", ["e.cmd_set_tempo(100.0)", "e.flush_command_queue()"])
def test_a_dispatch_callback_may_wait_for_a_thread_that_calls_the_engine(call):
    # The engine's own scheduler: its events are collected under the engine's mutex and called back after it was
    # released; changes to the scheduler stay refused, from any thread, until the dispatch returns.
    out = run_child(f"""
        s = e.event_scheduler
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position, ev.data1, ev.data2 = ze.EventType.NoteOn, 10, 60, 100
        s.add_event(ev)
        seen, refused = [], []
        def callback(event, offset):
            seen.append((event.data1, offset))
            def other():
                {call}
                try:
                    s.clear()
                except RuntimeError as exc:
                    refused.append(str(exc))
            t = threading.Thread(target=other)
            t.start()
            t.join()
        s.dispatch(0, 100, callback)
        print(json.dumps({{"seen": seen, "refused": len(refused), "events": s.event_count}}))
    """)
    assert out == {"seen": [[60, 10]], "refused": 1, "events": 1}


@pytest.mark.parametrize("call", ["e.cmd_set_tempo(100.0)", "e.destroy_plugin_node(node.id)"])
def test_an_editor_callback_may_wait_for_a_thread_that_calls_the_engine(call):
    # The resize callback runs inside resize_editor, from the plug-in's editor steps, with the engine's mutex given
    # back: another thread's call returns while it waits (the node itself stays, its editor in use).
    plugin = REPO / os.environ.get("ZENDRI_BUILD_DIR", "build") / "test-plugins" / "zendri_test_control_plugin.clap"
    if not plugin.is_file():
        pytest.skip("the control test plug-in is not built")
    out = run_child(f"""
        import os
        os.environ["ZENDRI_TEST_CONTROL_GUI"] = "1"
        node = e.plugin_node(e.create_plugin_node({str(plugin)!r}, "test.control"))
        assert node.create_editor_view()
        seen, raised = [], []
        def other():
            try:
                {call}
            except RuntimeError as exc:
                raised.append(str(exc))
        def resize(width, height):
            t = threading.Thread(target=other)
            t.start()
            t.join(60)  # only bounds a hang: a thread still waiting fails the test
            seen.append([width, height, t.is_alive()])
            return True
        node.set_editor_resize_callback(resize)
        size = node.resize_editor(400, 300)
        print(json.dumps({{"seen": seen, "size": list(size), "raised": raised, "node": e.plugin_node(node.id) is not None}}))
    """)
    refused = [] if "tempo" in call else ["Close the native editor on the GUI thread before destroying its plugin"]
    assert out == {"seen": [[400, 300, False]], "size": [400, 300], "raised": refused, "node": True}


@pytest.mark.parametrize("scheduler", ["e.event_scheduler", "ze.EventScheduler()"])
def test_dispatch_callbacks_run_in_no_hold(scheduler):
    # The callbacks run after the scheduler's mutex was given back, and with it the quiet of a locked member: they
    # find the collector as the program set it, a gc.disable() of theirs stands, cyclic garbage they make is
    # collected as they go, and a reference the engine drops for them goes at once.
    out = run_child(f"""
        import gc
        s = {scheduler}
        for i in range(200):
            ev = ze.ScheduledEvent()
            ev.type, ev.sample_position = ze.EventType.NoteOn, 10 + i
            s.add_event(ev)
        class Answer:
            def __call__(self, *a):
                return {{}}
            def __del__(self):
                dropped.append(calls[0])
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                finalized[0] += 1
        calls, dropped, dropped_in_callback, finalized, collected_during, enabled = [0], [], [], [0], [0], []
        e.set_sidechain_answer(Answer())
        def callback(event, offset):
            calls[0] += 1
            enabled.append(gc.isenabled())
            Cycle()
            collected_during[0] = finalized[0]
            if calls[0] == 1:
                e.set_sidechain_answer(None)
                dropped_in_callback.append(len(dropped))
        gc.enable()
        gc.set_threshold(1)
        s.dispatch(0, 1000, callback)
        gc.set_threshold(700)
        off = []
        s.seek(0)
        s.dispatch(0, 1000, lambda ev, off_: gc.disable())
        off.append(gc.isenabled())
        gc.enable()
        print(json.dumps({{"calls": calls[0], "all_enabled": all(enabled), "dropped": dropped_in_callback,
                          "collected": collected_during[0] > 100, "after_disable": off}}))
    """)
    assert out == {"calls": 200, "all_enabled": True, "dropped": [1], "collected": True,
                   "after_disable": [False]}


def test_a_dispatch_inside_a_device_edit_scope_keeps_the_scope():
    # The callbacks give up the dispatch's own hold only: the scope around it still keeps other threads out, a
    # callback may close it (the engine is free once the dispatch returned), and the callbacks run outside the
    # quiet of a locked member whatever scope is open.
    out = run_child("""
        import gc
        s = e.event_scheduler
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position = ze.EventType.NoteOn, 10
        s.add_event(ev)
        def started(target):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            return t
        order, others = [], []
        def let_another_thread_try(event, offset):
            others.append(started(lambda: (e.cmd_set_tempo(90.0), order.append("other"))))
            # Time enough for the other thread to get in were the scope given up; it must not.
            others[0].join(3)
        with e.device_edit_scope():
            s.seek(0)
            s.dispatch(0, 100, let_another_thread_try)
            order.append("scope closed")
        others[0].join(60)  # bounds a hang only
        s.seek(0)
        scope = e.device_edit_scope()
        scope.__enter__()
        s.dispatch(0, 100, lambda event, offset: scope.__exit__(None, None, None))
        t = started(lambda: e.cmd_set_tempo(100.0))
        t.join(60)  # bounds a hang only
        free = not t.is_alive()
        mine, enabled = ze.EventScheduler(), []
        mine.add_event(ev)
        gc.enable()
        with e.device_edit_scope():
            mine.dispatch(0, 100, lambda event, offset: (enabled.append(gc.isenabled()), gc.disable()))
            disabled_stands = not gc.isenabled()
        gc.enable()
        print(json.dumps({"order": order, "free": free, "enabled": enabled,
                          "disabled_stands": disabled_stands}))
    """)
    assert out == {"order": ["scope closed", "other"], "free": True, "enabled": [True], "disabled_stands": True}


def test_a_scope_dropped_by_a_worker_while_its_opener_keeps_opening_scopes():
    # The worker waits to take the opener's hold over; the opener, opening and closing scopes meanwhile, never
    # waits for the worker's bookkeeping while holding the interpreter lock. Both go on.
    out = run_child("""
        box = [e.device_edit_scope()]
        # A second level held meanwhile: the worker cannot take the first one over at once and waits.
        inner = e.device_edit_scope().__enter__()
        t = threading.Thread(target=box.pop, daemon=True)
        t.start()
        opened = 0
        while t.is_alive() or opened < 10:
            with e.device_edit_scope():
                pass
            opened += 1
        inner.__exit__(None, None, None)
        t.join()
        e.cmd_set_tempo(100.0)
        print(json.dumps({"opened": opened > 0, "flushed": e.flush_command_queue()}))
    """)
    assert out == {"opened": True, "flushed": True}


def test_a_render_to_a_fifo_is_refused_and_leaves_the_engine_free(tmp_path):
    out = run_child(f"""
        import os
        folder = {str(tmp_path)!r}
        pipe = os.path.join(folder, "pipe.wav")
        os.mkfifo(pipe)
        config = ze.RenderConfig()
        config.output_path = pipe
        config.end_beat = 1.0
        refused = ze.OfflineRenderer(e).render(config)
        e.cmd_set_tempo(100.0)
        config.output_path = os.path.join(folder, "plain.wav")
        plain = ze.OfflineRenderer(e).render(config)
        print(json.dumps([refused.success, refused.error, plain.success, sorted(os.listdir(folder))]))
    """)
    pipe = tmp_path / "pipe.wav"
    assert out == [False, f"Invalid render settings: the output path {pipe} exists and is not a regular file", True,
                   ["pipe.wav", "plain.wav"]]


# Python a locked member would run for its caller: a row value's own conversion, the drop of the answer it
# replaces, a collection while it builds its result. Each waits for another thread that calls the engine.
CALLS_ENGINE = """
def engine_from_another_thread():
    t = threading.Thread(target=lambda: e.cmd_set_tempo(100.0), daemon=True)
    t.start()
    t.join(120)
    return not t.is_alive()
"""
PYTHON_UNDER_A_MEMBER = {
    "row_value_conversion": """
        class Port:
            def __index__(self):
                seen.append(engine_from_another_thread())
                return 1
        e.midi_out_set_routes([{"track": 0, "port": Port(), "channel": 0}])
    """,
    "replaced_answer_dropped": """
        class Answer:
            def __call__(self, *a):
                return {}
            def __del__(self):
                seen.append(engine_from_another_thread())
        e.set_sidechain_answer(Answer())
        e.set_sidechain_answer(None)
    """,
    "collection_while_building_a_result": """
        import gc
        e.midi_out_set_routes([{"track": i, "port": 1, "channel": 0} for i in range(64)])
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                seen.append(engine_from_another_thread())
        gc.set_threshold(1)
        # The garbage is due when the member's result makes its first object.
        for build in (e.midi_out_routes, e.midi_out_stats, e.midi_out_routes):
            gc.disable()
            Cycle()
            gc.enable()
            build()
        # Whatever the members held back is collected here, the engine free.
        gc.set_threshold(700)
        gc.collect()
        assert len(seen) == 3, seen
    """,
}


@pytest.mark.parametrize("case", list(PYTHON_UNDER_A_MEMBER))
def test_python_a_member_runs_for_its_caller_never_holds_the_engine(case):
    out = run_child(CALLS_ENGINE + "seen = []\n" + textwrap.dedent(PYTHON_UNDER_A_MEMBER[case]) +
                    "\nprint(json.dumps(seen))\n")
    assert out and all(out), out


def test_files_that_would_wait_are_refused_and_leave_the_engine_free(tmp_path):
    # A FIFO waits in its open for the other end: a recording to one and a return read from one are refused at once.
    out = run_child(f"""
        import os
        pipe = os.path.join({str(tmp_path)!r}, "take.wav")
        os.mkfifo(pipe)
        e.render_test_block(16, [0.0] * 32, 2)
        recorded = e.start_recording(pipe)
        e.cmd_set_tempo(100.0)
        try:
            ze.ShowReturn([pipe], [48000], [0], 48000)
            returned = "made"
        except RuntimeError as exc:
            returned = str(exc)
        print(json.dumps([recorded, returned, e.flush_command_queue()]))
    """)
    assert out == [False, "The recording could not be read.", True]


def test_a_dispatch_on_another_thread_is_named_in_the_refusal():
    out = run_child("""
        s = e.event_scheduler
        for i in range(2):
            ev = ze.ScheduledEvent()
            ev.sample_position = 10 + i
            s.add_event(ev)
        inside, leave = threading.Event(), threading.Event()
        def callback(event, offset):
            inside.set()
            leave.wait(60)
        a = threading.Thread(target=lambda: s.dispatch(0, 100, callback))
        a.start()
        inside.wait(60)
        refused = []
        for change in (lambda: s.seek(0), lambda: s.dispatch(0, 100, lambda ev, off: None)):
            try:
                change()
            except RuntimeError as exc:
                refused.append(str(exc))
        leave.set()
        a.join()
        print(json.dumps(refused))
    """)
    assert out == ["EventScheduler: cannot change a scheduler while another thread dispatches its events"] * 2


def test_a_subinterpreter_importing_first_is_refused():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters, json, sys
        try:
            interpreters.run_string(interpreters.create(), "import zendri_engine")
            outcome = "imported"
        except interpreters.RunFailedError as exc:
            outcome = str(exc)
        import zendri_engine
        interpreters.run_string(interpreters.create(), "import zendri_engine; zendri_engine.AudioEngine()")
        print(json.dumps(outcome))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_SECONDS,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-4000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert "ImportError" in outcome and outcome.endswith(
        ": zendri_engine must be imported in the main interpreter before a subinterpreter imports it"), outcome


@pytest.mark.parametrize("steps", ["shutdown-initialize", "shutdown-initialize-open", "open"])
def test_an_audio_system_whose_jack_server_restarted_refuses_to_open_through_it(steps):
    # The audio system was kept up with its client of the server that went: initialising it again would only count
    # a reference, and a stream opened then would call through the dead client. Refused with the reason, also once
    # a server of the same name runs again.
    out = _jack_child(f"""
        server("stop")
        time.sleep(0.5)
        server("start")
        refused = []
        for step in {steps!r}.split("-"):
            try:
                if step == "open":
                    e.open_stream(device_index=-1, sample_rate=48000.0, frames_per_buffer=256)
                else:
                    getattr(e, step)()
            except RuntimeError as exc:
                refused.append(str(exc))
        server("stop")
        print(json.dumps(refused))
    """, f"m101-restart-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    stranded = "Device unavailable: the audio system lost its server or device and cannot reconnect in this process"
    assert out == [stranded] + (["Engine not initialized"] if steps.endswith("-open") else [])


def test_a_locked_member_stepped_out_of_the_interpreter_leaves_the_collector_as_the_program_set_it():
    # A locked member that gives the interpreter lock up for its work (a plug-in block) lets other threads run
    # Python meanwhile: they find the collector on, and a gc.disable() of theirs stands after the member returns.
    out = run_child("""
        import gc
        import numpy as np
        block = np.zeros((256, 2), np.float32)
        seen_off, kept = 0, []
        for _ in range(20):
            gc.enable()
            go, calls = [True], [0]
            def worker():
                while go[0]:
                    e.process_plugin_block(12345, block)
                    calls[0] += 1
            t = threading.Thread(target=worker)
            t.start()
            while calls[0] < 200:
                seen_off += not gc.isenabled()
            gc.disable()
            while calls[0] < 400:
                pass
            go[0] = False
            t.join()
            kept.append(gc.isenabled())
        gc.enable()
        print(json.dumps({"seen_off": seen_off, "enabled_after_disable": sum(kept)}))
    """)
    assert out == {"seen_off": 0, "enabled_after_disable": 0}


def test_a_stream_given_up_never_reaches_its_engine_once_the_server_resumes():
    # The stop's own thread comes back out of the device after the engine was freed and its memory reused by
    # zeroed buffers: what the device calls then must write none of them.
    out = _jack_child(FROZEN_PEER + RUNNING_STREAM + textwrap.dedent("""
        import gc
        os.kill(pid, signal.SIGSTOP)
        try:
            e.stop()
            e.close_stream()
            e.shutdown()
            del e
            gc.collect()
            junk = [bytearray(40296) for _ in range(64)]
            threads = len(os.listdir("/proc/self/task"))
        finally:
            os.kill(pid, signal.SIGCONT)
        # The stop's thread ends once the device has answered it (and called back what it holds).
        end = time.monotonic() + 60
        while len(os.listdir("/proc/self/task")) >= threads and time.monotonic() < end:
            time.sleep(0.01)
        returned = len(os.listdir("/proc/self/task")) < threads
        server("stop")
        print(json.dumps([returned, [i for i, j in enumerate(junk) if any(j)]]))
    """), f"m101-late-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == [True, []]


def test_refreshes_through_short_freezes_never_terminate_a_client_the_server_dropped():
    # A freeze can make the server drop the audio system's own client while every other client of ours answers:
    # terminating the audio system through that client crashes the process, so the refresh must see it is gone.
    out = _jack_child(FROZEN_PEER + textwrap.dedent("""
        import random
        random.seed(1)
        answers = []
        for _ in range(40):
            a = threading.Thread(target=lambda: answers.append(e.refresh_device_list()), daemon=True)
            a.start()
            time.sleep(random.random() * 0.15)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(random.random() * 2.0)
            os.kill(pid, signal.SIGCONT)
            a.join(60)
            assert not a.is_alive()
        e.shutdown()
        server("stop")
        print(json.dumps(len(answers)))
    """), f"m101-refresh-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == 40


@pytest.mark.parametrize("member", ["start", "halt_stream_after_device_loss"])
def test_a_device_call_the_frozen_server_never_answers_is_given_up(member):
    # A start or a halt is bounded like every other device call: given up within seconds while the server is
    # frozen and the stream reported dead. A stop meanwhile waits for it, so that it never passes for done while
    # the start may still succeed; once the server resumes the stream does not run.
    before = OPEN_STREAM if member == "start" else RUNNING_STREAM
    # The call is inside the device, its mark set, once the engine shows what it did just before: a start counts
    # itself among the calls that may bring blocks (a flush is left to them), a halt has taken the stream off
    # running. One that has ended already is past it too.
    inside = "not e.flush_command_queue()" if member == "start" else "not e.is_running"
    out = _jack_child(FROZEN_PEER + before + textwrap.dedent(f"""
        raised, ended, died_when_stopped = [], [], []
        def call(name, f):
            try:
                f()
            except RuntimeError as exc:
                raised.append(str(exc))
            # The stop ends after the other call's give-up, which marks the
            # stream dead; the two threads' returns into the interpreter (so
            # the order they append in) are the interpreter's to choose.
            if name == "stop":
                died_when_stopped.append(e.get_device_events().stream_died)
            ended.append(name)
        os.kill(pid, signal.SIGSTOP)
        try:
            a = threading.Thread(target=call, args=({member!r}, e.{member}), daemon=True)
            a.start()
            deadline = time.monotonic() + 60
            while a.is_alive() and not ({inside}) and time.monotonic() < deadline:
                time.sleep(0.005)
            b = threading.Thread(target=call, args=("stop", e.stop), daemon=True)
            b.start()
            a.join(60)
            b.join(60)
            returned_while_frozen = not a.is_alive() and not b.is_alive()
            died = e.get_device_events().stream_died
        finally:
            os.kill(pid, signal.SIGCONT)
        a.join(120)
        b.join(120)
        running = e.is_running
        e.close_stream()
        e.shutdown()
        server("stop")
        print(json.dumps([returned_while_frozen, sorted(ended), died_when_stopped, raised, died, running]))
    """), f"m101-{member[:5]}-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    raised = ["The stream died; close it"] if member == "start" else []
    assert out == [True, sorted([member, "stop"]), [True], raised, True, False]


# Two private JACK servers, A and B, started by the child (and ending with it), each with a MIDI source of its own
# (`seqa:out`, `seqb:out`) that the MIDI layer lists while its client is on that server.
TWO_SERVERS = """
import ctypes, json, os, signal, subprocess, sys, threading, time
import zendri_engine as ze
TOOL, A, B = sys.argv[1], sys.argv[2] + "-a", sys.argv[2] + "-b"
def jackd_pid(name):
    return int(open(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "zendri-jack", name + ".pid")).read())
def sources(engine):
    return sorted(x.name for x in engine.list_midi_inputs() if x.name.startswith("seq"))
def until(condition):
    deadline = time.monotonic() + 60  # only against a hang
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()
def end_with_parent():
    # A child that crashes or is killed for a hang runs no `finally`: its MIDI sources end with it all the same.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
seqs = []
"""


def _two_server_child(body):
    setup = textwrap.dedent("""
        for name, seq in ((A, "seqa"), (B, "seqb")):
            subprocess.run([TOOL, "start", name], check=True, stdout=subprocess.DEVNULL)
            seqs.append(subprocess.Popen(["jack_midiseq", seq, "24000", "0", "60", "2000"],
                                         env=dict(os.environ, JACK_DEFAULT_SERVER=name),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=end_with_parent))
    """)
    script = TWO_SERVERS + "try:\n" + textwrap.indent(setup + textwrap.dedent(body), "    ") + textwrap.dedent("""
        finally:
            for s in seqs:
                s.terminate()
                s.wait()
            for name in (A, B):
                subprocess.run([TOOL, "stop", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    """)
    name = f"i101-two-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    done = subprocess.run([sys.executable, "-c", script, str(REPO / "tools" / "jack-test-server"), name],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=child_env())
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout}\n{child_stderr(done.stderr)}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(shutil.which("jack_midiseq") is None, reason="jack_midiseq is not installed")
def test_a_refreshed_device_list_on_another_jack_server_takes_the_midi_layer_there():
    # The engine's presence client on the old server, closed only after the audio system joined the new one, kept
    # libjack on the old server: the MIDI layer listed the old server's ports, and listings during moves crashed.
    out = _two_server_child("""
        os.environ["JACK_DEFAULT_SERVER"] = A
        e = ze.AudioEngine()
        e.initialize()
        e.midi_out_create_test_destination()
        on_a = until(lambda: sources(e) == ["seqa:out"])
        os.environ["JACK_DEFAULT_SERVER"] = B
        moved = e.refresh_device_list()
        until(lambda: sources(e) == ["seqb:out"])
        print(json.dumps({"on_a": on_a, "moved": moved, "after": sources(e)}))
        e.shutdown()
    """)
    assert out == {"on_a": True, "moved": True, "after": ["seqb:out"]}


@pytest.mark.skipif(shutil.which("jack_midiseq") is None, reason="jack_midiseq is not installed")
def test_engines_join_a_jack_server_while_the_one_the_midi_layer_leaves_is_frozen():
    # The MIDI layer's client of the old server was closed inline and without a bound, and a second caller waited
    # for that close as long: every initialize hung for as long as the old server stayed frozen.
    out = _two_server_child("""
        os.environ["JACK_DEFAULT_SERVER"] = A
        m = ze.AudioEngine()
        m.midi_out_create_test_destination()
        on_a = until(lambda: sources(m) == ["seqa:out"])
        pid = jackd_pid(A)
        os.kill(pid, signal.SIGSTOP)
        try:
            os.environ["JACK_DEFAULT_SERVER"] = B
            engines = [ze.AudioEngine(), ze.AudioEngine()]
            def join(x):
                try:
                    x.initialize()
                except RuntimeError:  # told that the server left does not answer: bounded, the engine left as is
                    pass
            joins = [threading.Thread(target=join, args=(x,), daemon=True) for x in engines]
            for t in joins:
                t.start()
            for t in joins:
                t.join(120)  # only against a hang
            returned = [not t.is_alive() for t in joins]
        finally:
            os.kill(pid, signal.SIGCONT)
        for t in joins:
            t.join(120)
        # Once the old server lets the client go, the engines and the layer join B.
        for x in engines:
            x.initialize()
        on_b = until(lambda: sources(m) == ["seqb:out"])
        print(json.dumps({"on_a": on_a, "returned_while_frozen": returned, "on_b": on_b}))
        for x in engines:
            x.shutdown()
    """)
    assert out == {"on_a": True, "returned_while_frozen": [True, True], "on_b": True}


@pytest.mark.skipif(shutil.which("jack_midiseq") is None, reason="jack_midiseq is not installed")
@pytest.mark.parametrize("again", [False, True], ids=["another-server", "same-name-started-again"])
def test_an_engine_takes_the_midi_layer_to_its_jack_server_once_the_layers_own_went(again):
    # The layer's client of a server that went was never taken out: whichever server an engine then joined (another
    # one, or one started again under the old name), the layer listed nothing for the rest of the process.
    out = _two_server_child(f"""
        os.environ["JACK_DEFAULT_SERVER"] = A
        m = ze.AudioEngine()
        m.midi_out_create_test_destination()
        on_a = until(lambda: sources(m) == ["seqa:out"])
        subprocess.run([TOOL, "stop", A], check=True, stdout=subprocess.DEVNULL)
        until(lambda: sources(m) == [])  # the layer saw its server go
        if {again!r}:
            subprocess.run([TOOL, "start", A], check=True, stdout=subprocess.DEVNULL)
            seqs.append(subprocess.Popen(["jack_midiseq", "seqa", "24000", "0", "60", "2000"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=end_with_parent))
            wanted = ["seqa:out"]
        else:
            os.environ["JACK_DEFAULT_SERVER"] = B
            wanted = ["seqb:out"]
        e = ze.AudioEngine()
        e.initialize()
        rejoined = until(lambda: sources(m) == wanted)
        print(json.dumps({{"on_a": on_a, "rejoined": rejoined, "sources": sources(m)}}))
        e.shutdown()
    """)
    assert out["on_a"] and out["rejoined"], out


@pytest.mark.skipif(shutil.which("jack_midiseq") is None, reason="jack_midiseq is not installed")
def test_an_engine_naming_another_jack_server_leaves_the_midi_layer_where_the_audio_system_is():
    # A second engine's first initialize moved the MIDI layer to the server the environment named, although the
    # audio system, already up, stayed on the first engine's server: the first engine's MIDI input port went for
    # good, and the second engine took itself for one of the other server.
    out = _two_server_child("""
        def own_ports(name):
            listed = subprocess.run(["jack_lsp"], env=dict(os.environ, JACK_DEFAULT_SERVER=name),
                                    capture_output=True, text=True).stdout.split()
            return sorted(p for p in listed if p.startswith("zendri-midi:"))
        os.environ["JACK_DEFAULT_SERVER"] = A
        e = ze.AudioEngine()
        e.initialize()
        e.set_midi_input(0)  # every source
        listening = until(lambda: "zendri-midi:in-0" in own_ports(A))
        os.environ["JACK_DEFAULT_SERVER"] = B
        f = ze.AudioEngine()
        try:
            f.initialize()
            refusal = ""
        except RuntimeError as exc:
            refusal = str(exc)
        os.environ["JACK_DEFAULT_SERVER"] = A
        g = ze.AudioEngine()
        g.initialize()  # the server the audio system is on: joined
        os.environ["JACK_DEFAULT_SERVER"] = B
        refreshed = e.refresh_device_list()  # g holds the audio system on A: e stays there, initialised
        print(json.dumps({"listening": listening, "names_both": A in refusal and B in refusal,
                          "refreshed": refreshed, "initialized": [e.is_initialized, f.is_initialized, g.is_initialized],
                          "on_a": own_ports(A), "on_b": own_ports(B), "sources": sources(e)}))
        for x in (g, f, e):
            x.shutdown()
    """)
    assert out == {"listening": True, "names_both": True, "refreshed": False, "initialized": [True, False, True],
                   "on_a": ["zendri-midi:in-0"], "on_b": [], "sources": ["seqa:out"]}


# A JACK program with one MIDI output port ("zendri-peer:out"), and its port as the engine lists it. The engine's
# input starts the MIDI layer listening to no source (the id is no endpoint's), so nothing asks for a port yet.
MIDI_PEER = FROZEN_PEER + """peer = subprocess.Popen(["jack_midiseq", "zendri-peer", "24000", "0", "60", "8000"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
e.set_midi_input(1)
source = listed(e.list_midi_inputs, "zendri-peer:out")
"""


@pytest.mark.parametrize("member", ["e.set_midi_input(source)", "ze.ControlMidiPort(source, 0)"])
def test_a_midi_port_the_frozen_server_never_connects_holds_no_other_caller(member):
    # The MIDI layer's port for the source is asked of the frozen server: the member is refused within seconds,
    # while another Python thread runs, a fork goes through and the engine answers meanwhile; a second member is
    # refused too, and the script ends with the server still frozen (the request given up still inside it).
    if shutil.which("jack_midiseq") is None:
        pytest.skip("jack_midiseq is not installed")
    out = _jack_child(MIDI_PEER + textwrap.dedent(f"""
        def member(said):
            try:
                {member}
                said.append("returned")
            except Exception as exc:  # what the member said is printed, not swallowed
                said.append(type(exc).__name__)
        os.kill(pid, signal.SIGSTOP)
        said = []
        a = threading.Thread(target=member, args=(said,), daemon=True)
        a.start()
        time.sleep(0.5)
        counted = []
        b = threading.Thread(target=lambda: counted.extend(range(1000)), daemon=True)
        b.start()
        b.join(60)
        child = os.fork()
        if child == 0:
            os._exit(7)
        forked = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
        answered = e.get_audio_stats() is not None
        a.join(120)
        later = []
        member(later)
        peer.kill()
        print(json.dumps([len(counted), forked, answered, not a.is_alive(), said, later]))
    """), f"i101-midi-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    # The engine's input goes on without the source; a port of its own refuses.
    refused = "returned" if member.startswith("e.") else "RuntimeError"
    assert out == [1000, 7, True, True, [refused], [refused]], out


def test_the_midi_out_thread_gives_up_a_port_the_frozen_server_never_connects():
    # The routed output's thread sends to a JACK destination it has no port for yet: the port is asked of the frozen
    # server, given up within seconds and counted as a send error, while a fork goes through and the engine
    # answers; closing the output joins the thread, and the script ends with the server still frozen.
    if shutil.which("jack_midi_dump") is None:
        pytest.skip("jack_midi_dump is not installed")
    out = _jack_child(FROZEN_PEER + textwrap.dedent("""
        peer = subprocess.Popen(["jack_midi_dump"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        e.set_midi_input(1)  # the MIDI layer starts
        destination = listed(e.list_midi_outputs, "midi-monitor:input")
        routed = e.midi_out_set_routes([{"track": 0, "port": destination, "channel": 0}])
        event = ze.ScheduledEvent()
        event.type = ze.EventType.NoteOn
        event.data1, event.data2 = 60, 100
        os.kill(pid, signal.SIGSTOP)
        queued = e.midi_out_send_event(0, event)
        time.sleep(0.5)
        child = os.fork()
        if child == 0:
            os._exit(7)
        forked = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
        answered = e.get_audio_stats() is not None
        closing = threading.Thread(target=e.midi_out_close, daemon=True)
        closing.start()
        closing.join(120)
        stats = e.midi_out_stats()
        peer.kill()
        print(json.dumps([routed, queued > 0, forked, answered, not closing.is_alive(), stats["send_errors"] > 0,
                          stats["thread_running"]]))
    """), f"i101-midi-out-{os.getpid()}-{uuid.uuid4().hex[:6]}")
    assert out == [1, True, 7, True, True, True, False], out


# A writer of the engine's MIDI selection asking the frozen server for a port, and the plain reader of the same
# selection. The input's writer asks for the source's port; the output's writer sends to a JACK destination.
MIDI_SELECTION_WRITERS = {
    "input": ("e.set_midi_input(source)", "e.selected_midi_input", "source"),
    "output": ("e.midi_send_ump_output([0x20903C64])", "e.selected_midi_output", "destination"),
}


@pytest.mark.parametrize("side", list(MIDI_SELECTION_WRITERS))
def test_a_reader_of_the_midi_selection_answers_while_a_frozen_server_holds_its_writer(side):
    # The writer held the MIDI object's own mutex across the server's ask (up to its limit of about 10 s); the reader
    # waited for that mutex holding the interpreter lock, so no Python thread ran until the writer gave up.
    # What shows the writer was held by the server is the layer giving its request up (said on stderr), not a time;
    # a run where the writer never asked (its request refused before it reached the server) tests nothing and is
    # made again, a few times at most.
    if shutil.which("jack_midiseq") is None or shutil.which("jack_midi_dump") is None:
        pytest.skip("jack_midiseq or jack_midi_dump is not installed")
    writer, reader, expected = MIDI_SELECTION_WRITERS[side]
    seen = []
    for _ in range(3):
        run = _jack_child(MIDI_PEER + textwrap.dedent(f"""
            dump = subprocess.Popen(["jack_midi_dump"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            destination = listed(e.list_midi_outputs, "midi-monitor:input")
            e.set_midi_output(destination)
            os.kill(pid, signal.SIGSTOP)
            # The reader marks its return on stderr, unbuffered, where the layer says it gave the writer's request
            # up: their order there is the order they happened in (a reader held behind the writer would hold the
            # interpreter lock and could still note itself first in a list).
            wrote, read = [], []
            def write():
                wrote.append(repr({writer}))
            def read_it():
                read.append({reader})
                os.write(2, b"the reader returned\\n")
            a = threading.Thread(target=write, daemon=True)
            a.start()
            time.sleep(0.5)  # lets the writer reach the server; whether it did is judged from what the layer says
            b = threading.Thread(target=read_it, daemon=True)
            b.start()
            b.join(120)
            a.join(120)
            peer.kill()
            dump.kill()
            print(json.dumps({{"read_right": read == [{expected}], "wrote": wrote, "writer_ended": not a.is_alive()}}))
        """), f"i101-midi-sel-{side}-{os.getpid()}-{uuid.uuid4().hex[:6]}", stderr_out=True)
        out, err = run["out"], run["stderr"]
        given_up, returned = err.find("does not answer the layer's client"), err.find("the reader returned")
        asked = given_up >= 0
        seen.append({**out, "writer_asked_the_server": asked, "reader_returned_first": 0 <= returned < given_up,
                     "stderr": err[-2000:]})
        if asked:
            break
    assert asked, seen
    assert out["read_right"] and 0 <= returned < given_up and out["writer_ended"], seen
