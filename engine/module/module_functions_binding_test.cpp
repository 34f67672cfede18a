// The plug-in scan joins the module functions only once its record has a
// Python class; with one registered, a scan over a user folder reports each
// bundle through it.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "engine/hosting/plugin_info.h"
#include "engine/module/embedded_module.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace zendri {
namespace {

// Gives an empty module object that is separate from the embedded one, so a test can see exactly
// which names a registration function adds. Class registrations are not separate: they outlive the
// module object they were made on.
py::module_ fresh_module(const char* name) {
    module::embedded_module();  // starts the interpreter
    return py::module_::import("types").attr("ModuleType")(name);
}

// Lays out a bundle as name.vst3/Contents/x86_64-linux/name.so and returns the path of the bundle
// folder, not of the library, because that is what the scan reports as module_path.
std::string make_bundle(const fs::path& root, const std::string& name, const fs::path& binary) {
    const fs::path folder = root / (name + ".vst3") / "Contents" / "x86_64-linux";
    fs::create_directories(folder);
    fs::copy_file(binary, folder / (name + ".so"));
    return (root / (name + ".vst3")).string();
}

// The environment parses to the cache's three modes; a mode beyond them is
// the cache's fallback, sharing, and must not read as off.
TEST(ModuleFunctions, SharedPreloadModeWords) {
    const std::pair<int, std::string> cases[] = {{0, "off"}, {1, "observe"}, {2, "on"}, {3, "on"}, {255, "on"}};
    for (const auto& [mode, word] : cases) EXPECT_EQ(module::shared_preload_mode_word(mode), word) << mode;
}

TEST(ModuleFunctions, ScanIsRegisteredOnlyWithItsRecordClass) {
    py::module_ bare = fresh_module("bare");
    // The half without the record can run only while no class for PluginInfo exists in this
    // process; otherwise it is skipped.
    if (py::detail::get_type_info(typeid(PluginInfo)) == nullptr) {
        module::register_module_functions(bare);
        EXPECT_FALSE(py::hasattr(bare, "scan_vst3_plugins"));
        EXPECT_TRUE(py::hasattr(bare, "list_vst3_paths"));
    }

    py::module_ m = fresh_module("with_records");
    // Registering the same type twice throws, hence the check.
    if (py::detail::get_type_info(typeid(PluginInfo)) == nullptr)
        py::class_<PluginInfo>(m, "PluginInfo", py::module_local())
            .def_readonly("name", &PluginInfo::name)
            .def_readonly("module_path", &PluginInfo::module_path)
            .def_readonly("ok", &PluginInfo::ok)
            .def_readonly("error", &PluginInfo::error);
    module::register_module_functions(m);
    ASSERT_TRUE(py::hasattr(m, "scan_vst3_plugins"));
    const std::string doc = py::str(m.attr("scan_vst3_plugins").attr("__doc__"));
    EXPECT_NE(doc.find("Scan all VST3 search paths and return PluginInfo for each found plugin."), std::string::npos);

    // The process id keeps parallel runs apart, and clearing the folder matters because copying
    // onto an existing file throws.
    const fs::path home = fs::temp_directory_path() / ("zendri-modfn-" + std::to_string(::getpid()));
    fs::remove_all(home);
    const std::string good =
        make_bundle(home / ".vst3", "Pass", fs::path(ZENDRI_TEST_PLUGIN_DIR) / "zendri_test_pass_through.so");
    // The layout is valid and only the library's content is wrong, so the bundle is found and then
    // fails to load.
    const fs::path broken_folder = home / ".vst3" / "Broken.vst3" / "Contents" / "x86_64-linux";
    fs::create_directories(broken_folder);
    std::ofstream(broken_folder / "Broken.so") << "not an ELF file";
    const std::string broken = (home / ".vst3" / "Broken.vst3").string();
    // The value is copied before setenv can invalidate the pointer, while the pointer's nullness
    // still tells an unset HOME from an empty one.
    const char* old_home = getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);

    // The scan also covers search paths outside HOME, so bundles are matched by path and the
    // list's length is not checked.
    py::list found = m.attr("scan_vst3_plugins")();
    bool saw_good = false, saw_broken = false;
    for (py::handle h : found) {
        const auto& info = h.cast<const PluginInfo&>();
        if (info.module_path == good) {
            saw_good = true;
            EXPECT_TRUE(info.ok);
            EXPECT_EQ(info.name, "Zendri Pass Through");
        } else if (info.module_path == broken) {
            saw_broken = true;
            EXPECT_FALSE(info.ok);
            EXPECT_FALSE(info.error.empty());
        }
    }
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    fs::remove_all(home);
    EXPECT_TRUE(saw_good);
    EXPECT_TRUE(saw_broken);
}

}  // namespace
}  // namespace zendri
