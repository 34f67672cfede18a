"""The demo's song rendered into a temporary folder and checked by readers no one here wrote: ffmpeg's
loudness meter on the mix, libsndfile's FLAC decoder against the float WAV, and the stems' contents."""
import importlib.util
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
import soundfile

from engine_test_support import REPO

if shutil.which("ffmpeg") is None or shutil.which("sox") is None:
    pytest.skip("the demo needs sox and its check ffmpeg", allow_module_level=True)


def load_demo():
    spec = importlib.util.spec_from_file_location("zendri_demo", REPO / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo


def ffmpeg_integrated_loudness(path, tmp_path):
    log = tmp_path / "r128.txt"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", str(path), "-af",
                    f"ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file={log}", "-f", "null", "-"],
                   check=True)
    return float(re.findall(r"lavfi\.r128\.I=(-?[0-9.]+)", log.read_text())[-1])


def test_demo_renders_the_song(tmp_path, capsys):
    demo = load_demo()
    if not demo.KIT.is_dir():
        pytest.skip("hydrogen-drumkits is not installed")
    out = tmp_path / "out"
    summary = demo.make_demo(out)
    printed = capsys.readouterr().out

    loudness = float(re.search(r"integrated loudness: (-?[0-9.]+) LUFS", printed).group(1))
    assert loudness == pytest.approx(ffmpeg_integrated_loudness(out / "demo.wav", tmp_path), abs=0.1)
    assert -30.0 < loudness < -10.0
    speed = float(re.search(r"render speed: ([0-9.]+)x real time", printed).group(1))
    assert speed > 1.0

    mix, rate = soundfile.read(out / "demo.wav", dtype="float64", always_2d=True)
    assert rate == 44100 and mix.shape[1] == 2
    assert mix.shape[0] / rate == pytest.approx(summary["duration"])
    assert np.abs(mix).max() < 1.0
    flac_info = soundfile.info(out / "demo.flac")
    assert (flac_info.format, flac_info.subtype, flac_info.samplerate) == ("FLAC", "PCM_24", 44100)
    flac, _ = soundfile.read(out / "demo.flac", dtype="float64", always_2d=True)
    assert flac.shape == mix.shape
    # 24 bits: within two steps of the float render (the writer truncates toward zero).
    assert np.abs(flac - mix).max() <= 2.0 / 2**23

    names = sorted(p.name for p in (out / "stems").iterdir())
    assert names == ["demo_bass.wav", "demo_drums.wav", "demo_loop.wav"]
    assert sorted(p.name for p in summary["stems"]) == names
    for path in summary["stems"]:
        stem, stem_rate = soundfile.read(path, dtype="float64", always_2d=True)
        assert stem_rate == rate and stem.shape == mix.shape, path.name
        assert np.sqrt(np.mean(stem ** 2)) > 0.005, path.name
    # The clip plays only in the second half, from beat 16: eight seconds at 120 bpm.
    loop, _ = soundfile.read(out / "stems" / "demo_loop.wav", always_2d=True)
    assert np.abs(loop[:8 * rate - 64]).max() == 0.0 and np.abs(loop[8 * rate:9 * rate]).max() > 0.05
