"""Nodes the engine hands out stay valid after the engine removes them."""
import gc
import os
import struct
from pathlib import Path

import pytest

import zendri_engine as ze


def test_removed_clip_and_test_nodes_stay_readable():
    engine = ze.AudioEngine()
    clip_id = engine.create_audio_file_node(struct.pack("<4f", 0.5, 0.5, 0.25, 0.25), 2, 48000, 1.0, 2.0, 0.0,
                                            1.0, -1, True, "")
    clip = engine.audio_file_node(clip_id)
    engine.create_latency_test_node(900, 64)
    probe = engine.latency_test_node(900)
    engine.destroy_audio_file_node(clip_id)
    engine.destroy_latency_test_node(900)
    engine.destroy_all_audio_file_nodes()
    assert engine.audio_file_node(clip_id) is None and engine.latency_test_node(900) is None
    # Still the engine's objects, kept alive with it.
    assert clip.start_beat == 1.0 and clip.total_frames == 2
    assert probe.local_latency == 64 and probe.id == 900
    del engine
    gc.collect()
    assert clip.duration_beats == 2.0 and probe.id == 900


def test_retired_samplers_and_buses_stay_readable():
    # Each retiring path with a node Python holds: the track samplers when the track set shrinks, a bus when it
    # is removed; each is read after its retirement and after the engine is gone.
    engine = ze.AudioEngine()
    engine.setup_track_nodes(2, [1, 1], [])
    sampler = engine.track_sfizz_node(1)
    engine.cmd_create_bus(7, "seven")
    engine.flush_command_queue()
    bus = engine.bus_by_id(7)
    assert sampler is not None and bus is not None
    sampler_id, bus_repr = sampler.id, repr(bus)
    engine.setup_track_nodes(1, [1], [])
    engine.cmd_remove_bus(7)
    engine.flush_command_queue()
    engine.render_test_block(256)
    assert engine.bus_by_id(7) is None
    assert sampler.id == sampler_id and repr(bus) == bus_repr
    del engine
    gc.collect()
    assert sampler.id == sampler_id and repr(bus) == bus_repr


def _read_everything(node):
    # A Python exception is an answer; a signal or a sanitizer report is the fault.
    for name in dir(type(node)):
        if not name.startswith("_") and isinstance(getattr(type(node), name, None), property):
            try:
                getattr(node, name)
            except Exception:  # noqa: B902
                pass
    return repr(node)


def test_retired_plugin_nodes_python_holds_stay_readable():
    # Each way a plug-in node leaves the engine (destroyed alone, every chain cleared, swapped out for a prepared
    # node) with its Python object held: every property and the repr read after the retirement, after blocks
    # ran past it, and after the engine is gone.
    plugin = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_control_plugin.clap"
    if not plugin.is_file():
        pytest.skip("the test control plug-in is not built")
    e = ze.AudioEngine()
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1)
    alone, in_chain = (e.create_plugin_node(str(plugin), "test.control") for _ in range(2))
    assert alone and in_chain
    e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, in_chain)
    placeholder = e.create_offline_plugin_placeholder_node(str(plugin), "test.control", "CLAP", "Control",
                                                           "not installed", False, False)
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, placeholder)
    assert e.flush_command_queue()
    held = {node_id: e.plugin_node(node_id) for node_id in (alone, in_chain, placeholder)}
    before = {node_id: _read_everything(node) for node_id, node in held.items()}

    e.destroy_plugin_node(alone)
    prepared = e.prepare_plugin_node(str(plugin), "test.control")
    fresh = e.swap_prepared_plugin_node(ze.PluginTarget.Channel, 0, 0, placeholder, prepared)
    assert fresh and e.plugin_node(placeholder) is None
    e.destroy_all_plugin_chains()
    assert e.plugin_node_count == 0 and all(e.plugin_node(i) is None for i in held)
    for node_id, node in held.items():
        assert _read_everything(node) == before[node_id] and node.id == node_id
    for _ in range(4):
        e.render_test_block(256)
    for node_id, node in held.items():
        assert _read_everything(node) == before[node_id]
    del e, prepared
    gc.collect()
    for node_id, node in held.items():
        assert _read_everything(node) == before[node_id] and node.id == node_id


def test_nodes_found_through_the_graph_outlive_their_removal_and_the_engine():
    # `graph.find_node` hands out the graph's own nodes: the strips and the master the engine owns, and nodes of
    # a graph made in Python. Each is read after the engine removed it and after its engine or graph is gone.
    engine = ze.AudioEngine()
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [0, 0])
    found = {nid: engine.graph.find_node(nid) for nid in engine.graph.processing_order_ids}
    assert found and all(node is not None and node.id == nid for nid, node in found.items())
    engine.set_channel_strip_count(0)
    engine.setup_track_nodes(0, [])
    engine.render_test_block(256)
    assert all(node.id == nid for nid, node in found.items())
    del engine
    gc.collect()
    assert all(node.id == nid for nid, node in found.items())

    graph = ze.AudioGraph()
    strip = ze.ChannelStrip()
    strip.id = 7
    graph.add_node(strip)
    again = graph.find_node(7)
    del strip, graph
    gc.collect()
    assert again.id == 7 and again.gain == 1.0
