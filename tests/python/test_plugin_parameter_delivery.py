"""A value the host sets on a hosted plug-in reaches its processor and its controller once and in order, whatever
else the block carries: a full command ring on a stopped engine, ids the plug-in never listed moved in the same
block, a latency poll before the block that takes the edit. Every refusal shows in a result and a counter."""
import gc

import pytest

import zendri_engine as ze
from engine_test_support import misbehaving, misbehaving_uid  # noqa: F401

LATENCY_CHANGE = 7  # the misbehaving plug-in whose latency is 1000 frames times its parameter 1


def control_edit(e, node_id, value):
    return e.plugin_node(node_id).set_parameter(1, value)


def queued_edit(e, node_id, value):
    return e.cmd_set_plugin_parameter(node_id, 1, value)


def full_ring(e, node_id):
    for _ in range(255):
        assert e.cmd_set_bus_mute(200, True)


def unlisted(count):
    def move(e, node_id):
        for i in range(count):
            assert e.cmd_set_plugin_parameter(node_id, 1_000_000 + i, 0.5)
    move.count = count
    return move


def poll_before_the_block(e, node_id):
    e.poll_plugin_latency_changes()


@pytest.mark.parametrize("path", [control_edit, queued_edit], ids=["control", "queued"])
@pytest.mark.parametrize("interferer", [full_ring, unlisted(65), unlisted(100), poll_before_the_block],
                         ids=["full ring", "65 unlisted", "100 unlisted", "poll before the block"])
def test_the_last_value_reaches_processor_and_controller(misbehaving, path, interferer):
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        e.cmd_create_bus(200)
        node_id = e.create_plugin_node(misbehaving, misbehaving_uid(LATENCY_CHANGE))
        assert node_id and e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, node_id)
        assert e.flush_command_queue()
        e.render_test_block(64)
        node = e.plugin_node(node_id)
        dropped = e.commands_dropped
        # The edit goes first and waits; the interferer comes between it and the block that takes it.
        assert path(e, node_id, 0.75) is True
        interferer(e, node_id)
        assert e.flush_command_queue()
        for _ in range(3):
            e.render_test_block(64)
        # A read hands the controller what blocks changed (as the host's pump does); the controller announces
        # the latency then, and the poll reads it from the processor.
        assert node.get_parameter(1) == 0.75, "the controller holds the edit"
        e.poll_plugin_latency_changes()
        assert node.latency_samples == 750, "the processor took the edit and its latency was read after"
        assert e.commands_dropped == dropped
        assert node.controller_misses == getattr(interferer, "count", 0), "every refused change is counted"
    finally:
        e.shutdown()
        del e
        gc.collect()
