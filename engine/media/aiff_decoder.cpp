/*
 * Turns the sound data of an AIFF or AIFC file into interleaved floats. open walks the chunks
 * until it has both COMM and SSND, in either order, picks the sample encoding and bounds the frame
 * count by the file's real size. read_f32 then converts from the current position, and
 * seek_to_frame moves that position. The stdio position and frames_left describe the same place,
 * so code that moves one must update the other. Reads and seeks need a successful open first.
 */
#include "engine/media/aiff_decoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/plugin_io/regular_file.h"

namespace zendri {
namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool same4(const uint8_t* p, const char* s) { return std::memcmp(p, s, 4) == 0; }

struct EncodingChoice {
    const char* type;
    int32_t encoding;
    int32_t bytes;  // 0: from the COMM bit depth
    int32_t bits;   // 0: from the COMM bit depth
};

// An entry with a width of its own overrides the COMM bit depth: in24 is read as 3 bytes even when
// COMM says 0 bits.
constexpr EncodingChoice kEncodings[] = {
    {"NONE", AiffDecoder::kBigEndianInt, 0, 0},      {"twos", AiffDecoder::kBigEndianInt, 0, 0},
    {"sowt", AiffDecoder::kLittleEndianInt, 0, 0},   {"raw ", AiffDecoder::kUnsigned8, 1, 8},
    {"in24", AiffDecoder::kBigEndianInt, 3, 24},     {"42ni", AiffDecoder::kLittleEndianInt, 3, 24},
    {"42n1", AiffDecoder::kLittleEndianInt, 3, 24},  {"in32", AiffDecoder::kBigEndianInt, 4, 32},
    {"23ni", AiffDecoder::kLittleEndianInt, 4, 32},  {"fl32", AiffDecoder::kBigEndianFloat32, 4, 32},
    {"FL32", AiffDecoder::kBigEndianFloat32, 4, 32}, {"fl64", AiffDecoder::kBigEndianFloat64, 8, 64},
    {"FL64", AiffDecoder::kBigEndianFloat64, 8, 64},
};

// Signed integers of B bytes, most significant byte first (big) or last.
template <int B, bool Little>
void convert_int(const uint8_t* src, size_t samples, float* out) {
    // Full scale is the container's, a power of two: for B = 2 it is 1/32768, so 0x8000 becomes
    // exactly -1.0 and 0x7FFF stays just below 1.0.
    constexpr float scale = 1.0f / float(1ull << (8 * B - 1));
    for (size_t i = 0; i < samples; ++i, src += B) {
        uint32_t u = 0;
        for (int k = 0; k < B; ++k) u = (u << 8) | src[Little ? B - 1 - k : k];
        // Left-justify, then an arithmetic shift sign-extends.
        const int32_t v = int32_t(u << (32 - 8 * B)) >> (32 - 8 * B);
        out[i] = float(v) * scale;
    }
}

void convert_unsigned8(const uint8_t* src, size_t samples, float* out) {
    for (size_t i = 0; i < samples; ++i) out[i] = float(int(src[i]) - 128) / 128.0f;
}

void convert_float32(const uint8_t* src, size_t samples, float* out) {
    for (size_t i = 0; i < samples; ++i, src += 4) {
        const uint32_t u = be32(src);
        std::memcpy(&out[i], &u, 4);
    }
}

void convert_float64(const uint8_t* src, size_t samples, float* out) {
    for (size_t i = 0; i < samples; ++i, src += 8) {
        const uint64_t u = (uint64_t(be32(src)) << 32) | be32(src + 4);
        double d;
        std::memcpy(&d, &u, 8);
        out[i] = float(d);
    }
}

using Converter = void (*)(const uint8_t*, size_t, float*);

// Null means that no converter fits the width. A new table entry with another integer width needs
// a case here, or read_f32 returns 0 for it.
Converter converter_for(int32_t encoding, int32_t bytes) {
    switch (encoding) {
    case AiffDecoder::kBigEndianInt:
        switch (bytes) {
        case 1: return convert_int<1, false>;
        case 2: return convert_int<2, false>;
        case 3: return convert_int<3, false>;
        case 4: return convert_int<4, false>;
        }
        break;
    case AiffDecoder::kLittleEndianInt:
        switch (bytes) {
        case 1: return convert_int<1, true>;
        case 2: return convert_int<2, true>;
        case 3: return convert_int<3, true>;
        case 4: return convert_int<4, true>;
        }
        break;
    case AiffDecoder::kUnsigned8: return convert_unsigned8;
    case AiffDecoder::kBigEndianFloat32: return convert_float32;
    case AiffDecoder::kBigEndianFloat64: return convert_float64;
    }
    return nullptr;
}

// Frames converted per file read, so that a read of a whole file does not
// hold the whole raw file in memory beside its floats.
constexpr uint64_t kFramesPerChunk = 16384;

}  // namespace

int32_t aiff_rate_from_extended(const uint8_t b[10]) {
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    uint64_t mantissa = 0;
    for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | b[i];
    if (exponent == 0x7FFF || (exponent == 0 && mantissa == 0)) return 0;
    // The bias is 16383 and the mantissa has 63 bits below its explicit integer bit, hence 16446.
    // For 44100 the exponent is 16398 and the mantissa 44100 * 2^48, so scaling by 2^-48 gives
    // 44100.
    double rate = std::ldexp(double(mantissa), exponent - 16446);
    if (b[0] & 0x80) rate = -rate;
    rate = std::round(rate);
    // A rate outside int32 cannot be converted; such a file is not playable.
    if (!(rate >= double(std::numeric_limits<int32_t>::min()) && rate <= double(std::numeric_limits<int32_t>::max())))
        return 0;
    return int32_t(rate);
}

AiffDecoder::~AiffDecoder() {
    if (file) std::fclose(file);
}

bool AiffDecoder::open(const std::string& path) {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    channels = sample_rate = bits_per_sample = encoding = bytes_per_sample = 0;
    total_frames = frames_left = file_bytes = 0;
    data_offset = 0;

    // A FIFO or a device would block the read for good: regular files only.
    const int fd = plugin_io::open_regular_file(path);
    if (fd < 0) return false;
    // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
    // fd be closed by hand.
    file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return false;
    const int64_t file_size = st.st_size;
    file_bytes = file_size > 0 ? uint64_t(file_size) : 0;

    uint8_t header[12];
    if (std::fread(header, 1, 12, file) != 12 || !same4(header, "FORM")) return false;
    const bool aifc = same4(header + 8, "AIFC");
    if (!aifc && !same4(header + 8, "AIFF")) return false;

    // Stays NONE, big-endian integers, for plain AIFF and for an AIFC whose COMM is too short to
    // hold a type.
    char compression[4] = {'N', 'O', 'N', 'E'};
    bool have_comm = false, have_ssnd = false;
    uint32_t comm_frames = 0;
    int32_t comm_bits = 0;
    uint64_t data_bytes = 0;
    int64_t data_start = 0;

    uint8_t chunk[8];
    while (std::fread(chunk, 1, 8, file) == 8) {
        // First byte of the chunk's payload. The skip below counts from it, so it doesn't matter
        // how much of the payload a branch has read.
        const int64_t pos = ftello(file);
        if (pos < 0) return false;
        const uint32_t size = be32(chunk + 4);
        if (same4(chunk, "COMM")) {
            if (size < 18) return false;
            const size_t want = (aifc && size > 21) ? 22 : 18;
            uint8_t c[22];
            if (std::fread(c, 1, want, file) != want) return false;
            // Read as signed, so that 0xFFFE is -2 and fails the check after the loop.
            channels = int16_t(be16(c));
            comm_frames = be32(c + 2);
            comm_bits = int16_t(be16(c + 6));
            sample_rate = aiff_rate_from_extended(c + 8);
            if (want == 22) std::memcpy(compression, c + 18, 4);
            have_comm = true;
        } else if (same4(chunk, "SSND")) {
            uint8_t s[8];
            if (size < 8 || std::fread(s, 1, 8, file) != 8) return false;
            const uint32_t offset = be32(s);
            // Offset and block size take 8 bytes of the chunk: size 108 with offset 4 leaves 96.
            // The sum is 64-bit because an offset near 2^32 would wrap, and an offset past the
            // chunk leaves no data.
            data_bytes = uint64_t(size) < uint64_t(offset) + 8 ? 0 : uint64_t(size) - 8 - offset;
            data_start = pos + 8 + int64_t(offset);
            have_ssnd = true;
        }
        if (have_comm && have_ssnd) break;
        // Chunks are padded to an even length: size 3 skips 4 bytes. Seeking past the end
        // succeeds, and the next header read then ends the loop.
        if (fseeko(file, pos + int64_t(size) + (size & 1), SEEK_SET) != 0) break;
    }
    if (!have_comm || !have_ssnd || channels <= 0 || sample_rate <= 0) return false;

    const EncodingChoice* choice = nullptr;
    for (const auto& e : kEncodings)
        if (std::memcmp(compression, e.type, 4) == 0) choice = &e;
    if (!choice) return false;
    encoding = choice->encoding;
    if (choice->bytes == 0) {
        if (comm_bits < 1 || comm_bits > 32) return false;
        bits_per_sample = comm_bits;
        // Rounded up to whole bytes: 12 bits take 2. The range check keeps this between 1 and 4,
        // the widths converter_for knows.
        bytes_per_sample = (comm_bits + 7) / 8;
    } else {
        bits_per_sample = choice->bits;
        bytes_per_sample = choice->bytes;
    }

    // The SSND size is only a claim: count the frames the file really holds,
    // so that no caller sizes a buffer from a forged header.
    const uint64_t present = data_start < file_size ? uint64_t(file_size - data_start) : 0;
    data_bytes = std::min(data_bytes, present);
    const uint64_t frame_bytes = uint64_t(channels) * uint64_t(bytes_per_sample);
    // A trailing partial frame is dropped: 7 bytes of 4-byte frames count as 1. frame_bytes is at
    // least 1, since channels and width are both positive by now.
    total_frames = std::min<uint64_t>(data_bytes / frame_bytes, comm_frames);
    frames_left = total_frames;
    data_offset = data_start;
    return fseeko(file, data_offset, SEEK_SET) == 0;
}

bool AiffDecoder::seek_to_frame(uint64_t frame) {
    // The end itself is a valid target and leaves nothing to read.
    if (!file || frame > total_frames) return false;
    const int64_t frame_bytes = int64_t(channels) * bytes_per_sample;
    if (fseeko(file, data_offset + int64_t(frame) * frame_bytes, SEEK_SET) != 0) return false;
    frames_left = total_frames - frame;
    return true;
}

uint64_t AiffDecoder::read_f32(uint64_t frames, float* out) {
    if (frames == 0 || !file || frames_left == 0) return 0;
    const Converter convert = converter_for(encoding, bytes_per_sample);
    if (!convert) return 0;
    const size_t frame_bytes = size_t(channels) * size_t(bytes_per_sample);
    // Stops at the last counted frame, so chunks behind the sound data are not converted as
    // samples.
    uint64_t wanted = std::min(frames_left, frames);
    uint64_t done = 0;
    while (done < wanted) {
        const uint64_t n = std::min(wanted - done, kFramesPerChunk);
        const size_t bytes = size_t(n) * frame_bytes;
        if (buffer.size() < bytes) buffer.resize(bytes, 0);
        const size_t got = std::fread(buffer.data(), 1, bytes, file);
        // A short read can end inside a frame; only the whole ones are converted and counted.
        const uint64_t whole = got / frame_bytes;
        convert(buffer.data(), size_t(whole) * size_t(channels), out + done * uint64_t(channels));
        done += whole;
        if (whole < n) break;
    }
    frames_left -= done;
    return done;
}

}  // namespace zendri
