// The parts of the runtime that threads share: the snapshot publication with
// readers held inside their slots, and the analysis service with its thread.
// Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "eq/runtime/analysis.h"
#include "eq/runtime/control.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

namespace zendri::eq::control {
namespace {

// A value type whose copies can be held open, to park readers inside slots.
struct Gate {
    static inline std::atomic<int> parked{0};
    static inline std::atomic<bool> release{false};
    static inline thread_local bool park = false;
    int value = 0;
    Gate() = default;
    Gate(const Gate& o) = default;
    Gate& operator=(const Gate& o) {
        value = o.value;
        if (park) {
            parked.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
        }
        return *this;
    }
};

TEST(EqPublication, ParkedReadersKeepTheirSlotsAndAFullPublicationIsSkipped) {
    // The gate's flags belong to the process: a repeated run starts afresh.
    Gate::parked = 0;
    Gate::release = false;
    auto pub = std::make_unique<Publication<Gate, 5>>();
    Gate g;
    EXPECT_FALSE(pub->read(g));
    zendri::test::ScopedThreads readers([] { Gate::release = true; });
    // Readers parked in slots 0..3 as each becomes current in turn.
    for (int i = 0; i < 4; ++i) {
        Gate v;
        v.value = i;
        ASSERT_TRUE(pub->publish(v));
        readers.start([&] {
            Gate::park = true;
            Gate out;
            pub->read(out);
        });
        ASSERT_TRUE(zendri::test::wait_until([&] { return Gate::parked.load() == i + 1; }))
            << "waiting for reader " << i << " to park, parked: " << Gate::parked.load();
    }
    Gate v;
    v.value = 4;
    ASSERT_TRUE(pub->publish(v));  // slot 4: the only free one
    v.value = 5;
    EXPECT_FALSE(pub->publish(v));  // everything else is being read
    EXPECT_TRUE(pub->read(g));
    EXPECT_EQ(g.value, 4);
    Gate::release = true;
    readers.join();
    EXPECT_TRUE(pub->publish(v));
    EXPECT_TRUE(pub->read(g));
    EXPECT_EQ(g.value, 5);
}


// Readers on other threads while blocks publish and patches arrive: the
// header of every snapshot (written each publication) and its sounds
// (rewritten only where the slot is behind) always belong to the same block.
TEST(EqPublication, ReadersRacingBlocksSeeHeadersAndSoundsOfOneBlock) {
    auto p = std::make_unique<Processor>();
    const ZEQ_Config config{sizeof(ZEQ_Config), 1, 48000, 64, 2, 2, 0, 32, 0};
    ASSERT_EQ(p->prepare(config, false), 0u);
    ASSERT_EQ(p->activate(), 0u);
    const uint32_t gain = band_id(0, kGain), index = index_of(gain);
    // Every patch moves the base, so the base generation names the patch.
    auto value_of = [](uint64_t patch) { return patch == 0 ? 0.0 : double(patch % 40) - 19.5; };
    constexpr uint64_t kPatches = 400;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, torn{0}, refused{0};

    zendri::test::ScopedThreads audio([&] { stop = true; });
    audio.start([&] {
        std::vector<float> in[2] = {std::vector<float>(64, 0.25f), std::vector<float>(64, -0.5f)};
        std::vector<float> out[2] = {std::vector<float>(64), std::vector<float>(64)};
        const float* i[2] = {in[0].data(), in[1].data()};
        float* o[2] = {out[0].data(), out[1].data()};
        while (!stop.load())
            if (p->process(i, o, 64, {}, p->epoch()) != 0) {
                refused.fetch_add(1);
                break;
            }
    });
    zendri::test::ScopedThreads readers([&] { stop = true; });
    for (int r = 0; r < 4; ++r)
        readers.start([&] {
            auto s = std::make_unique<Snapshot>();
            while (!stop.load()) {
                ASSERT_TRUE(p->read(*s));
                reads.fetch_add(1);
                const double want = value_of(s->base_generation);
                if (s->base.values[index] != want || s->requested.values[index] != want ||
                    (s->remaining_ramps == 0 && s->applied.values[index] != want) ||
                    s->generation != s->base_generation)
                    torn.fetch_add(1);
            }
        });
    uint64_t transaction = 0;
    for (uint64_t n = 1; n <= kPatches; ++n) {
        const Value v{gain, value_of(n)};
        Request request;
        request.epoch = p->epoch();
        request.transaction = ++transaction;
        request.origin = 1;
        request.values = &v;
        request.count = 1;
        ZEQ_Receipt receipt{};
        uint32_t status;
        while ((status = p->submit(request, receipt)) == ZEQ_STATUS_CAPACITY && !refused.load())
            std::this_thread::yield();
        if (status != 1) break;
        if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto s = std::make_unique<Snapshot>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (p->read(*s), s->base_generation < kPatches && !refused.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (reads.load() < 1000 && !refused.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    stop = true;
    audio.join();
    readers.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(s->base_generation, kPatches);
    EXPECT_EQ(torn.load(), 0u);
}

}  // namespace
}  // namespace zendri::eq::control

namespace zendri::eq::analysis {
namespace {

using Signal = double (*)(uint64_t frame, uint32_t channel);
double sine_bin100(uint64_t n, uint32_t) { return std::sin(2 * std::numbers::pi * 2343.75 * double(n) / 48000); }

bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends frames in chunks the way the processor does, keeping within the
// ring by waiting for the thread when it fills.
void send(Service& s, uint64_t& clock, uint64_t frames, uint32_t chunk, Signal signal = sine_bin100) {
    while (frames > 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(frames, chunk));
        ASSERT_TRUE(wait_for([&] { return s.queued() < 15; }));
        const uint32_t at = s.begin_chunk(1, clock, 0, 48000, 2, 0, s.wanted(), n);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < 6; ++c) s.staging().samples[c][at + i] = signal(clock + i, c % 2);
        s.end_chunk(n);
        clock += n;
        frames -= n;
    }
}

TEST(EqAnalysisService, SubscriptionsThreadAndFreezing) {
    auto s = std::make_unique<Service>();
    ZEQ_Spectrum out{};
    EXPECT_EQ(s->read(1, out), 8u);
    EXPECT_EQ(s->subscribe(0, 1, false), 2u);
    EXPECT_EQ(s->subscribe(1, 8, false), 2u);
    EXPECT_EQ(s->subscribe(99, 0, false), 0u);  // unsubscribing a stranger
    EXPECT_FALSE(s->running());
    for (uint64_t owner = 1; owner <= 8; ++owner) EXPECT_EQ(s->subscribe(owner, 1, false), 0u);
    EXPECT_EQ(s->subscribe(9, 1, false), 4u);
    EXPECT_TRUE(s->running());
    EXPECT_EQ(s->wanted(), 1u);
    for (uint64_t owner = 2; owner <= 8; ++owner) EXPECT_EQ(s->subscribe(owner, 0, false), 0u);
    EXPECT_EQ(s->read(1, out), 8u);  // nothing computed yet

    uint64_t clock = 0;
    send(*s, clock, 2048, 128);
    ASSERT_TRUE(wait_for([&] { return s->read(1, out) == 0; }));
    EXPECT_EQ(out.serial, 1u);
    EXPECT_EQ(out.selector, 1u);
    EXPECT_EQ(out.available, 1u);
    EXPECT_EQ(out.frozen, 0u);
    EXPECT_NEAR(out.level_db[0][100], 0.0, 1e-4);

    // Freezing keeps that record and stops the thread (no live reader left).
    EXPECT_EQ(s->subscribe(1, 1, true), 0u);
    EXPECT_FALSE(s->running());
    EXPECT_EQ(s->wanted(), 0u);
    ZEQ_Spectrum frozen{};
    ASSERT_EQ(s->read(1, frozen), 0u);
    EXPECT_EQ(frozen.serial, 1u);
    EXPECT_EQ(frozen.frozen, 1u);
    EXPECT_EQ(s->subscribe(1, 3, true), 0u);  // already frozen: same snapshot
    ASSERT_EQ(s->read(1, frozen), 0u);
    EXPECT_EQ(frozen.serial, 1u);
    EXPECT_EQ(frozen.selector, 3u);

    // A live second reader gets new spectra while the first stays frozen.
    EXPECT_EQ(s->subscribe(2, 1, false), 0u);
    send(*s, clock, 1024, 128);
    ASSERT_TRUE(wait_for([&] { return s->read(2, out) == 0 && out.serial == 2; }));
    ASSERT_EQ(s->read(1, frozen), 0u);
    EXPECT_EQ(frozen.serial, 1u);

    // A quiescent reset: live readers wait for a new spectrum, the frozen one lost its snapshot.
    s->reset_quiescent();
    EXPECT_EQ(s->read(2, out), 8u);
    EXPECT_EQ(s->read(1, out), 8u);
    EXPECT_TRUE(s->running());
    clock = 0;
    send(*s, clock, 2048, 128);
    ASSERT_TRUE(wait_for([&] { return s->read(2, out) == 0; }));
    EXPECT_EQ(out.serial, 1u);
    EXPECT_EQ(out.restarts, 0u);
    EXPECT_EQ(s->read(1, out), 8u);
    EXPECT_EQ(s->subscribe(1, 1, false), 0u);
    EXPECT_EQ(s->read(1, out), 0u);
}

// Blocks of one frame (a parameter ramp) and small blocks reach the thread
// as whole packets: no drops, no restarts.
TEST(EqAnalysisService, SmallChunksTravelAsWholePackets) {
    auto s = std::make_unique<Service>();
    ASSERT_EQ(s->subscribe(1, 3, false), 0u);
    uint64_t clock = 0;
    send(*s, clock, 1000, 1);
    send(*s, clock, 2000, 32);
    send(*s, clock, 1096, 100);
    send(*s, clock, 256, 128);  // a partial packet waits for the next chunk
    ZEQ_Spectrum out{};
    ASSERT_TRUE(wait_for([&] { return s->read(1, out) == 0 && out.serial == 3; }));
    EXPECT_EQ(out.restarts, 0u);
    EXPECT_EQ(out.dropped, 0u);
    EXPECT_EQ(s->dropped(), 0u);
    EXPECT_NEAR(out.level_db[0][100], 0.0, 1e-4);

    // A full ring drops a packet and counts it; the stream then restarts.
    ASSERT_EQ(s->subscribe(1, 3, true), 0u);  // no live reader: the thread stops
    ASSERT_EQ(s->subscribe(2, 3, true), 0u);
    const uint32_t room = analysis::kRingSlots - 1 - s->queued();  // the thread may have left some behind
    for (uint32_t i = 0; i < (room + 1) * 128; ++i) {
        const uint32_t at = s->begin_chunk(1, clock, 0, 48000, 2, 0, 3, 1);
        s->staging().samples[0][at] = 0;
        s->end_chunk(1);
        ++clock;
    }
    EXPECT_EQ(s->dropped(), 1u);
}

}  // namespace
}  // namespace zendri::eq::analysis
