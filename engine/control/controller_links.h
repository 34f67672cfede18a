// MIDI controllers linked to plug-in parameters: up to 64 links, each from one
// controller of one MIDI source to one parameter of one plug-in node, with a
// range, absolute or relative modes, inversion, soft pickup and a hold rule.
// Every change is a parameter gesture on the node, sample-accurate in the
// block, and the host hears of each gesture's start, changes and end through
// notices stamped with the transport position (to record them as
// automation). A listen mode reports the next eligible controller instead.
//
// The audio thread calls begin_block, process, consumes and forget from the
// MIDI input step of each block; the control thread configures the links
// (under the graph lock), arms listening and drains notices.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/midi/midi_input.h"

namespace zendri {

class ControlEngine;
class PluginNode;

struct ControllerLink {
    std::uint64_t source_id = 0;
    std::uint32_t node_id = 0;
    std::uint32_t parameter_id = 0;
    std::uint32_t protocol = 1;  // 1 MIDI 1.0, 2 MIDI 2.0
    std::uint32_t group = 0;
    std::uint32_t channel = 0;
    std::uint32_t index = 16;  // controller number
    std::uint32_t mode = 0;  // 0 absolute, 1 two's complement, 2 offset binary, 3 sign and magnitude
    double minimum = 0.0;
    double maximum = 1.0;
    double step = 1.0 / 127.0;  // relative increment, as a fraction of the range
    bool invert = false;
    bool pickup = true;
    bool hold = false;
    bool override_performance = false;

    bool operator==(const ControllerLink&) const = default;
};

struct ControllerNotice {
    std::uint32_t phase = 0;  // 0 listen, 1 gesture begin, 2 change, 3 gesture end
    std::uint32_t node_id = 0;
    std::uint32_t parameter_id = 0;
    std::uint32_t protocol = 0;
    std::uint32_t group = 0;
    std::uint32_t channel = 0;
    std::uint32_t index = 0;
    std::uint64_t source_id = 0;
    std::uint64_t raw = 0;
    std::uint64_t loop_iteration = 0;
    std::uint64_t discontinuity = 0;
    std::int64_t sample = 0;
    double beat = 0.0;
    double before = 0.0;
    double value = 0.0;
    bool playing = false;
};

class ControllerLinks {
public:
    static constexpr std::size_t kMaxLinks = 64;
    static constexpr std::size_t kNoticeSlots = 1024;

    struct Mapping {
        ControllerLink link;
        double pickup_position = 0.0;
        double last_sent = 0.0;
        double gesture_start = 0.0;
        std::uint64_t hold_deadline = 0;
        std::uint64_t discontinuity_at_start = 0;
        std::uint64_t loop_iteration_reported = 0;
        double step_count = 0.0;
        std::uint8_t began_playing = 0, has_pickup_position = 0, picked_up = 0, sent_valid = 0, gesture_active = 0;
    };

    ControllerLinks();

    // Control thread. Throws std::invalid_argument or std::runtime_error with
    // the user-facing sentence; the first error leaves the links as they were.
    void configure(ControlEngine& engine, const std::vector<ControllerLink>& links);
    std::vector<ControllerNotice> drain();
    void listen(bool enabled, bool override_performance);
    std::uint64_t failures() const { return failure_count.load(std::memory_order_acquire); }
    // Engine set-up and teardown: no links, nothing queued.
    void clear();

    // Audio thread.
    void begin_block(ControlEngine& engine, std::size_t frames);
    bool process(ControlEngine& engine, const MidiInEvent& event, std::size_t offset, bool member_channel);
    bool consumes(const MidiInEvent& event, bool member_channel) const;
    static bool eligible(const MidiInEvent& event, bool member_channel, bool allow_performance);
    void forget(ControlEngine& engine, std::uint64_t source_id);
    void end(ControlEngine& engine, Mapping& mapping);
    bool emit(const ControllerNotice& notice);

    std::array<Mapping, kMaxLinks> mappings{};
    std::uint32_t mapping_count = 0;
    std::uint64_t link_clock = 0;
    std::unique_ptr<std::array<ControllerNotice, kNoticeSlots>> notices;
    std::atomic<std::uint64_t> notice_read{0}, notice_write{0};
    std::atomic<std::uint8_t> listening{0}, listen_allows_performance{0};
    std::atomic<std::uint64_t> failure_count{0};
    std::atomic<std::uint8_t> suspended{0};

private:
    void fail(ControlEngine& engine);
    ControllerNotice stamp(const ControlEngine& engine, std::uint32_t phase) const;
    // A notice about a mapping's gesture as a whole (no controller fields).
    ControllerNotice gesture_notice(const ControlEngine& engine, std::uint32_t phase, const Mapping& m) const;
    // The beat at which playback last stopped, for a gesture that outlived it.
    double stopped_beat = 0.0;
    bool was_playing = false;
};

}  // namespace zendri
