/*
 * Turns capture headers, checkpoints and hole records into fixed byte layouts and back, and
 * supplies the file calls that create a file and write bytes at an offset. The encoders place
 * integers lowest byte first through the put helpers, and the decoders reverse that through
 * get_u64, so the layout does not depend on the host's byte order. Journal records carry a magic
 * number in front and an XOR of their fields at the end. read_capture_journal relies on both
 * decoders to reject damaged records, then picks the newer checkpoint and gathers the holes. The
 * functions share no state.
 */
#include "engine/live/capture_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zendri {
namespace {

void put_u16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Byte i holds bits 8*i and up: 12000 is 0x2EE0, stored as E0 2E 00 00.
void put_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

int checked_show_channels(int sample_rate, std::size_t count) {
    // The range test runs on the unsigned count before it is narrowed to int, so a huge count
    // cannot wrap into the valid range.
    if (sample_rate < 8000 || sample_rate > 384000 || count < 1 || count > 128)
        throw std::invalid_argument("Choose 1 to 128 inputs and a valid sample rate.");
    return static_cast<int>(count);
}

std::size_t show_ring_request(int channels, int sample_rate) {
    // Two channels at 96000 Hz ask for 2 * 48000 = 96000 samples; one channel at 8000 Hz would
    // give 8000 and is raised to 8192.
    return std::max<std::size_t>(static_cast<std::size_t>(channels) * static_cast<std::size_t>(std::min(sample_rate, 48000)),
                                 8192);
}

void make_capture_header(unsigned char out[kCaptureHeaderBytes], int channels, int sample_rate,
                         std::uint64_t frames) {
    const auto ch = static_cast<std::uint32_t>(channels);
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    // A segment never holds more than 0xFFFFF000 bytes of samples, so the
    // sizes fit their 32-bit fields.
    const auto data_bytes = static_cast<std::uint32_t>(frames * ch * 4u);
    std::memcpy(out, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes, so it is the 44-byte header less 8, plus the
    // samples: 12000 data bytes give 12036.
    put_u32(out + 4, 36u + data_bytes);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put_u32(out + 16, 16);
    // Format tag 3 is IEEE float, which goes with the 32 bits per sample written below.
    put_u16(out + 20, 3);
    put_u16(out + 22, ch);
    put_u32(out + 24, rate);
    put_u32(out + 28, rate * ch * 4u);
    put_u16(out + 32, ch * 4u);
    put_u16(out + 34, 32);
    std::memcpy(out + 36, "data", 4);
    put_u32(out + 40, data_bytes);
}

bool capture_header_matches(const unsigned char header[kCaptureHeaderBytes], int channels, int sample_rate) {
    unsigned char expected[kCaptureHeaderBytes];
    // The frame count affects just the two size fields, which lie outside the compared range, so
    // zero will do.
    make_capture_header(expected, channels, sample_rate, 0);
    return std::memcmp(header + 8, expected + 8, 32) == 0;
}

void encode_capture_checkpoint(unsigned char out[kCaptureCheckpointBytes], const CaptureCheckpoint& r) {
    put_u64(out, kCaptureCheckpointMagic);
    put_u64(out + 8, r.sequence);
    put_u64(out + 16, r.offered);
    put_u64(out + 24, r.durable);
    put_u64(out + 32, r.status_word);
    // A single flipped bit in any field changes this XOR, so the decoder notices it.
    put_u64(out + 40, r.sequence ^ r.offered ^ r.durable ^ kCaptureCheckpointMagic ^ r.status_word);
}

bool decode_capture_checkpoint(const unsigned char in[kCaptureCheckpointBytes], CaptureCheckpoint& r) {
    if (get_u64(in) != kCaptureCheckpointMagic) return false;
    CaptureCheckpoint c;
    c.sequence = get_u64(in + 8);
    c.offered = get_u64(in + 16);
    c.durable = get_u64(in + 24);
    c.status_word = get_u64(in + 32);
    if (get_u64(in + 40) != (c.sequence ^ c.offered ^ c.durable ^ kCaptureCheckpointMagic ^ c.status_word))
        return false;
    // The caller's record is assigned after both checks, so a failed decode leaves it as it was.
    r = c;
    return true;
}

void encode_capture_hole(unsigned char out[kCaptureHoleBytes], const CaptureHole& hole) {
    put_u64(out, kCaptureHoleMagic);
    put_u64(out + 8, hole.start);
    put_u64(out + 16, hole.end);
    put_u64(out + 24, hole.start ^ kCaptureHoleMagic ^ hole.end);
}

bool decode_capture_hole(const unsigned char in[kCaptureHoleBytes], CaptureHole& hole) {
    if (get_u64(in) != kCaptureHoleMagic) return false;
    const std::uint64_t start = get_u64(in + 8);
    const std::uint64_t end = get_u64(in + 16);
    if (get_u64(in + 24) != (start ^ kCaptureHoleMagic ^ end)) return false;
    hole = {start, end};
    return true;
}

CaptureJournal read_capture_journal(const unsigned char* data, std::size_t size) {
    CaptureJournal journal;
    if (!data) return journal;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        const std::size_t at = slot * kCaptureCheckpointBytes;
        if (at + kCaptureCheckpointBytes > size) break;
        CaptureCheckpoint c;
        // A damaged slot is skipped instead of ending the loop, so the other slot can still supply
        // the checkpoint.
        if (!decode_capture_checkpoint(data + at, c)) continue;
        if (!journal.found || c.sequence > journal.checkpoint.sequence) journal.checkpoint = c;
        journal.found = true;
    }
    // Holes are collected even when no checkpoint was found; callers tell the cases apart by
    // `found`.
    for (std::size_t k = 0; k < kCaptureMaxHoles; ++k) {
        const std::size_t at = kCaptureJournalHead + k * kCaptureHoleBytes;
        if (at + kCaptureHoleBytes > size) break;
        CaptureHole hole;
        if (!decode_capture_hole(data + at, hole)) break;
        journal.holes.push_back(hole);
    }
    return journal;
}

int write_all_at(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) return EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

int create_capture_file(int directory_fd, const char* name) {
    return ::openat(directory_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace zendri
