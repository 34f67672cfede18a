#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "eq/runtime/control.h"
#include "tests/support/alloc_trap.h"

namespace zendri::eq::control {
namespace {

constexpr uint32_t kMaxFrames = 512;

ZEQ_Config config_48k(uint32_t bits = 32, uint32_t channels = 2) {
    return ZEQ_Config{sizeof(ZEQ_Config), 1, 48000, kMaxFrames, channels, channels, 0, bits, 0};
}

ZEQ_Event event(uint32_t frame, uint32_t id, uint32_t kind, uint64_t sequence, double value, uint64_t gesture = 0) {
    ZEQ_Event e{};
    e.size = sizeof(ZEQ_Event);
    e.frame = frame;
    e.id = id;
    e.kind = kind;
    e.sequence = sequence;
    e.gesture = gesture;
    e.value = value;
    return e;
}

ZEQ_Event ramp(uint32_t frame, uint32_t id, uint64_t sequence, double start, double target, uint32_t frames) {
    ZEQ_Event e = event(frame, id, 1, sequence, target);
    e.start = start;
    e.frames = frames;
    return e;
}

// One processor with stereo float buffers and the bookkeeping a session would do.
struct Rig {
    std::unique_ptr<Processor> p;
    std::vector<float> in[2], out[2];
    uint64_t transaction = 0;
    std::unique_ptr<Snapshot> last = std::make_unique<Snapshot>();

    explicit Rig(analysis::Service* service = nullptr) : p(std::make_unique<Processor>(service)) {
        for (auto& b : in) b.assign(kMaxFrames, 0.25f);
        for (auto& b : out) b.assign(kMaxFrames, -7.0f);
        for (uint32_t i = 0; i < kMaxFrames; ++i) in[1][i] = std::sin(0.05f * float(i));
    }
    void start(bool activate = true) {
        ASSERT_EQ(p->prepare(config_48k(), false), 0u);
        if (activate) {
            ASSERT_EQ(p->activate(), 0u);
        }
    }
    uint32_t block(uint32_t frames, std::span<const ZEQ_Event> events = {}, uint64_t epoch = 0) {
        const float* i[2] = {in[0].data(), in[1].data()};
        float* o[2] = {out[0].data(), out[1].data()};
        return p->process(i, o, frames, events, epoch ? epoch : p->epoch());
    }
    uint32_t run(uint32_t frames, uint32_t size = 64) {
        for (uint32_t done = 0; done < frames; done += size)
            if (const uint32_t status = block(std::min(size, frames - done))) return status;
        return 0;
    }
    const Snapshot& snap() {
        EXPECT_TRUE(p->read(*last));
        return *last;
    }
    ZEQ_Receipt receipt_of(uint64_t t) {
        const ZEQ_Receipt* r = snap().receipt(p->epoch(), t);
        return r ? *r : ZEQ_Receipt{};
    }
    uint32_t request(uint32_t kind, std::vector<Value> values, uint32_t origin = 1, uint64_t gesture = 0,
                     uint64_t audition = 0, uint64_t expected = ZEQ_ANY_GENERATION) {
        Request r;
        r.epoch = p->epoch();
        r.transaction = ++transaction;
        r.expected_generation = expected;
        r.gesture = gesture;
        r.origin = origin;
        r.kind = kind;
        r.values = values.data();
        r.count = values.size();
        r.audition = audition;
        ZEQ_Receipt receipt{};
        const uint32_t status = p->submit(r, receipt);
        EXPECT_EQ(receipt.status, status);
        EXPECT_EQ(receipt.transaction, transaction);
        return status;
    }
    uint32_t patch(uint32_t id, double value, uint32_t origin = 1, uint64_t gesture = 0) {
        return request(Processor::Patch, {{id, value}}, origin, gesture);
    }
    uint32_t terminate(uint64_t token, uint32_t origin = 1) {
        ZEQ_Receipt receipt{};
        return p->terminate(p->epoch(), ++transaction, origin, token, receipt);
    }
};

const uint32_t kGain0 = band_id(0, kGain);
const uint32_t kFreq0 = band_id(0, kFrequency);

TEST(EqProcessor, LifecycleAndEpochs) {
    Rig r;
    EXPECT_EQ(r.snap().epoch, 1u);  // published at construction
    EXPECT_EQ(r.block(0), 7u);
    EXPECT_EQ(r.p->flush(1), 7u);
    EXPECT_EQ(r.p->activate(), 7u);
    EXPECT_EQ(r.p->deactivate(), 7u);
    EXPECT_EQ(r.p->reset_audio(), 7u);
    ASSERT_EQ(r.p->prepare(config_48k(), false), 0u);
    EXPECT_EQ(r.p->epoch(), 2u);
    EXPECT_EQ(r.block(64), 7u);  // frames while inactive
    EXPECT_EQ(r.patch(kGain0, 3), 1u);
    EXPECT_EQ(r.block(0), 0u);  // a flush applies and settles at once
    EXPECT_EQ(r.snap().applied.band(0, kGain), 3);
    EXPECT_EQ(r.snap().requested, r.snap().applied);
    EXPECT_EQ(r.receipt_of(1).status, 0u);
    const Sound base = r.snap().base;
    ASSERT_EQ(r.p->activate(), 0u);
    EXPECT_EQ(r.p->epoch(), 3u);
    EXPECT_EQ(r.snap().clock, 0u);
    EXPECT_EQ(r.snap().generation, 0u);
    EXPECT_EQ(r.snap().base_generation, 0u);
    EXPECT_EQ(r.snap().base, base);
    EXPECT_EQ(r.snap().receipt(2, 1), nullptr);  // receipts of the old epoch are gone
    EXPECT_EQ(r.p->prepare(config_48k(), false), 7u);
    EXPECT_EQ(r.block(64, {}, 2), 6u);
    EXPECT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.snap().clock, 64u);
    EXPECT_EQ(r.snap().active, 1u);
    EXPECT_EQ(r.p->deactivate(), 0u);
    EXPECT_EQ(r.p->epoch(), 3u);
}

TEST(EqProcessor, RefusedBlocksStillWriteTheirOutputsAndAreCounted) {
    Rig r;
    r.start(false);
    EXPECT_EQ(r.block(100), 7u);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(r.out[c][i], r.in[c][i]) << c << " " << i;
    EXPECT_EQ(r.out[0][100], -7.0f);  // nothing beyond the block
    ASSERT_EQ(r.p->activate(), 0u);
    r.out[0].assign(kMaxFrames, -7.0f);
    EXPECT_EQ(r.block(100, {}, 1), 6u);
    EXPECT_EQ(r.out[0][99], r.in[0][99]);
    EXPECT_EQ(r.p->refused_blocks(), 2u);
    // In place: the host's own buffer keeps its input.
    float* io[2] = {r.in[0].data(), r.in[1].data()};
    const float before = r.in[1][10];
    EXPECT_EQ(r.p->process(io, io, 64, {}, 1), 6u);
    EXPECT_EQ(r.in[1][10], before);
}

TEST(EqProcessor, PatchesRampStepOrStayAndReceiptsSettle) {
    Rig r;
    r.start();
    ASSERT_EQ(r.patch(kGain0, 6), 1u);
    ASSERT_EQ(r.run(64), 0u);
    ZEQ_Receipt first = r.receipt_of(1);
    EXPECT_EQ(first.status, 1u);
    EXPECT_NE(first.applied_generation, 0u);
    EXPECT_EQ(first.settled_generation, 0u);
    EXPECT_EQ(r.snap().remaining_ramps, 1u);
    EXPECT_EQ(r.snap().requested.band(0, kGain), 6);
    EXPECT_NEAR(r.snap().applied.band(0, kGain), 6 * 64.0 / 480, 1e-9);
    EXPECT_EQ(r.snap().base.band(0, kGain), 6);
    ASSERT_EQ(r.run(416), 0u);
    EXPECT_EQ(r.snap().remaining_ramps, 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), 6);
    first = r.receipt_of(1);
    EXPECT_EQ(first.status, 0u);
    EXPECT_EQ(first.settled_generation, first.applied_generation);

    // Stepped: no ramp, settled at once. Equal value: no ramp either.
    ASSERT_EQ(r.patch(band_id(0, kDetectorLink), 0), 1u);
    ASSERT_EQ(r.patch(kGain0, 6), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(2).status, 0u);
    EXPECT_EQ(r.receipt_of(3).status, 0u);
    EXPECT_EQ(r.snap().remaining_ramps, 0u);

    // A second change before the first settled supersedes it.
    ASSERT_EQ(r.patch(kFreq0, 2000), 1u);
    ASSERT_EQ(r.block(64), 0u);
    ASSERT_EQ(r.patch(kFreq0, 3000), 1u);
    ASSERT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.receipt_of(4).status, 9u);
    EXPECT_EQ(r.receipt_of(5).status, 1u);

    // A begin gesture changes no values: settled at once.
    ASSERT_EQ(r.request(Processor::BeginGesture, {{kGain0, 0}}, 1, 77), 1u);
    ASSERT_EQ(r.block(1), 0u);
    const ZEQ_Receipt g = r.receipt_of(6);
    EXPECT_EQ(g.status, 0u);
    EXPECT_EQ(g.settled_generation, g.applied_generation);
    EXPECT_EQ(r.snap().owners[index_of(kGain0)].token, 77u);
}

TEST(EqProcessor, SubmitRefusals) {
    Rig r;
    EXPECT_EQ(r.patch(kGain0, 1), 7u);  // not prepared
    r.start();
    const struct {
        uint32_t kind;
        std::vector<Value> values;
        uint32_t origin;
        uint64_t gesture, audition;
        uint32_t status;
    } cases[] = {
        {Processor::BeginGesture, {}, 1, 5, 0, 2},
        {Processor::BeginGesture, {{kGain0, 0}}, 1, 0, 0, 2},
        {Processor::ReleaseAutomation, {}, 1, 0, 0, 2},
        {Processor::Barrier, {{kGain0, 0}}, 1, 0, 0, 2},
        {Processor::Replace, {}, 2, 0, 0, 2},
        {Processor::Audition, {}, 0, 5, 1ull << 32, 2},
        {Processor::Audition, {}, 1, 5, 24, 2},
        {Processor::Audition, {}, 1, 5, 3ull << 32, 2},
        {Processor::Patch, {{kGain0, 30}}, 1, 0, 0, 2},
        {Processor::Patch, {{kGain0, 1}, {kGain0, 2}}, 1, 0, 0, 2},
        {Processor::Patch, {{0x777, 1}}, 1, 0, 0, 2},
        {Processor::Patch, {{kGain0, 1}}, 3, 0, 0, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(r.request(c.kind, c.values, c.origin, c.gesture, c.audition), c.status);
    ZEQ_Receipt receipt{};
    Request stale;
    stale.epoch = 1;
    stale.transaction = 100;
    EXPECT_EQ(r.p->submit(stale, receipt), 6u);
    Request old;
    old.epoch = r.p->epoch();
    old.transaction = 0;
    EXPECT_EQ(r.p->submit(old, receipt), 2u);
    // Sixteen fit, the seventeenth is refused.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(r.request(Processor::Barrier, {}), 1u) << i;
    EXPECT_EQ(r.request(Processor::Barrier, {}), 4u);
    ASSERT_EQ(r.block(0), 0u);
    EXPECT_EQ(r.request(Processor::Barrier, {}), 1u);
}

TEST(EqProcessor, HostEventsRampsOrderAndOwnership) {
    Rig r;
    r.start();
    // A normalized ramp over 480 frames runs the block in single frames.
    const ZEQ_Event ramp_event[] = {ramp(0, kGain0, 1, 0.5, 1.0, 480)};
    ASSERT_EQ(r.block(100, ramp_event), 0u);
    EXPECT_EQ(r.snap().remaining_ramps, 1u);
    EXPECT_EQ(r.snap().requested.band(0, kGain), 24);
    EXPECT_NEAR(r.snap().applied.band(0, kGain), 24.0 * 100 / 480, 1e-9);
    EXPECT_EQ(r.snap().automated[index_of(kGain0)], 1u);
    EXPECT_EQ(r.snap().base.band(0, kGain), 0);
    ASSERT_EQ(r.run(380), 0u);
    EXPECT_EQ(r.snap().remaining_ramps, 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), 24);

    // Two events for one parameter at one offset: the later wins.
    const ZEQ_Event both[] = {event(3, kGain0, 0, 2, -5), event(3, kGain0, 0, 3, -6)};
    ASSERT_EQ(r.block(10, both), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), -6);

    // Stale sequence, bad syntax, offsets outside the block: dropped and
    // counted; the block runs and the good events apply.
    const ZEQ_Event mixed[] = {event(0, kGain0, 0, 3, 1),  event(0, kFreq0, 0, 4, 500),
                               event(1, kGain0, 0, 5, 99), event(2, 0x7777, 0, 6, 0),
                               event(1, kGain0, 0, 7, 2),  event(20, kGain0, 0, 8, 3)};
    r.out[0].assign(kMaxFrames, -7.0f);
    ASSERT_EQ(r.block(10, mixed), 0u);
    EXPECT_NE(r.out[0][5], -7.0f);
    EXPECT_EQ(r.snap().applied.band(0, kFrequency), 500);
    EXPECT_EQ(r.snap().applied.band(0, kGain), -6);
    EXPECT_EQ(r.p->dropped_events(), 5u);

    // A parameter an editor gesture holds refuses automation until released.
    ASSERT_EQ(r.request(Processor::BeginGesture, {{kGain0, 0}}, 1, 900), 1u);
    ASSERT_EQ(r.block(1), 0u);
    const ZEQ_Event held[] = {event(0, kGain0, 0, 10, 4)};
    ASSERT_EQ(r.block(8, held), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), -6);
    EXPECT_EQ(r.p->dropped_events(), 6u);
    ASSERT_EQ(r.terminate(900), 1u);
    const ZEQ_Event again[] = {event(0, kGain0, 0, 11, 4)};
    ASSERT_EQ(r.block(8, again), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), 4);

    // Automation gestures hold against editor patches; release-automation
    // returns automated values to their base.
    const ZEQ_Event begin[] = {event(0, kFreq0, 2, 12, 0, 55)};
    ASSERT_EQ(r.block(8, begin), 0u);
    ASSERT_EQ(r.patch(kFreq0, 800), 1u);
    ASSERT_EQ(r.block(8), 0u);
    EXPECT_EQ(r.receipt_of(r.transaction).status, 5u);
    EXPECT_EQ(r.snap().rejected, 1u);
    ASSERT_EQ(r.request(Processor::ReleaseAutomation, {}, 0), 1u);
    ASSERT_EQ(r.block(8), 0u);
    EXPECT_EQ(r.snap().owners[index_of(kFreq0)].token, 0u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), 0);
    EXPECT_EQ(r.snap().applied.band(0, kFrequency), 1000);
    EXPECT_EQ(r.snap().automated[index_of(kGain0)], 0u);
}

TEST(EqProcessor, WriteBaseEventsWhileStoppedSettleAtOnce) {
    Rig r;
    r.start();
    ZEQ_Event e = event(0, kFreq0, 0, 1, 4000);
    e.flags = 1;
    ASSERT_EQ(r.block(0, std::span(&e, 1)), 0u);
    EXPECT_EQ(r.snap().base.band(0, kFrequency), 4000);
    EXPECT_EQ(r.snap().applied.band(0, kFrequency), 4000);
    EXPECT_EQ(r.snap().automated[index_of(kFreq0)], 0u);
    EXPECT_EQ(r.snap().base_generation, 1u);
}

TEST(EqProcessor, TopologyChangesWaitForTheRunningTransition) {
    Rig r;
    r.start();
    ASSERT_EQ(r.patch(band_id(0, kEnabled), 1), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.snap().topology_frames, 480u - 16u);
    EXPECT_EQ(r.receipt_of(1).status, 1u);
    ASSERT_EQ(r.patch(band_id(1, kEnabled), 1), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(2).status, 5u);
    ASSERT_EQ(r.run(480), 0u);
    EXPECT_EQ(r.receipt_of(1).status, 0u);
    ASSERT_EQ(r.patch(band_id(1, kEnabled), 1), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(3).status, 1u);
    // A disabled band's shape changes without a transition.
    ASSERT_EQ(r.run(480), 0u);
    ASSERT_EQ(r.patch(band_id(5, kType), double(FilterType::LowShelf)), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.snap().topology_frames, 0u);
    EXPECT_EQ(r.receipt_of(4).status, 0u);
}

TEST(EqProcessor, HostStructuralChangesWaitForTheTransitionAndApplyInOrder) {
    Rig r;
    r.start();
    const uint32_t on0 = band_id(0, kEnabled), on1 = band_id(1, kEnabled), type1 = band_id(1, kType);
    const uint32_t gain1 = band_id(1, kGain);
    // Band 0 at frame 0 starts a transition; band 1 at frame 100 must wait
    // for it, and the later values of band 1 wait behind it in order (they
    // were sent for the band as it will be).
    const ZEQ_Event first[] = {event(0, on0, 0, 1, 1), event(100, on1, 0, 2, 1), event(200, gain1, 0, 3, 6),
                               event(300, type1, 0, 4, double(FilterType::LowShelf)),
                               event(310, on1, 0, 5, 0), event(320, on1, 0, 6, 1)};
    ASSERT_EQ(r.block(400, first), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kEnabled), 1);
    EXPECT_EQ(r.snap().applied.band(1, kEnabled), 0);
    EXPECT_EQ(r.snap().requested.band(1, kGain), 0);
    EXPECT_EQ(r.snap().applied.band(1, kType), double(FilterType::Bell));
    EXPECT_EQ(r.snap().waiting_values, 3u);
    // The transition ends at frame 480: the waiting values land there, and a
    // new transition starts for them.
    ASSERT_EQ(r.block(100), 0u);
    const Snapshot& after = r.snap();
    EXPECT_EQ(after.waiting_values, 0u);
    EXPECT_EQ(after.applied.band(1, kEnabled), 1);
    EXPECT_EQ(after.applied.band(1, kType), double(FilterType::LowShelf));
    EXPECT_EQ(after.applied.band(1, kGain), 6);
    EXPECT_EQ(after.automated[index_of(on1)], 1u);
    EXPECT_EQ(after.topology_frames, 480u - 20u);
    EXPECT_EQ(r.p->dropped_events(), 0u);
    // A value that reaches a waiting parameter while the next transition runs
    // joins it; the state ends on the host's last value.
    const ZEQ_Event second[] = {event(0, on0, 0, 7, 0), event(5, on0, 0, 8, 1), event(6, on0, 0, 9, 0)};
    ASSERT_EQ(r.block(10, second), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kEnabled), 1);
    ASSERT_EQ(r.run(1024), 0u);
    EXPECT_EQ(r.snap().applied.band(0, kEnabled), 0);
    EXPECT_EQ(r.snap().waiting_values, 0u);
    const EventDrops none = r.p->drops();
    EXPECT_EQ(none.malformed + none.foreign + none.out_of_sequence, 0u);
}

// The band rules are checked on the sound a band's host values make
// together: a value whose structure waits for a transition takes the band's
// other values of its group with it, a ramp meets the type of its group, and
// one band's refused values leave the others'.
TEST(EqProcessor, BandRulesMeetTheSoundTheHostSent) {
    const uint32_t on0 = band_id(0, kEnabled), type0 = band_id(0, kType), q0 = band_id(0, kQ);
    const uint32_t dyn0 = band_id(0, kDynamicEnabled), on1 = band_id(1, kEnabled), on2 = band_id(2, kEnabled);
    const double shelf = double(FilterType::LowShelf), bell = double(FilterType::Bell),
                 notch = double(FilterType::Notch);
    auto start = [&](Rig& r) {
        r.start();
        ASSERT_EQ(r.patch(type0, shelf), 1u);
        ASSERT_EQ(r.patch(q0, 1), 1u);
        ASSERT_EQ(r.patch(on0, 1), 1u);
        ASSERT_EQ(r.run(2048), 0u);
    };
    {
        SCOPED_TRACE("a type and a Q while another band's transition runs");
        Rig r;
        start(r);
        const ZEQ_Event block[] = {event(0, on1, 0, 1, 1), event(10, type0, 0, 2, bell), event(10, q0, 0, 3, 4)};
        ASSERT_EQ(r.block(64, block), 0u);
        ASSERT_EQ(r.run(2048), 0u);
        EXPECT_EQ(r.snap().applied.band(0, kType), bell);
        EXPECT_EQ(r.snap().applied.band(0, kQ), 4);
        EXPECT_EQ(r.snap().applied.band(1, kEnabled), 1);
        EXPECT_EQ(r.p->dropped_events(), 0u);
    }
    // The waiting rule gives what the host's values give without a
    // transition: each moment's values meet the rules in turn, so a notch
    // stands and the dynamics sent after it (a notch has none) alone are
    // refused, and another band's waiting values stay.
    for (const bool transition : {false, true}) {
        SCOPED_TRACE(transition ? "a band's refused values while another band's transition runs"
                                : "a band's refused values without a transition");
        Rig r;
        start(r);
        const ZEQ_Event with[] = {event(0, on1, 0, 1, 1), event(5, on2, 0, 2, 1), event(6, type0, 0, 3, notch),
                                  event(7, dyn0, 0, 4, 1)};
        const ZEQ_Event without[] = {event(6, type0, 0, 1, notch), event(7, dyn0, 0, 2, 1)};
        if (transition) {
            ASSERT_EQ(r.block(64, with), 0u);
        } else {
            ASSERT_EQ(r.block(64, without), 0u);
        }
        ASSERT_EQ(r.run(2048), 0u);
        EXPECT_EQ(r.snap().applied.band(2, kEnabled), transition ? 1 : 0);
        EXPECT_EQ(r.snap().applied.band(0, kType), notch);
        EXPECT_EQ(r.snap().applied.band(0, kDynamicEnabled), 0);
        const EventDrops d = r.p->drops();
        EXPECT_EQ(d.refused_by_rules, 1u);
        EXPECT_EQ(d.malformed, 0u);
    }
    {
        SCOPED_TRACE("a ramp to a Q the new type of its group allows");
        Rig r;
        start(r);
        const ZEQ_Event block[] = {event(5, type0, 0, 1, bell), ramp(5, q0, 2, *normalize(q0, 1), *normalize(q0, 4), 20)};
        ASSERT_EQ(r.block(64, block), 0u);
        ASSERT_EQ(r.run(2048), 0u);
        EXPECT_EQ(r.snap().applied.band(0, kType), bell);
        EXPECT_NEAR(r.snap().applied.band(0, kQ), 4, 1e-9);
        EXPECT_EQ(r.p->dropped_events(), 0u);
    }
    {
        SCOPED_TRACE("a write of the base under automated structure");
        Rig r;
        start(r);
        const ZEQ_Event automation[] = {event(0, type0, 0, 1, double(FilterType::HighPass))};
        ASSERT_EQ(r.block(64, automation), 0u);
        ASSERT_EQ(r.run(2048), 0u);
        ZEQ_Event write = event(0, band_id(0, kSlope), 0, 2, 3);
        write.flags = 1;
        ASSERT_EQ(r.block(0, std::span(&write, 1)), 0u);
        EXPECT_EQ(r.snap().applied.band(0, kSlope), 3);
        EXPECT_EQ(r.snap().base.band(0, kSlope), 3);
        EXPECT_EQ(r.snap().base.band(0, kType), double(FilterType::HighPass));
        EXPECT_EQ(validate_sound(r.snap().base), 0u);
        EXPECT_EQ(r.p->dropped_events(), 0u);
    }
    {
        SCOPED_TRACE("values that break a rule together are counted as refused, not malformed");
        Rig r;
        start(r);
        const ZEQ_Event block[] = {event(5, q0, 0, 1, 4), event(6, band_id(1, kGain), 0, 2, 3)};
        ASSERT_EQ(r.block(64, block), 0u);
        EXPECT_EQ(r.snap().applied.band(0, kQ), 1);
        EXPECT_EQ(r.snap().requested.band(1, kGain), 3);
        EXPECT_EQ(r.p->drops().refused_by_rules, 1u);
        EXPECT_EQ(r.p->drops().malformed, 0u);
    }
}

TEST(EqProcessor, WaitingHostValuesSurviveDeactivationAndYieldToNewerEdits) {
    Rig r;
    r.start();
    const uint32_t on0 = band_id(0, kEnabled), on1 = band_id(1, kEnabled), on2 = band_id(2, kEnabled);
    const ZEQ_Event events[] = {event(0, on0, 0, 1, 1), event(10, on1, 0, 2, 1), event(11, on2, 0, 3, 1)};
    ASSERT_EQ(r.block(20, events), 0u);
    ASSERT_EQ(r.snap().waiting_values, 2u);
    // An editor's patch of a waiting parameter is the newer edit: it wins.
    ASSERT_EQ(r.patch(on2, 0), 1u);
    ASSERT_EQ(r.block(1), 0u);
    EXPECT_EQ(r.snap().waiting_values, 1u);
    // Deactivating runs no transition: the waiting value applies at once.
    ASSERT_EQ(r.p->deactivate(), 0u);
    const Snapshot& s = r.snap();
    EXPECT_EQ(s.waiting_values, 0u);
    EXPECT_EQ(s.applied.band(1, kEnabled), 1);
    EXPECT_EQ(s.applied.band(2, kEnabled), 0);
    // A flush of the inactive processor settles a waiting value it receives.
    const ZEQ_Event base[] = {[&] {
        ZEQ_Event e = event(0, on2, 0, 4, 1);
        e.flags = 1;
        return e;
    }()};
    ASSERT_EQ(r.block(0, base), 0u);
    EXPECT_EQ(r.snap().applied.band(2, kEnabled), 1);
    EXPECT_EQ(r.snap().base.band(2, kEnabled), 1);
}

TEST(EqProcessor, DroppedHostEventsAreCountedByCause) {
    Rig r;
    r.start();
    ZEQ_Event bad = event(0, kGain0, 0, 1, 99);  // out of range
    const ZEQ_Event first[] = {bad, event(0, kGain0, 0, 2, 3), event(1, kGain0, 0, 2, 4), event(20, kGain0, 0, 9, 1)};
    ASSERT_EQ(r.block(10, first), 0u);
    EventDrops d = r.p->drops();
    EXPECT_EQ(d.malformed, 2u);  // the bad value and the one beyond the block
    EXPECT_EQ(d.out_of_sequence, 1u);
    EXPECT_EQ(d.foreign, 0u);
    ASSERT_EQ(r.request(Processor::BeginGesture, {{kGain0, 0}}, 1, 900), 1u);
    ASSERT_EQ(r.block(1), 0u);
    const ZEQ_Event held[] = {event(0, kGain0, 0, 10, 4)};
    ASSERT_EQ(r.block(8, held), 0u);
    ASSERT_EQ(r.block(8, {}, r.p->epoch() + 5), 6u);
    d = r.p->drops();
    EXPECT_EQ(d.foreign, 1u);
    EXPECT_EQ(d.refused_blocks, 1u);
    EXPECT_EQ(r.snap().applied.band(0, kGain), 3);
}

TEST(EqProcessor, RestoresQueuedCancelledAndDoneAtOnce) {
    Rig r;
    Sound loud = Sound::defaults();
    loud.output_db() = 5;
    ZEQ_Receipt receipt{};
    // Inactive: done at once.
    EXPECT_EQ(r.p->restore(loud, 1, 1, receipt, false, false), 0u);
    EXPECT_EQ(receipt.status, 0u);
    EXPECT_EQ(r.snap().base.output_db(), 5);
    EXPECT_EQ(r.snap().restore_transaction, 1u);
    EXPECT_EQ(r.p->restore(Sound::defaults(), 1, 2, receipt, true, false), 6u);  // not what the base holds
    EXPECT_EQ(r.p->restore(loud, 1, 1, receipt, false, false), 6u);             // transaction not newer
    r.start();
    r.transaction = 0;
    EXPECT_EQ(r.snap().base.output_db(), 5);  // the base survives new epochs
    EXPECT_EQ(r.snap().restore_transaction, 1u);

    // Active: queued, cancelled before the block takes it.
    const uint64_t e = r.p->epoch();
    EXPECT_EQ(r.p->restore(Sound::defaults(), e, 1, receipt, false, false), 1u);
    EXPECT_EQ(r.p->restore(Sound::defaults(), e, 2, receipt, false, false), 5u);  // one at a time
    EXPECT_EQ(r.p->cancel_restore(e, 9), 8u);
    EXPECT_EQ(r.p->cancel_restore(e, 1), 1u);
    EXPECT_EQ(r.p->cancel_restore(e, 1), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(1).status, 11u);
    EXPECT_EQ(r.snap().base.output_db(), 5);
    EXPECT_EQ(r.p->cancel_restore(e, 1), 8u);

    // Queued and applied: a crossfade to the new sound.
    EXPECT_EQ(r.p->restore(Sound::defaults(), e, 3, receipt, false, false), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(3).status, 1u);
    EXPECT_EQ(r.snap().base.output_db(), 0);
    EXPECT_EQ(r.snap().restore_transaction, 3u);
    EXPECT_EQ(r.snap().topology_frames, 480u - 16u);
    // A guarded replace waits while a gesture holds anything: refused when applied.
    r.transaction = 3;
    ASSERT_EQ(r.run(480), 0u);
    ASSERT_EQ(r.request(Processor::BeginGesture, {{kGain0, 0}}, 1, 44), 1u);
    EXPECT_EQ(r.p->restore(loud, e, 5, receipt, false, true), 1u);
    ASSERT_EQ(r.block(16), 0u);
    EXPECT_EQ(r.receipt_of(5).status, 5u);
    EXPECT_EQ(r.snap().base.output_db(), 0);
}

TEST(EqProcessor, AuditionsNeedAnActiveProcessorAndStopByTerminate) {
    Rig r;
    r.start(false);
    const uint64_t band2_mode1 = 2 | (1ull << 32);
    ASSERT_EQ(r.request(Processor::Audition, {}, 1, 31, band2_mode1), 1u);
    ASSERT_EQ(r.block(0), 0u);
    EXPECT_EQ(r.receipt_of(1).status, 8u);
    ASSERT_EQ(r.p->activate(), 0u);
    r.transaction = 0;
    ASSERT_EQ(r.request(Processor::Audition, {}, 1, 31, band2_mode1), 1u);
    ASSERT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.snap().audition.requested_mode, 1u);
    EXPECT_EQ(r.snap().audition.owner, 31u);
    EXPECT_EQ(r.receipt_of(1).status, 1u);  // fading in
    ASSERT_EQ(r.terminate(31), 1u);
    ASSERT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.snap().audition.owner, 0u);
    EXPECT_EQ(r.snap().audition.requested_mode, 0u);
    ASSERT_EQ(r.run(512), 0u);
    EXPECT_EQ(r.snap().audition.mode, 0u);
}

TEST(EqProcessor, ObservationsFollowTheMergedMask) {
    Rig r;
    r.start();
    ASSERT_EQ(r.patch(band_id(0, kEnabled), 1), 1u);
    ASSERT_EQ(r.patch(band_id(0, kDynamicEnabled), 1), 1u);
    ASSERT_EQ(r.patch(band_id(0, kThreshold), -60), 1u);
    ASSERT_EQ(r.patch(kGain0, 6), 1u);
    ASSERT_EQ(r.run(1024), 0u);
    EXPECT_EQ(r.snap().tail_valid, 0u);  // not asked for
    EXPECT_EQ(r.snap().input_peak[0], 0.0);
    EXPECT_EQ(r.snap().detector_level[0], -300.0);
    r.p->set_observations(7);
    ASSERT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.snap().valid_observations, 7u);
    EXPECT_EQ(r.snap().input_peak[0], 0.25);
    EXPECT_NE(r.snap().detector_level[0], -300.0);
    EXPECT_EQ(r.snap().detector_available & 1u, 1u);
    // Dynamics move: no tail; a static sound has one, measured again after each change.
    EXPECT_EQ(r.snap().tail_valid, 0u);
    ASSERT_EQ(r.patch(band_id(0, kDynamicEnabled), 0), 1u);
    ASSERT_EQ(r.run(2048), 0u);
    ASSERT_EQ(r.snap().tail_valid, 1u);
    const uint64_t tail = r.snap().tail_frames;
    EXPECT_GT(tail, 0u);
    ASSERT_EQ(r.patch(band_id(0, kQ), 8), 1u);
    ASSERT_EQ(r.block(64), 0u);
    EXPECT_EQ(r.snap().tail_valid, 0u);  // ramping
    ASSERT_EQ(r.run(1024), 0u);
    ASSERT_EQ(r.snap().tail_valid, 1u);
    EXPECT_GT(r.snap().tail_frames, tail);  // a narrower bell rings longer
}

// Random edits, gestures, terminates and host automation against a plain
// model of who owns what and what the base holds, seeded. Beside the owned
// parameters (gains and frequencies of three disabled bands), four enabled
// bands take host groups of every band field while a fifth band switching
// keeps a transition running, and a stopped host writes their base: each
// valid group lands, so each such field ends at the host's last value. The
// drops injected (malformed values, values out of sequence, values held by
// an editor, groups breaking a band rule) are each counted under their cause.
TEST(EqProcessor, OwnershipAndBaseFollowAModel) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        Rig r;
        r.start();
        struct ModelOwner {
            uint64_t token = 0;
            uint32_t origin = 0;
        };
        constexpr uint32_t kParams = 6;  // gains and frequencies of three disabled bands
        auto id_of = [](uint32_t k) { return band_id(k / 2, k % 2 ? kFrequency : kGain); };
        auto value_for = [](uint32_t k, uint64_t x) { return k % 2 ? 20.0 + double(x % 19000) : double(x % 49) - 24; };
        ModelOwner owners[kParams];
        double base[kParams], applied[kParams];
        bool automated[kParams] = {};
        for (uint32_t k = 0; k < kParams; ++k) base[k] = applied[k] = k % 2 ? 1000 : 0;
        uint64_t rng = seed * 0x9E3779B97F4A7C15ULL, sequence = 0;
        auto next = [&] {
            rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
            return rng >> 33;
        };
        auto held_against = [&](uint32_t k, uint64_t token, uint32_t origin) {
            return owners[k].token != 0 && !(owners[k].token == token && owners[k].origin == origin);
        };
        // The grouped bands and the band whose switching keeps a transition going.
        constexpr uint32_t kFirstGrouped = 4, kGrouped = 4, kSwitching = kFirstGrouped + kGrouped;
        for (uint32_t b = kFirstGrouped; b <= kSwitching; ++b) ASSERT_EQ(r.patch(band_id(b, kEnabled), 1), 1u);
        ASSERT_EQ(r.run(2048), 0u);
        // The host's last value of each grouped field, its base, and the fields
        // the host's automation moved (a release of automation returns them).
        std::map<uint32_t, double> last, grouped_base;
        std::set<uint32_t> grouped_automated;
        for (uint32_t b = kFirstGrouped; b <= kSwitching; ++b)
            for (uint32_t f = 0; f < kBandFieldCount; ++f) {
                last[band_id(b, f)] = r.snap().applied.band(b, f);
                grouped_base[band_id(b, f)] = r.snap().base.band(b, f);
            }
        auto automate = [&](uint32_t id, double v) {
            last[id] = v;
            grouped_automated.insert(id);
        };
        EventDrops injected{};
        uint64_t taken_again = 0;
        // A valid band: the structure (type, slope, Q, dynamics) drawn together,
        // every other field anywhere in its range.
        auto valid_band = [&](uint32_t b) {
            std::vector<std::pair<uint32_t, double>> v;
            const auto type = FilterType(next() % 8);
            const bool pass = type == FilterType::HighPass || type == FilterType::LowPass;
            const bool shelf = type == FilterType::LowShelf || type == FilterType::HighShelf;
            const bool static_only =
                pass || type == FilterType::Notch || type == FilterType::BandPass || type == FilterType::Tilt;
            v.push_back({band_id(b, kType), double(type)});
            v.push_back({band_id(b, kSlope), pass ? double(next() % 5) : 1.0});
            v.push_back({band_id(b, kQ), shelf ? 0.5 + double(next() % 3) * 0.5 : 0.5 + double(next() % 16)});
            v.push_back({band_id(b, kDynamicEnabled), static_only ? 0.0 : double(next() % 2)});
            for (uint32_t f = 0; f < kBandFieldCount; ++f) {
                if (f == kEnabled || f == kType || f == kSlope || f == kQ || f == kDynamicEnabled || next() % 3 == 0)
                    continue;
                const auto d = descriptor(band_id(b, f));
                const double span = d->maximum - d->minimum;
                v.push_back({band_id(b, f), d->scale == uint32_t(Scale::Stepped)
                                                ? d->minimum + double(next() % (uint64_t(span) + 1))
                                                : d->minimum + span * double(next() % 1001) / 1000.0});
            }
            return v;
        };
        const uint64_t tokens[] = {101, 102, 103};
        uint32_t refusals = 0;
        for (int step = 0; step < 150; ++step) {
            std::vector<std::pair<uint64_t, uint32_t>> expected;  // transaction, status
            const int ops = int(next() % 3);
            for (int o = 0; o < ops; ++o) {
                const uint32_t k = uint32_t(next() % kParams);
                const uint64_t token = tokens[next() % 3];
                switch (next() % 4) {
                    case 0: {  // an editor patch, inside its gesture or outside any
                        const uint64_t gesture = next() % 2 ? token : 0;
                        const double v = value_for(k, next());
                        ASSERT_EQ(r.patch(id_of(k), v, 1, gesture), 1u);
                        if (held_against(k, gesture, 1)) {
                            expected.push_back({r.transaction, 5});
                        } else {
                            base[k] = applied[k] = v;
                            automated[k] = false;
                            expected.push_back({r.transaction, 0});
                        }
                        break;
                    }
                    case 1: {  // an editor gesture on two parameters
                        const uint32_t k2 = (k + 1) % kParams;
                        ASSERT_EQ(r.request(Processor::BeginGesture, {{id_of(k), base[k]}, {id_of(k2), base[k2]}}, 1,
                                            token),
                                  1u);
                        if (held_against(k, token, 1) || held_against(k2, token, 1)) {
                            expected.push_back({r.transaction, 5});
                        } else {
                            owners[k] = owners[k2] = {token, 1};
                            expected.push_back({r.transaction, 0});
                        }
                        break;
                    }
                    case 2: {  // the end of an editor or an automation gesture
                        const uint32_t origin = next() % 3 ? 1 : 0;
                        ASSERT_EQ(r.terminate(token, origin), 1u);
                        for (auto& owner : owners)
                            if (owner.token == token && owner.origin == origin) owner = {};
                        expected.push_back({r.transaction, 0});
                        break;
                    }
                    default: {  // release automation
                        ASSERT_EQ(r.request(Processor::ReleaseAutomation, {}, 0), 1u);
                        ModelOwner after[kParams];
                        bool refused = false;
                        for (uint32_t j = 0; j < kParams; ++j) {
                            after[j] = owners[j].origin == 0 ? ModelOwner{} : owners[j];
                            refused = refused || (automated[j] && after[j].token != 0);
                        }
                        if (refused) {
                            expected.push_back({r.transaction, 5});
                        } else {
                            for (uint32_t j = 0; j < kParams; ++j) {
                                owners[j] = after[j];
                                if (automated[j]) applied[j] = base[j];
                                automated[j] = false;
                            }
                            for (uint32_t id : grouped_automated) last[id] = grouped_base[id];
                            grouped_automated.clear();
                            expected.push_back({r.transaction, 0});
                        }
                        break;
                    }
                }
            }
            // Host automation in the block: sets and gesture events at a few offsets.
            std::vector<ZEQ_Event> events;
            uint32_t frame = 0;
            const int count = int(next() % 4);
            for (int e = 0; e < count; ++e) {
                frame += uint32_t(next() % 8);
                const uint32_t k = uint32_t(next() % kParams);
                const uint64_t gesture = tokens[next() % 3];
                const uint32_t kind = uint32_t(next() % 3);  // set, begin gesture, end gesture
                ZEQ_Event ev = event(frame, id_of(k), kind == 0 ? 0 : kind + 1, ++sequence,
                                     kind == 0 ? value_for(k, next()) : 0, gesture);
                events.push_back(ev);
                if (held_against(k, gesture, 0)) {
                    ++injected.foreign;
                } else if (kind == 0) {
                    applied[k] = ev.value;
                    automated[k] = true;
                } else {
                    owners[k] = kind == 1 ? ModelOwner{gesture, 0} : ModelOwner{};
                }
            }
            // Groups of the grouped bands in the same block, the switching band
            // starting a transition at its first frame.
            const uint32_t switching = band_id(kSwitching, kEnabled);
            // Sequence 0 marks a value meant to be dropped, until all are numbered.
            events.push_back(event(0, switching, 0, 1, double(step % 2)));
            bool used[kGrouped] = {};
            for (int g = 0, groups = int(next() % 3); g < groups; ++g) {
                const uint32_t b = kFirstGrouped + uint32_t(next() % kGrouped);
                const uint32_t at = uint32_t(next() % 32);
                used[b - kFirstGrouped] = true;
                if (next() % 4 == 0) {  // the band switched on or off
                    events.push_back(event(at, band_id(b, kEnabled), 0, 1, double(next() % 2)));
                    continue;
                }
                for (const auto& [id, v] : valid_band(b)) events.push_back(event(at, id, 0, 1, v));
            }
            switch (next() % 4) {
                case 0: {  // a value out of range
                    const uint32_t b = kFirstGrouped + uint32_t(next() % kGrouped);
                    events.push_back(event(uint32_t(next() % 32), band_id(b, kGain), 0, 0, 99));
                    ++injected.malformed;
                    break;
                }
                case 1:  // a value whose sequence was taken already (below)
                    ++injected.out_of_sequence;
                    break;
                case 2: {  // a shelf with Q 4, on a band no other group moves
                    uint32_t b = uint32_t(next() % kGrouped);
                    if (used[b]) break;
                    b += kFirstGrouped;
                    const uint32_t at = uint32_t(next() % 32);
                    events.push_back(event(at, band_id(b, kType), 0, 0, double(FilterType::LowShelf)));
                    events.push_back(event(at, band_id(b, kQ), 0, 0, 4));
                    injected.refused_by_rules += 2;
                    break;
                }
                default:
                    break;
            }
            // The host numbers its values in the order they play.
            std::stable_sort(events.begin(), events.end(),
                             [](const ZEQ_Event& a, const ZEQ_Event& b) { return a.frame < b.frame; });
            for (ZEQ_Event& e : events) {
                if (e.sequence != 0 && last.count(e.id)) automate(e.id, e.value);
                e.sequence = ++sequence;
            }
            if (injected.out_of_sequence > taken_again) {
                ++taken_again;
                // The switching band's value again: nobody owns it.
                ZEQ_Event again = *std::find_if(events.begin(), events.end(),
                                                [&](const ZEQ_Event& e) { return e.id == switching; });
                again.frame = 31;
                events.push_back(again);
            }
            ASSERT_EQ(r.block(32, events), 0u);
            ASSERT_EQ(r.run(1024), 0u);  // transitions end, waiting values land, ramps settle
            if (next() % 4 == 0) {
                // A stopped host writes a grouped band's base.
                std::vector<ZEQ_Event> writes;
                for (const auto& [id, v] : valid_band(kFirstGrouped + uint32_t(next() % kGrouped))) {
                    writes.push_back(event(0, id, 0, ++sequence, v));
                    writes.back().flags = 1;
                    last[id] = grouped_base[id] = v;
                    grouped_automated.erase(id);
                }
                ASSERT_EQ(r.block(0, writes), 0u);
                ASSERT_EQ(r.run(1024), 0u);
            }
            const Snapshot& snap = r.snap();
            ASSERT_EQ(snap.waiting_values, 0u) << "step " << step;
            for (const auto& [id, value] : last)
                ASSERT_EQ(snap.applied.values[index_of(id)], value) << "step " << step << " id " << std::hex << id;
            for (uint32_t k = 0; k < kParams; ++k) {
                const uint32_t index = index_of(id_of(k));
                ASSERT_EQ(snap.owners[index].token, owners[k].token) << "step " << step << " param " << k;
                ASSERT_EQ(snap.owners[index].origin, owners[k].origin) << "step " << step << " param " << k;
                ASSERT_EQ(snap.base.values[index], base[k]) << "step " << step << " param " << k;
                ASSERT_EQ(snap.applied.values[index], applied[k]) << "step " << step << " param " << k;
                ASSERT_EQ(snap.automated[index] != 0, automated[k]) << "step " << step << " param " << k;
            }
            for (const auto& [t, status] : expected) {
                const ZEQ_Receipt* receipt = snap.receipt(r.p->epoch(), t);
                ASSERT_NE(receipt, nullptr);
                ASSERT_EQ(receipt->status == 5 ? 5u : 0u, status) << "step " << step << " transaction " << t;
                refusals += status == 5;
            }
            const EventDrops d = r.p->drops();
            ASSERT_EQ(d.foreign, injected.foreign) << "step " << step;
            ASSERT_EQ(d.malformed, injected.malformed) << "step " << step;
            ASSERT_EQ(d.out_of_sequence, injected.out_of_sequence) << "step " << step;
            ASSERT_EQ(d.refused_by_rules, injected.refused_by_rules) << "step " << step;
        }
        EXPECT_GT(refusals, 5u);  // the sequence did meet the owner rules
        EXPECT_GT(injected.foreign, 5u);
    }
}

TEST(EqProcessor, TheProcessorSoundsLikeItsEngine) {
    // The chunking at events and ramps must not change the sound: a settled
    // processor equals the bare engine sample for sample.
    Rig r;
    r.start();
    Sound s = Sound::defaults();
    s.band(0, kEnabled) = 1;
    s.band(0, kGain) = 9;
    s.band(0, kFrequency) = 700;
    s.band(3, kEnabled) = 1;
    s.band(3, kType) = double(FilterType::HighPass);
    s.band(3, kFrequency) = 90;
    s.band(3, kSlope) = 3;
    ZEQ_Receipt receipt{};
    ASSERT_EQ(r.p->deactivate(), 0u);
    ASSERT_EQ(r.p->restore(s, r.p->epoch(), 1, receipt, false, false), 0u);
    ASSERT_EQ(r.p->activate(), 0u);
    auto engine = std::make_unique<dsp::Engine>();
    ASSERT_EQ(engine->prepare(config_48k()), 0u);
    ASSERT_EQ(engine->restore(s), 0u);
    std::vector<float> ref[2] = {std::vector<float>(kMaxFrames), std::vector<float>(kMaxFrames)};
    for (int round = 0; round < 4; ++round) {
        for (uint32_t i = 0; i < kMaxFrames; ++i) {
            r.in[0][i] = float(std::sin(0.003 * (i + round * kMaxFrames) * (i % 7 + 1)));
            r.in[1][i] = float(std::cos(0.011 * (i + round * kMaxFrames)));
        }
        ASSERT_EQ(r.block(kMaxFrames), 0u);
        const float* i2[2] = {r.in[0].data(), r.in[1].data()};
        float* o2[2] = {ref[0].data(), ref[1].data()};
        ASSERT_EQ(engine->process(i2, o2, kMaxFrames), 0u);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < kMaxFrames; ++i) ASSERT_EQ(r.out[c][i], ref[c][i]) << round << " " << c << " " << i;
        EXPECT_GT(std::fabs(r.out[0][300] - r.in[0][300]), 1e-3);  // the EQ does act
    }
}

TEST(EqProcessor, TheAudioPathDoesNotAllocate) {
    auto service = std::make_unique<analysis::Service>();
    Rig r(service.get());
    r.start();
    r.p->set_observations(7);
    ASSERT_EQ(service->subscribe(1, 7, false), 0u);  // starts the analysis thread (which may allocate)
    ASSERT_EQ(r.patch(kGain0, 6), 1u);
    ASSERT_EQ(r.patch(band_id(2, kEnabled), 1), 1u);
    ZEQ_Receipt receipt{};
    Sound s = Sound::defaults();
    s.band(4, kEnabled) = 1;
    const ZEQ_Event events[] = {ramp(0, kFreq0, 1, 0.2, 0.6, 300), event(5, band_id(1, kGain), 0, 2, 3)};
    size_t allocations = 0;
    {
        test::AllocTrap trap(test::AllocTrap::Scope::ThisThread);
        EXPECT_EQ(r.block(256, events), 0u);
        EXPECT_EQ(r.run(1024, 32), 0u);
        EXPECT_EQ(r.p->flush(r.p->epoch()), 0u);
        allocations = trap.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Control-side hand-over does not allocate either.
    {
        test::AllocTrap trap(test::AllocTrap::Scope::ThisThread);
        EXPECT_EQ(r.p->restore(s, r.p->epoch(), ++r.transaction, receipt, false, false), 1u);
        EXPECT_EQ(r.block(64), 0u);
        Snapshot* snap = r.last.get();
        EXPECT_TRUE(r.p->read(*snap));
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_GT(r.snap().input_peak[0], 0.0);
    EXPECT_GT(r.snap().output_peak[1], 0.0);
}

// Each publication rewrites only what its slot does not already hold. Over a
// seeded run of patches, gestures, host automation, releases and restores,
// with blocks run while readers sit in slots (so that slots untouched for a
// while come back into use), every snapshot must still show the state as of
// its own block: sounds, owners, automation flags, ramps that only move
// forward, receipts settled when the state is, and the block's peaks.
TEST(EqProcessor, SnapshotsShowTheLatestStateWhicheverSlotTheyComeFrom) {
    Rig r;
    r.start();
    r.p->set_observations(7);
    std::mt19937 rng(94);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    auto within = [&](uint32_t id) {
        const Descriptor d = *descriptor(id);
        return d.minimum + (d.maximum - d.minimum) * double(rng() % 1000) / 999.0;
    };
    auto patched = [&](uint32_t k) { return k == 4 ? kOutputId : band_id(k, kGain); };     // editor patches
    auto gestured = [&](uint32_t k) { return band_id(5 + k, kGain); };                     // editor gestures
    auto automated_id = [&](uint32_t k) { return band_id(10 + k, kGain); };                // host automation

    Sound base = Sound::defaults(), requested = base;
    std::array<Owner, kParameterCount> owners{};
    std::array<uint8_t, kParameterCount> automated{};
    std::vector<uint64_t> gestures, transactions;
    uint64_t sequence = 0, token = 0;
    auto previous = std::make_unique<Snapshot>();
    ASSERT_TRUE(r.p->read(*previous));

    auto check = [&](int step) {
        SCOPED_TRACE(step);
        const Snapshot& s = r.snap();
        ASSERT_EQ(s.base, base);
        ASSERT_EQ(s.requested, requested);
        for (uint32_t i = 0; i < kParameterCount; ++i) {
            ASSERT_EQ(s.owners[i].token, owners[i].token) << i;
            ASSERT_EQ(s.owners[i].origin, owners[i].origin) << i;
            ASSERT_EQ(s.automated[i], automated[i]) << i;
            // A ramp never shows a value it has already passed.
            if (previous->requested.values[i] == s.requested.values[i] && previous->remaining_ramps) {
                ASSERT_LE(std::fabs(s.applied.values[i] - s.requested.values[i]),
                          std::fabs(previous->applied.values[i] - s.requested.values[i]))
                    << i;
            }
        }
        if (s.remaining_ramps == 0) {
            ASSERT_EQ(s.applied, s.requested);
        }
        for (const ZEQ_Receipt& receipt : s.receipts) {
            if (s.settled_generation == s.generation) {
                ASSERT_FALSE(receipt.status == ZEQ_STATUS_QUEUED && receipt.applied_generation != 0);
            }
        }
        for (size_t t = transactions.size() > 8 ? transactions.size() - 8 : 0; t < transactions.size(); ++t)
            ASSERT_NE(s.receipt(r.p->epoch(), transactions[t]), nullptr) << transactions[t];
        ASSERT_EQ(s.input_peak[0], 0.25);
        *previous = s;
    };

    for (int step = 0; step < 600; ++step) {
        std::vector<ZEQ_Event> events;
        switch (pick(10)) {
            case 0:
            case 1: {
                const uint32_t id = patched(pick(5));
                const double v = within(id);
                ASSERT_EQ(r.patch(id, v), 1u);
                base.values[index_of(id)] = requested.values[index_of(id)] = v;
                transactions.push_back(r.transaction);
                break;
            }
            case 2: {
                const uint32_t id = gestured(pick(3));
                if (owners[index_of(id)].token) break;
                ASSERT_EQ(r.request(Processor::BeginGesture, {{id, base.values[index_of(id)]}}, 1, ++token), 1u);
                owners[index_of(id)] = Owner{token, 1};
                gestures.push_back(token);
                transactions.push_back(r.transaction);
                break;
            }
            case 3: {
                if (gestures.empty()) break;
                const size_t g = pick(uint32_t(gestures.size()));
                ASSERT_EQ(r.terminate(gestures[g]), 1u);
                for (Owner& o : owners)
                    if (o.token == gestures[g]) o = Owner{};
                gestures.erase(gestures.begin() + g);
                transactions.push_back(r.transaction);
                break;
            }
            case 4:
            case 5: {
                const uint32_t id = automated_id(pick(3));
                const double v = within(id);
                events.push_back(event(pick(64), id, 0, ++sequence, v));
                automated[index_of(id)] = 1;
                requested.values[index_of(id)] = v;
                break;
            }
            case 6: {
                ASSERT_EQ(r.request(Processor::ReleaseAutomation, {}, 0), 1u);
                for (uint32_t i = 0; i < kParameterCount; ++i)
                    if (automated[i]) {
                        automated[i] = 0;
                        requested.values[i] = base.values[i];
                    }
                transactions.push_back(r.transaction);
                break;
            }
            case 7: {
                // A restore waits for a running transition (its own included).
                if (pick(4) || r.snap().topology_frames) break;
                Sound sound = Sound::defaults();
                for (uint32_t k = 0; k < 3; ++k) {
                    sound.values[index_of(patched(k))] = within(patched(k));
                    sound.values[index_of(automated_id(k))] = within(automated_id(k));
                }
                ZEQ_Receipt receipt{};
                ASSERT_EQ(r.p->restore(sound, r.p->epoch(), ++r.transaction, receipt, false, false), 1u);
                base = requested = sound;
                owners = {};
                automated = {};
                gestures.clear();
                transactions.push_back(r.transaction);
                break;
            }
            default:
                break;  // a block with nothing new
        }
        // Now and then readers sit in up to three slots while the block publishes.
        const uint32_t parked = pick(4) == 0 ? 1 + pick(3) : 0;
        std::function<void(uint32_t)> run = [&](uint32_t depth) {
            if (depth == 0) {
                ASSERT_EQ(r.block(64, events), 0u);
                return;
            }
            ASSERT_TRUE(r.p->visit([&](const Snapshot&) { run(depth - 1); }));
        };
        run(parked);
        check(step);
        if (HasFatalFailure()) return;
    }
    while (r.snap().remaining_ramps || r.snap().topology_frames) ASSERT_EQ(r.block(64), 0u);
    ASSERT_EQ(r.block(64), 0u);
    ASSERT_EQ(r.block(64), 0u);
    for (const ZEQ_Receipt& receipt : r.snap().receipts) EXPECT_NE(receipt.status, ZEQ_STATUS_QUEUED);
}

}  // namespace
}  // namespace zendri::eq::control
