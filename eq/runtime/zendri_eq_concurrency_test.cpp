// One instance shared the way a host shares it: an audio thread running
// blocks with automation, a control thread editing, capturing and restoring
// through the table, readers taking audio snapshots, and the instance's own
// analysis thread. Run under ThreadSanitizer to check the hand-overs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "eq/runtime/zendri_eq_loader.h"
#include "tests/support/scoped_threads.h"

namespace {

using zendri::eq::test::api;

// Puts one active instance under load from several threads at once and checks only rules that hold
// for whatever interleaving occurs. The main thread sets up, reads the epoch once and starts the
// audio, flusher and reader loops, then sends edits, captures and restores itself. The loops poll
// one shared stop flag, and atomic counters carry their findings back. Totals are judged after the
// joins; deactivate and destroy come last, when no thread started here still uses the handle.
constexpr uint32_t kFrames = 64;
constexpr uint32_t kGain0 = 0x10003;
constexpr uint32_t kFreq1 = 0x10102;

TEST(EqConcurrency, AudioControlReadersAndAnalysisTogether) {
    const ZEQ_Api* a = api();
    ZEQ_Instance* h = nullptr;
    ASSERT_EQ(a->create(&h), 0u);
    const ZEQ_Config config{sizeof(ZEQ_Config), 1, 48000, kFrames, 2, 2, 0, 32, 0};
    ASSERT_EQ(a->prepare(h, &config), 0u);
    ASSERT_EQ(a->activate(h), 0u);
    ASSERT_EQ(a->subscribe(h, 7), 0u);
    ASSERT_EQ(a->analysis_subscribe(h, 11, 3, 0), 0u);

    auto epoch_of = [&] {
        ZEQ_AudioSnapshot s{};
        s.size = sizeof s;
        s.version = 1;
        a->audio_snapshot(h, &s);
        return s.epoch;
    };
    // Read once, after activate, and handed to every later call that takes an epoch. Nothing below
    // prepares or activates again, so process can be held to status 0 or busy.
    const uint64_t epoch = epoch_of();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blocks{0}, busy{0}, bad_snapshots{0};

    zendri::test::ScopedThreads audio([&] { stop = true; });
    audio.start([&] {
        std::vector<float> in[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
        std::vector<float> out[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
        const float* i[2] = {in[0].data(), in[1].data()};
        float* o[2] = {out[0].data(), out[1].data()};
        const ZEQ_Audio b = zendri::eq::test::stereo_block(kFrames, i, o);
        uint64_t sequence = 0, n = 0;
        while (!stop.load()) {
            // n runs on across blocks, so the sine has no jump at a block edge.
            for (uint32_t i = 0; i < kFrames; ++i, ++n)
                in[0][i] = in[1][i] = float(0.5 * std::sin(0.07 * double(n)));
            ZEQ_Event e{};
            e.size = sizeof e;
            e.id = kFreq1;
            e.kind = 1;
            e.sequence = ++sequence;
            // Sequence 1 gives start 0.1 and value 0.4, sequence 7 gives 0.7 and 0, so consecutive
            // blocks carry different values. The 100 frames exceed the 64 of the block.
            e.start = double(sequence % 10) / 10;
            e.value = double((sequence + 3) % 10) / 10;
            e.frames = 100;
            const uint32_t status = a->process(h, &b, &e, 1, epoch);
            // Busy is a legal answer because the flusher may be inside the instance. A failed
            // ASSERT in a lambda returns from that lambda only, so it ends this loop and not the
            // test.
            if (status == ZEQ_STATUS_BUSY) busy.fetch_add(1);
            else ASSERT_EQ(status, 0u);
            blocks.fetch_add(1);
        }
    });
    // A second thread that flushes now and then meets the busy flag, never a lock.
    zendri::test::ScopedThreads flusher([&] { stop = true; });
    flusher.start([&] {
        while (!stop.load()) {
            const uint32_t status = a->flush(h, epoch);
            ASSERT_TRUE(status == 0 || status == ZEQ_STATUS_BUSY) << status;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    zendri::test::ScopedThreads readers([&] { stop = true; });
    for (int r = 0; r < 3; ++r)
        readers.start([&] {
            uint64_t last = 0;
            while (!stop.load()) {
                ZEQ_AudioSnapshot s{};
                s.size = sizeof s;
                s.version = 1;
                // The self-comparison below is true only for NaN, so it catches a value that is
                // not a number.
                ASSERT_EQ(a->audio_snapshot(h, &s), 0u);
                // Generations never go back within an epoch, and the record is whole.
                if (s.epoch != epoch || s.generation < last || s.base_generation > s.generation ||
                    s.requested[0] != s.requested[0])
                    bad_snapshots.fetch_add(1);
                last = s.generation;
            }
        });

    // The control thread: edits with gestures, captures and restores.
    uint64_t token = 0;
    ASSERT_EQ(a->owner_token(h, &token), 0u);
    auto obs = std::make_unique<ZEQ_Observation>();
    auto spectrum = std::make_unique<ZEQ_Spectrum>();
    uint32_t applied = 0, spectra = 0;
    std::vector<uint8_t> state(65536);
    // Until enough edits went through (a loaded or instrumented machine is
    // slower, never red), with a cap.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Runs at least 150 rounds and goes on until 60 commands were queued: 150 rounds with 40
    // queued continue, while 60 queued by round 90 does not end it early. The deadline overrides
    // both.
    for (int round = 0; (round < 150 || applied < 60) && std::chrono::steady_clock::now() < until; ++round) {
        ZEQ_Receipt r{};
        r.size = sizeof r;
        ZEQ_Value v{kGain0, 0, double(round % 13) - 6};
        ZEQ_Command c{};
        c.size = sizeof c;
        c.version = 1;
        c.kind = 0;
        c.origin = ZEQ_ORIGIN_EDITOR;
        c.epoch = epoch;
        // The generation can move between reading it and dispatching, so a fixed one could be
        // refused as out of date.
        c.generation = ZEQ_ANY_GENERATION;
        c.values = &v;
        c.count = 1;
        if (round % 10 == 3) {
            c.kind = 9;  // capture, then fetch it
            c.values = nullptr;
            c.count = 0;
        }
        const uint32_t status = a->dispatch(h, &c, &r);
        EXPECT_TRUE(status <= ZEQ_STATUS_QUEUED || status == ZEQ_STATUS_BUSY)
            << "dispatch status " << status << " in round " << round << " (kind " << c.kind << ")";
        // Counts queued captures as well as edits; an answer of done or busy adds nothing.
        applied += status == ZEQ_STATUS_QUEUED;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::memset(obs.get(), 0, sizeof *obs);
        obs->size = sizeof *obs;
        obs->version = 1;
        EXPECT_EQ(a->observe(h, obs.get()), 0u);
        uint32_t size = 0;
        const uint32_t got = a->get_state(h, state.data(), uint32_t(state.size()), &size);
        EXPECT_TRUE(got == 0 || got == ZEQ_STATUS_QUEUED || got == ZEQ_STATUS_UNAVAILABLE)
            << "get_state status " << got << " in round " << round;
        // Rounds 13, 33, 53 and so on; each is also a capture round, since 13 % 10 is 3.
        if (got == 0 && round % 20 == 13) {
            ZEQ_Receipt rr{};
            rr.size = sizeof rr;
            const uint32_t restored = a->restore_dispatch(h, state.data(), size, epoch, &rr);
            EXPECT_TRUE(restored <= ZEQ_STATUS_QUEUED || restored == ZEQ_STATUS_BUSY)
                << "restore status " << restored << " in round " << round;
        }
        spectrum->size = sizeof *spectrum;
        spectrum->version = 1;
        spectra += a->spectrum(h, 11, spectrum.get()) == 0;
    }
    // Must come before the joins: barring a failed assertion, the loops end on this flag alone.
    stop = true;
    audio.join();
    flusher.join();
    readers.join();

    EXPECT_EQ(bad_snapshots.load(), 0u);
    EXPECT_GE(applied, 60u);
    EXPECT_GT(blocks.load(), 100u);
    EXPECT_GT(spectra, 0u);
    ASSERT_EQ(a->deactivate(h), 0u);
    ASSERT_EQ(a->destroy(h), 0u);
}

}  // namespace
