#pragma once
// The sampler instance behind the flat interface: instrument, voices, MIDI
// state and rendering. All calls come from the thread that renders it.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sfz/file_pool.h"
#include "sfz/region.h"

struct sfizz_synth_t;

namespace zendri::sfz {

class Voice;

class Synth {
public:
    static constexpr int kMaxBlock = 8192;
    static constexpr int kMaxChannels = 32;
    static constexpr int kPolyphony = 64;
    static constexpr int kMaxEvents = 1024;

    Synth();
    ~Synth();
    Synth(const Synth&) = delete;
    Synth& operator=(const Synth&) = delete;

    bool load_file(const std::string& path);
    void set_samples_per_block(int frames);
    void set_sample_rate(float rate);
    void set_preload_size(uint32_t frames);

    void note_on(int delay, int note, int velocity);
    void note_off(int delay, int note, int velocity);
    // Notes started with a caller-given id (>= 0) are ended only by that id;
    // -1 is an ordinary note-on.
    void note_on_with_id(int delay, int note, int velocity, int note_id);
    // False when note > 127, note_id < 0 or no such identified note sounds.
    bool note_off_with_id(int delay, int note, int velocity, int note_id);
    bool has_identified_notes() const { return identified_count_ > 0; }
    // True when rendering would produce only silence and change nothing.
    bool is_quiescent() const;
    // The housekeeping of a render call of `frames`, without rendering.
    void skip_block(int frames);
    void set_ram_loading(bool on) { pool_->set_ram_loading(on); }
    void set_bank_residency(bool on) { pool_->set_bank_residency(on); }
    int64_t midi_clock() const { return frame_clock_; }
    bool key_held(int note) const { return note >= 0 && note < 128 && key_held_[size_t(note)]; }
    void cc(int delay, int number, int value);
    void program_change(int delay, int program);
    void pitch_wheel(int delay, int value);
    void channel_aftertouch(int delay, int value);
    void poly_aftertouch(int delay, int note, int value);

    int active_voices() const;
    // Voices started since creation: one that starts and ends inside a single
    // render call shows only here.
    uint64_t voices_started() const { return voice_serial_; }
    void render(float* const* channels, int num_channels, int frames);
    void all_sound_off();
    // Every round-robin sequence starts again from its first step.
    void reset_round_robin() {
        for (Region& r : regions_) r.seq_counter = 0;
    }
    void wait_for_background_loading() { pool_->wait_for_background_loading(); }

    size_t region_count() const { return regions_.size(); }
    const Region& region(size_t i) const { return regions_[i]; }
    FilePool& pool() { return *pool_; }
    float sample_rate() const { return sample_rate_; }

    static constexpr int kMaxIdentified = 1024;

    std::atomic<int> refs{1};
    // Failures on the render path, counted instead of reported.
    std::atomic<uint64_t> dropped_events{0};
    std::atomic<uint64_t> underruns{0};

private:
    friend class Voice;
    enum class EventType : uint8_t {
        NoteOn, NoteOff, NoteOnId, NoteOffId, Cc, Program, PitchWheel, ChannelPressure, PolyPressure
    };
    struct Event {
        int delay;
        EventType type;
        int a, b;
        int id = -1;
        int c = 0;  // identified note-off: the note-on velocity
    };
    struct IdentifiedNote {
        int note_id;
        int note;
        int velocity;  // 0..127
    };
    // A release that a pedal keeps waiting.
    struct PendingRelease {
        int note;
        int velocity;
        int note_id;
    };
    static constexpr int kMaxPendingReleases = kMaxIdentified + 128;

    void push_event(int delay, EventType type, int a, int b, int id = -1, int c = 0);
    void apply(const Event& e);
    void do_note_on(int note, int velocity, int note_id);
    void do_note_off(int note, int velocity);
    void do_note_off_id(int note, int velocity, int on_velocity, int note_id);
    void end_note(int note, int velocity, int note_id);
    void do_cc(int number, int value);
    void fire_release(int note, int velocity, int note_id);
    void hold_release(int note, int velocity, int note_id);
    void drop_pending(int note, int note_id);
    bool identified_on_key(int note) const;
    void release_key(int note);
    void maybe_collect_garbage();
    bool conditions_hold(const Region& r) const;
    bool sequence_step(Region& r);
    void start_voice(Region& r, int key, float velocity, float gain_db, int note_id);
    Voice* take_voice(const Region& r, int key);
    void update_pedal_releases();
    void release_after_pedals();
    void reset_midi_state();
    void stop_all_voices();
    void render_segment(float* const* out, int num_channels, int start, int frames);
    uint32_t random();

    std::unique_ptr<FilePool> pool_;
    std::vector<Region> regions_;
    std::array<std::vector<uint32_t>, 128> key_regions_;
    std::vector<uint32_t> cc_regions_;
    std::array<bool, 128> keyswitch_{};
    int last_keyswitch_ = -1;

    std::vector<std::unique_ptr<Voice>> voices_;
    uint64_t voice_serial_ = 0;

    std::array<Event, kMaxEvents> events_{};
    int event_count_ = 0;

    // MIDI state.
    std::array<int, 128> cc_values_{};
    std::array<bool, 128> key_held_{};
    std::array<int, 128> key_velocity_{};
    std::array<int64_t, 128> key_on_frame_{};
    std::array<PendingRelease, kMaxPendingReleases> pending_releases_{};
    int pending_count_ = 0;
    std::array<IdentifiedNote, kMaxIdentified> identified_{};
    int identified_count_ = 0;
    int64_t last_collect_ns_ = 0;
    std::array<bool, 128> sostenuto_keys_{};
    int held_count_ = 0;
    bool sustain_ = false, sostenuto_ = false;
    int program_ = 0;
    int pitch_bend_ = 0;
    int channel_pressure_ = 0;
    std::array<int, 128> poly_pressure_{};

    int block_size_ = 1024;
    float sample_rate_ = 44100.0f;
    int64_t frame_clock_ = 0;
    uint32_t rng_ = 0x9e3779b9u;
    std::vector<float> left_, right_, scratch_left_, scratch_right_;
};

// The sampler behind a flat-interface handle (null for null).
Synth* synth_of(sfizz_synth_t* handle);

}  // namespace zendri::sfz
