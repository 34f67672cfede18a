"""A sandbox worker ends with its host: a host killed outright (a crash, a test's watchdog) never asks its worker
to quit, and a worker that polled on for good would take processor time from every later program on the machine."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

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
