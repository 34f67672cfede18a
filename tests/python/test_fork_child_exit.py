"""A forked child (a subprocess helper, a worker pool) ends on its own terms and leaves the parent's engine alone.

The child's copy of the parent's engines has none of their threads, and its copies of their JACK clients share the
parent's sockets: its exit (the module's exit hook, the engine's destruction at finalisation or by its own `del`)
stops, joins and closes nothing of them, nor of the parent's other objects that own threads or a worker process; a
member of the parent's engine called in the child is refused at once. Each case runs in a process of its own (the
device cases on a private JACK server of their own, started and stopped there), with a time limit, so a hang fails
the test instead of the suite."""
import json
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

from engine_test_support import REPO, child_env, child_stderr

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", REPO / "build"))
CHILD_SECONDS = 240

SCRIPT = """
import ctypes, json, os, subprocess, sys, time
TOOL, NAME, BUILD, STATE, DELETE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[5], sys.argv[6] == "del"
sys.path.insert(0, sys.argv[4])
def server(cmd):
    subprocess.run([TOOL, cmd, NAME], check=True, stdout=subprocess.DEVNULL)
server("start")
os.environ["JACK_DEFAULT_SERVER"] = NAME
import zendri_engine as ze
from engine_test_support import listed_jack_device, JACK_RATE
audio_system = ctypes.CDLL(os.path.join(BUILD, "platform/audio_system/libzendri_audio_system.so"))

def plays(e):
    epoch = e.callback_epoch
    deadline = time.monotonic() + 60
    while e.callback_epoch < epoch + 3 and time.monotonic() < deadline:
        time.sleep(0.005)
    return e.callback_epoch >= epoch + 3

e = ze.AudioEngine(); e.initialize()
if STATE != "initialised":
    e.open_stream(device_index=listed_jack_device(e), sample_rate=JACK_RATE, frames_per_buffer=256)
if STATE == "running":
    e.start()
    assert plays(e), "the stream never played"
sys.stdout.flush(); sys.stderr.flush()
pid = os.fork()
if pid == 0:
    if DELETE:
        del e
    sys.exit(7)
deadline = time.monotonic() + 60
status = None
while time.monotonic() < deadline:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(st)
        break
    time.sleep(0.01)
if status is None:
    os.kill(pid, 9); os.waitpid(pid, 0)
    status = "hung"
stranded = audio_system.zendri_audio_system_stranded()
try:
    if STATE == "initialised":
        e.open_stream(device_index=listed_jack_device(e), sample_rate=JACK_RATE, frames_per_buffer=256)
    if STATE != "running":
        e.start()
    played = plays(e)
    died = e.get_device_events().stream_died
except RuntimeError as exc:
    played, died = str(exc), None
e.stop(); e.close_stream(); e.shutdown()
server("stop")
print(json.dumps({"child": status, "stranded": stranded, "played": played, "died": died}))
"""


@pytest.mark.parametrize("state,ending", [("running", "exit"), ("open", "exit"), ("initialised", "exit"),
                                          ("running", "del")])
def test_a_forked_child_exits_with_its_own_code_and_the_parent_plays_on(state, ending):
    name = f"fork-{state}-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(REPO / "tools" / "jack-test-server"), name, str(BUILD),
                           str(HERE), state, ending], capture_output=True, text=True, timeout=CHILD_SECONDS,
                          env=child_env())
    subprocess.run([str(REPO / "tools" / "jack-test-server"), "stop", name], capture_output=True)
    stderr = child_stderr(done.stderr, tail=None)
    assert done.returncode == 0, f"parent ended with {done.returncode}\n{done.stdout}\n{stderr[-4000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == {"child": 7, "stranded": 0, "played": True, "died": False}, f"{out}\n{stderr[-4000:]}"


# Objects of the parent that are not an engine's own, and members of a parent's engine, in a child. No device: the
# child's ending (and what it was told) is the outcome, and the parent then checks it still has what it had.
OBJECT_SCRIPT = """
import json, os, sys, threading, time
BUILD, CASE, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path[:0] = [os.path.join(BUILD, "python"), sys.argv[4]]
import zendri_engine as ze
from engine_test_support import children_running
WORKER = os.path.join(BUILD, "engine/hosting/zendri_sandbox_test_worker")
e = ze.AudioEngine()
kept = {}
if CASE.startswith("return"):
    kept["return"] = ze.ShowReturn([""], [48000 * 20], [0], 48000)
elif CASE.startswith("sandbox"):
    os.mkdir(os.path.join(SCRATCH, "Worker.vst3"))
    kept["prepared"] = e.prepare_sandboxed_plugin_node(os.path.join(SCRATCH, "Worker.vst3"), "plain", WORKER,
                                                       "/nowhere")
    workers = children_running(WORKER)
elif CASE == "live":
    kept["live"] = [(ze.LiveInstrumentRig(), lambda o: o.pairing(0)),
                    (ze.LiveLauncher(48000, 120.0, 4.0, [1.0]), lambda o: o.has_tempo(120.0)),
                    (ze.StageSync(48000, 0, 0, -1, -1, False, False, False, False), lambda o: o.spent)]
elif CASE == "live_program":
    kept["live"] = [(ze.LiveProgram(48000), lambda o: o.state())]
def one_note(engine, first=True):
    # One loopback note through the engine's MIDI input (its test source, made by the first): the events it drains.
    if first:
        engine.set_midi_input(engine.midi_create_test_source("source"))
    engine.midi_send_test_event(0x90, 60, 100)
    got, deadline = [], time.monotonic() + 30
    while not got and time.monotonic() < deadline:
        got = engine.drain_midi_events(512)
        time.sleep(0.01)
    return len(got)
if CASE.startswith("midi"):
    kept["notes"] = one_note(e)
if CASE.startswith("held_engine"):
    kept["renderer"] = ze.OfflineRenderer(e)
    held = threading.Event()
    def hold():
        with e.device_edit_scope():
            held.set(); threading.Event().wait()
    threading.Thread(target=hold, daemon=True).start(); held.wait()
sys.stdout.flush(); sys.stderr.flush()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    said = ""
    try:
        if CASE.endswith("_drop"):
            kept.clear()
        if CASE == "held_engine":
            e.render_test_block(64)
        if CASE == "held_engine_renderer":
            ze.OfflineRenderer(e)
        if CASE == "held_engine_render":
            c = ze.RenderConfig(); c.output_path = os.path.join(SCRATCH, "c.wav"); c.end_beat = 1.0
            r = kept["renderer"].render(c, None)
            said = f"success {r.success}: {r.error}"
        for live, member in kept.get("live", []):
            member(live)
        if CASE == "midi_own":
            said = f"drained {one_note(ze.AudioEngine())}"
        if CASE == "midi_parent":
            one_note(e)
    except Exception as exc:
        said = f"{type(exc).__name__}: {exc}"
    os.write(write, said.encode()); os.close(write)
    sys.exit(7)
os.close(write)
deadline = time.monotonic() + 60
status = None
while time.monotonic() < deadline:
    done, st = os.waitpid(pid, os.WNOHANG)
    if done:
        status = os.waitstatus_to_exitcode(st)
        break
    time.sleep(0.01)
if status is None:
    os.kill(pid, 9); os.waitpid(pid, 0)
    status = "hung"
said = os.read(read, 4096).decode()
out = {"child": status, "said": said}
if CASE.startswith("sandbox"):
    out["workers kept"] = children_running(WORKER) == workers != []
    out["published"] = e.publish_prepared_plugin_node(kept["prepared"]) is not None
    e.shutdown()
if CASE.startswith("midi"):
    out["parent drained"] = [kept["notes"], one_note(e, first=False)]
print(json.dumps(out))
os._exit(0)  # a held engine's exit would wait for the holding thread
"""

MADE_IN_THE_PARENT = "RuntimeError: This engine was made in the parent process; a forked child cannot use it."


@pytest.mark.parametrize("case,expected", [
    # The child's copy of a show return has no reader thread to join.
    ("return_exit", {"child": 7, "said": ""}),
    ("return_drop", {"child": 7, "said": ""}),
    # The child's copy of a prepared sandboxed node neither tells the parent's worker to quit nor has it killed.
    ("sandbox_exit", {"child": 7, "said": "", "workers kept": True, "published": True}),
    ("sandbox_drop", {"child": 7, "said": "", "workers kept": True, "published": True}),
    # A member of the parent's engine, held for good by a parent thread the child does not have, is refused at once.
    ("held_engine", {"child": 7, "said": MADE_IN_THE_PARENT}),
    # The same for a renderer's claim of that engine: one made in the child, or one the parent made.
    ("held_engine_renderer", {"child": 7, "said": MADE_IN_THE_PARENT}),
    ("held_engine_render", {"child": 7, "said": "success False: " + MADE_IN_THE_PARENT.split(": ", 1)[1]}),
    # Live objects with no thread of their own: the child's copies serve it. A program's print stream is paged in
    # by a thread of the parent: refused, naming the program.
    ("live", {"child": 7, "said": ""}),
    ("live_program", {"child": 7, "said": "RuntimeError: This live program was made in the parent process; a forked "
                                          "child cannot use it."}),
    # Once the parent has used MIDI, a child's own engine still gets its MIDI (the child's MIDI layer is its own,
    # with its own delivery); the parent's engine's MIDI is refused there; the parent's goes on.
    ("midi_own", {"child": 7, "said": "drained 1", "parent drained": [1, 1]}),
    ("midi_parent", {"child": 7, "said": MADE_IN_THE_PARENT, "parent drained": [1, 1]}),
])
def test_a_forked_child_leaves_the_parents_objects_to_the_parent(case, expected, tmp_path):
    done = subprocess.run([sys.executable, "-c", OBJECT_SCRIPT, str(BUILD), case, str(tmp_path), str(HERE)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=dict(os.environ))
    assert done.returncode == 0, f"parent ended with {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == expected, f"{out}\n{done.stderr[-4000:]}"


# A child forked once the module's exit handler has run (from an exit hook registered before the import, which runs
# after it, or from a daemon thread meanwhile) is a process of its own at the start of its life: a thread of its own
# that gives the interpreter lock up comes back, and its callbacks run. The exit hook's child then ends as the
# script does (its status, 3); the daemon thread's child has no main thread to end through and leaves by os._exit.
EXIT_FORK_SCRIPT = """
import atexit, json, os, select, sys, threading, time
BUILD, FORKER, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(BUILD, "python"))

def work():
    e = ze.AudioEngine()
    e.render_test_block(512)  # a member that gives the lock up for its whole body
    e.create_audio_file_node(bytes(48000 * 2 * 4), 2, 48000, 0.0, 1.0, 0.0, 1.0)
    config = ze.RenderConfig()
    config.output_path = os.path.join(SCRATCH, f"child-{os.getpid()}.wav")
    seen = []
    r = ze.OfflineRenderer(e).render(config, seen.append)
    return f"rendered {r.success}, called back {bool(seen)}"

def fork_and_wait(in_child):
    read, write = os.pipe()
    sys.stdout.flush(); sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, in_child().encode())
        return None  # the write end closes as the child ends: the parent's sign that it did
    os.close(write)
    said, deadline = b"", time.monotonic() + 60
    while (ready := select.select([read], [], [], max(0.0, deadline - time.monotonic()))[0]):
        part = os.read(read, 4096)
        if not part:
            break
        said += part
    if not ready:
        os.kill(pid, 9)
        said += b" (hung)"
    return {"child": os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), "said": said.decode()}

def on_a_thread_of_its_own():
    said = []
    t = threading.Thread(target=lambda: said.append(work()))
    t.start(); t.join()
    return said[0] if said else "the thread raised"

exiting, reported, told = threading.Event(), threading.Event(), []
def forker():
    exiting.wait()
    outcome = fork_and_wait(work)
    if outcome is None:
        os._exit(7)
    told.append(outcome)
    reported.set()

def hook():
    if FORKER == "exit_hook":
        outcome = fork_and_wait(on_a_thread_of_its_own)
        if outcome is None:
            return
    else:
        exiting.set()
        reported.wait()
        outcome = told[0]
    print(json.dumps(outcome), flush=True)

atexit.register(hook)
import zendri_engine as ze
e = ze.AudioEngine()
e.render_test_block(512)
threading.Thread(target=forker, daemon=True).start()
sys.exit(3)
"""


@pytest.mark.parametrize("forker,expected", [
    ("exit_hook", {"child": 3, "said": "rendered True, called back True"}),
    ("daemon_thread", {"child": 7, "said": "rendered True, called back True"}),
])
def test_a_child_forked_during_the_exit_runs_and_ends_as_its_own_process(forker, expected, tmp_path):
    done = subprocess.run([sys.executable, "-c", EXIT_FORK_SCRIPT, str(BUILD), forker, str(tmp_path)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=dict(os.environ))
    assert done.returncode == 3, f"parent ended with {done.returncode}\n{done.stdout}\n{done.stderr[-4000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == expected, f"{out}\n{done.stderr[-4000:]}"
