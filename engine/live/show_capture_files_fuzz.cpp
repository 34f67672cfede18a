// Capture files come back from disk after a crash or from another machine:
// the journal reader and the segment header check must take any bytes.
// The input's first byte picks the channel count the header is checked for.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/live/capture_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zendri;
    const CaptureJournal journal = read_capture_journal(data, size);
    if (journal.holes.size() > kCaptureMaxHoles) __builtin_trap();
    if (journal.found) {
        unsigned char again[kCaptureCheckpointBytes];
        encode_capture_checkpoint(again, journal.checkpoint);
        CaptureCheckpoint back;
        if (!decode_capture_checkpoint(again, back) || back.sequence != journal.checkpoint.sequence) __builtin_trap();
    }
    if (size >= 1 + kCaptureHeaderBytes) {
        const int channels = 1 + data[0] % 128;
        unsigned char header[kCaptureHeaderBytes];
        std::memcpy(header, data + 1, sizeof header);
        if (capture_header_matches(header, channels, 48000)) {
            unsigned char made[kCaptureHeaderBytes];
            make_capture_header(made, channels, 48000, 0);
            if (std::memcmp(made + 8, header + 8, 32) != 0) __builtin_trap();
        }
    }
    return 0;
}
