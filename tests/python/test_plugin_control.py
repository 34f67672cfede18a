"""The plug-in control members: the extra-control capability and the EQ
control table of a CLAP plug-in of our own (its EQ form runs the real EQ
runtime), the main-thread service and the device edit scope."""
import json
import os
import threading
import time
from pathlib import Path

import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401

PLUGIN = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_control_plugin.clap"


@pytest.fixture
def nodes(engine):  # noqa: F811
    if not PLUGIN.is_file():
        pytest.skip("the control test plug-in is not built")
    engine.initialize()
    control = engine.create_plugin_node(str(PLUGIN), "test.control")
    eq = engine.create_plugin_node(str(PLUGIN), "test.eq")
    assert control and eq
    return engine, control, eq


def test_control_describe_and_apply(nodes):
    e, control, eq = nodes
    assert e.zendri_control_available(node_id=control)
    assert not e.zendri_control_available(node_id=eq)
    assert e.zendri_control_describe(node_id=control) == b""
    assert e.zendri_control_apply(node_id=control, json="{}") == {"status": 0, "accepted": True, "error": ""}
    with pytest.raises(RuntimeError, match=r"does not offer its controls to the host \(studio\.zendri\.control/1\)"):
        e.zendri_control_describe(node_id=eq)
    assert e.service_plugin_main_thread() == 0


def test_eq_members(nodes):
    e, control, eq = nodes
    assert e.eq_control_available(eq) and not e.eq_control_available(control)
    params = e.eq_parameters(eq)
    assert len(params) == 410
    assert list(params[0]) == ["id", "key", "label", "unit", "minimum", "maximum", "initial", "scale", "automatable"]
    obs = e.eq_observe(eq)
    assert len(obs["requested"]) == 410 and len(obs["dynamic_gain"]) == 24 and len(obs["input_peak"]) == 2
    target = params[0]["minimum"] + (params[0]["maximum"] - params[0]["minimum"]) / 4
    result = e.eq_command(eq, 0, obs["epoch"], 2**64 - 1, values=[(params[0]["id"], target)])
    assert list(result) == ["status", "receipt", "observation"]
    assert result["status"] == 0 and result["observation"]["requested"][0] == target
    again = e.eq_receipt(eq, obs["epoch"], result["receipt"]["transaction"])
    assert again["status"] == 0
    state = e.eq_state(eq)
    assert isinstance(state, bytes) and state
    assert e.eq_restore(eq, state)["status"] in (0, 1)
    assert e.eq_factory_preset(eq, 0)
    with pytest.raises(ValueError, match="EQ command capacity exceeded"):
        e.eq_command(eq, 0, obs["epoch"], 0, values=[(1, 0.0)] * 513)
    with pytest.raises(ValueError, match="Invalid EQ state size"):
        e.eq_restore(control, b"")
    with pytest.raises(RuntimeError, match="Device does not expose the public EQ control capability"):
        e.eq_observe(control)
    owner = e.eq_owner(eq)
    e.eq_subscribe(eq, owner, 7, 1, True)
    with pytest.raises(RuntimeError, match=r"EQ subscription rejected \(EQ status 2\)"):
        e.eq_subscribe(eq, 0, 7, 1, True)


def test_device_edit_scope_holds_the_graph_lock_until_closed(nodes):
    e, control, eq = nodes
    with pytest.raises(TypeError):
        ze.AudioEngine.DeviceEditScope()
    scope = e.device_edit_scope()
    with pytest.raises(KeyError):
        with scope as inside:
            assert inside is scope
            e.eq_command(eq, 0, e.eq_observe(eq)["epoch"], 2**64 - 1)
            raise KeyError("propagates")
    # Closed: another thread gets into the engine at once.
    done = threading.Event()
    threading.Thread(target=lambda: (e.eq_control_available(eq), done.set())).start()
    assert done.wait(60)
    with scope:  # a second block over a closed scope holds nothing
        pass


def test_clap_presets_are_indexed_in_the_scanner_and_loaded(nodes, tmp_path):
    e, control, eq = nodes
    index = ze.discover_clap_presets(bundle_path=str(PLUGIN))
    assert index["has_factory"] and index["errors"] == [] and index["watched"] == []
    (init,) = index["presets"]
    assert list(init) == ["name", "load_key", "location_kind", "location", "collection", "flags", "soundpack",
                          "description", "creators", "features", "plugin_ids"]
    assert (init["name"], init["location_kind"], init["plugin_ids"]) == ("Init", 1, ["x", "vst3:x"])
    assert ze.discover_clap_presets(bundle_path=str(PLUGIN), limit=0)["errors"] == ["Stopped at 0 presets"]
    with pytest.raises(RuntimeError, match="Not a CLAP bundle: "):
        ze.discover_clap_presets(bundle_path=str(tmp_path / "missing.clap"))
    fake = tmp_path / "fake.clap"
    fake.write_bytes(b"not a library")
    with pytest.raises(RuntimeError, match="Cannot load "):
        ze.discover_clap_presets(bundle_path=str(fake))

    assert e.clap_preset_load_available(node_id=control)
    assert not e.clap_preset_load_available(node_id=eq)
    assert e.load_clap_preset(node_id=control, location_kind=init["location_kind"], location=init["location"],
                              load_key=init["load_key"]) == {"accepted": True, "loaded": True, "error": ""}
    with pytest.raises(RuntimeError, match="A preset file needs its path"):
        e.load_clap_preset(node_id=control, location_kind=0, location="")


def test_eq_members_through_the_eq_bundle(engine):  # noqa: F811
    """The same control path into our EQ plug-in's VST3 bundle: the engine finds its control table through the
    component, edits it with a receipt and reads the state back."""
    bundle = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "plugins" / "vst3" / "Zendri EQ.vst3"
    if not (bundle / "Contents" / "x86_64-linux" / "Zendri EQ.so").is_file():
        pytest.skip("the EQ bundle is not built")
    bundle = bundle.resolve()
    (info,) = ze.scan_bundle(str(bundle))
    engine.initialize()
    eq = engine.create_plugin_node(str(bundle), info.uid_string)
    assert eq and engine.eq_control_available(eq)
    params = engine.eq_parameters(eq)
    assert len(params) == 410
    obs = engine.eq_observe(eq)
    target = params[0]["minimum"] + (params[0]["maximum"] - params[0]["minimum"]) / 4
    result = engine.eq_command(eq, 0, obs["epoch"], 2**64 - 1, values=[(params[0]["id"], target)])
    assert result["status"] == 0 and result["observation"]["requested"][0] == target
    assert engine.eq_receipt(eq, obs["epoch"], result["receipt"]["transaction"])["status"] == 0
    state = engine.eq_state(eq)
    assert isinstance(state, bytes) and state


def test_amp_control_text_through_the_amp_bundle(engine, tmp_path, monkeypatch):  # noqa: F811
    """The engine's private control path into our amp plug-in's VST3 bundle, reached through the link an
    installation places: the control text names the four settings, a change of quality is taken and a change of
    what does not exist is refused with the plug-in's reason."""
    bundle = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "plugins" / "vst3" / "Zendri Amp.vst3"
    if not (bundle / "Contents" / "x86_64-linux" / "Zendri Amp.so").is_file():
        pytest.skip("the amp bundle is not built")
    monkeypatch.setenv("ZENDRI_AMP_USER_DATA_DIR", str(tmp_path))
    (info,) = ze.scan_bundle(str(bundle))
    assert info.name == "Zendri Amp"
    engine.initialize()
    amp = engine.create_plugin_node(str(bundle), info.uid_string)
    assert amp and engine.zendri_control_available(node_id=amp)
    text = json.loads(engine.zendri_control_describe(node_id=amp))
    assert [c["id"] for c in text["controls"]] == ["model", "cabinet", "quality", "channel"]
    quality = next(c for c in text["controls"] if c["id"] == "quality")
    other = next(ch["id"] for ch in quality["choices"] if ch["id"] != quality["value"])
    result = engine.zendri_control_apply(node_id=amp, json=json.dumps({"id": "quality", "value": other}))
    assert result == {"status": 0, "accepted": True, "error": ""}
    # A change still being prepared makes every other change wait its turn.
    deadline = time.monotonic() + 60
    while json.loads(engine.zendri_control_describe(node_id=amp))["status"]["pending"]:
        assert time.monotonic() < deadline, "the quality change never settled"
        time.sleep(0.02)
    refused = engine.zendri_control_apply(node_id=amp, json=json.dumps({"id": "volume", "value": "11"}))
    assert refused == {"status": 2, "accepted": False, "error": "Zendri Amp has no control named volume"}


def test_node_bodies_for_display_text_gestures_and_auto_bypass(nodes):
    e, control, eq = nodes
    node = e.plugin_node(control)
    # A refusal reports the value the plug-in left: this one writes none, so 0.0.
    assert node.param_normalized_for_display(7, "not a number") == (False, 0.0)
    with pytest.raises(ValueError, match="contains a NUL character"):
        node.param_normalized_for_display(7, "1\x002")
    # Ending a gesture frees its slot only; an id no slot holds changes nothing.
    assert node.begin_parameter_gesture(5) and node.begin_parameter_gesture(6)
    node.end_parameter_gesture(99)
    node.end_parameter_gesture(5)
    assert node.begin_parameter_gesture(5) is True
    assert node.begin_parameter_gesture(6) is False  # still held
    node.end_parameter_gesture(5)
    node.end_parameter_gesture(6)
    # The bound reset is the node's own: the flag clears and overruns are counted afresh.
    node.force_auto_bypass_for_test()
    assert node.is_auto_bypassed is True
    node.clear_auto_bypass()
    assert node.is_auto_bypassed is False
