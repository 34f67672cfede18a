// The controller against the processor over a scripted runtime, connected
// as a host connects them: parameters and their texts, the program list,
// editor edits and commands, readbacks, states, edits made before
// activation, and the view's size rules; then the same pair over the real
// runtime.
#include "adapters/amp/controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "adapters/amp/fake_runtime.h"
#include "adapters/amp/ids.h"
#include "adapters/amp/processor.h"
#include "adapters/amp/real_runtime.h"
#include "platform/vst3/strings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vst3_test_host.h"

namespace zendri::amp::vst3 {
namespace {

using namespace zendri::test::vst3_host;
using testing::FakeRuntime;
using json = nlohmann::json;

// Building the u16string from a pointer stops at the terminator, so the unused rest of the 128
// units does not enter the comparison.
std::string text(const String128 s) { return zendri::vst3::utf16_to_utf8(std::u16string(s)); }

// What the scripted runtime adds for the controller: named descriptors
// (index 2 a bypass switch, index 3 not automatable), plain = 10 x
// normalized within 0..10, and states whose first byte is every value.
void describe(FakeRuntime& fake) {
    // The table holds plain function pointers, so these lambdas capture nothing, and the names are
    // static so that the pointers handed out stay valid.
    fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
        static const char* names[] = {"P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9",
                                      "P10", "P11", "P12", "P13", "P14", "P15", "P16", "P17", "P18"};
        // Refusing a record whose size is not filled in means the controller must set the size
        // before it asks for a descriptor.
        if (index >= ZENDRI_AMP_PARAMETER_COUNT || out->size < sizeof(zendri_amp_parameter)) return 1;
        out->id = 100 + index;
        out->flags = index == 3 ? 0 : ZENDRI_AMP_PARAMETER_AUTOMATABLE;
        if (index == 2) out->flags |= ZENDRI_AMP_PARAMETER_SWITCH | ZENDRI_AMP_PARAMETER_BYPASS;
        out->minimum = 0.0f;
        out->maximum = 10.0f;
        out->initial = 2.5f;
        out->key = names[index];
        out->name = names[index];
        out->unit = index == 4 ? "dB" : "";
        return 0;
    };
    // Written as a negated range test, so a NaN is refused along with values outside 0 to 10. An
    // edit to 11 is the refused case in the tests below.
    fake.api.to_normalized = [](std::uint32_t, float plain, float* out) -> std::uint32_t {
        if (!(plain >= 0.0f && plain <= 10.0f)) return 1;
        *out = plain / 10.0f;
        return 0;
    };
    // A state of bytes with value 6 decodes to a plain 6 for each parameter, which the controller
    // then shows as 0.6 normalized.
    fake.api.inspect_state = [](const void* data, std::uint32_t size, zendri_amp_readback* out) -> std::uint32_t {
        if (size < 1 || out->size < sizeof(zendri_amp_readback)) return 1;
        for (float& v : out->values) v = float(static_cast<const unsigned char*>(data)[0]);
        return 0;
    };
}

// Factory sounds and user files as the runtime lists them; `available` of
// each factory sound in order.
void list_presets(FakeRuntime& fake, std::vector<bool> available, bool user_file = false) {
    // Captures by value, because the handler runs after this function has returned. A request
    // other than "factory.list" is answered with the user file, or with an empty list when there
    // is none.
    fake.handler = [available, user_file](const json& request) {
        json presets = json::array();
        if (request["op"] == "factory.list") {
            for (std::size_t i = 0; i < available.size(); ++i)
                presets.push_back({{"id", "f" + std::to_string(i)}, {"name", "Sound " + std::to_string(i)},
                                   {"available", bool(available[i])}});
        } else if (user_file) {
            // The name holds a two-byte UTF-8 character, so the list test also covers the
            // conversion to UTF-16 and back.
            presets.push_back({{"path", "/p/Mine.amppreset"}, {"name", "Mine \xc3\xa9"}, {"available", true}});
        }
        return testing::Answer{0, json{{"presets", presets}}.dump()};
    };
}

// Stands for a bundle without an editor library, so views can be created and sized but not
// attached.
zendri_amp_get_view_api_fn no_editor() { return nullptr; }

// A connected processor and controller in one host. The host and handler are declared first and so
// destroyed last, after the two objects that hold pointers to them.
struct Pair {
    static zendri_amp_get_api_fn fake_entry() { return reinterpret_cast<zendri_amp_get_api_fn>(&FakeRuntime::get_api); }
    static inline Entries entries{&fake_entry, &no_editor};

    Host host;
    Handler handler;
    IPtr<Processor> processor;
    IPtr<Controller> controller;

    // Both halves are initialized before they are connected, and connected both ways, as messages
    // travel in each direction. The pointers adopt the reference that new gives instead of adding
    // one.
    explicit Pair(const Entries& e = entries)
        : processor(new Processor(e.runtime()), false), controller(new Controller(e), false) {
        EXPECT_EQ(processor->initialize(&host), kResultOk);
        EXPECT_EQ(controller->initialize(&host), kResultOk);
        processor->connect(controller.get());
        controller->connect(processor.get());
        controller->setComponentHandler(&handler);
    }
    // Undoes the setup in reverse: the halves are disconnected before either terminates, so
    // neither can send to a peer that has already shut down.
    ~Pair() {
        processor->disconnect(controller.get());
        controller->disconnect(processor.get());
        controller->terminate();
        processor->terminate();
    }
    // Follows the VST3 order of setup, activation and then processing. Tests that need the time
    // before activation leave this out or call it late.
    void run() {
        ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        ASSERT_EQ(processor->setActive(true), kResultOk);
        ASSERT_EQ(processor->setProcessing(true), kResultOk);
    }
    std::int32_t edit(std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture = 0) {
        return Controller::edit(controller.get(), id, value, phase, gesture);
    }
    std::int32_t command(const std::string& text) {
        return Controller::command(controller.get(), text.data(), std::uint32_t(text.size()));
    }
    // The buffer starts zeroed, so a reply that is still busy returns an empty string, as nothing
    // is written in that case.
    std::string reply(std::int32_t expected = 0) {
        char buffer[256] = {};
        std::uint32_t length = 0;
        EXPECT_EQ(Controller::reply(controller.get(), buffer, sizeof buffer, &length), expected);
        return buffer;
    }
};

struct Fake {
    FakeRuntime fake;
    Fake() {
        // Sets up the runtime before a test body builds its Pair, since the controller reads the
        // parameters and the preset list during initialize. The second of the four sounds is
        // unavailable, which leaves three.
        describe(fake);
        list_presets(fake, {true, false, true, true});
    }
};

// A readback message as the processor writes one.
IPtr<IMessage> readback_message(int64 request, std::uint64_t requested, std::uint64_t applied, float value = 1.0f) {
    // The defaults make a good readback that belongs to no command: "readback" 0 is success,
    // "command_request" 0 matches no pending request, and "reply_status" 3 is busy. The peaks are
    // left out, as the controller allows.
    IPtr<IMessage> m(::zendri::vst3::Message::create(), false);
    m->setMessageID(kReadbackMessage);
    IAttributeList* a = m->getAttributes();
    for (const char* key : {"result", "readback", "command", "command_request", "availability", "latency", "flags",
                            "settled", "generation", "drain", "automation", "gestures"})
        a->setInt(key, 0);
    a->setInt("request", request);
    a->setInt("reply_status", 3);
    a->setInt("requested", int64(requested));
    a->setInt("applied", int64(applied));
    char key[8];
    // The controller refuses a message in which one of these values is missing, so the loop must
    // cover its whole parameter count.
    for (unsigned i = 0; i < 19; ++i) {
        std::snprintf(key, sizeof key, "p%u", i);
        a->setFloat(key, value);
    }
    return m;
}

// The fake runtime is a base of the fixture, so it exists before a test's Pair and outlives it.
class ControllerTest : public ::testing::Test, public Fake {};

TEST_F(ControllerTest, ParametersDescribeTheRuntimesAndThePresetList) {
    Pair p;
    ASSERT_EQ(p.controller->getParameterCount(), 20);  // 19 and the three available sounds' list
    struct Case {
        int32 index;
        ParamID id;
        const char* title;
        const char* units;
        int32 steps;
        int32 flags;
    };
    // The rows cover the bypass switch, the parameter that cannot be automated, the one with a
    // unit, and the program list. The list comes last, at index 19, because it is added after the
    // 19 runtime parameters; three sounds give it 2 steps.
    const Case cases[] = {
        {2, 102, "P2", "", 1, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass},
        {3, 103, "P3", "", 0, 0},
        {4, 104, "P4", "dB", 0, ParameterInfo::kCanAutomate},
        {19, kProgramListId, "Preset", "", 2, ParameterInfo::kIsProgramChange | ParameterInfo::kIsList},
    };
    for (const Case& c : cases) {
        ParameterInfo info{};
        ASSERT_EQ(p.controller->getParameterInfo(c.index, info), kResultTrue);
        EXPECT_EQ(info.id, c.id);
        EXPECT_EQ(text(info.title), c.title);
        EXPECT_EQ(text(info.units), c.units);
        EXPECT_EQ(info.stepCount, c.steps) << c.index;
        EXPECT_EQ(info.flags, c.flags) << c.index;
        EXPECT_EQ(info.unitId, kRootUnitId);
        if (c.id != kProgramListId) {
            // The initial plain value 2.5 in a range of 0 to 10 is 0.25 normalized.
            EXPECT_DOUBLE_EQ(info.defaultNormalizedValue, 0.25);
        }
    }
    String128 name{};
    // The middle of three entries is "Sound 2", not "Sound 1", because the unavailable sound was
    // dropped before the list was built.
    ASSERT_EQ(p.controller->getParamStringByValue(kProgramListId, 0.5, name), kResultTrue);
    EXPECT_EQ(text(name), "Sound 2");

    // One sound or none gives no program list, so 19 parameters remain. One available factory
    // sound and one user file together make two choices, and the list appears as the 20th.
    for (const auto& [available, file, count] :
         {std::tuple{std::vector<bool>{true}, false, 19}, std::tuple{std::vector<bool>{}, false, 19},
          std::tuple{std::vector<bool>{false, true}, true, 20}}) {
        list_presets(fake, available, file);
        Pair q;
        EXPECT_EQ(q.controller->getParameterCount(), count);
        if (count == 20) {
            // The value 1.0 picks the last entry, so this also shows that user files follow the
            // factory sounds.
            ASSERT_EQ(q.controller->getParamStringByValue(kProgramListId, 1.0, name), kResultTrue);
            EXPECT_EQ(text(name), "Mine \xc3\xa9");
        }
    }
}

TEST_F(ControllerTest, TextsConvertThroughTheRuntime) {
    Pair p;
    String128 s{};
    // The plain value is 1.23456789, shown with six significant digits.
    ASSERT_EQ(p.controller->getParamStringByValue(104, 0.123456789, s), kResultTrue);
    EXPECT_EQ(text(s), "1.23457");
    EXPECT_DOUBLE_EQ(p.controller->normalizedParamToPlain(104, 0.5), 5.0);
    EXPECT_NEAR(p.controller->plainParamToNormalized(104, 3.5), 0.35, 1e-7);
    EXPECT_EQ(p.controller->plainParamToNormalized(104, 11.0), 0.0);  // refused by the runtime
    // A leading blank and a plus sign are accepted, and both range ends read back exactly.
    for (const auto& [input, expected] : {std::pair{u"3.5", 0.35}, {u" +2", 0.2}, {u"10", 1.0}, {u"0", 0.0}}) {
        std::u16string copy(input);
        ParamValue v = -1;
        EXPECT_EQ(p.controller->getParamValueByString(104, copy.data(), v), kResultTrue);
        EXPECT_NEAR(v, expected, 1e-7);
    }
    // Each text fails for its own reason: a trailing unit, nothing to parse, no number, a value
    // past either end, a non-finite number, and a character beyond ASCII. The minimum is 0, where
    // the rounding allowance is 0 too, so "-1" gets no leeway.
    for (const char16_t* bad : {u"3.5 dB", u"", u"abc", u"10.5", u"-1", u"nan", u"inf", u"3\u00e9"}) {
        std::u16string copy(bad);
        ParamValue v = -1;
        EXPECT_NE(p.controller->getParamValueByString(104, copy.data(), v), kResultTrue);
        // The starting value -1 shows that a refused text leaves the caller's variable untouched.
        EXPECT_EQ(v, -1);
    }
}

// Found by the torture host: the gate attack shows its lowest value 0.1f as
// "0.1", which reads back as a double just below 0.1f and was refused.
TEST_F(ControllerTest, TheTextOfARangeEndReadsBack) {
    fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
        if (index >= ZENDRI_AMP_PARAMETER_COUNT || out->size < sizeof(zendri_amp_parameter)) return 1;
        out->id = 100 + index;
        out->flags = ZENDRI_AMP_PARAMETER_AUTOMATABLE;
        out->minimum = 0.1f;
        // Six significant digits show 9.999999f as "10", which reads back slightly above the
        // maximum, so the upper end is covered as well as the lower.
        out->maximum = 9.999999f;
        out->initial = 1.0f;
        out->key = out->name = "P";
        out->unit = "";
        return 0;
    };
    Pair p;
    // The end texts are pulled onto the ends themselves: "0.1" becomes 0.1f and so 0.01
    // normalized, and "10" becomes 9.999999f and so 0.9999999. A text inside the range is
    // converted as it stands.
    for (const auto& [input, expected] : {std::pair{u"0.1", 0.01f}, {u"10", 0.9999999f}, {u"5", 0.5f}}) {
        std::u16string copy(input);
        ParamValue v = -1;
        EXPECT_EQ(p.controller->getParamValueByString(104, copy.data(), v), kResultTrue);
        EXPECT_FLOAT_EQ(float(v), expected);
    }
    // These miss the ends by about 1e-4 and 1e-3, far more than the allowances of about 5e-7 and
    // 5e-5, so they are refused.
    for (const char16_t* bad : {u"0.0999", u"10.001"}) {
        std::u16string copy(bad);
        ParamValue v = -1;
        EXPECT_NE(p.controller->getParamValueByString(104, copy.data(), v), kResultTrue);
    }
}

// Found by the torture host: "Bass" at 0.46003123518020028 showed "-0.95925",
// whose nearest normalized float showed "-0.959249". Every text shown must
// read back to a value that shows the same text.
TEST_F(ControllerTest, TextsReadBackToTheSameText) {
    fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
        if (index >= ZENDRI_AMP_PARAMETER_COUNT || out->size < sizeof(zendri_amp_parameter)) return 1;
        out->id = 100 + index;
        out->flags = ZENDRI_AMP_PARAMETER_AUTOMATABLE;
        out->minimum = -12.0f;
        out->maximum = 12.0f;
        out->initial = 0.0f;
        out->key = out->name = "P";
        out->unit = "dB";
        return 0;
    };
    // Both mappings work in single precision over a range of 24, so converting there and back can
    // shift the sixth digit, which the search in fromString must make good.
    fake.api.to_plain = [](std::uint32_t, float normalized, float* out) -> std::uint32_t {
        *out = normalized * 24.0f - 12.0f;
        return ZENDRI_AMP_OK;
    };
    fake.api.to_normalized = [](std::uint32_t, float plain, float* out) -> std::uint32_t {
        if (!(plain >= -12.0f && plain <= 12.0f)) return ZENDRI_AMP_INVALID_ARGUMENT;
        *out = (plain + 12.0f) / 24.0f;
        return ZENDRI_AMP_OK;
    };
    Pair p;
    int unstable = 0;
    // Steps over the whole range at 20001 points, about 0.0012 plain apart. The point k = 0 would
    // be the range end and is used for the value with the known failure instead.
    for (int k = 0; k <= 20000; ++k) {
        const double v = k == 0 ? 0.46003123518020028 : k / 20000.0;
        String128 shown{}, again{};
        ASSERT_EQ(p.controller->getParamStringByValue(104, v, shown), kResultTrue);
        ParamValue back = -1;
        ASSERT_EQ(p.controller->getParamValueByString(104, shown, back), kResultTrue) << text(shown);
        ASSERT_EQ(p.controller->getParamStringByValue(104, back, again), kResultTrue);
        // Compares the texts, not the normalized values: neighbouring floats may show the same
        // text, and that counts as stable.
        if (text(again) != text(shown)) ++unstable;
    }
    EXPECT_EQ(unstable, 0);
}

TEST_F(ControllerTest, TheProgramListLoadsTheChosenSoundThroughTheProcessor) {
    Pair p;  // the available sounds: f0, f2, f3
    // Three sounds sit at 0, 0.5 and 1. 0.24 scales to 0.48 and rounds down to f0, 0.25 scales to
    // 0.5 and rounds up to f2, and -3 is clamped to the first.
    for (const auto& [value, id] : {std::pair{0.24, "f0"}, {0.25, "f2"}, {1.0, "f3"}, {-3.0, "f0"}}) {
        fake.async_text.clear();
        EXPECT_EQ(p.controller->setParamNormalized(kProgramListId, value), kResultOk);
        // Comparing parsed JSON ignores the order of the keys in the command text.
        EXPECT_EQ(json::parse(fake.async_text), (json{{"background", true}, {"id", id}, {"op", "factory.select"}}));
    }
    // The runtime refuses: the host hears of it and the editor reads why.
    fake.async_status = ZENDRI_AMP_BUSY;
    EXPECT_EQ(p.controller->setParamNormalized(kProgramListId, 0.0), kResultFalse);
    // An id that no parameter has is refused by the base class before a preset load is tried.
    EXPECT_EQ(p.controller->setParamNormalized(999, 0.0), kResultFalse);
}

// A program value that is no number names no sound: refused, and the sound
// shown and the one playing stay as they were.
TEST_F(ControllerTest, ANonFiniteProgramValueIsRefusedAndLoadsNothing) {
    Pair p;  // the available sounds: f0, f2, f3
    ASSERT_EQ(p.controller->setParamNormalized(kProgramListId, 1.0), kResultOk);
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(value);
        fake.async_text.clear();
        EXPECT_EQ(p.controller->setParamNormalized(kProgramListId, value), kInvalidArgument);
        EXPECT_EQ(fake.async_text, "") << "a sound was asked for";
        EXPECT_EQ(p.controller->getParamNormalized(kProgramListId), 1.0);
    }
}

TEST_F(ControllerTest, EditorEditsBecomeHostGesturesAfterTheProcessorTookThem) {
    Pair p;
    p.run();
    // The phases are 1 for a begin, 0 for a value, 2 for an end and 3 for a cancel. The host hears
    // an end for both of the last two.
    EXPECT_EQ(p.edit(104, 3.5f, 1, 9), 0);
    EXPECT_EQ(p.edit(104, 4.0f, 0, 9), 0);
    EXPECT_EQ(p.edit(104, 4.0f, 2, 9), 0);
    EXPECT_EQ(p.edit(105, 1.0f, 1, 10), 0);
    EXPECT_EQ(p.edit(105, 1.0f, 3, 10), 0);
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"begin 104", "perform 104", "end 104", "begin 105", "end 105"}));
    // The host receives normalized values: a plain 4.0 in a range of 0 to 10 arrives as 0.4.
    EXPECT_NEAR(p.handler.performed[0].second, 0.4, 1e-7);
    EXPECT_NEAR(p.controller->getParamNormalized(104), 0.4, 1e-7);
    // While the host processes, queued for the next block.
    ASSERT_EQ(fake.enqueued.size(), 5u);
    // The second batch is the value edit. It reaches the runtime as the plain 4.0 with its gesture
    // number, not as the normalized value the host hears.
    EXPECT_EQ(fake.enqueued[1][0].source, 1u);
    EXPECT_EQ(fake.enqueued[1][0].gesture, 9u);
    EXPECT_EQ(fake.enqueued[1][0].value, 4.0f);

    p.handler.calls.clear();
    // The conversion refuses 11 before a message is made, so the status is an invalid argument (1)
    // and the processor is not asked.
    EXPECT_EQ(p.edit(104, 11.0f, 0), 1);  // not a value of the parameter
    fake.refuse = {{"enqueue", ZENDRI_AMP_BUSY}};
    EXPECT_EQ(p.edit(104, 5.0f, 0), 3);  // the processor could not queue it
    fake.refuse.clear();
    EXPECT_TRUE(p.handler.calls.empty());

    // With no block to come, applied at once: one the sound refuses is
    // never heard of, and one the runtime is busy for is queued.
    ASSERT_EQ(p.processor->setProcessing(false), kResultOk);
    fake.enqueued.clear();
    EXPECT_EQ(p.edit(105, 5.0f, 0), 0);
    ASSERT_FALSE(fake.flushed.empty());
    EXPECT_EQ(fake.flushed.back()[0].id, 105u);
    // A refused flush comes back to the editor as busy (3), and the edit must not turn up in the
    // queue afterwards.
    fake.refused_flush = 104;
    EXPECT_EQ(p.edit(104, 5.0f, 0), 3);
    fake.refused_flush = 0;
    EXPECT_TRUE(fake.enqueued.empty());
    // A busy flush differs from a refused one: the edit goes into the queue and the editor hears
    // success.
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    EXPECT_EQ(p.edit(106, 5.0f, 0), 0);
    fake.refuse.clear();
    ASSERT_EQ(fake.enqueued.size(), 1u);
    EXPECT_EQ(fake.enqueued[0][0].id, 106u);
    // The refused edit to 104 is missing here, while the one applied at once and the one queued
    // are both reported.
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"perform 105", "perform 106"}));
    p.handler.calls.clear();
    ASSERT_EQ(p.processor->setProcessing(true), kResultOk);
    p.host.fail_messages = true;
    EXPECT_EQ(p.edit(104, 5.0f, 0), 3);
    p.host.fail_messages = false;
    EXPECT_TRUE(p.handler.calls.empty());

    // A sound saved by a newer version refuses edits.
    fake.readback_record.flags = 32;
    zendri_amp_readback r{};
    r.size = sizeof r;
    EXPECT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_EQ(p.edit(104, 5.0f, 0), 6);
    EXPECT_TRUE(p.handler.calls.empty());
}

// The editor sends a gesture's end once, the last one as it closes. One the
// busy runtime cannot take is kept, the host hears of it, and it goes in
// before anything else the processor does: no gesture stays open for good to
// hold back a host's load while playing.
TEST_F(ControllerTest, AGestureEndTheBusyRuntimeCannotTakeIsNotLost) {
    Pair p;
    p.run();
    EXPECT_EQ(p.edit(104, 3.0f, 1, 9), 0);
    EXPECT_EQ(p.edit(105, 1.0f, 1, 10), 0);
    // From here the runtime takes nothing, so the next three calls show which phases are accepted
    // all the same.
    fake.refuse = {{"enqueue", ZENDRI_AMP_BUSY}};
    EXPECT_EQ(p.edit(104, 3.5f, 2, 9), 0);
    EXPECT_EQ(p.edit(105, 1.0f, 3, 10), 0);  // the editor closing
    EXPECT_EQ(p.edit(106, 2.0f, 0), 3);      // a value is still refused busy
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"begin 104", "begin 105", "end 104", "end 105"}));
    fake.refuse.clear();
    // The order of the passes matters: the save comes first and must push both kept ends into the
    // runtime, and the load then shows that they are not sent a second time.
    for (const bool load : {false, true}) {
        SCOPED_TRACE(load ? "a host load" : "a save");
        fake.calls.clear();
        fake.enqueued.clear();
        fake.state = {char(3)};
        ::zendri::vst3::MemoryStream stream(std::vector<std::uint8_t>{3});
        EXPECT_EQ(load ? p.processor->setState(&stream) : p.processor->getState(&stream), kResultOk);
        if (load) {
            EXPECT_TRUE(fake.enqueued.empty()) << "put in once";
            EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_state"}));
            continue;
        }
        ASSERT_EQ(fake.enqueued.size(), 2u);
        EXPECT_EQ(fake.enqueued[0][0].id, 104u);
        EXPECT_EQ(fake.enqueued[0][0].phase, 2u);
        EXPECT_EQ(fake.enqueued[1][0].id, 105u);
        EXPECT_EQ(fake.enqueued[1][0].phase, 3u);
        // Both enqueue calls are recorded, in the order in which the gestures ended.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"enqueue", "enqueue"}));  // before the save
    }
}

TEST_F(ControllerTest, ReadbacksUpdateValuesMarkDirtyAndRestartOnAppliedChanges) {
    Pair p;
    p.run();
    // The too-small read below still sends a query, so the controller can take 5 as its baseline
    // there.
    fake.readback_record.requested = 5;
    zendri_amp_readback r{};
    // Too small a size is answered with a version mismatch (2), and the record is left unfilled.
    r.size = 159;
    EXPECT_EQ(Controller::read(p.controller.get(), &r), 2);
    r.size = sizeof r;
    // A failed readback makes the controller's copy invalid, so read reports busy. It also means
    // that the next good one has nothing to be compared with and causes no restart.
    fake.readback_status = ZENDRI_AMP_BUSY;
    EXPECT_EQ(Controller::read(p.controller.get(), &r), 3);

    fake.readback_status = ZENDRI_AMP_OK;
    fake.readback_record.applied = 2;
    fake.readback_record.values[4] = 7.0f;
    fake.readback_record.drain_frames = 480;
    fake.readback_record.output_peak[1] = 0.5f;
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_EQ(r.values[4], 7.0f);
    EXPECT_EQ(r.drain_frames, 480u);
    EXPECT_EQ(r.output_peak[1], 0.5f);
    // The parameters follow the readback without an edit: the plain 7.0 shows as 0.7.
    EXPECT_NEAR(p.controller->getParamNormalized(104), 0.7, 1e-7);
    EXPECT_FALSE(p.handler.dirty);  // the first count seen is the baseline
    EXPECT_TRUE(p.handler.restarts.empty());

    // The count rises from 5 to 6, which marks the project dirty; the applied count is unchanged,
    // so no restart is asked for.
    fake.readback_record.requested = 6;  // an edit inside the runtime
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_TRUE(p.handler.dirty);
    EXPECT_TRUE(p.handler.restarts.empty());

    fake.readback_record.applied = 3;  // a preset was applied: the host re-reads every value
    fake.readback_record.values[7] = 9.0f;
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_EQ(p.handler.restarts, (std::vector<int32>{kParamValuesChanged}));
    EXPECT_NEAR(p.controller->getParamNormalized(107), 0.9, 1e-7);
}

TEST_F(ControllerTest, StaleBrokenAndFailedReadbacksLeaveTheStoredOne) {
    // No processor is connected, so the queries sent by read bring nothing back and the stored
    // readback changes only through the messages given to notify here.
    Controller controller(Pair::entries);
    Host host;
    ASSERT_EQ(controller.initialize(&host), kResultOk);
    zendri_amp_readback r{};
    r.size = sizeof r;
    ASSERT_EQ(controller.notify(readback_message(5, 1, 1, 2.0f).get()), kResultOk);
    ASSERT_EQ(Controller::read(&controller, &r), 0);
    EXPECT_EQ(r.values[0], 2.0f);

    // An older answer is reported as handled, yet its values are dropped; the reads below still
    // show 2.
    EXPECT_EQ(controller.notify(readback_message(4, 1, 1, 3.0f).get()), kResultOk);  // older than one seen
    // The NaN sits at the eighth value, after seven good ones, so this also shows that a message
    // broken partway changes none of them.
    auto broken = readback_message(6, 1, 1, 3.0f);
    broken->getAttributes()->setFloat("p7", std::nan(""));
    EXPECT_EQ(controller.notify(broken.get()), kResultFalse);
    ASSERT_EQ(Controller::read(&controller, &r), 0);
    EXPECT_EQ(r.values[0], 2.0f);
    EXPECT_NEAR(controller.getParamNormalized(100), 0.2, 1e-7);

    // A readback that reports failure, unlike a broken one, makes the stored copy invalid, so the
    // next read is busy (3).
    auto failed = readback_message(8, 1, 1, 3.0f);
    failed->getAttributes()->setInt("readback", 3);
    EXPECT_EQ(controller.notify(failed.get()), kResultFalse);
    EXPECT_EQ(Controller::read(&controller, &r), 3);
    EXPECT_EQ(controller.notify(nullptr), kInvalidArgument);
    controller.terminate();
}

TEST_F(ControllerTest, CommandsAwaitTheirReplyThroughQueries) {
    Pair p;
    p.run();
    // An empty command is refused before it is sent, and the reply stays at its initial "{}".
    EXPECT_EQ(p.command(""), 1);
    EXPECT_EQ(p.reply(), "{}");
    ASSERT_EQ(p.command(R"({"op":"preset.inspect"})"), 0);
    EXPECT_EQ(fake.async_text, R"({"op":"preset.inspect"})");
    EXPECT_EQ(p.reply(3), "");  // still running
    // The buffer status is how the runtime says that a finished reply is ready, so the controller
    // turns it into success for the editor.
    fake.async_reply_status = ZENDRI_AMP_BUFFER;
    fake.async_reply_text = R"({"pending":0})";
    char small[13];
    std::uint32_t length = 0;
    // The text has 13 characters and needs 14 bytes with its terminator, so a buffer of 13 is one
    // short. The needed length is reported with the buffer status (5).
    EXPECT_EQ(Controller::reply(p.controller.get(), small, sizeof small, &length), 5);
    EXPECT_EQ(length, 14u);
    // A reply that did not fit is still there for the next call with enough room.
    EXPECT_EQ(p.reply(), R"({"pending":0})");
    EXPECT_EQ(Controller::reply(p.controller.get(), small, 0, nullptr), 1);

    // Refused at once: the editor hears the runtime's status and why.
    fake.async_status = ZENDRI_AMP_REFUSED;
    // The refusal arrives during the send, so command itself returns the status 6, and the reason
    // can be read afterwards without a wait.
    EXPECT_EQ(p.command(R"({"op":"x"})"), 6);
    EXPECT_EQ(json::parse(p.reply())["error"], "Command could not be queued; the previous sound is kept");
}

// Stands for a processor whose answer arrives but whose send is reported
// as failed (as when the readback in its answer fails), or that never
// answers.
class AnsweringPeer final : public Fixed<IConnectionPoint> {
public:
    explicit AnsweringPeer(IConnectionPoint* controller) : controller_(controller) {}
    tresult connect(IConnectionPoint*) override { return kResultOk; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage* message) override {
        ++received;
        // Returning without an answer is the case in which the command reached nothing.
        if (!answer) return kResultFalse;
        int64 request = 0;
        message->getAttributes()->getInt("request", request);
        IPtr<IMessage> m(::zendri::vst3::Message::create(), false);
        m->setMessageID(kReadbackMessage);
        IAttributeList* a = m->getAttributes();
        a->setInt("result", 0);
        // The failed readback makes the controller's notify return kResultFalse, while "result" 0
        // says that the command itself was queued.
        a->setInt("readback", 3);
        a->setInt("request", request);
        a->setInt("command", 1);
        a->setInt("command_request", request);
        // Status 3 is busy, so the controller goes on waiting for the reply.
        a->setInt("reply_status", 3);
        return controller_->notify(m.get());  // the failed readback's kResultFalse
    }
    bool answer = true;
    int received = 0;

private:
    IConnectionPoint* controller_;
};

TEST_F(ControllerTest, ACommandTheProcessorAnsweredIsNeverSentAgain) {
    Controller controller(Pair::entries);
    Host host;
    ASSERT_EQ(controller.initialize(&host), kResultOk);
    AnsweringPeer peer(&controller);
    controller.connect(&peer);
    const std::string text = R"({"op":"preset.inspect"})";
    // The send reports failure, but the answer came during it, so the editor hears success and has
    // no cause to repeat the command.
    EXPECT_EQ(Controller::command(&controller, text.data(), std::uint32_t(text.size())), 0);
    char buffer[64];
    std::uint32_t length = 0;
    EXPECT_EQ(Controller::reply(&controller, buffer, sizeof buffer, &length), 3);  // awaited, not failed

    peer.answer = false;  // nothing reached the runtime: the editor may try again
    EXPECT_EQ(Controller::command(&controller, text.data(), std::uint32_t(text.size())), 3);
    // Three messages in all: the first command, the query sent by the reply poll, and the second
    // command. A resend inside the controller would raise the count.
    EXPECT_EQ(peer.received, 3);
    controller.disconnect(&peer);
    controller.terminate();
}

TEST_F(ControllerTest, EditsMadeBeforeActivationAreKeptAndAppliedThen) {
    Pair p;
    fake.refuse = {{"enqueue", ZENDRI_AMP_REFUSED}};  // no live sound yet
    fake.readback_record.values[4] = 1.0f;
    EXPECT_EQ(p.edit(104, 3.0f, 1, 7), 0);
    // These three values and the two for 105 show that the last value wins; the earlier ones must
    // not reach the runtime at activation.
    for (float v : {3.5f, 4.0f, 4.5f}) EXPECT_EQ(p.edit(104, v, 0, 7), 0);
    EXPECT_EQ(p.edit(104, 4.5f, 2, 7), 0);
    EXPECT_EQ(p.edit(105, 2.0f, 0), 0);
    EXPECT_EQ(p.edit(105, 6.0f, 0), 0);
    EXPECT_EQ(p.edit(106, 1.0f, 1, 8), 0);  // cancelled: nothing stays
    EXPECT_EQ(p.edit(106, 9.0f, 0, 8), 0);
    EXPECT_EQ(p.edit(106, 9.0f, 3, 8), 0);
    EXPECT_EQ(p.edit(107, 8.0f, 1, 9), 0);  // still held when the host activates
    EXPECT_EQ(p.edit(107, 8.5f, 0, 9), 0);
    // Kept edits still go through the conversion first, so a value outside the range is refused
    // before activation as well.
    EXPECT_EQ(p.edit(104, 11.0f, 0), 1);

    // The kept values are what the editor and the host see meanwhile.
    zendri_amp_readback r{};
    r.size = sizeof r;
    // Reads while the runtime still refuses edits, so the values checked below come from the kept
    // edits. Parameter 106 shows 0 because its gesture was cancelled.
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_EQ(r.values[4], 4.5f);
    EXPECT_EQ(r.values[5], 6.0f);
    EXPECT_EQ(r.values[6], 0.0f);
    EXPECT_NEAR(p.controller->getParamNormalized(104), 0.45, 1e-7);

    fake.refuse.clear();
    fake.flushed.clear();
    p.run();
    std::vector<std::tuple<std::uint32_t, std::uint32_t, float, std::uint64_t>> applied;
    for (const auto& batch : fake.flushed)
        for (const zendri_amp_event& e : batch) applied.emplace_back(e.id, e.phase, e.value, e.gesture);
    // A finished gesture shrinks to one plain value without a gesture number, as for 104 and 105.
    // The one still held, 107, is replayed as its begin and its latest value under gesture 9, so
    // that its end can follow.
    EXPECT_EQ(applied, (std::vector<std::tuple<std::uint32_t, std::uint32_t, float, std::uint64_t>>{
                           {104, 0, 4.5f, 0}, {105, 0, 6.0f, 0}, {107, 1, 8.0f, 9}, {107, 0, 8.5f, 9}}));
    for (const auto& batch : fake.flushed) EXPECT_EQ(batch.front().source, 1u);

    // Once active, a refusal is the processor's answer again.
    fake.refuse = {{"enqueue", ZENDRI_AMP_REFUSED}};
    // The same refusal that was accepted before activation is now passed on as busy (3).
    EXPECT_EQ(p.edit(107, 8.5f, 2, 9), 3);
}

TEST_F(ControllerTest, ItsOwnStateIsFiveBytesAndTheComponentStateIsDecoded) {
    Pair p;
    ::zendri::vst3::MemoryStream saved;
    ASSERT_EQ(p.controller->getState(&saved), kResultOk);
    EXPECT_EQ(saved.bytes(), (std::vector<std::uint8_t>{'Z', 'A', 'U', 'I', 1}));
    EXPECT_EQ(p.controller->getState(nullptr), kResultFalse);
    // Beside the exact tag, the cases are a different last byte, one extra byte and an empty
    // stream; the controller compares both the length and the content.
    for (const auto& [bytes, expected] :
         {std::pair{std::vector<std::uint8_t>{'Z', 'A', 'U', 'I', 1}, kResultOk},
          {std::vector<std::uint8_t>{'Z', 'A', 'U', 'I', 2}, kResultFalse},
          {std::vector<std::uint8_t>{'Z', 'A', 'U', 'I', 1, 0}, kResultFalse},
          {std::vector<std::uint8_t>{}, kResultFalse}}) {
        ::zendri::vst3::MemoryStream stream(bytes);
        EXPECT_EQ(p.controller->setState(&stream), expected);
    }
    EXPECT_EQ(p.controller->setState(nullptr), kResultFalse);

    ::zendri::vst3::MemoryStream state(std::vector<std::uint8_t>(10000, 6));
    ASSERT_EQ(p.controller->setComponentState(&state), kResultOk);
    EXPECT_NEAR(p.controller->getParamNormalized(118), 0.6, 1e-7);
    ::zendri::vst3::MemoryStream empty;
    EXPECT_EQ(p.controller->setComponentState(&empty), kResultFalse);
    ::zendri::vst3::MemoryStream huge(std::vector<std::uint8_t>(ZENDRI_AMP_MAX_STATE_BYTES + 1, 6));
    EXPECT_EQ(p.controller->setComponentState(&huge), kResultFalse);
}

TEST_F(ControllerTest, ViewsOnlyForTheEditorWithinTheirSizes) {
    Pair p;
    EXPECT_EQ(p.controller->createView("editor2"), nullptr);
    EXPECT_EQ(p.controller->createView(nullptr), nullptr);
    IPtr<IPlugView> view(p.controller->createView("editor"), false);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
    EXPECT_EQ(view->isPlatformTypeSupported("NSView"), kResultFalse);
    EXPECT_EQ(view->isPlatformTypeSupported(nullptr), kResultFalse);
    // A width of 700 is raised to the minimum of 840 and a height of 2000 is cut to the maximum of
    // 1000. The left edge stays where the host put it.
    ViewRect r(10, 20, 10 + 700, 20 + 2000);
    ASSERT_EQ(view->checkSizeConstraint(&r), kResultTrue);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.getWidth(), 840);
    EXPECT_EQ(r.getHeight(), 1000);
    EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
    // The first is one pixel over the maximum width. It is refused, and the size read afterwards
    // comes from the second.
    ViewRect wide(0, 0, 1601, 600), fits(0, 0, 1000, 600);
    EXPECT_EQ(view->onSize(&wide), kResultFalse);
    EXPECT_EQ(view->onSize(&fits), kResultOk);
    ViewRect size{};
    ASSERT_EQ(view->getSize(&size), kResultTrue);
    EXPECT_EQ(size.getWidth(), 1000);
    EXPECT_EQ(view->canResize(), kResultTrue);
    // Without the editor library there is nothing to attach.
    EXPECT_EQ(view->attached(reinterpret_cast<void*>(1), kPlatformTypeX11EmbedWindowID), kResultFalse);
}

TEST(ControllerStart, NoRuntimeMeansNoInterface) {
    FakeRuntime fake;
    fake.refuse_api = true;
    Host host;
    IPtr<Controller> controller(new Controller(Pair::entries), false);
    // A refused table request leaves the controller's table zeroed, and initialize reports this to
    // the host instead of registering parameters.
    EXPECT_EQ(controller->initialize(&host), kNoInterface);
    EXPECT_EQ(Controller::create(nullptr), nullptr);
}

// The pair over the real runtime: an editor edit made before the host ever
// activated the plug-in reaches the sound once it does.
TEST(ControllerRuntime, AnEditBeforeTheFirstActivationReachesTheSound) {
    zendri::test::TempDir folder;
    // Points the runtime at an empty folder before it is loaded, so the test does not depend on
    // the user's own sounds or settings.
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(testing::runtime_entry(), nullptr) << dlerror();
    Pair p(Entries{&testing::runtime_entry, &no_editor});
    constexpr std::uint32_t kBass = 0x3001;
    EXPECT_EQ(p.edit(kBass, 4.0f, 1, 3), 0);
    EXPECT_EQ(p.edit(kBass, 5.5f, 0, 3), 0);
    EXPECT_EQ(p.edit(kBass, 5.5f, 2, 3), 0);
    // The host hears decimal ids: 0x3001 is 12289. It hears of the edits at once, although the
    // sound is not active yet.
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"begin 12289", "perform 12289", "end 12289"}));
    p.run();
    zendri_amp_readback r{};
    r.size = sizeof r;
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    EXPECT_EQ(r.values[7], 5.5f);
    EXPECT_EQ(p.processor->setProcessing(false), kResultOk);
    EXPECT_EQ(p.processor->setActive(false), kResultOk);
}

// The pair over the real runtime: among the editor's edits one the sound
// refuses (an input calibration the factory sound has none of) is left out
// alone; the edits beside it play. With no block to come the refusal is
// known at once, and the host hears only of the edits applied.
TEST(ControllerRuntime, ARefusedEditorEditTakesNoOtherWithIt) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(testing::runtime_entry(), nullptr) << dlerror();
    // The same nine edits are sent twice, once queued for the next blocks and once with processing
    // stopped, since the refusal becomes known at different times.
    for (const bool processing : {true, false}) {
        SCOPED_TRACE(processing ? "processing" : "stopped");
        Pair p(Entries{&testing::runtime_entry, &no_editor});
        p.run();
        constexpr std::uint32_t kBass = 0x3001, kTreble = 0x3003, kCalibration = 0x5001;
        Block block(256, 2, 0.0f);
        const auto blocks = [&](int n) {
            for (int i = 0; i < n; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk) << i;
        };
        blocks(4);
        if (!processing) ASSERT_EQ(p.processor->setProcessing(false), kResultOk);
        // The results are not checked here, because the refused value is accepted into the queue
        // in one mode and turned down at once in the other. What counts is the state read
        // afterwards.
        p.edit(kBass, 4.0f, 1, 3);
        p.edit(kBass, 5.5f, 0, 3);
        p.edit(kBass, 5.5f, 2, 3);
        p.edit(kCalibration, 1.0f, 1, 4);
        p.edit(kCalibration, 1.0f, 0, 4);
        p.edit(kCalibration, 1.0f, 2, 4);
        p.edit(kTreble, -3.0f, 1, 5);
        p.edit(kTreble, -3.0f, 0, 5);
        p.edit(kTreble, -3.0f, 2, 5);
        // Queued edits take effect while blocks are processed, so the readback would come too
        // early without these.
        if (processing) blocks(4);
        zendri_amp_readback r{};
        r.size = sizeof r;
        ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
        EXPECT_EQ(r.values[7], 5.5f);   // bass
        EXPECT_EQ(r.values[9], -3.0f);  // treble
        EXPECT_EQ(r.values[11], 0.0f);  // calibration: refused
        // No gesture may stay open, including the one whose value was refused.
        EXPECT_EQ(r.gesture_mask, 0u);
        if (processing) {
            // Queued, it was refused at its block: the readback says so.
            EXPECT_NE(r.flags & ZENDRI_AMP_READBACK_REFUSED, 0u);
        } else {
            // The refused value's gesture may pass whole, as begin and end went in.
            std::vector<std::string> heard;
            // Calls for the calibration id 20481 (0x5001) are left out of the comparison, except
            // that a "perform" for it fails the test: the host must not record a refused value.
            for (const std::string& call : p.handler.calls)
                if (call.find("20481") == std::string::npos) heard.push_back(call);
                else EXPECT_NE(call, "perform 20481");
            EXPECT_EQ(heard, (std::vector<std::string>{"begin 12289", "perform 12289", "end 12289", "begin 12291",
                                                       "perform 12291", "end 12291"}));
        }
        EXPECT_EQ(p.processor->setProcessing(false), kResultOk);
        EXPECT_EQ(p.processor->setActive(false), kResultOk);
    }
}

// The pair over the real runtime: the user switches the cabinet off in the
// editor while the host plays, and the engine then chooses a cabinet through
// the processor's control table before the next block: the choice, made
// later, plays the cabinet.
TEST(ControllerRuntime, AnEditorEditBeforeAControlTableChangeGoesInBeforeIt) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(testing::runtime_entry(), nullptr) << dlerror();
    const std::string ir = (folder.path() / "Room.wav").string();
    // Needs the sox program on the path. It writes a 50 ms mono noise file at 48 kHz, which serves
    // as the one cabinet in the folder.
    const std::string sox = "sox -n -r 48000 -c 1 -b 24 '" + ir + "' synth 0.05 noise fade 0 0.05 0.01 2>/dev/null";
    ASSERT_EQ(std::system(sox.c_str()), 0) << sox;
    Pair p(Entries{&testing::runtime_entry, &no_editor});
    p.run();
    ASSERT_EQ(p.command(json{{"op", "library.add_root"}, {"path", folder.path().string()}}.dump()), 0);
    Block block(256, 2, 0.0f);
    const auto blocks = [&](int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk) << i;
    };
    const zendri_control_table* table = p.processor->control(1, 40);
    ASSERT_NE(table, nullptr);
    json cabinets;
    // The library is searched in the background, so the choices are polled while blocks keep
    // running. The limit of 2000 rounds ends the test if the file is never found.
    for (int i = 0; i < 2000 && cabinets.empty(); ++i) {
        blocks(1);
        std::string text(1 << 20, '\0');
        std::uint32_t size = 0;
        ASSERT_EQ(table->describe(table->context, text.data(), std::uint32_t(text.size()), &size), 0u);
        // The text is read up to its terminator, as the string is far larger than the description.
        // The cabinet is the second control in the list.
        cabinets = json::parse(text.c_str())["controls"][1]["choices"];
        if (cabinets.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(cabinets.empty());
    zendri_amp_readback r{};
    r.size = sizeof r;
    ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
    // The cabinet must be on at the start, or the final check could not tell the later choice from
    // an edit that did nothing.
    ASSERT_EQ(r.values[10], 1.0f);

    // These edits are queued and no block is processed before the table call below, so the order
    // of the two changes rests on the processor.
    ASSERT_EQ(p.edit(0x4001, 0.0f, 1, 3), 0);
    ASSERT_EQ(p.edit(0x4001, 0.0f, 0, 3), 0);
    ASSERT_EQ(p.edit(0x4001, 0.0f, 2, 3), 0);
    const std::string change = json{{"id", "cabinet"}, {"value", cabinets[0]["id"].get<std::string>()}}.dump();
    ASSERT_EQ(table->apply(table->context, change.c_str()), 0u);
    for (int i = 0; i < 4000; ++i) {
        blocks(1);
        ASSERT_EQ(Controller::read(p.controller.get(), &r), 0);
        // The first rounds are not trusted, since the counts may still be equal from before the
        // change. From the sixth round on, equal counts end the wait.
        if (r.settled == r.requested && i > 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r.settled, r.requested) << "the choice never settled";
    EXPECT_EQ(r.values[10], 1.0f) << "the editor's older edit went in after the choice made later";
    EXPECT_EQ(p.processor->setProcessing(false), kResultOk);
    EXPECT_EQ(p.processor->setActive(false), kResultOk);
}

}  // namespace
}  // namespace zendri::amp::vst3
