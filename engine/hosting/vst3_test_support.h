// Helpers shared by the discovery tests: temporary folders, bundles laid out
// from the test plug-ins, and scoped environment variables.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vst3/interfaces.h"
#include "tests/support/temp_dir.h"

namespace zendri::test {

namespace fs = std::filesystem;

inline std::string fixture(const std::string& name) { return std::string(ZENDRI_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

// <root>/<name>.vst3/Contents/x86_64-linux/<name>.so, copied from `binary`
// (no binary when empty). Returns the bundle path.
inline std::string make_bundle(const fs::path& root, const std::string& name, const std::string& binary) {
    const fs::path bundle = root / (name + ".vst3");
    const fs::path folder = bundle / "Contents" / "x86_64-linux";
    fs::create_directories(folder);
    if (!binary.empty()) fs::copy_file(binary, folder / (name + ".so"), fs::copy_options::overwrite_existing);
    return bundle.string();
}

inline std::string bundle_binary_path(const std::string& bundle, const std::string& name) {
    return (fs::path(bundle) / "Contents" / "x86_64-linux" / (name + ".so")).string();
}

inline std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// An empty list of parameter changes that takes none: a plug-in may write
// its output changes into it.
class NoChanges final : public Steinberg::Vst::IParameterChanges {
public:
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override {
        if (!obj) return Steinberg::kInvalidArgument;
        const bool ours = Steinberg::uid_equal(iid, IParameterChanges::iid) ||
                          Steinberg::uid_equal(iid, Steinberg::FUnknown::iid);
        *obj = ours ? this : nullptr;
        return ours ? Steinberg::kResultOk : Steinberg::kNoInterface;
    }
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }
    Steinberg::int32 getParameterCount() override { return 0; }
    Steinberg::Vst::IParamValueQueue* getParameterData(Steinberg::int32) override { return nullptr; }
    Steinberg::Vst::IParamValueQueue* addParameterData(const Steinberg::Vst::ParamID&,
                                                       Steinberg::int32& index) override {
        index = 0;
        return nullptr;
    }
};

inline constexpr const char* kDpfMakefile = "/usr/share/dpf/Makefile.plugins.mk";

// Runs a shell command; its exit status, with its output in `output`.
inline int run(const std::string& command, std::string* output = nullptr) {
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::string out;
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = out;
    return status;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Builds the third-party framework's test plug-in whose sources are in
// `source` (its Makefile names it `name`) into `folder`; the bundle path, or
// empty with the build's output in `log`. The build is incremental and runs
// under a lock on the folder, so test processes running side by side share
// one build. A process that finds the plug-in made since its sources last
// changed (the stamp its last make left) takes it without running make: the
// framework's makefiles spend seconds on their own checks, and every process
// waiting on the lock would add them up. The tree's build runs the same make.
inline std::string build_dpf_bundle(const std::string& source, const std::string& name, const std::string& folder,
                                    std::string& log) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string bundle = folder + "/bin/" + name + ".vst3";
    const fs::path stamp = fs::path(folder) / ("build-" + name) / "zendri-made.stamp";
    const int lock = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        log = "cannot lock " + folder + "/.lock";
        if (lock >= 0) ::close(lock);
        return {};
    }
    bool made = fs::exists(stamp, ec) && fs::exists(bundle, ec);
    if (made) {
        const auto made_at = fs::last_write_time(stamp, ec);
        for (auto it = fs::recursive_directory_iterator(source, ec); made && !ec && it != fs::end(it); it.increment(ec))
            if (it->is_regular_file(ec) && it->last_write_time(ec) > made_at) made = false;
        if (ec) made = false;
    }
    if (!made) {
        fs::remove(stamp, ec);
        const std::string cmd = "make -s -C " + quoted(source) + " DPF_PATH=/usr/share/dpf DPF_TARGET_DIR=" +
                                quoted(folder + "/bin") + " DPF_BUILD_DIR=" + quoted(folder + "/build-" + name);
        made = run(cmd, &log) == 0;
        if (made) std::ofstream(stamp).put('\n');
    }
    ::close(lock);
    return made ? bundle : std::string();
}

}  // namespace zendri::test
