#pragma once
// Helpers shared by the sampler's tests: running Debian's Python
// (numpy/scipy) as an independent reference, instruments made from it, and
// rendering. Link `zendri_sfz_test_support`.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sfz/sfz.h"
#include "sfz/synth.h"
#include "tests/support/command_output.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fixture_cache.h"
#include "tests/support/temp_dir.h"

namespace zendri::sfz::test {

using zendri::test::write_text;

// Runs a Python script with numpy and scipy; returns its standard output.
inline std::string python(const std::string& code) {
    const zendri::test::TempDir dir;
    write_text(dir / "s.py", "import numpy as np, struct, wave, sys\n" + code);
    std::string out;
    zendri::test::run_command("/usr/bin/python3 " + dir.file("s.py"), out);
    return out;
}

// Runs a fixture script that writes its files into the folder DIR names, and
// fills `dir` with them: the script runs once per build, since every case of a
// suite runs in a process of its own (tests/support/fixture_cache.h). Returns
// "ok", or the script's output (or the cache's complaint) when that failed.
inline std::string python_fixture(const std::filesystem::path& dir, const std::string& code) {
    std::string out;
    const bool filled = zendri::test::fill_from_cache(dir, code, {}, [&](const std::filesystem::path& into) {
        out = python("DIR = '" + into.string() + "'\n" + code);
        return out.find("ok") != std::string::npos;
    });
    if (filled) return "ok";
    return out.empty() || out.find("ok") != std::string::npos ? "the fixture cache could not fill " + dir.string() : out;
}

// Writes <name>.wav (half-scale 440 Hz sine, 16-bit mono) and <name>.sfz, an
// instrument playing it at key 69 whatever the velocity; false on failure.
inline bool write_sine_instrument(const std::filesystem::path& dir, const std::string& name, int rate = 48000,
                                  double seconds = 1.0) {
    const std::string out = python("DIR, NAME, RATE, SECONDS = '" + dir.string() + "', '" + name + "', " +
                                   std::to_string(rate) + ", " + std::to_string(seconds) + R"(
t = np.arange(int(RATE * SECONDS)) / RATE
pcm = np.round(0.5 * np.sin(2 * np.pi * 440 * t) * 32767).astype('<i2').tobytes()
w = wave.open(DIR + '/' + NAME + '.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(RATE)
w.writeframes(pcm); w.close()
print('ok')
)");
    write_text(dir / (name + ".sfz"), "<region> sample=" + name + ".wav pitch_keycenter=69 amp_veltrack=0\n");
    return out.find("ok") != std::string::npos;
}

inline std::vector<double> numbers(const std::string& text) {
    std::vector<double> v;
    const char* s = text.c_str();
    char* end;
    for (;;) {
        double d = std::strtod(s, &end);
        if (end == s) {
            if (!*s) break;
            ++s;
            continue;
        }
        v.push_back(d);
        s = end;
    }
    return v;
}

inline void write_floats(const std::filesystem::path& p, const std::vector<float>& v) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
}

struct Stereo {
    std::vector<float> l, r;
};

// Renders `frames` in blocks of `block`, letting streams catch up after
// each block as they would in real time.
inline Stereo render(sfizz_synth_t* s, int frames, int block = 256, bool wait = true) {
    Stereo out{std::vector<float>(size_t(frames)), std::vector<float>(size_t(frames))};
    for (int pos = 0; pos < frames; pos += block) {
        float* ch[2] = {out.l.data() + pos, out.r.data() + pos};
        sfizz_render_block(s, ch, 2, std::min(block, frames - pos));
        if (wait) synth_of(s)->pool().wait_for_background_loading();
    }
    return out;
}

inline double rms(const std::vector<float>& v, size_t from, size_t to) {
    double acc = 0;
    for (size_t i = from; i < to; ++i) acc += double(v[i]) * v[i];
    return to > from ? std::sqrt(acc / double(to - from)) : 0.0;
}

}  // namespace zendri::sfz::test
