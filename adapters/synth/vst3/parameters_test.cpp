/*
 * Exercises the synth's edit-controller side through a real Plugin object and a recording host
 * handler, with no audio running. The fixture creates, initializes and connects the plugin, and
 * the tests then check the fixed parameter order, the conversions between normalized, plain and
 * text values, the effects of setting values, and the path from editor gestures to the handler.
 * Expected normalized values come from the same zs_v1_to_normalized call the plugin's gesture
 * callback uses, so exact comparison is possible.
 */
#include <gtest/gtest.h>

#include "adapters/synth/editor.h"
#include "adapters/synth/vst3/plugin.h"
#include "tests/support/vst3_test_host.h"

namespace zendri_synth::formats::vst3 {
namespace {

using namespace zendri::test::vst3_host;

// Googletest builds a new fixture for each test, so a value set in one test cannot leak into the
// next.
struct Parameters : ::testing::Test {
  Plugin* plugin = Plugin::create();
  Handler handler;
  void SetUp() override {
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
    ASSERT_EQ(plugin->setComponentHandler(&handler), kResultOk);
  }
  // The order matters: terminate drops the plugin's hold on the handler while that member still
  // exists, and release then gives up the one reference create handed out, which deletes the
  // plugin.
  void TearDown() override {
    plugin->terminate();
    plugin->release();
  }
  // Turns a refusal into a marker string, so accepted and refused conversions can be checked with
  // the same kind of comparison.
  std::u16string text(ParamID id, double v) {
    String128 s;
    return plugin->getParamStringByValue(id, v, s) == kResultOk ? std::u16string(s) : u"<refused>";
  }
};

TEST_F(Parameters, TheParameterSet) {
  EXPECT_EQ(plugin->getParameterCount(), 225);
  ParameterInfo info;
  ASSERT_EQ(plugin->getParameterInfo(0, info), kResultOk);
  EXPECT_EQ(info.id, 1u);
  EXPECT_EQ(std::u16string(info.title), u"Output");
  EXPECT_EQ(std::u16string(info.units), u"dB");
  double minus6 = 0;
  ASSERT_EQ(zs_v1_to_normalized(1, &minus6, -6.0), 0);
  EXPECT_EQ(info.defaultNormalizedValue, minus6);
  EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate);
  ASSERT_EQ(plugin->getParameterInfo(2, info), kResultOk);
  EXPECT_EQ(info.id, 16u);
  EXPECT_EQ(info.stepCount, 2);
  EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate | ParameterInfo::kIsList);
  // Indexes are positions in the list, not ids: bypass sits at 78 and the read-only 2816 at 79,
  // ahead of the MIDI proxies.
  ASSERT_EQ(plugin->getParameterInfo(78, info), kResultOk);
  EXPECT_EQ(info.id, kBypassId);
  EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate | ParameterInfo::kIsList | ParameterInfo::kIsBypass);
  ASSERT_EQ(plugin->getParameterInfo(79, info), kResultOk);
  EXPECT_EQ(info.id, 2816u);
  EXPECT_EQ(info.flags, ParameterInfo::kIsReadOnly);
  // The 144 proxies fill indexes 80 to 223, nine for each channel. The last has offset 15 * 9 + 8
  // = 143, or 0x8f, and defaults to 0.5, the pitch wheel's centre.
  ASSERT_EQ(plugin->getParameterInfo(80, info), kResultOk);
  EXPECT_EQ(info.id, 0x70000000u);
  EXPECT_EQ(std::u16string(info.title), u"MIDI 1 channel 1");
  ASSERT_EQ(plugin->getParameterInfo(223, info), kResultOk);
  EXPECT_EQ(info.id, 0x7000008fu);
  EXPECT_EQ(std::u16string(info.title), u"MIDI 129 channel 16");
  EXPECT_EQ(info.defaultNormalizedValue, 0.5);
  EXPECT_EQ(info.flags, ParameterInfo::kIsReadOnly | ParameterInfo::kIsHidden);
  ASSERT_EQ(plugin->getParameterInfo(224, info), kResultOk);
  EXPECT_EQ(info.id, kPresetId);
  EXPECT_EQ(info.stepCount, 64) << "the 65 built-in sounds (no personal folder here)";
  EXPECT_EQ(info.flags, ParameterInfo::kIsList | ParameterInfo::kIsProgramChange);
  // With 225 parameters the last valid index is 224, so 225 must be refused.
  EXPECT_EQ(plugin->getParameterInfo(225, info), kInvalidArgument);
}

TEST_F(Parameters, ConversionsAndTexts) {
  // Bypass is a switch that flips at exactly 0.5, while a proxy's plain value is its normalized
  // value unchanged.
  EXPECT_EQ(plugin->normalizedParamToPlain(kBypassId, 0.49), 0.0);
  EXPECT_EQ(plugin->normalizedParamToPlain(kBypassId, 0.5), 1.0);
  EXPECT_EQ(plugin->normalizedParamToPlain(kProxyBase + 3, 0.3), 0.3);
  EXPECT_EQ(text(kBypassId, 0.5), u"On");
  EXPECT_EQ(text(kBypassId, 0.2), u"Off");
  EXPECT_EQ(text(2816, 0.25), u"0.25000");
  // A value above 1 and an unknown id are both refused rather than clamped or given a default
  // text.
  EXPECT_EQ(text(1, 1.5), u"<refused>");
  EXPECT_EQ(text(4242, 0.5), u"<refused>");
  double n = 0;
  ASSERT_EQ(zs_v1_to_normalized(1282, &n, 0.5), 0);
  EXPECT_EQ(text(1282, n), u"50%");
  double v = 0;
  // The parser accepts a space before the percent sign although the formatter writes none.
  ASSERT_EQ(plugin->getParamValueByString(1282, const_cast<TChar*>(u"50 %"), v), kResultOk);
  EXPECT_DOUBLE_EQ(v, n);
  ASSERT_EQ(plugin->getParamValueByString(kBypassId, const_cast<TChar*>(u"On"), v), kResultOk);
  EXPECT_EQ(v, 1.0);
  ASSERT_EQ(plugin->getParamValueByString(kProxyBase, const_cast<TChar*>(u"0.25"), v), kResultOk);
  EXPECT_EQ(v, 0.25);
  EXPECT_EQ(plugin->getParamValueByString(kProxyBase, const_cast<TChar*>(u"1.25"), v), kInvalidArgument);
  EXPECT_EQ(plugin->getParamValueByString(1282, const_cast<TChar*>(u"50 \u00e9"), v), kInvalidArgument);
  // Presets by name: the first built-in sound's name finds index 0.
  String128 name;
  // With 65 sounds there are 64 steps, so 1.0 is index 64, the last entry. Its text has to parse
  // back to the same 1.0.
  ASSERT_EQ(plugin->getParamStringByValue(kPresetId, 1.0, name), kResultOk);
  ASSERT_EQ(plugin->getParamValueByString(kPresetId, name, v), kResultOk);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(plugin->getParamStringByValue(kPresetId, 1.5, name), kInvalidArgument);
  EXPECT_EQ(plugin->getParamValueByString(kPresetId, const_cast<TChar*>(u"No such sound"), v), kInvalidArgument);
}

TEST_F(Parameters, SettingValuesProxiesAndPresets) {
  EXPECT_EQ(plugin->setParamNormalized(2816, 0.5), kInvalidArgument) << "read-only";
  EXPECT_EQ(plugin->setParamNormalized(1, 1.5), kInvalidArgument);
  ASSERT_EQ(plugin->setParamNormalized(kProxyBase + 7, 0.4), kResultOk);
  EXPECT_EQ(plugin->getParamNormalized(kProxyBase + 7), 0.4);
  EXPECT_EQ(plugin->getParamNormalized(kProxyBase + 1), 1.0) << "expression starts full";
  EXPECT_EQ(plugin->getParamNormalized(2816), 1.0);
  // Bypass stores the switched state, not the number given, so 0.5 reads back as 1.0.
  ASSERT_EQ(plugin->setParamNormalized(kBypassId, 0.5), kResultOk);
  EXPECT_EQ(plugin->getParamNormalized(kBypassId), 1.0);
  // Index 5 of 64 steps is 0.078125, which a double holds exactly, so the value read back can be
  // compared without tolerance.
  const double five = 5.0 / 64.0;
  ASSERT_EQ(plugin->setParamNormalized(kPresetId, five), kResultOk);
  EXPECT_EQ(plugin->getParamNormalized(kPresetId), five);
  // Choosing a preset changes many values at once, so the host must be told that the project is
  // dirty and that it should read the parameters again.
  EXPECT_TRUE(handler.dirty);
  ASSERT_FALSE(handler.restarts.empty());
  EXPECT_EQ(handler.restarts.back(), kParamValuesChanged);
  ParamID id = 0;
  // Channel 3, counted from zero, and controller 64, the third of nine, give 3 * 9 + 2 = 29, or
  // 0x1d above the base. Controller 7 has no proxy and bus 1 does not exist.
  ASSERT_EQ(plugin->getMidiControllerAssignment(0, 3, 64, id), kResultOk);
  EXPECT_EQ(id, 0x7000001du);
  EXPECT_EQ(plugin->getMidiControllerAssignment(0, 3, 7, id), kResultFalse);
  EXPECT_EQ(plugin->getMidiControllerAssignment(1, 3, 64, id), kResultFalse);
}

TEST_F(Parameters, EditorGesturesReachTheHandler) {
  const EditorCallbacks c = plugin->callbacks();
  ASSERT_NE(c.gesture, nullptr);
  EXPECT_EQ(c.notify, nullptr);
  EXPECT_EQ(c.close, nullptr);
  // Phase 0 begins an edit, 1 performs it and 2 ends it. Values arrive plain, here -6 dB, and must
  // reach the handler normalized; bypass passes through as it is.
  c.gesture(c.context, 0, 1, 0.0);
  c.gesture(c.context, 1, 1, -6.0);
  c.gesture(c.context, 1, kBypassId, 1.0);
  c.gesture(c.context, 2, 1, 0.0);
  c.changed(c.context);
  ASSERT_EQ(handler.performed.size(), 2u);
  double n = 0;
  ASSERT_EQ(zs_v1_to_normalized(1, &n, -6.0), 0);
  EXPECT_EQ(handler.performed[0].second, n);
  EXPECT_EQ(handler.performed[1].second, 1.0);
  EXPECT_EQ(handler.calls.front(), "begin 1");
  EXPECT_TRUE(handler.dirty);
  IPlugView* view = plugin->createView("editor");
  ASSERT_NE(view, nullptr);
  // The view comes with a single reference, so one release brings its count to zero.
  EXPECT_EQ(view->release(), 0u);
  EXPECT_EQ(plugin->createView("other"), nullptr);
  EXPECT_EQ(plugin->createView(nullptr), nullptr);
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
