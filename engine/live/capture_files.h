#pragma once
// On-disk layouts of a show capture: the float WAV segment header and the
// journal "durable.bin" (two checkpoint slots, then hole records). The
// capture writes them; a return and any recovery read them back, so the
// readers treat every byte as untrusted.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace zendri {

inline constexpr std::uint64_t kCaptureCheckpointMagic = 0x544150455631ull;
inline constexpr std::uint64_t kCaptureHoleMagic = 0x544150454750ull;
inline constexpr std::size_t kCaptureHeaderBytes = 44;
inline constexpr std::size_t kCaptureCheckpointBytes = 48;
inline constexpr std::size_t kCaptureHoleBytes = 32;
inline constexpr std::size_t kCaptureJournalHead = 2 * kCaptureCheckpointBytes;
inline constexpr std::size_t kCaptureMaxHoles = 4096;
inline constexpr std::size_t kCaptureJournalMaxBytes = kCaptureJournalHead + kCaptureMaxHoles * kCaptureHoleBytes;
inline constexpr std::uint64_t kCaptureFinalBit = 1ull << 63;

// The channel count of a capture or return of `count` channels at this rate;
// throws std::invalid_argument unless 1..128 channels at 8000..384000 Hz.
int checked_show_channels(int sample_rate, std::size_t count);
// Samples a capture or return ring asks for: about a second of audio, capped
// at 48000 frames per channel, never below 8192.
std::size_t show_ring_request(int channels, int sample_rate);

// The 44-byte header of a segment holding `frames` frames.
void make_capture_header(unsigned char out[kCaptureHeaderBytes], int channels, int sample_rate,
                         std::uint64_t frames);
// Whether bytes 8..39 of a header are what the capture writes for this
// channel count and rate (the RIFF tag and both sizes take no part).
bool capture_header_matches(const unsigned char header[kCaptureHeaderBytes], int channels, int sample_rate);

struct CaptureCheckpoint {
    std::uint64_t sequence = 0;
    std::uint64_t offered = 0;
    std::uint64_t durable = 0;
    std::uint64_t status_word = 0;  // errno, sign-extended; the final bit on a clean stop
};

struct CaptureHole {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
};

void encode_capture_checkpoint(unsigned char out[kCaptureCheckpointBytes], const CaptureCheckpoint& record);
bool decode_capture_checkpoint(const unsigned char in[kCaptureCheckpointBytes], CaptureCheckpoint& record);
void encode_capture_hole(unsigned char out[kCaptureHoleBytes], const CaptureHole& hole);
bool decode_capture_hole(const unsigned char in[kCaptureHoleBytes], CaptureHole& hole);

// What a journal says: the newest valid checkpoint (found false when neither
// slot holds one) and the valid hole records in slot order, up to the first
// slot that does not hold one (a record torn by a crash ends the list).
struct CaptureJournal {
    bool found = false;
    CaptureCheckpoint checkpoint;
    std::vector<CaptureHole> holes;
};
CaptureJournal read_capture_journal(const unsigned char* data, std::size_t size);

// Positioned write of the whole buffer, continuing after short writes and
// retrying on EINTR. Returns 0 or the errno of the failure (EIO for a write
// that makes no progress without one).
int write_all_at(int fd, const void* data, std::size_t size, off_t offset);
// A new file `name` inside the open directory: created exclusively, never
// through a symbolic link, mode 0600. The fd, or -1 with errno set.
int create_capture_file(int directory_fd, const char* name);

}  // namespace zendri
