// Strict reader of WAV impulse responses (PCM 16/24/32-bit, float 32-bit,
// mono or stereo), and a small text helper of the model loader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nam {
namespace detail {

// Longest impulse response accepted, in frames per channel (about 87 s at
// 48 kHz); longer files are refused as "impulse response is too long".
inline constexpr uint64_t kMaxImpulseResponseFrames = uint64_t{1} << 22;

// Returns the samples channel by channel (all frames of channel 0, then of
// channel 1) and sets sample_rate and channels. Throws std::runtime_error
// "Could not load WAV impulse response [path]: reason".
std::vector<float> load_wav_ir(const std::filesystem::path& path, double& sample_rate, int& channels);

}  // namespace detail

namespace util {
// A copy with every byte passed through tolower.
std::string lowercase(const std::string& s);
}  // namespace util

}  // namespace nam
