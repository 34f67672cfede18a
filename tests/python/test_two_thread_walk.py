"""The engine's members called two at a time from two host threads, in random pairs, while a JACK stream runs and,
for part of the walk, an offline render: each call returns or raises a clear exception, nothing crashes or
hangs, and the engine plays afterwards (tests/python/two_thread_walk.py does the walking).

ZENDRI_WALK_SEEDS (a count, or a comma-separated list of seeds), ZENDRI_WALK_PAIRS and ZENDRI_WALK_REPEAT (rounds
of each pair) set a longer walk."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import two_thread_walk
from engine_test_support import JACK_RATE, jack_device  # noqa: F401

HERE = Path(__file__).resolve().parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
PAIRS = int(os.environ.get("ZENDRI_WALK_PAIRS", "150"))
# A pair that takes a minute is a hang on any machine; the address sanitizer slows the calls down tenfold.
PAIR_SECONDS = 600 if UNDER_ASAN else 120


def _seeds():
    text = os.environ.get("ZENDRI_WALK_SEEDS", "3")
    return [int(s) for s in text.split(",")] if "," in text else list(range(1, int(text) + 1))


def test_every_member_of_the_rule_has_a_maker():
    # Members are found by enumeration: one added later without a maker for its arguments is named here.
    assert two_thread_walk.missing() == []
    names = two_thread_walk.table()
    for member in ("AudioEngine.start", "AudioEngine.shutdown", "AudioEngine.close_stream",
                   "AudioEngine.DeviceEditScope.__init__", "EventScheduler.add_events", "AudioGraph.sort",
                   "Transport.seek_to_beat", "TempoMap.set_changes", "PluginNode.set_parameter",
                   "LiveLauncher.prepare_tempo"):
        assert member in names, member
    for listed in (two_thread_walk.ARGS, two_thread_walk.CALLS, two_thread_walk.SETTERS, two_thread_walk.FOCUS):
        assert all(q in names for q in listed), "a table names a member that no longer exists"


@pytest.mark.parametrize("seed", _seeds())
@pytest.mark.deadline(PAIR_SECONDS * 20 + 300)
def test_random_pairs_on_two_threads(jack_device, seed):  # noqa: F811
    env = {**os.environ, "PYTHONFAULTHANDLER": "1", "ZENDRI_WALK_PAIR_SECONDS": str(PAIR_SECONDS)}
    cmd = [sys.executable, str(HERE / "two_thread_walk.py"), str(jack_device), str(JACK_RATE), str(seed),
           str(PAIRS)]
    try:
        # The walker watches its start-up, each pair and its final check itself and prints the threads' stacks
        # on a hang; this bound is only the backstop for a walker that cannot.
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=PAIR_SECONDS * 20)
    except subprocess.TimeoutExpired as exc:
        out = (exc.stdout or b"").decode(errors="replace").splitlines()
        pytest.fail(f"seed {seed}: no end of the walk, during {out[-1] if out else '(start-up)'}")
    lines = proc.stdout.splitlines()
    last = next((line for line in reversed(lines) if line.startswith(("pair ", "HANG"))), "(before the pairs)")
    assert proc.returncode == 0, f"seed {seed}: exit {proc.returncode} at {last}\n{proc.stderr[-4000:]}"
    faults = [line for line in lines if line.startswith("FAULT")]
    assert not faults, f"seed {seed}:\n" + "\n".join(faults)
    assert lines and lines[-1] == "walk ok", f"seed {seed}: {proc.stderr[-3000:]}"
