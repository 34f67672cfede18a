"""Shared helpers of the AudioEngine test suites: polling and a private JACK device.

Import the fixture into a test module (`from engine_test_support import jack_device, wait_for`)."""
import ctypes
import os
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
JACK_RATE = 48000.0  # the test server's dummy driver runs at 48 kHz, 256 frames
_PA_JACK = 12  # the audio system's host-API type id of JACK


def build_dpf_plugin(name, tmp_path_factory):
    """Builds the framework's test plug-in tests/plugins/<name> (make target zendri_<name>) into the build tree,
    or skips when dpf-source is missing; the folder holding its .vst3 bundle and .clap file."""
    dpf = Path("/usr/share/dpf")
    if not (dpf / "Makefile.plugins.mk").exists() or shutil.which("make") is None:
        pytest.skip("dpf-source is not installed: no third-party plug-in to host")
    # Absolute: make runs in the plug-in's own folder, where a relative build folder would point elsewhere.
    build = Path(os.environ.get("ZENDRI_BUILD_DIR", tmp_path_factory.mktemp("build"))).resolve() / "dpf-plugins"
    build.mkdir(parents=True, exist_ok=True)
    subprocess.run(["flock", str(build / ".lock"), "make", "-s", "-C", str(REPO / "tests/plugins" / name),
                    f"DPF_PATH={dpf}", f"DPF_TARGET_DIR={build / 'bin'}",
                    f"DPF_BUILD_DIR={build / f'build-zendri_{name}'}"], check=True, capture_output=True)
    return build / "bin"


def dpf_home(name, bundle, tmp_path_factory):
    """A home folder whose ~/.vst3 holds the framework's test plug-in tests/plugins/<name> as <bundle>.vst3."""
    bin_dir = build_dpf_plugin(name, tmp_path_factory)
    home = tmp_path_factory.mktemp("home")
    shutil.copytree(bin_dir / f"zendri_{name}.vst3", home / ".vst3" / f"{bundle}.vst3", symlinks=True)
    return home


@pytest.fixture(scope="module")
def misbehaving(tmp_path_factory):
    """The bundle of our misbehaving VST3 effects, laid out from the build's fixture."""
    built = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_misbehaving.so"
    if not built.exists():
        pytest.skip("the misbehaving test plug-in is not built")
    bundle = tmp_path_factory.mktemp("plugins") / "Misbehaving.vst3"
    (bundle / "Contents" / "x86_64-linux").mkdir(parents=True)
    shutil.copy(built, bundle / "Contents" / "x86_64-linux" / "Misbehaving.so")
    return str(bundle)


def misbehaving_uid(kind):
    """The class id of the misbehaving effect of `kind` (tests/plugins/vst3/misbehaving.cpp)."""
    return "5A454E444D49534245484156%08X" % kind


@pytest.fixture
def engine():
    """A fresh AudioEngine, collected when the test ends."""
    import gc
    import zendri_engine as ze
    e = ze.AudioEngine()
    yield e
    del e
    gc.collect()


# How long a test waits for an event before it says what it saw: long enough for a sanitizer build on a loaded
# 2-core machine; it only bounds a hang.
WAIT_SECONDS = 60.0


def wait_for(predicate, seconds=WAIT_SECONDS):
    """Polls `predicate` until it holds or `seconds` pass; returns its last value. The deadline only bounds a
    hang: a loaded machine may keep a device's server or a worker from the processor for seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def stream_seen(e):
    """What shows whether the running engine `e`'s stream still plays: the blocks it counted, whether it runs, and
    whether the stream died (a loaded JACK server may let the engine's client go)."""
    return {"callback_epoch": e.callback_epoch, "running": e.is_running,
            "stream_died": e.get_device_events().stream_died}


def wait_while_playing(e, predicate, what, more=dict):
    """Waits for `predicate` while the running engine `e`'s stream plays; fails, saying what it saw (the stream
    before and after, and `more()`), when it did not come. A stream the server let go first runs no block, so the
    case did not happen as meant: the failure says so. It cannot be made again in this process, whose audio
    system stays on the client its server dropped."""
    before = stream_seen(e)
    wait_for(lambda: predicate() or not (e.is_running and not e.get_device_events().stream_died))
    if predicate():
        return
    after = stream_seen(e)
    if after["stream_died"] or not after["running"]:
        cause = "the server let the engine's stream go first: the case did not happen as meant"
    elif after["callback_epoch"] > before["callback_epoch"]:
        cause = "blocks ran meanwhile"
    else:
        cause = "no block ran"
    pytest.fail(f"{what} did not come; {cause}; stream before {before}, after {after}; {more()}")


_JACK_DEVICE_LOOKUP = """
import ctypes, sys, time
pa = ctypes.CDLL("libportaudio.so.2")
jack, seconds = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + seconds
assert pa.Pa_Initialize() == 0
# Looked for again until listed: on a loaded machine the audio system's one try to reach a running server can fail.
while (index := pa.Pa_HostApiDeviceIndexToDeviceIndex(pa.Pa_HostApiTypeIdToHostApiIndex(jack), 0)) < 0 \
        and time.monotonic() < deadline:
    time.sleep(0.2)
    pa.Pa_Terminate()
    assert pa.Pa_Initialize() == 0
print(index)
pa.Pa_Terminate()
"""


def _listed_jack_device(refresh, what, seconds):
    """The index under which the audio system lists the JACK server's device, calling `refresh` between looks until
    it does; fails, naming `what`, after `seconds` of looking. The audio system tries to connect to the server once
    when it starts, and on a loaded machine that try can fail although the server runs: a host looks again."""
    pa = ctypes.CDLL("libportaudio.so.2")  # the very library the engine uses: the same device table
    deadline = time.monotonic() + seconds
    while (index := pa.Pa_HostApiDeviceIndexToDeviceIndex(pa.Pa_HostApiTypeIdToHostApiIndex(_PA_JACK), 0)) < 0:
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not list the device of the JACK server "
                                 f"{os.environ.get('JACK_DEFAULT_SERVER')!r} in {seconds:g} s of looking again")
        time.sleep(0.2)
        refresh()
    return index


def listed_jack_device(e, seconds=60.0):
    """The private JACK server's device as the initialised engine `e` lists it, refreshing `e`'s device list until
    it does: the jack_device fixture's look was its own, and an engine initialised later may have missed it."""
    assert e.is_initialized, "the engine lists devices once it is initialised"
    return _listed_jack_device(e.refresh_device_list, "the engine", seconds)


def open_jack_stream(e, frames_per_buffer=256, enable_input=False, **more):
    """Opens the initialised engine `e`'s stream on the private JACK device (its input too with `enable_input`) once
    `e` lists it; the device's index."""
    device = listed_jack_device(e)
    if enable_input:
        more.update(input_device_index=device, enable_input=True)
    e.open_stream(device_index=device, sample_rate=JACK_RATE, frames_per_buffer=frames_per_buffer, **more)
    return device


@pytest.fixture(scope="module")
def jack_device():
    """A private JACK server (dummy driver) and the audio system's index of its device.

    Engines must be initialised while the fixture is active so that the audio system sees the server; they open
    their streams through `open_jack_stream`."""
    if shutil.which("jackd") is None:
        pytest.skip("jackd is not installed")
    name = f"zendri-engine-{os.getpid()}-{uuid.uuid4().hex[:6]}"
    tool = str(REPO / "tools" / "jack-test-server")
    # Real-time, as a live session runs: on a busy machine a server at normal priority waits behind every other
    # process and plays no block for seconds. Where real-time scheduling is not allowed, the server runs without.
    subprocess.run([tool, "start", "-R", name], check=True, stdout=subprocess.DEVNULL)
    previous = os.environ.get("JACK_DEFAULT_SERVER")
    os.environ["JACK_DEFAULT_SERVER"] = name
    try:
        # Looked up in a child: libjack serves one server per process, and an audio system client opened here
        # beside the MIDI layer's client of another server (the one the environment named when a test listed
        # MIDI ports) crashes this process at that client's next cycle.
        index = int(subprocess.run([sys.executable, "-c", _JACK_DEVICE_LOOKUP, str(_PA_JACK), "60"], check=True,
                                   capture_output=True, text=True, timeout=120).stdout)
        assert index >= 0, \
            f"the audio system did not list the device of the JACK server {name!r} in 60 s of looking again"
        yield index
    finally:
        if previous is None:
            os.environ.pop("JACK_DEFAULT_SERVER", None)
        else:
            os.environ["JACK_DEFAULT_SERVER"] = previous
        subprocess.run([tool, "stop", name], check=False)


def assert_members_registered(cls, groups, signatures):
    """Each group of member names is registered in its order, and each member's signature line ends with its
    argument list (names, types and defaults) and result, as `signatures` maps them."""
    names = list(vars(cls))
    for group in groups:
        positions = [names.index(n) for n in group]
        assert positions == sorted(positions), group
    prefix = f"(self: {cls.__module__}.{cls.__name__}"
    for member, args in signatures.items():
        first = getattr(cls, member).__doc__.splitlines()[0]
        assert first.startswith(member + prefix), member
        assert first.endswith(args), member


def children_running(program):
    """The pids of this process's children that run `program`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == os.getpid() and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(program):
                out.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass  # gone meanwhile, or not ours to read
    return out


def end_child_and_its_server(child, tool, name, env):
    """Ends a child still running, wakes the private JACK server `name` it may have left stopped, and stops it."""
    import signal
    if child.poll() is None:
        child.kill()
        child.wait()
    pid_file = Path(os.environ.get("XDG_RUNTIME_DIR", "/tmp")) / "zendri-jack" / f"{name}.pid"
    if pid_file.exists():
        try:
            os.kill(int(pid_file.read_text()), signal.SIGCONT)
        except (OSError, ValueError):
            pass
    subprocess.run([tool, "stop", name], capture_output=True, env=env)


def _thread_seconds():
    """The calling thread's wall clock, its time on a processor and its time kept waiting for one, in seconds."""
    with open("/proc/thread-self/schedstat") as f:
        on_processor, kept_waiting = (int(x) / 1e9 for x in f.read().split()[:2])
    return time.monotonic(), on_processor, kept_waiting


def report_exit_waits():
    """In a child, called before its engine module's import: prints, as the process ends, how long the thread that
    ends it spent waiting over the engine module's exit handler and every exit hook made before this call (stops,
    closes and looks given up, engines held elsewhere), and the span of all of them. A wait does not count the time
    the thread was kept from a processor by other work: a loaded machine stretches the exit, not its waits. Returns
    the call that marks the start, to be made once the engine module is imported (its hook then runs before the
    module's exit handler)."""
    import atexit
    start = []

    def end():
        if start:
            span, on_processor, kept_waiting = (b - a for a, b in zip(start[0], _thread_seconds()))
            # A wait for a processor is charged when it ends: one begun before the mark lands inside the span and
            # can make it look shorter than its parts. Nothing can have waited less than nothing.
            waited = max(0.0, span - on_processor - kept_waiting)
            print(f"exit waited {waited:.3f} s of {span:.3f} s",
                  file=sys.stderr, flush=True)

    atexit.register(end)
    return lambda: atexit.register(lambda: start.append(_thread_seconds()))


def exit_waits(stderr):
    """(waited, span) of a child's exit in seconds, as report_exit_waits printed them; fails when it printed none
    (the exit did not get that far)."""
    import re
    found = re.findall(r"^exit waited ([0-9.]+) s of ([0-9.]+) s$", stderr, re.M)
    assert found, f"the child did not report its exit's waits\n{stderr[-4000:]}"
    return tuple(float(x) for x in found[-1])


def child_env(**more):
    """The environment for a child of a test: this one's, with `more`, and faulthandler on, so a child that crashes
    prints every thread's Python stack on its stderr."""
    return dict(os.environ, PYTHONFAULTHANDLER="1", **more)


def child_stderr(stderr, tail=8000):
    """What a child printed on stderr without ALSA's lines from probing devices: its last `tail` characters (all of
    it for None)."""
    kept = "\n".join(line for line in stderr.splitlines() if not line.startswith("ALSA lib "))
    return kept[-tail:] if tail else kept
