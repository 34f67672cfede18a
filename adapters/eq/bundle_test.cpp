// The built bundle "Zendri EQ.vst3" in hosts: Ardour's headless scanner (a
// host no one here wrote) lists it, and our engine's plug-in node runs it,
// edits it through its control table as the engine's EQ access does, and
// hears all 24 bands, measured with sines against numpy's answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/control/control_tables.h"
#include "engine/hosting/ardour_scanner_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "eq/runtime/parameters.h"
#include "tests/support/command_output.h"
#include "tests/support/source_dir.h"

namespace zendri::eq {
namespace {

namespace fs = std::filesystem;
using namespace Steinberg;

const std::string kBundle = ZENDRI_EQ_BUNDLE;
constexpr double kRate = 48000;
constexpr int kBlock = 256;

// Reads numbers parted by white space and stops at the first word that is not one. Error text from
// a script therefore gives too few numbers, which the size checks in the sine test catch.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (double v; in >> v;) out.push_back(v);
    return out;
}

TEST(EqBundle, DiscoveredInTheBuildTreeLayout) {
    ASSERT_TRUE(fs::is_regular_file(vst3_bundle_binary(kBundle))) << kBundle;
    EXPECT_EQ(fs::path(vst3_bundle_binary(kBundle)).filename(), "Zendri EQ.so");
    EXPECT_TRUE(fs::is_regular_file(kBundle + "/Contents/Frameworks/libzendri_eq.so"));
    EXPECT_TRUE(fs::is_regular_file(kBundle + "/Contents/Frameworks/libzendri_eq_editor.so"));
    // The bundle also holds a controller class, as the Ardour test below shows; a single entry
    // here means that the scan lists the effect alone.
    const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].ok) << list[0].error;
    EXPECT_EQ(list[0].name, "Zendri EQ");
    EXPECT_EQ(list[0].vendor, "Zendri");
    EXPECT_EQ(list[0].subcategories, (std::vector<std::string>{"Fx", "EQ"}));
}

TEST(EqBundle, ArdourScannerListsIt) {
    if (!fs::exists(zendri::test::kArdourScanner))
        GTEST_SKIP() << "ardour is not installed (apt-get install ardour): no independent VST3 host to check the bundle";
    const zendri::test::ArdourReport report = zendri::test::ardour_scan(kBundle);
    // Status and report are checked fatally first, so that a failed scan shows its output instead
    // of a row of wrong attributes.
    ASSERT_EQ(report.status, 0) << report.output;
    ASSERT_FALSE(report.info.empty()) << report.output;
    EXPECT_EQ(report.attr("uid"), "AB6A28F9200C416F9B81ECF767B563CA");
    EXPECT_EQ(report.attr("name"), "Zendri EQ");
    EXPECT_EQ(report.attr("vendor"), "Zendri");
    EXPECT_EQ(report.attr("category"), "Fx|EQ");
    EXPECT_EQ(report.attr("version"), "0.0.1");
    EXPECT_EQ(report.attr("sdk-version"), "VST 3.8.1");
    // Channel counts come as text, and the auxiliary inputs are counted apart: 2 main and 2
    // auxiliary, not 4.
    EXPECT_EQ(report.attr("n_inputs"), "2");
    EXPECT_EQ(report.attr("n_outputs"), "2");
    EXPECT_EQ(report.attr("n_aux_inputs"), "2");
    // The scanner met the controller class and passed it over, so that class is not taken for a
    // plug-in.
    EXPECT_NE(report.output.find("Skipping non-effect class: Component Controller Class"), std::string::npos);
}

// Runs the built plug-in in the engine's node. load() must succeed before the other methods are
// used, since they need the table and an active node. Members are destroyed in reverse order, so
// face gives up its reference before node goes; table is borrowed and is never freed here.
struct Hosted {
    PluginNode node;
    IPtr<IHostControl> face;
    const ZEQ_Control* table = nullptr;

    // A failed ASSERT returns from load() alone, which is why the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void load() {
        const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
        ASSERT_EQ(list.size(), 1u);
        ASSERT_TRUE(node.load_plugin(kBundle, tuid_to_hex(list[0].uid))) << node.last_error;
        ASSERT_TRUE(node.activate(kBlock, kRate));
        // As the engine's EQ access finds the table: the component's interface.
        ASSERT_NE(node.vst3_instance(), nullptr);
        face = query<IHostControl>(node.vst3_instance()->component);
        ASSERT_TRUE(face);
        table = face->hostControl(1, 128);
        ASSERT_NE(table, nullptr);
    }
    // Size and version are set after the memset, which would wipe them. A failed call is recorded
    // as a test failure but still yields a record, so callers need no null check.
    std::unique_ptr<ZEQ_Observation> observe() {
        auto o = std::make_unique<ZEQ_Observation>();
        std::memset(o.get(), 0, sizeof(ZEQ_Observation));
        o->size = sizeof(ZEQ_Observation);
        o->version = 1;
        EXPECT_EQ(table->observe(table->context, o.get()), 0u);
        return o;
    }
    // Runs n blocks from a buffer that starts silent, holding two interleaved channels of 256
    // frames. An edit given through the table settles as blocks run, so the test calls this
    // between the edit and its checks.
    void blocks(int n) {
        std::vector<float> buffer(2 * kBlock, 0.0f);
        for (int i = 0; i < n; ++i) {
            AudioBuffer b{buffer.data(), kBlock, 2};
            node.process(b, kBlock);
        }
    }
};

TEST(EqBundle, HostedTheEngineEditsAllTwentyFourBandsAndHearsThem) {
    Hosted h;
    ASSERT_NO_FATAL_FAILURE(h.load());
    h.blocks(4);

    // Twenty-four bells a third of an octave apart, each with its own gain.
    struct Band {
        double frequency, q, gain;
    };
    std::vector<Band> bands;
    std::vector<ZEQ_Value> values;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        // Band 0 sits at 50 Hz, band 3 an octave up at 100 Hz and band 23 at about 10159 Hz, below
        // the 24000 Hz limit of this rate. Gains alternate in sign and grow: +2 dB, -2.25 dB, and
        // so on to -7.75 dB, so a band that is swapped or dropped changes the response.
        const Band band{50.0 * std::pow(2.0, b / 3.0), 6.0, (b % 2 ? -1.0 : 1.0) * (2.0 + 0.25 * b)};
        bands.push_back(band);
        values.push_back({band_id(b, kEnabled), 0, 1});
        values.push_back({band_id(b, kType), 0, double(FilterType::Bell)});
        values.push_back({band_id(b, kFrequency), 0, band.frequency});
        values.push_back({band_id(b, kQ), 0, band.q});
        values.push_back({band_id(b, kGain), 0, band.gain});
    }
    ZEQ_Command c{};
    c.size = sizeof c;
    c.version = 1;
    c.kind = 0;
    c.origin = ZEQ_ORIGIN_HOST_CONTROL;
    c.epoch = h.observe()->epoch;
    c.generation = ZEQ_ANY_GENERATION;
    c.count = uint32_t(values.size());
    // The command holds a bare pointer to the 5 * 24 = 120 values, so the vector must not grow or
    // go away before the call.
    c.values = values.data();
    ZEQ_Receipt receipt{};
    receipt.size = sizeof receipt;
    // Status 0 or 1 means the command was taken; it need not have been applied yet. The receipt's
    // epoch and transaction are the key for asking again once blocks have run.
    ASSERT_LE(h.table->command(h.table->context, &c, &receipt), 1u);
    ASSERT_NE(receipt.transaction, 0u);
    h.blocks(8);
    ZEQ_Receipt settled{};
    settled.size = sizeof settled;
    ASSERT_EQ(h.table->receipt(h.table->context, receipt.epoch, receipt.transaction, &settled), 0u);
    EXPECT_LE(settled.status, 1u);
    EXPECT_NE(settled.applied_generation, 0u);

    // The edit reaches the host as gestures, and the host's echo of them is
    // not taken for automation.
    VST3PluginInstance* instance = h.node.vst3_instance();
    const auto o = h.observe();
    // An unchanged value opens no gesture: 120 values less the 24 types leaves 96.
    EXPECT_EQ(instance->gesture_begins.load(), values.size() - kBandCount);  // types already bell
    EXPECT_EQ(instance->gesture_ends.load(), instance->gesture_begins.load());
    h.blocks(4);
    const auto after = h.observe();
    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) ASSERT_EQ(after->automated[i], 0u) << i;

    // Sines at every band's centre, through the plug-in node.
    const fs::path dir = fs::temp_directory_path() / ("zeq-sines-" + std::to_string(::getpid()));
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    fs::create_directories(dir);
    std::string runs;
    std::ostringstream spec;
    // 96 * 256 = 24576 frames are played, about half a second, and the first 12288 are left out of
    // the measurement.
    const int frames = 96 * kBlock, skip = 48 * kBlock;  // the narrow low bands ring for a while
    for (size_t b = 0; b < bands.size(); ++b) {
        const double f = bands[b].frequency;
        const fs::path path = dir / ("run" + std::to_string(b) + ".f64");
        std::vector<double> rows;
        std::vector<float> buffer(2 * kBlock);
        for (int start = 0; start < frames; start += kBlock) {
            std::vector<double> input(kBlock);
            for (int i = 0; i < kBlock; ++i) {
                // The phase counts from the start of the run, not of the block, so the sine has no
                // jump at block borders.
                input[i] = 0.25 * std::sin(2 * M_PI * f * (start + i) / kRate);
                buffer[2 * i] = buffer[2 * i + 1] = float(input[i]);
            }
            AudioBuffer ab{buffer.data(), kBlock, 2};
            h.node.process(ab, kBlock);
            for (int i = 0; i < kBlock; ++i) {
                // A row is input, left, right. The input is rounded to float first, so that the
                // file holds the very samples the plug-in was given.
                rows.push_back(double(float(input[i])));
                rows.push_back(buffer[2 * i]);
                rows.push_back(buffer[2 * i + 1]);
            }
        }
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the script reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size() * sizeof(double)));
        runs += " " + path.string() + ":" + std::to_string(f);
        spec << (b ? "," : "") << f << ":" << bands[b].q << ":" << bands[b].gain;
    }
    const std::vector<double> measured = numbers(zendri::test::command_output("/usr/bin/python3 " +
                                                     zendri::test::shell_source_path("tools/eq_sine_response.py") +
                                                     " 48000 " + std::to_string(skip) + runs));
    std::string frequencies;
    for (const Band& b : bands) frequencies += " " + std::to_string(b.frequency);
    const std::vector<double> expected = numbers(zendri::test::command_output("/usr/bin/python3 " +
                                                     zendri::test::shell_source_path("tools/eq_cascade_response.py") +
                                                     " 48000 " + spec.str() + frequencies));
    // Removed before the size checks, whose failure would leave the test early and the files
    // behind.
    fs::remove_all(dir);
    ASSERT_EQ(measured.size(), 4 * bands.size());
    ASSERT_EQ(expected.size(), bands.size());
    for (size_t b = 0; b < bands.size(); ++b) {
        // A run yields four numbers, a pair for left and a pair for right. The length of a pair is
        // the gain as a ratio, so a length of 2 reads as about 6.02 dB.
        const double left = 20 * std::log10(std::hypot(measured[4 * b], measured[4 * b + 1]));
        const double right = 20 * std::log10(std::hypot(measured[4 * b + 2], measured[4 * b + 3]));
        // The expected value comes from the whole set of bands at this frequency, so it includes
        // what the neighbours add and differs from the band's own gain.
        EXPECT_NEAR(left, expected[b], 0.05) << "band " << b + 1 << " at " << bands[b].frequency << " Hz";
        EXPECT_NEAR(right, expected[b], 0.05) << "band " << b + 1;
        EXPECT_GT(std::fabs(expected[b]), 1.0) << "band " << b + 1;  // each band is heard
    }
}

}  // namespace
}  // namespace zendri::eq
