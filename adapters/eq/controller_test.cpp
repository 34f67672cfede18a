// The controller's parameters, their text conversions, the preset program
// list, and the view's size rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adapters/eq/test_support.h"
#include "platform/vst3/strings.h"

namespace zendri::eq::vst3::test {
namespace {

// Building the u16string from the array stops at the first zero unit, so the unused rest of the
// 128-unit buffer stays out of the comparison.
std::string text(const String128 s) { return zendri::vst3::utf16_to_utf8(std::u16string(s)); }

TEST(EqController, ParametersDescribeTheModel) {
    Pair p;
    EXPECT_EQ(p.controller->getParameterCount(), 411);  // 410 and the preset list
    ParameterInfo info{};
    // getParameterInfo takes a list position, not an id. Two parameters come first, then 17 for
    // each band, so 2 + 17 * 5 + 2 = 89 is the third parameter of the sixth band, whose id is
    // 0x10502.
    ASSERT_EQ(p.controller->getParameterInfo(2 + 17 * 5 + 2, info), kResultTrue);
    EXPECT_EQ(info.id, 0x10502u);
    EXPECT_EQ(text(info.title), "Band 6 Frequency");
    EXPECT_EQ(text(info.shortTitle), "Frequency");
    EXPECT_EQ(text(info.units), "Hz");
    EXPECT_EQ(info.stepCount, 0);
    // The default is a ratio of logarithms, about 0.606, so it is compared with a tolerance and
    // not for equality.
    EXPECT_NEAR(info.defaultNormalizedValue, std::log(100.0) / std::log(2000.0), 1e-12);
    EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate);
    ASSERT_EQ(p.controller->getParameterInfo(1, info), kResultTrue);
    EXPECT_EQ(info.id, 2u);
    EXPECT_EQ(text(info.title), "Bypass");
    EXPECT_EQ(info.stepCount, 1);
    // 0x10001 is kCanAutomate with kIsBypass, which lets the host tie its own bypass switch to
    // this parameter.
    EXPECT_EQ(info.flags, 0x10001);
    // The model's parameters fill positions 0 to 409, so the preset list comes last, at 410.
    ASSERT_EQ(p.controller->getParameterInfo(410, info), kResultTrue);
    EXPECT_EQ(info.id, kPresetParameter);
    EXPECT_EQ(text(info.title), "Preset");
    // 0x8008 is kIsProgramChange with kIsList. kCanAutomate is absent, so a host is not offered
    // the preset list for automation.
    EXPECT_EQ(info.flags, 0x8008);
}

TEST(EqController, TextConversions) {
    Pair p;
    String128 s{};
    // Parameter 1 runs from -24 to 24, so the middle position gives 0.5 * 48 - 24 = 0, printed
    // without a decimal point.
    ASSERT_EQ(p.controller->getParamStringByValue(1, 0.5, s), kResultOk);
    EXPECT_EQ(text(s), "0");
    // The value goes to a normalized position and back before it is printed with one decimal, so
    // 1234.5678 becomes 1234.6.
    ASSERT_EQ(p.controller->getParamStringByValue(0x10002, normalized(0x10002, 1234.5678), s), kResultOk);
    EXPECT_EQ(text(s), "1234.6");
    // -1 lies outside the normalized range of 0 to 1, so a refused text that still wrote a result
    // would show.
    ParamValue v = -1;
    char16_t good[] = u"3.5";
    ASSERT_EQ(p.controller->getParamValueByString(1, good, v), kResultOk);
    // The inverse of the mapping above: 27.5 / 48, about 0.573.
    EXPECT_DOUBLE_EQ(v, (3.5 + 24) / 48);
    // One text for each kind of refusal: a number with a unit after it, nothing at all, no number,
    // and a number beyond the upper limit of 24.
    for (const char16_t* bad : {u"3.5 dB", u"", u"abc", u"99"}) {
        v = -1;
        // The call takes a pointer to characters it may change, so the literal is copied first.
        std::u16string copy(bad);
        EXPECT_NE(p.controller->getParamValueByString(1, copy.data(), v), kResultOk);
        EXPECT_EQ(v, -1);
    }
}

TEST(EqController, PresetListLoadsAndMirrorsTheValues) {
    Pair p;
    ASSERT_GE(p.controller->presets().size(), 2u);
    // A list of n presets has n - 1 steps, and preset k sits at k / (n - 1). With five presets the
    // second would be at 0.25. The size check above keeps the divisor from being zero.
    const double step = 1.0 / double(p.controller->presets().size() - 1);
    state::Preset second;
    ASSERT_EQ(state::factory_preset(1, second), 0u);
    ASSERT_EQ(p.controller->setParamNormalized(kPresetParameter, step), kResultOk);
    const auto o = p.observe();
    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) {
        // Both sides must agree: the engine plays the preset's plain values exactly, while the
        // controller holds them as normalized positions, which may differ by rounding.
        ASSERT_EQ(o->base[i], second.sound.sound.values[i]) << i;
        ASSERT_NEAR(p.controller->getParamNormalized(id_at(i)), normalized(id_at(i), second.sound.sound.values[i]),
                    1e-12);
    }
    EXPECT_TRUE(p.handler.calls.empty());  // a load is not a user edit
    ASSERT_FALSE(p.handler.restarts.empty());
    // In place of edit calls, the host is told to read the parameter values again.
    EXPECT_EQ(p.handler.restarts.back(), kParamValuesChanged);
    EXPECT_DOUBLE_EQ(p.controller->getParamNormalized(kPresetParameter), step);
    // Valid indices end at size() - 1, so size() is the first one that must be refused.
    EXPECT_FALSE(p.controller->select(uint32_t(p.controller->presets().size())));
}

// A program value that is no number names no preset: refused, and the preset
// shown and the sound stay as they were.
TEST(EqController, ANonFiniteProgramValueIsRefusedAndLoadsNothing) {
    Pair p;
    ASSERT_GE(p.controller->presets().size(), 3u);
    // The third preset is loaded first, so that a fall back to position 0 would show in both the
    // position and the sound.
    const double two = 2.0 / double(p.controller->presets().size() - 1);
    state::Preset third;
    ASSERT_EQ(state::factory_preset(2, third), 0u);
    ASSERT_EQ(p.controller->setParamNormalized(kPresetParameter, two), kResultOk);
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(p.controller->setParamNormalized(kPresetParameter, value), kInvalidArgument);
        EXPECT_DOUBLE_EQ(p.controller->getParamNormalized(kPresetParameter), two);
        const auto o = p.observe();
        for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) ASSERT_EQ(o->base[i], third.sound.sound.values[i]) << i;
    }
}

TEST(EqController, WithoutItsProcessorNothingLoadsAndNoViewIsMade) {
    Host host;
    // Passing false makes the pointer take over the reference that create returned, without adding
    // another. One more would keep the controller alive after the test.
    IPtr<Controller> c(static_cast<Controller*>(static_cast<IEditController*>(Controller::create(nullptr))), false);
    ASSERT_EQ(c->initialize(&host), kResultOk);
    EXPECT_FALSE(c->select(0));
    // The value itself is valid, so the answer is kResultFalse and not the kInvalidArgument that a
    // non-finite value gets.
    EXPECT_EQ(c->setParamNormalized(kPresetParameter, 0.0), kResultFalse);
    EXPECT_EQ(c->getParamNormalized(kPresetParameter), 0.0);
    EXPECT_EQ(c->createView("editor"), nullptr);
    c->terminate();
}

TEST(EqController, ViewRequestsItsServicesAgainAndKeepsItsSizeRules) {
    // The host connects the controller first: its request finds no one to
    // answer; the view's request, after the processor is connected, does.
    Host host;
    IPtr<Processor> processor(static_cast<Processor*>(static_cast<IAudioProcessor*>(Processor::create(nullptr))), false);
    IPtr<Controller> controller(static_cast<Controller*>(static_cast<IEditController*>(Controller::create(nullptr))),
                                false);
    ASSERT_EQ(processor->initialize(&host), kResultOk);
    ASSERT_EQ(controller->initialize(&host), kResultOk);
    Connection to_controller(controller.get()), to_processor(processor.get());
    controller->connect(&to_processor);
    EXPECT_EQ(controller->services(), nullptr);
    processor->connect(&to_controller);
    IPtr<IPlugView> view(controller->createView("editor"), false);
    ASSERT_TRUE(view);
    // The view and the processor must work on the same services object, so the pointers themselves
    // are compared.
    EXPECT_EQ(controller->services(), processor->services());
    EXPECT_EQ(controller->createView("other"), nullptr);
    EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
    EXPECT_EQ(view->isPlatformTypeSupported("NSView"), kResultFalse);
    EXPECT_EQ(view->isPlatformTypeSupported(nullptr), kResultFalse);
    int parent = 0;
    EXPECT_EQ(view->attached(&parent, "HWND"), kResultFalse);
    ViewRect r{};
    ASSERT_EQ(view->getSize(&r), kResultTrue);
    EXPECT_EQ(r.getWidth(), 1080);
    EXPECT_EQ(r.getHeight(), 750);
    // One pixel narrower than the smallest size, 960 by 680, which is accepted just below.
    ViewRect small(0, 0, 959, 680);
    EXPECT_EQ(view->onSize(&small), kResultFalse);
    ViewRect ok(0, 0, 960, 680);
    EXPECT_EQ(view->onSize(&ok), kResultTrue);
    // The rectangle asks for 4990 by 90. Its size is held to 4096 by 680 and measured from its own
    // left and top edge of 10, which gives 4106 and 690.
    ViewRect wild(10, 10, 5000, 100);
    ASSERT_EQ(view->checkSizeConstraint(&wild), kResultOk);
    EXPECT_EQ(wild.right, 4106);
    EXPECT_EQ(wild.bottom, 690);
    EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
    // The view is released while both halves are still connected and initialized, since it was
    // made from the services they share.
    view.reset();
    processor->disconnect(&to_controller);
    controller->disconnect(&to_processor);
    processor->terminate();
    controller->terminate();
}

TEST(EqController, DestructionEndsOpenGesturesAndUninstallsItself) {
    auto p = std::make_unique<Pair>();
    ASSERT_NO_FATAL_FAILURE(p->start());
    uint64_t owner = 0;
    ASSERT_EQ(p->table()->owner_token(p->table()->context, &owner), 0u);
    // Kind 1 opens a gesture for this owner. Status 0 means applied and 1 means queued for the
    // audio side, so both are accepted.
    ASSERT_LE(p->command(1, {{0x10003, 0, 0}}, owner), 1u);
    Block block(256);
    // The audio side takes a queued command when it processes a block, so the gesture shows in an
    // observation only after this.
    ASSERT_EQ(p->processor->process(block.data), kResultOk);
    p->observe();
    ASSERT_EQ(p->handler.calls, (std::vector<std::string>{"begin 65539"}));
    // This shared reference keeps the bridge alive, so its gesture flags can still be read once
    // the controller has gone.
    std::shared_ptr<Services> services = p->processor->services();
    p->controller->terminate();
    p->controller.reset();  // the last reference: the controller goes
    EXPECT_EQ(p->handler.calls.back(), "end 65539");
    EXPECT_FALSE(services->bridge.begun(index_of(0x10003)));
    p->observe();  // no callbacks into the gone controller
}

}  // namespace
}  // namespace zendri::eq::vst3::test
