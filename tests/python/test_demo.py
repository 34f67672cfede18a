"""The demo's song rendered into a temporary folder and checked by readers no one here wrote: ffmpeg's
loudness meter on the mix, libsndfile's FLAC decoder against the float WAV, the stems' contents and the
picture; then each of our four plug-ins is bypassed in turn, and the mix must change: each is heard."""
import importlib.util
import re
import shutil
import subprocess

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


def rms_db(x):
    return 10 * np.log10(np.mean(np.square(x)) + 1e-30)


@pytest.fixture(scope="module")
def rendered(tmp_path_factory):
    demo = load_demo()
    if not demo.KIT.is_dir():
        pytest.skip("hydrogen-drumkits is not installed")
    try:
        files = demo.plugin_files(demo.build_dir())
    except RuntimeError as missing:
        pytest.skip(str(missing))
    out = tmp_path_factory.mktemp("demo") / "out"
    import contextlib
    import io
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        summary = demo.make_demo(out)
    return demo, out, summary, printed.getvalue(), files


def test_demo_renders_the_song(rendered, tmp_path):
    demo, out, summary, printed, _ = rendered
    loudness = float(re.search(r"integrated loudness: (-?[0-9.]+) LUFS", printed).group(1))
    assert loudness == pytest.approx(ffmpeg_integrated_loudness(out / "demo.wav", tmp_path), abs=0.1)
    assert -30.0 < loudness < -8.0
    # The speed is reported, not judged: a busy machine renders slower than real time (bench/ measures it).
    speed = float(re.search(r"render speed: ([0-9.]+)x real time", printed).group(1))
    assert speed >= 0.0

    mix, rate = soundfile.read(out / "demo.wav", dtype="float64", always_2d=True)
    assert rate == 48000 and mix.shape[1] == 2
    assert mix.shape[0] / rate == pytest.approx(summary["duration"]) and summary["duration"] < 30.0
    assert np.abs(mix).max() < 1.0
    flac_info = soundfile.info(out / "demo.flac")
    assert (flac_info.format, flac_info.subtype, flac_info.samplerate) == ("FLAC", "PCM_24", 48000)
    flac, _ = soundfile.read(out / "demo.flac", dtype="float64", always_2d=True)
    assert flac.shape == mix.shape
    # 24 bits: within two steps of the float render (the writer truncates toward zero), and two more for the
    # amp, whose last bits vary from pass to pass. The passes differ more in their first second: the plug-ins
    # start each pass from the state the last one left them in.
    assert np.abs(flac - mix)[rate:].max() <= 4.0 / 2**23

    names = sorted(p.name for p in (out / "stems").iterdir())
    assert names == ["demo_bass.wav", "demo_drums.wav", "demo_guitar.wav", "demo_synth.wav"]
    assert sorted(p.name for p in summary["stems"]) == names
    for path in summary["stems"]:
        stem, stem_rate = soundfile.read(path, dtype="float64", always_2d=True)
        assert stem_rate == rate and stem.shape == mix.shape, path.name
        assert rms_db(stem) > -40.0, path.name

    # The picture: a PNG of the size the demo draws, with more than a blank canvas in it.
    png = out / "demo.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    import matplotlib.image
    image = matplotlib.image.imread(png)
    assert image.shape[:2] == (800, 1200) and image[..., :3].std() > 0.1


def test_each_plugin_is_heard_in_the_mix(rendered, tmp_path):
    """The first four bars (all four plug-ins play there) with each plug-in bypassed in turn against the same
    bars with none bypassed: every bypass changes the mix well beyond rounding."""
    demo, _, summary, _, _ = rendered
    engine, renderer = summary["engine"], summary["renderer"]

    def bars(name):
        path = tmp_path / f"{name}.wav"
        demo.render(renderer, name, quiet=True, output_path=str(path), bit_depth=demo.ze.RenderBitDepth.Float32,
                    end_beat=16.0, tail_seconds=0.0)
        return soundfile.read(path, dtype="float64", always_2d=True)[0]

    whole = bars("whole")
    changes = {}
    for name, node in summary["nodes"].items():
        engine.cmd_set_plugin_bypass(node, True)
        engine.flush_command_queue()
        without = bars(name)
        engine.cmd_set_plugin_bypass(node, False)
        engine.flush_command_queue()
        # The render runs on for the longest tail of the plug-ins that play, so
        # the lengths may differ by a tail; the four bars are compared.
        n = min(len(whole), len(without))
        assert n >= 16 * 24000
        changes[name] = rms_db(whole[:n] - without[:n]) - rms_db(whole[:n])
    assert all(change > -30.0 for change in changes.values()), changes
