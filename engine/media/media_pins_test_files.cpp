/*
 * Makes test tones and decodes audio by running sox and lame through the shell. Each command goes
 * through run, which records a non-fatal test failure, so the calling test carries on and must
 * itself check for an empty path or vector. Tone paths come from write_temp, so they last only as
 * long as the process.
 */
#include "engine/media/media_pins_test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/media/media_test_fixtures.h"

namespace zendri::test {

namespace {

bool run(const std::string& command) {
    const int status = std::system((command + " 2>/dev/null").c_str());
    if (status != 0) ADD_FAILURE() << "failed: " << command;
    return status == 0;
}

}  // namespace

std::string sox_tone(const std::string& name, int rate, int channels, double seconds, const std::string& format_args) {
    const std::string path = write_temp(name, {});
    const std::string command = "sox -R -D -V1 -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " " + format_args + " '" + path + "' synth " + std::to_string(seconds) +
                                " sine 440 sine 660 vol 0.5";
    return run(command) ? path : std::string();
}

std::string lame_tone(const std::string& name, int rate, double seconds) {
    const std::string wav = sox_tone(name + ".src.wav", rate, 1, seconds, "-e signed -b 16");
    const std::string path = write_temp(name, {});
    // When sox fails, wav is empty and the short circuit skips lame, so one cause is reported
    // once.
    return !wav.empty() && run("lame --quiet '" + wav + "' '" + path + "'") ? path : std::string();
}

std::vector<float> sox_decode(const std::string& path) {
    const std::string raw = path + ".sox.f32";
    if (!run("sox -R -D -V1 '" + path + "' -t raw -e floating-point -b 32 -L '" + raw + "'")) return {};
    const std::vector<uint8_t> bytes = read_bytes(raw);
    // Whole floats only: 10 bytes give 2 samples.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace zendri::test
