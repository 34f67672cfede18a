// Helpers shared by the stretch tests: a private temporary folder, raw float
// files, the numpy reference script and its frequency meter.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/command_output.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::stretch_test {

using zendri::test::TempDir;

inline void write_bytes(const std::string& path, const void* data, std::size_t bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

template <typename T>
inline std::vector<T> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v;
    if (!f) return v;
    const auto size = static_cast<std::size_t>(f.tellg());
    v.resize(size / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

// A shell command's exit status with its standard output, or the output
// alone, a non-zero exit failing the test.
using zendri::test::command_output;
using zendri::test::run_command;

// A shell command's standard output; `status` receives its exit status (-1
// when it could not run).
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    const int code = run_command(cmd, out);
    if (status) *status = code;
    return out;
}

inline std::string reference_script() {
    return "/usr/bin/python3 " + test::shell_source_path("engine/media/stretch/stretch_reference.py");
}

// All numbers of a whitespace-separated text, parsed independently of locale.
inline std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
        if (p >= end) break;
        double x = 0.0;
        auto r = std::from_chars(p, end, x);
        if (r.ec != std::errc()) break;
        v.push_back(x);
        p = r.ptr;
    }
    return v;
}

inline std::string text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

struct Measure {
    double peak, centroid, rms;
};

struct Segment {
    long start, length;
    double lo = 0.0, hi = 24000.0;  // frequency range searched, Hz
};

// A segment whose level alone is wanted: no spectrum is taken (its peak and
// centroid read 0), which for a whole long signal saves seconds of FFT.
inline Segment level_only(long start, long length) { return {start, length, -1.0, -1.0}; }

// Peak frequency, power centroid within a range, and RMS of each channel of
// signal segments, all measured by numpy in one run.
class Measurer {
public:
    explicit Measurer(const TempDir& dir) : dir_(dir) {}

    // Returns the index of the first result of this signal: one per segment
    // and channel, segment-major.
    std::size_t add(const std::vector<float>& x, int channels, const std::vector<Segment>& segments) {
        const std::string path = dir_.file("signal" + std::to_string(files_++) + ".raw");
        write_bytes(path, x.data(), x.size() * sizeof(float));
        for (const Segment& s : segments)
            args_ += " " + path + ":" + std::to_string(channels) + ":" + std::to_string(s.start) + ":" +
                     std::to_string(s.length) + ":" + text(s.lo) + ":" + text(s.hi);
        const std::size_t first = count_;
        count_ += segments.size() * static_cast<std::size_t>(channels);
        return first;
    }

    std::vector<Measure> run() {
        const std::vector<double> v = numbers(command_output(reference_script() + " measure 48000" + args_));
        std::vector<Measure> r;
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) r.push_back({v[i], v[i + 1], v[i + 2]});
        EXPECT_EQ(r.size(), count_);
        r.resize(count_, Measure{0.0, 0.0, 0.0});
        return r;
    }

private:
    const TempDir& dir_;
    std::string args_;
    int files_ = 0;
    std::size_t count_ = 0;
};

inline double db(double a, double b) { return 20.0 * std::log10(a / b); }

}  // namespace zendri::stretch_test
