#pragma once
// UMP output: sends host-compiled Universal MIDI Packet words to one selected
// MIDI 2.0 destination; virtual test destinations capture what they receive.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zendri {

struct MidiDestinationInfo {
    std::uint64_t unique_id = 0;
    std::string name;
    std::string manufacturer;
};

class MidiOutput {
public:
    MidiOutput();
    ~MidiOutput();
    MidiOutput(const MidiOutput&) = delete;
    MidiOutput& operator=(const MidiOutput&) = delete;

    bool available() const { return true; }
    bool ump_available() const { return true; }
    std::vector<MidiDestinationInfo> list_destinations() const;
    void set_destination(std::uint64_t unique_id);
    std::uint64_t selected_destination() const;
    bool send_ump(const std::vector<std::uint32_t>& words);
    std::uint64_t create_ump_test_destination(const std::string& name);
    void destroy_ump_test_destinations();
    std::vector<std::uint32_t> drain_ump_test_capture();
    void close();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Destinations of the system, in their order (shared with the routed output).
std::vector<MidiDestinationInfo> list_midi_destinations();

}  // namespace zendri
