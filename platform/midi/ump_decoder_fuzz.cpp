// Universal MIDI Packet streams of any shape through the translations and the
// byte encoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/midi/ump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    std::vector<std::uint32_t> m1, m2;
    zendri::midi::midi2_to_midi1(words.data(), words.size(), m1);
    zendri::midi::midi1_to_midi2(words.data(), words.size(), m2);
    std::vector<std::uint8_t> bytes;
    zendri::midi::ump_to_midi1_bytes(words.data(), words.size(), bytes);
    zendri::midi::ump_to_midi1_bytes(m1.data(), m1.size(), bytes);
    return 0;
}
