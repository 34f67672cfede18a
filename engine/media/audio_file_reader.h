#pragma once
// Reading of the audio files placed as clips (WAV, FLAC, MP3, AIFF/AIFC):
// whole decodes, file information, waveform columns and bounded block reads.
// Every call opens, uses and closes its own decoder; calls may run on any
// thread concurrently. Bad files give false, never an exception.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zendri {

enum class AudioFileFormat : uint8_t { Unknown = 0, WAV = 1, FLAC = 2, MP3 = 3, AIFF = 4 };

struct AudioFileInfo {
    // MP3 files are delivered without encoder delay and padding.
    static constexpr bool MP3_GAPLESS = true;

    int32_t channels = 0;
    int32_t sample_rate = 0;
    uint64_t total_frames = 0;  // MP3: after the gapless trim; after reads: frames delivered
    int32_t bits_per_sample = 0;  // 0 for MP3
    AudioFileFormat format = AudioFileFormat::Unknown;
};

struct AudioPeak {
    float min = 0.0f;
    float max = 0.0f;
    float rms = 0.0f;
};

class AudioFileReader {
public:
    using Consumer = std::function<bool(const float* samples, uint64_t frames)>;

    // Caller sizes above these are refused (false, one line on stderr) rather
    // than allocated: waveform columns, and samples in one block.
    static constexpr size_t kMaxPeakColumns = size_t(1) << 24;
    static constexpr size_t kMaxBlockSamples = size_t(1) << 24;

    static AudioFileFormat format_from_extension(const std::string& path);

    // Where a whole decode goes, for a caller that owns the result's memory:
    // asked once for room for `samples` samples, as many as the file holds,
    // it returns the room's start, or null to refuse (the read then fails).
    // It is asked last for exactly the samples decoded, never more than the
    // room (0 after a failure), keeping them; a caller that makes and trims
    // the room with a lock held so holds it for constant time.
    using SampleStorage = std::function<float*(size_t samples)>;

    static bool read(const std::string& path, std::vector<float>& samples, AudioFileInfo& info);
    static bool read(const std::string& path, const SampleStorage& storage, AudioFileInfo& info);
    static bool read_wav(const std::string& path, std::vector<float>& samples, AudioFileInfo& info);
    static bool read_flac(const std::string& path, std::vector<float>& samples, AudioFileInfo& info);
    static bool read_mp3(const std::string& path, std::vector<float>& samples, AudioFileInfo& info);
    static bool read_aiff(const std::string& path, std::vector<float>& samples, AudioFileInfo& info);

    static bool info(const std::string& path, AudioFileInfo& info);
    static bool info_wav(const std::string& path, AudioFileInfo& info);
    static bool info_flac(const std::string& path, AudioFileInfo& info);
    static bool info_mp3(const std::string& path, AudioFileInfo& info);
    static bool info_aiff(const std::string& path, AudioFileInfo& info);

    static bool read_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                           AudioFileInfo& info);
    static bool read_wav_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                               AudioFileInfo& info);
    static bool read_flac_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                                AudioFileInfo& info);
    static bool read_mp3_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                               AudioFileInfo& info);
    static bool read_aiff_peaks(const std::string& path, size_t column_count, std::vector<AudioPeak>& columns,
                                AudioFileInfo& info);

    static bool read_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                            AudioFileInfo& info);
    static bool read_wav_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                                AudioFileInfo& info);
    static bool read_flac_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                                 AudioFileInfo& info);
    static bool read_mp3_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                                AudioFileInfo& info);
    static bool read_aiff_blocks(const std::string& path, size_t block_frames, const Consumer& consume,
                                 AudioFileInfo& info);
};

}  // namespace zendri
