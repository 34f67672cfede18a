#include "engine/media/audio_decoders.h"

#include <mpg123.h>
#include <unistd.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/plugin_io/regular_file.h"

namespace zendri {

uint64_t file_size_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return uint64_t(st.st_size);
}

namespace {

// Stored bits of one sample of a libsndfile subformat; 0 when unknown.
int32_t bits_of_subformat(int subformat) {
    switch (subformat) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM: return 4;
    default: return 0;
    }
}

// Most frames a file of `bytes` bytes can hold. Uncompressed data needs its
// stored width per sample; every codec libsndfile reads in a WAV spends at
// least one bit per sample; a FLAC frame of at most 65536 samples per channel
// takes at least 8 bytes.
uint64_t max_frames_for(SndfileDecoder::Container container, int subformat, int32_t channels, uint64_t bytes) {
    if (container == SndfileDecoder::Container::Flac) return (bytes / 8 + 1) * 65536;
    const int32_t bits = bits_of_subformat(subformat);
    if (bits >= 8 && subformat != SF_FORMAT_IMA_ADPCM && subformat != SF_FORMAT_MS_ADPCM)
        return bytes / (uint64_t(channels) * uint64_t(bits / 8));
    return bytes * 8 / uint64_t(channels);
}

bool is_container(SndfileDecoder::Container container, int major) {
    if (container == SndfileDecoder::Container::Flac) return major == SF_FORMAT_FLAC;
    return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 || major == SF_FORMAT_W64;
}

constexpr uint64_t kCountChunkFrames = 8192;

}  // namespace

// ---------------------------------------------------------------- libsndfile

SndfileDecoder::~SndfileDecoder() { close(); }

void SndfileDecoder::close_handle() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    frames_left_ = 0;
}

void SndfileDecoder::close() {
    close_handle();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SndfileDecoder::open_handle() {
    // libsndfile takes the descriptor's offset as the file's start.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return false;
    SF_INFO sf{};
    file_ = sf_open_fd(fd_, SFM_READ, &sf, SF_FALSE);
    if (!file_) return false;
    const int major = sf.format & SF_FORMAT_TYPEMASK;
    const int subformat = sf.format & SF_FORMAT_SUBMASK;
    if (!is_container(container_, major) || sf.channels <= 0 || sf.samplerate <= 0 || sf.frames < 0) {
        close_handle();
        return false;
    }
    channels = sf.channels;
    sample_rate = sf.samplerate;
    bits_per_sample = bits_of_subformat(subformat);
    unsigned8_ = subformat == SF_FORMAT_PCM_U8;
    // A FLAC stream whose header gives no length reads as SF_COUNT_MAX frames.
    total_frames = sf.frames == SF_COUNT_MAX ? UINT64_MAX : uint64_t(sf.frames);
    total_frames = std::min(total_frames, max_frames_for(container_, subformat, channels, file_bytes));
    frames_left_ = total_frames;
    return true;
}

bool SndfileDecoder::open(const std::string& path) {
    close();
    static_cast<DecodedStream&>(*this) = DecodedStream{};
    // One descriptor for every pass: what is decoded is the file that was
    // checked, even when another is saved under its name meanwhile. A FIFO
    // or a device would block the read for good: regular files only.
    fd_ = plugin_io::open_regular_file(path);
    if (fd_ < 0) return false;
    file_bytes = file_size_of(fd_);
    if (!open_handle()) {
        close();
        return false;
    }
    SF_INFO probe{};
    sf_command(file_, SFC_GET_CURRENT_SF_INFO, &probe, sizeof probe);
    if (probe.frames != SF_COUNT_MAX) return true;

    // Unknown length: count the frames by decoding to the end, then start over,
    // so that every caller sees a real length rather than an empty stream.
    std::vector<float> scratch(size_t(kCountChunkFrames) * size_t(channels));
    uint64_t counted = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file_, scratch.data(), sf_count_t(kCountChunkFrames));
        if (got <= 0) break;
        counted += uint64_t(got);
    }
    close_handle();
    if (!open_handle()) {
        close();
        return false;
    }
    total_frames = frames_left_ = std::min(counted, total_frames);
    length_counted = true;
    return true;
}

uint64_t SndfileDecoder::raw_read(uint64_t frames, float* out) {
    const sf_count_t got = sf_readf_float(file_, out, sf_count_t(frames));
    if (got <= 0) return 0;
    if (unsigned8_) {
        // libsndfile gives (x - 128) / 128; unsigned bytes map onto [-1, 1]
        // end to end as x * (2 / 255) - 1.
        const size_t n = size_t(got) * size_t(channels);
        for (size_t i = 0; i < n; ++i) out[i] = (out[i] * 128.0f + 128.0f) * (2.0f / 255.0f) - 1.0f;
    }
    return uint64_t(got);
}

uint64_t SndfileDecoder::read_f32(uint64_t frames, float* out) {
    if (!file_ || frames == 0 || frames_left_ == 0) return 0;
    const uint64_t got = raw_read(std::min(frames, frames_left_), out);
    frames_left_ -= got;
    return got;
}

bool SndfileDecoder::seek_to_frame(uint64_t frame) {
    if (!file_ || frame > total_frames) return false;
    // The end needs no seek (nothing is read there), and a stream of unknown
    // length cannot seek to it.
    if (frame < total_frames && sf_seek(file_, sf_count_t(frame), SEEK_SET) < 0) return false;
    frames_left_ = total_frames - frame;
    return true;
}

// ------------------------------------------------------------------- MP3 tag

namespace {

// Reads at an offset without moving the descriptor's own, which the decoder
// reading the same descriptor relies on; short only at the end of the file.
size_t read_at(int fd, uint8_t* into, size_t bytes, off_t offset) {
    size_t have = 0;
    while (have < bytes) {
        const ssize_t got = ::pread(fd, into + have, bytes - have, offset + off_t(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += size_t(got);
    }
    return have;
}

}  // namespace

Mp3GaplessTag read_mp3_gapless_tag(const std::string& path) {
    const int fd = plugin_io::open_regular_file(path);
    if (fd < 0) return Mp3GaplessTag{};
    const Mp3GaplessTag tag = read_mp3_gapless_tag(fd);
    ::close(fd);
    return tag;
}

Mp3GaplessTag read_mp3_gapless_tag(int fd) {
    Mp3GaplessTag none;
    uint8_t id3[10];
    off_t skip = 0;
    if (read_at(fd, id3, 10, 0) == 10 && std::memcmp(id3, "ID3", 3) == 0) {
        const off_t size = (off_t(id3[6] & 0x7F) << 21) | (off_t(id3[7] & 0x7F) << 14) |
                           (off_t(id3[8] & 0x7F) << 7) | off_t(id3[9] & 0x7F);
        skip = 10 + size + ((id3[5] & 0x10) ? 10 : 0);
    }
    uint8_t b[4096] = {};
    const size_t n = read_at(fd, b, sizeof b, skip);
    if (n < 4) return none;

    size_t i = 0;
    while (i + 5 <= n && !(b[i] == 0xFF && b[i + 1] > 0xDF)) ++i;
    if (i + 5 > n) return none;
    const int version = (b[i + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    if ((b[i + 1] & 0x06) != 0x02 || version == 1) return none;
    const bool mono = b[i + 3] > 0xBF;
    const size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const size_t tag = i + 4 + side;
    if (tag + 8 > n) return none;
    if (std::memcmp(b + tag, "Xing", 4) != 0 && std::memcmp(b + tag, "Info", 4) != 0) return none;

    auto be32 = [&](size_t p) {
        return (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) | uint32_t(b[p + 3]);
    };
    const uint32_t flags = be32(tag + 4);
    size_t p = tag + 8;
    uint64_t frames = 0;
    if ((flags & 1) && p + 4 <= n) frames = be32(p);
    if (frames == 0) return none;
    p += 4;
    if (flags & 2) p += 4;
    if (flags & 4) p += 100;
    if (flags & 8) p += 4;

    const uint64_t spf = version == 3 ? 1152 : 576;
    Mp3GaplessTag out;
    out.found = true;
    out.total = frames * spf;
    out.start = spf;  // the tag frame itself decodes to silence
    if (p + 24 <= n &&
        (std::memcmp(b + p, "LAME", 4) == 0 || std::memcmp(b + p, "Lavf", 4) == 0 || std::memcmp(b + p, "Lavc", 4) == 0)) {
        const uint64_t delay = uint64_t(b[p + 21]) * 16 + b[p + 22] / 16;
        const uint64_t padding = uint64_t(b[p + 22] % 16) * 256 + b[p + 23];
        if (delay + padding < out.total) {
            out.start = spf + delay + 529;
            out.total -= delay + padding;
        }
    }
    return out;
}

// ------------------------------------------------------------------ libmpg123

namespace {
std::once_flag g_mpg123_once;
}

Mp3Decoder::~Mp3Decoder() { close(); }

void Mp3Decoder::close() {
    if (handle_) {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }
    handle_ = nullptr;
    frames_left_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Mp3Decoder::open(const std::string& path) {
    close();
    static_cast<DecodedStream&>(*this) = DecodedStream{};
    untrimmed_frames = start_frame = 0;
    std::call_once(g_mpg123_once, [] { mpg123_init(); });

    int err = MPG123_OK;
    handle_ = mpg123_new(nullptr, &err);
    if (!handle_) return false;
    // Raw frames in, our own trim out: the info frame decodes as silence and
    // libmpg123 removes no delay or padding of its own.
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME | MPG123_QUIET, 0.0);
    mpg123_param(handle_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    // A seek decodes this many frames before the target so that the bit
    // reservoir is filled: at the lowest bitrates it reaches back over more
    // than twenty frames, and with fewer the first frames after a seek differ
    // from a straight decode.
    mpg123_param(handle_, MPG123_PREFRAMES, 32, 0.0);
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t r = 0; r < rate_count; ++r)
        mpg123_format(handle_, rates[r], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    long rate = 0;
    int ch = 0, enc = 0;
    // One descriptor for the check, the tag and the decode: a FIFO or device
    // swapped in under the name afterwards is never opened, and the trim is
    // the decoded file's own.
    fd_ = plugin_io::open_regular_file(path);
    if (fd_ < 0) {
        close();
        return false;
    }
    file_bytes = file_size_of(fd_);
    const Mp3GaplessTag tag = read_mp3_gapless_tag(fd_);
    if (mpg123_open_fd(handle_, fd_) != MPG123_OK || mpg123_getformat(handle_, &rate, &ch, &enc) != MPG123_OK ||
        enc != MPG123_ENC_FLOAT_32 || ch < 1 || ch > 2 || rate <= 0 || mpg123_scan(handle_) != MPG123_OK) {
        close();
        return false;
    }
    const off_t length = mpg123_length(handle_);
    if (length < 0) {
        close();
        return false;
    }
    channels = ch;
    sample_rate = int32_t(rate);
    // Every frame has a 4-byte header and at most 1152 samples.
    const uint64_t n = std::min<uint64_t>(uint64_t(length), (file_bytes / 4 + 1) * 1152);
    untrimmed_frames = n;
    total_frames = n;

    if (tag.found && n > tag.start) {
        if (mpg123_seek(handle_, off_t(tag.start), SEEK_SET) >= 0) {
            start_frame = tag.start;
            total_frames = std::min(n - tag.start, tag.total);
        } else {
            mpg123_seek(handle_, 0, SEEK_SET);
        }
    }
    frames_left_ = total_frames;
    return true;
}

uint64_t Mp3Decoder::read_f32(uint64_t frames, float* out) {
    if (!handle_ || frames == 0 || frames_left_ == 0) return 0;
    const size_t frame_bytes = size_t(channels) * sizeof(float);
    const size_t want = size_t(std::min(frames, frames_left_)) * frame_bytes;
    auto* dst = reinterpret_cast<unsigned char*>(out);
    size_t have = 0;
    while (have < want) {
        size_t done = 0;
        const int err = mpg123_read(handle_, dst + have, want - have, &done);
        have += done;
        if (err == MPG123_NEW_FORMAT) {
            long rate = 0;
            int ch = 0, enc = 0;
            // A stream that changes its layout midway ends where it changes.
            if (mpg123_getformat(handle_, &rate, &ch, &enc) != MPG123_OK || ch != channels || enc != MPG123_ENC_FLOAT_32)
                break;
            continue;
        }
        if (err != MPG123_OK || done == 0) break;
    }
    const uint64_t got = have / frame_bytes;
    frames_left_ -= got;
    return got;
}

bool Mp3Decoder::seek_to_frame(uint64_t frame) {
    if (!handle_ || frame > total_frames) return false;
    if (mpg123_seek(handle_, off_t(start_frame + frame), SEEK_SET) < 0) return false;
    frames_left_ = total_frames - frame;
    return true;
}

}  // namespace zendri
