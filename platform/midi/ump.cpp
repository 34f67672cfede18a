/*
 * Converts between MIDI 1.0 bytes, MIDI 1.0 packets and MIDI 2.0 packets. Midi1Parser keeps
 * half-received messages from call to call, so each byte stream needs a parser of its own; the
 * other functions hold no state and, like the parser, append to the caller's vector. Both protocol
 * translations go through translate, which hands whole packets to a per-message lambda. The byte
 * encoder sends type 4 packets through midi2_to_midi1 first, so both ways down to MIDI 1.0 scale
 * values alike. The parser puts everything in group 0, and the encoder drops the group.
 */
#include "platform/midi/ump.h"

namespace zendri::midi {

namespace {

// Data values are cut to 7 bits here, so callers may pass wider ones; the type is not masked and
// must fit in 4 bits.
constexpr std::uint32_t word(std::uint32_t type, std::uint32_t group, std::uint32_t status, std::uint32_t d1,
                             std::uint32_t d2) {
    return type << 28 | (group & 0xF) << 24 | (status & 0xFF) << 16 | (d1 & 0x7F) << 8 | (d2 & 0x7F);
}

// Gives the length both to the parser, which waits for that many bytes, and to the encoder, which
// writes that many.
int data_bytes_of(std::uint8_t status) {
    if (status >= 0xF0) return (status == 0xF2) ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
    return (status >= 0xC0 && status <= 0xDF) ? 1 : 2;
}

// Walks whole packets; those of `type` go to `fn`, others are copied unchanged.
template <typename Fn>
void translate(const std::uint32_t* words, std::size_t count, std::uint32_t type, std::vector<std::uint32_t>& out,
               Fn fn) {
    for (std::size_t i = 0; i < count;) {
        const std::size_t n = ump_size(words[i]);
        // A packet cut off by the end stops the walk, so `fn` can read every word its type has.
        if (i + n > count) return;
        // Inserting may reallocate `out`, so it must not be the vector `words` points into.
        if (words[i] >> 28 != type) out.insert(out.end(), words + i, words + i + n);
        else fn(words + i);
        i += n;
    }
}

}  // namespace

// Needs to_bits >= from_bits, or the unsigned difference wraps. Up to the centre a plain shift is
// enough. Above it, the bits below the top one fill the new low bits: 100 from 7 to 16 bits shifts
// to 0xC800, its low six bits (36) add 0x120 and then 0x004, giving 0xC924.
std::uint32_t scale_up(std::uint32_t value, unsigned from_bits, unsigned to_bits) {
    const unsigned scale_bits = to_bits - from_bits;
    std::uint64_t shifted = static_cast<std::uint64_t>(value) << scale_bits;
    const std::uint32_t center = 1u << (from_bits - 1);
    if (value <= center) return static_cast<std::uint32_t>(shifted);
    // Above the centre the lower bits repeat, so the maximum maps to the maximum.
    const unsigned repeat_bits = from_bits - 1;
    std::uint64_t repeat = value & ((1u << repeat_bits) - 1u);
    if (scale_bits > repeat_bits) repeat <<= scale_bits - repeat_bits;
    else repeat >>= repeat_bits - scale_bits;
    while (repeat != 0) {
        shifted |= repeat;
        repeat >>= repeat_bits;
    }
    return static_cast<std::uint32_t>(shifted);
}

// A message half collected is dropped, with no end packet for a system exclusive already started.
void Midi1Parser::reset() { *this = Midi1Parser{}; }

// Packet status: 0 complete, 1 start, 2 continue, 3 end. It follows from whether a start went out
// and whether this is the last part; unused bytes stay zero.
void Midi1Parser::flush_sysex(bool final_part, std::vector<std::uint32_t>& out) {
    std::uint32_t status;
    if (final_part) status = sysex_started_ ? 3 : 0;
    else status = sysex_started_ ? 2 : 1;
    std::uint8_t b[6] = {};
    for (int i = 0; i < sysex_count_; ++i) b[i] = sysex_[i];
    out.push_back(0x30000000u | status << 20 | static_cast<std::uint32_t>(sysex_count_) << 16 |
                  static_cast<std::uint32_t>(b[0]) << 8 | b[1]);
    out.push_back(static_cast<std::uint32_t>(b[2]) << 24 | static_cast<std::uint32_t>(b[3]) << 16 |
                  static_cast<std::uint32_t>(b[4]) << 8 | b[5]);
    sysex_count_ = 0;
    sysex_started_ = !final_part;
}

void Midi1Parser::feed(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint32_t>& out) {
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        // Handled before all else and without touching the parser's state, so the message around
        // it goes on undisturbed.
        if (b >= 0xF8) {
            out.push_back(word(1, 0, b, 0, 0));
            continue;
        }
        if (b >= 0x80) {
            if (in_sysex_) flush_sysex(true, out);  // F7, or any status ends it
            in_sysex_ = false;
            // Cleared for each status below F8, so data after F7, F4 or F5 is skipped until a new
            // status comes; an unfinished message is dropped with it.
            running_ = 0;
            count_ = 0;
            if (b == 0xF0) {
                in_sysex_ = true;
                sysex_started_ = false;
                sysex_count_ = 0;
            } else if (b == 0xF6) {
                out.push_back(word(1, 0, b, 0, 0));
            } else if (b != 0xF7 && b != 0xF4 && b != 0xF5) {
                running_ = b;
                expected_ = data_bytes_of(b);
            }
            continue;
        }
        if (in_sysex_) {
            // A full buffer waits for a seventh byte before it goes out: if F7 comes instead, the
            // six bytes leave as one complete packet, not a start and an empty end. This also
            // keeps the index below 6.
            if (sysex_count_ == 6) flush_sysex(false, out);
            sysex_[sysex_count_++] = b;
            continue;
        }
        if (running_ == 0) continue;
        data_[count_++] = b;
        if (count_ < expected_) continue;
        const std::uint32_t type = running_ >= 0xF0 ? 1 : 2;
        out.push_back(word(type, 0, running_, data_[0], expected_ == 2 ? data_[1] : 0));
        // running_ stays set for channel messages, so 90 3C 64 40 00 gives two note-ons from one
        // status byte.
        count_ = 0;
        if (running_ >= 0xF0) running_ = 0;  // system common has no running status
    }
}

void ump_to_midi1_bytes(const std::uint32_t* words, std::size_t count, std::vector<std::uint8_t>& out) {
    std::vector<std::uint32_t> translated;
    for (std::size_t i = 0; i < count;) {
        const std::size_t n = ump_size(words[i]);
        if (i + n > count) return;
        const std::uint32_t w = words[i];
        const std::uint32_t type = w >> 28;
        const auto status = static_cast<std::uint8_t>(w >> 16);
        if (type == 1 || type == 2) {
            // The status must suit the packet type: F0 and up for type 1, 80 to EF for type 2.
            // Others write nothing.
            if (status >= 0x80 && !(type == 2 && status >= 0xF0) && !(type == 1 && status < 0xF0)) {
                out.push_back(status);
                const int data = data_bytes_of(status);
                if (data >= 1) out.push_back(static_cast<std::uint8_t>(w >> 8 & 0x7F));
                if (data >= 2) out.push_back(static_cast<std::uint8_t>(w & 0x7F));
            }
        } else if (type == 3) {
            const std::uint32_t form = w >> 20 & 0xF;
            std::uint32_t bytes = w >> 16 & 0xF;
            // The count field can hold up to 15, but a packet carries six bytes.
            if (bytes > 6) bytes = 6;
            const std::uint8_t b[6] = {static_cast<std::uint8_t>(w >> 8 & 0x7F), static_cast<std::uint8_t>(w & 0x7F),
                                       static_cast<std::uint8_t>(words[i + 1] >> 24 & 0x7F),
                                       static_cast<std::uint8_t>(words[i + 1] >> 16 & 0x7F),
                                       static_cast<std::uint8_t>(words[i + 1] >> 8 & 0x7F),
                                       static_cast<std::uint8_t>(words[i + 1] & 0x7F)};
            // Only a complete or start packet opens with F0, and only a complete or end packet
            // closes with F7, so a message split over packets comes out as one.
            if (form == 0 || form == 1) out.push_back(0xF0);
            out.insert(out.end(), b, b + bytes);
            if (form == 0 || form == 3) out.push_back(0xF7);
        } else if (type == 4) {
            // midi2_to_midi1 appends, so the last packet's result must go first. It yields type 2
            // packets here, so the recursion goes one level deep.
            translated.clear();
            midi2_to_midi1(words + i, 2, translated);
            ump_to_midi1_bytes(translated.data(), translated.size(), out);
        }
        i += n;
    }
}

void midi2_to_midi1(const std::uint32_t* words, std::size_t count, std::vector<std::uint32_t>& out) {
    translate(words, count, 4, out, [&out](const std::uint32_t* p) {
        const std::uint32_t w = p[0], data = p[1];
        const std::uint32_t group = w >> 24 & 0xF, ch = w >> 16 & 0xF, opcode = w >> 20 & 0xF;
        const std::uint32_t index = w >> 8 & 0x7F, low = w & 0x7F;
        const auto cc = [&](std::uint32_t controller, std::uint32_t value) {
            out.push_back(word(2, group, 0xB0 | ch, controller, value));
        };
        switch (opcode) {
            case 0x8: out.push_back(word(2, group, 0x80 | ch, index, data >> 25)); break;
            case 0x9: {
                std::uint32_t velocity = data >> 25;
                // A small velocity such as 0x0100 scales down to 0, which MIDI 1.0 reads as a
                // note-off; 1 keeps the note sounding.
                out.push_back(word(2, group, 0x90 | ch, index, velocity == 0 ? 1 : velocity));
                break;
            }
            case 0xA: out.push_back(word(2, group, 0xA0 | ch, index, data >> 25)); break;
            case 0xB: cc(index, data >> 25); break;
            case 0xC:
                // Bit 0 marks the bank as valid. The bank controllers must precede the program
                // change, which is what applies them.
                if (w & 1) {
                    cc(0, data >> 8 & 0x7F);
                    cc(32, data & 0x7F);
                }
                out.push_back(word(2, group, 0xC0 | ch, data >> 24, 0));
                break;
            case 0xD: out.push_back(word(2, group, 0xD0 | ch, data >> 25, 0)); break;
            case 0xE: {
                // The top 14 bits, sent low seven first: 0x80000000 gives 0x2000, so data bytes 00
                // and 40.
                const std::uint32_t v14 = data >> 18;
                out.push_back(word(2, group, 0xE0 | ch, v14 & 0x7F, v14 >> 7));
                break;
            }
            case 0x2:
            case 0x3:
                // The parameter is selected (101/100 registered, 99/98 assignable) before data
                // entry sets it. The value's top 14 bits are split over controllers 6 and 38:
                // 0x80040000 gives 64 and 1.
                cc(opcode == 0x2 ? 101 : 99, index);
                cc(opcode == 0x2 ? 100 : 98, low);
                cc(6, data >> 25);
                cc(38, data >> 18 & 0x7F);
                break;
            default: break;  // per-note and relative messages have no MIDI 1.0 form
        }
    });
}

void midi1_to_midi2(const std::uint32_t* words, std::size_t count, std::vector<std::uint32_t>& out) {
    translate(words, count, 2, out, [&out](const std::uint32_t* p) {
        const std::uint32_t w = p[0];
        // Group, opcode and channel sit in the same bits in both protocols, so only the type
        // changes; the low 16 bits start at zero.
        const std::uint32_t head = 0x40000000u | (w & 0x0FFF0000u);
        const std::uint32_t d1 = w >> 8 & 0x7F, d2 = w & 0x7F;
        switch (w >> 20 & 0xF) {
            // Velocity fills the upper half of the second word; the lower half, the attribute,
            // stays zero.
            case 0x8: out.push_back(head | d1 << 8); out.push_back(scale_up(d2, 7, 16) << 16); break;
            case 0x9:
                if (d2 == 0) {  // a note-on with velocity 0 is a note-off
                    out.push_back((head & ~0x00F00000u) | 0x00800000u | d1 << 8);
                    out.push_back(0);
                } else {
                    out.push_back(head | d1 << 8);
                    out.push_back(scale_up(d2, 7, 16) << 16);
                }
                break;
            case 0xA:
            // Each controller is translated by itself: bank select and parameter numbers stay
            // plain controllers and are not gathered into one MIDI 2.0 message.
            case 0xB: out.push_back(head | d1 << 8); out.push_back(scale_up(d2, 7, 32)); break;
            // The bank-valid bit in `head` is zero, so the receiver keeps its bank.
            case 0xC: out.push_back(head); out.push_back(d1 << 24); break;
            case 0xD: out.push_back(head); out.push_back(scale_up(d1, 7, 32)); break;
            case 0xE: out.push_back(head); out.push_back(scale_up(d1 | d2 << 7, 14, 32)); break;
            default: break;
        }
    });
}

}  // namespace zendri::midi
