"""The amp's CLAP file in the engine, reached through the link an installation makes: a plug-in node of it,
the engine's private control path reading and changing the amp's control text, its sounds indexed by the
scanner's preset discovery and loaded into the node."""
import json
import os
from pathlib import Path

import pytest

import zendri_engine as ze
from engine_test_support import engine, wait_for  # noqa: F401

BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", "build"))
AMP = BUILD / "plugins" / "clap" / "Zendri Amp.clap"


@pytest.fixture
def amp(engine, tmp_path, monkeypatch):  # noqa: F811
    if not AMP.is_file():
        pytest.skip("the amp's CLAP file is not built")
    (tmp_path / "Presets").mkdir()
    monkeypatch.setenv("ZENDRI_AMP_USER_DATA_DIR", str(tmp_path))
    engine.initialize()
    node = engine.create_plugin_node(str(AMP), "audio.zendri.amp")
    assert node
    return engine, node


def test_control_text_through_the_engine(amp):
    e, node = amp
    assert e.zendri_control_available(node_id=node)
    described = json.loads(e.zendri_control_describe(node_id=node))
    controls = {c["id"]: c for c in described["controls"]}
    assert set(controls) == {"model", "cabinet", "quality", "channel"}
    assert controls["channel"]["value_name"] == "Mix"
    assert e.zendri_control_apply(node_id=node, json='{"id":"channel","value":"0"}')["accepted"]
    assert wait_for(lambda: {c["id"]: c for c in json.loads(e.zendri_control_describe(node_id=node))["controls"]}[
        "channel"]["value_name"] == "Left")
    refused = e.zendri_control_apply(node_id=node, json='{"id":"quality","value":"loud"}')
    assert not refused["accepted"] and refused["error"]


def test_sounds_are_indexed_and_load_into_the_node(amp, tmp_path):
    e, node = amp
    index = ze.discover_clap_presets(bundle_path=str(AMP))
    assert index["has_factory"] and index["errors"] == []
    assert index["watched"] == [str(tmp_path / "Presets")]
    sound = index["presets"][0]
    assert sound["location_kind"] == 1 and sound["plugin_ids"] == ["audio.zendri.amp"]
    assert e.clap_preset_load_available(node_id=node)
    outcome = e.load_clap_preset(node_id=node, location_kind=1, location="", load_key=sound["load_key"])
    assert outcome["accepted"] and outcome["error"] == ""
    missing = e.load_clap_preset(node_id=node, location_kind=0, location=str(tmp_path / "Presets/gone.amppreset"))
    assert not missing["accepted"] and missing["error"]
