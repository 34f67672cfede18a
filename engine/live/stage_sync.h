#pragma once
// Ties the live player's backing set to the rest of the stage. The songs lie
// end to end on one timecode timeline; while the player renders, the sync
// writes linear timecode into a device output, produces MIDI clock, song
// position and MIDI time code messages and one-shot cues with sample-exact
// positions and host times for the host to send, and can chase timecode
// decoded from a device input or handed in by the host.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/control_mutex.h"
#include "engine/live/engine_claim.h"

namespace zendri {

class StageSync {
public:
    // One drained event. Kind 0: a MIDI message, status in the low byte, data
    // bytes above it; kind 1: a full timecode frame number (sent on every
    // relocation with MIDI time code on); kind 2: a one-shot cue number.
    struct Event {
        std::int64_t position = 0;    // running stream sample counter
        std::uint64_t host_time = 0;  // CLOCK_MONOTONIC ns; 0 without a block time
        std::int32_t kind = 0;
        std::int32_t value = 0;
    };
    // Where the player should go after `begin`: a song and position, or one of these.
    static constexpr int kNoLocate = -1;
    static constexpr int kStop = -2;
    struct Locate {
        int song = kNoLocate;
        std::int64_t position = 0;
    };
    static constexpr std::size_t kEventSlots = 16384;
    static constexpr int kMaxCues = 1024;

    // Format 0 = 24 fps, 1 = 25, 2 = 29.97 drop-frame, 3 = 30.
    StageSync(int sample_rate, int format, int start_frame, int ltc_output, int ltc_input, bool run_on,
              bool midi_clock, bool midi_time_code, bool chase);
    StageSync(const StageSync&) = delete;
    StageSync& operator=(const StageSync&) = delete;

    // Configuration, control thread, before sealing.
    void add_song(std::int64_t frames, std::vector<std::int64_t> clock_grid);
    void add_cue(int song, std::int64_t position, int cue);
    void seal();
    void rearm(int cue);
    // Whether a cue number was added (the audio thread checks before it rearms).
    bool cue_known(int cue) const;
    std::vector<std::uint64_t> spent() const;
    void follow_spent(const std::vector<std::uint64_t>& words);
    bool can_emit() const;
    // Control thread, the event ring's only consumer: at most kEventSlots events.
    std::vector<Event> drain();

    // Frames of one day of timecode in a format; labels and frame numbers wrap there.
    static std::int64_t day_frames(int format);
    // {hours, minutes, seconds, frames} of a frame number.
    static std::array<int, 4> label(int format, std::int64_t frame);
    // The frame number of a label; -1 for a label that does not exist.
    static int number(int format, const std::array<int, 4>& label);
    // The 80 bits of the linear timecode word of a frame number, bit 0 first.
    static std::array<std::uint8_t, 80> ltc_word(int format, std::int64_t frame);

    // Render side, audio thread, called by the live player. `begin` once per
    // block before the player renders; `span` per stretch it renders of song
    // `song` from `position`, `frames` long, starting `offset` frames into the
    // device block `output` (block start, `channels` interleaved);
    // `stop` when the player stops.
    Locate begin(std::size_t frames, const float* input, int input_channels, int player_song,
                 std::int64_t player_position) noexcept;
    void span(int song, std::int64_t position, float* output, std::size_t frames, int channels, std::size_t offset,
              bool looping) noexcept;
    void stop(std::size_t offset) noexcept;

    int sample_rate() const { return sample_rate_; }
    int format() const { return format_; }
    int ltc_output() const { return ltc_output_; }
    std::size_t song_count() const { return songs_.size(); }
    bool sealed() const { return sealed_; }
    // Held by the configuration calls and `seal`, and by the engine while it
    // checks and seals the sync it installs.
    ControlMutex& control_mutex() const { return control_mutex_; }

    // The render side has one caller, the player of one engine.
    EngineClaim engine_claim;
    std::atomic<bool> authority{true};
    std::atomic<std::int64_t> cue_deadline{-1};  // steady-clock ns; -1 none
    std::atomic<std::int64_t> position{-1};      // timecode frame at the end of the last span
    std::atomic<std::int64_t> received{-1};      // frame handed in by the host; -1 none
    std::atomic<std::uint32_t> lock_state{0};    // 0 not chasing, 1 chasing without lock, 2 locked
    std::atomic<std::uint32_t> drops{0};

private:
    struct Song {
        std::int64_t start = 0;
        std::int64_t frames = 0;
        std::vector<std::int64_t> grid;
    };
    struct Cue {
        int song = 0;
        int number = 0;
        std::int64_t position = 0;
    };

    std::int64_t frame_at(std::int64_t timecode_position) const;
    void emit(std::size_t offset, std::int32_t kind, std::int32_t value) noexcept;
    void prepare_wave(std::int64_t frame) noexcept;
    // The frame a decoded sample completes, or -1.
    std::int64_t decode(float sample, std::int64_t at) noexcept;

    const int sample_rate_;
    const int format_;
    const int start_frame_;
    const int ltc_output_;
    const int ltc_input_;
    const bool run_on_;
    const bool midi_clock_;
    const bool midi_time_code_;
    const bool chase_;
    std::int64_t rate_num_ = 1;
    std::int64_t rate_den_ = 1;

    // No thread of its own: a forked child's copy serves the child.
    mutable ControlMutex control_mutex_{ControlMutex::AnyProcess{}};
    std::vector<Song> songs_;
    std::vector<Cue> cues_;
    std::array<std::atomic<std::uint8_t>, kMaxCues> armed_{};
    std::array<std::uint64_t, kMaxCues / 64> cue_set_{};
    std::size_t cue_words_ = 0;
    bool sealed_ = false;

    // Audio thread.
    int current_song_ = -1;
    std::int64_t last_end_ = 0;
    std::int64_t timecode_position_ = 0;
    std::int64_t grid_index_ = 0;
    std::int64_t block_start_ = 0;
    std::int64_t next_block_start_ = 0;
    std::int64_t wave_frame_ = -1;
    std::int64_t quarter_frame_ = -1;
    std::uint64_t block_host_time_ = 0;
    double ticks_per_sample_ = 0.0;
    std::array<float, 160> wave_{};
    std::int64_t last_lock_ = -1;
    // LTC decoder.
    std::int64_t last_transition_ = 0;
    std::int64_t bit_count_ = 0;
    int level_ = 0;
    bool half_bit_ = false;
    std::array<std::uint8_t, 80> bits_{};

    // Event ring: the audio thread writes, `drain` reads.
    std::vector<Event> events_;
    std::atomic<std::size_t> event_read_{0};
    std::atomic<std::size_t> event_write_{0};
};

}  // namespace zendri
