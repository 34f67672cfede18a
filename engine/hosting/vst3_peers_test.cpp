// Checks against plug-in code and hosts that no one here wrote: a gain effect
// built at test time with Debian's third-party plug-in framework (dpf-source)
// is discovered, loaded and run by our host, and Ardour's headless VST3
// scanner (ardour) loads our own pass-through bundle.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_module.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "engine/hosting/ardour_scanner_test_support.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/source_dir.h"

// A loaded module keeps the reference GetPluginFactory handed out for as long
// as its library stays in the process, which is until the process ends. The
// third-party framework keeps no pointer of its own to that factory, so the
// leak checker would report it.
extern "C" const char* __lsan_default_suppressions() { return "leak:zendri_dpf_gain.so\n"; }

namespace zendri {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using test::TempDir;
namespace fs = std::filesystem;

using test::kDpfMakefile;
using test::quoted;
using test::run;

// The static members hold the result of one build for the whole suite, since building the plug-in
// for each test would repeat a slow step. An empty bundle_ stands for a failed build, and
// build_log_ then carries the reason into the failure message.
class DpfPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kDpfMakefile)) return;
        bundle_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_gain"), "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, build_log_);
    }
    void SetUp() override {
        // The same condition as in SetUpTestSuite has to be tested first: without the framework
        // bundle_ is empty too, and the assertion below would report a missing package as a failed
        // build.
        if (!fs::exists(kDpfMakefile)) {
            GTEST_SKIP() << "dpf-source is not installed (apt-get install dpf-source): no third-party plug-in to host";
        }
        ASSERT_FALSE(bundle_.empty()) << "building the DPF test plug-in failed:\n" << build_log_;
    }
    static inline std::string bundle_;
    static inline std::string build_log_;
};

// Creates the component of class `uid` from a loaded module, runs one block
// of audio through it (at unity gain, delayed by `latency` frames) and finds
// the parameter titled `parameter`.
void exercise_component(const std::string& bundle, const std::array<std::uint8_t, 16>& uid,
                        const std::u16string& parameter, int latency) {
    // Declared before the interface pointers, so it is destroyed after them and the factory
    // reference outlives the objects made from it.
    VST3Module module;
    ASSERT_TRUE(module.load(vst3_bundle_binary(bundle), bundle));
    FUnknown* host = VST3PluginInstance::shared_host_context()->unknown();
    // The third factory interface is optional. The context is handed over before the first
    // createInstance, in the same order as VST3PluginInstance::create.
    if (auto f3 = query<IPluginFactory3>(module.factory())) {
        EXPECT_EQ(f3->setHostContext(host), kResultOk);
    }

    TUID cid;
    std::memcpy(cid, uid.data(), 16);
    void* obj = nullptr;
    ASSERT_EQ(module.factory()->createInstance(cid, IComponent::iid, &obj), kResultOk);
    // The false makes the pointer take over the reference createInstance returned instead of
    // adding one, so the object is released exactly once.
    IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
    ASSERT_EQ(component->initialize(host), kResultOk);

    ASSERT_GE(component->getBusCount(kAudio, kInput), 1);
    ASSERT_GE(component->getBusCount(kAudio, kOutput), 1);
    BusInfo bus{};
    ASSERT_EQ(component->getBusInfo(kAudio, kOutput, 0, bus), kResultOk);
    EXPECT_EQ(bus.channelCount, 2);
    EXPECT_EQ(bus.busType, kMain);
    EXPECT_EQ(bus.direction, kOutput);

    auto processor = query<IAudioProcessor>(component.get());
    ASSERT_TRUE(processor);
    SpeakerArrangement in_arr = SpeakerArr::kStereo, out_arr = SpeakerArr::kStereo;
    EXPECT_EQ(processor->setBusArrangements(&in_arr, 1, &out_arr, 1), kResultOk);
    component->activateBus(kAudio, kInput, 0, 1);
    component->activateBus(kAudio, kOutput, 0, 1);
    // setupProcessing belongs before setActive(1), as VST3 accepts a new setup only while the
    // component is inactive. The 256 is the largest block announced and matches kFrames below.
    ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(1), kResultOk);
    processor->setProcessing(1);

    constexpr int kFrames = 256;
    float in[2][kFrames], out[2][kFrames] = {};
    // The left channel climbs from 0 to 255/256 and the right is its negative, so swapped
    // channels, a wrong gain or a shift by one frame all show up in the comparison.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kFrames; ++i) in[c][i] = (c ? -1.0f : 1.0f) * static_cast<float>(i) / kFrames;
    float* in_ptrs[2] = {in[0], in[1]};
    float* out_ptrs[2] = {out[0], out[1]};
    AudioBusBuffers inputs, outputs;
    inputs.numChannels = 2;
    inputs.channelBuffers32 = in_ptrs;
    outputs.numChannels = 2;
    outputs.channelBuffers32 = out_ptrs;
    ProcessContext context{};
    context.sampleRate = 48000.0;
    context.tempo = 120.0;
    context.timeSigNumerator = context.timeSigDenominator = 4;
    context.state = ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
    ProcessData data;
    data.processMode = kRealtime;
    data.numSamples = kFrames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inputs;
    data.outputs = &outputs;
    data.processContext = &context;
    test::NoChanges in_changes, out_changes;
    data.inputParameterChanges = &in_changes;
    data.outputParameterChanges = &out_changes;
    ASSERT_EQ(processor->process(data), kResultOk);
    // The comparison is exact. With a latency of 64, frames 0 to 63 must be 0, frame 64 must equal
    // input frame 0 and frame 65 input frame 1, which is 1/256 on the left. With a latency of 0
    // the output must equal the input from the first frame.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kFrames; ++i) ASSERT_EQ(out[c][i], i >= latency ? in[c][i - latency] : 0.0f) << c << " " << i;
    EXPECT_EQ(processor->getLatencySamples(), static_cast<uint32>(latency));

    // The edit controller: the component itself, or its controller class.
    IPtr<IEditController> controller = query<IEditController>(component.get());
    bool separate = false;
    // A component that does not answer for IEditController names a separate class, which the same
    // factory creates and which needs its own initialize.
    if (!controller) {
        TUID controller_id;
        ASSERT_EQ(component->getControllerClassId(controller_id), kResultOk);
        ASSERT_EQ(module.factory()->createInstance(controller_id, IEditController::iid, &obj), kResultOk);
        controller = IPtr<IEditController>(static_cast<IEditController*>(obj), false);
        ASSERT_EQ(controller->initialize(host), kResultOk);
        separate = true;
    }
    bool found = false;
    for (int32 i = 0; i < controller->getParameterCount(); ++i) {
        ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
        found = found || std::u16string(info.title) == parameter;
    }
    EXPECT_TRUE(found);
    // When the component is its own controller, the component's terminate below covers both roles;
    // a call here would terminate the one object twice.
    if (separate) controller->terminate();
    // The controller reference goes before the component is stopped and terminated.
    controller.reset();

    // Stopping mirrors the start: processing off, then inactive, then terminate.
    processor->setProcessing(0);
    EXPECT_EQ(component->setActive(0), kResultOk);
    EXPECT_EQ(component->terminate(), kResultOk);
}

// Discovery runs first over a folder of three bundles, then the framework's plug-in is loaded in
// this process and has to pass audio.
TEST_F(DpfPeer, DiscoveredLoadedAndRun) {
    // Beside our own bundle and one that crashes while it is probed.
    TempDir root;
    // A link leaves the built bundle where it is. The module_path expected below is the link's own
    // path, so the scan must not report the resolved target.
    fs::create_directory_symlink(bundle_, root.path() / "zendri_dpf_gain.vst3");
    test::make_bundle(root.path(), "Crash", test::fixture("zendri_test_crash_on_load"));
    test::make_bundle(root.path(), "Pass", test::fixture("zendri_test_pass_through"));
    const std::vector<PluginInfo> list = scan_vst3_plugins_in({root.path().string()});
    // The crashing bundle still takes a list entry and must not cost the other two theirs. The
    // indices below follow the plug-in names: by bundle name, Pass would stand ahead of
    // zendri_dpf_gain.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Crash");
    EXPECT_EQ(list[2].name, "Zendri Pass Through");
    const PluginInfo& p = list[1];
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.name, "Zendri DPF Gain");
    EXPECT_EQ(p.vendor, "Zendri Test");
    EXPECT_EQ(p.category, "Audio Module Class");
    EXPECT_EQ(p.subcategories, (std::vector<std::string>{"Fx", "Dynamics"}));
    EXPECT_FALSE(p.is_instrument);
    EXPECT_EQ(p.module_path, (root.path() / "zendri_dpf_gain.vst3").string());

    exercise_component(bundle_, p.uid, u"Gain", 64);
}

// The same exercise with our own bundle. The class id comes from the scan, so a wrong id in the
// scan's result makes createInstance fail here.
TEST(OurBundleInOurHost, LoadedAndRun) {
    TempDir root;
    const std::string bundle = test::make_bundle(root.path(), "ZendriPassThrough", test::fixture("zendri_test_pass_through"));
    const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(bundle);
    ASSERT_EQ(list.size(), 1u);
    exercise_component(bundle, list[0].uid, u"Level", 0);
}

TEST(ArdourScanner, ListsOurPassThroughBundle) {
    if (!fs::exists(test::kArdourScanner)) {
        GTEST_SKIP() << "ardour is not installed (apt-get install ardour): no independent VST3 host to check our bundle";
    }
    TempDir home;
    const std::string bundle = test::make_bundle(home.path(), "ZendriPassThrough", test::fixture("zendri_test_pass_through"));
    // The temporary folder holds the bundle and is also passed to the scan as its second argument,
    // so both vanish with the test.
    const test::ArdourReport report = test::ardour_scan(bundle, home.path().string());
    // The scanner's output goes into the message, as a status alone would not tell why it refused
    // the bundle.
    ASSERT_EQ(report.status, 0) << report.output;
    ASSERT_FALSE(report.info.empty()) << report.output;
    auto attr = [&](const std::string& name) { return report.attr(name); };
    EXPECT_EQ(attr("uid"), "5A454E445249505450524F4300000001");
    EXPECT_EQ(attr("name"), "Zendri Pass Through");
    EXPECT_EQ(attr("vendor"), "Zendri Test");
    EXPECT_EQ(attr("category"), "Fx");
    EXPECT_EQ(attr("version"), "1.0.0");
    EXPECT_EQ(attr("n_inputs"), "2");
    EXPECT_EQ(attr("n_outputs"), "2");
    EXPECT_EQ(attr("n_aux_inputs"), "0");
    EXPECT_EQ(attr("n_aux_outputs"), "0");
    EXPECT_EQ(attr("n_midi_inputs"), "0");
    EXPECT_EQ(attr("n_midi_outputs"), "0");
}

}  // namespace
}  // namespace zendri
