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
