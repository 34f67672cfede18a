"""A sandbox worker ends with its host: a host killed outright (a crash, a test's watchdog) never asks its worker
to quit, and a worker that polled on for good would take processor time from every later program on the machine."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from engine_test_support import children_running

WORKER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "engine" / "hosting" / "zendri_sandbox_test_worker"

# The host: an engine with one sandboxed node; it names its worker, then waits to be killed.
HOST = r"""
import os, sys, time
import zendri_engine as ze
worker, folder = sys.argv[1], sys.argv[2]
e = ze.AudioEngine()
node_id = e.create_sandboxed_plugin_node(os.path.join(folder, "Worker.vst3"), "plain", worker, "/nowhere")
assert node_id
kids = [int(p) for p in os.listdir("/proc") if p.isdigit() and p != str(os.getpid())]
for pid in kids:
    try:
        with open(f"/proc/{pid}/stat") as f:
            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        if ppid == os.getpid() and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(worker):
            print(pid, flush=True)
    except (OSError, ValueError, IndexError):
        pass
time.sleep(3600)
"""


def running(pid):
    """Whether `pid` still runs (a zombie waiting for its reaper does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_worker_whose_host_was_killed_ends(tmp_path):
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    (tmp_path / "Worker.vst3").mkdir()
    host = subprocess.Popen([sys.executable, "-c", HOST, str(WORKER), str(tmp_path)], stdout=subprocess.PIPE,
                            text=True)
    worker = 0
    try:
        line = host.stdout.readline()
        assert line.strip().isdigit(), f"the host named no worker: {line!r}"
        worker = int(line)
        assert running(worker)
    finally:
        host.kill()
        host.wait()
    # The event is the worker's end; the deadline only bounds a worker that never notices.
    deadline = time.monotonic() + 60
    while running(worker) and time.monotonic() < deadline:
        time.sleep(0.01)
    alive = running(worker)
    if alive:
        os.kill(worker, signal.SIGKILL)
    assert not alive, "the worker polls on after its host was killed"


@pytest.mark.parametrize("member", ["create_sandboxed_plugin_node", "prepare_sandboxed_plugin_node"])
def test_other_threads_run_while_a_worker_starts(member, tmp_path):
    """A worker that never says it is ready is waited for with the interpreter free: another thread runs meanwhile
    (here it ends the worker, so the start fails at once) rather than every thread, the exit and Ctrl-C waiting for
    the start's whole limit."""
    import threading
    import zendri_engine as ze
    (tmp_path / "Worker.vst3").mkdir()
    e = ze.AudioEngine()
    calling = threading.Event()
    returned = threading.Event()
    seen = {}

    def end_the_worker():
        calling.wait()
        deadline = time.monotonic() + 60
        while not returned.is_set() and time.monotonic() < deadline:
            pids = children_running(WORKER)
            if pids:
                seen["during_the_call"] = not returned.is_set()
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                return
            time.sleep(0.01)

    killer = threading.Thread(target=end_the_worker)
    killer.start()
    try:
        calling.set()
        result = getattr(e, member)(str(tmp_path / "Worker.vst3"), "silent", str(WORKER), "/nowhere")
    finally:
        returned.set()
        killer.join()
        e.shutdown()
    assert seen.get("during_the_call"), "no other thread ran while the worker started"
    assert not result


# A script whose worker never says it is ready: it names each worker once it runs (stdout), then ends as `how` says.
ENDING = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[3])
import zendri_engine as ze
from engine_test_support import children_running
worker, folder, how, starts = sys.argv[1], sys.argv[2], sys.argv[4], int(sys.argv[5])
e = ze.AudioEngine()
def create():
    return e.create_sandboxed_plugin_node(os.path.join(folder, "Worker.vst3"), "silent", worker, "/nowhere")
def name_workers():
    deadline = time.monotonic() + 60
    while len(children_running(worker)) < starts and time.monotonic() < deadline:
        time.sleep(0.01)
    print(" ".join(str(pid) for pid in children_running(worker)), flush=True)
if how == "exit":
    for _ in range(starts):
        threading.Thread(target=create, daemon=True).start()
    name_workers()
    sys.exit(6)
# Ctrl-C on the thread that waits for the start. The suite may run as a background job, whose children inherit
# SIGINT ignored, and Python then installs no KeyboardInterrupt for it: install it as a terminal's shell would.
signal.signal(signal.SIGINT, signal.default_int_handler)
def interrupt():
    name_workers()
    os.kill(os.getpid(), signal.SIGINT)
# A daemon: a start that returns or fails before the Ctrl-C does not hold the exit for the whole wait for workers.
threading.Thread(target=interrupt, daemon=True).start()
try:
    create()
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.exit(6)
"""


def run_ending(tmp_path, how, starts):
    (tmp_path / "Worker.vst3").mkdir(exist_ok=True)
    here = Path(__file__).resolve().parent
    script = subprocess.Popen([sys.executable, "-c", ENDING, str(WORKER), str(tmp_path), str(here), how, str(starts)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, errors = script.communicate(timeout=120)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    lines = out.splitlines()
    # A start that ended before its worker was seen prints its outcome first: no worker line then.
    named = bool(lines) and all(word.isdigit() for word in lines[0].split())
    workers = [int(pid) for pid in lines[0].split()] if named else []
    return (script.returncode, workers, lines[1 if named else 0:]
            + [line for line in errors.splitlines() if "AudioEngine" in line])


def ended(workers, seconds=20):
    """Whether every worker has ended; the ones still running after `seconds` are killed (and listed)."""
    deadline = time.monotonic() + seconds
    while any(running(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.01)
    left = [pid for pid in workers if running(pid)]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


@pytest.mark.parametrize("starts", [1, 2])
def test_a_script_ending_while_workers_start_leaves_none_running(starts, tmp_path):
    # The starts wait on daemon threads without the interpreter: the exit does not wait for them, and each worker
    # ran on for good with no parent, holding its shared region.
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    status, workers, _ = run_ending(tmp_path, "exit", starts)
    assert status == 6 and len(workers) == starts, (status, workers)
    assert ended(workers) == [], "workers left running after their host's exit"


def test_ctrl_c_ends_a_start_waiting_for_its_worker(tmp_path):
    # Ctrl-C reached the script only once the start's whole limit had run out ("timed out"), the worker killed by
    # then.
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    status, workers, after = run_ending(tmp_path, "sigint", 1)
    left = ended(workers, seconds=0)
    assert status == 6 and after[0] == "interrupted", (status, after)
    assert any("start interrupted" in line for line in after[1:]), after
    assert left == [], "the interrupted start left its worker running"


def test_a_shutdown_does_not_wait_behind_a_worker_start(tmp_path):
    """The start waits for its worker without the engine's control mutex: a shutdown on another thread returns while
    the start still waits (it waited out the start's whole limit)."""
    import threading
    import zendri_engine as ze
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    (tmp_path / "Worker.vst3").mkdir()
    e = ze.AudioEngine()
    returned = threading.Event()

    def create():
        try:
            e.create_sandboxed_plugin_node(str(tmp_path / "Worker.vst3"), "silent", str(WORKER), "/nowhere")
        finally:
            returned.set()

    starting = threading.Thread(target=create)
    starting.start()
    try:
        deadline = time.monotonic() + 60
        while not children_running(WORKER) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert children_running(WORKER), "the worker never started"
        e.shutdown()
        start_still_waiting = not returned.is_set()
    finally:
        for pid in children_running(WORKER):
            os.kill(pid, signal.SIGKILL)
        starting.join()
    assert start_still_waiting, "the shutdown waited for the worker's start"


def hangs_in_its_request(pid):
    """Whether the worker sits in the hang of a request it took (x86-64 `pause`; its idle loop sleeps in another
    call)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] == "34"
    except (OSError, IndexError):
        return False


def queue_a_point_then_save(e, node_id, node):
    """A point queued by a pass of the command queue waits for a block; the save hands it to the worker first."""
    e.cmd_set_plugin_parameter(node_id, 1, 0.75)
    e.flush_command_queue()
    return node.get_component_state()


@pytest.mark.parametrize("member", ["set_parameter", "get_component_state"])
def test_other_threads_run_while_a_call_waits_for_a_hung_worker(member, tmp_path):
    """A control-side call whose worker hangs in its request waits with the interpreter free: another thread that
    does not touch the engine does its work while the call still waits (before, every Python thread stopped for the
    request's whole 5 s limit). The call keeps the engine: a second caller of it queues behind the call (with the
    interpreter free too) and returns once it did. The events: the worker hangs in the request, then the work is
    done and the worker still hangs; the call's wait ends only with the worker, killed then."""
    import threading
    import zendri_engine as ze
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    (tmp_path / "Worker.vst3").mkdir()
    calls = {"set_parameter": lambda e, node_id, node: node.set_parameter(1, 0.25),
             "get_component_state": queue_a_point_then_save}
    e = ze.AudioEngine()
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1)
    node_id = e.create_sandboxed_plugin_node(str(tmp_path / "Worker.vst3"), "hang-in-set-parameter", str(WORKER),
                                             "/nowhere")
    assert node_id
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
    e.flush_command_queue()
    e.render_test_block(64)
    node = e.plugin_node(node_id)
    (worker,) = children_running(WORKER)
    began, returned, queued_returned = threading.Event(), threading.Event(), threading.Event()
    seen = {"work": 0}

    def call():
        began.set()
        try:
            seen["result"] = calls[member](e, node_id, node)
        finally:
            returned.set()

    def queued_caller():
        try:
            seen["queued result"] = node.get_parameter(1)
            # The call returns only once its worker is gone (killed after the work below).
            seen["queued behind the call"] = not hangs_in_its_request(worker)
        finally:
            queued_returned.set()

    queued = threading.Thread(target=queued_caller)

    def other():
        began.wait()
        deadline = time.monotonic() + 60
        while not returned.is_set() and not hangs_in_its_request(worker) and time.monotonic() < deadline:
            time.sleep(0.001)
        seen["hung"] = hangs_in_its_request(worker) and not returned.is_set()
        if not seen["hung"]:
            return
        queued.start()
        for _ in range(1000):
            seen["work"] += 1
        # The call's wait ends only with the worker: hanging still, it still waits.
        seen["work done inside the wait"] = hangs_in_its_request(worker) and not returned.is_set()
        os.kill(worker, signal.SIGKILL)

    calling = threading.Thread(target=call)
    working = threading.Thread(target=other)
    calling.start()
    working.start()
    try:
        calling.join()
        working.join()
        if queued.ident is not None:
            queued.join()
    finally:
        if running(worker):
            os.kill(worker, signal.SIGKILL)
        # The lost worker's fault takes the node offline by its next block at the latest.
        e.render_test_block(64)
        offline = node.is_offline_placeholder
        e.shutdown()
    # Before, the other thread ran again only once the call had returned, its worker killed at the limit.
    assert seen["hung"] and seen["work done inside the wait"], \
        f"no other thread ran while the call waited for its hung worker: {seen}"
    assert seen["work"] == 1000
    assert seen["result"] in (False, b"", []), seen
    assert "queued result" in seen and seen["queued behind the call"], \
        f"a second caller of the engine passed the call that keeps it: {seen}"
    assert offline, "the node whose worker was lost stayed online"
