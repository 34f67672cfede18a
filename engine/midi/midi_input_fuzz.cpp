// Outside MIDI of any shape into the input's decoders: bytes from a MIDI 1.0
// source and words from a MIDI 2.0 source, then every queue drained.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/midi/midi_input.h"
#include "platform/midi/midi_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zendri::MidiInput* input = [] {
        auto* in = new zendri::MidiInput;  // lives for the process, with its sources
        in->set_source(0);
        in->step_input().step_token.store(1);
        return in;
    }();
    static const std::uint64_t bytes_source = input->create_test_source("fuzz bytes");
    static const std::uint64_t words_source = input->create_ump_test_source("fuzz words");
    for (std::size_t at = 0; at < size; at += 240) {
        const std::size_t n = size - at < 240 ? size - at : 240;
        input->send_test_raw(bytes_source, std::vector<std::uint8_t>(data + at, data + at + n));
    }
    std::vector<std::uint32_t> words(size / 4 > 120 ? 120 : size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    input->send_ump(words_source, words);
    zendri::midi::settle();
    zendri::MidiInEvent e;
    while (input->pop_ump_event(e)) {
    }
    input->drain(1024);
    input->drain_ump_sysex(1024);
    zendri::StepInputEntry s;
    while (input->step_input().midi1.pop(s) || input->step_input().ump.pop(s)) {
    }
    input->consume_overflow();
    return 0;
}
