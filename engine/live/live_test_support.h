#pragma once
// Shared by the live tests: scratch folders, the independent readers under
// tools/ (found from the source folder given at build time) and polling.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri::live_test {

using zendri::test::TempDir;

std::string source_path(const std::string& relative);
using zendri::test::read_bytes;
using zendri::test::run_command;
using zendri::test::write_bytes;
std::vector<float> read_floats(const std::string& path);
// Interleaved float samples written by sox as `name`.wav in the folder, with
// the encoding and bits sox names; returns the path (empty when sox failed).
std::string sox_wav(const TempDir& dir, const std::string& name, const std::vector<float>& samples, int channels,
                    int rate, const std::string& encoding = "floating-point", int bits = 32);

inline bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `fn` and expects it to throw E with exactly `message`.
template <typename E>
void expect_error(const char* message, const std::function<void()>& fn) {
    try {
        fn();
        ADD_FAILURE() << "no error: " << message;
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace zendri::live_test
