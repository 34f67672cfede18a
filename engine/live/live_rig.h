#pragma once
// Turns the engine's first 64 tracks into a stage instrument rig. A patch
// splits the keyboard into key zones that send to tracks and routes device
// inputs into tracks through tap nodes in the graph. One patch is active at a
// time: chosen by selection, by a cue on a section of the live player's song,
// or at a scheduled host time when two machines run the show as a pair. The
// rig remembers held notes and pedals so that every release reaches the
// tracks that got the attack.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/graph/control_mutex.h"
#include "engine/live/engine_claim.h"
#include "platform/lockfree/spsc_ring.h"

namespace zendri {

class LivePlayer;
struct MidiInEvent;

class LiveRig {
public:
    static constexpr std::size_t kMaxPatches = 128, kMaxZones = 256, kMaxRoutes = 64, kMaxCues = 4096;
    static constexpr std::size_t kHeldNotes = 2048, kHeldPedals = 128, kTracks = 64;

    // Plays the device input routed to its track into the graph; never
    // delayed for latency compensation.
    class Tap : public AudioNode {
    public:
        Tap(LiveRig& rig, int track);
        ~Tap() override;
        void process(AudioBuffer& buffer, size_t frames) override;
        void set_sidechain_input(const float*, size_t, int) override {}
        bool is_live_input() const override { return true; }
        int track() const { return track_; }

    private:
        LiveRig& rig_;
        const int track_;
        std::uint64_t serial_ = 0;
        std::uint64_t consumed_ = 0;
    };

    // A held note or pedal; a zero track mask marks a free entry.
    struct Held {
        std::uint64_t source = 0;
        std::uint64_t tracks = 0;
        std::uint8_t group = 0;
        std::uint8_t channel = 0;
        std::uint8_t note = 0;
    };

    LiveRig();
    ~LiveRig();
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    // --- configuration (control thread) ---------------------------------------
    void add_patch(const std::vector<std::array<int, 4>>& zones, const std::vector<std::array<int, 3>>& routes);
    void add_cue(int song, int section, int patch);
    void seal();
    void select(int patch);
    void pairing(bool on);
    void schedule_patch(std::int64_t time_ns, int patch);

    // --- audio thread -----------------------------------------------------------
    void begin(const float* input, std::size_t frames, int input_channels, const LivePlayer* player,
               std::int64_t host_time_ns) noexcept;
    void follow(const LivePlayer* player, std::size_t offset) noexcept;
    std::uint64_t destinations(const MidiInEvent& event) noexcept;
    // The patch of a song section's cue, found as `follow` finds it; -1 none.
    int cue_patch(int song, int section) const noexcept;
    void feed(int track, std::size_t offset, AudioBuffer& buffer, std::size_t frames) const noexcept;
    // Releases every held note (counted) and then every held pedal of the
    // source (0: all); `send(entry, track, pedal)` delivers each release.
    template <typename Send>
    void release(std::uint64_t source, Send&& send) noexcept {
        for (Held& h : held_) {
            if (!h.tracks || (source != 0 && h.source != source)) continue;
            for (std::size_t t = 0; t < kTracks; ++t)
                if (h.tracks >> t & 1) {
                    releases_[t].fetch_add(1, std::memory_order_relaxed);
                    send(h, static_cast<int>(t), false);
                }
            h.tracks = 0;
        }
        for (Held& h : pedals_) {
            if (!h.tracks || (source != 0 && h.source != source)) continue;
            for (std::size_t t = 0; t < kTracks; ++t)
                if (h.tracks >> t & 1) send(h, static_cast<int>(t), true);
            h.tracks = 0;
        }
    }

    std::array<std::int32_t, kTracks> attacks() const;
    std::array<std::int32_t, kTracks> releases() const;
    const std::vector<std::unique_ptr<Tap>>& taps() const { return taps_; }
    std::uint64_t instrument_tracks() const { return instrument_tracks_; }
    std::uint64_t routed_tracks() const { return routed_tracks_; }
    int required_inputs() const { return required_inputs_; }
    std::size_t patch_count() const { return patches_.size(); }
    bool sealed() const { return sealed_; }
    // The engine whose graph holds the taps: one at a time.
    EngineClaim engine_claim;

    // The host side's lock: the module's members of a rig hold it for their
    // whole body (no engine owns a rig), so host threads feeding its
    // single-producer queue at once are one producer.
    ControlMutex& control_mutex() const { return control_mutex_; }

    std::atomic<std::int32_t> active{0};
    std::atomic<bool> release_request{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> follow_cues{true};
    std::atomic<std::uint32_t> dropped{0};

private:
    // No thread of its own: a forked child's copy serves the child.
    mutable ControlMutex control_mutex_{ControlMutex::AnyProcess{}};
    struct Route {
        std::int32_t track = 0;
        std::int32_t first = 0;
        std::int32_t width = 0;  // 0: no route
    };
    struct Patch {
        std::vector<std::uint64_t> keys = std::vector<std::uint64_t>(16 * 128, 0);  // [channel * 128 + key]
        std::array<Route, kTracks> routes{};
    };
    struct Cue {
        std::int32_t song = 0, section = 0, patch = 0;
    };
    struct Scheduled {
        std::int64_t time = 0;
        std::int32_t patch = 0;
        std::int32_t generation = 0;
    };

    std::vector<std::unique_ptr<Tap>> taps_;
    SpscRing<Scheduled, 64> queue_;
    std::atomic<std::int32_t> generation_{0};
    std::atomic<bool> paired_{false};
    std::vector<Patch> patches_;
    std::vector<Cue> cues_;
    std::uint64_t instrument_tracks_ = 0;
    std::uint64_t routed_tracks_ = 0;
    int required_inputs_ = 0;
    bool sealed_ = false;
    std::atomic<std::int32_t> selection_{-1};
    int last_song_ = -1, last_section_ = 0;

    // Audio thread: the held-note tables and the current block's input.
    std::vector<Held> held_ = std::vector<Held>(kHeldNotes);
    std::vector<Held> pedals_ = std::vector<Held>(kHeldPedals);
    std::array<std::atomic<std::int32_t>, kTracks> attacks_{};
    std::array<std::atomic<std::int32_t>, kTracks> releases_{};
    std::atomic<const float*> block_input_{nullptr};
    std::atomic<std::uint64_t> block_frames_{0};
    std::atomic<std::int32_t> block_channels_{0};
    std::atomic<std::uint64_t> block_serial_{0};
};

}  // namespace zendri
