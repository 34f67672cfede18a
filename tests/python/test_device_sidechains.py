"""Device sidechain routes from Python: the route record, and the framework's keyed effect (output = main + key)
keyed from a second track through the engine's routes."""
import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import build_dpf_plugin, engine  # noqa: F401

KEYED_ID = "studio.zendri.test.dpf-keyed"


def route(source, target, post_fader=False):
    r = ze.DeviceSidechainRoute()
    r.source, r.target, r.post_fader = source, target, post_fader
    return r


def test_route_record():
    r = ze.DeviceSidechainRoute()
    assert (r.source, r.target, r.post_fader, r.proxy, r.owner) == (0, 0, False, 0, 0)
    r.post_fader = np.bool_(True)
    assert r.post_fader is True
    for field in ("proxy", "owner"):
        with pytest.raises(AttributeError):
            setattr(r, field, 5)
    for field in ("source", "target"):
        with pytest.raises(TypeError):
            setattr(r, field, -1)
    with pytest.raises(TypeError):
        r.post_fader = "yes"


@pytest.fixture
def keyed(engine, tmp_path_factory):
    clap = build_dpf_plugin("dpf_keyed", tmp_path_factory) / "zendri_dpf_keyed.clap"
    e = engine
    e.initialize()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    mode = ze.read_current_fp_mode()
    node = e.create_plugin_node(str(clap), KEYED_ID)
    assert node
    # The framework's library switches flush-to-zero on when it is loaded; the
    # loading thread (ours) keeps its own mode.
    assert ze.read_current_fp_mode() & 0xFFC0 == mode & 0xFFC0
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node)
    e.flush_command_queue()
    return e, node


def test_routes_are_installed_read_back_and_refused_whole(keyed):
    e, node = keyed
    e.replace_device_sidechains([route(2501, node)])
    (installed,) = e.device_sidechains()
    assert (installed.source, installed.target, installed.proxy, installed.owner) == (2501, node, 0x70000000, 2500)

    with pytest.raises(ValueError, match="At most 64 device sidechains are supported"):
        e.replace_device_sidechains([route(2501, node)] * 65)
    with pytest.raises(ValueError, match="unique plug-in with a sidechain input"):
        e.replace_device_sidechains([route(2501, node), route(2500, node)])
    with pytest.raises(ValueError, match="Invalid sidechain parameter edit"):
        e.apply_device_sidechains([], [(node, 0, 2.0)])
    with pytest.raises(TypeError):
        e.replace_device_sidechains([route(2501, node), "route"])
    assert [r.proxy for r in e.device_sidechains()] == [0x70000000]

    e.replace_device_sidechains([])
    assert e.device_sidechains() == []


def test_a_key_tap_is_not_handed_out_of_the_engines_graph(keyed):
    # The taps go with their route set when it is replaced, past the engine's keeping of nodes Python holds: a tap
    # handed out would be read after it is freed.
    e, node = keyed
    e.replace_device_sidechains([route(2501, node)])
    (installed,) = e.device_sidechains()
    tap = e.graph.find_node(installed.proxy)
    e.replace_device_sidechains([])
    assert tap is None
    assert e.graph.find_node(2501) is not None  # the rest of the graph still is


def test_sidechain_answer_must_be_callable(engine):
    with pytest.raises(TypeError, match="the sidechain answer must be callable or None"):
        engine.set_sidechain_answer(answer="not callable")
    engine.set_sidechain_answer(answer=lambda *args: {})
    engine.set_sidechain_answer(answer=None)
