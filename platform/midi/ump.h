#pragma once
// Universal MIDI Packet helpers: packet sizes, MIDI 1.0 byte streams to and
// from packets, and the default translation between the MIDI 1.0 and MIDI 2.0
// channel voice protocols.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri::midi {

// Words in a packet of the given message type (the first word's top 4 bits).
inline constexpr std::uint8_t kUmpWords[16] = {1, 1, 1, 2, 2, 4, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4};
inline std::size_t ump_size(std::uint32_t first_word) { return kUmpWords[first_word >> 28]; }

// Turns a MIDI 1.0 byte stream into MIDI 1.0 protocol packets: channel voice
// (type 2), system common and real time (type 1) and system exclusive in
// 7-bit data packets (type 3). Running status and a system exclusive message
// carry over from one call to the next; real-time bytes anywhere, also inside
// a system exclusive message, become their own packets at once.
class Midi1Parser {
public:
    void reset();
    void feed(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint32_t>& out);

private:
    void flush_sysex(bool final_part, std::vector<std::uint32_t>& out);

    std::uint8_t running_ = 0;
    std::uint8_t data_[2] = {0, 0};
    int count_ = 0;
    int expected_ = 0;
    bool in_sysex_ = false;
    bool sysex_started_ = false;  // a start packet went out
    std::uint8_t sysex_[6] = {};
    int sysex_count_ = 0;
};

// MIDI 1.0 bytes of MIDI 1.0 protocol packets (types 1, 2 and 3); MIDI 2.0
// channel voice packets (type 4) are translated first. Other types and
// incomplete packets at the end give nothing.
void ump_to_midi1_bytes(const std::uint32_t* words, std::size_t count, std::vector<std::uint8_t>& out);

// Default translation of MIDI 2.0 channel voice packets (type 4) to MIDI 1.0
// channel voice packets (type 2); other packets are copied unchanged. A
// translation that needs several MIDI 1.0 messages (bank and program, per-note
// registered controllers) appends them in order.
void midi2_to_midi1(const std::uint32_t* words, std::size_t count, std::vector<std::uint32_t>& out);

// Default translation of MIDI 1.0 channel voice packets (type 2) to MIDI 2.0
// channel voice packets (type 4) with values scaled up as the MIDI 2.0
// standard's default translation gives it; other packets are copied unchanged.
void midi1_to_midi2(const std::uint32_t* words, std::size_t count, std::vector<std::uint32_t>& out);

// Value scaling between resolutions (min-center-max preserving).
std::uint32_t scale_up(std::uint32_t value, unsigned from_bits, unsigned to_bits);
inline std::uint32_t scale_down(std::uint32_t value, unsigned from_bits, unsigned to_bits) {
    return value >> (from_bits - to_bits);
}

}  // namespace zendri::midi
