// One instance of the synth runtime library inside a plug-in node: the
// library opened by path and checked, one runtime instance, and a lock-free
// multi-producer event ring that carries timeline events, live MIDI,
// parameter changes and note releases from any thread to the audio thread,
// which runs one runtime block per engine block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control/native_transport.h"
#include "engine/graph/mpsc_ring.h"
#include "engine/midi/midi_input.h"
#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/transport.h"
#include "synth/runtime/runtime_api.h"

namespace zendri {

class NativeEditorChannel;

class NativeRuntime {
public:
    static constexpr std::uint32_t kRingSlots = 1024;
    static constexpr std::uint32_t kMaxStaged = 1024;
    static constexpr std::uint32_t kLiveSources = 128;
    static constexpr std::uint32_t kStreams = 2;
    static constexpr std::uint32_t kParameters = 78;
    static constexpr std::uint32_t kVoices = 64;
    static constexpr std::uint32_t kRawMidi = 0xFFFFFFFFu;  // staging form of raw MIDI in the ring
    static constexpr std::uint32_t kLastFrame = 0xFFFFFFFFu;  // a release placed at the block's last frame
    static constexpr std::uint64_t kStream0Key = 0xFFFFFFFFFFFFFFFFull;
    static constexpr std::uint64_t kStream1Key = 0xFFFFFFFFFFFFFFFEull;
    static constexpr std::uint32_t kStateBytes = 65536;
    static constexpr std::uint32_t kStatePatch = 1, kStateDevice = 2;

    NativeRuntime();
    ~NativeRuntime();
    NativeRuntime(const NativeRuntime&) = delete;
    NativeRuntime& operator=(const NativeRuntime&) = delete;

    // Control thread.
    bool load(const std::string& path, const std::string& capability_id, const std::string& instance_uuid);
    bool activate(double sample_rate, std::uint32_t max_frames);
    void deactivate();
    void refresh();
    void set_offline(bool offline);
    std::string diagnostics();
    bool flush();

    // Any thread: lock-free, never blocks.
    bool enqueue(const ZS_Event& event, bool live);
    bool enqueue(const ScheduledEvent& event, std::uint64_t offset, bool live);
    bool enqueue_midi(const MidiInEvent& event, std::uint64_t offset);
    void release_source(std::uint64_t source_key);
    void reject();

    // Audio thread.
    bool monitor_active(bool active);
    void process(float* output, std::uint32_t frames, const HostTransportBlock* transport, bool silent);

    // Parameters, state and voices (control thread).
    const ZS_ParameterInfo* parameters(std::uint32_t& count) const;
    double parameter(std::uint32_t id) const;
    double to_normalized(std::uint32_t id, double plain) const;
    double to_plain(std::uint32_t id, double normalized) const;
    std::string display(std::uint32_t id, double normalized) const;
    bool set_parameter(std::uint32_t id, std::uint32_t offset, double normalized);
    std::vector<std::uint8_t> state(bool pump, std::uint32_t kind);
    bool restore(const std::vector<std::uint8_t>& bytes);
    std::vector<ZS_RuntimeVoice> voices() const;

    // Editor channel (replaced only under the graph lock).
    void install_editor(std::unique_ptr<NativeEditorChannel> channel);
    NativeEditorChannel* editor() const { return editor_.get(); }

    bool loaded() const { return instance_ != nullptr; }
    bool active() const { return active_ != 0; }
    const std::string& error() const { return error_; }
    const std::string& display_name() const { return display_name_; }
    const std::string& library_path() const { return path_; }
    const ZS_RuntimeApi* api() const { return api_; }
    ZS_Runtime* instance() const { return instance_; }
    std::uint32_t tail_frames() const { return tail_frames_.load(std::memory_order_acquire); }
    std::uint32_t max_frames() const { return config_.max_frames; }
    double sample_rate() const { return config_.sample_rate; }

    // Published words the control side and leases read.
    std::uint64_t write_index() const { return ring_.claimed(); }
    std::uint64_t delivered_index() const { return delivered_index_.load(std::memory_order_acquire); }
    std::uint64_t failures() const { return own_failures() + live_failures_.load(std::memory_order_acquire); }
    // Those of the song and the block alone: live input counts its own, as
    // another thread may refuse it while a render plays the runtime.
    std::uint64_t own_failures() const { return failure_count_.load(std::memory_order_acquire); }
    std::uint64_t accepted_generation() const { return accepted_generation_.load(std::memory_order_acquire); }
    std::uint64_t parameter_changes() const { return parameter_changes_.load(std::memory_order_acquire); }
    std::uint32_t render_activity() const { return render_activity_.load(std::memory_order_acquire); }
    std::uint64_t pattern_revision() const { return pattern_revision_.load(std::memory_order_acquire); }
    bool live_release_pending() const { return live_release_pending_.load(std::memory_order_acquire) != 0; }
    bool changes_pending() const { return delivered_index() != write_index(); }
    // Whether the next event would be refused until a block takes the ring.
    bool ring_full() const { return ring_.full(); }

private:
    struct Queued {
        ZS_Event event{};
        std::uint64_t epoch = 0;
        std::uint64_t live_release = 0;
        std::uint8_t live = 0;
    };

    void count_failure(bool reset, bool live = false);
    std::int32_t stream_for(std::uint64_t key, std::uint32_t group, std::uint32_t protocol);
    bool stage(const ZS_Event& event);
    void track_live_source(std::uint64_t key);
    void forget_live_source(std::uint64_t key);
    void refresh_parameters();
    void clear_queue_state();
    bool take_snapshot(bool pump, std::uint32_t kind, std::vector<std::uint8_t>& out, std::uint64_t& length);
    const ZS_ParameterInfo* find_parameter(std::uint32_t id, std::size_t& index) const;

    std::unique_ptr<NativeEditorChannel> editor_;
    std::string path_;
    MpscRing<Queued, kRingSlots> ring_;
    std::unique_ptr<std::array<ZS_Event, kMaxStaged>> staged_;
    std::unique_ptr<std::array<ZS_RawMidi, kMaxStaged>> raw_;
    std::uint32_t staged_count_ = 0, raw_count_ = 0;
    const ZS_RuntimeStreamApi* stream_api_ = nullptr;
    std::array<std::uint8_t, kStreams> stream_used_{};
    std::array<std::uint64_t, kLiveSources> live_sources_{};
    std::uint32_t live_source_count_ = 0;
    std::uint8_t monitoring_ = 0;
    std::atomic<std::uint8_t> live_release_pending_{0};
    std::atomic<std::uint64_t> live_release_epoch_{0};
    std::atomic<std::uint64_t> delivered_index_{0};
    std::atomic<std::uint64_t> reset_epoch_{0};
    std::atomic<std::uint8_t> reset_requested_{0};
    // A reset live input asked for: a render playing the runtime hears no
    // live input, so that reset waits until it is over (whose switch back to
    // real time resets the runtime anyway).
    std::atomic<std::uint8_t> live_reset_requested_{0};
    // Written by the control thread while no block runs; read by producers.
    std::atomic<std::uint8_t> offline_{0};
    std::atomic<std::uint8_t> meter_notice_{0};
    std::atomic<std::uint64_t> failure_count_{0}, live_failures_{0};
    std::atomic<std::uint64_t> accepted_generation_{0};
    std::atomic<std::uint32_t> tail_frames_{0};
    std::atomic<std::uint32_t> render_activity_{0};
    std::atomic<std::uint64_t> parameter_changes_{0};
    std::atomic<std::uint64_t> pattern_revision_{0};
    std::array<std::atomic<double>, kParameters> parameter_cache_{};
    std::vector<float> left_, right_;
    void* library_ = nullptr;
    const ZS_RuntimeApi* api_ = nullptr;
    ZS_RuntimeBank* bank_ = nullptr;
    ZS_Runtime* instance_ = nullptr;
    ZS_RuntimeConfig config_{};
    std::uint8_t active_ = 0, previous_silent_ = 0;
    NativeTransport transport_;
    std::string error_, display_name_;
    std::uint64_t last_reported_failures_ = 0;
    // The runtime answers one snapshot request at a time, and saves come
    // from more than one control thread: one save asks and takes at a time,
    // or a second takes the first's answer and leaves its own request to no
    // one. Control threads only; a block answers through the runtime's own
    // lock-free slot and never takes it.
    std::mutex save_mutex_;
    const ZS_ParameterInfo* parameter_table_ = nullptr;
    std::uint32_t parameter_count_ = 0;
};

}  // namespace zendri
