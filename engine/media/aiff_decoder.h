#pragma once
// Reader of AIFF and AIFC files into interleaved 32-bit floats: the
// uncompressed encodings and their byte-swapped and float variants, with
// frame-accurate seeking. Not thread-safe; one owner at a time.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zendri {

class AiffDecoder {
public:
    enum Encoding : int32_t {
        kBigEndianInt = 0,
        kLittleEndianInt = 1,
        kUnsigned8 = 2,
        kBigEndianFloat32 = 3,
        kBigEndianFloat64 = 4,
    };

    AiffDecoder() = default;
    ~AiffDecoder();
    AiffDecoder(const AiffDecoder&) = delete;
    AiffDecoder& operator=(const AiffDecoder&) = delete;

    bool open(const std::string& path);
    bool seek_to_frame(uint64_t frame);
    // Returns the whole frames read; out receives frames × channels floats.
    uint64_t read_f32(uint64_t frames, float* out);

    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t bits_per_sample = 0;
    uint64_t total_frames = 0;
    uint64_t file_bytes = 0;  // size of the open file
    std::FILE* file = nullptr;
    int32_t encoding = 0;
    int32_t bytes_per_sample = 0;
    int64_t data_offset = 0;
    uint64_t frames_left = 0;
    std::vector<uint8_t> buffer;
};

// The 80-bit IEEE extended sample rate of a COMM chunk, rounded half away from
// zero. Returns 0 for infinities, NaNs, zero and values outside int32.
int32_t aiff_rate_from_extended(const uint8_t bytes[10]);

}  // namespace zendri
