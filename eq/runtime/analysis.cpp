/*
 * Turns blocks of audio into spectra that other threads can copy. begin_chunk and end_chunk fill
 * the staging packet, push moves it into the ring, and drain, on the worker thread, runs it
 * through the Analyzer and publishes the result for read. subscribe records who wants which
 * signals, and reconcile derives from that the wanted mask and whether the thread runs. Each ring
 * index has one writing side, so there may be just one producer and one consumer at a time.
 */
#include "eq/runtime/analysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <system_error>

namespace zendri::eq::analysis {

// The memset stops at level_db because zeros there would read as 0 dB. Both arrays are filled with
// -180 instead.
void clear_spectrum(ZEQ_Spectrum& s) noexcept {
    std::memset(&s, 0, offsetof(ZEQ_Spectrum, level_db));
    s.size = sizeof(ZEQ_Spectrum);
    s.version = 1;
    s.fft_length = kFftLength;
    s.bin_count = kBins;
    for (auto& block : s.level_db) std::fill(std::begin(block), std::end(block), kSilenceDb);
    for (auto& block : s.peak_db) std::fill(std::begin(block), std::end(block), kSilenceDb);
}

Analyzer::Analyzer() noexcept {
    // Dividing by kFftLength, not one less, gives the periodic Hann window. Its values sum to
    // 1024, which the scales in compute rely on.
    for (uint32_t k = 0; k < kFftLength; ++k)
        window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / kFftLength);
    clear_spectrum(spectrum);
}

void Analyzer::restart() noexcept {
    for (auto& h : histories) h.fill(0);
    write_index = 0;
    hop = 0;
    const uint64_t serial = spectrum.serial, restarts = spectrum.restarts;
    clear_spectrum(spectrum);
    spectrum.serial = serial;
    spectrum.restarts = restarts + 1;
}

void Analyzer::reset() noexcept {
    for (auto& h : histories) h.fill(0);
    write_index = 0;
    hop = 0;
    clear_spectrum(spectrum);
    seen = false;
}

// A malformed packet is refused before any state changes, so the next good packet after it counts
// as a gap. Negating the rate test makes NaN fail it too.
bool Analyzer::consume(const Packet& p) noexcept {
    if (p.frames < 1 || p.frames > kPacketFrames || p.channels < 1 || p.channels > 2 || p.sidechain_channels > 2 ||
        !(p.rate >= 44100 && p.rate <= 192000))
        return false;
    // push numbers even the packets it drops, so a full ring shows up here as a skipped sequence.
    // A new generation alone does not restart.
    if (seen && (p.epoch != spectrum.epoch || p.rate != spectrum.sample_rate || p.channels != channels ||
                 p.sidechain_channels != sidechain_channels || p.signals != signals || p.clock != expected_clock ||
                 p.sequence != last_sequence + 1))
        restart();
    seen = true;
    channels = p.channels;
    sidechain_channels = p.sidechain_channels;
    signals = p.signals;
    spectrum.epoch = p.epoch;
    spectrum.sample_rate = p.rate;
    expected_clock = p.clock + p.frames;
    last_sequence = p.sequence;

    bool computed = false;
    for (uint32_t i = 0; i < p.frames; ++i) {
        const uint32_t at = write_index % kFftLength;
        const bool present[6] = {(p.signals & 1) != 0, (p.signals & 1) && p.channels == 2,
                                 (p.signals & 2) != 0, (p.signals & 2) && p.channels == 2,
                                 (p.signals & 4) && p.sidechain_channels >= 1,
                                 (p.signals & 4) && p.sidechain_channels == 2};
        for (uint32_t c = 0; c < 6; ++c) histories[c][at] = present[c] ? p.samples[c][i] : 0.0;
        ++write_index;
        ++hop;
        // The first spectrum comes at frame 2047, when write_index reaches 2048. hop then counts
        // from 0, so the next comes at frame 3071.
        if (write_index > kFftLength - 1 && hop > kHop - 1) {
            hop = 0;
            compute(p);
            spectrum.clock = p.clock + i;
            computed = true;
        }
    }
    // Keeps the position modulo 2048 and the history marked as full while the counter stays small:
    // 4100 becomes 2052.
    if (write_index > 2 * kFftLength - 1) write_index -= kFftLength;
    return computed;
}

// In-place radix-2 FFT, so the length must be a power of two. j is i with its bits reversed: 1, 2,
// 3 give 1024, 512, 1536. Testing i < j swaps each pair once, not back again.
void Analyzer::transform() noexcept {
    const uint32_t n = kFftLength;
    for (uint32_t i = 1, j = 0; i < n; ++i) {
        uint32_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(work[i], work[j]);
    }
    for (uint32_t length = 2; length <= n; length <<= 1) {
        const double angle = -2 * std::numbers::pi / length;
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (uint32_t start = 0; start < n; start += length) {
            std::complex<double> w(1, 0);
            for (uint32_t k = 0; k < length / 2; ++k) {
                const auto u = work[start + k];
                const auto v = work[start + k + length / 2] * w;
                work[start + k] = u + v;
                work[start + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
}

void Analyzer::compute(const Packet& p) noexcept {
    spectrum.available = 0;
    std::array<double, kBins> power;
    // 24 dB per second times 1024 frames per spectrum, which is 0.512 dB at 48 kHz.
    const double decay = 24576.0 / p.rate;
    for (uint32_t s = 0; s < 3; ++s) {
        const uint32_t n = s == 2 ? p.sidechain_channels : p.channels;
        const bool available = (p.signals >> s & 1) && n != 0;
        power.fill(0);
        if (available) {
            spectrum.available |= 1u << s;
            for (uint32_t c = 0; c < n; ++c) {
                const auto& history = histories[s * 2 + c];
                const uint32_t oldest = write_index % kFftLength;
                for (uint32_t k = 0; k < kFftLength; ++k)
                    work[k] = history[(oldest + k) % kFftLength] * window[k];
                transform();
                for (uint32_t j = 0; j < kBins; ++j) {
                    // Under the window a full-scale sine on a bin centre has magnitude 512, and a
                    // constant 1.0 has 1024 in bin 0, so both come out at 0 dB. Dividing by n
                    // averages the power, so two equal channels read like one.
                    const double scale = (j == 0 || j == kBins - 1) ? 1.0 / 1024 : 1.0 / 512;
                    power[j] += scale * scale * std::norm(work[j]) / n;
                }
            }
        }
        for (uint32_t j = 0; j < kBins; ++j) {
            const double level = std::max(10 * std::log10(std::max(power[j], 1e-18)), -180.0);
            spectrum.level_db[s][j] = float(level);
            spectrum.peak_db[s][j] =
                available ? float(std::max(double(spectrum.peak_db[s][j]) - decay, level)) : kSilenceDb;
        }
    }
    spectrum.selector = p.signals;
    spectrum.epoch = p.epoch;
    spectrum.generation = p.generation;
    spectrum.sample_rate = p.rate;
    ++spectrum.serial;
}

Service::Service() = default;

Service::~Service() {
    wanted_.store(0, std::memory_order_release);
    stop_thread();
}

void Service::stop_thread() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void Service::push() noexcept {
    Packet& p = staging_;
    if (p.frames == 0) return;
    p.sequence = ++sequence_;
    const uint32_t write = write_index_.load(std::memory_order_relaxed);
    const uint32_t next = (write + 1) % kRingSlots;
    // Equal indices mean an empty ring, so one slot stays free and 17 slots hold 16 packets. The
    // acquire ensures that drain has finished copying a slot before it is reused.
    if (next == read_index_.load(std::memory_order_acquire)) {
        if (dropped_.load(std::memory_order_relaxed) != UINT64_MAX) dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        ring_[write] = p;
        write_index_.store(next, std::memory_order_release);
    }
    p.frames = 0;
}

uint32_t Service::begin_chunk(uint64_t epoch, uint64_t clock, uint64_t generation, double rate, uint32_t channels,
                              uint32_t sidechain_channels, uint32_t signals, uint32_t frames) noexcept {
    Packet& p = staging_;
    // With 100 frames staged, a chunk of 40 would make 140, so the 100 go out first and the offset
    // is 0. Chunks are not split, so frames must not exceed 128.
    if (p.frames != 0 &&
        (p.epoch != epoch || p.clock + p.frames != clock || p.rate != rate || p.channels != channels ||
         p.sidechain_channels != sidechain_channels || p.signals != signals || p.frames + frames > kPacketFrames))
        push();
    if (p.frames == 0) {
        p.epoch = epoch;
        p.clock = clock;
        p.rate = rate;
        p.channels = channels;
        p.sidechain_channels = sidechain_channels;
        p.signals = signals;
    }
    p.generation = generation;
    return p.frames;
}

void Service::end_chunk(uint32_t frames) noexcept {
    staging_.frames += frames;
    if (staging_.frames == kPacketFrames) push();
}

uint32_t Service::drain() noexcept {
    uint32_t taken = 0;
    for (; taken < 16; ++taken) {
        const uint32_t read = read_index_.load(std::memory_order_relaxed);
        if (read == write_index_.load(std::memory_order_acquire)) break;
        current_ = ring_[read];
        read_index_.store((read + 1) % kRingSlots, std::memory_order_release);
        if (analyzer_.consume(current_)) publish(analyzer_.spectrum);
    }
    return taken;
}

void Service::run(std::stop_token stop) noexcept {
    while (!stop.stop_requested()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

// latest_ holds a slot index above a count of the readers that took it. Only a slot that is
// neither the latest nor pinned may be written; when there is none, this record is skipped.
void Service::publish(const ZEQ_Spectrum& record) noexcept {
    const uint64_t latest = latest_.load(std::memory_order_seq_cst) >> kIndexShift;
    int chosen = -1;
    for (int i = 0; i < 3 && chosen < 0; ++i)
        if (uint64_t(i) != latest && slots_[i].pins.load(std::memory_order_seq_cst) == 0) chosen = i;
    if (chosen < 0) return;
    slots_[chosen].record = record;
    slots_[chosen].record.dropped = dropped();
    const uint64_t old = latest_.exchange(uint64_t(chosen) << kIndexShift, std::memory_order_seq_cst);
    const uint64_t old_index = old >> kIndexShift;
    // Moves the reader count to the slot being retired. A reader subtracts itself when done,
    // perhaps before this: with two readers and one done, pins has wrapped to minus one, and
    // adding 2 leaves 1, so the slot stays busy. Index 3 means nothing was published yet, and
    // those readers pinned no slot.
    if (old_index < 3) slots_[old_index].pins.fetch_add(old & kCountMask, std::memory_order_seq_cst);
}

bool Service::pin_latest(ZEQ_Spectrum& out) noexcept {
    // One atomic step both learns the index and registers the reader, so the slot cannot be reused
    // in between.
    const uint64_t old = latest_.fetch_add(1, std::memory_order_seq_cst);
    const uint64_t index = old >> kIndexShift;
    if (index >= 3) return false;
    out = slots_[index].record;
    slots_[index].pins.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

// Frozen subscribers ask for nothing: live selectors 1 and 4 give mask 5, whatever the frozen ones
// hold. The thread starts before wanted_ is stored, so a failed start leaves the old mask in
// place.
void Service::reconcile() {
    uint32_t mask = 0;
    for (const Entry& e : entries_)
        if (e.owner != 0 && !e.frozen) mask |= e.selector;
    if (mask != 0) {
        if (!thread_.joinable()) {
            try {
                thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
            } catch (const std::system_error&) {
                throw std::runtime_error("thread constructor failed");
            }
        }
        wanted_.store(mask, std::memory_order_release);
    } else {
        wanted_.store(0, std::memory_order_release);
        stop_thread();
    }
}

uint32_t Service::subscribe(uint64_t owner, uint32_t selector, bool freeze) {
    if (owner == 0 || selector > 7) return ZEQ_STATUS_INVALID;
    Entry* entry = nullptr;
    for (Entry& e : entries_)
        if (e.owner == owner) entry = &e;
    if (!entry) {
        if (selector == 0) return ZEQ_STATUS_APPLIED;
        for (Entry& e : entries_)
            if (!entry && e.owner == 0) entry = &e;
        if (!entry) return ZEQ_STATUS_CAPACITY;
    }
    const Entry before = *entry;
    if (selector != 0) {
        // Freezing an entry that is already frozen keeps its old snapshot, even under a new
        // selector.
        if (entry->owner == 0 || !freeze || !entry->frozen) {
            entry->has_snapshot = false;
            if (freeze) entry->has_snapshot = pin_latest(entry->snapshot);
        }
        entry->owner = owner;
        entry->selector = selector;
        entry->frozen = freeze;
    } else {
        *entry = Entry{};
    }
    try {
        reconcile();
    } catch (...) {
        *entry = before;
        throw;
    }
    return ZEQ_STATUS_APPLIED;
}

uint32_t Service::read(uint64_t owner, ZEQ_Spectrum& out) noexcept {
    const Entry* entry = nullptr;
    for (const Entry& e : entries_)
        if (owner != 0 && e.owner == owner) entry = &e;
    if (!entry) return ZEQ_STATUS_UNAVAILABLE;
    if (entry->frozen) {
        if (!entry->has_snapshot) return ZEQ_STATUS_UNAVAILABLE;
        out = entry->snapshot;
    } else if (!pin_latest(out)) {
        return ZEQ_STATUS_UNAVAILABLE;
    }
    // A reset publishes a record with serial 0, which hides the spectra from before it. out has
    // been overwritten by this point even though the call reports unavailable.
    if (out.serial == 0) return ZEQ_STATUS_UNAVAILABLE;
    out.selector = entry->selector;
    out.available = entry->selector & out.available;
    out.frozen = entry->frozen ? 1 : 0;
    out.dropped = dropped();
    return ZEQ_STATUS_APPLIED;
}

// The audio side must be at rest, because this writes staging_ and sequence_, which it otherwise
// owns. Joining the thread first gives this call the analyzer and the read index; reconcile starts
// it again if a live subscriber remains.
void Service::reset_quiescent() {
    wanted_.store(0, std::memory_order_release);
    stop_thread();
    read_index_.store(write_index_.load(std::memory_order_acquire), std::memory_order_release);
    staging_ = Packet{};
    sequence_ = 0;
    dropped_.store(0, std::memory_order_relaxed);
    analyzer_.reset();
    publish(analyzer_.spectrum);
    for (Entry& e : entries_) e.has_snapshot = false;
    reconcile();
}

}  // namespace zendri::eq::analysis
