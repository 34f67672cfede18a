#pragma once
// Test support for the streaming tests: multi-page audio files written by sox
// into a per-process scratch folder, with their whole-file decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/media/audio_file_reader.h"
#include "engine/media/audio_stream.h"

namespace zendri::test {

inline const std::string& stream_scratch_dir() {
    struct Dir {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("zendri_stream_test_" + std::to_string(::getpid()));
        Dir() { std::filesystem::create_directories(path); }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    static const std::string s = dir.path.string();
    return s;
}

// Writes <name> with `sox -n <format args> <file> synth <frames>s <synth args>`
// (repeatable noise, no dither) once per process; returns its path.
inline std::string sox_file(const std::string& name, const std::string& format_args, int64_t frames,
                            const std::string& synth_args = "whitenoise sine 661 vol 0.7") {
    const std::string path = stream_scratch_dir() + "/" + name;
    if (!std::filesystem::exists(path)) {
        // The null input takes the same rate and channels, so that the frame
        // count is not resampled on the way out.
        std::istringstream words(format_args);
        std::string input_args, w;
        while (words >> w)
            if (w == "-r" || w == "-c") {
                std::string v;
                words >> v;
                input_args += w + " " + v + " ";
            }
        const std::string cmd = "sox -R -D -V1 " + input_args + "-n " + format_args + " '" + path + "' synth " +
                                std::to_string(frames) + "s " + synth_args;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return path;
}

// A file opened for streaming as the engine opens it: info from the reader.
inline std::shared_ptr<StreamedAudioFile> open_streamed(const std::string& path) {
    AudioFileInfo info;
    EXPECT_TRUE(AudioFileReader::info(path, info)) << path;
    return std::make_shared<StreamedAudioFile>(path, path, info);
}

inline std::vector<float> whole_decode(const std::string& path) {
    AudioFileInfo info;
    std::vector<float> samples;
    EXPECT_TRUE(AudioFileReader::read(path, samples, info)) << path;
    return samples;
}

}  // namespace zendri::test
