"""The amp's factory sounds as a host hears them: the amp's CLAP file in the engine, each factory sound loaded
through the CLAP preset index and played at its default settings. Every sound keeps its output near the level
its model's calibration data states, and sounds like the reference amp stage it was trained on (numpy/scipy,
tools/amp_factory.py) through its cabinet, on audio no model was trained on."""
import json
import os
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from scipy import signal

import zendri_engine as ze
from engine_test_support import REPO, engine  # noqa: F401

sys.path.insert(0, str(REPO / "tools"))
import amp_factory  # noqa: E402
import zabank  # noqa: E402

BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", "build"))
AMP = BUILD / "plugins" / "clap" / "Zendri Amp.clap"
RATE = amp_factory.RATE
BLOCK = 512


def factory_content():
    """Per sound name: the index of its model file and the samples of its cabinet, from the manifests the bank
    is built from."""
    entries = zabank.factory_entries()
    by_digest = {}
    for i in range(len(zabank.MODEL_PLAN)):
        data = Path(amp_factory.model_path(i)).read_bytes()
        by_digest["model:" + zabank.hashlib.sha256(data).hexdigest()] = ("model", i)
    import soundfile
    for i in range(len(zabank.IR_PLAN)):
        path = amp_factory.cabinet_path(i)
        data = Path(path).read_bytes()
        by_digest["ir:" + zabank.hashlib.sha256(data).hexdigest()] = ("ir", soundfile.read(path)[0])
    return {p["name"]: (by_digest[p["model"]][1], by_digest[p["ir"]][1])
            for p in json.loads(entries["factory.json"])["presets"]}


def wait_until_ready(e, node):
    """The amp takes a new sound on its audio path: silence runs through it until the sound plays."""
    deadline = time.monotonic() + 30
    silence = np.zeros((BLOCK, 2), np.float32)
    while True:
        status = json.loads(e.zendri_control_describe(node_id=node))["status"]
        if not status["pending"] and "loading" not in status:
            assert status["error"] == ""
            return
        assert time.monotonic() < deadline, "the sound never finished loading"
        assert e.process_plugin_block(node, silence)
        time.sleep(0.005)


def play(e, node, mono):
    """The signal on both inputs, block by block, after silence that lets the model and cabinet settle;
    the output's mean of both channels, moved back by the latency the amp reports (as a host compensates)."""
    lead = np.zeros(amp_factory.PREWARM + BLOCK - amp_factory.PREWARM % BLOCK)
    latency = e.plugin_node(node).latency_samples
    x = np.concatenate([lead, mono, np.zeros(latency + (-(len(mono) + latency)) % BLOCK)])
    out = np.empty(len(x))
    for start in range(0, len(x), BLOCK):
        block = np.ascontiguousarray(np.repeat(x[start:start + BLOCK, None], 2, axis=1), dtype=np.float32)
        assert e.process_plugin_block(node, block)
        out[start:start + BLOCK] = block.mean(axis=1)
    return out[len(lead) + latency:len(lead) + latency + len(mono)]


@pytest.fixture
def amp(engine, tmp_path, monkeypatch):  # noqa: F811
    if not AMP.is_file():
        pytest.skip("the amp's CLAP file is not built")
    monkeypatch.setenv("ZENDRI_AMP_USER_DATA_DIR", str(tmp_path))
    engine.reconfigure_processing(RATE, BLOCK)
    node = engine.create_plugin_node(str(AMP), "audio.zendri.amp")
    assert node
    return engine, node


def test_every_factory_sound_is_calibrated_and_sounds_like_its_stage(amp):
    e, node = amp
    content = factory_content()
    index = ze.discover_clap_presets(bundle_path=str(AMP))
    sounds = [p for p in index["presets"] if p["location_kind"] == 1]
    assert sorted(p["name"] for p in sounds) == sorted(content)
    x = amp_factory.calibration_signal()
    assert amp_factory.level_dbfs(x) == pytest.approx(-18.0, abs=0.01)
    failures = []
    for sound in sounds:
        outcome = e.load_clap_preset(node_id=node, location_kind=1, location="", load_key=sound["load_key"])
        assert outcome["accepted"], (sound["name"], outcome["error"])
        wait_until_ready(e, node)
        model, cabinet = content[sound["name"]]
        with open(amp_factory.model_path(model)) as f:
            stated = json.load(f)["metadata"]["loudness"]
        heard = play(e, node, x)
        expected = signal.fftconvolve(amp_factory.stage(x, amp_factory.stage_plan()[model]), cabinet)[:len(x)]
        level, error = amp_factory.level_dbfs(heard), amp_factory.esr(heard, expected)
        if abs(level - stated) > 3.0 or error > 0.05:
            failures.append(f"{sound['name']}: {level:.1f} dBFS against {stated:.1f} stated, ESR {error:.4f}")
    assert failures == []


def test_a_drive_sound_is_not_the_clean_one(amp):
    """Guards the comparison itself: the Clean sound's stage does not pass for Metal's."""
    e, node = amp
    content = factory_content()
    index = {p["name"]: p for p in ze.discover_clap_presets(bundle_path=str(AMP))["presets"]}
    x = amp_factory.calibration_signal()
    assert e.load_clap_preset(node_id=node, location_kind=1, location="", load_key=index["Metal"]["load_key"])[
        "accepted"]
    wait_until_ready(e, node)
    heard = play(e, node, x)
    clean_model, cabinet = content["Clean"]
    clean = signal.fftconvolve(amp_factory.stage(x, amp_factory.stage_plan()[clean_model]), cabinet)[:len(x)]
    assert amp_factory.esr(heard, clean) > 0.2
