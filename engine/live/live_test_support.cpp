/*
 * Makes and reads sample files for the tests. Samples are written as headerless floats in the
 * machine's byte order, which sox then converts to a WAV in the scratch folder.
 */
#include "engine/live/live_test_support.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include "tests/support/source_dir.h"

namespace zendri::live_test {

std::string source_path(const std::string& relative) { return test::source_path(relative); }

std::vector<float> read_floats(const std::string& path) {
    const std::vector<unsigned char> bytes = read_bytes(path);
    // The division drops an incomplete last sample: 10 bytes give 2 floats.
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

std::string sox_wav(const TempDir& dir, const std::string& name, const std::vector<float>& samples, int channels,
                    int rate, const std::string& encoding, int bits) {
    std::vector<unsigned char> raw(samples.size() * sizeof(float));
    if (!raw.empty()) std::memcpy(raw.data(), samples.data(), raw.size());
    write_bytes(dir.file(name + ".raw"), raw);
    std::string out;
    // The -D option turns off sox's dither, so converting to fewer bits adds no random noise.
    const std::string cmd = "sox -D -t f32 -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
                            dir.file(name + ".raw") + " -e " + encoding + " -b " + std::to_string(bits) + " " +
                            dir.file(name + ".wav") + " 2>&1";
    return run_command(cmd, out) == 0 ? dir.file(name + ".wav") : std::string();
}

}  // namespace zendri::live_test
