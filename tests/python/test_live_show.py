"""Show capture, show return and stage sync through the module: argument
conversion, properties, the engine hand-over and the capture files as numpy
reads them."""
import gc
import os
import struct
import time

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine, wait_for  # noqa: F401


def read_segment(path):
    raw = open(path, "rb").read()
    channels, = struct.unpack("<H", raw[22:24])
    size, = struct.unpack("<I", raw[40:44])
    return np.frombuffer(raw[44:44 + size], dtype="<f4").reshape(-1, channels)


def test_capture_input_casts_counts_losses_and_records(tmp_path):
    cap = ze.ShowCapture(str(tmp_path), 48000, [1, 0], 1000, 0)
    assert cap.state() == [0, 0, 0, 1, 0, 0, 0]
    pcm = np.arange(256 * 2, dtype=np.float64).reshape(256, 2) / 1000.0
    cap.input(pcm)
    cap.input(None, frames=480, lost=True)
    state = cap.state()
    assert state[0] == 736 and state[5] == 480 and state[4] == 1 and state[6] != 0
    with pytest.raises(ValueError, match="^Pass frames by channels.$"):
        cap.input(np.zeros(16, dtype=np.float32))
    with pytest.raises(TypeError):
        cap.input(None, frames=-1)
    with pytest.raises(ValueError):
        cap.input(np.array([["a", "b"]]))  # numpy's own error
    cap.input(pcm)
    cap.stop()
    state = cap.state()
    assert state[1] == 256 + 480 + 256 and state[2] == 0
    first = read_segment(os.path.join(tmp_path, "audio-000001.wav"))
    np.testing.assert_array_equal(first[:256], pcm[:, ::-1].astype(np.float32))
    np.testing.assert_array_equal(first[256:736], 0.0)
    # libsndfile reads the same segment.
    import soundfile
    by_libsndfile, rate = soundfile.read(os.path.join(tmp_path, "audio-000001.wav"), dtype="float32", always_2d=True)
    assert rate == 48000
    np.testing.assert_array_equal(by_libsndfile, first)


def test_capture_refusals(tmp_path):
    with pytest.raises(ValueError, match="^Choose 1 to 128 inputs and a valid sample rate.$"):
        ze.ShowCapture(str(tmp_path), 7999, [0], 100, 0)
    with pytest.raises(ValueError, match="^Invalid capture inputs or segment size.$"):
        ze.ShowCapture(str(tmp_path), 48000, [0, 0], 100, 0)
    with pytest.raises(RuntimeError, match="^Open recording journal: "):
        ze.ShowCapture(str(tmp_path / "missing"), 48000, [0], 100, 0)


def newest_checkpoint(journal_path):
    journal = open(journal_path, "rb").read()
    slots = [struct.unpack("<6Q", journal[i:i + 48]) for i in (0, 48)]
    return max(slots, key=lambda s: s[1])


def test_engine_hand_over_keeps_and_releases_captures(engine, tmp_path):
    engine.set_show_capture(None)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    cap = ze.ShowCapture(str(tmp_path / "a"), 48000, [0], 48000, 0)
    engine.set_show_capture(cap)
    engine.set_show_capture(cap)  # installing it again keeps it
    del cap
    gc.collect()
    time.sleep(0.05)
    assert newest_checkpoint(tmp_path / "a" / "durable.bin")[4] >> 63 == 0, "still recording"
    # Replacing it drops the last reference: destroyed here, final record written.
    engine.set_show_capture(ze.ShowCapture(str(tmp_path / "b"), 48000, [0], 48000, 0))
    assert newest_checkpoint(tmp_path / "a" / "durable.bin")[4] >> 63 == 1
    engine.set_show_capture(None)
    assert newest_checkpoint(tmp_path / "b" / "durable.bin")[4] >> 63 == 1


def test_return_properties_and_refusals(engine, tmp_path):
    with pytest.raises(ValueError, match="^Assign at least one return.$"):
        ze.ShowReturn([""], [10], [-1] * 128, 48000)
    with pytest.raises(ValueError, match="^Each return needs its own desk jack.$"):
        ze.ShowReturn([""], [10], [1, 1], 48000)
    with pytest.raises(ValueError, match="^Choose a recovered recording.$"):
        ze.ShowReturn(["", ""], [10], [1], 48000)
    with pytest.raises(RuntimeError, match="^The recording could not be read.$"):
        ze.ShowReturn([str(tmp_path / "none.wav")], [10], [0], 48000)
    ret = ze.ShowReturn([""], [48000], [0], 48000)
    assert ret.played == 0 and ret.error == 0 and ret.eof is False
    engine.set_show_return(ret)
    engine.set_show_return(None)


def test_stage_sync_members():
    assert ze.StageSync.number(2, [0, 1, 0, 0]) == -1
    assert ze.StageSync.number(2, [0, 10, 0, 0]) == 17982
    assert ze.StageSync.label(1, 25) == [0, 0, 1, 0]
    assert ze.StageSync.label(2, 2589408) == [0, 0, 0, 0]
    with pytest.raises(ValueError, match="^Invalid show sync configuration.$"):
        ze.StageSync(48000, 2, 2589408, -1, -1, False, False, False, False)
    sync = ze.StageSync(48000, 1, 0, -1, 0, False, True, True, True)
    assert sync.locked == 1 and sync.position == -1 and sync.drops == 0
    assert sync.drain() == []
    sync.add_song(48000, [0, 2000, 4000])
    sync.add_cue(0, 100, 70)
    with pytest.raises(ValueError, match="^Invalid one-shot cue.$"):
        sync.add_cue(0, 100, 70)
    with pytest.raises(ValueError, match="^Invalid prepared MIDI clock grid.$"):
        sync.add_song(100, [1])
    with pytest.raises(ValueError, match="^Choose a known cue.$"):
        sync.rearm(3)
    assert sync.spent == [0, 0]
    sync.follow_spent([1])  # wrong word count: nothing changes
    assert sync.spent == [0, 0]
    sync.follow_spent([0, 1 << 6])
    assert sync.spent == [0, 1 << 6]
    sync.rearm(70)
    assert sync.can_emit()
    sync.cue_deadline(1)
    assert not sync.can_emit()
    sync.cue_deadline(-1)
    sync.authority(False)
    assert not sync.can_emit()
    sync.receive(25)
    with pytest.raises(TypeError):
        sync.add_song(frames=10, grid=[0])


def test_set_stage_sync_needs_a_backing_set(engine):
    engine.set_stage_sync(None)
    sync = ze.StageSync(48000, 0, 0, -1, -1, False, False, False, False)
    sync.add_song(100, [0])
    with pytest.raises(ValueError, match="^Prepare the backing set before enabling show sync.$"):
        engine.set_stage_sync(sync)
