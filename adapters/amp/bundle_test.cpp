// The built bundle "Zendri Amp.vst3" in hosts. It lies in the amp's
// collection folder and is reached, as an installation reaches it, through a
// symbolic link: Ardour's headless scanner (a host no one here wrote) lists
// it, and our engine's plug-in node runs audio through it with
// sample-accurate automation, moves its state, loads a sound from its preset
// list and reads its control text.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "amp/native/amp_api.h"
#include "engine/control/control_tables.h"
#include "engine/hosting/ardour_scanner_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;
using namespace Steinberg;
using json = nlohmann::json;

const std::string kBundle = ZENDRI_AMP_BUNDLE;
const std::string kLink = ZENDRI_AMP_BUNDLE_LINK;
const std::string kUid = "AE3719C27FB04D6AB5E289A1C6DA4203";
constexpr std::uint32_t kOutput = 0x1002, kBass = 0x3001, kPresetList = 0x7f000001;
constexpr int kBlock = 256;

// Keeps the amp's user folder out of the user's own.
struct UserFolder {
    zendri::test::TempDir folder;
    UserFolder() { setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1); }
};

// The file each loaded library came from, by its name.
std::string loaded_from(const std::string& name) {
    std::string found;
    std::pair<const std::string*, std::string*> wanted{&name, &found};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& [name, found] = *static_cast<std::pair<const std::string*, std::string*>*>(data);
            if (info->dlpi_name && fs::path(info->dlpi_name).filename() == *name) *found = info->dlpi_name;
            return 0;
        },
        &wanted);
    return found;
}

// The Bass value a saved state holds, as the amp runtime of the bundle's
// collection decodes it.
float saved_bass(const std::vector<std::uint8_t>& state) {
    static void* native = dlopen(
        (fs::path(kBundle).parent_path() / "Zendri Amp.native/Contents/x86_64-linux/libzendri_amp_native.so").c_str(),
        RTLD_NOW | RTLD_LOCAL);
    auto get = native ? reinterpret_cast<zendri_amp_get_api_fn>(dlsym(native, "zendri_amp_get_api")) : nullptr;
    zendri_amp_api api{};
    zendri_amp_readback r{};
    r.size = sizeof r;
    if (!get || get(1, sizeof api, &api) != 0 || api.inspect_state(state.data(), std::uint32_t(state.size()), &r) != 0)
        return NAN;
    return r.values[7];
}

struct Hosted {
    PluginNode node;
    std::vector<float> buffer = std::vector<float>(2 * kBlock);
    std::uint64_t frame = 0;

    explicit Hosted(const std::string& bundle = kLink) {
        EXPECT_TRUE(node.load_plugin(bundle, kUid)) << node.last_error;
        EXPECT_TRUE(node.activate(kBlock, 48000.0));
    }
    // One block of a 220 Hz sine through the node.
    void block() {
        for (int i = 0; i < kBlock; ++i)
            buffer[2 * i] = buffer[2 * i + 1] = 0.3f * float(std::sin(2 * M_PI * 220.0 * double(frame + i) / 48000.0));
        frame += kBlock;
        AudioBuffer b{buffer.data(), kBlock, 2};
        node.process(b, kBlock);
    }
    float peak() const {
        float p = 0;
        for (float v : buffer) p = std::max(p, std::fabs(v));
        return p;
    }
    // Blocks until the runtime renders sound (it loads its first sound on its
    // own thread).
    bool sounding() {
        for (int i = 0; i < 2000; ++i) {
            block();
            if (peak() > 0.0f) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    const zendri_control_table* control() {
        IPtr<zendri_control::IZendriControl> face =
            query<zendri_control::IZendriControl>(node.vst3_instance()->component);
        return face ? face->control(1, sizeof(zendri_control_table)) : nullptr;
    }
    json describe() {
        const zendri_control_table* t = control();
        if (!t) return {};
        std::string text(1 << 16, '\0');
        std::uint32_t needed = 0;
        if (t->describe(t->context, text.data(), std::uint32_t(text.size()), &needed) != 0) return {};
        text.resize(needed > 0 ? needed - 1 : 0);
        return json::parse(text, nullptr, false);
    }
};

TEST(AmpBundle, BuiltAsACollectionAndLinkedAsAnInstallationLinksIt) {
    ASSERT_TRUE(fs::is_regular_file(vst3_bundle_binary(kBundle))) << kBundle;
    EXPECT_EQ(fs::path(vst3_bundle_binary(kBundle)).filename(), "Zendri Amp.so");
    const fs::path native = fs::path(kBundle).parent_path() / "Zendri Amp.native/Contents/x86_64-linux";
    for (const char* library : {"libzendri_amp_native.so", "libzendri_amp_editor.so"})
        EXPECT_TRUE(fs::is_regular_file(native / library)) << library;
    ASSERT_TRUE(fs::is_symlink(kLink));
    EXPECT_EQ(fs::read_symlink(kLink), fs::path(kBundle));

    const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kLink);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].ok) << list[0].error;
    EXPECT_EQ(list[0].name, "Zendri Amp");
    EXPECT_EQ(list[0].vendor, "Zendri");
    EXPECT_EQ(list[0].subcategories, (std::vector<std::string>{"Fx", "Distortion"}));
    EXPECT_EQ(tuid_to_hex(list[0].uid), kUid);
}

TEST(AmpBundle, ArdourScannerListsIt) {
    if (!fs::exists(zendri::test::kArdourScanner))
        GTEST_SKIP() << "ardour is not installed (apt-get install ardour): no independent VST3 host to check the bundle";
    UserFolder user;
    zendri::test::TempDir home;
    const zendri::test::ArdourReport report = zendri::test::ardour_scan(kLink, home.path().string());
    ASSERT_EQ(report.status, 0) << report.output;
    ASSERT_FALSE(report.info.empty()) << report.output;
    EXPECT_EQ(report.attr("uid"), kUid);
    EXPECT_EQ(report.attr("name"), "Zendri Amp");
    EXPECT_EQ(report.attr("vendor"), "Zendri");
    EXPECT_EQ(report.attr("category"), "Fx|Distortion");
    EXPECT_EQ(report.attr("version"), "0.1.0");
    EXPECT_EQ(report.attr("sdk-version"), "VST 3.8.1");
    EXPECT_EQ(report.attr("n_inputs"), "2");
    EXPECT_EQ(report.attr("n_outputs"), "2");
    EXPECT_EQ(report.attr("n_aux_inputs"), "0");
    EXPECT_NE(report.output.find("Skipping non-effect class: Component Controller Class"), std::string::npos);
}

// A copy of the collection elsewhere, reached through a link from another
// folder: the bundle opens the libraries of its own collection, not those of
// the build tree.
TEST(AmpBundle, FindsItsLibrariesFromTheRealPathOfItsFile) {
    UserFolder user;
    zendri::test::TempDir place;
    const fs::path collection = place.path() / "collections/Zendri Amp";
    fs::create_directories(collection.parent_path());
    fs::copy(fs::path(kBundle).parent_path(), collection, fs::copy_options::recursive);
    fs::create_directories(place.path() / "vst3");
    const fs::path link = place.path() / "vst3/Zendri Amp.vst3";
    fs::create_symlink(collection / "Zendri Amp.vst3", link);

    Hosted h(link.string());
    ASSERT_TRUE(h.sounding());
    EXPECT_EQ(loaded_from("libzendri_amp_native.so"),
              (collection / "Zendri Amp.native/Contents/x86_64-linux/libzendri_amp_native.so").string());
}

TEST(AmpBundle, AudioThroughTheAmpWithSampleAccurateAutomation) {
    UserFolder user;
    // Three instances fed alike; two get the same change at different
    // samples of one block.
    Hosted reference, early, late;
    ASSERT_TRUE(reference.sounding() && early.sounding() && late.sounding());
    EXPECT_EQ(reference.node.latency_samples(), 79);
    // Until all three render alike.
    auto alike = [&] {
        return reference.buffer == early.buffer && reference.buffer == late.buffer;
    };
    int blocks = 0;
    while (blocks < 4000 && !(alike() && reference.peak() > 0.0f)) {
        early.frame = late.frame = reference.frame;
        reference.block();
        early.block();
        late.block();
        ++blocks;
    }
    ASSERT_TRUE(alike()) << "three instances never rendered alike";
    for (float v : reference.buffer) ASSERT_TRUE(std::isfinite(v));

    const double quiet = early.node.param_plain_to_normalized(kOutput, -20.0);
    ASSERT_TRUE(early.node.set_parameter(kOutput, quiet, true, 40, true));
    ASSERT_TRUE(late.node.set_parameter(kOutput, quiet, true, 200, true));
    auto first_difference = [&](const Hosted& h) {
        for (int i = 0; i < 2 * kBlock; ++i)
            if (h.buffer[i] != reference.buffer[i]) return i / 2;
        return kBlock;
    };
    early.frame = late.frame = reference.frame;
    reference.block();
    early.block();
    late.block();
    const int e = first_difference(early), l = first_difference(late);
    EXPECT_GE(e, 40);
    EXPECT_LT(e, kBlock);
    EXPECT_EQ(l - e, 160) << e << " " << l;
}

TEST(AmpBundle, StateRoundTripsAndAPresetLoadsThroughTheList) {
    UserFolder user;
    Hosted h;
    ASSERT_TRUE(h.sounding());
    const std::vector<std::uint8_t> first = h.node.get_component_state();
    ASSERT_GT(first.size(), 16u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 6), "ZAMPST");
    EXPECT_EQ(h.node.get_controller_state(), (std::vector<std::uint8_t>{'Z', 'A', 'U', 'I', 1}));

    const double before = h.node.get_parameter(kBass);
    const double bass = h.node.param_plain_to_normalized(kBass, 6.0);
    ASSERT_NE(bass, before);
    ASSERT_TRUE(h.node.set_parameter(kBass, bass, false, 0, false));
    for (int i = 0; i < 8; ++i) h.block();
    const std::vector<std::uint8_t> edited = h.node.get_component_state();
    EXPECT_NE(edited, first);
    ASSERT_TRUE(h.node.set_component_state(edited));
    EXPECT_NEAR(h.node.get_parameter(kBass), bass, 1e-6);  // the controller decoded the restored state
    ASSERT_TRUE(h.node.set_component_state(first));
    EXPECT_NEAR(h.node.get_parameter(kBass), before, 1e-6);
    // What the processor saves holds the restored sound once the runtime
    // has taken it over (on its own thread).
    const float plain_before = float(h.node.param_normalized_to_plain(kBass, before));
    // Waited for with the shared deadline: a loaded machine may keep the
    // runtime's own thread off the processor for long.
    EXPECT_TRUE(test::wait_until([&] {
        h.block();
        return saved_bass(h.node.get_component_state()) == plain_before;
    })) << "restored";

    // The preset list holds the factory sounds; choosing another one loads
    // it: the amp model in the control text follows.
    ParameterInfoResult list;
    for (int i = 0; i < h.node.get_parameter_count(); ++i)
        if (h.node.get_parameter_info(i).id == kPresetList) list = h.node.get_parameter_info(i);
    ASSERT_EQ(list.id, kPresetList);
    ASSERT_GE(list.step_count, 1);
    const json start = h.describe();
    ASSERT_TRUE(start.is_object()) << "no control text";
    const std::string model = start["controls"][0]["value"];
    bool changed = false;
    for (int step = list.step_count; step >= 0 && !changed; --step) {
        ASSERT_TRUE(h.node.set_parameter(kPresetList, double(step) / list.step_count, false, 0, false));
        for (int i = 0; i < 400 && !changed; ++i) {
            h.block();
            const json now = h.describe();
            changed = now.is_object() && now["controls"][0]["value"] != model;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_TRUE(changed) << "no sound of the list changed the amp model";
    // The saved state follows once the runtime has applied the sound.
    EXPECT_TRUE(test::wait_until([&] {
        h.block();
        return h.node.get_component_state() != first;
    })) << "saved";
}

TEST(AmpBundle, TheEnginesControlPathReadsTheControlText) {
    UserFolder user;
    Hosted h;
    ASSERT_NE(h.control(), nullptr);
    const json text = h.describe();
    ASSERT_TRUE(text.is_object());
    ASSERT_EQ(text["controls"].size(), 4u);
    std::vector<std::string> ids;
    for (const json& c : text["controls"]) ids.push_back(c["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"model", "cabinet", "quality", "channel"}));
    EXPECT_TRUE(text["status"].is_object());
    EXPECT_EQ(text["controls"][3]["value"], "2");

    // A change through the table reaches the running amp.
    ASSERT_TRUE(h.sounding());
    const zendri_control_table* t = h.control();
    ASSERT_EQ(t->apply(t->context, R"({"id":"channel","value":"0"})"), 0u);
    EXPECT_TRUE(test::wait_until([&] {
        h.block();
        return h.describe()["controls"][3]["value_name"] == "Left";
    })) << "left";
}

}  // namespace
}  // namespace zendri
