// The most the engine takes from a hosted plug-in, in process or in a
// sandbox worker. Every number a plug-in reports is checked here before it
// sizes or indexes anything; a value past its limit takes that node offline
// (never the engine). One check per kind of value, used by every place that
// takes one.
#pragma once

#include <cstdint>
#include <string>

#include "engine/graph/delay_line.h"

namespace zendri::plugin_limits {

// Latency: what the engine's delay compensation follows.
inline constexpr std::uint64_t kMaxLatencyFrames = 16384;
// Tail: a finite tail longer than this is a broken report (infinite tails
// are reported as such, not as a number).
inline constexpr std::uint64_t kMaxTailSamples = std::uint64_t(1) << 32;
// Parameters a plug-in may list; the engine sizes its per-parameter hand-over from it.
inline constexpr std::uint64_t kMaxParameters = 65536;
// Audio buses of one direction, and channels of one bus.
inline constexpr std::uint64_t kMaxAudioBuses = 64;
inline constexpr std::uint64_t kMaxBusChannels = 64;
// Note (event) ports of one direction.
inline constexpr std::uint64_t kMaxNotePorts = 64;
// Saved state of one plug-in (component and controller state alike). The
// sandbox's payload area, far smaller, stays within it.
inline constexpr std::uint64_t kMaxStateBytes = std::uint64_t(64) << 20;

static_assert(kMaxLatencyFrames <= DelayLine::kCapacityFrames,
              "a plug-in's latency must fit the compensation delay lines");

enum class Kind : std::uint8_t { Latency, Tail, Parameters, AudioBuses, BusChannels, NotePorts, StateBytes };

inline constexpr std::uint64_t limit_of(Kind kind) {
    switch (kind) {
        case Kind::Latency: return kMaxLatencyFrames;
        case Kind::Tail: return kMaxTailSamples;
        case Kind::Parameters: return kMaxParameters;
        case Kind::AudioBuses: return kMaxAudioBuses;
        case Kind::BusChannels: return kMaxBusChannels;
        case Kind::NotePorts: return kMaxNotePorts;
        case Kind::StateBytes: return kMaxStateBytes;
    }
    return 0;
}

// Reports arrive as unsigned 32-bit values (VST3, CLAP), signed counts or
// 64-bit worker replies: each is compared as the unsigned or signed value it
// is, before any narrowing, so 2^31 never turns negative on the way.
inline constexpr bool within(Kind kind, std::uint64_t reported) { return reported <= limit_of(kind); }
inline constexpr bool within(Kind kind, std::int64_t reported) {
    return reported >= 0 && static_cast<std::uint64_t>(reported) <= limit_of(kind);
}
inline constexpr bool within(Kind kind, std::uint32_t reported) { return within(kind, std::uint64_t{reported}); }
inline constexpr bool within(Kind kind, std::int32_t reported) { return within(kind, std::int64_t{reported}); }

// The words for a refused value: "reported latency 2147483648 samples; the
// engine compensates at most 16384".
// A path that carries less than the engine's limit (the sandbox's payload
// area) names its own.
inline std::string refusal_text(Kind kind, std::int64_t reported, std::uint64_t applied_limit) {
    const std::string value = std::to_string(reported);
    const std::string limit = std::to_string(applied_limit);
    switch (kind) {
        case Kind::Latency: return "reported latency " + value + " samples; the engine compensates at most " + limit;
        case Kind::Tail: return "reported tail " + value + " samples; the engine follows at most " + limit;
        case Kind::Parameters: return "reported " + value + " parameters; the engine hosts at most " + limit;
        case Kind::AudioBuses: return "reported " + value + " audio buses; the engine hosts at most " + limit;
        case Kind::BusChannels: return "reported " + value + " channels on a bus; the engine hosts at most " + limit;
        case Kind::NotePorts: return "reported " + value + " note ports; the engine hosts at most " + limit;
        case Kind::StateBytes: return "reported a state of " + value + " bytes; the engine keeps at most " + limit;
    }
    return {};
}
inline std::string refusal_text(Kind kind, std::int64_t reported) {
    return refusal_text(kind, reported, limit_of(kind));
}

}  // namespace zendri::plugin_limits
