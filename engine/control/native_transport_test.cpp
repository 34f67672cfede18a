/*
 * Drives the transport builder with hand-made blocks and checks the segments it leaves. The edge
 * test reuses one builder, since each expected flag depends on the blocks before it; the others
 * cover meters that do not fit and changes that split a block or overflow it.
 */
#include "engine/control/native_transport.h"

#include <gtest/gtest.h>

#include "engine/timeline/tempo_map.h"

namespace zendri {
namespace {

HostTransportBlock playing_block(const TempoMap* map, std::int64_t position) {
    HostTransportBlock t;
    t.tempo_map = map;
    t.valid = true;
    t.playing = true;
    t.sample_rate = 48000.0;
    t.position_samples = position;
    t.ppq_position = map ? map->samples_to_beats(position, 48000.0) : 0.0;
    return t;
}

TEST(NativeTransport, EdgesOfPlayStopJumpAndLoopWrap) {
    NativeTransport nt;
    EXPECT_EQ(nt.build(nullptr, 64), 0u);
    HostTransportBlock t = playing_block(nullptr, 0);
    // A zero-frame block leaves the remembered state alone, so the next one still reports the
    // start.
    EXPECT_EQ(nt.build(&t, 0), 0u);
    ASSERT_EQ(nt.build(&t, 64), 1u);
    EXPECT_EQ(nt.segments()[0].flags, 0x2Eu | 0x001u | 0x040u);
    t.position_samples = 64;
    nt.build(&t, 64);
    EXPECT_EQ(nt.segments()[0].flags, 0x2Fu);
    t.position_samples = 1000;  // a seek
    nt.build(&t, 64);
    EXPECT_EQ(nt.segments()[0].flags, 0x2Fu | 0x100u);
    t.loop_active = true;
    t.loop_start_ppq = 0.0;
    t.loop_end_ppq = 4.0;
    // The seek block ran from 1000 to 1064, so position 10 lies behind the expected one.
    t.position_samples = 10;  // wrapped back
    nt.build(&t, 64);
    EXPECT_EQ(nt.segments()[0].flags, 0x2Fu | 0x010u | 0x100u | 0x200u);
    EXPECT_EQ(nt.segments()[0].loop_end, 4.0);
    t.playing = false;
    t.loop_active = false;
    // 10 + 64 is where playback was due, so stopping here raises no jump.
    t.position_samples = 74;
    nt.build(&t, 64);
    EXPECT_EQ(nt.segments()[0].flags, 0x2Eu | 0x080u);
    EXPECT_EQ(nt.segments()[0].tempo_origin, 74);
}

TEST(NativeTransport, UnrepresentableMeterIsFlaggedNotSent) {
    NativeTransport nt;
    HostTransportBlock t = playing_block(nullptr, 0);
    t.time_sig_numerator = 7;
    t.time_sig_denominator = 12;
    ASSERT_EQ(nt.build(&t, 32), 1u);
    EXPECT_EQ(nt.segments()[0].flags & 0x020u, 0u);
    EXPECT_EQ(nt.segments()[0].meter_numerator, 0u);
    EXPECT_EQ(nt.meter_exceeded.load(), 1);
    // The same builder recovers: each build clears the flag before checking the meter.
    t.time_sig_denominator = 8;
    nt.build(&t, 32);
    EXPECT_EQ(nt.meter_exceeded.load(), 0);
    EXPECT_EQ(nt.segments()[0].meter_denominator, 8u);
}

TEST(NativeTransport, ChangesInsideTheBlockSplitIt) {
    TempoMap map(120.0);
    map.set_changes({{0.0, 120.0, false}, {1.0, 60.0, false}});
    map.set_meter_changes({{0.0, 4, 4}, {1.0, 3, 4}});
    // Beat 1 at 120 BPM is sample 24000: the tempo and meter change there
    // make one segment.
    NativeTransport nt;
    // The block covers samples 23900 to 24155, so the change at 24000 falls on frame 100.
    HostTransportBlock t = playing_block(&map, 23900);
    ASSERT_EQ(nt.build(&t, 256), 2u);
    const ZS_TransportSegment& s = nt.segments()[1];
    EXPECT_EQ(s.start_frame, 100u);
    EXPECT_EQ(s.position, 24000);
    EXPECT_EQ(s.tempo, 60.0);
    EXPECT_EQ(s.beat, 1.0);
    EXPECT_EQ(s.meter_numerator, 3u);
    // The split segment carries none of the edges, though segment 0 reports a start.
    EXPECT_EQ(s.flags & 0x1C0u, 0u);

    // 32 change points after the block's start need a 33rd segment.
    std::vector<TempoChange> many{{0.0, 120.0, false}};
    // Steps are at most 60 samples apart, so all 32 fall within 8192 frames. The change at beat 0
    // only updates segment 0.
    for (int i = 1; i <= 32; ++i) many.push_back({i / 400.0, 120.0 + i, false});
    map.set_changes(many);
    map.set_meter_changes({});
    NativeTransport overflow;
    HostTransportBlock u = playing_block(&map, 0);
    EXPECT_EQ(overflow.build(&u, 8192), NativeTransport::kOverflow);
}

}  // namespace
}  // namespace zendri
