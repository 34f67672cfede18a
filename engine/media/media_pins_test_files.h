#pragma once
// Test support for media pins: audio files written at test time by sox (and
// lame for MP3) into the test program's scratch folder.
#include <string>
#include <vector>

namespace zendri::test {

// Writes a sine tone of `seconds` with sox: `format_args` are sox's output
// options (e.g. "-e signed -b 16"). Fails the calling test and returns an
// empty string when sox fails.
std::string sox_tone(const std::string& name, int rate, int channels, double seconds, const std::string& format_args);

// An MP3 of the same tone, encoded by lame from a sox WAV.
std::string lame_tone(const std::string& name, int rate, double seconds);

// sox's own decode of a file as interleaved float32.
std::vector<float> sox_decode(const std::string& path);

}  // namespace zendri::test
