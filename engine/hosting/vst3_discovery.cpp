/*
 * Turns VST3 folders on disk into a name-sorted list of plug-in entries. A listing walks the roots
 * for bundle directories, resolves each bundle to one shared library and hands the bundle to
 * run_plugin_scanner; the in-process route ends in probe_vst3_module, which loads the library and
 * questions its factory. A set of class ids travels along so that the first holder of an id wins.
 * Folder queries take an error_code, so an unreadable folder yields fewer results and not an
 * exception.
 */
#include "engine/hosting/vst3_discovery.h"

#include "engine/hosting/float_mode_guard.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/plugin_scanner.h"
#include "engine/hosting/vst3_module.h"
#include "platform/vst3/interfaces.h"
#include "platform/vst3/strings.h"

namespace zendri {

namespace fs = std::filesystem;
using namespace Steinberg;

namespace {

#if defined(__x86_64__)
// The two constants of a branch must agree: the folder decides which binary gets loaded, and a
// binary that fails to load is compared with the machine number.
constexpr unsigned kNativeMachine = EM_X86_64;
constexpr const char* kBinaryFolder = "x86_64-linux";
#elif defined(__aarch64__)
constexpr unsigned kNativeMachine = EM_AARCH64;
constexpr const char* kBinaryFolder = "aarch64-linux";
#else
#error "unsupported processor"
#endif

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows symbolic links
}

std::string trim_blanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::string> vst3_plugin_roots() {
    std::vector<std::string> roots{"/usr/lib/vst3", "/usr/local/lib/vst3"};
    if (const char* home = std::getenv("HOME")) roots.push_back(std::string(home) + "/.vst3");
    return roots;
}

std::vector<std::string> scan_vst3_plugin_paths() { return scan_vst3_plugin_paths_in(vst3_plugin_roots()); }

std::vector<std::string> scan_vst3_plugin_paths_in(const std::vector<std::string>& roots) {
    std::vector<std::string> paths;
    for (const std::string& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        fs::directory_iterator it(root, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;  // keep what was found so far
            const fs::path& p = it->path();
            std::error_code dir_ec;
            if (p.extension() == ".vst3" && fs::is_directory(p, dir_ec)) paths.push_back(p.string());
        }
    }
    return paths;
}

std::string vst3_bundle_binary(const std::string& bundle_path) {
    const fs::path folder = fs::path(bundle_path) / "Contents" / kBinaryFolder;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    // The convention names the binary after the bundle; a bundle renamed
    // after it was built still has one file to offer.
    const fs::path named = folder / (fs::path(bundle_path).stem().string() + ".so");
    if (regular_file(named)) return named.string();
    // The order is the file system's own, so with several files and none named after the bundle
    // the pick can differ between machines.
    fs::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (regular_file(it->path())) return it->path().string();
    }
    return {};
}

// Reads the first 20 bytes, which end with the machine number at 18 and 19. An unreadable, shorter
// or non-ELF file gives false, and the probe then reports the loader's message.
bool elf_foreign_architecture(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[20] = {};
    const ssize_t n = ::read(fd, h, sizeof h);
    ::close(fd);
    if (n < static_cast<ssize_t>(sizeof h) || std::memcmp(h, ELFMAG, SELFMAG) != 0) return false;
    if (h[EI_CLASS] != ELFCLASS64) return true;
    // The machine number is stored in the file's own byte order: x86-64 is 62, so a little-endian
    // file holds 62, 0 and gives 62 | (0 << 8) = 62.
    const unsigned machine = h[EI_DATA] == ELFDATA2LSB ? (h[18] | (h[19] << 8)) : ((h[18] << 8) | h[19]);
    return h[EI_DATA] != ELFDATA2LSB || machine != kNativeMachine;
}

PluginInfo vst3_failure_entry(const std::string& bundle_path, std::string error) {
    PluginInfo info;
    info.name = fs::path(bundle_path).stem().string();
    info.module_path = bundle_path;
    info.format = PluginFormat::VST3;
    info.ok = false;
    info.error = std::move(error);
    return info;
}

void probe_vst3_module(const std::string& bundle_path, const std::string& binary_path, std::vector<PluginInfo>& out,
                       std::set<std::string>& seen) {
    const FloatModeGuard keep_float_mode;
    void* handle = dlopen(binary_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        // Fetched at once, because a later call into the loader may replace the text.
        const char* err = dlerror();
        out.push_back(vst3_failure_entry(
            bundle_path, elf_foreign_architecture(binary_path) ? "incompatible architecture" : short_load_error(err)));
        return;
    }
    using GetFactoryFn = IPluginFactory* (*)();
    auto get_factory = reinterpret_cast<GetFactoryFn>(dlsym(handle, "GetPluginFactory"));
    // A library without this symbol is passed over silently: it gets no failure entry.
    if (!get_factory) {
        dlclose(handle);
        return;
    }

    VST3ModuleEntry entry;
    if (!bundle_path.empty() && !vst3_bundle_entry_disabled() && vst3_bundle_exists(bundle_path))
        entry = vst3_module_entry(handle);
    // A library another user holds entered is neither entered again nor left
    // by this probe. A refused entry does not end the probe (the factory
    // decides) but leaves the library unentered: no exit follows it, and the
    // next user tries the entry again.
    std::function<bool()> enter;
    if (entry.entry) enter = [&] { return entry.entry(handle); };
    IPluginFactory* factory = nullptr;
    const auto take_factory = [&] { factory = get_factory(); };
    // The second call passes no entry function, so a refused entry still gets the factory taken.
    // If neither call runs the callback, factory stays null and is caught below.
    if (!vst3_module_open(handle, enter, take_factory)) vst3_module_open(handle, nullptr, take_factory);
    auto leave = [&] {
        // The exit function's code lies in the library, so it has to run before dlclose.
        vst3_module_close(handle, entry.exit ? std::function<void()>([&] { entry.exit(); }) : nullptr);
        dlclose(handle);
    };

    if (!factory) {
        leave();
        return;
    }

    std::string factory_vendor;
    PFactoryInfo finfo{};
    if (factory->getFactoryInfo(&finfo) == kResultOk)
        factory_vendor = vst3::field_text(finfo.vendor, sizeof finfo.vendor);
    IPtr<IPluginFactory2> factory2 = query<IPluginFactory2>(factory);

    const int32 count = factory->countClasses();
    // Checked before the first entry is built: the list keeps one per class.
    const bool listable = plugin_limits::within(plugin_limits::Kind::BundleClasses, count);
    // Too many classes give one failure entry. The loop is then skipped through its condition and
    // not by a return, so the releases at the end still run.
    if (!listable)
        out.push_back(vst3_failure_entry(bundle_path,
                                         plugin_limits::refusal_text(plugin_limits::Kind::BundleClasses, count)));
    for (int32 i = 0; listable && i < count; ++i) {
        PClassInfo ci{};
        if (factory->getClassInfo(i, &ci) != kResultOk) continue;
        if (vst3::field_text(ci.category, sizeof ci.category) != Vst::kVstAudioEffectClass) continue;
        PluginInfo info;
        std::memcpy(info.uid.data(), ci.cid, 16);
        // Comes after the category test, so a class of another category does not claim an id.
        if (!seen.insert(tuid_to_hex(info.uid)).second) continue;
        info.name = vst3::field_text(ci.name, sizeof ci.name);
        info.vendor = factory_vendor;
        info.module_path = bundle_path;
        info.format = PluginFormat::VST3;
        info.ok = true;

        PClassInfo2 ci2{};
        // The second factory interface is optional; without it the basic name, the factory's
        // vendor and the basic category stand.
        if (factory2 && factory2->getClassInfo2(i, &ci2) == kResultOk) {
            info.name = vst3::field_text(ci2.name, sizeof ci2.name);
            std::string vendor = vst3::field_text(ci2.vendor, sizeof ci2.vendor);
            if (!vendor.empty()) info.vendor = std::move(vendor);
            info.category = vst3::field_text(ci2.category, sizeof ci2.category);
            const std::string subs = vst3::field_text(ci2.subCategories, sizeof ci2.subCategories);
            std::size_t start = 0;
            // For "Fx|Delay" (8 characters) the first bar is at 2, giving "Fx" and start 3; no
            // further bar sets bar to 8, giving "Delay" and start 9, which ends the loop. An empty
            // text runs once and adds nothing.
            while (start <= subs.size()) {
                std::size_t bar = subs.find('|', start);
                if (bar == std::string::npos) bar = subs.size();
                std::string piece = trim_blanks(std::string_view(subs).substr(start, bar - start));
                if (!piece.empty()) {
                    if (piece.find("Instrument") != std::string::npos) info.is_instrument = true;
                    info.subcategories.push_back(std::move(piece));
                }
                start = bar + 1;
            }
        }
        if (info.category.empty()) info.category = vst3::field_text(ci.category, sizeof ci.category);
        out.push_back(std::move(info));
    }
    // Both factory references must go before the library closes, since their release code is
    // inside it.
    factory2.reset();
    factory->release();
    leave();
}

std::vector<PluginInfo> scan_vst3_bundle_in_process(const std::string& bundle_path) {
    std::vector<PluginInfo> out;
    std::set<std::string> seen;
    const std::string binary = vst3_bundle_binary(bundle_path);
    if (!binary.empty()) probe_vst3_module(bundle_path, binary, out, seen);
    return out;
}

std::vector<PluginInfo> scan_vst3_bundle(const std::string& bundle_path) {
    // Spares starting a scanner process for a bundle that has no binary for this processor.
    if (vst3_bundle_binary(bundle_path).empty()) return {};
    return run_plugin_scanner(bundle_path);
}

std::vector<PluginInfo> scan_vst3_plugins() { return scan_vst3_plugins_in(vst3_plugin_roots()); }

std::vector<PluginInfo> scan_vst3_plugins_in(const std::vector<std::string>& roots) {
    std::vector<PluginInfo> all;
    std::set<std::string> seen;
    for (const std::string& bundle : scan_vst3_plugin_paths_in(roots)) {
        if (vst3_bundle_binary(bundle).empty()) continue;
        for (PluginInfo& info : run_plugin_scanner(bundle)) {
            // Failure entries skip the id test, so two broken bundles both stay listed. For
            // working classes the earlier root wins: an id in /usr/lib/vst3 hides the same id in
            // $HOME/.vst3.
            if (info.ok && !seen.insert(tuid_to_hex(info.uid)).second) continue;
            all.push_back(std::move(info));
        }
    }
    // Sorting waits until duplicates are gone, so search order and not the name decides which copy
    // is kept.
    std::sort(all.begin(), all.end(), plugin_info_name_less);
    return all;
}

}  // namespace zendri
