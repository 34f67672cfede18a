// The built bundle "Zendri Compressor.vst3" in hosts: our engine's VST3 host
// layer loads it, runs audio, automates it, moves its state and carries the
// messages between its halves (at once and queued); Ardour's headless
// scanner, a host no one here wrote, lists it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include "compressor/state.h"
#include "compressor/vst3/common.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/vst3_test_host.h"
#include "engine/hosting/ardour_scanner_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_module.h"
#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri::compressor::vst3 {
namespace {

using namespace zendri::test::vst3_host;
namespace fs = std::filesystem;

const std::string kBundle = ZENDRI_COMPRESSOR_BUNDLE;

template <class I>
IPtr<I> create(IPluginFactory* f, const FUID& cid) {
  void* obj = nullptr;
  if (f->createInstance(cid.data, I::iid, &obj) != kResultOk) return {};
  return IPtr<I>(static_cast<I*>(obj), false);
}

struct Loaded {
  VST3Module module;
  IPtr<IComponent> component;
  IPtr<IAudioProcessor> processor;
  IPtr<IEditController> controller;
  IPtr<IConnectionPoint> component_point, controller_point;
  Handler handler;
  std::unique_ptr<Connection> to_controller, to_processor;

  void load() {
    ASSERT_TRUE(module.load(vst3_bundle_binary(kBundle), kBundle));
    FUnknown* host = VST3PluginInstance::shared_host_context()->unknown();
    component = create<IComponent>(module.factory(), kProcessorId);
    ASSERT_TRUE(component);
    ASSERT_EQ(component->initialize(host), kResultOk);
    TUID controller_id;
    ASSERT_EQ(component->getControllerClassId(controller_id), kResultOk);
    controller = create<IEditController>(module.factory(), FUID::fromTUID(controller_id));
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->initialize(host), kResultOk);
    ASSERT_EQ(controller->setComponentHandler(&handler), kResultOk);
    processor = query<IAudioProcessor>(component.get());
    component_point = query<IConnectionPoint>(component.get());
    controller_point = query<IConnectionPoint>(controller.get());
    ASSERT_TRUE(processor && component_point && controller_point);
    to_controller = std::make_unique<Connection>(controller_point.get());
    to_processor = std::make_unique<Connection>(component_point.get());
    component_point->connect(to_controller.get());
    controller_point->connect(to_processor.get());
  }
  void start() {
    ProcessSetup setup{kRealtime, kSample32, 256, 44100};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(1), kResultOk);
    ASSERT_EQ(processor->setProcessing(1), kResultOk);
  }
  SoundState state() {
    zendri::vst3::MemoryStream out;
    EXPECT_EQ(component->getState(&out), kResultOk);
    SoundState s;
    EXPECT_EQ(decode_state(out.bytes(), s), 0);
    return s;
  }
  ~Loaded() {
    if (processor) processor->setProcessing(0);
    if (component) {
      component->setActive(0);
      component_point->disconnect(to_controller.get());
      controller_point->disconnect(to_processor.get());
      component->terminate();
      controller->terminate();
    }
  }
};

TEST(CompressorBundle, DiscoveredInTheBuildTreeLayout) {
  ASSERT_TRUE(fs::is_regular_file(vst3_bundle_binary(kBundle))) << kBundle;
  const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].ok) << list[0].error;
  EXPECT_EQ(list[0].name, "Zendri Compressor");
  EXPECT_EQ(list[0].vendor, "Zendri");
  EXPECT_EQ(list[0].subcategories, (std::vector<std::string>{"Fx", "Dynamics"}));
}

TEST(CompressorBundle, RunsAutomatesAndMovesItsState) {
  Loaded a;
  ASSERT_NO_FATAL_FAILURE(a.load());
  ASSERT_NO_FATAL_FAILURE(a.start());
  Block b(256, 2, 0.25f);
  ASSERT_EQ(a.processor->process(b.data), kResultOk);
  EXPECT_NEAR(b.out[0][200], 0.25f, 1e-6);  // below the threshold: unity

  // Automate the output level to -6 dB from the first sample.
  double n = 0;
  ASSERT_EQ(normalize(param::output_db, -6.0, n), 0);
  Changes ch;
  ch.queues.push_back(Queue(param::output_db, {{0, n}}));
  Block c(256, 2, 0.25f);
  c.data.inputParameterChanges = &ch;
  ASSERT_EQ(a.processor->process(c.data), kResultOk);
  EXPECT_NEAR(c.out[0][255], 0.25 * std::pow(10.0, -6.0 / 20), 1e-4);  // after the 5 ms glide
  EXPECT_NEAR(a.state().values[param::output_db - 1], -6, 1e-9);

  // The state moves to a second instance, processor and controller.
  zendri::vst3::MemoryStream saved;
  ASSERT_EQ(a.component->getState(&saved), kResultOk);
  Loaded other;
  ASSERT_NO_FATAL_FAILURE(other.load());
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(other.component->setState(&saved), kResultOk);
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(other.controller->setComponentState(&saved), kResultOk);
  EXPECT_EQ(other.state().values, a.state().values);
  EXPECT_NEAR(other.controller->getParamNormalized(param::output_db), n, 1e-12);
}

// The bundle's one class in `node`, active at 48 kHz with blocks of up to 256.
void load_and_activate(PluginNode& node) {
  const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(node.load_plugin(kBundle, tuid_to_hex(list[0].uid))) << node.last_error;
  ASSERT_TRUE(node.activate(256, 48000.0));
}

// The engine's plug-in node hosts the bundle as it hosts any effect: audio
// through it, an automated output level, and a saved state that brings that
// level back.
TEST(CompressorBundle, HostedInThePluginNode) {
  PluginNode node;
  ASSERT_NO_FATAL_FAILURE(load_and_activate(node));
  EXPECT_FALSE(node.is_instrument);
  // Output over input RMS of one steady 440 Hz block at -12 dBFS (below the
  // threshold, so the level follows the output gain alone).
  double phase = 0;
  std::vector<float> block(2 * 256);
  auto gain = [&] {
    double in = 0, out = 0;
    for (int i = 0; i < 256; ++i, phase += 2 * M_PI * 440 / 48000) {
      const float x = static_cast<float>(0.25 * std::sin(phase));
      block[2 * i] = block[2 * i + 1] = x;
      in += double(x) * x;
    }
    AudioBuffer buffer{block.data(), 256, 2};
    node.process(buffer, 256);
    for (float y : block) out += double(y) * y / 2;
    return std::sqrt(out / in);
  };
  for (int i = 0; i < 20; ++i) gain();
  EXPECT_NEAR(gain(), 1.0, 0.02);
  double lowest = 0;
  ASSERT_EQ(normalize(param::output_db, -24.0, lowest), 0);
  ASSERT_TRUE(node.set_parameter(param::output_db, lowest, false, 0, false));
  for (int i = 0; i < 20; ++i) gain();
  const double g24 = std::pow(10.0, -24.0 / 20);
  EXPECT_NEAR(gain(), g24, g24 * 0.02);
  const auto saved = node.get_component_state();
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(node.set_parameter(param::output_db, 1.0, false, 0, false));
  for (int i = 0; i < 20; ++i) gain();
  EXPECT_GT(gain(), 10.0);
  ASSERT_TRUE(node.set_component_state(saved));
  for (int i = 0; i < 20; ++i) gain();
  EXPECT_NEAR(gain(), g24, g24 * 0.02);
}

// Automation inside blocks: the controller (which allocates as it takes a
// program change) is never called on the audio thread; the host's control
// side hands it each parameter's last value afterwards.
TEST(CompressorBundle, BlockAutomationReachesTheControllerOnlyFromTheControlSide) {
  PluginNode node;
  ASSERT_NO_FATAL_FAILURE(load_and_activate(node));
  const Steinberg::uint32 continuous[] = {param::threshold_db, param::mix, param::output_db};
  std::size_t allocations = 1;
  std::thread audio([&] {
    std::vector<float> block(2 * 256, 0.125f);
    AudioBuffer buffer{block.data(), 256, 2};
    zendri::test::AllocTrap trap;
    for (int b = 1; b <= 3; ++b) {
      node.set_parameter(kPresetParameter, b / 23.0, true, 0, true);
      for (const auto id : continuous) node.set_parameter(id, 0.125 * b + 0.0625 * (id % 2), true, 8 * b, true);
      node.process(buffer, 256);
    }
    allocations = trap.count();
  });
  audio.join();
  EXPECT_EQ(allocations, 0u);
  VST3PluginInstance& v = *node.vst3_instance();
  EXPECT_EQ(v.deliver_controller_changes(), 1u + std::size(continuous));
  for (const auto id : continuous) EXPECT_EQ(v.edit_controller()->getParamNormalized(id), 0.375 + 0.0625 * (id % 2)) << id;
  EXPECT_EQ(v.controller_misses(), 0u);
}

TEST(CompressorBundle, MessagesBetweenTheHalvesAtOnceAndQueued) {
  for (const bool queued : {false, true}) {
    Loaded a;
    ASSERT_NO_FATAL_FAILURE(a.load());
    a.to_controller->queued = a.to_processor->queued = queued;
    // A program change in the controller loads the preset in the processor.
    ASSERT_EQ(a.controller->setParamNormalized(kPresetParameter, 8.0 / 23.0), kResultOk);
    a.to_processor->deliver();
    EXPECT_EQ(a.state().values[param::mix - 1], 0.35) << queued;
    // A state with another lookahead makes the processor ask, through the
    // controller, for a restart.
    SoundState s;
    s.lookahead_ms = 4;
    zendri::vst3::MemoryStream in(encode_state(s).bytes);
    ASSERT_EQ(a.component->setState(&in), kResultOk);
    a.to_controller->deliver();
    ASSERT_FALSE(a.handler.restarts.empty());
    EXPECT_EQ(a.handler.restarts.back(), kLatencyChanged);
    EXPECT_EQ(a.processor->getLatencySamples(), 192u);  // 4 ms at 48000 Hz
  }
}

TEST(CompressorBundle, ArdourScannerListsIt) {
  if (!fs::exists(zendri::test::kArdourScanner))
    GTEST_SKIP() << "ardour is not installed (apt-get install ardour): no independent VST3 host to check the bundle";
  const zendri::test::ArdourReport report = zendri::test::ardour_scan(kBundle);
  ASSERT_EQ(report.status, 0) << report.output;
  ASSERT_FALSE(report.info.empty()) << report.output;
  auto attr = [&](const std::string& name) { return report.attr(name); };
  EXPECT_EQ(attr("uid"), "5A434D5050524F438E3A41D21F6B9C07");
  EXPECT_EQ(attr("name"), "Zendri Compressor");
  EXPECT_EQ(attr("vendor"), "Zendri");
  EXPECT_EQ(attr("category"), "Fx|Dynamics");
  EXPECT_EQ(attr("version"), "0.1.0");
  EXPECT_EQ(attr("sdk-version"), "VST 3.8.1");
  EXPECT_EQ(attr("n_inputs"), "2");
  EXPECT_EQ(attr("n_outputs"), "2");
  EXPECT_EQ(attr("n_aux_inputs"), "2");
  EXPECT_EQ(attr("n_midi_inputs"), "0");
  EXPECT_NE(report.output.find("Skipping non-effect class: Component Controller Class"), std::string::npos);
}

}  // namespace
}  // namespace zendri::compressor::vst3
