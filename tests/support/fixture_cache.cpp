#include "tests/support/fixture_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/source_dir.h"

namespace zendri::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool fill_from_cache(const fs::path& dir, const std::string& key, const std::vector<std::string>& inputs,
                     const std::function<bool(const fs::path&)>& make) {
    // The recipe and what it reads name the entry, so an edited script or
    // tool makes a new one rather than reusing an old one.
    std::string recipe = key;
    for (const std::string& input : inputs) recipe += '\0' + input + '\0' + slurp(source_path(input));
    char name[17];
    std::snprintf(name, sizeof name, "%016zx", std::hash<std::string>{}(recipe));
    const fs::path cache = fs::path(ZENDRI_BINARY_DIR) / "test-fixtures";
    const fs::path entry = cache / name;
    std::error_code ec;
    fs::create_directories(cache, ec);
    // One process makes an entry while the others wait for it (CTest starts
    // a suite's cases side by side); the lock goes with the process, even
    // one that dies while making.
    const int lock = ::open((cache / (std::string(name) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (!fs::is_directory(entry, ec)) {
        // Made aside and renamed into place whole, so that a process which
        // does not hold the lock finds either no entry or a complete one.
        const fs::path aside = cache / (std::string(name) + ".making-" + std::to_string(::getpid()));
        fs::remove_all(aside, ec);
        const bool made = fs::create_directories(aside, ec) && make(aside);
        if (made) fs::rename(aside, entry, ec);
        fs::remove_all(aside, ec);
    }
    if (lock >= 0) ::close(lock);
    if (!fs::is_directory(entry, ec)) return false;
    fs::copy(entry, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

bool fill_from_command(const fs::path& dir, const std::string& command, const std::vector<std::string>& inputs) {
    return fill_from_cache(dir, command, inputs, [&](const fs::path& into) {
        const int status = std::system((command + " " + shell_quoted(into.string())).c_str());
        if (status != 0) std::fprintf(stderr, "fixture cache: '%s' exited with %d\n", command.c_str(), status);
        return status == 0;
    });
}

}  // namespace zendri::test
