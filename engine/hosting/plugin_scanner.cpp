/*
 * Finds out what a plug-in bundle holds without loading it in the calling process, and holds both
 * ends of that exchange. On the host side, the run functions locate the helper executable, start
 * it with its output on a pipe, collect the text under a time and size limit, and turn it back
 * into entries or a failure. On the helper side, plugin_scanner_main probes the bundle, encodes
 * the result and writes it in one go. The encoders and parsers between them share one line format,
 * tab-separated escaped fields closed by a "done" line, so a change to a field has to be made in
 * both directions.
 */
#include "engine/hosting/plugin_scanner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/vst3_discovery.h"

extern char** environ;

namespace zendri {

namespace {

// This is looked up as a file name in the directory of the image that holds this code, so the
// executable has to be installed under exactly this name.
constexpr const char* kScannerName = "zendri_plugin_scanner";
// Both report formats end with this line. It is written last, so a report without it was cut off,
// however good its other lines look.
constexpr const char* kDoneLine = "done";

// Replaces the characters that have a meaning in the report, so the result can be split on raw
// tabs, newlines and bars before anything is unescaped. The backslash is escaped too, which keeps
// the mapping reversible: A|B becomes A\pB, while a name that really contains \p becomes \\p.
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

// Reverses append_escaped and is strict about it: a backslash at the end or before an unlisted
// character fails. On failure `out` holds the part decoded so far, so callers must drop it.
bool unescape(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // Steps onto the character after the backslash; the bounds check must come before the
        // switch reads it.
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

// Lower-case digits give -1 as well, so an identifier has to be written in upper case to be read
// back.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// Repeats until everything is out, because a pipe may take only part of a write. A real error ends
// it silently; the reader then notices the absent closing line.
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

// One scanner process: its report on standard output, killed when it
// outlives `timeout`.
struct ScannerRun {
    // While this is false the other fields mean nothing and errno holds the reason, which callers
    // print.
    bool started = false;
    std::string report;
    bool timed_out = false;
    bool too_long = false;  // the report passed what the host reads; the scanner was stopped
    // The raw value from waitpid, to be read with the WIFEXITED family of macros and not as an
    // exit code.
    int status = 0;
};

// Starts the scanner, gathers its output and reaps it before returning, so no child process is
// left behind. It blocks the caller for up to `timeout` and then for the time the scanner needs to
// end.
ScannerRun run_scanner(const std::string& scanner, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout) {
    ScannerRun run;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the scanner, and out of other programs started
    // meanwhile. A stray copy of the write end would hold back the end of file the read loop waits
    // for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it is the pipe end the
    // scanner keeps.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The array only borrows the strings' storage, so `scanner` and `args` must outlive the spawn
    // call. The casts are there because the interface takes non-const pointers.
    std::vector<char*> argv{const_cast<char*>(scanner.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, scanner.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        // posix_spawn returns its error instead of setting errno. It is stored after the close
        // above, which could overwrite errno.
        errno = spawned;
        return run;
    }
    run.started = true;

    // Read the report until the scanner closes its output or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // End of file can arrive here only because the parent has closed its own write end; otherwise
    // each run would last until the deadline.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // The cast to milliseconds truncates, so less than one millisecond left already counts as
        // expired. The deadline is on the steady clock, and clock adjustments do not move it.
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Waiting at most a second at a time keeps a very long timeout within poll's int argument.
        // With 60000 ms left the call waits 1000 ms, and the loop then works out the rest again.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the output, the normal way out; a read error ends the loop too, and
        // the parser then judges what has arrived.
        if (n <= 0) break;
        // The size is checked before the append, so the chunk that would pass the limit is dropped
        // and the stored report stays within it.
        if (!plugin_limits::within(plugin_limits::Kind::ReportBytes,
                                   std::uint64_t{run.report.size()} + static_cast<std::uint64_t>(n))) {
            run.too_long = true;
            break;
        }
        run.report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // A scanner that is still running would otherwise keep the reaping loop below waiting for its
    // full grace period.
    if (run.timed_out || run.too_long) ::kill(pid, SIGKILL);

    // The report is closed; a scanner that still does not end is stopped.
    for (int waited = 0;; ++waited) {
        // Polls every 10 ms instead of blocking, since closing the output does not prove that the
        // process ends. After 200 rounds, about two seconds, it is killed, and the loop goes on
        // until waitpid has collected it.
        const pid_t w = ::waitpid(pid, &run.status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (waited == 200) ::kill(pid, SIGKILL);
        ::usleep(10000);
    }
    return run;
}

// The words for a report cut at the limit: what was read is past it.
std::string report_refusal(plugin_limits::Kind kind = plugin_limits::Kind::ReportBytes) {
    // The true size is unknown because reading stopped, so the text names the smallest size that
    // is too large: for a limit of 1000 that is 1001.
    return plugin_limits::refusal_text(kind, static_cast<std::int64_t>(plugin_limits::limit_of(kind) + 1));
}

}  // namespace

// Writes twelve fields in fixed order: marker, ok flag, identifier in hex, name, vendor, category,
// subcategories, module path, instrument flag, error, format and CLAP id. decode_plugin_info
// addresses them by index and insists on the count, so a new field needs a change in both.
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

// Accepts a line only as a whole. The result is built in a local and moved out at the end, so
// `info` is unchanged when this returns false.
bool decode_plugin_info(std::string_view line, PluginInfo& info) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        // Empty fields are kept, so two tabs in a row still count as a field and the later indexes
        // do not shift.
        f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // The count comes first because the other tests index into `f`. The length of 32 likewise
    // guarantees the two digits for each of the 16 identifier bytes read below.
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
        // The first digit is the high half: "7F" gives 7 << 4 | 15, which is 127.
        r.uid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (!unescape(f[3], r.name) || !unescape(f[4], r.vendor) || !unescape(f[5], r.category) ||
        !unescape(f[7], r.module_path) || !unescape(f[9], r.error))
        return false;
    std::size_t s = 0;
    // An empty field is an empty list. The comparison includes the end position so that a trailing
    // bar yields a last empty piece: for "a|" the pieces start at 0 and 2, and the next start, 3,
    // ends the loop.
    while (!f[6].empty() && s <= f[6].size()) {
        std::size_t bar = f[6].find('|', s);
        if (bar == std::string_view::npos) bar = f[6].size();
        std::string piece;
        // Unescaping happens per piece, after the split, so that a bar belonging to a piece is not
        // taken for a separator.
        if (!unescape(f[6].substr(s, bar - s), piece)) return false;
        r.subcategories.push_back(std::move(piece));
        s = bar + 1;
    }
    r.is_instrument = f[8] == "1";
    info = std::move(r);
    return true;
}

// Goes on after a malformed line, so `found` may hold entries even when the result is false;
// callers must look at the result first. Text after the closing line is ignored.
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

// Asks the dynamic linker which image contains this very function, so the search works from a
// shared library as well as from the main program.
std::string plugin_scanner_path() {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(&plugin_scanner_path), &dl) && dl.dli_fname) {
        char real[PATH_MAX];
        // Resolving symbolic links makes the search use the directory where the image really lies,
        // not that of a link to it.
        if (::realpath(dl.dli_fname, real)) {
            std::string dir(real);
            // Keeps the trailing slash, so the name can be appended directly: "/opt/app/lib.so"
            // becomes "/opt/app/".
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
    // Problems become one ordinary entry in the bundle's own format, so callers get a list in
    // every case and do not need a second error path.
    auto failure = [&](std::string error) {
        return clap ? clap_failure_entry(bundle_path, std::move(error)) : vst3_failure_entry(bundle_path, std::move(error));
    };
    const std::string scanner = plugin_scanner_path();
    if (scanner.empty()) {
        std::fprintf(stderr, "%s: plug-in scanner '%s' not found; '%s' was not scanned\n", prefix, kScannerName,
                     bundle_path.c_str());
        return {failure("plug-in scanner not found")};
    }

    const ScannerRun run = run_scanner(scanner, {clap ? "--clap" : "--vst3", bundle_path}, timeout);
    if (!run.started) {
        std::fprintf(stderr, "%s: cannot start the plug-in scanner for '%s': %s\n", prefix, bundle_path.c_str(),
                     std::strerror(errno));
        return {failure("plug-in scanner could not be started")};
    }
    const std::string& report = run.report;
    const bool timed_out = run.timed_out;
    const int status = run.status;

    std::vector<PluginInfo> found;
    const bool report_ok = parse_scanner_report(report, found);

    // The exit code has a meaning only after a normal exit, hence the order of the two tests.
    const bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // All four conditions are needed: a scanner can write a complete report and still crash while
    // it shuts down, and its entries are then dropped.
    if (!timed_out && !run.too_long && report_ok && exited_ok) return found;

    // Whatever a failing scanner reported is not trusted.
    std::string error;
    // The size and time cases must come before the signal test. In both the host itself sent
    // SIGKILL, and the status would read as a crash.
    if (run.too_long) {
        error = report_refusal();
        std::fprintf(stderr, "%s: '%s' refused: %s\n", prefix, bundle_path.c_str(), error.c_str());
    } else if (timed_out) {
        error = "timed out while scanning";
        std::fprintf(stderr, "%s: scanning '%s' timed out after %lld ms; the scanner was stopped\n", prefix,
                     bundle_path.c_str(), static_cast<long long>(timeout.count()));
    } else if (WIFSIGNALED(status)) {
        error = "crashed while scanning";
        std::fprintf(stderr, "%s: scanning '%s' crashed (signal %d)\n", prefix, bundle_path.c_str(), WTERMSIG(status));
    } else {
        // A non-zero exit and a missing or malformed report get the same error text as a crash;
        // the log line tells them apart by the exit status.
        error = "crashed while scanning";
        std::fprintf(stderr, "%s: scanning '%s' ended without a complete report (exit status %d)\n", prefix,
                     bundle_path.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return {failure(std::move(error))};
}


namespace {

std::string escaped(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

// A list as its count and its escaped pieces: "2|a|b".
std::string list_field(const std::vector<std::string>& items) {
    std::string out = std::to_string(items.size());
    for (const std::string& item : items) {
        out += '|';
        append_escaped(out, item);
    }
    return out;
}

// Returns at least one piece, even for empty input, so callers may read element 0 unchecked. A
// separator at the end adds an empty last piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return out;
        from = at + 1;
    }
}

// The whole text must be decimal digits that fit in 64 bits. Signs, spaces, trailing characters
// and overflow all fail.
bool number(std::string_view s, std::uint64_t& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_list(std::string_view s, std::vector<std::string>& out) {
    const auto pieces = split(s, '|');
    std::uint64_t count = 0;
    // The count is compared with the pieces really present before it sizes the vector, so a huge
    // number in the text cannot cause a huge allocation.
    if (!number(pieces[0], count) || count != pieces.size() - 1) return false;
    out.assign(count, {});
    for (std::size_t i = 0; i < count; ++i)
        if (!unescape(pieces[i + 1], out[i])) return false;
    return true;
}

// One chain of tests that stops at the first failure, with the size test in front to make the
// indexes valid. The two numbers are narrowed to 32 bits only after their range was checked. `p`
// may be half filled on failure, and the caller drops it.
bool parse_preset(const std::vector<std::string_view>& f, ClapPreset& p) {
    std::uint64_t kind = 0, flags = 0;
    return f.size() == 12 && unescape(f[1], p.name) && unescape(f[2], p.load_key) && number(f[3], kind) &&
           kind <= UINT32_MAX && unescape(f[4], p.location) && unescape(f[5], p.collection) && number(f[6], flags) &&
           flags <= UINT32_MAX && unescape(f[7], p.soundpack) && unescape(f[8], p.description) &&
           parse_list(f[9], p.creators) && parse_list(f[10], p.features) && parse_list(f[11], p.plugin_ids) &&
           ((p.location_kind = static_cast<std::uint32_t>(kind)), (p.flags = static_cast<std::uint32_t>(flags)), true);
}

}  // namespace

std::string encode_clap_preset_report(const ClapPresetIndex& index, const std::string& refusal) {
    std::string out;
    // A refusal replaces the whole index: whatever `index` holds is then not written.
    if (!refusal.empty()) {
        out += "refused\t" + escaped(refusal) + "\n";
    } else {
        out += index.has_factory ? "factory\t1\n" : "factory\t0\n";
        for (const ClapPreset& p : index.presets) {
            out += "preset\t" + escaped(p.name) + '\t' + escaped(p.load_key) + '\t' +
                   std::to_string(p.location_kind) + '\t' + escaped(p.location) + '\t' + escaped(p.collection) +
                   '\t' + std::to_string(p.flags) + '\t' + escaped(p.soundpack) + '\t' + escaped(p.description) +
                   '\t' + list_field(p.creators) + '\t' + list_field(p.features) + '\t' + list_field(p.plugin_ids) +
                   '\n';
        }
        for (const std::string& w : index.watched) out += "watched\t" + escaped(w) + '\n';
        for (const std::string& e : index.errors) out += "error\t" + escaped(e) + '\n';
    }
    out += kDoneLine;
    out += '\n';
    return out;
}

// Stricter than parse_scanner_report: the first line that does not fit ends the parse. `index` may
// then be partly filled and is of use only when this returns true.
bool parse_clap_preset_report(std::string_view report, ClapPresetIndex& index, std::string& refusal) {
    index = ClapPresetIndex{};
    refusal.clear();
    bool done = false;
    for (std::string_view line : split(report, '\n')) {
        // The report's last newline leaves one empty piece after the closing line, and that piece
        // is expected here; text directly after the closing line is an error.
        if (done) return line.empty();
        if (line == kDoneLine) {
            done = true;
            continue;
        }
        const auto f = split(line, '\t');
        std::string text;
        if (f[0] == "factory" && f.size() == 2 && (f[1] == "0" || f[1] == "1")) {
            index.has_factory = f[1] == "1";
        } else if (f[0] == "preset") {
            ClapPreset p;
            if (!parse_preset(f, p)) return false;
            index.presets.push_back(std::move(p));
        } else if (f.size() == 2 && unescape(f[1], text) &&
                   (f[0] == "watched" || f[0] == "error" || f[0] == "refused")) {
            (f[0] == "watched" ? index.watched.emplace_back(text)
                               : f[0] == "error" ? index.errors.emplace_back(text) : refusal = text);
        } else {
            return false;
        }
    }
    return done;
}

ClapPresetIndex run_clap_preset_scanner(const std::string& bundle_path, std::uint64_t limit,
                                        std::chrono::milliseconds timeout) {
    const std::string scanner = plugin_scanner_path();
    if (scanner.empty()) throw std::runtime_error("The plug-in scanner was not found; presets were not indexed");
    // The limit travels as decimal text and is read back by number() in the scanner.
    const ScannerRun run = run_scanner(scanner, {"--clap-presets", bundle_path, std::to_string(limit)}, timeout);
    if (!run.started) throw std::runtime_error("The plug-in scanner could not be started; presets were not indexed");
    ClapPresetIndex index;
    std::string refusal;
    // A refusal by the discovery still exits with 0 and arrives inside the report, so any other
    // status means the scanner itself failed.
    const bool exited_ok = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    // Tested before the exit status, because a scanner killed at the deadline would otherwise be
    // reported as a crash.
    if (run.timed_out) throw std::runtime_error("Indexing the presets of " + bundle_path + " timed out");
    if (run.too_long) throw std::runtime_error("The presets of " + bundle_path + " were refused: " +
                                                 report_refusal(plugin_limits::Kind::PresetReportBytes));
    if (!exited_ok || !parse_clap_preset_report(run.report, index, refusal))
        throw std::runtime_error("The plug-in crashed while its presets were indexed: " + bundle_path);
    if (!refusal.empty()) throw std::runtime_error(refusal);
    return index;
}

// Returns 2 for wrong arguments and 3 when the descriptors cannot be set up. After a finished scan
// it does not return but ends the process with 0.
int plugin_scanner_main(int argc, char** argv) {
    const bool clap = argc == 3 && std::strcmp(argv[1], "--clap") == 0;
    const bool presets = argc == 4 && std::strcmp(argv[1], "--clap-presets") == 0;
    std::uint64_t limit = 0;
    // The argument count guards each access: argv[3] is read only with four arguments, and argv[1]
    // is compared only when it exists.
    if (presets ? !number(argv[3], limit) : argc != 3 || (!clap && std::strcmp(argv[1], "--vst3") != 0)) {
        std::fprintf(stderr, "zendri_plugin_scanner: usage: zendri_plugin_scanner --vst3|--clap <bundle> | "
                             "--clap-presets <bundle> <limit>\n");
        return 2;
    }
    // The report gets its own descriptor; whatever plug-ins print on standard
    // output goes to standard error and cannot corrupt it.
    const int report = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    // From here on descriptor 1 is standard error, and only `report` leads to the host. This has
    // to happen before any plug-in code is loaded.
    if (report < 0 || ::dup2(2, 1) < 0) return 3;
    ::signal(SIGPIPE, SIG_IGN);

    std::string out;
    if (presets) {
        ClapPresetIndex index;
        std::string refusal;
        try {
            index = discover_clap_presets(argv[2], limit);
        } catch (const std::exception& e) {
            // An exception becomes a refusal line. The fallback text matters, because an empty
            // refusal would be encoded as a successful, empty index.
            refusal = e.what();
            if (refusal.empty()) refusal = "The CLAP entry did not start: " + std::string(argv[2]);
        }
        write_all(report, encode_clap_preset_report(index, refusal));
        // _exit does not flush stdio buffers, so pending output is flushed by hand.
        std::fflush(nullptr);
        ::_exit(0);
    }
    // The report is collected in memory and written after the last entry, so a crash during the
    // probe sends nothing to the host.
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
