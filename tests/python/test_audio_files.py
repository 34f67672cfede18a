"""The module's audio-file reading functions, on files written by sox."""
import array
import shutil
import subprocess
import sys
import wave

import pytest

import zendri_engine as ze

pytestmark = pytest.mark.skipif(shutil.which("sox") is None, reason="needs sox")


def sox(path, *effect, rate=48000, channels=2, fmt=("-b", "16")):
    subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), *fmt, str(path), "synth", *effect],
                   check=True, capture_output=True)
    return str(path)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("audio")
    return {
        "wav": sox(d / "tone.wav", "0.5", "sine", "440", "vol", "0.5"),
        "flac": sox(d / "tone.flac", "0.25", "sine", "220", channels=1),
        "aiff": sox(d / "tone.aiff", "0.1", "square", "100", rate=44100),
        "short": sox(d / "short.wav", "10s", "sine", "440", channels=1),
        "dir": d,
    }


def test_whole_file_bytes_match_the_info(files):
    data, info = ze.read_audio_file(files["wav"])
    assert isinstance(info, ze.AudioFileInfo)
    assert (info.channels, info.sample_rate, info.total_frames) == (2, 48000, 24000)
    assert info.bits_per_sample == 16 and info.format == ze.AudioFileFormat.WAV
    assert len(data) == 4 * info.channels * info.total_frames
    samples = array.array("f", data)
    assert sys.byteorder == "little"
    assert max(samples) == pytest.approx(0.5, abs=1e-3)
    assert repr(info) == "<AudioFileInfo ch=2 sr=48000 frames=24000>"
    aiff = ze.audio_file_info(files["aiff"])
    assert aiff.format == ze.AudioFileFormat.AIFF and aiff.sample_rate == 44100
    assert ze.audio_file_info(files["flac"]).format == ze.AudioFileFormat.FLAC


def test_whole_reads_that_outgrow_or_fall_short_of_their_first_size(files, tmp_path):
    # A FLAC of silence holds far more samples than its bytes suggest, so its frames are counted before the
    # result is made; a file cut short delivers fewer frames than its header claims, so the result is trimmed
    # at the end.
    silence = str(tmp_path / "silence.flac")
    subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", silence, "trim", "0", "30"],
                   check=True, capture_output=True)
    assert len(open(silence, "rb").read()) < 65536
    whole = open(files["wav"], "rb").read()
    cut = tmp_path / "cut.wav"
    cut.write_bytes(whole[: len(whole) // 2])
    for path, frames in ((silence, 30 * 44100), (str(cut), None)):
        data, info = ze.read_audio_file(path)
        blocks = []
        ze.read_audio_file_blocks(path, 4096, lambda b, n: blocks.append(b))
        assert data == b"".join(blocks), path
        assert len(data) == 4 * info.channels * info.total_frames, path
        if frames is not None:
            assert info.total_frames == frames
        else:
            assert 0 < info.total_frames < ze.audio_file_info(files["wav"]).total_frames


def test_peaks_cover_the_file_and_pad_short_files(files):
    columns, info = ze.read_audio_peaks(files["wav"], 10)
    assert len(columns) == 10 and info.total_frames == 24000
    for lo, hi, rms in columns:
        assert lo == pytest.approx(-0.5, abs=2e-3) and hi == pytest.approx(0.5, abs=2e-3)
        assert rms == pytest.approx(0.5 / 2 ** 0.5, abs=5e-3)
    columns, _ = ze.read_audio_peaks(files["short"], 16)
    assert len(columns) == 16
    assert columns[10:] == [(0.0, 0.0, 0.0)] * 6
    # A file without frames reaches no column: all of them are zero.
    empty = files["dir"] / "empty.wav"
    with wave.open(str(empty), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
    columns, info = ze.read_audio_peaks(str(empty), 4)
    assert info.total_frames == 0 and columns == [(0.0, 0.0, 0.0)] * 4


def test_a_peak_count_past_its_limit_is_refused_with_the_count(files):
    # Checked before the file is opened: the caller learns the count was refused, not that the file was unreadable.
    for count in (2**24 + 1, 2**31 - 1):
        with pytest.raises(ValueError, match=f"peak_count {count} is past the limit of 16777216"):
            ze.read_audio_peaks(files["short"], count)


def test_blocks_reach_the_callback_in_order(files):
    whole, _ = ze.read_audio_file(files["wav"])
    got = []
    info = ze.read_audio_file_blocks(files["wav"], 5000, lambda data, n: got.append((data, n)) or False)
    assert [n for _, n in got] == [5000] * 4 + [4000]
    assert b"".join(d for d, _ in got) == whole
    assert info.total_frames == 24000
    one = []
    info = ze.read_audio_file_blocks(files["wav"], 1 << 20, lambda d, n: one.append(n))
    assert one == [24000] and info.total_frames == 24000


def test_a_callback_exception_stops_the_read_and_reaches_the_caller(files):
    calls = []

    class Stop(Exception):
        pass

    def consume(data, n):
        calls.append(n)
        if len(calls) == 2:
            raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        ze.read_audio_file_blocks(files["wav"], 1000, consume)
    assert len(calls) == 2


def test_errors(files):
    with pytest.raises(ValueError, match="peak_count must be positive"):
        ze.read_audio_peaks("/no/such/file.wav", 0)
    with pytest.raises(ValueError, match="block_frames must be positive"):
        ze.read_audio_file_blocks("/no/such/file.wav", 0, print)
    text = str(files["dir"] / "notes.txt")
    with pytest.raises(RuntimeError) as e:
        ze.audio_file_info(text)
    assert str(e.value) == "Failed to read audio file info: " + text
    with pytest.raises(RuntimeError, match="^Failed to read audio file: /no/such.wav$"):
        ze.read_audio_file("/no/such.wav")
    with pytest.raises(RuntimeError, match="^Failed to read audio peaks: /no/such.wav$"):
        ze.read_audio_peaks("/no/such.wav", 4)
    with pytest.raises(RuntimeError, match="^Failed to stream audio file: /no/such.wav$"):
        ze.read_audio_file_blocks("/no/such.wav", 64, print)
    with pytest.raises(TypeError):
        ze.read_audio_file_blocks(files["wav"], 64, 5)
    with pytest.raises(TypeError):
        ze.read_audio_peaks(files["wav"], -1)


def test_registration_order_and_format_enum():
    names = [n for n in vars(ze) if not n.startswith("__")]
    group = ["AudioFileFormat", "AudioFileInfo", "MP3_GAPLESS", "volume_is_solid_state", "read_audio_file",
             "read_audio_peaks", "read_audio_file_blocks", "audio_file_info", "AudioFileNode"]
    positions = [names.index(n) for n in group]
    assert positions == sorted(positions)
    assert names.index("LatencyTestNode") < positions[0]
    assert ze.MP3_GAPLESS is True
    assert int(ze.AudioFileFormat.AIFF) == 4 and ze.AudioFileFormat(3) == ze.AudioFileFormat.MP3
    assert not hasattr(ze, "WAV")
    assert ze.volume_is_solid_state("/no/such/path") is False
