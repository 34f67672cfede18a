#pragma once
// What the native-device tests share: the device identity, the timeline's
// notes for track 0 at 120 BPM and 48 kHz, polling and the block peak.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "engine/timeline/scheduled_event.h"
#include "tests/support/wait_until.h"

namespace zendri::test {

inline constexpr char kNativeUuid[] = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11";

inline ScheduledEvent timeline_note(EventType type, double beat, std::uint8_t key) {
    ScheduledEvent e;
    e.type = type;
    e.beat_position = beat;
    e.sample_position = static_cast<std::int64_t>(beat * 24000.0);
    e.data1 = key;
    e.data2 = type == EventType::NoteOn ? 100 : 0;
    e.track_index = 0;
    e.note_id = 1;
    return e;
}

inline float peak(const std::vector<float>& v) {
    float p = 0.0f;
    for (float s : v) p = std::max(p, std::fabs(s));
    return p;
}

}  // namespace zendri::test
