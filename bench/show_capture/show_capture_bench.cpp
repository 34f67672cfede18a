// A 128-channel show at 48 kHz captured to disk and made durable (segment,
// directory and journal fsyncs), beside the disk's own sequential write bandwidth for the same bytes with
// one fsync per second of audio. Scratch files live beside the build (the
// ZENDRI_CAPTURE_BENCH_DIR environment variable overrides) and are removed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/show_capture.h"

namespace {

constexpr int kChannels = 128;
constexpr int kRate = 48000;
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kSecondBytes = static_cast<std::size_t>(kRate) * kChannels * sizeof(float);

std::string scratch(const char* name) {
    const char* override_dir = std::getenv("ZENDRI_CAPTURE_BENCH_DIR");
    const std::filesystem::path dir = std::filesystem::path(override_dir ? override_dir : ZENDRI_BENCH_SCRATCH) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Each iteration records one second of a 128-input device into a fresh
// capture and stops it: the writer drains the ring, the last checkpoint
// fsyncs segment, directory and journal, and the final record is written.
// Creating the capture (journal, first segment, first checkpoint) is not timed.
void BM_ShowCaptureSecondsToDisk(benchmark::State& state) {
    const std::string root = scratch("show_capture");
    std::vector<int> inputs(kChannels);
    for (int i = 0; i < kChannels; ++i) inputs[static_cast<std::size_t>(i)] = i;
    std::vector<float> block(kBlock * kChannels);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 977) / 977.0f - 0.5f;
    std::int64_t lost = 0;
    std::int64_t failed = 0;
    int take = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = root + "/take-" + std::to_string(take++);
        std::filesystem::create_directories(dir);
        auto capture = std::make_unique<zendri::ShowCapture>(dir, kRate, inputs, kRate * 8, 0);
        state.ResumeTiming();
        for (std::size_t done = 0; done < static_cast<std::size_t>(kRate); done += kBlock) {
            const std::size_t n = std::min(kBlock, static_cast<std::size_t>(kRate) - done);
            capture->input(block.data(), n, kChannels, false);
        }
        capture->stop();
        state.PauseTiming();
        const auto s = capture->state();
        lost += s[5];
        failed += s[2] != 0 || s[1] != kRate;
        capture.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["lost_frames"] = static_cast<double>(lost);
    state.counters["failed_takes"] = static_cast<double>(failed);
    state.SetItemsProcessed(state.iterations() * kRate);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSecondBytes));
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ShowCaptureSecondsToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

// The anchor: the same bytes written sequentially in 512 KiB calls, one fsync per second.
void BM_DiskSequentialWriteWithFsync(benchmark::State& state) {
    const std::string dir = scratch("sequential");
    const int fd = ::open((dir + "/bytes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> chunk(512 * 1024, 0x3c);
    for (auto _ : state) {
        for (std::size_t done = 0; done < kSecondBytes; done += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), kSecondBytes - done);
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
        }
        ::fsync(fd);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations() * kRate);  // frames of 128 channels
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSecondBytes));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiskSequentialWriteWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

}  // namespace
