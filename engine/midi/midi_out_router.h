/*
 * Ties a control side that may lock to an audio side that reads atomics. set_routes() packs a
 * track's route into one word of route_words, which lets an event be matched without the mutex;
 * events travel on as 16-byte queue entries, while commands such as panic() go as 64-bit requests.
 * The first set_routes() with a usable route, or create_test_destination(), starts the output, and
 * close() stops it until one of them is called again.
 */
#pragma once
// Routed MIDI output: plays tracks on MIDI destinations. The control side
// installs routes and posts requests; the audio thread turns events into
// timestamped MIDI 1.0 packet words in a lock-free queue; an output thread
// schedules them, tracks what each destination holds and releases it cleanly.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/timeline/scheduled_event.h"

namespace zendri {

// As built it is rejected: set_routes() skips a route whose track is negative or whose port is 0.
// In program, the banks and bend_range -1 means unset, and no message is sent for it.
struct MidiOutRoute {
    std::int32_t track = -1;
    std::uint64_t port = 0;
    std::int32_t channel = 0;
    bool replace = true;
    std::int32_t program = -1;
    std::int32_t bank_msb = -1;
    std::int32_t bank_lsb = -1;
    std::int32_t bend_range = -1;
    bool operator==(const MidiOutRoute&) const = default;
};

struct MidiOutStats {
    std::uint64_t queued = 0;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t late = 0;
    std::uint64_t max_late_ns = 0;
    std::int64_t min_lead_ns = -1;
    std::uint64_t max_wake_ns = 0;
    std::uint64_t send_errors = 0;
    std::uint64_t releases = 0;
    std::uint64_t watchdog_releases = 0;
    std::uint32_t sounding = 0;
    std::uint32_t routes = 0;
    bool thread_running = false;
};

// One entry per word received. Both times are nanoseconds on the same clock, the timestamp carried
// by the packet and the moment it arrived, so their difference shows how far ahead it was
// delivered.
struct MidiOutCapture {
    std::uint64_t port = 0;
    std::uint32_t word = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t arrival_ns = 0;
};

// bits 0-7 code, 8-15 slot, 16-23 channel, 32-63 word
using MidiOutRequest = std::uint64_t;

// Widest members first, so 8 + 4 + 1 + 1 + 2 bytes fill 16 without padding.
struct MidiOutQueueEntry {
    std::uint64_t time = 0;
    std::uint32_t word = 0;
    std::uint8_t slot = 0;
    std::uint8_t kind = 0;
    std::uint16_t channel = 0;
};
static_assert(sizeof(MidiOutQueueEntry) == 16);

class MidiOutRouter {
public:
    static constexpr int kTracks = 500;
    static constexpr std::uint32_t kRouteOn = 1u, kRouteReplace = 2u;

    MidiOutRouter();
    ~MidiOutRouter();
    // Shared points back to its router, so a copy would leave it pointing at the wrong one.
    MidiOutRouter(const MidiOutRouter&) = delete;
    MidiOutRouter& operator=(const MidiOutRouter&) = delete;

    // Control thread.
    bool available() const { return true; }
    long set_routes(const std::vector<MidiOutRoute>& routes);
    std::vector<MidiOutRoute> routes() const;
    void set_port_offset_ms(std::uint64_t port, double ms);
    double port_offset_ms(std::uint64_t port) const;
    void panic();
    void release();
    void resend_programs();
    int send_event(int track, const ScheduledEvent& event);
    bool flush(int timeout_ms);
    MidiOutStats stats() const;
    void close();
    std::uint64_t create_test_destination(const std::string& name);
    void destroy_test_destinations();
    std::vector<MidiOutCapture> drain_test_capture();
    bool thread_running() const;

    // Audio thread.
    void begin_block(double output_time_seconds, double sample_rate);
    void end_block(std::size_t frames);
    bool route_event(int track, const ScheduledEvent& event, std::size_t offset);
    bool route_live_event(int track, const ScheduledEvent& event);
    void end_live(int track);
    void end_live_all();
    void route_program(int track, const ScheduledEvent& event, std::size_t offset);
    void release_all(std::size_t offset);
    void chase_programs();

    bool is_active() const { return active.load(std::memory_order_acquire) != 0; }
    bool has_live() const { return any_live != 0; }

    // One atomic word per track, so a reader can't see half of an old route and half of a new one;
    // 0 means no route.
    std::array<std::atomic<std::uint32_t>, kTracks> route_words{};
    std::atomic<std::uint8_t> active{0};
    std::atomic<std::uint64_t> heartbeat{0};
    std::uint64_t block_start = 0;
    double ticks_per_sample = 0.0;
    std::array<std::uint8_t, kTracks> live{};
    std::uint8_t any_live = 0;
    double seconds_per_tick = 1e-9;

    // Public because file-level functions in the .cpp take it by reference.
    struct Shared;

private:
    std::uint64_t time_of(std::size_t offset) const;
    bool push(std::uint64_t time, std::uint32_t word, std::uint8_t slot, std::uint8_t kind, std::uint16_t channel);
    void wake_now();

    std::unique_ptr<Shared> shared_;
};

// The MIDI 1.0 packet word of an event on a channel; 0 when the type has none.
std::uint32_t midi_out_word(const ScheduledEvent& event, std::uint32_t channel, bool allow_program);

}  // namespace zendri
