#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "engine/graph/audio_node.h"
#include "engine/timeline/node_event_queue.h"
#include "engine/timeline/scheduled_event.h"

namespace zendri {

// Per-track sampler space settings (reverb and chorus), copied whole.
struct SpaceParams {
    bool reverb_send = false;
    float reverb_level = 0.0f;
    float reverb_room = 0.0f;
    float reverb_damp = 0.0f;
    float reverb_width = 0.0f;
    bool chorus_enabled = false;
    float chorus_level = 0.0f;
    float chorus_depth_ms = 0.0f;
    float chorus_rate_hz = 0.0f;
    std::int32_t chorus_voices = 0;
};

// An SFZ instrument as a graph source. Until the sampler library is wired in
// the node holds no instrument and renders silence; it keeps the event queue,
// the requests and the fields the engine uses, so callers behave as they will.
class SfizzNode : public AudioNode {
public:
    static constexpr int kEventQueueSize = 512;

    SfizzNode();
    ~SfizzNode() override;

    void prepare(size_t max_block_frames, double sample_rate);
    bool load_sfz(const std::string& path);
    void set_space(const SpaceParams& params) { space = params; }
    void set_gain(float value) { gain = value; }
    void swap_prepared_bank(SfizzNode& prepared);
    // Real-time safe; events beyond 512 in one block are dropped.
    void handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool flag);
    void end_song_notes() { end_song_notes_requested.store(1, std::memory_order_release); }
    void reset_space() { reset_space_requested.store(1, std::memory_order_release); }
    void all_sound_off() { sound_off_requested.store(1, std::memory_order_release); }
    void all_sound_off_faded() { sound_off_requested.store(1, std::memory_order_release); }

    void process(AudioBuffer& buffer, size_t frames) override;
    bool can_go_idle() const override { return true; }
    void going_idle() override { all_sound_off(); }
    void back_in_plan() override {}
    SleepCell* sleep_cell() override { return &sleep; }

    std::uint8_t has_instrument = 0;
    std::string instrument_path;
    float gain = 1.0f;
    // Offline renders decode the whole bank before their first block.
    std::uint8_t offline_whole_bank = 0;
    std::uint8_t previous_generation_sounding = 0;
    SpaceParams space;
    size_t prepared_frames = 0;
    double sample_rate = 44100.0;

    std::atomic<std::uint8_t> end_song_notes_requested{0};
    std::atomic<std::uint8_t> reset_space_requested{0};
    std::atomic<std::uint8_t> sound_off_requested{0};
    std::atomic<std::uint64_t> events_received{0};
    NodeEventQueue<kEventQueueSize> events;

private:
    SleepCell sleep;
};

}  // namespace zendri
