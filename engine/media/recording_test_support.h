#pragma once
// Test support for recordings: scratch paths, a deterministic test signal, a
// reader of the float WAV files the record writer makes and independent
// readers to check it against. Link `zendri_file_bytes`,
// `zendri_command_output` and `zendri_source_dir`.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/file_bytes.h"
#include "tests/support/source_dir.h"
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

inline std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The samples after the 44-byte header, as many as the file holds.
inline std::vector<float> file_samples(const std::string& path) {
    const auto bytes = read_bytes(path);
    std::vector<float> out(bytes.size() > 44 ? (bytes.size() - 44) / 4 : 0);
    if (!out.empty()) std::memcpy(out.data(), bytes.data() + 44, out.size() * 4);
    return out;
}

// A recording decoded by a reader that shares no code with ours: "sox"
// (soxi and sox) or one of tools/read_float_wav.py's Python readers
// ("scipy", "soundfile"); a reader that fails fails the test.
struct ReadBack {
    int channels = 0, rate = 0;
    long frames = 0;
    std::vector<float> samples;
};

inline ReadBack read_with(const std::string& reader, const std::string& path) {
    ReadBack r;
    const std::string raw = path + "." + reader + ".raw";
    const std::string q = "'" + path + "'";
    const std::string info =
        reader == "sox" ? command_output("soxi -c " + q + " 2>/dev/null && soxi -r " + q + " 2>/dev/null && soxi -s " +
                                         q + " 2>/dev/null && sox -V1 " + q +
                                         " -t raw -e floating-point -b 32 -L '" + raw + "'")
                        : command_output("/usr/bin/python3 " + shell_source_path("tools/read_float_wav.py") + " " +
                                         reader + " " + q + " '" + raw + "'");
    std::sscanf(info.c_str(), "%d %d %ld", &r.channels, &r.rate, &r.frames);
    const auto bytes = read_bytes(raw);
    r.samples.resize(bytes.size() / 4);
    if (!r.samples.empty()) std::memcpy(r.samples.data(), bytes.data(), r.samples.size() * 4);
    return r;
}

}  // namespace zendri::test
