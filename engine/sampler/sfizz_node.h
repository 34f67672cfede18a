#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/sampler/score_space.h"
#include "engine/timeline/node_event_queue.h"
#include "engine/timeline/scheduled_event.h"
#include "sfz/sfz.h"

namespace zendri {

// Reads ZENDRI_SFIZZ_PRELOAD_FRAMES: 0 when unset, empty or invalid (an
// invalid value is reported on standard error).
std::uint32_t sfizz_preload_frames_from_env();

// An SFZ instrument as a graph source: sample-accurate events inside the
// block, note identity, a bank swap whose old bank rings out, a reverb and
// chorus, fades and bulk note endings requested from any thread, and the
// idle-gate protocol that lets a silent node skip its render.
class SfizzNode : public AudioNode {
public:
    static constexpr int kEventQueueSize = 512;
    static constexpr int kSongNoteCapacity = 256;

    // The live controller state that is replayed into a new bank and saved
    // around offline renders.
    struct ControllerState {
        std::int32_t program = 0;
        std::int32_t pitch_bend = 0;
        std::int32_t channel_pressure = 0;
        std::array<std::uint8_t, 128> cc_values{};
        std::array<bool, 128> cc_seen{};
        std::array<std::uint8_t, 128> poly_pressure{};
        std::array<bool, 128> poly_seen{};
    };
    struct SongNote {
        std::int32_t note_id = -1;
        std::uint8_t note = 0;
    };
    using Queue = NodeEventQueue<kEventQueueSize>;

    SfizzNode();
    ~SfizzNode() override;

    void prepare(size_t max_block_frames, double sample_rate);
    bool load_sfz(const std::string& path);
    void swap_prepared_bank(SfizzNode& prepared);
    void replay_controller_state(sfizz_synth_t* handle) const;
    void set_gain(float value) { gain = value; }
    void all_sound_off() { all_sound_off_requested.store(1, std::memory_order_release); }
    void all_sound_off_faded() { fade_requested.store(1, std::memory_order_release); }
    void end_song_notes() { end_song_notes_requested.store(1, std::memory_order_release); }
    void finish_silence_now();
    // Real-time safe; events beyond 512 in one block are dropped.
    void handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool song);
    void dispatch_event(const ScheduledEvent& event, int delay, bool song);
    void render_synth_generations(size_t frames);
    void mix_into(AudioBuffer& buffer, size_t start, size_t count);

    // False when the render's bank could not be loaded whole (see
    // `offline_reload_failed`).
    bool reset_for_offline_render();
    // Before each pass of an offline render (the render's thread the only one
    // processing): nothing an earlier pass left sounding (voices, controller
    // moves, the space's tail) is heard in the next.
    void restart_for_render_pass();
    // The sample last found cut short (see `process`), for the render's message.
    std::string unread_sample() const;
    // Losses since the last call, as the engine's node diagnostics word them
    // (empty when none): events the queue had no room for. Control side.
    std::string consume_diagnostics();
    void save_live_controller_state();
    void restore_live_controller_state();
    void finish_offline_render();

    void set_space(const SpaceParams& params);
    SpaceParams space_params() const;
    void reset_space() { space_reset_requested.store(1, std::memory_order_release); }
    bool service_space_requests();
    int track_space_silence(size_t frames);

    void wait_for_background_loading_for_test();
    void hold_bank_in_ram_for_test();

    void process(AudioBuffer& buffer, size_t frames) override;
    bool can_go_idle() const override { return true; }
    void going_idle() override { all_sound_off(); }
    SleepCell* sleep_cell() override { return &sleep_cell_; }

    sfizz_synth_t* synth = nullptr;
    sfizz_synth_t* retiring_synth = nullptr;
    std::atomic<bool> retiring{false};
    bool loaded = false;
    bool offline_loading_switched = false;
    bool offline_used_residency = false;
    bool offline_whole_bank = false;
    // Set by `reset_for_offline_render` when the render's bank could not be
    // loaded whole: the render goes on with the live bank, silenced, and a
    // pass that sounds the node reports it (see `process`).
    bool offline_reload_failed = false;
    std::string sfz_path;
    float gain = 1.0f;
    double prepared_rate = 44100.0;
    std::vector<float> dry_left, dry_right, retiring_left, retiring_right;

    ControllerState live;
    ControllerState saved;
    bool live_state_saved = false;
    // Samples the bank had found cut short when the render's pass began:
    // each one found since, during a block the pass plays, is reported to it.
    std::uint64_t unread_samples_seen = 0;

    std::array<std::uint8_t, 128> held_keys{};
    std::array<std::uint8_t, 128> retiring_held_keys{};
    std::int32_t held_count = 0;
    std::int32_t retiring_held_count = 0;

    // The block's events; `events_received` counts every event queued.
    Queue events;
    std::atomic<std::uint64_t> events_received{0};
    // Of `events.dropped`, what `consume_diagnostics` has reported.
    std::uint64_t dropped_reported = 0;

    std::array<SongNote, kSongNoteCapacity> song_notes{};
    std::int32_t song_note_count = 0;
    std::int32_t song_note_overflow = 0;

    std::atomic<std::uint8_t> end_song_notes_requested{0};
    std::atomic<std::uint8_t> all_sound_off_requested{0};
    std::atomic<std::uint8_t> fade_requested{0};
    std::int32_t fade_remaining = 0;
    std::int32_t fade_length = 1;

    ScoreSpace space;
    SpaceParams pending_space;
    mutable std::atomic<std::uint8_t> space_lock{0};
    std::atomic<std::uint8_t> space_changed{0};
    std::atomic<std::uint8_t> space_reset_requested{0};

    bool unflushed = false;
    bool space_asleep = false;
    std::uint64_t silent_frames = 0;
    std::uint64_t silence_hold_frames = 8820;

private:
    using Entry = Queue::Entry;
    void lock_space() const;
    void unlock_space() const { space_lock.store(0, std::memory_order_release); }
    void render_generations_at(size_t start, size_t frames);
    void render_space_only(AudioBuffer& buffer, size_t frames);
    void render_segment(AudioBuffer& buffer, size_t start, size_t count);
    void end_song_note(std::uint8_t note, std::int32_t note_id);
    void send_controller_defaults(sfizz_synth_t* handle) const;
    // Gives a handle the block size and rate the node was prepared for.
    void prepare_handle(sfizz_synth_t* handle) const;

    SleepCell sleep_cell_;
    // The block's events in offset order, sized once so process never allocates.
    std::array<Entry, kEventQueueSize> block_events_{};
};

}  // namespace zendri
