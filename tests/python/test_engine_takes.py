"""Recording takes, the device input node and the record writer class, through
the engine module; the files are read back by scipy."""
import gc

import numpy as np
import pytest
from scipy.io import wavfile

import zendri_engine as ze
from engine_test_support import jack_device, open_jack_stream, stream_seen, wait_for  # noqa: F401


@pytest.fixture
def engine():
    return ze.AudioEngine()


def block(frames, channels, seed):
    return np.random.default_rng(seed).uniform(-1, 1, frames * channels).astype(np.float32)


def render(engine, frames, channels, seed):
    data = block(frames, channels, seed)
    engine.render_test_block(frames, data.tolist(), channels)
    return data.reshape(-1, channels)


def test_recording_members_follow_their_order():
    names = [n for n in vars(ze.AudioEngine) if not n.startswith("__")]
    ordered = ["start_recording", "start_multitrack_recording", "stop_recording", "stop_multitrack_recording",
               "is_recording", "recording_frames_written", "recording_file_path", "last_recording_results",
               "set_input_monitoring", "input_monitoring", "set_input_gain", "input_gain", "input_node",
               "input_enabled", "input_channels", "input_latency_seconds", "output_latency_seconds",
               "input_latency_samples", "output_latency_samples", "recording_start_sample", "recompute_pdc"]
    positions = [names.index(n) for n in ordered]
    assert positions == sorted(positions)
    module_names = list(vars(ze))
    assert module_names.index("InputNode") < module_names.index("RecordWriter") < module_names.index("AudioFileInfo")


def test_multitrack_take_reads_back_sample_for_sample(engine, tmp_path):
    render(engine, 32, 3, 0)  # the injected input has three channels
    a, b = str(tmp_path / "a.wav"), str(tmp_path / "b.wav")
    targets = [ze.RecordingTargetSpec(4, 0, 2, a), ze.RecordingTargetSpec(7, 2, 1, b)]
    assert engine.is_recording is False
    assert engine.start_multitrack_recording(targets) is True
    assert engine.is_recording is True and engine.recording_file_path == a
    assert engine.recording_start_sample == 0
    taken = np.concatenate([render(engine, 100 + i, 3, i + 1) for i in range(4)])
    results = engine.stop_multitrack_recording()
    assert [type(r) for r in results] == [ze.RecordingTargetResult] * 2
    assert [(r.track_index, r.input_channel, r.channels, r.path) for r in results] == [(4, 0, 2, a), (7, 2, 1, b)]
    assert all(r.ok and r.error == 0 and r.frames_written == len(taken) for r in results)
    assert engine.recording_frames_written == len(taken)
    rate, left_right = wavfile.read(a)
    assert rate == 44100 and left_right.dtype == np.float32
    np.testing.assert_array_equal(left_right, taken[:, 0:2])
    np.testing.assert_array_equal(wavfile.read(b)[1], taken[:, 2])


def test_results_are_copies_and_stop_recording_returns_none(engine, tmp_path):
    render(engine, 16, 1, 0)
    assert engine.start_recording(str(tmp_path / "one.wav"))
    render(engine, 64, 1, 1)
    assert engine.stop_recording() is None
    kept = engine.last_recording_results
    assert len(kept) == 1 and kept[0].frames_written == 64 and kept[0].channels == 1
    assert engine.start_recording(str(tmp_path / "two.wav"))
    assert engine.last_recording_results == [] and kept[0].frames_written == 64
    assert engine.stop_multitrack_recording()[0].path == str(tmp_path / "two.wav")
    assert engine.stop_multitrack_recording() == [] and engine.last_recording_results == []


def test_start_refusals(engine, tmp_path):
    path = str(tmp_path / "x.wav")
    assert engine.start_recording(path) is False  # no input
    render(engine, 16, 2, 0)
    with pytest.raises(TypeError):
        engine.start_multitrack_recording([ze.RecordingTargetSpec(0, 0, 1, path), "not a target"])
    assert engine.start_multitrack_recording([]) is False
    assert engine.start_multitrack_recording([ze.RecordingTargetSpec(0, 1, 2, path)]) is False
    assert engine.start_multitrack_recording([ze.RecordingTargetSpec(1, 0, 1, path),
                                              ze.RecordingTargetSpec(1, 1, 1, path + "2")]) is False
    assert list(tmp_path.iterdir()) == []


def test_input_node_and_input_setters(engine):
    node = engine.input_node
    assert isinstance(node, ze.InputNode) and isinstance(node, ze.AudioNode)
    assert node.id == 5
    engine.set_input_monitoring(True)
    assert engine.input_monitoring is True and node.monitoring is True
    node.monitoring = False
    assert engine.input_monitoring is False
    engine.set_input_gain(0.5)
    assert engine.input_gain == 0.5 and node.gain == 0.5
    node.gain = 2.0
    assert engine.input_gain == 2.0
    render(engine, 64, 2, 3)
    assert node.input_channels == 2 and node.peak_left > 0.0 and node.peak_right > 0.0
    assert node.reset_peaks() is None
    assert (node.peak_left, node.peak_right) == (0.0, 0.0)
    del engine
    gc.collect()
    assert node.id == 5  # the node keeps its engine alive


def test_record_writer_class_has_status_only():
    with pytest.raises(TypeError):
        ze.RecordWriter()
    for name in ("is_recording", "frames_written", "error", "file_path"):
        assert isinstance(getattr(ze.RecordWriter, name), property)
    with pytest.raises(TypeError):
        ze.InputNode()


# Targets on the two device inputs (one channel each, and both): the writers of one take get the same blocks.
TAKE_LAYOUT = [(0, 1), (1, 1), (0, 2), (0, 1), (1, 1), (0, 2)]


def test_the_targets_of_a_take_on_a_running_stream_end_at_one_block(jack_device, tmp_path):
    # The device keeps feeding the writers while the take stops: a writer settled while the others still take
    # blocks would end its file earlier than theirs.
    e = ze.AudioEngine()
    e.initialize()
    open_jack_stream(e, enable_input=True, requested_input_channels=2)
    e.start()
    try:
        assert e.input_channels == 2, "the test server's device has two inputs"
        for take in range(3):
            targets = [ze.RecordingTargetSpec(track, channel, count, str(tmp_path / f"{take}-{track}.wav"))
                       for track, (channel, count) in enumerate(TAKE_LAYOUT)]
            assert e.start_multitrack_recording(targets)
            assert wait_for(lambda: e.recording_frames_written >= 4096), f"no input recorded: {stream_seen(e)}"
            results = e.stop_multitrack_recording()
            frames = [r.frames_written for r in results]
            in_files = [wavfile.read(r.path)[1].shape[0] for r in results]
            assert len(set(frames)) == 1 and in_files == frames, \
                f"take {take}: frames written {frames}, frames in the files {in_files}"
    finally:
        e.stop()
        e.shutdown()
