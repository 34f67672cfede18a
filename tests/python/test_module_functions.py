"""Module-level functions: devices, bundle lists, process probes, the scan crash guard and whole-buffer stretching."""
import ctypes
import json
import mmap
import os
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import JACK_RATE, jack_device  # noqa: F401  (fixture)

RATE = 44100.0

DOCS = {
    "enumerate_devices": "List all available audio devices",
    "default_output_device": "Get default output device index",
    "default_input_device": "Get default input device index",
    # Linux: a view handle is an X11 window id; the texts are the interface's own.
    "native_view_handle_valid": "Best-effort check that a window handle is a real NSView (macOS). attached() with "
                                "anything else SIGSEGVs plugin code in-process.",
    "set_native_view_clips_to_bounds": "Make a native view clip its subviews (macOS 14+ no longer clips by default) "
                                       "so an embedded plugin editor can't paint over host chrome. Returns False when "
                                       "the handle isn't a valid NSView.",
    "scan_vst3_plugins": "Scan all VST3 search paths and return PluginInfo for each found plugin.",
    "scan_clap_plugins": "Scan all CLAP search paths and return PluginInfo for each found plugin.",
    "scan_all_plugins": "Scan VST3 and CLAP search paths, return combined sorted PluginInfo list.",
    "list_vst3_paths": "List discovered .vst3 bundle paths without loading them.",
    "list_clap_paths": "List discovered .clap bundle paths without loading them.",
    "scan_bundle": "Scan exactly one plugin bundle (.vst3/.clap), returning its PluginInfo list. Dispatches by "
                   "extension; metadata-only.",
    "install_scan_crash_guard": "Install a fatal-signal handler that _exit()s the current process (scan child only) "
                                "so a crashing plugin writes no macOS crash report.",
    "read_current_fp_mode": "Return the calling thread's raw FP control word (aarch64 FPCR / x86 MXCSR); bit 24 "
                            "(aarch64) / bit 15 (x86) set == flush-to-zero on.",
    "process_rss_bytes": "Current resident set size of THIS process in bytes; 0 if unavailable.",
    "sfizz_shared_preload_stats": "Shared decoded-prefix cache counters (memory_efficiency.md S5). 'mode' is "
                                  "off/observe/on; 'shared_bytes' is what sharing is saving right now, "
                                  "'duplicate_bytes' what repeat requests asked for.",
    "sfizz_stream_buffer_cache_stats": "Bounded completed-stream buffer reuse counters (MP10e). The cache retains at "
                                       "most capacity_bytes and is never read on the audio thread.",
    "stretch_buffer": "Whole-buffer offline stretch (WP1 test surface). Interleaved float32 bytes in/out; output = "
                      "round(input_frames * ratio) frames. mode: 'stretch' (phase vocoder, pitch preserved, + "
                      "semitones transpose), 'cheaper' (lower-CPU preset), 'varispeed' (windowed-sinc tape-style "
                      "read: pitch shifts by exactly 1/ratio; semitones ignored).",
    "stretch_latencies": "(input_latency, output_latency) in samples for the default stretch preset at the given "
                         "rate \u2014 the exact accessors WP2's node-internal compensation relies on.",
}


def doc_text(fn):
    """The docstring without pybind11's signature line."""
    return fn.__doc__.split("\n", 2)[2].strip()


def test_functions_are_registered_in_order_with_their_docstrings():
    names = [n for n in vars(ze) if n in DOCS]
    assert names == list(DOCS)
    assert list(vars(ze)).index("AudioEngine") < list(vars(ze)).index("enumerate_devices")
    for name, doc in DOCS.items():
        assert doc_text(getattr(ze, name)) == doc, name
    # Without a live window behind it a handle is refused, never touched.
    for handle in (0, 4095, 4100, 1 << 40):
        assert ze.native_view_handle_valid(handle) is False
        assert ze.set_native_view_clips_to_bounds(handle) is False
    with pytest.raises(TypeError):
        ze.native_view_handle_valid(-1)


# --- stretching -------------------------------------------------------------------------------------------------

def sine(freq, seconds=1.0, channels=1, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    mono = (0.5 * np.sin(2 * np.pi * freq * t)).astype(np.float32)
    return np.repeat(mono[:, None], channels, axis=1)


def stretched(frames, ratio, **kw):
    channels = frames.shape[1]
    out = ze.stretch_buffer(frames.astype(np.float32).tobytes(), channels, kw.pop("sample_rate", RATE), ratio, **kw)
    return np.frombuffer(out, dtype=np.float32).reshape(-1, channels)


def peak_hz(signal_1d, rate=RATE):
    """Dominant frequency of the middle part (away from the edges), by a Hann-windowed FFT with
    parabolic interpolation of the peak bin."""
    n = len(signal_1d)
    part = signal_1d[n // 4: 3 * n // 4].astype(np.float64)
    spec = np.abs(np.fft.rfft(part * np.hanning(len(part))))
    k = int(np.argmax(spec[1:-1])) + 1
    a, b, c = np.log(spec[k - 1: k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(part)


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("mode", ["stretch", "cheaper", "varispeed"])
@pytest.mark.parametrize("ratio", [0.5, 0.75, 1.0, 1.37, 2.0])
def test_stretch_buffer_returns_round_frames_times_ratio(channels, mode, ratio):
    frames = sine(440.0, 0.5, channels)
    out = stretched(frames, ratio, mode=mode)
    assert out.shape == (round(len(frames) * ratio), channels)
    assert np.all(np.isfinite(out))


@pytest.mark.parametrize("ratio, semitones, mode, expected_hz", [
    (1.5, 0.0, "stretch", 440.0),      # pitch kept while the length changes
    (0.8, 0.0, "cheaper", 440.0),
    (1.0, 12.0, "stretch", 880.0),     # an octave up
    (1.25, -5.0, "stretch", 440.0 * 2 ** (-5 / 12)),
    (2.0, 7.0, "varispeed", 220.0),    # tape-style: pitch by 1 / ratio, semitones ignored
    (0.5, 0.0, "varispeed", 880.0),
    (2.0, 0.0, "Varispeed", 440.0),    # modes are matched exactly: this one is the phase vocoder
    (2.0, 0.0, "anything", 440.0),
])
def test_stretch_buffer_pitch_measured_by_fft(ratio, semitones, mode, expected_hz):
    out = stretched(sine(440.0, 1.0, 2), ratio, semitones=semitones, mode=mode)
    assert np.allclose(out[:, 0], out[:, 1], atol=1e-3)  # identical channels stay (nearly) identical
    assert peak_hz(out[:, 0]) == pytest.approx(expected_hz, rel=0.01)
    mid = out[len(out) // 4: 3 * len(out) // 4, 0]
    assert np.sqrt(np.mean(mid.astype(np.float64) ** 2)) > 0.2  # the tone is there, not faded to nothing


def test_stretch_rates_past_the_callers_bound_are_refused():
    # Each channel sizes from the rate: the rate meets the bound every caller's rate meets, as the channels do.
    for rate in (768001.0, 139e6, 0.5):
        with pytest.raises(ValueError, match="sample_rate must be 1..768000"):
            ze.stretch_latencies(64, rate)
        assert ze.stretch_buffer(bytes(4 * 64 * 16), 64, rate, 1.0) == b""
    assert ze.stretch_latencies(64, 768000.0)[0] > 0


def test_stretch_buffer_modes_and_argument_handling():
    data = sine(330.0, 0.3, 2).tobytes()
    # An unknown mode is the default stretch, byte for byte.
    assert ze.stretch_buffer(data, 2, RATE, 1.3, mode="Varispeed") == ze.stretch_buffer(data, 2, RATE, 1.3)
    # Varispeed uses neither the rate nor the transposition.
    vs = ze.stretch_buffer(data, 2, RATE, 1.3, mode="varispeed")
    assert ze.stretch_buffer(data, 2, 8000.0, 1.3, semitones=5.0, mode="varispeed") == vs
    # Keywords as named; a trailing partial sample is ignored (10 bytes = 2 mono samples).
    assert len(ze.stretch_buffer(sample_bytes=b"\0" * 10, channels=1, sample_rate=RATE, ratio=1.0)) == 8
    assert ze.stretch_buffer(data + b"\x01\x02\x03", 2, RATE, 1.3) == ze.stretch_buffer(data, 2, RATE, 1.3)
    # Invalid audio parameters give empty bytes, never an exception.
    for args in [(data, 0, RATE, 1.0), (b"", 2, RATE, 1.0), (data, 2, 0.0, 1.0), (data, 2, -1.0, 1.0)]:
        assert ze.stretch_buffer(*args) == b"", args[1:]
    # Ratios are held to 1/16 .. 16.
    mono = sine(330.0, 0.05).tobytes()
    assert len(ze.stretch_buffer(mono, 1, RATE, 100.0)) == len(mono) * 16
    # Wrong argument types are refused before anything runs.
    for args in [("abc", 1, RATE, 1.0), (data, "2", RATE, 1.0), (data, 2, RATE, "1")]:
        with pytest.raises(TypeError):
            ze.stretch_buffer(*args)
    assert isinstance(vs, bytes)


# (channels, stretch_buffer gives samples, stretch_latencies answers): up to the channels a clip holds.
STRETCH_CHANNELS = [(0, False, True), (1, True, True), (64, True, True), (65, False, False), (100000, False, False),
                    (2**31 - 1, False, False)]
STRETCH_CHILD = """
import os, resource, sys
if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's shadow memory needs more address space
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import zendri_engine as ze
channels = int(sys.argv[1])
out = ze.stretch_buffer(bytes(400000), channels, 44100.0, 1.0)
print(len(out))
try:
    print(ze.stretch_latencies(channels))
except ValueError as exc:
    print("ValueError", exc)
"""


@pytest.mark.parametrize("channels,stretched,answered", STRETCH_CHANNELS, ids=[str(c[0]) for c in STRETCH_CHANNELS])
def test_stretch_channel_counts_past_a_clips_are_refused_before_anything_is_sized(channels, stretched, answered):
    # In a process of its own under a 2 GiB address-space limit: each channel sizes about 200 KB of spectra.
    proc = subprocess.run([sys.executable, "-c", STRETCH_CHILD, str(channels)], capture_output=True, text=True,
                          timeout=300, env={**os.environ})
    assert proc.returncode == 0, proc.stderr[-2000:]
    length, latencies = proc.stdout.splitlines()
    assert (int(length) > 0) == stretched
    if answered:
        assert latencies.startswith("(")
    else:
        assert latencies == "ValueError stretch_latencies: channels must be at most 64"


def test_stretch_buffer_runs_in_parallel_threads_with_the_same_result():
    data = sine(550.0, 0.5, 2).tobytes()
    expected = ze.stretch_buffer(data, 2, RATE, 1.7)
    results = [None] * 4

    def work(i):
        results[i] = ze.stretch_buffer(data, 2, RATE, 1.7)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


@pytest.mark.parametrize("channels, rate", [(2, 44100.0), (1, 48000.0), (2, 96000.0), (6, 22050.0)])
def test_stretch_latencies_follow_the_default_preset_block(channels, rate):
    # The default preset's block is 0.12 s of the rate (rate rounded to single precision, truncated);
    # analysis and synthesis latencies split it at the window's peak, near its middle.
    block = int(float(np.float32(rate)) * 0.12)
    latencies = ze.stretch_latencies(channels=channels, sample_rate=rate)
    assert type(latencies) is tuple and all(type(v) is int for v in latencies)
    assert sum(latencies) == block
    assert all(abs(v - block / 2) <= 4 for v in latencies)


def test_stretch_latencies_defaults_and_refusals():
    assert ze.stretch_latencies() == ze.stretch_latencies(2, 44100.0) == (2646, 2646)
    assert ze.stretch_latencies(0, RATE) == (0, 0)  # nothing to configure: no latency
    with pytest.raises(TypeError):
        ze.stretch_latencies("2")


# --- process probes ---------------------------------------------------------------------------------------------

def test_fp_mode_is_the_calling_threads_mxcsr():
    libm = ctypes.CDLL("libm.so.6")
    fe_towardzero, fe_tonearest = 0xC00, 0
    base = ze.read_current_fp_mode()
    assert type(base) is int
    assert base & 0xFFC0 == 0x1F80  # all exceptions masked, round to nearest, flush-to-zero (bit 15) off
    assert libm.fesetround(fe_towardzero) == 0
    try:
        changed = ze.read_current_fp_mode()
    finally:
        libm.fesetround(fe_tonearest)
    assert changed & 0x6000 == 0x6000  # rounding control: toward zero
    assert changed & ~0x6000 == base & ~0x6000
    # Another thread's register is its own: changing it there leaves this thread's alone.
    other = []

    def elsewhere():
        libm.fesetround(fe_towardzero)
        other.append(ze.read_current_fp_mode())

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert other[0] & 0x6000 == 0x6000
    assert ze.read_current_fp_mode() & 0x6000 == 0


def vm_rss_bytes():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_process_rss_matches_the_kernel_and_grows_with_touched_memory():
    before = ze.process_rss_bytes()
    assert type(before) is int and before > 0
    assert abs(before - vm_rss_bytes()) < 8 << 20
    # 64 MiB, every page written: far beyond the reading's tolerance, and each
    # page's first touch costs the system time of a fault. Plain pages: a few
    # dozen huge-page faults can leave the kernel's count behind for a while.
    block = mmap.mmap(-1, 64 << 20)
    block.madvise(mmap.MADV_NOHUGEPAGE)
    page = b"\1" * mmap.PAGESIZE
    for _ in range((64 << 20) // mmap.PAGESIZE):
        block.write(page)
    after = ze.process_rss_bytes()
    assert after - before >= 48 << 20
    block.close()


CRASH = """
import ctypes, os, signal, sys
import zendri_engine as ze
mode, sig = sys.argv[1], getattr(signal, sys.argv[2])
if mode != "none":
    ze.install_scan_crash_guard()
    if mode == "twice":
        ze.install_scan_crash_guard()
if sys.argv[2] == "SIGSEGV" and mode == "twice":
    ctypes.string_at(0)  # a real invalid read, not a sent signal
os.kill(os.getpid(), sig)
"""


@pytest.mark.parametrize("mode, sig, status", [
    ("once", "SIGSEGV", 139), ("twice", "SIGSEGV", 139), ("once", "SIGABRT", 134), ("once", "SIGBUS", 135),
    ("once", "SIGILL", 132), ("once", "SIGFPE", 136), ("once", "SIGTRAP", 133), ("none", "SIGSEGV", -11),
])
def test_scan_crash_guard_exits_with_128_plus_the_signal(mode, sig, status):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONFAULTHANDLER"}
    # Under the address sanitizer, leave fatal signals to the process so the unguarded case shows the plain signal.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "handle_segv=0:handle_sigbus=0:"
                                                 "handle_sigill=0:handle_sigfpe=0:handle_abort=0"]))
    proc = subprocess.run([sys.executable, "-c", CRASH, mode, sig], env=env, capture_output=True, timeout=30)
    assert proc.returncode == status, proc.stderr.decode()


# --- sample cache counters --------------------------------------------------------------------------------------

PRELOAD_KEYS = ["mode", "hits", "misses", "unkeyed", "overflows", "entries", "live_entries", "live_bytes",
                "shared_bytes", "duplicate_bytes"]
STREAM_KEYS = ["mode", "hits", "misses", "releases", "evictions", "duplicate_drops", "unkeyed", "oversize", "entries",
               "bytes", "high_water_bytes", "capacity_bytes"]


@pytest.mark.parametrize("preload,stream,want", [
    ("", "", ("on", "on")),
    ("off", "0", ("off", "off")),
    ("measure", "yes", ("observe", "on")),
])
def test_sample_cache_counters_follow_the_environment_modes(preload, stream, want):
    code = ("import json, zendri_engine as ze; "
            "print(json.dumps([list(ze.sfizz_shared_preload_stats().items()), "
            "list(ze.sfizz_stream_buffer_cache_stats().items())]))")
    env = dict(os.environ, ZENDRI_SFIZZ_SHARED_PRELOAD=preload, ZENDRI_SFIZZ_STREAM_BUFFER_CACHE=stream,
               PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    pre, stm = json.loads(out.stdout)
    assert [k for k, _ in pre] == PRELOAD_KEYS
    assert [k for k, _ in stm] == STREAM_KEYS
    assert (pre[0][1], stm[0][1]) == want
    assert dict(stm)["capacity_bytes"] == 8388608
    assert all(isinstance(v, int) for _, v in pre[1:] + stm[1:])


# --- devices ----------------------------------------------------------------------------------------------------

def test_enumerate_devices_lists_the_jack_device(jack_device):  # noqa: F811
    devices = ze.enumerate_devices()
    assert isinstance(devices, list) and all(isinstance(d, ze.AudioDeviceInfo) for d in devices)
    assert [d.index for d in devices] == sorted({d.index for d in devices})
    jack = next(d for d in devices if d.index == jack_device)
    assert jack.max_output_channels >= 2 and jack.default_sample_rate == JACK_RATE
    # The defaults are listed devices flagged as such, or the exact refusal.
    for fn, flag, message in [(ze.default_output_device, "is_default_output", "No default output device available"),
                              (ze.default_input_device, "is_default_input", "No default input device available")]:
        try:
            index = fn()
        except RuntimeError as e:
            assert str(e) == message
            assert not any(getattr(d, flag) for d in devices)
        else:
            assert type(index) is int
            assert [d.index for d in devices if getattr(d, flag)] == [index]


def test_enumerate_devices_works_while_an_engine_holds_the_audio_system(jack_device):  # noqa: F811
    engine = ze.AudioEngine()
    engine.initialize()
    try:
        first = [d.name for d in ze.enumerate_devices()]
        assert first == [d.name for d in ze.enumerate_devices()]
    finally:
        engine.shutdown()


# --- plug-in bundles --------------------------------------------------------------------------------------------

def make_bundle(root, name, binary=None):
    folder = root / f"{name}.vst3" / "Contents" / "x86_64-linux"
    folder.mkdir(parents=True)
    if binary is not None:
        shutil.copy(binary, folder / f"{name}.so")
    return str(root / f"{name}.vst3")


def pass_through_binary():
    path = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_pass_through.so"
    if not path.is_file():
        pytest.skip("the pass-through test plug-in is not built")
    return path


def test_list_vst3_paths_finds_user_bundles_without_loading_them(tmp_path, monkeypatch):
    user = tmp_path / ".vst3"
    user.mkdir()
    # A bundle whose binary would crash the process if loaded: listing must not touch it.
    broken = make_bundle(user, "Broken")
    (Path(broken) / "Contents" / "x86_64-linux" / "Broken.so").write_bytes(b"not an ELF file")
    empty = make_bundle(user, "Empty")
    (user / "notes.txt").write_text("not a bundle")
    (user / "Folder").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = make_bundle(elsewhere, "Linked")
    os.symlink(target, user / "Linked.vst3")
    monkeypatch.setenv("HOME", str(tmp_path))
    paths = ze.list_vst3_paths()
    assert all(isinstance(p, str) for p in paths)
    mine = sorted(p for p in paths if p.startswith(str(user)))
    assert mine == sorted([broken, empty, str(user / "Linked.vst3")])
    monkeypatch.delenv("HOME")
    assert not any(p.startswith(str(user)) for p in ze.list_vst3_paths())


def test_the_scanner_is_built_with_the_module_and_lies_beside_it():
    # Built with the module alone, scanning works: the module looks for the
    # scanner program in its own folder first.
    scanner = Path(ze.__file__).with_name("zendri_plugin_scanner")
    assert scanner.is_file() and os.access(scanner, os.X_OK)


def test_scan_vst3_plugins_reports_each_user_bundle(tmp_path, monkeypatch):
    user = tmp_path / ".vst3"
    user.mkdir()
    good = make_bundle(user, "Pass", pass_through_binary())
    bad = make_bundle(user, "Broken")
    (Path(bad) / "Contents" / "x86_64-linux" / "Broken.so").write_bytes(b"not an ELF file")
    monkeypatch.setenv("HOME", str(tmp_path))
    found = {i.module_path: i for i in ze.scan_vst3_plugins() if i.module_path.startswith(str(user))}
    assert found[good].ok and found[good].name == "Zendri Pass Through"
    assert not found[bad].ok and found[bad].error


def test_clap_files_are_listed_scanned_and_merged_with_vst3(tmp_path, monkeypatch):
    recorder = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"
    if not recorder.is_file():
        pytest.skip("the CLAP test plug-in is not built")
    vst3 = tmp_path / ".vst3"
    vst3.mkdir()
    make_bundle(vst3, "Pass", pass_through_binary())
    clap = tmp_path / ".clap"
    (clap / "nested").mkdir(parents=True)
    good = clap / "nested" / "Recorder.clap"
    good.write_bytes(recorder.read_bytes())
    bad = clap / "Broken.clap"
    bad.write_bytes(b"not an ELF file")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("CLAP_PATH", raising=False)
    assert sorted(p for p in ze.list_clap_paths() if p.startswith(str(clap))) == sorted([str(bad), str(good)])
    found = {i.module_path: i for i in ze.scan_clap_plugins() if i.module_path.startswith(str(clap))}
    assert found[str(good)].ok and found[str(good)].format == ze.PluginFormat.CLAP
    assert not found[str(bad)].ok and found[str(bad)].error
    one = ze.scan_bundle(str(good))
    assert one and {i.module_path for i in one} == {str(good)}
    assert sorted(i.name for i in one) == sorted(i.name for i in ze.scan_clap_plugins() if i.module_path == str(good))
    assert ze.scan_bundle(str(tmp_path / "notes.txt")) == []
    mine = [i for i in ze.scan_all_plugins() if i.module_path.startswith(str(tmp_path))]
    assert {i.format for i in mine} == {ze.PluginFormat.VST3, ze.PluginFormat.CLAP}
    names = [i.name.encode() for i in mine]
    assert names == sorted(names)
