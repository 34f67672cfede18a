/*
 * Builds the audio fixtures by running a script under a file lock, and hands out fixture paths,
 * reference samples and scratch files. Fixture lookups go through fixture_dir, whose static result
 * holds for the rest of the process: a failed build is not retried, but each later call reports it
 * again.
 */
#include "engine/media/media_test_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace zendri::test {

std::string fixture_dir() {
    static const std::string dir = [] {
        const std::string d = ZENDRI_MEDIA_FIXTURE_DIR;
        const fs::path script = ZENDRI_MEDIA_FIXTURE_SCRIPT;
        fs::create_directories(d);
        // Test processes run in parallel: one makes the fixtures, the others wait.
        const int lock = ::open((d + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        std::error_code ec;
        const fs::path done = fs::path(d) / "complete";
        // Checked only once the lock step is past, so a process that waited sees the marker its
        // predecessor left and skips the script. A marker from 10:00 with a script edited at 10:05
        // means a rebuild.
        const bool fresh = fs::exists(done, ec) && fs::last_write_time(done, ec) >= fs::last_write_time(script, ec);
        bool ok = fresh;
        if (!fresh) {
            const std::string cmd = "'" + script.string() + "' '" + d + "' >'" + d + ".log' 2>&1";
            ok = std::system(cmd.c_str()) == 0 && fs::exists(done, ec);
        }
        if (lock >= 0) ::close(lock);
        return ok ? d : std::string();
    }();
    if (dir.empty()) ADD_FAILURE() << "audio fixtures could not be made; see " << ZENDRI_MEDIA_FIXTURE_DIR << ".log";
    return dir;
}

std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

std::vector<float> reference_of(const std::string& name) {
    const std::vector<uint8_t> bytes = read_bytes(fixture(name) + ".ref.f32");
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

namespace {
// Per-process scratch folder, removed when the test program ends.
struct ScratchDir {
    // The process id keeps test programs running in parallel out of each other's files.
    fs::path path = fs::temp_directory_path() / ("zendri_media_test_" + std::to_string(::getpid()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
}  // namespace

std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Created on the first call and destroyed at exit.
    static ScratchDir scratch;
    const fs::path p = scratch.path / name;
    write_bytes(p, bytes);
    return p.string();
}

}  // namespace zendri::test
