#pragma once
#include <atomic>
#include <cstdint>

namespace zendri {

// One received MIDI event as the audio thread sees it. An event is stale when
// a generation counter it points to no longer holds the recorded value.
struct MidiInEvent {
    std::uint64_t source_id = 0;
    const std::atomic<std::uint64_t>* source_generation = nullptr;
    std::uint64_t source_generation_value = 0;
    const std::atomic<std::uint64_t>* port_generation = nullptr;
    std::uint64_t port_generation_value = 0;
    std::uint8_t group = 0;
    std::uint8_t word_count = 0;
    std::uint32_t words[2] = {0, 0};
    std::uint64_t host_time = 0;
    std::uint32_t value32 = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t kind = 0;
    std::uint8_t index2 = 0;
};

// MIDI input owned by the engine and polled on the audio thread. Without a
// MIDI backend wired in, it has no connections and its queues stay empty.
class MidiInput {
public:
    bool pop_event(MidiInEvent&) { return false; }
    bool pop_ump_event(MidiInEvent&) { return false; }
    bool pop_removed_source(std::uint64_t&) { return false; }
    bool consume_overflow() { return overflow.exchange(false, std::memory_order_acq_rel); }
    void close() { closed = true; }

    std::atomic<std::int32_t> channel_filter{-1};  // -1 all channels, else 0..15
    std::atomic<std::uint64_t> failure_count{0};
    std::atomic<bool> overflow{false};
    bool closed = false;
};

}  // namespace zendri
