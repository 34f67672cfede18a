"""AudioEngine lifecycle, device stream, continuity probe, transport, count-in and timeline members."""
import gc
import threading
import time
import weakref

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import (JACK_RATE, assert_members_registered, jack_device,  # noqa: F401
                                  open_jack_stream, wait_for)

# Registration order of this area's members (they interleave with other areas').
LIFECYCLE = ["__init__", "initialize", "shutdown", "is_initialized", "open_stream", "close_stream", "start", "stop",
             "is_running", "sample_rate", "reconfigure_processing", "get_device_events", "clear_device_events",
             "callback_epoch", "halt_stream_after_device_loss", "inject_device_event_for_test",
             "refresh_device_list", "sine_enabled", "sine_generator", "configure_continuity_probe",
             "reset_continuity_probe", "continuity_probe_enabled", "start_continuity_stream",
             "read_continuity_stream", "start_continuity_capture", "stop_continuity_capture",
             "continuity_capture_active", "get_continuity_capture"]
TRANSPORT = ["prepare_record_count_in", "cancel_record_count_in", "record_count_in_remaining_frames",
             "record_count_in_clicks_remaining", "cmd_play", "cmd_stop", "cmd_pause", "cmd_seek", "cmd_seek_live",
             "cmd_set_tempo", "cmd_set_tempo_map", "cmd_set_scheduled_events", "cmd_publish_timeline",
             "cmd_set_clip_warp", "cmd_publish_audio_clip_gates", "cmd_set_loop", "cmd_set_time_signature",
             "cmd_set_metronome_enabled", "cmd_set_metronome_volume", "transport", "tempo_map", "event_scheduler",
             "metronome"]

# Python-visible argument lists (names, types and defaults) as the signature line shows them.
SIGNATURES = {
    "open_stream": "device_index: int = -1, sample_rate: float = 44100.0, frames_per_buffer: int = 128, "
                   "input_device_index: int = -1, enable_input: bool = False, requested_input_channels: int = 0, "
                   "requested_output_channels: int = 0) -> None",
    "reconfigure_processing": "sample_rate: float, frames_per_buffer: int) -> bool",
    "get_device_events": ") -> zendri_engine.DeviceEvents",
    "inject_device_event_for_test": "kind: str, value: float = 0.0) -> None",
    "refresh_device_list": ") -> bool",
    "configure_continuity_probe": "tone_hz: float = 997.0, tone_amplitude: float = 0.18, "
                                  "click_interval_frames: int = 4093, click_amplitude: float = 0.45, "
                                  "click_width_frames: int = 16) -> None",
    "start_continuity_stream": "capacity_frames: int = 131072) -> None",
    "read_continuity_stream": "maximum_frames: int = 65536) -> zendri_engine.ContinuityStreamChunk",
    "start_continuity_capture": "max_frames: int) -> None",
    "get_continuity_capture": ") -> zendri_engine.ContinuityCaptureSnapshot",
    "prepare_record_count_in": "click_frames: float, clicks: int, numerator: int) -> None",
    "cmd_play": ") -> bool",
    "cmd_seek_live": "beat: float) -> bool",
    "cmd_set_tempo": "bpm: float) -> None",
    "cmd_set_tempo_map": "tempo: List[Tuple[float, float]], meter: List[Tuple[float, int, int]], "
                         "default_bpm: float = 120.0) -> None",
    "cmd_set_scheduled_events": "events: List[zendri_engine.ScheduledEvent]) -> None",
    "cmd_publish_timeline": "tempo: List[Tuple[float, float]], meter: List[Tuple[float, int, int]], "
                            "default_bpm: float, events: List[zendri_engine.ScheduledEvent]) -> None",
    "cmd_set_clip_warp": "node_id: int, anchors: List[Tuple[float, float]], preserve_pitch: bool = True, "
                         "pitch_semitones: float = 0.0) -> bool",
    "cmd_publish_audio_clip_gates": "audible_node_ids: List[int]) -> bool",
    "cmd_set_loop": "start_beat: float, end_beat: float, enabled: bool) -> bool",
    "cmd_set_time_signature": "numerator: int, denominator: int) -> bool",
    "cmd_set_metronome_enabled": "enabled: bool) -> bool",
    "cmd_set_metronome_volume": "volume: float) -> bool",
}


@pytest.fixture
def engine():
    e = ze.AudioEngine()
    yield e
    e.shutdown()


def test_members_registered_in_order_with_their_signatures_and_docstrings():
    assert_members_registered(ze.AudioEngine, (LIFECYCLE, TRANSPORT), SIGNATURES)
    doc = ze.AudioEngine.get_continuity_capture.__doc__
    assert doc.splitlines()[-1] == "Read the retained callback capture after stop_continuity_capture()."
    doc = ze.AudioEngine.cmd_publish_audio_clip_gates.__doc__
    assert doc.splitlines()[-1].startswith("P11f: publish the complete audible resident audio-clip node set")
    assert "(stalls when the device dies)" in ze.AudioEngine.callback_epoch.__doc__
    assert isinstance(ze.AudioEngine.sample_rate, property) and ze.AudioEngine.sample_rate.fset is None
    assert ze.AudioEngine.sine_enabled.fset is not None and ze.AudioEngine.continuity_probe_enabled.fset is not None


def test_lifecycle_order_errors_and_argument_widths(engine):
    assert engine.is_initialized is False and engine.is_running is False
    assert engine.sample_rate == 44100.0
    with pytest.raises(RuntimeError, match="^Engine not initialized$"):
        engine.open_stream()
    engine.initialize()
    assert engine.is_initialized is True
    with pytest.raises(RuntimeError, match="^No stream open$"):
        engine.start()
    with pytest.raises(ValueError, match="positive sample rate and block size"):
        engine.open_stream(sample_rate=0.0)
    with pytest.raises(ValueError, match="positive sample rate and block size"):
        engine.reconfigure_processing(48000.0, 0)
    # A rate past the one every caller meets sizes every part of the engine from it.
    for rate in (768001.0, 1e9, 0.5):
        with pytest.raises(ValueError, match="a rate of 1..768000 Hz"):
            engine.reconfigure_processing(rate, 512)
        with pytest.raises(ValueError, match="a rate of 1..768000 Hz"):
            engine.open_stream(sample_rate=rate)
    assert engine.sample_rate == 44100.0
    assert engine.reconfigure_processing(sample_rate=96000.0, frames_per_buffer=64) is True
    assert engine.sample_rate == 96000.0
    # Without a stream these are harmless no-ops.
    engine.stop()
    engine.close_stream()
    engine.halt_stream_after_device_loss()
    for call in (lambda: engine.open_stream(device_index=1.5),
                 lambda: engine.open_stream(frames_per_buffer=2**40),
                 lambda: engine.reconfigure_processing(48000.0),
                 lambda: engine.start_continuity_capture(),
                 lambda: engine.start_continuity_capture(-1),
                 lambda: engine.start_continuity_stream(capacity_frames=-5),
                 lambda: engine.configure_continuity_probe(click_interval_frames=2**32),
                 lambda: engine.cmd_set_clip_warp(-1, []),
                 lambda: engine.cmd_publish_audio_clip_gates([-1]),
                 lambda: engine.cmd_set_time_signature(3.5, 4),
                 lambda: engine.prepare_record_count_in(1000.0, 4)):
        with pytest.raises(TypeError):
            call()
    engine.shutdown()
    assert engine.is_initialized is False
    assert engine.refresh_device_list() is True  # no stream: re-enumerates and initialises again
    assert engine.is_initialized is True


def test_device_events_injected_read_and_cleared(engine):
    ev = engine.get_device_events()
    assert isinstance(ev, ze.DeviceEvents)
    assert not (ev.stream_died or ev.device_gone or ev.default_output_changed or ev.sample_rate_changed)
    with pytest.raises(ValueError, match="^unknown device event kind: stream_lost$"):
        engine.inject_device_event_for_test("stream_lost")
    ev = engine.get_device_events()
    assert not (ev.stream_died or ev.device_gone or ev.default_output_changed or ev.sample_rate_changed)
    engine.inject_device_event_for_test("sample_rate_changed", 48000.0)
    ev = engine.get_device_events()
    assert ev.sample_rate_changed and ev.new_sample_rate == 48000.0 and not ev.stream_died
    for kind in ("stream_died", "device_gone", "default_output_changed"):
        engine.inject_device_event_for_test(kind=kind)
        assert getattr(engine.get_device_events(), kind) is True
    engine.clear_device_events()
    ev = engine.get_device_events()
    assert not (ev.stream_died or ev.device_gone or ev.default_output_changed or ev.sample_rate_changed)
    assert ev.new_sample_rate == 0.0


def test_continuity_probe_configuration_and_its_errors(engine):
    snap = engine.get_continuity_capture()
    assert isinstance(snap, ze.ContinuityCaptureSnapshot)
    engine.configure_continuity_probe(tone_hz=500.0, tone_amplitude=0.25, click_interval_frames=100,
                                      click_amplitude=0.25, click_width_frames=4)
    snap = engine.get_continuity_capture()
    assert (snap.tone_hz, snap.tone_amplitude, snap.click_interval_frames, snap.click_amplitude,
            snap.click_width_frames) == (500.0, 0.25, 100, 0.25, 4)
    engine.configure_continuity_probe()  # back to the defaults
    snap = engine.get_continuity_capture()
    assert snap.tone_hz == 997.0 and snap.click_interval_frames == 4093 and snap.click_width_frames == 16
    assert snap.tone_amplitude == pytest.approx(0.18) and snap.click_amplitude == pytest.approx(0.45)

    engine.continuity_probe_enabled = True
    assert engine.continuity_probe_enabled is True
    with pytest.raises(RuntimeError, match="^Disable the continuity probe before changing its configuration$"):
        engine.configure_continuity_probe()
    with pytest.raises(RuntimeError, match="^Disable the continuity probe before resetting its phase$"):
        engine.reset_continuity_probe()
    engine.continuity_probe_enabled = False
    engine.reset_continuity_probe()

    with pytest.raises(ValueError, match=r"^Continuity stream capacity must be 1024\.\.1048576 frames$"):
        engine.start_continuity_stream(1023)
    with pytest.raises(ValueError, match=r"^Continuity capture max_frames must be in \[1, 30000000\]$"):
        engine.start_continuity_capture(0)
    assert engine.continuity_capture_active is False
    engine.start_continuity_capture(max_frames=1000)
    assert engine.continuity_capture_active is True
    with pytest.raises(RuntimeError, match="^Stop continuity capture before reading its snapshot$"):
        engine.get_continuity_capture()
    with pytest.raises(RuntimeError, match="^Stop continuity capture before changing probe configuration$"):
        engine.configure_continuity_probe()
    engine.stop_continuity_capture()
    assert engine.continuity_capture_active is False
    engine.start_continuity_stream()
    assert engine.continuity_capture_active is True
    with pytest.raises(ValueError, match=r"^Continuity stream read must be 1\.\.1048576 frames$"):
        engine.read_continuity_stream(0)
    chunk = engine.read_continuity_stream()
    assert isinstance(chunk, ze.ContinuityStreamChunk) and chunk.output.size == 0


def test_record_count_in_limits_arm_and_cancel(engine):
    for args in ((0.5, 4, 4), (1000.0, 257, 4), (1000.0, 4, 0), (1000.0, 4, 129), (float("nan"), 4, 4),
                 (44100.0 * 601, 1, 4)):
        with pytest.raises(ValueError, match="^Invalid recording count-in$"):
            engine.prepare_record_count_in(*args)
        assert engine.record_count_in_remaining_frames == 0
    engine.prepare_record_count_in(click_frames=0.0 + 1000.0, clicks=0, numerator=4)
    assert engine.record_count_in_remaining_frames == 0 and engine.record_count_in_clicks_remaining == 0
    engine.prepare_record_count_in(1000.5, 4, 3)
    assert engine.record_count_in_remaining_frames == 4002  # 4 × 1000.5 rounded
    assert engine.record_count_in_clicks_remaining == 4
    assert engine.transport.is_playing is False
    engine.cancel_record_count_in()
    assert engine.record_count_in_remaining_frames == 0 and engine.record_count_in_clicks_remaining == 0


def test_tempo_map_timeline_and_events_reach_the_engine(engine):
    tm = engine.tempo_map
    engine.cmd_set_tempo(90.0)
    assert tm.default_bpm == 90.0
    engine.cmd_set_tempo_map([], [])
    assert tm.default_bpm == 120.0 and tm.change_count() == 0 and tm.bpm_at_beat(100.0) == 120.0
    engine.cmd_set_tempo_map([(8.0, 60.0), (0.0, 100.0)], [(0.0, 3, 4)], default_bpm=100.0)
    assert tm.change_count() == 2 and tm.change_at(0) == {"beat": 0.0, "bpm": 100.0}
    assert tm.beats_to_seconds(10.0) == pytest.approx(8 * 0.6 + 2 * 1.0)
    assert tm.has_meter_map and tm.bar_width_at(0.0) == 3.0
    # A malformed tuple fails the conversion and publishes nothing.
    for tempo, meter in (([(0.0,)], []), ([(0.0, 90.0, 1.0)], []), ([], [(0.0, 3.5, 4)]), ([], [(0.0, 2**31, 4)])):
        with pytest.raises(TypeError):
            engine.cmd_set_tempo_map(tempo, meter)
    assert tm.change_count() == 2 and tm.default_bpm == 100.0

    events = []
    for i in range(3):
        ev = ze.ScheduledEvent()
        ev.type = ze.EventType.NoteOn
        ev.beat_position = float(i)
        ev.sample_position = i * 1000
        events.append(ev)
    engine.cmd_set_scheduled_events(events)
    assert engine.event_scheduler.event_count == 3
    with pytest.raises(TypeError):
        engine.cmd_publish_timeline([(0.0, 80.0)], [], events=events)
    assert tm.default_bpm == 100.0 and engine.event_scheduler.event_count == 3
    engine.cmd_publish_timeline([(0.0, 80.0)], [], 80.0, events[:1])
    assert tm.default_bpm == 80.0 and tm.change_count() == 1 and not tm.has_meter_map
    assert engine.event_scheduler.event_count == 1
    with pytest.raises(TypeError):
        engine.cmd_set_scheduled_events([1, 2])

    assert engine.cmd_set_clip_warp(424242, [(0.0, 0.0), (4.0, 2.0)]) is False
    assert engine.cmd_set_clip_warp(node_id=424242, anchors=[]) is False
    assert engine.cmd_publish_audio_clip_gates([424242]) is False


def test_engine_objects_are_stable_and_keep_the_engine_alive():
    e = ze.AudioEngine()
    objects = {name: getattr(e, name) for name in ("transport", "tempo_map", "event_scheduler", "metronome",
                                                   "sine_generator")}
    assert isinstance(objects["transport"], ze.Transport) and isinstance(objects["tempo_map"], ze.TempoMap)
    assert isinstance(objects["event_scheduler"], ze.EventScheduler)
    assert type(objects["metronome"]) is ze.Metronome and isinstance(objects["sine_generator"], ze.SineGenerator)
    for name, obj in objects.items():
        assert getattr(e, name) is obj, name
    e.cmd_set_tempo(75.0)
    alive = weakref.ref(e)
    tempo_map, sine = objects["tempo_map"], objects["sine_generator"]
    del e, objects, obj
    gc.collect()
    assert alive() is not None  # the engine lives on through the objects it handed out
    sine.frequency = 220.0
    assert sine.frequency == 220.0 and tempo_map.default_bpm == 75.0
    del sine
    gc.collect()
    assert alive() is not None
    del tempo_map
    gc.collect()
    assert alive() is None


def test_released_member_lets_another_python_thread_run(engine):
    """A thread that wakes every 0.2 ms can record a tick inside a call only while the call has let go of the
    interpreter lock; a call holding it admits at most one forced switch at each of its ends."""
    engine.initialize()
    ticks, windows, done = [], [], threading.Event()

    def spin():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0002)

    worker = threading.Thread(target=spin)
    worker.start()
    calls = 5
    try:
        time.sleep(0.02)
        for _ in range(calls):
            start = time.monotonic()
            engine.refresh_device_list()  # a full audio-system re-enumeration
            windows.append((start, time.monotonic()))
    finally:
        done.set()
        worker.join()
    inside = sum(1 for t in ticks for start, end in windows if start < t < end)
    assert inside > 2 * calls


def sent_peak_hz(engine, frames=9600):
    """Frequency of the strongest component of what the callback sends next (numpy's FFT)."""
    engine.start_continuity_capture(max_frames=frames)
    assert engine.continuity_capture_active
    epoch = engine.callback_epoch
    assert wait_for(lambda: engine.callback_epoch > epoch + frames // 256 + 2)
    engine.stop_continuity_capture()
    snap = engine.get_continuity_capture()
    assert snap.sample_rate == JACK_RATE and snap.total_frames >= frames
    out = snap.internal_output
    assert out.dtype == np.float32 and out.size >= frames
    signal = out[-frames:].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(signal * np.hanning(frames)))
    return np.argmax(spectrum) * JACK_RATE / frames


def test_stream_transport_and_probe_on_a_real_device(jack_device):
    e = ze.AudioEngine()
    e.initialize()
    try:
        device = open_jack_stream(e)
        with pytest.raises(RuntimeError, match="^Stream already open$"):
            e.open_stream(device_index=device, sample_rate=JACK_RATE)
        assert e.sample_rate == JACK_RATE and e.is_running is False
        assert e.refresh_device_list() is False and e.is_initialized  # retryable, stream untouched
        e.start()
        assert e.is_running is True
        with pytest.raises(RuntimeError, match="^Processing configuration requires the realtime stream to be stopped$"):
            e.reconfigure_processing(JACK_RATE, 128)
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 4)

        t = e.transport
        e.cmd_set_time_signature(numerator=7, denominator=8)
        e.cmd_set_metronome_volume(0.25)
        e.cmd_set_metronome_enabled(True)
        e.cmd_set_loop(start_beat=0.0, end_beat=2.0, enabled=True)
        e.cmd_play()
        assert wait_for(lambda: t.is_playing and t.position_beats > 0.0)
        assert (t.time_sig_numerator, t.time_sig_denominator) == (7, 8)
        assert t.loop_enabled and t.loop_end_beat == 2.0
        assert e.metronome.enabled and e.metronome.volume == 0.25
        e.cmd_pause()
        assert wait_for(lambda: t.is_paused)
        e.cmd_set_loop(0.0, 2.0, False)
        e.cmd_seek(16.0)
        assert wait_for(lambda: abs(t.position_beats - 16.0) < 1e-9)
        e.cmd_play()
        e.cmd_seek_live(32.0)
        assert wait_for(lambda: t.is_playing and 32.0 <= t.position_beats < 40.0)
        e.cmd_stop()
        assert wait_for(lambda: not t.is_playing)

        # What the callback sent: the test tone mixed under the graph, then the probe replacing it all.
        e.sine_generator.frequency = 440.0
        e.sine_enabled = True
        assert e.sine_enabled is True
        assert abs(sent_peak_hz(e) - 440.0) <= 5.0
        e.sine_enabled = False
        e.continuity_probe_enabled = True
        assert abs(sent_peak_hz(e) - 997.0) <= 5.0
        e.continuity_probe_enabled = False

        e.halt_stream_after_device_loss()
        assert e.is_running is False
        epoch = e.callback_epoch
        time.sleep(0.05)
        assert e.callback_epoch == epoch
        e.close_stream()
        assert e.refresh_device_list() is True
    finally:
        e.shutdown()
    assert e.is_initialized is False


def test_clip_warp_and_audible_clip_gates_reach_a_clip(engine):
    second = np.zeros(44100 * 2, dtype=np.float32)  # one second of stereo silence
    node_id = engine.create_audio_file_node(second.tobytes(), 2, 44100, 0.0, 2.0, 0.0, 1.0)
    clip = engine.audio_file_node(node_id)
    assert clip.has_warp is False
    assert engine.cmd_set_clip_warp(node_id, [(0.0, 0.0), (2.0, 1.0)], preserve_pitch=False,
                                    pitch_semitones=3.0) is True
    assert clip.has_warp and clip.warp_anchors() == [(0.0, 0.0), (2.0, 1.0)]
    assert clip.warp_preserve_pitch is False and clip.warp_pitch_semitones == 3.0
    assert engine.cmd_set_clip_warp(node_id, [(0.0, 1.0), (2.0, 1.0)]) is False  # degenerate: cleared
    assert clip.has_warp is False
    engine.cmd_set_clip_warp(node_id, [(0.0, 0.0), (2.0, 1.0)])
    assert engine.cmd_set_clip_warp(node_id, []) is True and clip.has_warp is False
    assert engine.cmd_publish_audio_clip_gates([]) is True and clip.audible is False
    assert engine.cmd_publish_audio_clip_gates(audible_node_ids=[node_id]) is True and clip.audible is True
    assert engine.cmd_publish_audio_clip_gates([node_id, node_id + 1]) is False and clip.audible is True


# An engine initialised while its JACK server is not up yet (as one that missed a loaded server's answer) lists no
# JACK device: the look-again helper refreshes the list until the server's device shows, and only then opens on
# it. The server starts at the helper's first refresh, so the first look always finds nothing; a server that never
# comes fails the helper with its message.
LATE_SERVER = """
import json, os, subprocess, sys, time, uuid
sys.path.insert(0, sys.argv[1])
import zendri_engine as ze
from engine_test_support import listed_jack_device, open_jack_stream
comes = sys.argv[2] == "late"
tool = os.path.join(sys.argv[1], "..", "..", "tools", "jack-test-server")
name = f"zendri-late-{os.getpid()}-{uuid.uuid4().hex[:6]}"
os.environ["JACK_DEFAULT_SERVER"] = name
e = ze.AudioEngine()
e.initialize()

class Looking:
    refreshes = 0
    is_initialized = property(lambda self: e.is_initialized)
    def refresh_device_list(self):
        if self.refreshes == 0 and comes:
            subprocess.run([tool, "start", name], check=True, stdout=subprocess.DEVNULL)
        self.refreshes += 1
        return e.refresh_device_list()

looking = Looking()
try:
    listed_jack_device(looking, seconds=60.0 if comes else 1.0)
    open_jack_stream(e)
    e.start()
    epoch = e.callback_epoch
    while e.callback_epoch < epoch + 3:
        time.sleep(0.005)
    ran, said = e.is_running, ""
    e.stop()
    e.close_stream()
except AssertionError as exc:
    ran, said = False, str(exc)
e.shutdown()
if comes:
    subprocess.run([tool, "stop", name], check=True)
print(json.dumps([looking.refreshes, ran, said.replace(name, "<name>")]))
"""


@pytest.mark.parametrize("server", ["late", "never"])
def test_the_jack_device_is_looked_for_again_until_it_is_listed(server):
    import json
    import subprocess
    import sys
    from pathlib import Path
    done = subprocess.run([sys.executable, "-c", LATE_SERVER, str(Path(__file__).resolve().parent), server],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    refreshes, ran, said = json.loads(done.stdout.strip().splitlines()[-1])
    if server == "late":
        assert refreshes >= 1 and ran and said == "", (refreshes, ran, said)
    else:
        assert refreshes >= 1 and not ran, (refreshes, ran, said)
        assert said == "the engine did not list the device of the JACK server '<name>' in 1 s of looking again", said


# A continuity capture on a server whose period (8192 frames at 24 kHz, a third of a second) is close to the
# engine's half-second wait for the callback: each capture is stopped as a host would (asked again after a
# refusal, which leaves the capture running), then holds every block of the callback sequence it spans. Its own server, so in a child (libjack serves
# one server per process).
LONG_PERIOD_CAPTURE = """
import json, os, subprocess, sys, uuid
sys.path.insert(0, sys.argv[1])
import zendri_engine as ze
from engine_test_support import listed_jack_device, wait_for
RATE, FRAMES = 24000, 8192
REFUSED = "Audio callback did not quiesce; continuity capture remains active"
tool = os.path.join(sys.argv[1], "..", "..", "tools", "jack-test-server")
name = f"zendri-period-{os.getpid()}-{uuid.uuid4().hex[:6]}"
subprocess.run([tool, "start", "-R", name, str(RATE), str(FRAMES)], check=True, stdout=subprocess.DEVNULL)
os.environ["JACK_DEFAULT_SERVER"] = name
seen = []
try:
    e = ze.AudioEngine()
    e.initialize()
    e.open_stream(device_index=listed_jack_device(e), sample_rate=RATE, frames_per_buffer=FRAMES)
    e.start()
    for _ in range(3):
        e.start_continuity_capture(FRAMES * 16)
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch >= epoch + 3), "the stream played no blocks"
        refusals = 0
        while True:
            try:
                e.stop_continuity_capture()
                break
            except RuntimeError as refused:
                if str(refused) != REFUSED:
                    raise
                refusals += 1
                assert refusals < 20, f"the stop was refused {refusals} times in a row"
                if refusals == 1:
                    # Still capturing, as the refusal says: the next block goes into it. Asked again at once
                    # after that (after each block, the stop would keep meeting the period's same phase).
                    epoch = e.callback_epoch
                    assert wait_for(lambda: e.callback_epoch > epoch), "the stream stopped playing"
        s = e.get_continuity_capture()
        seen.append(dict(refusals=refusals, total=s.total_frames, dropped=s.dropped_frames,
                         seq=[s.callback_seq_start, s.callback_seq_end]))
    e.stop()
    e.close_stream()
    e.shutdown()
finally:
    subprocess.run([tool, "stop", name], check=False, stdout=subprocess.DEVNULL)
print(json.dumps(seen))
"""


def test_a_capture_on_a_long_period_holds_every_block_it_spans():
    import json
    import subprocess
    import sys
    from pathlib import Path
    done = subprocess.run([sys.executable, "-c", LONG_PERIOD_CAPTURE, str(Path(__file__).resolve().parent)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(seen) == 3, seen
    for capture in seen:
        start, end = capture["seq"]
        assert end > start and capture["total"] == (end - start) * 8192 and capture["dropped"] == 0, seen
