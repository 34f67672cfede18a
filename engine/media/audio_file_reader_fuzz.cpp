// Feeds arbitrary bytes to the reader's per-format paths: the first byte picks
// the format (WAV, FLAC, MP3, AIFF), the rest is the file. Checks that every
// service agrees with the length the header paths report.
#include <vector>

#include "engine/media/audio_file_reader.h"
#include "engine/media/media_fuzz_file.h"

using zendri::AudioFileInfo;
using zendri::AudioFileReader;
using zendri::AudioPeak;

namespace {
struct Family {
    bool (*info)(const std::string&, AudioFileInfo&);
    bool (*read)(const std::string&, std::vector<float>&, AudioFileInfo&);
    bool (*peaks)(const std::string&, size_t, std::vector<AudioPeak>&, AudioFileInfo&);
    bool (*blocks)(const std::string&, size_t, const AudioFileReader::Consumer&, AudioFileInfo&);
};
const Family kFamilies[] = {
    {AudioFileReader::info_wav, AudioFileReader::read_wav, AudioFileReader::read_wav_peaks, AudioFileReader::read_wav_blocks},
    {AudioFileReader::info_flac, AudioFileReader::read_flac, AudioFileReader::read_flac_peaks, AudioFileReader::read_flac_blocks},
    {AudioFileReader::info_mp3, AudioFileReader::read_mp3, AudioFileReader::read_mp3_peaks, AudioFileReader::read_mp3_blocks},
    {AudioFileReader::info_aiff, AudioFileReader::read_aiff, AudioFileReader::read_aiff_peaks, AudioFileReader::read_aiff_blocks},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Family& f = kFamilies[data[0] % 4];
    const std::string path = zendri::fuzz::input_file(data + 1, size - 1);
    if (path.empty()) return 0;
    AudioFileInfo info;
    if (!f.info(path, info)) return 0;
    if (info.channels <= 0 || info.sample_rate <= 0) __builtin_trap();

    std::vector<AudioPeak> peaks;
    AudioFileInfo peak_info;
    if (f.peaks(path, 16, peaks, peak_info) &&
        (peaks.size() != (info.total_frames ? 16u : 0u) || peak_info.total_frames != info.total_frames))
        __builtin_trap();

    uint64_t delivered = 0;
    AudioFileInfo block_info;
    const auto consume = [&](const float*, uint64_t frames) {
        if (frames == 0 || frames > 1000) __builtin_trap();
        delivered += frames;
        return true;
    };
    const bool blocks_ok = f.blocks(path, 1000, consume, block_info);
    if (blocks_ok && (block_info.total_frames != delivered || delivered > info.total_frames)) __builtin_trap();

    // Whole reads only where the claimed length is modest: compressed formats
    // may honestly claim far more frames than the input's bytes.
    if (blocks_ok && info.total_frames * uint64_t(info.channels) <= (uint64_t(1) << 22)) {
        std::vector<float> samples;
        AudioFileInfo read_info;
        if (f.read(path, samples, read_info) &&
            (read_info.total_frames != delivered || samples.size() != delivered * uint64_t(read_info.channels)))
            __builtin_trap();
    }
    return 0;
}
