#include "engine/media/audio_file_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>

#include "engine/media/aiff_decoder.h"
#include "engine/media/audio_decoders.h"

namespace zendri {
namespace {

// Frames decoded per call while filling a whole-file buffer.
constexpr uint64_t kReadChunkFrames = 65536;
constexpr uint64_t kPeakBufferFrames = 8192;

template <class Decoder>
bool open_into(Decoder& decoder, const std::string& path, AudioFileFormat format, AudioFileInfo& info) {
    info = AudioFileInfo{};
    if (!decoder.open(path)) return false;
    info.channels = decoder.channels;
    info.sample_rate = decoder.sample_rate;
    info.total_frames = decoder.total_frames;
    info.bits_per_sample = decoder.bits_per_sample;
    info.format = format;
    return true;
}

template <class Decoder>
bool info_of(const std::string& path, AudioFileFormat format, AudioFileInfo& info) {
    Decoder decoder;
    return open_into(decoder, path, format, info);
}

// Samples trusted to a header's claim before any has been decoded, per byte
// of file. Every format but FLAC holds far fewer; a FLAC header may claim a
// length that only silence could reach, so beyond this the frames are
// counted first.
constexpr uint64_t kUpfrontSamplesPerFileByte = 64;

template <class Decoder>
bool length_counted(const Decoder& decoder) {
    if constexpr (requires { decoder.length_counted; })
        return decoder.length_counted;
    else
        return false;
}

// Decodes to the end of the open file and back to its start: the frames it
// really holds, at most `claimed`; false when it cannot start over.
template <class Decoder>
bool count_frames(Decoder& decoder, uint64_t claimed, uint64_t& counted) {
    const uint64_t ch = uint64_t(decoder.channels);
    std::vector<float> scratch(size_t(std::min(kReadChunkFrames, claimed) * ch));
    counted = 0;
    while (counted < claimed) {
        const uint64_t want = std::min(kReadChunkFrames, claimed - counted);
        const uint64_t got = decoder.read_f32(want, scratch.data());
        counted += got;
        if (got < want) break;
    }
    return decoder.seek_to_frame(0);
}

// The room is asked for once, as many samples as the file holds, so that the
// storage never grows (a caller holding a lock for it holds it for constant
// time); the last call only trims it to what was decoded.
template <class Decoder>
bool read_all(const std::string& path, AudioFileFormat format, const AudioFileReader::SampleStorage& storage,
              AudioFileInfo& info) {
    Decoder decoder;
    if (!open_into(decoder, path, format, info)) return false;
    const uint64_t ch = uint64_t(info.channels);
    uint64_t room = info.total_frames;
    uint64_t done = 0;
    try {
        const uint64_t trusted = std::max<uint64_t>(kReadChunkFrames, decoder.file_bytes * kUpfrontSamplesPerFileByte / ch);
        if (room > trusted && !length_counted(decoder) && !count_frames(decoder, room, room)) {
            info = AudioFileInfo{};
            return false;
        }
        float* samples = storage(size_t(room * ch));
        if (!samples && room > 0) throw std::bad_alloc();
        while (done < room) {
            const uint64_t want = std::min(kReadChunkFrames, room - done);
            const uint64_t got = decoder.read_f32(want, samples + done * ch);
            done += got;
            if (got < want) break;
        }
        if (!storage(size_t(done * ch)) && done > 0) throw std::bad_alloc();
    } catch (const std::exception&) {
        // Only a machine out of memory lands here; report the file as unreadable.
        storage(0);
        info.total_frames = 0;
        return false;
    }
    info.total_frames = done;
    return true;
}

// A vector as the storage of a whole decode.
template <class Decoder>
bool read_all(const std::string& path, AudioFileFormat format, std::vector<float>& samples, AudioFileInfo& info) {
    return read_all<Decoder>(
        path, format,
        [&](size_t count) {
            samples.resize(count);
            return samples.data();
        },
        info);
}

template <class Decoder>
bool peaks_of(const std::string& path, AudioFileFormat format, size_t column_count, std::vector<AudioPeak>& columns,
              AudioFileInfo& info) {
    Decoder decoder;
    columns.clear();
    if (!open_into(decoder, path, format, info)) return false;
    if (column_count == 0 || info.channels < 1) return false;
    if (column_count > AudioFileReader::kMaxPeakColumns) {
        std::fprintf(stderr, "AudioFileReader: %zu peak columns asked, at most %zu allowed\n", column_count,
                     AudioFileReader::kMaxPeakColumns);
        return false;
    }
    const uint64_t ch = uint64_t(info.channels);
    const uint64_t per_column = std::max<uint64_t>(1, info.total_frames / column_count);
    const uint64_t buffer_frames = std::min(kPeakBufferFrames, info.total_frames);
    std::vector<float> buffer;
    try {
        // Every column the file does not reach stays zero, all of them for a
        // file without frames.
        columns.assign(column_count, AudioPeak{});
        buffer.assign(size_t(buffer_frames * ch), 0.0f);
    } catch (const std::exception&) {
        columns.clear();
        return false;
    }

    uint64_t remaining = info.total_frames;
    size_t filled = 0;
    bool ended = false;
    while (remaining > 0 && filled < column_count && !ended) {
        float lo = 1.0f, hi = -1.0f;
        double sum_squares = 0.0;
        uint64_t samples = 0;
        uint64_t want = std::min(per_column, remaining);
        while (want > 0) {
            const uint64_t ask = std::min(buffer_frames, want);
            const uint64_t got = decoder.read_f32(ask, buffer.data());
            const float* s = buffer.data();
            for (uint64_t i = 0, n = got * ch; i < n; ++i) {
                // NaN compares false both ways and so moves neither bound.
                if (s[i] < lo) lo = s[i];
                if (s[i] > hi) hi = s[i];
                sum_squares += double(s[i]) * double(s[i]);
            }
            samples += got * ch;
            want -= got;
            remaining -= got;
            if (got < ask) {
                ended = true;
                break;
            }
        }
        if (samples == 0) break;
        columns[filled++] = AudioPeak{lo, hi, float(std::sqrt(sum_squares / double(samples)))};
    }
    return true;
}

template <class Decoder>
bool blocks_of(const std::string& path, AudioFileFormat format, size_t block_frames,
               const AudioFileReader::Consumer& consume, AudioFileInfo& info) {
    Decoder decoder;
    if (!open_into(decoder, path, format, info)) return false;
    const uint64_t ch = uint64_t(std::max(info.channels, 0));
    if (block_frames == 0 || ch == 0 || !consume) {
        info.total_frames = 0;
        return false;
    }
    // No block holds more frames than the file gives: a block asked larger
    // than the file is the whole file in one block, however large the ask.
    // The header's length is only a claim (a damaged file says more than it
    // holds), so the block's memory grows with what decodes, and only a
    // block that would really hold more samples than the bound is refused,
    // before it reaches the consumer.
    const uint64_t most_frames = AudioFileReader::kMaxBlockSamples / ch;
    const auto refuse = [&] {
        std::fprintf(stderr, "AudioFileReader: blocks of %llu frames × %llu channels asked, at most %zu samples allowed\n",
                     static_cast<unsigned long long>(std::min<uint64_t>(block_frames, info.total_frames)),
                     static_cast<unsigned long long>(ch), AudioFileReader::kMaxBlockSamples);
        info.total_frames = 0;
        return false;
    };
    if (most_frames == 0) return refuse();
    std::vector<float> buffer;
    uint64_t delivered = 0;
    bool ok = true;
    while (delivered < info.total_frames) {
        const uint64_t want = std::min<uint64_t>(block_frames, info.total_frames - delivered);
        uint64_t got = 0;
        bool ended = false;
        while (got < want) {
            if (got == buffer.size() / ch) {
                if (got == most_frames) {
                    // Full to the bound: one more frame from the file means the block is too large.
                    std::vector<float> frame;
                    try {
                        frame.resize(size_t(ch));
                    } catch (const std::exception&) {
                        info.total_frames = 0;
                        return false;
                    }
                    if (decoder.read_f32(1, frame.data()) != 0) return refuse();
                    ended = true;
                    break;
                }
                const uint64_t room = std::min({want, most_frames, std::max<uint64_t>(uint64_t{1} << 16, 2 * got)});
                try {
                    buffer.resize(size_t(room * ch));
                } catch (const std::exception&) {
                    info.total_frames = 0;
                    return false;
                }
            }
            const uint64_t ask = buffer.size() / ch - got;
            const uint64_t n = decoder.read_f32(ask, buffer.data() + got * ch);
            got += n;
            if (n < ask) {
                ended = true;
                break;
            }
        }
        if (got > 0) {
            if (!consume(buffer.data(), got)) {
                ok = false;
                delivered = 0;
                break;
            }
            delivered += got;
        }
        if (ended) break;
    }
    info.total_frames = delivered;
    return ok;
}

}  // namespace

AudioFileFormat AudioFileReader::format_from_extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return AudioFileFormat::Unknown;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == ".wav" || ext == ".wave") return AudioFileFormat::WAV;
    if (ext == ".flac") return AudioFileFormat::FLAC;
    if (ext == ".mp3") return AudioFileFormat::MP3;
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return AudioFileFormat::AIFF;
    return AudioFileFormat::Unknown;
}

// One family of functions per service; the formats differ only in their decoder.
#define ZENDRI_AUDIO_FORMAT_FUNCTIONS(name, Decoder, FORMAT)                                                          \
    bool AudioFileReader::read_##name(const std::string& path, std::vector<float>& samples, AudioFileInfo& info) {  \
        return read_all<Decoder>(path, AudioFileFormat::FORMAT, samples, info);                                       \
    }                                                                                                                 \
    bool AudioFileReader::info_##name(const std::string& path, AudioFileInfo& info) {                                \
        return info_of<Decoder>(path, AudioFileFormat::FORMAT, info);                                                 \
    }                                                                                                                 \
    bool AudioFileReader::read_##name##_peaks(const std::string& path, size_t column_count,                          \
                                              std::vector<AudioPeak>& columns, AudioFileInfo& info) {                \
        return peaks_of<Decoder>(path, AudioFileFormat::FORMAT, column_count, columns, info);                         \
    }                                                                                                                 \
    bool AudioFileReader::read_##name##_blocks(const std::string& path, size_t block_frames, const Consumer& consume, \
                                               AudioFileInfo& info) {                                                 \
        return blocks_of<Decoder>(path, AudioFileFormat::FORMAT, block_frames, consume, info);                        \
    }

ZENDRI_AUDIO_FORMAT_FUNCTIONS(wav, WavDecoder, WAV)
ZENDRI_AUDIO_FORMAT_FUNCTIONS(flac, FlacDecoder, FLAC)
ZENDRI_AUDIO_FORMAT_FUNCTIONS(mp3, Mp3Decoder, MP3)
ZENDRI_AUDIO_FORMAT_FUNCTIONS(aiff, AiffDecoder, AIFF)
#undef ZENDRI_AUDIO_FORMAT_FUNCTIONS

bool AudioFileReader::read(const std::string& path, std::vector<float>& samples, AudioFileInfo& info) {
    switch (format_from_extension(path)) {
    case AudioFileFormat::WAV: return read_wav(path, samples, info);
    case AudioFileFormat::FLAC: return read_flac(path, samples, info);
    case AudioFileFormat::MP3: return read_mp3(path, samples, info);
    case AudioFileFormat::AIFF: return read_aiff(path, samples, info);
    default: info = AudioFileInfo{}; return false;
    }
}

bool AudioFileReader::read(const std::string& path, const SampleStorage& storage, AudioFileInfo& info) {
    switch (format_from_extension(path)) {
    case AudioFileFormat::WAV: return read_all<WavDecoder>(path, AudioFileFormat::WAV, storage, info);
    case AudioFileFormat::FLAC: return read_all<FlacDecoder>(path, AudioFileFormat::FLAC, storage, info);
    case AudioFileFormat::MP3: return read_all<Mp3Decoder>(path, AudioFileFormat::MP3, storage, info);
    case AudioFileFormat::AIFF: return read_all<AiffDecoder>(path, AudioFileFormat::AIFF, storage, info);
    default: info = AudioFileInfo{}; return false;
    }
}

bool AudioFileReader::info(const std::string& path, AudioFileInfo& info) {
    switch (format_from_extension(path)) {
    case AudioFileFormat::WAV: return info_wav(path, info);
    case AudioFileFormat::FLAC: return info_flac(path, info);
    case AudioFileFormat::MP3: return info_mp3(path, info);
    case AudioFileFormat::AIFF: return info_aiff(path, info);
    default: info = AudioFileInfo{}; return false;
    }
}

bool AudioFileReader::read_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                                 AudioFileInfo& info) {
    switch (format_from_extension(path)) {
    case AudioFileFormat::WAV: return read_wav_peaks(path, column_count, columns, info);
    case AudioFileFormat::FLAC: return read_flac_peaks(path, column_count, columns, info);
    case AudioFileFormat::MP3: return read_mp3_peaks(path, column_count, columns, info);
    case AudioFileFormat::AIFF: return read_aiff_peaks(path, column_count, columns, info);
    default: columns.clear(); info = AudioFileInfo{}; return false;
    }
}

bool AudioFileReader::read_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                                  AudioFileInfo& info) {
    switch (format_from_extension(path)) {
    case AudioFileFormat::WAV: return read_wav_blocks(path, block_frames, consume, info);
    case AudioFileFormat::FLAC: return read_flac_blocks(path, block_frames, consume, info);
    case AudioFileFormat::MP3: return read_mp3_blocks(path, block_frames, consume, info);
    case AudioFileFormat::AIFF: return read_aiff_blocks(path, block_frames, consume, info);
    default: info = AudioFileInfo{}; return false;
    }
}

}  // namespace zendri
