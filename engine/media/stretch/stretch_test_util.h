// Helpers shared by the stretch tests: a private temporary folder, raw float
// files and the numpy reference script.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace zendri::stretch_test {

// Owns a uniquely named folder and deletes it with its contents on destruction. Copying is
// disabled because two owners would both delete the same folder.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zendri-stretch-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real name only after success. On
        // failure path_ stays empty, which is what ok() reports.
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    bool ok() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::string& path, const void* data, std::size_t bytes) {
    // Appends, so repeated calls with one path build up a single file.
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

template <typename T>
inline std::vector<T> read_raw(const std::string& path) {
    // Opened at the end so that tellg() gives the size; the division below drops a trailing
    // partial element.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<T> v;
    if (!f) return v;
    const auto size = static_cast<std::size_t>(f.tellg());
    v.resize(size / sizeof(T));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
    return v;
}

// Runs a shell command and returns its standard output ("" on failure).
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // This is the raw wait status from pclose, not the exit code: 0 means success, but exit code 1
    // usually reads as 256.
    if (status) *status = rc;
    return out;
}

// The path is relative, so the tests must run from the source root.
inline std::string reference_script() { return "/usr/bin/python3 engine/media/stretch/stretch_reference.py"; }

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
        // Parsing stops at the first token that is not a number and keeps what came before: "1 2 x
        // 3" yields 1 and 2.
        if (r.ec != std::errc()) break;
        v.push_back(x);
        p = r.ptr;
    }
    return v;
}

}  // namespace zendri::stretch_test
