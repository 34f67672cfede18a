#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// Snapshot of the callback statistics for the host.
struct AudioStats {
    double callback_avg_us = 0;
    double callback_max_us = 0;
    std::int64_t xrun_count = 0;
    double buffer_utilization = 0;
    double callback_p95_us = 0;
    double callback_p99_us = 0;
    double callback_p999_us = 0;
    double callback_p9999_us = 0;
    double callback_max_since_reset_us = 0;
    std::uint64_t callback_count = 0;
    std::int64_t deadline_miss_count = 0;
    double budget_us = 0;
    std::int64_t silence_callback_count = 0;
    std::int64_t silence_frame_count = 0;
    std::int64_t graph_lock_window_count = 0;
    std::uint64_t callback_telemetry_count = 0;
    std::uint32_t last_callback_frame_count = 0;  // saturates at 0xFFFFFFFF
    std::int64_t command_queue_depth_watermark = 0;
};

// Device timing of one callback, in seconds of the stream's clock.
struct DeviceTimeInfo {
    double input_buffer_adc_time = 0;
    double current_time = 0;
    double output_buffer_dac_time = 0;
};

struct CallbackTelemetry {
    std::uint64_t seq = 0;
    std::uint64_t steady_time_ns = 0;
    std::uint64_t frame_count = 0;
    double sample_rate = 0;
    double inter_arrival_us = 0;
    double expected_period_us = 0;
    std::uint64_t status_flags = 0;
    bool time_info_valid = false;
    double input_buffer_adc_time = 0;
    double current_time = 0;
    double output_buffer_dac_time = 0;
    bool graph_locked = false;
    std::uint64_t graph_window_seq = 0;
    std::uint64_t operation_id = 0;
};

// Timing statistics of the audio callback: written by the audio thread alone,
// read lock-free by reporters (the histogram and counters are atomics; the
// averages are read as they stand).
class CallbackStats {
public:
    static constexpr size_t kRecent = 1024;
    static constexpr size_t kBuckets = 513;
    static constexpr double kBucketUs = 32.0;

    // Audio thread: one block of `frames` frames took `duration_us`.
    void record(double duration_us, size_t frames, double sample_rate) noexcept;
    // Control thread.
    void reset() noexcept;
    // Fills the timing part of a snapshot for a block budget.
    void fill(AudioStats& out, double budget_us) const;

    double callback_avg_us = 0;
    std::array<double, kRecent> recent_callback_us{};
    size_t recent_index = 0;
    double callback_max_us = 0;
    std::atomic<std::int64_t> xrun_count{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> callback_histogram{};
    double callback_max_since_reset_us = 0;
    std::atomic<std::int64_t> deadline_miss_count{0};
    double last_callback_us = 0;
    std::atomic<std::int64_t> command_queue_depth_watermark{0};
};

// Ring of the last 4096 callback records, published slot by slot with a
// sequence number so that readers detect records overwritten while they copy.
class TelemetryRing {
public:
    static constexpr size_t kSlots = 4096;

    TelemetryRing();
    // Audio thread; returns the record's sequence number.
    std::uint64_t record(std::uint64_t steady_time_ns, size_t frames, double sample_rate,
                         const DeviceTimeInfo* time_info, std::uint64_t status_flags, bool graph_locked,
                         std::uint64_t window_seq, std::uint64_t operation_id) noexcept;
    std::vector<CallbackTelemetry> since(std::uint64_t since_seq) const;
    std::uint64_t count() const { return counter.load(std::memory_order_acquire); }
    // The next record's inter-arrival starts fresh.
    void forget_previous() { previous_ns.store(0, std::memory_order_relaxed); }

    std::atomic<bool> enabled{true};
    std::atomic<std::uint32_t> last_frame_count{0};

private:
    static constexpr size_t kWords = sizeof(CallbackTelemetry) / sizeof(std::uint64_t);
    static_assert(sizeof(CallbackTelemetry) % sizeof(std::uint64_t) == 0);
    // The record is kept as relaxed atomic words: a reader may copy a slot while
    // the callback rewrites it, and then discards the copy by its sequence.
    struct Slot {
        std::atomic<std::uint64_t> seq{0};
        std::array<std::atomic<std::uint64_t>, kWords> words{};
    };
    std::vector<Slot> slots;
    std::atomic<std::uint64_t> counter{0};
    std::atomic<std::uint64_t> previous_ns{0};
};

}  // namespace zendri
