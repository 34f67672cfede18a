#pragma once
// Test support for recordings: scratch paths, a deterministic test signal and
// a reader of the float WAV files the record writer makes.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zendri::test {

// One folder per test process, removed with its takes when the process ends
// (children leave through _exit, so only the parent removes it).
inline std::string recording_scratch(const std::string& name) {
    static const TempDir dir;
    return dir.file(name);
}

// Sample i of the test signal: distinct, exactly representable, never repeating
// within a test.
inline float signal_sample(std::uint64_t i) { return static_cast<float>(static_cast<std::int64_t>(i % 2000003) - 1000001) / 1048576.0f; }

inline std::vector<float> signal(std::uint64_t first, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = signal_sample(first + i);
    return out;
}

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The samples after the 44-byte header, as many as the file holds.
inline std::vector<float> file_samples(const std::string& path) {
    const auto bytes = file_bytes(path);
    std::vector<float> out(bytes.size() > 44 ? (bytes.size() - 44) / 4 : 0);
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + 44, out.size() * 4);
    return out;
}

}  // namespace zendri::test
