"""The whole module under attack, as a careless script or a host's several threads would call it.

Every class and member is found by enumeration (tests/python/surface_walk.py; its EXCLUDED table names the
few members never called and why). Each group runs in its own process with a time limit and a memory limit:
no signal, no hang, no unbounded allocation, every refusal a Python exception, and an engine that still
renders afterwards."""
import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest

import surface_walk

HERE = Path(__file__).resolve().parent
GROUPS = surface_walk.groups()
LIMIT_SECONDS = 60
MEMORY_LIMIT = 8 << 30  # address space: a size without a bound fails here, not in the kernel's OOM killer


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


# Under AddressSanitizer the shadow memory alone takes terabytes of address space, so an address-space limit
# stops the process before it starts; the sanitizer's own bound on one allocation stands in for it there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def _walk_env():
    env = {**os.environ, "PYTHONFAULTHANDLER": "1"}
    if UNDER_ASAN:
        bound = f"max_allocation_size_mb={MEMORY_LIMIT >> 20}"
        env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{bound}" if env.get("ASAN_OPTIONS") else bound
    return env


def walk(mode, *group):
    try:
        proc = subprocess.run([sys.executable, str(HERE / "surface_walk.py"), mode, *group], capture_output=True,
                              text=True, timeout=LIMIT_SECONDS, preexec_fn=None if UNDER_ASAN else _limit_memory,
                              env=_walk_env())
    except subprocess.TimeoutExpired as exc:
        out = (exc.stdout or b"").decode(errors="replace").splitlines()
        pytest.fail(f"{group}: no answer within {LIMIT_SECONDS} s during {out[-1] if out else '(start-up)'}")
    lines = proc.stdout.splitlines()
    last = next((line for line in reversed(lines) if line.startswith("call ")), "(no call)")
    assert proc.returncode == 0, f"{group}: exit {proc.returncode} during {last}\n{proc.stderr[-3000:]}"
    faults = [line for line in lines if line.startswith("FAULT")]
    assert not faults, "\n".join(faults)
    assert lines and lines[-1] == "renders ok", f"{group}: {proc.stderr[-3000:]}"
    return lines


def test_the_walk_finds_the_whole_surface():
    # Enumeration, not a list: the engine class, nested classes and the module functions are all reached.
    assert "AudioEngine" in GROUPS and "AudioEngine.DeviceEditScope" in GROUPS and "module" in GROUPS
    names = {q for g in GROUPS for q, _, _ in surface_walk.members(g)}
    assert "AudioEngine.cmd_set_master_gain" in names and "module.read_audio_file" in names
    assert all(q in names for q in surface_walk.EXCLUDED), "an exclusion names a member that no longer exists"


# A process per batch of groups keeps the start-up cost (interpreter, numpy, engine) small beside the calls.
BATCHES = [GROUPS[i::6] for i in range(6)]


@pytest.mark.parametrize("groups", BATCHES, ids=[f"batch{i}" for i in range(len(BATCHES))])
def test_hostile_arguments(groups):
    walk("hostile", *groups)


@pytest.mark.parametrize("groups", [["AudioEngine", "module"], ["PluginNode", "SfizzNode", "MasterStrip"]],
                         ids=["engine", "nodes"])
def test_every_member_finishes_while_another_thread_holds_a_scope(groups):
    walk("scope", *groups)


@pytest.mark.parametrize("groups", BATCHES, ids=[f"batch{i}" for i in range(len(BATCHES))])
def test_members_of_an_object_never_constructed_raise_type_error(groups):
    walk("unconstructed", *groups)


@pytest.mark.parametrize("groups", BATCHES, ids=[f"batch{i}" for i in range(len(BATCHES))])
def test_hostile_values_inside_containers_raise_value_error(groups):
    walk("containers", *groups)


@pytest.mark.parametrize("action", ["del", "members", "render"])
def test_objects_handed_out_stay_readable_after_their_owner_changes(action):
    # One process for the whole surface: an object of one class is often owned by another (the engine).
    walk("lifetime", action, *GROUPS)


@pytest.mark.parametrize("groups", BATCHES, ids=[f"batch{i}" for i in range(len(BATCHES))])
def test_gains_and_channel_counts_at_and_past_their_bounds(groups):
    walk("bounds", *groups)


def test_the_bounds_walk_reaches_the_gain_and_channel_members():
    # Found by parameter name: a member taking a gain or a channel count needs no row of its own.
    found = {q for g in GROUPS for q, *_ in surface_walk.bound_calls(g, surface_walk.context())}
    assert {"AudioEngine.cmd_set_master_gain", "AudioEngine.cmd_set_channel_gain", "AudioEngine.create_audio_file_node",
            "module.stretch_buffer", "module.stretch_latencies", "MasterStrip.gain", "AudioEngine.cmd_set_track_space"} <= found


def test_every_object_pickles_by_value_or_raises_type_error_at_every_protocol():
    # Protocols 0 and 1 build the binding library's base class from the object: that ended the process.
    lines = walk("pickle", *GROUPS)
    assert "call RenderFormat FLAC protocol 0" in lines and "call MasterStrip instance protocol 1" in lines
    assert "call pybind11_object (object)" in lines
