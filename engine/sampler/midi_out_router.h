#pragma once
#include <array>
#include <atomic>
#include <cstdint>

#include "engine/timeline/scheduled_event.h"

namespace zendri {

// Sends routed tracks' events to MIDI destinations. This build has no output
// thread or destinations yet: no route is ever installed, so the router stays
// inactive, routes nothing and the engine's calls around it are no-ops; the
// block clock it keeps for timestamps is real.
class MidiOutRouter {
public:
    static constexpr int kTracks = 500;
    static constexpr std::uint32_t kRouteOn = 1u, kRouteReplace = 2u;

    MidiOutRouter();

    // Audio thread.
    void begin_block(double dac_time_seconds, double sample_rate);
    void end_block(std::uint64_t frames);
    bool route_event(int track, const ScheduledEvent& event, std::uint64_t frame_offset);
    bool route_program(int track, const ScheduledEvent& event, std::uint64_t frame_offset);
    bool route_live_event(int track, const ScheduledEvent& event);
    void end_live(int track);
    void end_live_all();
    void chase_programs();
    void release_all(std::uint64_t frame_offset);

    // Control thread.
    void release();
    void close();

    bool is_active() const { return active.load(std::memory_order_acquire) != 0; }

    std::array<std::atomic<std::uint32_t>, kTracks> routes{};
    std::atomic<std::uint8_t> active{0};
    std::atomic<std::uint64_t> heartbeat{0};
    std::uint64_t block_start = 0;
    double ticks_per_sample = 0.0;
    std::array<std::uint8_t, kTracks> live{};
    std::uint8_t any_live = 0;
    double seconds_per_tick = 1e-9;
    std::atomic<std::uint64_t> drops{0};
    std::atomic<std::uint64_t> releases_requested{0};
    bool closed = false;

private:
    bool routed(int track) const;
};

}  // namespace zendri
