#pragma once

#include "engine/graph/object_mutex.h"
#include "engine/timeline/tempo_map.h"

#include <atomic>
#include <cstdint>

namespace zendri {

// Per-block transport snapshot handed read-only to everything that renders.
// Producers fill it before the graph runs; readers never write it. Defaults
// describe an idle 44.1 kHz, 120 bpm, 4/4 transport until the first fill.
struct HostTransportBlock {
    const TempoMap* tempo_map = nullptr;
    bool valid = false;
    bool playing = false;
    bool offline = false;
    bool stopped = false;
    bool loop_active = false;
    double sample_rate = 44100.0;
    std::int64_t position_samples = 0;
    double ppq_position = 0.0;
    double tempo_bpm = 120.0;
    std::int32_t time_sig_numerator = 4;
    std::int32_t time_sig_denominator = 4;
    double loop_start_ppq = 0.0;
    double loop_end_ppq = 0.0;
};

// A loop range can only wrap when both ends are finite and the end lies after
// the start; anything else (including the initial 0..0) would pin the play
// position in place. Readers of a block's loop fields check the same rule.
bool loop_range_usable(double start_beat, double end_beat) noexcept;

// Play state and position over the live tempo map. Owned by the audio thread:
// only discontinuity and loop_iteration may be read from other threads.
class AudioEngine;

class Transport {
public:
    explicit Transport(const TempoMap* map, double rate = 44100.0) noexcept;

    // The engine whose transport this is (null for any other): a host's
    // changes to it pass the engine's guard.
    AudioEngine* engine = nullptr;
    // Held by the host's calls while no engine owns the object.
    ObjectMutex own_mutex;

    void play() noexcept;
    void pause() noexcept;
    void stop() noexcept;
    // Refuse non-finite positions (returning false, changing nothing): they
    // cannot be placed on the sample grid.
    bool seek_to_beat(double beat) noexcept;
    bool seek_to_measure(double measure, std::int32_t numerator) noexcept;
    void update_derived_positions() noexcept;
    bool advance(std::uint64_t frames) noexcept;
    std::int64_t loop_end_within(std::uint64_t frames) const noexcept;
    bool set_loop(double start_beat, double end_beat, bool enabled) noexcept;
    void set_time_signature(std::int32_t numerator, std::int32_t denominator) noexcept;

    // Whether advance would wrap at the loop end: the loop is on, its range is
    // usable and spans at least one sample at the current rate.
    bool loop_active() const noexcept;

    const TempoMap* tempo_map;
    double sample_rate;
    std::atomic<std::uint64_t> discontinuity{0};
    std::atomic<std::uint64_t> loop_iteration{0};
    double last_stop_beat = 0.0;
    std::int64_t position_samples = 0;
    double position_beats = 0.0;
    double position_measures = 0.0;
    double tempo;
    bool count_in_hold = false;
    bool is_playing = false;
    bool is_paused = false;
    bool loop_enabled = false;
    double loop_start_beat = 0.0;
    double loop_end_beat = 0.0;
    std::int32_t time_sig_numerator = 4;
    std::int32_t time_sig_denominator = 4;

private:
    const TempoMap& map() const noexcept;
};

}  // namespace zendri
