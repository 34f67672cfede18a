#include <gtest/gtest.h>

#include <string>

#include "platform/vst3/host_objects.h"
#include "platform/vst3/module_factory.h"
#include "platform/vst3/plugin_base.h"
#include "platform/vst3/strings.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

std::string hex(const char* uid) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        const auto b = static_cast<unsigned char>(uid[i]);
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The id bytes as the published interface writes them out (the four words,
// most significant byte first).
TEST(Vst3Interfaces, IdsAreStoredWordByWordMostSignificantFirst) {
    EXPECT_EQ(hex(FUnknown::iid), "0000000000000000C000000000000046");
    EXPECT_EQ(hex(IPluginFactory::iid), "7A4D811C52114A1FAED9D2EE0B43BF9F");
    EXPECT_EQ(hex(IComponent::iid), "E831FF31F2D54301928EBBEE25697802");
    const FUID f(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
    EXPECT_EQ(hex(f.data), "0102030405060708090A0B0C0D0E0F10");
}

TEST(Vst3Strings, Utf16ConversionsAndCutting) {
    using zendri::vst3::copy_utf16;
    using zendri::vst3::copy_utf8;
    const std::string text = "G\xC3\xA4in \xF0\x9F\x8E\xB8";  // Gäin + guitar emoji
    const std::u16string wide = zendri::vst3::utf8_to_utf16(text);
    EXPECT_EQ(wide, u"G\u00e4in \U0001F3B8");
    EXPECT_EQ(zendri::vst3::utf16_to_utf8(wide), text);
    EXPECT_EQ(zendri::vst3::utf8_to_utf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");

    char16_t field[7];
    copy_utf16(field, 7, wide);  // 6 units fit; the pair would be split
    EXPECT_EQ(std::u16string(field), u"G\u00e4in ");
    char small[3];
    copy_utf8(small, sizeof small, "\xC3\xA4\xC3\xA4");  // a 2-byte sequence fits, not the next
    EXPECT_EQ(std::string(small), "\xC3\xA4");
}

TEST(Vst3Parameters, StringListAndPlainParameters) {
    StringListParameter list(u"Preset", 0x7F000001, nullptr,
                             ParameterInfo::kIsProgramChange | ParameterInfo::kIsList);
    for (const char16_t* s : {u"One", u"Two", u"Three"}) list.appendString(s);
    EXPECT_EQ(list.getInfo().stepCount, 2);
    EXPECT_EQ(list.toPlain(0.0), 0);
    EXPECT_EQ(list.toPlain(0.5), 1);
    EXPECT_EQ(list.toPlain(1.0), 2);
    EXPECT_EQ(list.toNormalized(1), 0.5);
    String128 s;
    list.toString(1.0, s);
    EXPECT_EQ(std::u16string(s), u"Three");
    ParamValue v = -1;
    EXPECT_TRUE(list.fromString(u"Two", v));
    EXPECT_EQ(v, 0.5);
    EXPECT_FALSE(list.fromString(u"Four", v));

    ParameterContainer container;
    Parameter* p = container.addParameter(u"Level", u"dB", 0, 0.25, ParameterInfo::kCanAutomate, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(container.addParameter(u"Again", nullptr, 0, 0, 0, 7), nullptr);  // the id is taken
    EXPECT_EQ(container.getParameter(7), p);
    EXPECT_TRUE(p->setNormalized(2.0));
    EXPECT_EQ(p->getNormalized(), 1.0);
    p->toString(0.125, s);
    EXPECT_EQ(std::u16string(s), u"0.1250");
    EXPECT_TRUE(p->fromString(u"0.5", v));
    EXPECT_EQ(v, 0.5);
}

// What a host's user types is refused unless it gives a normalised value the
// processor can take; a switch reads back its own texts.
TEST(Vst3Parameters, TypedTextsGiveOnlyValuesInRange) {
    Parameter level(u"Level", 1);
    Parameter power(u"Power", 2, nullptr, 0.0, 1);
    const struct {
        const Parameter& parameter;
        const char16_t* text;
        bool read;
        ParamValue value;
    } cases[] = {
        {level, u" +0.25", true, 0.25}, {level, u"1", true, 1.0},     {level, u"nan", false, 0},
        {level, u"inf", false, 0},      {level, u"-inf", false, 0},   {level, u"1.5", false, 0},
        {level, u"-0.1", false, 0},     {level, u"1e309", false, 0},  {level, u"", false, 0},
        {power, u"On", true, 1.0},      {power, u"Off", true, 0.0},   {power, u"0", true, 0.0},
        {power, u"nan(1)", false, 0},
    };
    for (const auto& c : cases) {
        ParamValue v = -7;
        EXPECT_EQ(c.parameter.fromString(c.text, v), c.read) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(v, c.read ? c.value : -7);
    }
    String128 shown;
    for (const ParamValue v : {0.0, 1.0}) {
        power.toString(v, shown);
        ParamValue back = -1;
        EXPECT_TRUE(power.fromString(shown, back));
        EXPECT_EQ(back, v);
    }
}

// A factory hands out the requested interface and keeps no extra reference:
// a refused interface destroys the new object again (the leak checker sees it).
TEST(Vst3Factory, CreateInstanceAndClassRecords) {
    struct Effect : AudioEffect {
        static FUnknown* create(void*) { return static_cast<IAudioProcessor*>(new Effect()); }
    };
    const FUID id(1, 2, 3, 4);
    IPtr<IPluginFactory3> factory(new CPluginFactory(makeFactoryInfo("Vendor", "", "", PFactoryInfo::kUnicode)),
                                  false);
    auto* impl = static_cast<CPluginFactory*>(factory.get());
    ASSERT_TRUE(impl->registerClass(makeClassInfo2(id, kVstAudioEffectClass, "Effect", "Fx|Delay", "V", "1.0"),
                                    &Effect::create));
    EXPECT_FALSE(impl->registerClass(makeClassInfo2(id, kVstAudioEffectClass, "Twin", "", "", ""), &Effect::create));

    void* obj = nullptr;
    EXPECT_EQ(factory->createInstance(id.data, IEditController::iid, &obj), kNoInterface);
    EXPECT_EQ(obj, nullptr);
    ASSERT_EQ(factory->createInstance(id.data, IComponent::iid, &obj), kResultOk);
    auto* component = static_cast<IComponent*>(obj);
    EXPECT_EQ(component->release(), 0u);

    PClassInfoW w{};
    ASSERT_EQ(factory->getClassInfoUnicode(0, &w), kResultOk);
    EXPECT_EQ(std::u16string(w.name), u"Effect");
    EXPECT_EQ(std::u16string(w.sdkVersion), u"VST 3.8.1");
    EXPECT_EQ(std::string(w.subCategories), "Fx|Delay");
    EXPECT_EQ(factory->getClassInfoUnicode(1, &w), kInvalidArgument);
}

// The module's factory: a failed or throwing first build leaves nothing held
// and a later call builds again; every caller gets its own reference on the
// one factory, which outlives the callers' releases until the module lets go.
TEST(Vst3Factory, TheModuleKeepsOneFactoryUntilItsExit) {
    zendri::vst3::ModuleFactory module;
    EXPECT_EQ(module.get([]() -> CPluginFactory* { return nullptr; }), nullptr);
    EXPECT_EQ(module.get([]() -> CPluginFactory* { throw std::bad_alloc(); }), nullptr);
    int builds = 0;
    const auto make = [&] {
        ++builds;
        return zendri::vst3::new_factory(makeFactoryInfo("Vendor", "", "", PFactoryInfo::kUnicode), {});
    };
    IPluginFactory* first = module.get(make);
    ASSERT_NE(first, nullptr);
    IPluginFactory* second = module.get(make);
    EXPECT_EQ(second, first);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(first->release(), 2u);
    EXPECT_EQ(second->release(), 1u);
    PFactoryInfo info{};
    EXPECT_EQ(first->getFactoryInfo(&info), kResultOk);
    EXPECT_STREQ(info.vendor, "Vendor");
    first->addRef();
    module.release();
    EXPECT_EQ(first->release(), 0u);
}

}  // namespace
