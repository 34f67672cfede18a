// One instance of a native stereo effect runtime (the limiter) inside a
// plug-in node: the library opened by path and checked, one instance for the
// device's UUID, sample-accurate parameter events through a lock-free ring,
// the dry signal delayed by the effect's latency, and ticketed snapshots and
// restores that the effect settles on the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control/native_effect_abi.h"
#include "engine/graph/mpsc_ring.h"

namespace zendri {

class NativeEffectRuntime {
public:
    static constexpr std::uint32_t kRingSlots = 1024;
    static constexpr std::uint32_t kParameters = 6;
    static constexpr std::uint32_t kMaxFrames = 4096;
    static constexpr std::uint32_t kMaxStateBytes = 65536;

    NativeEffectRuntime();
    ~NativeEffectRuntime();
    NativeEffectRuntime(const NativeEffectRuntime&) = delete;
    NativeEffectRuntime& operator=(const NativeEffectRuntime&) = delete;

    bool load(const std::string& path, const std::string& capability_id, const std::string& instance_uuid);
    bool activate(double sample_rate, std::uint32_t max_frames);
    void deactivate();
    void reset();

    // Any thread.
    bool set_parameter(std::uint32_t id, double normalized, std::uint32_t frame, bool automation);
    // Audio thread (or the control thread while no block runs).
    bool process(float* interleaved, std::uint32_t frames);
    bool flush();
    // The dry copy, `latency` frames late: the latency the node compensates
    // for now, which may have moved since activation (a look-ahead the
    // automation changed), up to the engine's latency limit.
    void delay_dry(const float* input, float* dry, std::uint32_t frames, std::uint32_t latency);

    const ZL_Parameter* parameter_info(std::int32_t index) const;
    double parameter(std::uint32_t id) const;
    double to_plain(std::uint32_t id, double normalized) const;
    double to_normalized(std::uint32_t id, double plain) const;
    std::string display(std::uint32_t id, double normalized) const;

    std::vector<std::uint8_t> state(bool pump);
    bool restore(const std::vector<std::uint8_t>& bytes);
    void refresh();
    std::string diagnostics();

    bool loaded() const { return instance_ != nullptr; }
    bool active() const { return active_ != 0; }
    bool has_editor() const { return editor_capability_ != 0; }
    std::uint32_t latency() const { return latency_.load(std::memory_order_acquire); }
    std::uint32_t tail() const { return tail_.load(std::memory_order_acquire); }
    const std::string& error() const { return error_; }
    const std::string& display_name() const { return display_name_; }
    const std::string& library_path() const { return path_; }
    void* instance() const { return instance_; }
    std::uint64_t write_index() const { return ring_.claimed(); }
    std::uint64_t delivered_index() const { return delivered_index_.load(std::memory_order_acquire); }
    std::uint64_t failures() const { return failures_.load(std::memory_order_acquire); }
    bool changes_pending() const { return delivered_index() != write_index(); }
    // Whether the next change would be refused until a block takes the ring.
    bool ring_full() const { return ring_.full(); }

private:

    bool read_back();
    // False while the request kept from a save that gave up has no answer by
    // `deadline`; `pump` runs one empty block of the active runtime for it.
    // A request a save still waits for is that save's, never taken here.
    bool take_kept_request(bool pump, std::chrono::steady_clock::time_point deadline);
    // The same, once, with `request_mutex_` held: false while unanswered.
    bool take_kept_locked();
    const ZL_Parameter* find(std::uint32_t id, std::size_t& index) const;
    bool all_delivered() const { return delivered_index() == write_index(); }

    MpscRing<ZL_Event, kRingSlots> ring_;
    std::unique_ptr<std::array<ZL_Event, kRingSlots>> staged_;
    std::atomic<std::uint64_t> delivered_index_{0}, failures_{0};
    std::array<ZL_Parameter, kParameters> catalogue_{};
    std::array<std::atomic<double>, kParameters> values_{};
    std::uint32_t visible_ = 0;
    void* library_ = nullptr;
    ZL_RuntimeApi api_{};
    ZL_HostCapability host_{};
    void* instance_ = nullptr;
    std::uint8_t active_ = 0, editor_capability_ = 0;
    double rate_ = 0.0;
    std::uint32_t frames_ = 0;
    std::atomic<std::uint32_t> latency_{0}, tail_{0};
    std::uint64_t last_reported_ = 0;
    // The runtime answers one snapshot request at a time, and saves,
    // restores and reactivations come from more than one control thread (a
    // render's pass restart beside the UI's save). Control threads only: a
    // block answers the request through the runtime's own lock-free path
    // and takes neither. One save asks at a time, holding `save_mutex_`
    // while it waits for the block; `request_mutex_` is held only for the
    // request's bookkeeping and the calls that ask, take or restore, never
    // across a wait, so that a restart on the thread that runs the blocks is never
    // held up by a save waiting for those blocks. Order: save, request.
    std::mutex save_mutex_, request_mutex_;
    // The request out (0: none), and whether the save that asked gave up on
    // it: only a given-up request is another's to take.
    std::uint64_t ticket_ = 0;
    bool ticket_kept_ = false;
    std::vector<float> left_, right_;
    // Stereo frames, as many as a latency at the limit needs with the frame
    // being written: sized once, so that a new latency never reallocates.
    std::vector<float> dry_line_;
    std::size_t dry_position_ = 0;
    void clear_dry_line();
    std::string error_, display_name_, path_;
};

}  // namespace zendri
