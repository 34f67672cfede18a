// The audio thread's side of recording against the writer thread and the
// control thread: ring hand-over, pushes racing a stop, and the file that
// results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/media/audio_ring_buffer.h"
#include "engine/media/record_writer.h"
#include "engine/media/recording_test_support.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

using test::recording_scratch;
using test::signal_sample;

TEST(AudioRingBufferConcurrency, ProducerAndConsumerKeepOrderAcrossWraps) {
    AudioRingBuffer ring(1024);
    constexpr std::uint64_t kTotal = 1 << 20;
    std::thread producer([&] {
        std::vector<float> chunk(300);
        std::uint64_t sent = 0;
        for (int round = 0; sent < kTotal; ++round) {
            const std::size_t want = std::min<std::uint64_t>(1 + (round * 37) % 300, kTotal - sent);
            for (std::size_t i = 0; i < want; ++i) chunk[i] = signal_sample(sent + i);
            sent += ring.write(chunk.data(), want);
            if (ring.available_write() == 0) std::this_thread::yield();
        }
    });
    std::vector<float> out(257);
    std::uint64_t got = 0;
    bool ordered = true;
    for (int round = 0; got < kTotal; ++round) {
        const std::size_t n = ring.read(out.data(), 1 + (round * 53) % 257);
        for (std::size_t i = 0; i < n; ++i) ordered = ordered && out[i] == signal_sample(got + i);
        got += n;
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(ring.available_read(), 0u);
}

// An audio thread pushes device blocks (selected channels) while the writer
// drains; the control thread stops the recording in the middle of the pushes.
// Every frame in the file is the next one pushed, nothing pushed before stop
// is missing, and nothing is written after it.
TEST(RecordWriterConcurrency, PushesRacingStopLeaveAWholePrefix) {
    for (int run = 0; run < 4; ++run) {
        const std::string path = recording_scratch("race-" + std::to_string(run) + ".wav");
        RecordWriter writer;
        ASSERT_TRUE(writer.start(path, 2, 48000.0));
        std::atomic<bool> go{true};
        std::atomic<std::uint64_t> offered{0};
        std::thread audio([&] {
            constexpr std::size_t kFrames = 128, kWidth = 3;
            std::vector<float> device(kFrames * kWidth);
            std::uint64_t frame = 0;
            while (go.load(std::memory_order_relaxed)) {
                for (std::size_t f = 0; f < kFrames; ++f)
                    for (std::size_t c = 0; c < kWidth; ++c)
                        device[f * kWidth + c] = c == 0 ? 9.0f : signal_sample(2 * (frame + f) + (c - 1));
                writer.push_selected_audio(device.data(), kFrames, kWidth, 1, 2);
                frame += kFrames;
                offered.store(frame, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
        while (offered.load() < 20000u + 5000u * static_cast<unsigned>(run)) std::this_thread::yield();
        writer.stop();
        const std::uint64_t frames = writer.frames_written.load();
        go = false;
        audio.join();

        EXPECT_EQ(writer.error(), 0);
        EXPECT_EQ(writer.frames_dropped.load(), 0u);
        EXPECT_GE(frames, 20000u);
        const auto samples = test::file_samples(path);
        ASSERT_EQ(samples.size(), 2 * frames);
        bool prefix = true;
        for (std::size_t i = 0; i < samples.size(); ++i) prefix = prefix && samples[i] == signal_sample(i);
        EXPECT_TRUE(prefix);
        EXPECT_EQ(frames % 128, 0u) << "blocks are whole";
    }
}

// Stop, start again and stop while an audio thread keeps pushing: each
// recording is whole and the pushes never touch a released ring.
TEST(RecordWriterConcurrency, RestartWhileTheAudioThreadPushes) {
    RecordWriter writer;
    std::atomic<bool> go{true};
    zendri::test::ScopedThreads audio([&] { go = false; });
    audio.start([&] {
        std::vector<float> block(2 * 64, 0.25f);
        while (go.load(std::memory_order_relaxed)) {
            writer.push_audio(block.data(), 64, 2);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (int take = 0; take < 10; ++take) {
        ASSERT_TRUE(writer.start(recording_scratch("take.wav"), 2, 44100.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        writer.stop();
        EXPECT_EQ(writer.error(), 0);
        EXPECT_EQ(test::file_samples(recording_scratch("take.wav")).size(), 2 * writer.frames_written.load());
    }
    go = false;
    audio.join();
}

}  // namespace
}  // namespace zendri
