// The live player and the clip launcher rendering device blocks, each beside
// a plain loop doing the same arithmetic on the same data (the anchor): the
// player's four feeds onto an 8-output device, the launcher's 32 looping
// clips read with linear interpolation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/live/live_launcher.h"
#include "engine/live/live_player.h"

namespace {

using zendri::LiveLauncher;
using zendri::LivePlayer;

constexpr int kRate = 48000;
constexpr int kOutputs = 8;
constexpr std::size_t kBlock = 256;
constexpr std::int64_t kSong = 10 * kRate;

std::vector<float> feeds() {
    std::vector<float> v(static_cast<std::size_t>(kSong) * 4);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1009) / 1009.0f - 0.5f;
    return v;
}

void BM_LivePlayerBlock(benchmark::State& state) {
    const auto song = feeds();
    LivePlayer player(kRate);
    player.add(song.data(), static_cast<std::size_t>(kSong), {0, kSong}, {0, kSong});
    player.patch({0, 1, 4, 5});
    player.in_use = true;
    std::vector<float> out(kBlock * kOutputs);
    player.command(LivePlayer::CueSong, 0);
    player.command(LivePlayer::Go, 0);
    player.render(out.data(), kBlock, kOutputs, kRate, nullptr, 0, false, 1);
    std::int64_t blocks = 0;
    for (auto _ : state) {
        // Back to the top well before the song's end, as a stage locate would.
        if (++blocks % 1800 == 0) player.command(LivePlayer::LocateFrame, 0);
        player.render(out.data(), kBlock, kOutputs, kRate, nullptr, 0, false, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_LivePlayerBlock);

// Anchor: clear the block, add the main pair, write the two private feeds.
void BM_PlainFeedCopy(benchmark::State& state) {
    const auto song = feeds();
    std::vector<float> out(kBlock * kOutputs);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * sizeof(float));
        const float* in = song.data() + at * 4;
        for (std::size_t f = 0; f < kBlock; ++f) {
            float* frame = out.data() + f * kOutputs;
            frame[0] += in[4 * f];
            frame[1] += in[4 * f + 1];
            frame[4] = in[4 * f + 2];
            frame[5] = in[4 * f + 3];
        }
        at = (at + kBlock) % (static_cast<std::size_t>(kSong) - kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_PlainFeedCopy);

constexpr int kTracks = 32;
constexpr std::size_t kClipFrames = 3 * 24000 + 17;  // a little over three beats at 120 BPM

std::vector<float> clip(int track) {
    std::vector<float> v(kClipFrames * 2);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i + track * 31) % 977) / 977.0f - 0.5f;
    return v;
}

void BM_LiveLauncher32Clips(benchmark::State& state) {
    LiveLauncher launcher(kRate, 120.0, 4.0, std::vector<double>(kTracks, 0.0));
    for (int t = 0; t < kTracks; ++t) {
        const auto c = clip(t);
        launcher.add_clip(t, c.data(), kClipFrames, 3.0, true, true);  // read by beat: interpolated
    }
    auto player = std::make_shared<LivePlayer>(std::shared_ptr<LiveLauncher>(&launcher, [](LiveLauncher*) {}));
    for (int t = 0; t < kTracks; ++t) launcher.request(2, t, t, 0.0);
    std::vector<float> out(kBlock * 2);
    for (auto _ : state) {
        launcher.render(out.data(), kBlock, 2, 0, 1, true, nullptr, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_LiveLauncher32Clips);

// Anchor: the same 32 interpolated reads per frame in a plain loop.
void BM_PlainInterpolatedSum(benchmark::State& state) {
    std::vector<std::vector<float>> clips;
    for (int t = 0; t < kTracks; ++t) clips.push_back(clip(t));
    std::vector<float> out(kBlock * 2);
    const double step = static_cast<double>(kClipFrames) / (3.0 * 24000.0);
    double x = 0.0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < kBlock; ++f) {
            if (x + 1e-6 >= static_cast<double>(kClipFrames)) x -= static_cast<double>(kClipFrames);
            const auto i = static_cast<std::size_t>(std::floor(x));
            const std::size_t j = std::min(i + 1, kClipFrames - 1);
            const auto frac = static_cast<float>(x - static_cast<double>(i));
            float l = 0.0f, r = 0.0f;
            for (const auto& a : clips) {
                l += a[2 * i] + (a[2 * j] - a[2 * i]) * frac;
                r += a[2 * i + 1] + (a[2 * j + 1] - a[2 * i + 1]) * frac;
            }
            out[2 * f] += l;
            out[2 * f + 1] += r;
            x += step;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}
BENCHMARK(BM_PlainInterpolatedSum);

}  // namespace

BENCHMARK_MAIN();
