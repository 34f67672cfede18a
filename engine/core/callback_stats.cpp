/*
 * Gathers timing figures about audio blocks and keeps a ring of detailed records, one per block.
 * CallbackStats::record() folds each duration into a moving average, a recent maximum, a histogram
 * and a deadline count, and fill() later turns the histogram into percentiles.
 * TelemetryRing::record() writes one slot under a sequence number, and since() copies out the
 * slots whose number stays the same during the copy. Both record() functions rely on a single
 * writing thread, because they update plain fields or load and store atomics in separate steps.
 */
#include "engine/core/callback_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zendri {

void CallbackStats::record(double duration_us, size_t frames, double sample_rate) noexcept {
    // Starts from 0, so it reads low until many blocks have passed: one block of 100 µs after a
    // reset gives about 0.1.
    callback_avg_us += (duration_us - callback_avg_us) / 1024.0;
    // The ring's maximum, rescanned only when the entry that leaves was it.
    const double leaving = recent_callback_us[recent_index];
    // Stored before the maximum is settled, so that a rescan sees this block and no longer the one
    // that leaves.
    recent_callback_us[recent_index] = duration_us;
    recent_index = (recent_index + 1) % kRecent;
    if (duration_us >= callback_max_us)
        callback_max_us = duration_us;
    else if (leaving >= callback_max_us)
        callback_max_us = *std::max_element(recent_callback_us.begin(), recent_callback_us.end());
    // The factor is 1 / kBucketUs and must change with it: 100 µs gives 3.125, hence bucket 3.
    double bucket = std::floor(duration_us * 0.03125);
    // Written as a negation so that NaN, which fails every comparison, also ends in bucket 0.
    if (!(bucket >= 0.0)) bucket = 0.0;  // a clock that stepped back counts as 0
    // Compared as a double before the cast, because converting a value too large for size_t is
    // undefined.
    const size_t index = bucket >= static_cast<double>(kBuckets - 1) ? kBuckets - 1 : static_cast<size_t>(bucket);
    callback_histogram[index].fetch_add(1, std::memory_order_relaxed);
    if (duration_us > callback_max_since_reset_us) callback_max_since_reset_us = duration_us;
    if (sample_rate > 0.0) {
        const double budget = static_cast<double>(frames) / sample_rate * 1000000.0;
        if (duration_us > budget) deadline_miss_count.fetch_add(1, std::memory_order_relaxed);
    }
    last_callback_us = duration_us;
}

void CallbackStats::reset() noexcept {
    callback_avg_us = 0;
    // Emptied together with the maximum: a slow block left here could return as callback_max_us at
    // a later rescan.
    recent_callback_us.fill(0.0);
    recent_index = 0;
    callback_max_us = 0;
    xrun_count.store(0);
    for (auto& b : callback_histogram) b.store(0, std::memory_order_relaxed);
    callback_max_since_reset_us = 0;
    deadline_miss_count.store(0);
    command_queue_depth_watermark.store(0);
}

void CallbackStats::fill(AudioStats& out, double budget_us) const {
    out.callback_avg_us = callback_avg_us;
    out.callback_max_us = callback_max_us;
    out.xrun_count = xrun_count.load(std::memory_order_relaxed);
    out.budget_us = budget_us;
    out.buffer_utilization = budget_us > 0.0 ? callback_avg_us / budget_us : 0.0;
    out.callback_max_since_reset_us = callback_max_since_reset_us;
    out.deadline_miss_count = deadline_miss_count.load(std::memory_order_relaxed);
    out.last_callback_frame_count = 0;
    out.command_queue_depth_watermark = command_queue_depth_watermark.load(std::memory_order_relaxed);

    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    // Copied once, so the total and all four percentiles rest on the same counts even if record()
    // adds blocks meanwhile.
    for (size_t i = 0; i < kBuckets; ++i) total += counts[i] = callback_histogram[i].load(std::memory_order_relaxed);
    out.callback_count = total;
    const double shares[4] = {0.95, 0.99, 0.999, 0.9999};
    double* targets[4] = {&out.callback_p95_us, &out.callback_p99_us, &out.callback_p999_us, &out.callback_p9999_us};
    for (int k = 0; k < 4; ++k) {
        *targets[k] = 0.0;
        if (total == 0) continue;
        // The rank of the wanted block, rounded up: of 10 blocks, 95% is 9.5, so the tenth
        // slowest-sorted block decides.
        const auto target = std::max<std::uint64_t>(
            static_cast<std::uint64_t>(std::ceil(static_cast<double>(total) * shares[k])), 1);
        std::uint64_t sum = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            sum += counts[i];
            if (sum >= target) {
                *targets[k] = i == kBuckets - 1 ? callback_max_since_reset_us : static_cast<double>(i + 1) * kBucketUs;
                break;
            }
        }
    }
}

TelemetryRing::TelemetryRing() : slots(kSlots) {}

std::uint64_t TelemetryRing::record(std::uint64_t steady_time_ns, size_t frames, double sample_rate,
                                    const DeviceTimeInfo* time_info, std::uint64_t status_flags, bool graph_locked,
                                    std::uint64_t window_seq, std::uint64_t operation_id) noexcept {
    // Numbers start at 1, which leaves 0 free to mark a slot that is empty or being rewritten.
    const std::uint64_t seq = counter.load(std::memory_order_relaxed) + 1;
    CallbackTelemetry rec{};
    rec.seq = seq;
    rec.steady_time_ns = steady_time_ns;
    rec.frame_count = frames;
    rec.sample_rate = sample_rate;
    const std::uint64_t previous = previous_ns.load(std::memory_order_relaxed);
    // Without the order test, a clock that stepped back would wrap the unsigned difference to a
    // huge interval.
    rec.inter_arrival_us =
        previous != 0 && steady_time_ns > previous ? static_cast<double>(steady_time_ns - previous) / 1000.0 : 0.0;
    previous_ns.store(steady_time_ns, std::memory_order_relaxed);
    rec.expected_period_us = sample_rate > 0.0 ? static_cast<double>(frames) / sample_rate * 1000000.0 : 0.0;
    rec.status_flags = status_flags;
    rec.time_info_valid = time_info != nullptr;
    if (time_info) {
        rec.input_buffer_adc_time = time_info->input_buffer_adc_time;
        rec.current_time = time_info->current_time;
        rec.output_buffer_dac_time = time_info->output_buffer_dac_time;
    }
    rec.graph_locked = graph_locked;
    rec.graph_window_seq = graph_locked ? window_seq : 0;
    rec.operation_id = graph_locked ? operation_id : 0;
    last_frame_count.store(frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(frames),
                           std::memory_order_relaxed);

    // The mask stands for a modulo and needs kSlots to be a power of two: record 5000 goes to slot
    // 904.
    Slot& slot = slots[seq & (kSlots - 1)];
    slot.seq.store(0, std::memory_order_release);
    // Keeps the word stores below from being seen ahead of the 0, which would let a reader accept
    // a mixed record.
    std::atomic_thread_fence(std::memory_order_release);
    std::uint64_t words[kWords];
    std::memcpy(words, &rec, sizeof rec);
    for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
    slot.seq.store(seq, std::memory_order_release);
    // Advanced last, so a reader that sees the new count also finds the slot filled.
    counter.store(seq, std::memory_order_release);
    return seq;
}

std::vector<CallbackTelemetry> TelemetryRing::since(std::uint64_t since_seq) const {
    std::vector<CallbackTelemetry> out;
    const std::uint64_t last = counter.load(std::memory_order_acquire);
    // The oldest record the ring can still hold: with 5000 written, 5000 - 4095 = 905.
    std::uint64_t first = last > kSlots ? last - (kSlots - 1) : 1;
    first = std::max(first, since_seq + 1);
    for (std::uint64_t seq = first; seq <= last; ++seq) {
        const Slot& slot = slots[seq & (kSlots - 1)];
        if (slot.seq.load(std::memory_order_acquire) != seq) continue;
        std::uint64_t words[kWords];
        for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // The second look catches a rewrite that began during the copy; such records are left out,
        // so the result can have gaps.
        if (slot.seq.load(std::memory_order_relaxed) != seq) continue;
        CallbackTelemetry rec;
        std::memcpy(&rec, words, sizeof rec);
        out.push_back(rec);
    }
    return out;
}

}  // namespace zendri
