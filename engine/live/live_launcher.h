#pragma once
// A clip launcher for the stage: up to 32 tracks each playing one stereo clip
// at a time, launched on a beat grid, following an arrangement or switched by
// scenes, on a tempo clock that follows a tempo map or changes on request at
// the next bar line. Clips that follow the tempo are stretched ahead of time
// into one bank per tempo, so a tempo change on stage computes nothing.
// A live player built on the launcher plays it (and seals it).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/graph/control_mutex.h"
#include "engine/graph/reader_count.h"
#include "platform/lockfree/seqlocked.h"
#include "platform/lockfree/spsc_ring.h"

namespace zendri {

class RecordWriter;

class LiveLauncher {
public:
    static constexpr std::int64_t kBudgetBytes = 0x20000000;  // 512 MiB of clip and bank audio
    static constexpr std::size_t kMaxTracks = 32, kMaxClips = 1024, kMaxScenes = 256, kBankSlots = 32;
    static constexpr std::size_t kEventSlots = 16384;
    static constexpr std::size_t kStateValues = 5 + 4 * kMaxTracks;

    struct Bank {
        double tempo = 0.0;
        std::vector<std::vector<float>> clips;  // per clip; empty: the clip's own audio
        std::int64_t bytes = 0;
        std::int64_t stamp = 0;
    };
    struct Event {
        std::int64_t frame = 0;
        double beat = 0.0;
        std::int32_t lane = 0;
        std::int32_t value = 0;
        double tempo = 0.0;
    };
    static_assert(sizeof(Event) == 32, "launcher events are 32-byte records");

    LiveLauncher(int sample_rate, double tempo, double bar_length, std::vector<double> grids);
    ~LiveLauncher();
    LiveLauncher(const LiveLauncher&) = delete;
    LiveLauncher& operator=(const LiveLauncher&) = delete;

    // --- content (control thread, before sealing) ---------------------------
    void add_clip(int track, const float* samples, std::size_t frames, double beats, bool loop, bool follows_tempo);
    void arrange(int track, std::vector<double> beats, std::vector<int> clips);
    void scene(std::vector<int> choices);
    void set_tempos(std::vector<double> beats, std::vector<double> bpm);
    void seal();

    // --- tempo banks (control thread) ---------------------------------------
    void prepare_tempo(double bpm);
    bool has_tempo(double bpm) const;
    std::vector<double> prepared_tempos() const;
    bool kept(double bpm) const;

    // --- requests, snapshot, events and takes (control thread) ---------------
    int request(int type, int track, int slot, double value);
    std::vector<double> state() const;
    std::vector<Event> drain();
    void record(const std::string& path, const std::string& input_path, int first, int width);
    std::int64_t finish_record();

    // --- audio thread ---------------------------------------------------------
    void render(float* output, std::size_t frames, int channels, int main_left, int main_right, bool rates_match,
                const float* input, int input_channels, bool rig_active) noexcept;

    int sample_rate() const { return sample_rate_; }
    std::size_t track_count() const { return tracks_.size(); }
    bool sealed() const { return sealed_; }
    std::int64_t used_bytes() const;

    // The host side's lock, taken by the content, request, event and take
    // members: the request queue has one producer and
    // the event ring one consumer, and host threads edit the content at
    // once. No engine owns a launcher, so none of an engine's mutexes orders
    // them. A preparation never holds it: a clip offered meanwhile is
    // refused at once (under the bank mutex), not queued behind the
    // stretching.
    ControlMutex& control_mutex() const { return control_mutex_; }

    std::atomic<bool> published_playing{false};
    std::atomic<bool> lost_events{false};
    std::atomic<bool> monitor{false};

private:
    struct Clip {
        std::vector<float> audio;  // stereo interleaved
        double beats = 0.0;
        bool loop = false;
        bool follows_tempo = false;
        int track = 0;
    };
    struct Track {
        double grid = 0.0;
        std::vector<double> marker_beats;
        std::vector<int> marker_clips;
        std::int64_t arrangement_index = 0;
        int current = -2;
        int playing = -1;
        int pending = -3;
        double launch_beat = -1.0;
        double clip_start_beat = 0.0;
        std::int64_t clip_start_frame = 0;
    };
    struct Request {
        std::int32_t type = 0;
        std::int32_t track = 0;
        std::int32_t slot = 0;
        double value = 0.0;
        std::int32_t serial = 0;
    };

    const Bank* bank_for(double bpm) const noexcept;  // audio thread: the published slots
    bool retire_tempo();                               // under the bank mutex
    void apply(const Request& r) noexcept;
    void start() noexcept;
    void stop_lanes() noexcept;
    void set_tempo(double bpm, const Bank* bank) noexcept;
    double next_grid(double grid) const noexcept;
    void emit(int lane, int value) noexcept;
    void advance_lanes() noexcept;
    void publish() noexcept;

    // No thread of its own: a forked child's copy serves the child.
    mutable ControlMutex control_mutex_{ControlMutex::AnyProcess{}};
    const int sample_rate_;
    const double base_tempo_;
    const double bar_length_;
    std::vector<Track> tracks_;
    std::vector<Clip> clips_;
    std::vector<std::vector<int>> scenes_;
    std::vector<double> map_beats_, map_bpm_;
    bool sealed_ = false;

    // Banks: owned in slots under the bank mutex, read by the audio thread
    // through the published pointers while it counts itself a reader.
    std::array<std::unique_ptr<Bank>, kBankSlots> banks_;
    std::array<std::atomic<const Bank*>, kBankSlots> published_{};
    std::atomic<std::int64_t> prepared_count_{0};
    ReaderCount bank_readers_;
    std::atomic<const Bank*> current_bank_{nullptr};
    std::atomic<const Bank*> pending_bank_{nullptr};
    double requested_tempo_ = -1.0;
    std::int64_t used_bytes_ = 0;
    std::int64_t stamp_ = 0;
    std::mutex preparation_mutex_;
    mutable std::mutex bank_mutex_;
    // A preparation under way counts as a bank for add_clip (clips come
    // first): the clip list it stretches stays as it found it. Under bank_mutex_.
    int preparing_ = 0;

    // Clock (audio thread).
    bool playing_ = false;
    bool tempo_override_ = false;
    double override_tempo_ = 0.0;
    const Bank* override_bank_ = nullptr;
    double tempo_ = 0.0;
    const Bank* bank_ = nullptr;
    double beat_ = 0.0;
    std::int64_t frame_ = 0;
    std::int64_t segment_frame_ = 0;
    double segment_beat_ = 0.0;
    double beats_per_sample_ = 0.0;
    std::size_t map_index_ = 0;
    double bar_change_beat_ = -1.0;
    double bar_change_tempo_ = 0.0;
    const Bank* bar_change_bank_ = nullptr;

    // Requests.
    SpscRing<Request, 256> requests_;
    std::int32_t request_serial_ = 0;
    std::atomic<std::int32_t> stop_request_{0};
    std::int32_t last_stop_serial_ = 0;
    std::int32_t last_applied_ = 0;

    // Events and snapshot.
    std::unique_ptr<SpscRing<Event, kEventSlots>> events_;
    Seqlocked<double, kStateValues> snapshot_;

    // Takes.
    std::unique_ptr<RecordWriter> take_;
    std::atomic<RecordWriter*> take_published_{nullptr};
    ReaderCount take_readers_;
    std::unique_ptr<RecordWriter> input_take_;
    int input_first_ = 0, input_width_ = 0;
    std::atomic<std::int64_t> take_frames_{0};
    std::array<float, 512> collected_{};
    std::array<float, 512> silence_{};
};

}  // namespace zendri
