#pragma once
// The stage player of a prepared backing set: songs of four stage feeds (a
// main stereo pair mixed into the show's main outputs and two private feeds
// with one output each), held in memory or streamed from a concert print, or
// a clip launcher in their place. The host steers it with numbered stage
// actions, a foot switch and, when two machines run the show as a main and a
// spare, actions scheduled at host times; the engine renders it once per
// device block.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/graph/control_mutex.h"
#include "platform/lockfree/seqlocked.h"
#include "platform/lockfree/spsc_ring.h"

namespace zendri {

class LiveLauncher;
class LivePrintStream;
class MidiInput;
class StageSync;
struct AudioStreamCursor;
struct MidiInEvent;

class LivePlayer {
public:
    enum Action : int {
        CueSong = 0,
        Go = 1,
        LoopSection = 2,
        ExitLoop = 3,
        Cut = 4,
        Halt = 5,
        Audition = 6,
        LocateSection = 7,
        LocateFrame = 8,
    };
    // Pair codes beyond the actions.
    static constexpr int kRestorePair = 9, kPrivateLevel1 = 11, kPrivateLevel2 = 12, kRearmCue = 13;
    static constexpr std::int64_t kBudgetBytes = 0x20000000;  // 512 MiB of in-memory songs
    static constexpr std::size_t kTailFrames = 64;
    static constexpr std::uint32_t kNoOutput = 255;
    using Payload = std::array<std::int64_t, 7>;

    explicit LivePlayer(int sample_rate);
    explicit LivePlayer(std::shared_ptr<LiveLauncher> launcher);
    ~LivePlayer();
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    // --- the set (control thread, before installation) ---------------------
    void add(const float* samples, std::size_t frames, std::vector<std::int64_t> boundaries,
             std::vector<std::int64_t> sections);
    void add_print(const std::string& path, std::int64_t frames, std::vector<std::int64_t> boundaries,
                   std::vector<std::int64_t> sections);
    void prepare_prints();

    // --- control (control thread) -------------------------------------------
    void patch(const std::array<int, 4>& outputs);
    void cue_level(int feed, float level);
    int command(int action, int value);
    void pair_mode(bool on);
    void schedule_pair(std::int64_t time_ns, int code, int value, const Payload& payload);
    std::array<std::int64_t, 8> pair_snapshot() const;
    std::array<std::int64_t, 12> state() const;
    bool playing() const;

    // The foot switch: `open_switch` validates the trigger and opens an input
    // on the source (null for source 0); `swap_switch` exchanges it with the
    // player's while the engine holds the player away from the callback.
    static std::unique_ptr<MidiInput> open_switch(std::uint64_t source, int status, int number);
    void swap_switch(std::unique_ptr<MidiInput>& input, std::uint64_t source, int status, int number);
    // The stage sync goes in and out the same way (the previous one comes back).
    std::shared_ptr<StageSync> swap_stage_sync(std::shared_ptr<StageSync> sync);

    // --- audio thread --------------------------------------------------------
    // One device block; host time 0 reads the steady clock.
    void render(float* output, std::size_t frames, int channels, double device_rate, const float* input,
                int input_channels, bool rig_active, std::int64_t host_time_ns) noexcept;
    // (section << 32) | song at `offset` frames past the position, or -1.
    std::int64_t section_at_offset(std::int64_t offset) const noexcept;
    void read_switch(bool suppress) noexcept;

    static std::int64_t host_ns() noexcept;

    int sample_rate() const { return sample_rate_; }
    std::size_t song_count() const { return songs_.size(); }
    bool has_launcher() const { return launcher_ != nullptr; }
    const std::shared_ptr<LiveLauncher>& launcher() const { return launcher_; }
    const std::shared_ptr<StageSync>& stage_sync() const { return stage_sync_; }
    LivePrintStream* print_stream() const { return print_.get(); }
    std::int64_t resident_bytes() const { return resident_bytes_; }

    // The host side's lock: the module's members of a program hold it for
    // their whole body (no engine owns a program until it is installed, and
    // the engine's control mutex does not order host threads on it then).
    ControlMutex& control_mutex() const { return control_mutex_; }

    std::atomic<bool> in_use{false};
    // Marks the set in use for a show; false when it already was. Waits for
    // an add in progress, so the songs a show reads are complete.
    bool claim_for_show();
    std::atomic<bool> return_active{false};
    std::atomic<float> cue_levels[2] = {1.0f, 1.0f};
    std::atomic<std::uint32_t> output_patch{0x03020100};
    std::atomic<bool> waiting_for_print{false};
    std::atomic<std::uint32_t> print_misses{0};
    std::atomic<std::int64_t> pair_time{0};
    std::atomic<std::uint32_t> pedal_requests{0};

private:
    // A print song's stream is paged in by a reader thread of the process
    // that made the program: a forked child's copy is refused.
    mutable ControlMutex control_mutex_{
        ControlMutex::ProcessBound{"This live program was made in the parent process; a forked child cannot use it."}};
    struct Song {
        std::vector<float> samples;  // interleaved 4 feeds; empty for a print song
        std::vector<std::int64_t> boundaries;
        std::vector<std::int64_t> sections;
        std::shared_ptr<AudioStreamCursor> cursor;
        std::int64_t print_frames = 0;
        std::int64_t length() const {
            return cursor ? print_frames : static_cast<std::int64_t>(samples.size() / 4);
        }
    };
    struct CommandEntry {
        std::int32_t action = 0;
        std::int32_t value = 0;
        std::int32_t serial = 0;
    };
    struct PairEntry {
        std::int64_t time = 0;
        std::int32_t code = 0;
        std::int32_t value = 0;
        Payload payload{};
        std::int32_t generation = 0;
    };
    // The stretch being rendered: the device block from `out`, `n` frames.
    struct Stretch {
        float* out;
        std::size_t n;
        int channels;
        const float* input;
        int input_channels;
    };

    void prime_command(int code, std::int64_t value, int song, std::int64_t position) noexcept;
    void render_audio(const Stretch& s, bool rates_match, bool rig_active) noexcept;
    void render_songs(const Stretch& s, std::uint32_t patch) noexcept;
    void render_audition(const Stretch& s, std::uint32_t patch) noexcept;
    void fade_tail(const Stretch& s, std::uint32_t patch) noexcept;
    // Adds (mains) and writes or adds (privates) `m` frames of four feeds at offset `o`.
    void mix(const Stretch& s, std::uint32_t patch, std::size_t o, const float* feeds, std::size_t m,
             bool add_privates) const noexcept;
    void apply(int action, std::int64_t value) noexcept;
    void apply_pair(const PairEntry& entry) noexcept;
    void restore_pair(const Payload& snapshot) noexcept;
    void locate(int song, std::int64_t position, bool wait) noexcept;
    void launch(int song) noexcept;
    void silence() noexcept;
    void cut() noexcept;
    void retire_current() noexcept;
    void drop_pending() noexcept;
    void publish_state() noexcept;
    void publish_pair() noexcept;
    void handle_switch_event(const MidiInEvent& event) noexcept;
    bool print_ready(int song, std::int64_t position) const noexcept;
    int next_after(int song) const noexcept;

    const int sample_rate_;
    std::int64_t resident_bytes_ = 0;
    std::vector<Song> songs_;
    // add and add_print against claim_for_show: no song is added to a set in
    // use. Host commands hold it too: they read the songs and feed the
    // single-producer queues.
    std::mutex content_mutex_;
    std::unique_ptr<LivePrintStream> print_;
    std::shared_ptr<LiveLauncher> launcher_;
    std::shared_ptr<StageSync> stage_sync_;

    // Control.
    SpscRing<CommandEntry, 64> commands_;
    std::int32_t command_serial_ = 0;
    std::atomic<std::int32_t> cut_request_{0};
    SpscRing<PairEntry, 128> pairs_;
    std::atomic<std::int32_t> pairing_generation_{0};
    std::atomic<bool> pair_mode_{false};

    // Playback (audio thread).
    int current_ = -1, next_ = -1, armed_ = -1;
    std::int32_t change_count_ = 0;
    std::int32_t last_applied_ = 0;
    std::int64_t position_ = 0;
    std::int64_t transition_ = -1, loop_start_ = -1, loop_end_ = -1, loop_exit_ = -1;
    int audition_ = -1;
    std::int32_t audition_position_ = 0;
    std::array<float, kTailFrames * 4> tail_{};
    std::size_t tail_length_ = 0, tail_remaining_ = 0;
    std::atomic<std::int32_t> primed_song_{-1};
    int pending_song_ = -1;
    std::int64_t pending_position_ = 0;
    std::int64_t wait_deadline_ = 0;
    bool silence_while_waiting_ = false;
    bool restore_pending_ = false;
    Payload saved_pair_{};
    bool outputs_ready_ = false;

    // Foot switch.
    std::unique_ptr<MidiInput> switch_input_;
    std::uint64_t switch_source_ = 0;
    int trigger_status_ = -1;
    int trigger_number_ = 0;
    bool pressed_ = false;
    bool suppress_ = false;

    Seqlocked<std::int64_t, 12> state_;
    Seqlocked<std::int64_t, 7> pair_state_;
};

}  // namespace zendri
