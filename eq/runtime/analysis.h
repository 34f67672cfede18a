// The EQ's spectrum analyser: the audio thread hands 128-frame packets of its
// input, output and sidechain into a lock-free ring; one analysis thread per
// instance keeps 2048-sample histories, takes a Hann-windowed FFT every 1024
// samples and publishes levels and decaying peaks through a three-slot
// publication that readers copy without blocking anyone.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <thread>

#include "eq/runtime/records.h"

namespace zendri::eq::analysis {

inline constexpr uint32_t kPacketFrames = 128;
inline constexpr uint32_t kRingSlots = 17;
inline constexpr uint32_t kFftLength = 2048;
inline constexpr uint32_t kBins = 1025;
inline constexpr uint32_t kHop = 1024;
inline constexpr uint32_t kSubscribers = 8;
inline constexpr float kSilenceDb = -180.0f;

struct Packet {
    uint64_t epoch = 0;
    uint64_t clock = 0;
    uint64_t generation = 0;
    uint64_t sequence = 0;
    double rate = 0;
    uint32_t frames = 0;
    uint32_t channels = 0;
    uint32_t sidechain_channels = 0;
    uint32_t signals = 0;
    // input L/R, output L/R, sidechain L/R
    std::array<std::array<double, kPacketFrames>, 6> samples{};
};

// A spectrum record in its cleared state: header constants, levels at -180.
void clear_spectrum(ZEQ_Spectrum& s) noexcept;

struct Analyzer {
    std::array<std::array<double, kFftLength>, 6> histories{};
    std::array<double, kFftLength> window{};
    std::array<std::complex<double>, kFftLength> work{};
    ZEQ_Spectrum spectrum{};
    uint64_t expected_clock = 0;
    uint64_t last_sequence = 0;
    uint32_t write_index = 0;
    uint32_t hop = 0;
    uint32_t channels = 0, sidechain_channels = 0, signals = 0;
    bool seen = false;

    Analyzer() noexcept;
    bool consume(const Packet& packet) noexcept;
    void compute(const Packet& packet) noexcept;  // the spectrum step
    void transform() noexcept;
    // Clears the histories and the record as a restart does, keeping the
    // serial and restart count but zeroing both: a reset is a new beginning
    // for readers, not a discontinuity.
    void reset() noexcept;

private:
    void restart() noexcept;
};

// The audio side's half of the hand-over: the processor collects chunks into
// `staging` and passes full (or final) packets on with `push`.
class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Control side (serialised by the instance).
    uint32_t subscribe(uint64_t owner, uint32_t selector, bool freeze);
    uint32_t read(uint64_t owner, ZEQ_Spectrum& out) noexcept;
    void reset_quiescent();

    // Audio side. Chunks of a block are collected into whole packets: a
    // chunk that does not continue the staging packet (another epoch, clock,
    // signal set or layout) or does not fit in it first hands the packet
    // over, so a run of 1-frame chunks still travels as 128-frame packets.
    // begin_chunk returns the frame offset in staging() where the chunk's
    // samples go; end_chunk counts them and hands over a full packet.
    uint32_t wanted() const noexcept { return wanted_.load(std::memory_order_acquire); }
    Packet& staging() noexcept { return staging_; }
    uint32_t begin_chunk(uint64_t epoch, uint64_t clock, uint64_t generation, double rate, uint32_t channels,
                         uint32_t sidechain_channels, uint32_t signals, uint32_t frames) noexcept;
    void end_chunk(uint32_t frames) noexcept;
    // Numbers and hands over the staging packet (counted as dropped when the
    // ring is full) and empties it.
    void push() noexcept;
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Packets waiting for the analysis thread.
    uint32_t queued() const noexcept {
        return (write_index_.load(std::memory_order_acquire) + kRingSlots - read_index_.load(std::memory_order_acquire)) %
               kRingSlots;
    }

    // The analysis thread's work, callable directly by tests: takes up to 16
    // packets and publishes what they produce. Returns the packets taken.
    uint32_t drain() noexcept;
    bool running() const noexcept { return thread_.joinable(); }

private:
    struct Entry {
        uint64_t owner = 0;
        uint32_t selector = 0;
        bool frozen = false;
        bool has_snapshot = false;
        ZEQ_Spectrum snapshot{};
    };
    struct Slot {
        std::atomic<uint64_t> pins{0};
        ZEQ_Spectrum record{};
    };
    static constexpr uint64_t kIndexShift = 56;
    static constexpr uint64_t kCountMask = (uint64_t(1) << kIndexShift) - 1;

    void reconcile();
    void stop_thread() noexcept;
    void run(std::stop_token stop) noexcept;
    void publish(const ZEQ_Spectrum& record) noexcept;
    bool pin_latest(ZEQ_Spectrum& out) noexcept;

    std::array<Packet, kRingSlots> ring_{};
    std::atomic<uint32_t> write_index_{0};
    std::atomic<uint32_t> read_index_{0};
    Packet staging_{};
    std::atomic<uint32_t> wanted_{0};
    std::atomic<uint64_t> dropped_{0};
    uint64_t sequence_ = 0;
    Analyzer analyzer_;
    Packet current_{};
    std::array<Slot, 3> slots_{};
    std::atomic<uint64_t> latest_{uint64_t(3) << kIndexShift};
    std::array<Entry, kSubscribers> entries_{};
    std::jthread thread_;
};

}  // namespace zendri::eq::analysis
