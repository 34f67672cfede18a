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
