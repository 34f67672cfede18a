"""Builds a tempo map, a transport and a small graph through the engine module
and prints what they computed."""
import zendri_engine as ze

RATE = 48000.0

tempo = ze.TempoMap(120.0)
tempo.set_changes([(0.0, 120.0), (8.0, 90.0)])
tempo.set_meter_changes([(0.0, 4, 4), (8.0, 3, 4)])
print("tempo map:")
for beat in (0.0, 4.0, 8.0, 12.0):
    bar, in_bar = tempo.beat_to_bar_beat(beat)
    print(f"  beat {beat:5.1f}: {tempo.bpm_at_beat(beat):5.1f} bpm, {tempo.beats_to_seconds(beat):6.3f} s, "
          f"sample {tempo.beats_to_samples(beat, RATE):7d}, bar {bar} + {in_bar:.2f}, meter {tempo.meter_at(beat)}")

transport = ze.Transport(tempo, RATE)
transport.set_loop(4.0, 12.0, True)
transport.play()
transport.seek_to_beat(11.5)
for _ in range(40):
    transport.advance(512)
print(f"transport: playing from beat 11.5 with a loop 4..12, after 40 blocks of 512 frames: "
      f"beat {transport.position_beats:.3f}, {transport.loop_iteration} loop wrap(s), tempo {transport.tempo:.1f}")

scheduler = ze.EventScheduler()
for i, beat in enumerate((0.0, 1.0, 2.5, 9.0)):
    ev = ze.ScheduledEvent()
    ev.type = ze.NoteOn
    ev.data1 = 60 + i
    ev.data2 = 100
    ev.beat_position = beat
    ev.sample_position = tempo.beats_to_samples(beat, RATE)
    scheduler.add_event(ev)
seen = []
block = 4096
for start in range(0, 300000, block):
    scheduler.dispatch(start, start + block, lambda ev, off, s=start: seen.append((ev.data1, s + off)))
print("scheduler: notes dispatched at", ", ".join(f"{n}@{pos}" for n, pos in seen))

graph = ze.AudioGraph()
nodes = {}
for node_id, latency in ((1, 0), (10, 100), (11, 30), (20, 0)):
    node = ze.LatencyTestNode()
    node.id = node_id
    node.latency = latency
    graph.add_node(node)
    nodes[node_id] = node
for a, b in ((1, 10), (1, 11), (10, 20), (11, 20)):
    graph.connect(a, b)
graph.sort()
graph.set_edge_comp_delay(11, 20, nodes[10].latency - nodes[11].latency)
graph.apply_edge_compensation()
report = graph.plan_report()
print(f"graph: order {graph.processing_order_ids}, {report.nodes} nodes, {report.edges} inputs, "
      f"{report.arena_slices} arena slices")
for c in graph.connections:
    print(f"  edge {c.source_id}->{c.dest_id}: gain {c.gain:.2f}, compensation {c.comp_delay} frames")
