// The built bundle "Zendri Synth.vst3" in hosts: our engine's VST3 host layer
// scans it, hosts it in a plug-in node and plays notes with note expression;
// the loaded bundle selects sounds through its program list and moves its
// state; Ardour's headless scanner, a host no one here wrote, lists it as an
// instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/support/vst3_test_host.h"
#include "engine/hosting/ardour_scanner_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_module.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "platform/vst3/host_objects.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;
using namespace Steinberg;
using namespace Steinberg::Vst;

const std::string kBundle = ZENDRI_SYNTH_BUNDLE;
constexpr ParamID kPresetList = 0x7f000001;

// Zero crossings of the left channel over `blocks` blocks of the node.
int crossings(PluginNode& node, int blocks) {
  std::vector<float> block(2 * 256);
  int count = 0;
  float last = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    std::fill(block.begin(), block.end(), 0.0f);
    AudioBuffer buffer{block.data(), 256, 2};
    node.process(buffer, 256);
    for (int i = 0; i < 256; ++i) {
      const float x = block[2 * i];
      if ((x > 0) != (last > 0) && std::fabs(x - last) > 1e-6f) ++count;
      last = x;
    }
  }
  return count;
}

TEST(SynthBundle, DiscoveredInTheBuildTreeLayout) {
  ASSERT_TRUE(fs::is_regular_file(vst3_bundle_binary(kBundle))) << kBundle;
  for (const char* library : {"libzendri_synth.so", "libzendri_synth_editor.so", "libzendri_synth_presets.so",
                              "libzendri_audio_system.so"})
    EXPECT_TRUE(fs::is_regular_file(fs::path(kBundle) / "Contents" / "Frameworks" / library)) << library;
  const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].ok) << list[0].error;
  EXPECT_EQ(list[0].name, "Zendri Synth");
  EXPECT_EQ(list[0].vendor, "Zendri");
  EXPECT_EQ(list[0].subcategories, (std::vector<std::string>{"Instrument", "Synth"}));
  EXPECT_EQ(tuid_to_hex(list[0].uid), "5A4E445253594E544833565354303031");
}

// The engine's plug-in node hosts the bundle as an instrument: a note sounds,
// a tuning expression of +12 semitones on its note id doubles its pitch, and
// a saved state brings a changed sound back.
TEST(SynthBundle, HostedInThePluginNodeWithNoteExpression) {
  const std::vector<PluginInfo> list = scan_vst3_bundle_in_process(kBundle);
  ASSERT_EQ(list.size(), 1u);
  PluginNode node;
  ASSERT_TRUE(node.load_plugin(kBundle, tuid_to_hex(list[0].uid))) << node.last_error;
  ASSERT_TRUE(node.activate(256, 48000.0));
  EXPECT_TRUE(node.is_instrument);
  EXPECT_TRUE(node.supports_note_expression());
  const std::vector<uint8_t> fresh = node.get_component_state();
  ASSERT_GT(fresh.size(), 16u);
  EXPECT_EQ(std::string(fresh.begin(), fresh.begin() + 4), "ZSPF");

  ScheduledEvent on;
  on.type = EventType::NoteOn;
  on.data1 = 57;  // 220 Hz
  on.data2 = 110;
  on.note_id = 21;
  node.handle_event(on, 0, true);
  crossings(node, 8);  // the attack
  const int base = crossings(node, 16);
  EXPECT_GT(base, 20);
  ScheduledEvent tune;
  tune.type = EventType::NoteExpression;
  tune.note_id = 21;
  tune.plugin_param_id = 2;             // tuning
  tune.plugin_param_value = 0.5 + 0.05;  // +12 semitones
  node.handle_event(tune, 0, true);
  crossings(node, 8);
  const int octave = crossings(node, 16);
  EXPECT_NEAR(double(octave) / base, 2.0, 0.25) << base << " " << octave;

  const double n = node.param_plain_to_normalized(1, -30.0);
  ASSERT_GT(n, 0.0);
  ASSERT_TRUE(node.set_parameter(1, n, false, 0, false));
  crossings(node, 2);
  EXPECT_NEAR(node.get_parameter(1), n, 1e-9);
  const std::vector<uint8_t> quiet = node.get_component_state();
  ASSERT_TRUE(node.set_component_state(fresh));
  EXPECT_NEAR(node.get_parameter(1), node.param_plain_to_normalized(1, -6.0), 1e-9);
  // A sound is taken over at a block boundary and faded in over 20 ms; a
  // second one meanwhile is held (a save returns it) and lands after that.
  ASSERT_TRUE(node.set_component_state(quiet));
  EXPECT_EQ(node.get_component_state(), quiet);
  crossings(node, 8);
  EXPECT_EQ(node.get_component_state(), quiet);
  EXPECT_NEAR(node.get_parameter(1), n, 1e-9);

  // MIDI controllers reach the synth through its controller mapping: all
  // notes off on the note's channel releases it, and the sound ends (a new
  // sound starts without the notes of the old one).
  on.note_id = 22;
  node.handle_event(on, 0, true);
  ASSERT_GT(crossings(node, 4), 0);
  ScheduledEvent all_off;
  all_off.type = EventType::CC;
  all_off.data1 = 123;
  all_off.data2 = 0;
  node.handle_event(all_off, 0, true);
  int blocks = 0;
  while (blocks < 2000 && crossings(node, 10) > 0) blocks += 10;
  EXPECT_LT(blocks, 2000) << "the note still sounds";
}

TEST(SynthBundle, ProgramsSelectSoundsAndTheStateRoundTrips) {
  VST3Module module;
  ASSERT_TRUE(module.load(vst3_bundle_binary(kBundle), kBundle));
  void* obj = nullptr;
  ASSERT_EQ(module.factory()->createInstance("ZNDRSYNTH3VST001", IComponent::iid, &obj), kResultOk);
  IPtr<IComponent> component(static_cast<IComponent*>(obj), false);
  EXPECT_EQ(module.factory()->createInstance("ZNDRSYNTH3VST002", IComponent::iid, &obj), kInvalidArgument);
  EXPECT_EQ(module.factory()->createInstance("ZNDRSYNTH3VST001", IConnectionPoint::iid, &obj), kNoInterface);
  ASSERT_EQ(component->initialize(VST3PluginInstance::shared_host_context()->unknown()), kResultOk);
  IPtr<IEditController> controller = query<IEditController>(component.get());
  ASSERT_TRUE(controller);
  test::vst3_host::Handler handler;
  ASSERT_EQ(controller->setComponentHandler(&handler), kResultOk);

  ParameterInfo info;
  ASSERT_EQ(controller->getParameterInfo(224, info), kResultOk);
  ASSERT_EQ(info.id, kPresetList);
  ASSERT_GE(info.stepCount, 64);
  const double steps = info.stepCount;
  zendri::vst3::MemoryStream initial;
  ASSERT_EQ(component->getState(&initial), kResultOk);
  // Every built-in sound loads and names itself.
  for (int k = 1; k <= 64; k += 9) {
    ASSERT_EQ(controller->setParamNormalized(kPresetList, k / steps), kResultOk) << k;
    String128 name;
    ASSERT_EQ(controller->getParamStringByValue(kPresetList, k / steps, name), kResultOk);
    double found = -1;
    ASSERT_EQ(controller->getParamValueByString(kPresetList, name, found), kResultOk);
    EXPECT_LE(found, k / steps + 1e-12);
  }
  EXPECT_TRUE(handler.dirty);
  zendri::vst3::MemoryStream chosen;
  ASSERT_EQ(component->getState(&chosen), kResultOk);
  EXPECT_NE(chosen.bytes(), initial.bytes());

  // A second instance takes the state whole.
  ASSERT_EQ(module.factory()->createInstance("ZNDRSYNTH3VST001", IComponent::iid, &obj), kResultOk);
  IPtr<IComponent> other(static_cast<IComponent*>(obj), false);
  ASSERT_EQ(other->initialize(nullptr), kResultOk);
  chosen.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(other->setState(&chosen), kResultOk);
  zendri::vst3::MemoryStream copy;
  ASSERT_EQ(other->getState(&copy), kResultOk);
  EXPECT_EQ(copy.bytes(), chosen.bytes());
  other->terminate();
  controller->setComponentHandler(nullptr);
  component->terminate();
}

TEST(SynthBundle, ArdourScannerListsItAsAnInstrument) {
  if (!fs::exists(test::kArdourScanner))
    GTEST_SKIP() << "ardour is not installed (apt-get install ardour): no independent VST3 host to check the bundle";
#ifdef ZENDRI_SYNTH_FRAMEWORKS_SANITIZED
  GTEST_SKIP() << "the bundle's synth libraries carry a sanitizer's runtime, which the scanner cannot load";
#endif
  const test::ArdourReport report = test::ardour_scan(kBundle);
  ASSERT_EQ(report.status, 0) << report.output;
  ASSERT_FALSE(report.info.empty()) << report.output;
  EXPECT_EQ(report.attr("uid"), "5A4E445253594E544833565354303031");
  EXPECT_EQ(report.attr("name"), "Zendri Synth");
  EXPECT_EQ(report.attr("vendor"), "Zendri");
  EXPECT_EQ(report.attr("category"), "Instrument|Synth");
  EXPECT_EQ(report.attr("version"), "0.1.0");
  EXPECT_EQ(report.attr("sdk-version"), "VST 3.8.1");
  EXPECT_EQ(report.attr("n_inputs"), "0");
  EXPECT_EQ(report.attr("n_outputs"), "2");
  EXPECT_EQ(report.attr("n_aux_inputs"), "2");
  EXPECT_EQ(report.attr("n_midi_inputs"), "1");
}

}  // namespace
}  // namespace zendri
