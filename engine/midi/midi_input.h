#pragma once
// MIDI input: connects the system's MIDI sources to a MIDI 1.0 port and a
// MIDI 2.0 (UMP) port, decodes what they deliver and queues it, without locks,
// for the audio thread, the step-entry drain and the host.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/lockfree/spsc_ring.h"

namespace zendri {

struct MidiInEvent {
    std::uint64_t source_id = 1;
    const std::atomic<std::uint64_t>* source_guard = nullptr;
    std::uint64_t source_guard_value = 0;
    const std::atomic<std::uint64_t>* epoch_guard = nullptr;
    std::uint64_t epoch_guard_value = 0;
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

    // The source went away or reconnected, or input was dropped after it was queued.
    bool stale() const {
        return (source_guard && source_guard->load(std::memory_order_acquire) != source_guard_value) ||
               (epoch_guard && epoch_guard->load(std::memory_order_acquire) != epoch_guard_value);
    }
};

struct MidiSourceInfo {
    std::uint64_t unique_id = 0;
    std::string name;
    std::string manufacturer;
    bool connected = false;
    bool control_only = false;
};

struct StepInputEntry {
    std::uint64_t token = 0;
    MidiInEvent event;
};

using StepInputRing = SpscRing<StepInputEntry, 512>;

// What the step-entry functions reach.
struct MidiStepInput {
    std::atomic<std::uint64_t> step_token{0};  // 0 = step input off
    std::atomic<std::uint64_t> step_session_counter{0};
    StepInputRing midi1;
    StepInputRing ump;
    std::atomic<std::uint64_t> step_dropped{0};
    std::atomic<std::uint64_t> sources_removed{0};
};

class MidiInput {
public:
    MidiInput();
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    bool available() const { return true; }
    std::vector<MidiSourceInfo> list_sources() const;
    void set_source(std::uint64_t unique_id);
    std::uint64_t selected_source() const;
    void set_live_control_source(std::uint64_t unique_id);
    void set_control_sources(std::vector<std::uint64_t> unique_ids);
    bool ump_available() const;
    bool pop_removed_source(std::uint64_t& out);
    void close();

    std::uint64_t create_test_source(const std::string& name);
    void destroy_test_sources();
    void send_test_event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
    void send_test_raw(std::uint64_t unique_id, const std::vector<std::uint8_t>& bytes);
    // The test source's input is lost on its way, as a full system ring loses it.
    void send_test_loss(std::uint64_t unique_id);
    std::uint64_t create_ump_test_source(const std::string& name);
    void destroy_ump_test_sources();
    void send_ump(std::uint64_t unique_id, const std::vector<std::uint32_t>& words);

    // Audio thread (one consumer per queue; `drain` shares the MIDI 1.0 queue with `pop_event`).
    bool pop_event(MidiInEvent& out);
    bool pop_ump_event(MidiInEvent& out);
    std::vector<MidiInEvent> drain(std::size_t max_count);
    std::vector<std::uint32_t> drain_ump_sysex(std::size_t max_count);
    bool consume_overflow();
    std::uint64_t failures() const;
    MidiStepInput& step_input();

    std::atomic<std::int32_t> channel_filter{-1};

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zendri
