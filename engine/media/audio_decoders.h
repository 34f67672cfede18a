#pragma once
// Decoders for WAV, FLAC and MP3 files with the same shape as AiffDecoder:
// open a path, read the stream's channels, rate, bit depth and frame count,
// read interleaved 32-bit float frames and seek to a frame. WAV and FLAC go
// through libsndfile, MP3 through libmpg123 with our own gapless trim.
//
// Every total_frames is bounded by what the file's size can hold, so it is
// safe to size a buffer from it. Not thread-safe; one owner at a time.
#include <cstdint>
#include <string>

struct sf_private_tag;
struct mpg123_handle_struct;

namespace zendri {

// What a decoder tells of its stream once open.
struct DecodedStream {
    int32_t channels = 0;
    int32_t sample_rate = 0;
    int32_t bits_per_sample = 0;  // 0 where the format has no stored width (MP3)
    uint64_t total_frames = 0;
    uint64_t file_bytes = 0;       // size of the open file
    bool length_counted = false;   // total_frames was found by decoding to the end
};

// WAV (RIFF, RIFX, RF64, W64 and the extensible form) or FLAC through
// libsndfile. A container of the other kind is refused.
class SndfileDecoder : public DecodedStream {
public:
    enum class Container { Wav, Flac };

    explicit SndfileDecoder(Container container) : container_(container) {}
    ~SndfileDecoder();
    SndfileDecoder(const SndfileDecoder&) = delete;
    SndfileDecoder& operator=(const SndfileDecoder&) = delete;

    bool open(const std::string& path);
    bool seek_to_frame(uint64_t frame);
    uint64_t read_f32(uint64_t frames, float* out);
    void close();
    // The open file's descriptor, -1 while none is open.
    int fd() const { return fd_; }

private:
    bool open_handle();
    void close_handle();
    uint64_t raw_read(uint64_t frames, float* out);

    Container container_;
    int fd_ = -1;  // the one open file every pass reads
    sf_private_tag* file_ = nullptr;
    bool unsigned8_ = false;
    uint64_t frames_left_ = 0;
};

class WavDecoder : public SndfileDecoder {
public:
    WavDecoder() : SndfileDecoder(Container::Wav) {}
};

class FlacDecoder : public SndfileDecoder {
public:
    FlacDecoder() : SndfileDecoder(Container::Flac) {}
};

// Size of an open file in bytes; 0 when it cannot be told.
uint64_t file_size_of(int fd);

// Where the real audio of an MP3 lies, from its Xing/Info and LAME tags.
// found is false when the file has no usable tag (deliver as decoded).
struct Mp3GaplessTag {
    bool found = false;
    uint64_t start = 0;  // first decoded frame of real audio
    uint64_t total = 0;  // frames of real audio at most
};

Mp3GaplessTag read_mp3_gapless_tag(const std::string& path);
// From a file already open; its offset is left where it was.
Mp3GaplessTag read_mp3_gapless_tag(int fd);

// MP3 through libmpg123 (its own gapless handling off, the info frame decoded
// as silence), trimmed to the real audio by read_mp3_gapless_tag; frame 0 is
// the first frame of real audio.
class Mp3Decoder : public DecodedStream {
public:
    Mp3Decoder() = default;
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    bool open(const std::string& path);
    bool seek_to_frame(uint64_t frame);
    uint64_t read_f32(uint64_t frames, float* out);
    void close();

    uint64_t untrimmed_frames = 0;  // the decoder's own count, info frame included
    uint64_t start_frame = 0;       // decoder frame of our frame 0

private:
    mpg123_handle_struct* handle_ = nullptr;
    int fd_ = -1;  // the one open file the tag and the decode read
    uint64_t frames_left_ = 0;
};

}  // namespace zendri
