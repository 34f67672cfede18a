// MIDI 1.0 byte streams of any shape: the parser never reads or writes out of
// bounds, and what it makes turns back into bytes without trouble.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/midi/ump.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zendri::midi::Midi1Parser parser;
    std::vector<std::uint32_t> words;
    // The first byte splits the input into two packets.
    const std::size_t split = size ? data[0] % (size + 1) : 0;
    parser.feed(data, split, words);
    parser.feed(data + split, size - split, words);
    std::vector<std::uint8_t> bytes;
    zendri::midi::ump_to_midi1_bytes(words.data(), words.size(), bytes);
    return 0;
}
