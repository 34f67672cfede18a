// The audio thread's share of recording and of the device outputs, each
// beside a plain copy of the same samples as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/media/audio_ring_buffer.h"
#include "engine/timeline/device_output_tap.h"
#include "engine/media/device_outputs.h"

namespace {

// Times two audio-thread paths in passes of 256 frames, each followed by a hand-written loop over
// buffers of the same size that serves as its baseline. Buffers and objects are built before the
// timed loop, so allocation stays out of the figures. Every benchmark counts frames rather than
// samples as items, so a path and its baseline compare directly by items per second.
constexpr std::size_t kFrames = 256;
constexpr int kDeviceChannels = 8;

// Two channels out of an 8-channel device block into a ring, drained each time.
void BM_RingWriteSelectedChannels(benchmark::State& state) {
    zendri::AudioRingBuffer ring(1 << 16);
    std::vector<float> device(kFrames * kDeviceChannels, 0.25f), out(2 * kFrames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.write_selected_channels(device.data(), kFrames, kDeviceChannels, 2, 2));
        // Draining inside the timed loop keeps the 512 samples of each pass from piling up in the
        // ring, so the read is part of the measured cost.
        ring.read(out.data(), out.size());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_RingWriteSelectedChannels);

void BM_ReferenceStridedCopy(benchmark::State& state) {
    std::vector<float> device(kFrames * kDeviceChannels, 0.25f), out(2 * kFrames);
    for (auto _ : state) {
        for (std::size_t f = 0; f < kFrames; ++f) {
            // Picks channels 2 and 3 of each interleaved frame: frame 1 reads device[10] and
            // device[11] into out[2] and out[3].
            out[2 * f] = device[f * kDeviceChannels + 2];
            out[2 * f + 1] = device[f * kDeviceChannels + 3];
        }
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat memory as read here, so the stores to out cannot be dropped as
        // unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReferenceStridedCopy);

// A routed bus block: taken, delayed by 1000 frames, added to one pair, metered.
void BM_TapAlignedIntoDevice(benchmark::State& state) {
    zendri::DeviceOutputTap tap;
    // Done once, outside the timing; 16384 is also the frame length of the baseline's ring.
    tap.prepare_alignment(16384);
    tap.output_pair = 1;
    zendri::DeviceOutputs outs;
    std::vector<float> block(2 * kFrames, 0.5f), device(kFrames * kDeviceChannels);
    for (auto _ : state) {
        tap.fill = 0;
        tap.take(block.data(), kFrames);
        outs.begin(device.data(), kFrames, kDeviceChannels);
        outs.add(device.data(), kFrames, kDeviceChannels, tap.aligned(kFrames, 1000), 1, -1);
        outs.end(device.data(), kFrames, kDeviceChannels);
        benchmark::DoNotOptimize(device.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_TapAlignedIntoDevice);

void BM_ReferenceCopiesOfTheSameBlock(benchmark::State& state) {
    std::vector<float> block(2 * kFrames, 0.5f), ring(2 * 16384), device(kFrames * kDeviceChannels);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + 2 * at, block.data(), block.size() * sizeof(float));
        // 16384 is 64 blocks of 256, so the position wraps exactly on a block edge and the memcpy
        // never runs past the end.
        at = (at + kFrames) % 16384;
        // Clearing first matters because the loop below adds: without it the two channels would
        // grow by 0.5 every pass.
        std::memset(device.data(), 0, device.size() * sizeof(float));
        for (std::size_t f = 0; f < kFrames; ++f) {
            device[f * kDeviceChannels + 2] += block[2 * f];
            device[f * kDeviceChannels + 3] += block[2 * f + 1];
        }
        benchmark::DoNotOptimize(device.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReferenceCopiesOfTheSameBlock);

}  // namespace
