"""Device, statistics, lock, profiler and recording records, and the test tone."""
import operator
import pickle
import threading

import numpy as np
import pytest

import zendri_engine as ze

REASONS = ["Unspecified", "DeviceReconfig", "TempoChange", "TimelineSwap", "TrackSetup", "SfzLoad",
           "PluginInsert", "PluginRemove", "PluginRouting", "PluginParamFlush", "PluginStateRestore",
           "PluginSandboxBlock", "PdcSolve", "RecordingEdge", "OfflineRender", "ProjectBoundary", "RoutingEdit",
           "PresetLoad", "ControlExplicit"]

ENGINE_ONLY = ["AudioDeviceInfo", "AudioStats", "ProfileStat", "NodeProfileRow", "NodeProfileReport", "SleepStat",
               "SleepRow", "SleepReport", "ProfileClockBenchmark", "GraphLockWindow", "CallbackTelemetry",
               "ContinuityStreamChunk", "ContinuityCaptureSnapshot", "DeviceEvents", "MidiSourceInfo",
               "MidiDestinationInfo", "MidiInEvent", "CapturedMidiEvent", "LiveCapturedMidiEvent"]


def test_registration_order_and_the_idle_gating_attribute():
    names = [n for n in vars(ze) if not n.startswith("__")]
    order = ["supports_sfizz_live_state_after_bounce", "AudioDeviceInfo", "AudioStats", "GraphLockReason",
             "ProfileStat", "NodeProfileRow", "NodeProfileReport", "SleepStat", "SleepRow", "SleepReport",
             "IDLE_GATING_QUIET_CONFIRM_SECONDS", "ProfileClockBenchmark", "node_profiler_clock_benchmark",
             "GraphLockWindow", "CallbackTelemetry", "ContinuityStreamChunk", "ContinuityCaptureSnapshot",
             "DeviceEvents", "RecordingTargetSpec", "RecordingTargetResult", "MidiSourceInfo", "MidiDestinationInfo", "MidiInEvent",
             "CapturedMidiEvent", "LiveCapturedMidiEvent", "SineGenerator", "TempoMap"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert type(ze.IDLE_GATING_QUIET_CONFIRM_SECONDS) is float and ze.IDLE_GATING_QUIET_CONFIRM_SECONDS == 0.2


@pytest.mark.parametrize("name", ENGINE_ONLY)
def test_engine_only_records_have_no_python_constructor(name):
    with pytest.raises(TypeError):
        getattr(ze, name)()


def test_graph_lock_reason_members_and_enum_rules():
    assert list(ze.GraphLockReason.__members__) == REASONS
    for value, name in enumerate(REASONS):
        member = getattr(ze.GraphLockReason, name)
        assert (member.value, int(member), operator.index(member), member.name) == (value, value, value, name)
        assert ze.GraphLockReason(value) == member
        assert hash(member) == hash(ze.GraphLockReason(value))
        assert pickle.loads(pickle.dumps(member)) == member
    p = ze.GraphLockReason.PdcSolve
    assert repr(p) == "<GraphLockReason.PdcSolve: 12>"
    assert str(p) == "GraphLockReason.PdcSolve"
    assert ze.GraphLockReason(5) == ze.GraphLockReason.SfzLoad
    assert ze.GraphLockReason.SfzLoad != 5
    assert ze.GraphLockReason.TempoChange != ze.EventType.TempoChange
    assert not hasattr(ze, "PdcSolve") and not hasattr(ze, "SfzLoad")
    # The engine's internal reason 19 has no Python name.
    assert ze.GraphLockReason(19).name == "???"
    with pytest.raises(TypeError):
        ze.GraphLockReason.PdcSolve + 1
    state = ze.GraphLockReason.RoutingEdit.__getstate__()
    assert state == 16
    restored = ze.GraphLockReason.__new__(ze.GraphLockReason)
    restored.__setstate__(state=state)
    assert restored == ze.GraphLockReason.RoutingEdit


def test_profiler_clock_benchmark():
    b = ze.node_profiler_clock_benchmark(0)
    assert isinstance(b, ze.ProfileClockBenchmark)
    assert b.iterations == 1
    assert b.tick_ns > 0 and b.clock_ns_per_read >= 0 and b.record_ns_per_call >= 0
    assert ze.node_profiler_clock_benchmark(iterations=1000).iterations == 1000
    with pytest.raises(TypeError):
        ze.node_profiler_clock_benchmark(-1)
    with pytest.raises(TypeError):
        ze.node_profiler_clock_benchmark(2**64)
    with pytest.raises(AttributeError):
        b.iterations = 5
    doc = ze.node_profiler_clock_benchmark.__doc__
    assert "iterations: int = 200000" in doc
    assert doc.endswith("MP2: the profiler's own cost on this silicon \u2014 ns per clock read and ns per node "
                        "boundary (read + cell record), over back-to-back calls. Device-free.\n")


def test_profiler_clock_benchmark_lets_other_threads_run():
    started = threading.Event()
    done = threading.Event()

    def measure():
        started.set()
        ze.node_profiler_clock_benchmark(4_000_000)
        done.set()

    t = threading.Thread(target=measure)
    t.start()
    started.wait()
    spins = 0
    while not done.is_set():
        spins += 1
    t.join()
    # Holding the interpreter lock through the measurement would leave this
    # thread a switch interval or two at most.
    assert spins > 10_000


def test_member_docstrings():
    assert ze.SleepStat.holds.__doc__ == ("blocks each reason held the node short of a full sleep: voices, events, "
                                          "unflushed, retiring, bank, space_tail, ramp, pending")
    assert ze.RecordingTargetResult.error.__doc__ == (
        "The errno that stopped the file growing (a full disk, a failed write, the most a WAV file can hold), or 0.")


def test_recording_target_spec_defaults_values_and_repr():
    s = ze.RecordingTargetSpec()
    assert (s.track_index, s.input_channel, s.channels, s.path) == (0, 0, 1, "")
    assert repr(s) == "<RecordingTargetSpec track=0 in=0 ch=1 path=''>"
    s = ze.RecordingTargetSpec(2, 4, 2, "/tmp/take 1.wav")
    assert repr(s) == "<RecordingTargetSpec track=2 in=4 ch=2 path='/tmp/take 1.wav'>"
    k = ze.RecordingTargetSpec(track_index=1, input_channel=0, channels=3, path="b\u00e9.wav")
    assert (k.track_index, k.input_channel, k.channels, k.path) == (1, 0, 3, "b\u00e9.wav")
    assert repr(k) == "<RecordingTargetSpec track=1 in=0 ch=3 path='b\u00e9.wav'>"
    with pytest.raises(TypeError):
        ze.RecordingTargetSpec(2, 4, 2)  # all four are required
    # Validation belongs to the engine: negative values are stored as given.
    k.track_index = -2**31
    k.channels = 2**31 - 1
    assert (k.track_index, k.channels) == (-2**31, 2**31 - 1)


@pytest.mark.parametrize("field,value", [("track_index", 2**31), ("input_channel", -2**31 - 1),
                                         ("channels", 1.0), ("channels", "2"), ("path", 5), ("path", None),
                                         ("track_index", None)])
def test_recording_target_spec_refuses_values_of_another_type_or_width(field, value):
    s = ze.RecordingTargetSpec(2, 4, 2, "x.wav")
    with pytest.raises(TypeError):
        setattr(s, field, value)
    assert (s.track_index, s.input_channel, s.channels, s.path) == (2, 4, 2, "x.wav")


def test_recording_target_result_default_is_read_only():
    r = ze.RecordingTargetResult()
    assert (r.track_index, r.input_channel, r.channels, r.path, r.frames_written, r.ok, r.error) == \
        (0, 0, 0, "", 0, False, 0)
    assert repr(r) == "<RecordingTargetResult track=0 in=0 ch=0 frames=0 ok=false>"
    for field in ("track_index", "input_channel", "channels", "path", "frames_written", "ok", "error"):
        with pytest.raises(AttributeError):
            setattr(r, field, getattr(r, field))


def test_sine_generator_stores_single_precision():
    g = ze.SineGenerator()
    assert g.frequency == 440.0 and g.amplitude == 0.30000001192092896
    g.frequency = 1000.1
    assert g.frequency == float(np.float32(1000.1)) and g.frequency != 1000.1
    g = ze.SineGenerator(amplitude=0.5, frequency=220.0)
    assert (g.frequency, g.amplitude) == (220.0, 0.5)
    assert g.reset() is None
    assert not hasattr(g, "phase")
    with pytest.raises(TypeError):
        g.amplitude = "loud"
    assert g.amplitude == 0.5
    assert repr(g).startswith("<zendri_engine.SineGenerator object at ")
