"""The engine module's frame and its timeline and graph classes."""
import gc
import pickle
import weakref

import pytest

import zendri_engine as ze


def test_module_attributes_and_registration_order():
    assert ze.__doc__ == "zendri_studio C++ audio engine"
    assert ze.supports_sfizz_note_identity is True
    assert ze.supports_sfizz_live_state_after_bounce is True
    names = [n for n in vars(ze) if not n.startswith("__")]
    classes = ["TempoChange", "MeterChange", "TempoMap", "Transport", "EventType", "MasterTarget",
               "ScheduledEvent", "EventScheduler", "AudioNode", "Connection", "AudioGraph",
               "GraphPlanReport", "BufferArenaReport", "GraphChainReport", "GraphExecutorReport",
               "GraphWakeProbe", "GraphClusterProbe", "GraphWakeBenchmark", "LatencyTestNode"]
    positions = [names.index(c) for c in classes]
    assert positions == sorted(positions)
    # An exported event type never takes a class's name: the class TempoChange
    # keeps it, the event type is reached through its enum.
    assert ze.TempoChange(1.5, 90.0).bpm == 90.0
    assert ze.EventType.TempoChange.value == 4
    assert ze.NoteOn is ze.EventType.NoteOn
    assert ze.MasterGain is ze.MasterTarget.MasterGain


def test_enumerations_behave_like_the_module_rules_say():
    t = ze.EventType.TrackParameter
    assert t.value == 15 and int(t) == 15 and t.name == "TrackParameter"
    assert ze.EventType.PolyAftertouch.value == 10
    assert repr(t) == "<EventType.TrackParameter: 15>"
    assert str(t) == "EventType.TrackParameter"
    assert ze.EventType(15) is t or ze.EventType(15) == t
    assert pickle.loads(pickle.dumps(t)) == t
    assert t != 15
    assert t != ze.MasterTarget.MasterGain
    assert "TrackParameter" in ze.EventType.__members__
    assert hash(t) == hash(ze.EventType.TrackParameter)


def test_tempo_map_conversions_and_changes():
    m = ze.TempoMap()
    assert m.default_bpm == 120.0 and m.tempo_segment_count == 1 and not m.has_meter_map
    assert m.beat_to_measure(6.0) == 1.5
    m.add_tempo_change(4.0, 90.0)
    m.add_tempo_change(4.0 + 1e-10, 100.0)
    assert m.change_count() == 1
    assert m.change_at(0) == {"beat": 4.0, "bpm": 100.0}
    m.set_changes([(4.0, 90.0), (0.0, 120.0)])
    assert m.change_count() == 2
    assert list(m.change_at(0).items()) == [("beat", 0.0), ("bpm", 120.0)]
    for bad in (-1, 2):
        with pytest.raises(IndexError, match="TempoChange index out of range"):
            m.change_at(bad)
    assert m.beats_to_seconds(8.0) == pytest.approx(2.0 + 4 * 60 / 90)
    assert m.beats_to_samples(4.0, 48000.0) == 96000
    m.set_changes([(0.0, 0.0)])
    assert m.change_at(0)["bpm"] == 0.0
    m.set_changes([])
    assert m.change_count() == 0 and m.bpm_at_beat(10.0) == 120.0
    m.set_meter_changes([(0.0, 3, 4)])
    assert m.has_meter_map and m.meter_at(1.0) == (3, 4) and m.beat_to_bar_beat(4.0) == (1, 1.0)
    with pytest.raises(TypeError):
        m.set_changes([(1.0,)])
    c = ze.EventType  # noqa: F841 (the class TempoChange is reachable through records)
    assert repr(ze.MeterChange(2.0, 6, 8)) == "<MeterChange beat=2.000000 6/8>"


def test_transport_and_conversions_take_only_rates_the_engine_runs_at():
    m = ze.TempoMap(120.0)
    for rate in (0.0, -1.0, 0.5, 768001.0, 1e308, 5e-324):
        with pytest.raises(ValueError, match="sample_rate must be 1..768000"):
            ze.Transport(m, rate)
        with pytest.raises(ValueError, match="sample_rate must be 1..768000"):
            m.beats_to_samples(1.0, rate)
        with pytest.raises(ValueError, match="sample_rate must be 1..768000"):
            m.samples_to_beats(48000, rate)
    for rate in (1.0, 768000.0):
        t = ze.Transport(m, rate)
        t.play()
        t.advance(256)
        assert t.position_samples == 256 and t.position_beats == pytest.approx(256 / rate * 2)
        assert m.beats_to_samples(2.0, rate) == int(rate)
        assert m.samples_to_beats(int(rate), rate) == pytest.approx(2.0)


def test_transport_seek_advance_loop_and_lifetime():
    m = ze.TempoMap(120.0)
    t = ze.Transport(m, 48000.0)
    t.seek_to_beat(4.0)
    assert t.position_samples == 96000 and t.position_measures == 1.0 and t.discontinuity == 1
    assert t.advance(512) is False and t.position_samples == 96000
    t.set_loop(0.0, 4.0, True)
    t.play()
    t.seek_to_beat(3.9)
    assert t.advance(4800) is True
    assert t.position_beats == pytest.approx(0.0, abs=1e-9) and t.loop_iteration == 1
    with pytest.raises(ValueError):
        t.seek_to_beat(float("nan"))
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is not None  # the transport keeps its map alive
    del t
    gc.collect()
    assert ref() is None


def test_scheduled_events_and_dispatch():
    e = ze.ScheduledEvent()
    assert repr(e) == "<ScheduledEvent type=0 sample=0 beat=0.000000>"
    assert (e.track_index, e.note_id, e.controller_lane_default, e.precise_value) == (-1, -1, -1, -1.0)
    assert e.source_id == 0x5A454E53434F5245
    for field, value in (("channel", 256), ("controller_lane_default", 40000), ("data1", -1)):
        with pytest.raises(TypeError):
            setattr(e, field, value)
    assert e.channel == 0

    s = ze.EventScheduler()
    evs = []
    for pos in (300, 100, 200):
        ev = ze.ScheduledEvent()
        ev.sample_position = pos
        evs.append(ev)
    s.add_events(evs)
    assert [x.sample_position for x in s.events] == [300, 100, 200]
    s.dispatch(0, 256, None)  # sorts, dispatches nothing
    assert [x.sample_position for x in s.events] == [100, 200, 300]
    got = []
    s.dispatch(0, 256, lambda ev, off: got.append(off))
    assert got == [100, 200]
    with pytest.raises(TypeError):
        s.dispatch(0, 256, 5)

    def boom(ev, off):
        raise KeyError("from the callback")
    s.seek(0)
    with pytest.raises(KeyError):
        s.dispatch(0, 1000, boom)

    many = ze.EventScheduler()
    for _ in range(300):
        many.add_event(ze.ScheduledEvent())
    calls = []
    many.dispatch(0, 128, lambda ev, off: calls.append(off))
    assert len(calls) == 256 and many.events_deferred == 1


def test_graph_of_latency_test_nodes():
    g = ze.AudioGraph()
    assert g.node_count == 0 and g.connections == [] and g.find_node(1) is None
    with pytest.raises(TypeError):
        ze.AudioNode()
    src, slow, fast, mix = (ze.LatencyTestNode() for _ in range(4))
    for node_id, node in zip((1, 10, 11, 20), (src, slow, fast, mix)):
        node.id = node_id
        g.add_node(node)
    slow.latency = 100
    fast.latency = 30
    assert slow.local_latency == 100
    for a, b in ((1, 10), (1, 11), (10, 20), (11, 20)):
        g.connect(a, b)
    with pytest.raises(RuntimeError, match="topology is dirty"):
        g.processing_order_ids
    with pytest.raises(RuntimeError, match="publish a plan first"):
        g.slot_slices
    g.sort()
    assert set(g.processing_order_ids) == {1, 10, 11, 20}
    assert g.processing_order_ids[-1] == 20
    report = g.plan_report()
    assert report.nodes == 4 and report.edges == 4 and not report.dirty
    assert g.buffer_arena_report().faults == 0
    assert g.chain_report().valid

    ref = weakref.ref(src)
    del src
    gc.collect()
    assert ref() is not None and g.find_node(1) is ref()
    assert isinstance(g.find_node(10), ze.LatencyTestNode)

    g.set_edge_comp_delay(11, 20, 70)
    g.apply_edge_compensation()
    conn = {(c.source_id, c.dest_id): c for c in g.connections}
    assert conn[(11, 20)].comp_delay == 70
    dup = ze.LatencyTestNode()
    dup.id = 10
    g.add_node(dup)
    assert g.node_count == 4


def test_warp_map():
    w = ze.WarpMap([(0.0, 0.0), (4.0, 2.0)])
    assert (w.anchor_count, w.duration_beats, w.source_end_sec) == (2, 4.0, 2.0)
    assert w.source_frame_at_beat(2.0, 48000.0) == 48000
    assert w.anchors == [(0.0, 0.0), (4.0, 2.0)]
    with pytest.raises(ValueError, match="a WarpMap needs at least two valid anchors"):
        ze.WarpMap([(0.0, 0.0)])
    with pytest.raises(ValueError):
        ze.WarpMap([(0.0, 1.0), (4.0, 1.0)])
    assert w.set_anchors([(0.0, 0.0)]) is False
    assert not w.is_valid and w.anchors == [] and w.start_beat == 0.0
    fast = ze.WarpMap([(0.0, 0.0), (1.0, 20.0)])
    slow_map = ze.TempoMap(60.0)
    assert fast.stretch_ratio_at(0.0, slow_map, 0.0, False) == 20.0
    assert fast.stretch_ratio_at(0.0, slow_map) == 16.0
    import numpy as np
    assert fast.stretch_ratio_at(0.0, slow_map, 0.0, np.bool_(False)) == 20.0
    # The map it is handed may be an engine's, which commands replace: it reads it under the map's owner.
    assert ze._member_thread_rules()["WarpMap.stretch_ratio_at"] == "locked"
    e = ze.AudioEngine()
    try:
        e.cmd_set_tempo_map([(0.0, 240.0)], [], 240.0)
        assert fast.stretch_ratio_at(0.0, e.tempo_map, 0.0, False) == 80.0
    finally:
        e.shutdown()
