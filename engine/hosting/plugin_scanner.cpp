#include "engine/hosting/plugin_scanner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/vst3_discovery.h"

extern char** environ;

namespace zendri {

namespace {

constexpr const char* kScannerName = "zendri_plugin_scanner";
constexpr const char* kDoneLine = "done";

void append_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '|': out += "\\p"; break;  // a bar separates list pieces
            default: out += c;
        }
    }
}

bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'p': out += '|'; break;
            default: return false;
        }
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

void write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string encode_plugin_info(const PluginInfo& info) {
    std::string line = "entry\t";
    line += info.ok ? '1' : '0';
    line += '\t';
    line += tuid_to_hex(info.uid);
    for (std::string_view field : {std::string_view(info.name), std::string_view(info.vendor),
                                   std::string_view(info.category)}) {
        line += '\t';
        append_escaped(line, field);
    }
    line += '\t';
    for (std::size_t i = 0; i < info.subcategories.size(); ++i) {
        if (i) line += '|';  // a bar inside a piece is escaped
        append_escaped(line, info.subcategories[i]);
    }
    line += '\t';
    append_escaped(line, info.module_path);
    line += '\t';
    line += info.is_instrument ? '1' : '0';
    line += '\t';
    append_escaped(line, info.error);
    line += '\t';
    line += info.format == PluginFormat::CLAP ? "clap" : "vst3";
    line += '\t';
    append_escaped(line, info.clap_id);
    return line;
}

bool decode_plugin_info(std::string_view line, PluginInfo& info) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (f.size() != 12 || f[0] != "entry" || f[2].size() != 32) return false;
    if ((f[1] != "0" && f[1] != "1") || (f[8] != "0" && f[8] != "1")) return false;
    if (f[10] != "vst3" && f[10] != "clap") return false;
    PluginInfo r;
    r.format = f[10] == "clap" ? PluginFormat::CLAP : PluginFormat::VST3;
    if (!unescape(f[11], r.clap_id)) return false;
    r.ok = f[1] == "1";
    for (int i = 0; i < 16; ++i) {
        const int hi = hex_value(f[2][2 * i]), lo = hex_value(f[2][2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        r.uid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!unescape(f[3], r.name) || !unescape(f[4], r.vendor) || !unescape(f[5], r.category) ||
        !unescape(f[7], r.module_path) || !unescape(f[9], r.error))
        return false;
    std::size_t s = 0;
    while (!f[6].empty() && s <= f[6].size()) {
        std::size_t bar = f[6].find('|', s);
        if (bar == std::string_view::npos) bar = f[6].size();
        std::string piece;
        if (!unescape(f[6].substr(s, bar - s), piece)) return false;
        r.subcategories.push_back(std::move(piece));
        s = bar + 1;
    }
    r.is_instrument = f[8] == "1";
    info = std::move(r);
    return true;
}

bool parse_scanner_report(std::string_view report, std::vector<PluginInfo>& found) {
    found.clear();
    bool well_formed = true;
    std::size_t start = 0;
    while (start < report.size()) {
        const std::size_t nl = report.find('\n', start);
        if (nl == std::string_view::npos) break;  // an unfinished last line is not used
        const std::string_view line = report.substr(start, nl - start);
        start = nl + 1;
        if (line == kDoneLine) return well_formed;
        PluginInfo info;
        if (decode_plugin_info(line, info))
            found.push_back(std::move(info));
        else
            well_formed = false;
    }
    return false;
}

std::string plugin_scanner_path() {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(&plugin_scanner_path), &dl) && dl.dli_fname) {
        char real[PATH_MAX];
        if (::realpath(dl.dli_fname, real)) {
            std::string dir(real);
            dir.resize(dir.rfind('/') + 1);
            if (executable(dir + kScannerName)) return dir + kScannerName;
        }
    }
#ifdef ZENDRI_PLUGIN_SCANNER_BUILD_PATH
    if (executable(ZENDRI_PLUGIN_SCANNER_BUILD_PATH)) return ZENDRI_PLUGIN_SCANNER_BUILD_PATH;
#endif
    return {};
}

std::vector<PluginInfo> run_plugin_scanner(const std::string& bundle_path, std::chrono::milliseconds timeout) {
    return run_plugin_scanner(bundle_path, PluginFormat::VST3, timeout);
}

std::vector<PluginInfo> run_plugin_scanner(const std::string& bundle_path, PluginFormat format,
                                           std::chrono::milliseconds timeout) {
    const bool clap = format == PluginFormat::CLAP;
    const char* prefix = clap ? "CLAP" : "VST3";
    auto failure = [&](std::string error) {
        return clap ? clap_failure_entry(bundle_path, std::move(error)) : vst3_failure_entry(bundle_path, std::move(error));
    };
    const std::string scanner = plugin_scanner_path();
    if (scanner.empty()) {
        std::fprintf(stderr, "%s: plug-in scanner '%s' not found; '%s' was not scanned\n", prefix, kScannerName,
                     bundle_path.c_str());
        return {failure("plug-in scanner not found")};
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: cannot start the plug-in scanner for '%s': %s\n", prefix, bundle_path.c_str(),
                     std::strerror(errno));
        return {failure("plug-in scanner could not be started")};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const char* argv[] = {scanner.c_str(), clap ? "--clap" : "--vst3", bundle_path.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, scanner.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        std::fprintf(stderr, "%s: cannot start the plug-in scanner for '%s': %s\n", prefix, bundle_path.c_str(),
                     std::strerror(spawned));
        return {failure("plug-in scanner could not be started")};
    }

    // Read the report until the scanner closes its output or the time is up.
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);

    // The report is closed; a scanner that still does not end is stopped.
    int status = 0;
    for (int waited = 0;; ++waited) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (waited == 200) ::kill(pid, SIGKILL);
        ::usleep(10000);
    }

    std::vector<PluginInfo> found;
    const bool report_ok = parse_scanner_report(report, found);

    const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!timed_out && report_ok && exited_ok) return found;

    // Whatever a failing scanner reported is not trusted.
    std::string error;
    if (timed_out) {
        error = "timed out while scanning";
        std::fprintf(stderr, "%s: scanning '%s' timed out after %lld ms; the scanner was stopped\n", prefix,
                     bundle_path.c_str(), static_cast<long long>(timeout.count()));
    } else if (WIFSIGNALED(status)) {
        error = "crashed while scanning";
        std::fprintf(stderr, "%s: scanning '%s' crashed (signal %d)\n", prefix, bundle_path.c_str(), WTERMSIG(status));
    } else {
        error = "crashed while scanning";
        std::fprintf(stderr, "%s: scanning '%s' ended without a complete report (exit status %d)\n", prefix,
                     bundle_path.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return {failure(std::move(error))};
}

int plugin_scanner_main(int argc, char** argv) {
    const bool clap = argc == 3 && std::strcmp(argv[1], "--clap") == 0;
    if (argc != 3 || (!clap && std::strcmp(argv[1], "--vst3") != 0)) {
        std::fprintf(stderr, "zendri_plugin_scanner: usage: zendri_plugin_scanner --vst3|--clap <bundle>\n");
        return 2;
    }
    // The report gets its own descriptor; whatever plug-ins print on standard
    // output goes to standard error and cannot corrupt it.
    const int report = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (report < 0 || ::dup2(2, 1) < 0) return 3;
    ::signal(SIGPIPE, SIG_IGN);

    std::string out;
    for (const PluginInfo& info : clap ? scan_clap_bundle_in_process(argv[2]) : scan_vst3_bundle_in_process(argv[2])) {
        out += encode_plugin_info(info);
        out += '\n';
    }
    out += kDoneLine;
    out += '\n';
    write_all(report, out);
    // Plug-in libraries were closed; skip their exit-time destructors.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace zendri
