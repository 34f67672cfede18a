"""AudioEngine's sampler-bank members and the SfizzNode test seams, on instruments written here."""
import wave

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401 (fixture)


@pytest.fixture(scope="module")
def banks(tmp_path_factory):
    """Two one-region banks over half-scale sines (440 and 660 Hz), and a default bank under resources/sfz."""
    root = tmp_path_factory.mktemp("banks")
    t = np.arange(48000) / 48000.0
    for name, freq in (("a", 440.0), ("b", 660.0)):
        pcm = np.round(0.5 * np.sin(2 * np.pi * freq * t) * 32767).astype("<i2").tobytes()
        with wave.open(str(root / f"{name}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(pcm)
        (root / f"{name}.sfz").write_text(f"<region> sample={name}.wav pitch_keycenter=69 amp_veltrack=0\n")
    gm = root / "resources" / "sfz"
    gm.mkdir(parents=True)
    (gm / "a.wav").write_bytes((root / "a.wav").read_bytes())
    (gm / "default_gm.sfz").write_text((root / "a.sfz").read_text())
    return root


def test_docstrings_and_arguments():
    doc = {n: getattr(ze.AudioEngine, n).__doc__ for n in (
        "cmd_ensure_preview_sfizz", "cmd_select_sfz_bank", "prepare_track_effect_sfz", "cmd_set_track_effect_sfz",
        "cmd_clear_track_effect_sfz", "load_default_sfz", "cmd_load_sfz_bank", "sfz_publication_generation")}
    assert "Returns False for a routed project." in doc["cmd_ensure_preview_sfizz"]
    assert "cmd_select_sfz_bank(self: zendri_engine.AudioEngine, path: str) -> bool" in doc["cmd_select_sfz_bank"]
    assert "track_index: int, path: str" in doc["prepare_track_effect_sfz"]
    assert "Same-path calls are cheap no-ops." in doc["cmd_set_track_effect_sfz"]
    assert "(no-op if absent)" in doc["cmd_clear_track_effect_sfz"]
    assert "base_dir: str" in doc["load_default_sfz"]
    assert "path: str, sfz_paths: List[str] = []" in doc["cmd_load_sfz_bank"]
    assert doc["sfz_publication_generation"] == "Completed A1 callback-boundary SFZ generations."
    assert "Call only while playback is stopped." in ze.SfizzNode.wait_for_background_loading_for_test.__doc__
    assert "outruns sample streaming" in ze.SfizzNode.hold_bank_in_ram_for_test.__doc__
    names = list(vars(ze.SfizzNode))
    order = ["load_sfz", "wait_for_background_loading_for_test", "hold_bank_in_ram_for_test",
             "set_offline_whole_bank_for_test", "prepare"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


def test_bank_selection_preview_and_track_replacement(engine, banks):
    a, b = str(banks / "a.sfz"), str(banks / "b.sfz")
    assert engine.cmd_select_sfz_bank(str(banks / "missing.sfz")) is False
    assert engine.cmd_select_sfz_bank(a) is True
    assert engine.selected_sfz_path == a
    assert engine.sfizz_node.is_loaded is False
    assert engine.cmd_ensure_preview_sfizz() is True
    assert engine.sfizz_node.sfz_path == a

    engine.set_channel_strip_count(2)
    engine.cmd_setup_track_nodes(2)
    assert engine.sfizz_node is None
    assert engine.cmd_select_sfz_bank(b) is False
    assert engine.cmd_ensure_preview_sfizz() is False
    node = engine.track_sfizz_node(0)
    assert engine.sfz_publication_generation == 0
    assert engine.cmd_load_sfz_bank(b) is True
    assert engine.sfz_publication_generation == 1
    assert engine.selected_sfz_path == b
    assert node.sfz_path == b and engine.track_sfizz_node(0) is node
    # Track 1 keeps a path of its own.
    assert engine.cmd_load_sfz_bank(a, sfz_paths=["", b]) is True
    assert [engine.track_sfizz_node(i).sfz_path for i in range(2)] == [a, b]
    assert engine.cmd_load_sfz_bank(a, ["", str(banks / "missing.sfz")]) is False
    assert engine.sfz_publication_generation == 2


def test_default_bank_with_and_without_trailing_slash(engine, banks):
    assert engine.load_default_sfz(str(banks)) is True
    gm = str(banks / "resources" / "sfz" / "default_gm.sfz")
    assert engine.selected_sfz_path == gm
    assert engine.load_default_sfz(str(banks) + "/") is True
    assert engine.selected_sfz_path == gm
    assert engine.sfizz_node.sfz_path == gm


def test_effect_sampler_members(engine, banks):
    a, b = str(banks / "a.sfz"), str(banks / "b.sfz")
    engine.set_channel_strip_count(1)
    engine.cmd_setup_track_nodes(1)
    assert engine.cmd_set_track_effect_sfz(track_index=3, path=a) is False
    assert engine.prepare_track_effect_sfz(0, a) is True
    assert engine.cmd_set_track_effect_sfz(0, a) is True
    fx = engine.track_effect_sfizz_node(0)
    assert fx.sfz_path == a and fx.id == 3000
    assert engine.cmd_set_track_effect_sfz(0, b) is True
    assert engine.track_effect_sfizz_node(0) is fx and fx.sfz_path == b
    engine.cmd_clear_track_effect_sfz(0)
    engine.cmd_clear_track_effect_sfz(0)
    assert engine.track_effect_sfizz_node(0) is None
    assert fx.sfz_path == b  # a reference the host kept stays usable


def test_sampler_test_seams_release_the_interpreter(banks):
    s = ze.SfizzNode()
    s.prepare(512, 48000.0)
    assert s.load_sfz(str(banks / "a.sfz"))
    s.hold_bank_in_ram_for_test()
    s.wait_for_background_loading_for_test()
    assert s.is_loaded
