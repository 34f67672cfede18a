// The capture's takes between the audio thread that appends and the control
// side that collects and drains: a take grows through spare lists without
// losing or reordering an event, and the object stops its own service thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/midi_takes.h"
#include "engine/midi/midi_input.h"

namespace zendri {
namespace {

MidiInEvent note(int i) {
    MidiInEvent e;
    e.status = 0x90;
    e.data1 = static_cast<std::uint8_t>(i & 0x7F);
    e.data2 = 1;
    return e;
}

// The producer runs as the audio thread would, in bursts no larger than the
// spares can hold, with the service thread collecting behind it; every event
// is either in the drained take, in order, or counted as dropped.
TEST(MidiTakes, ALongTakeFromAnotherThreadArrivesWholeAndInOrder) {
    AudioEngine engine;  // the graph lock the drain takes (no stream: taken at once)
    MidiTakes takes(4);
    takes.begin(0, 2);
    ASSERT_TRUE(takes.active());
    ASSERT_TRUE(takes.has_track(3));
    constexpr int kEvents = 5 * static_cast<int>(MidiTakes::kCaptureReserve) + 17;
    std::thread audio([&] {
        for (int i = 0; i < kEvents; ++i) {
            takes.append(1, takes.entry(note(i), i));
            if (i % 1024 == 1023) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    audio.join();
    takes.close();
    takes.stop_service();
    const std::vector<CapturedMidiEvent> take = takes.drain(1, engine);
    EXPECT_EQ(static_cast<std::int64_t>(take.size()) + takes.events_dropped(), kEvents);
    EXPECT_EQ(takes.events_dropped(), 0);
    for (std::size_t i = 1; i < take.size(); ++i) ASSERT_LT(take[i - 1].sample_pos, take[i].sample_pos);
    EXPECT_EQ(takes.event_count(1), 0u);
    EXPECT_TRUE(takes.drain(0, engine).empty());
    EXPECT_TRUE(takes.drain(4, engine).empty());  // past the last track
    EXPECT_EQ(takes.event_count(4), 0u);
}

// With no service collecting, the spares run out: what does not fit is
// counted, never written past a list's reserve. A new capture starts empty.
TEST(MidiTakes, WithoutServiceTheOverflowIsCountedAndANewCaptureStartsEmpty) {
    AudioEngine engine;
    MidiTakes takes(1);
    takes.begin(0, 1);
    takes.stop_service();
    const auto room = (MidiTakes::kSpareChunks + 1) * MidiTakes::kCaptureReserve;
    for (std::size_t i = 0; i < room + 5; ++i) takes.append(0, takes.entry(note(int(i)), std::int64_t(i)));
    EXPECT_EQ(takes.events_dropped(), 5);
    EXPECT_EQ(takes.event_count(0), room);
    for (int i = 0; i < 3; ++i) takes.publish_live({0, i, 0x90, 1, 1});
    takes.begin(100, 1);
    EXPECT_EQ(takes.event_count(0), 0u);
    EXPECT_EQ(takes.start_sample(), 100);
    EXPECT_TRUE(takes.drain_live(10).empty());
    EXPECT_TRUE(takes.drain(0, engine).empty());
    // Loop wraps number the entries' cycle only while capturing.
    EXPECT_TRUE(takes.claim_snapshot());
    takes.loop_wrapped();
    EXPECT_TRUE(takes.claim_snapshot());
    EXPECT_EQ(takes.entry(note(0), 0).cycle, 1);
    takes.close();
    takes.loop_wrapped();
    EXPECT_FALSE(takes.claim_snapshot());
}

// Destroyed while a capture runs: the service thread stops first.
TEST(MidiTakes, DestroyedWhileCapturing) {
    auto takes = std::make_unique<MidiTakes>(2);
    takes->begin(0, 2);
    takes->append(0, takes->entry(note(1), 0));
    takes.reset();
}

}  // namespace
}  // namespace zendri
