// Debian's ardour package ships a headless VST3 scanner: a host no one here
// wrote. Tests run it on a bundle and read the element it reports.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zendri::test {

inline constexpr const char* kArdourScanner = "/usr/lib/ardour7/ardour-vst3-scanner";

struct ArdourReport {
    int status = -1;
    std::string output;  // everything the scanner printed
    std::string info;    // its first <VST3Info ...> element, empty when absent

    // An attribute of the element, "<absent>" when it has none of that name.
    std::string attr(const std::string& name) const {
        const std::size_t a = info.find(" " + name + "=\"");
        if (a == std::string::npos) return "<absent>";
        const std::size_t b = a + name.size() + 3;
        return info.substr(b, info.find('"', b) - b);
    }
};

// Runs the scanner on `bundle` with HOME at `home` (it keeps a cache there).
inline ArdourReport ardour_scan(const std::string& bundle, const std::string& home) {
    ArdourReport r;
    const std::string command = "HOME='" + home + "' LD_LIBRARY_PATH=/usr/lib/ardour7 " + kArdourScanner + " -v -f '" +
                                bundle + "' 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
    r.status = ::pclose(p);
    const std::size_t at = r.output.find("<VST3Info ");
    if (at != std::string::npos) r.info = r.output.substr(at, r.output.find('>', at) - at);
    return r;
}

// The same with a HOME of its own, made for the scan and removed after it.
inline ArdourReport ardour_scan(const std::string& bundle) {
    std::string home = (std::filesystem::temp_directory_path() / "zendri-ardour-XXXXXX").string();
    if (!::mkdtemp(home.data())) return {};
    ArdourReport r = ardour_scan(bundle, home);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return r;
}

}  // namespace zendri::test
