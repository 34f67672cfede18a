"""Nodes the engine hands out stay valid after the engine removes them."""
import gc
import struct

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
