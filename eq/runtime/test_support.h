// Helpers shared by the EQ runtime and editor tests: a scratch folder, an
// instance's observation, raw sample files and the independent references
// (scipy through tools/eq_reference.py, sox).
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "eq/runtime/api.h"
#include "eq/runtime/dsp.h"
#include "tests/support/command_output.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::eq::test {

// A private folder for the run's files, removed when the test program ends.
inline std::filesystem::path scratch_dir() {
    // The function-local static is created on the first call and shared by later ones in the
    // program, so files written through one helper can be found by another. Its destructor runs at
    // normal program exit.
    static const zendri::test::TempDir folder;
    return folder.path();
}

using zendri::test::command_output;

// An instance's observation as a host reads it through the runtime's table.
inline std::unique_ptr<ZEQ_Observation> observe(const ZEQ_Api* a, ZEQ_Instance* h) {
    auto o = std::make_unique<ZEQ_Observation>();
    std::memset(o.get(), 0, sizeof *o);
    // The runtime reads size and version before it writes: version must be 1, and size limits how
    // many bytes it fills.
    o->size = sizeof *o;
    o->version = 1;
    EXPECT_EQ(a->observe(h, o.get()), 0u);
    return o;
}

inline void write_raw(const std::filesystem::path& path, const std::vector<double>& samples) {
    std::ofstream out(path, std::ios::binary);
    // Samples go out as bare 8-byte doubles in the machine's byte order, with no header, which is
    // what read_raw expects.
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(double)));
}

inline std::vector<double> read_raw(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete sample at the end: 20 bytes give two samples, and 16 bytes
    // are copied. A file that cannot be opened gives an empty result.
    std::vector<double> samples(bytes.size() / sizeof(double));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(double));
    return samples;
}

inline std::vector<double> parse_numbers(const std::string& line) {
    std::vector<double> values;
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
        while (p < end && *p == ' ') ++p;
        if (p >= end) break;
        double v = 0;
        // from_chars skips no leading blanks, hence the loop above, which knows spaces only.
        // Parsing ends at the first thing that is no number: "1 2.5 x 3" gives 1 and 2.5.
        const auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc()) break;
        values.push_back(v);
        p = r.ptr;
    }
    return values;
}

// Runs the scipy reference over a batch of request lines; one result per line.
inline std::vector<std::vector<double>> scipy_reference(const std::vector<std::string>& requests,
                                                        const std::string& tag) {
    const auto dir = scratch_dir();
    const auto req = dir / (tag + ".req");
    const auto out = dir / (tag + ".out");
    {
        // The inner block closes the request file, which flushes it, before the script is started.
        std::ofstream f(req);
        for (const auto& r : requests) f << r << '\n';
    }
    const std::string command = "/usr/bin/python3 " + zendri::test::shell_source_path("tools/eq_reference.py") + " '" + req.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::vector<double>> results;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) results.push_back(parse_numbers(line));
    EXPECT_EQ(results.size(), requests.size());
    // Pads or cuts to one entry per request, so callers can index by request even after a failed
    // run; missing results are empty vectors.
    results.resize(requests.size());
    return results;
}

inline std::string number(double v) {
    // Without a format argument to_chars writes the shortest text that reads back as the same
    // double, which fits well within 64 characters.
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// Deterministic noise in -1..1.
inline std::vector<double> noise(size_t n, uint64_t seed) {
    std::vector<double> x(n);
    for (auto& v : x) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits, 0 to 2^53 - 1. Dividing by 2^52 gives 0 up to just
        // below 2, so the result lies in [-1, 1).
        v = static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
    }
    return x;
}

inline dsp::Pair run(dsp::Bank& bank, double l, double r, uint64_t& faults) {
    return bank.tick(l, r, 0, 0, 0, faults);
}

inline ZEQ_Config config(double rate = 48000, uint32_t channels = 2, uint32_t bits = 64, uint32_t max_frames = 4096,
                         uint32_t sidechain = 0) {
    ZEQ_Config c{};
    c.size = sizeof(ZEQ_Config);
    c.version = 1;
    c.sample_rate = rate;
    c.max_frames = max_frames;
    c.input_channels = channels;
    c.output_channels = channels;
    c.sidechain_channels = sidechain;
    c.sample_bits = bits;
    return c;
}

// A sound with one enabled band of the given type, frequency, gain and Q.
inline Sound one_band(FilterType type, double frequency, double gain = 0, double q = kDefaultQ, uint32_t band = 0,
                      uint32_t placement = 0, uint32_t slope = 1) {
    Sound s = Sound::defaults();
    s.band(band, kEnabled) = 1;
    s.band(band, kType) = static_cast<double>(type);
    s.band(band, kFrequency) = frequency;
    s.band(band, kGain) = gain;
    s.band(band, kQ) = q;
    s.band(band, kPlacement) = placement;
    s.band(band, kSlope) = slope;
    return s;
}

inline std::unique_ptr<dsp::Engine> prepared_engine(const Sound& sound, const ZEQ_Config& c = config()) {
    auto engine = std::make_unique<dsp::Engine>();
    EXPECT_EQ(engine->prepare(c), 0u);
    EXPECT_EQ(engine->restore(sound), 0u);
    return engine;
}

// Mono or stereo block through an engine in f64, returning the output channels.
inline std::vector<std::vector<double>> process(dsp::Engine& engine, std::vector<std::vector<double>> in) {
    // The first channel sets the frame count, so there must be at least one and the other must be
    // as long. Mono passes null as the second pointer.
    std::vector<std::vector<double>> out(in.size(), std::vector<double>(in[0].size()));
    const double* ip[2] = {in[0].data(), in.size() > 1 ? in[1].data() : nullptr};
    double* op[2] = {out[0].data(), out.size() > 1 ? out[1].data() : nullptr};
    EXPECT_EQ(engine.process(ip, op, static_cast<uint32_t>(in[0].size())), 0u);
    return out;
}

}  // namespace zendri::eq::test
