/*
 * Drives the host-facing control table with a scripted runtime and checks result codes, JSON text
 * and the requests that reach the runtime. The fake passes its requests to a Library, which
 * answers from JSON fields; a test edits those fields, or swaps the handler, before calling
 * through the table's function pointers. Successful changes are counted through a callback, and
 * setting the fixture's instance pointer to null plays a runtime that is not there yet.
 */
#include "adapters/amp/host_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "adapters/amp/fake_runtime.h"

namespace zendri::amp::host_control {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeRuntime;

Answer reply(const json& value, std::uint32_t status = ZENDRI_AMP_OK) { return {status, value.dump()}; }

// A runtime with a small library: the current model is the user file at
// /a/b/c/d/amp.nam, no cabinet is loaded.
struct Library {
    // The preset knows its model only by hash and name, not by library id: "d2" has to be matched
    // against the models below to arrive at m2. Location 0 stands for no cabinet.
    json preset = {{"model", {{"sha256", "d2"}, {"name", "Current"}}}, {"ir", {{"location", 0}}}};
    json device = {{"quality", "lite"}, {"channel", 2}, {"pending", false}};
    // Has to be nonzero, since 0 reads as a library still loading. The 7 also comes back in the
    // library.select commands, which shows they carry the generation just read.
    json status = {{"generation", 7}};
    // Six entries, of which three are usable as choices: m4 has a nonzero status, the fifth has no
    // id, and m5 has no status, which does not count as 0.
    json models = json::array({
        {{"id", "m1"}, {"name", "Factory"}, {"status", 0}, {"factory", true}, {"sha256", "d1"}},
        {{"id", "m2"}, {"name", "Deep"}, {"status", 0}, {"path", "/a/b/c/d/amp.nam"}, {"sha256", "d2"}},
        {{"id", "m3"}, {"name", "Root"}, {"status", 0}, {"path", "/amp.nam"}},
        {{"id", "m4"}, {"name", "Broken"}, {"status", 2}},
        {{"name", "No id"}, {"status", 0}},
        {{"id", "m5"}, {"name", "Unknown status"}},
    });
    json irs = json::array();

    // An op not listed here, such as library.select or device.configure, gets an empty object with
    // a success status, so changes are accepted unless a test installs its own handler.
    Answer operator()(const json& request) const {
        const std::string op = request["op"];
        if (op == "preset.inspect") return reply(preset);
        if (op == "device.inspect") return reply(device);
        if (op == "library.status") return reply(status);
        if (op == "library.list") {
            const json& all = request["kind"] == "model" ? models : irs;
            const std::size_t offset = request["offset"], limit = request["limit"];
            json page = json::array();
            // The bound is cut at the list's end: with 600 models and a limit of 128, offset 512
            // yields the 88 entries 512 to 599, and "next" becomes 600.
            for (std::size_t i = offset; i < std::min(all.size(), offset + limit); ++i) page.push_back(all[i]);
            return reply({{"entries", page}, {"next", offset + page.size()}, {"total", all.size()}});
        }
        return reply(json::object());
    }
};

class HostControlTest : public ::testing::Test {
protected:
    HostControlTest() {
        fake.handler = [this](const json& request) { return library(request); };
    }

    // describe through the table, asking twice as a host would.
    std::pair<std::uint32_t, json> describe() {
        const zendri_control_table* t = control.table(1, 40);
        std::uint32_t size = 0;
        std::uint32_t status = t->describe(t->context, nullptr, 0, &size);
        if (status != kBufferTooSmall) return {status, json()};
        // The runtime is queried anew, so the second call may need more.
        std::string buffer(size + 4096, 'x');
        status = t->describe(t->context, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &size);
        // The reported size counts the terminator. The buffer was filled with 'x', so a zero here
        // was written by the call, and parsing stops at it, ahead of the filler.
        EXPECT_EQ(buffer[size - 1], '\0');
        return {status, json::parse(buffer.c_str())};
    }

    std::uint32_t apply(const char* change) {
        const zendri_control_table* t = control.table(1, 40);
        return t->apply(t->context, change);
    }

    std::string error() {
        const zendri_control_table* t = control.table(1, 40);
        char buffer[512];
        std::uint32_t size = 0;
        EXPECT_EQ(t->error_text(t->context, buffer, sizeof buffer, &size), kDone);
        return std::string(buffer, size - 1);
    }

    FakeRuntime fake;
    Library library;
    // Control follows this variable rather than the pointer it held at construction: tests set it
    // to null later and the next call already reports the runtime as not ready.
    zendri_amp_instance* slot = fake.instance();
    int changes = 0;
    Control control{fake.api, slot, [this] { ++changes; }};
};

// A size of 0 is accepted as well as the exact 40 and gives the same table, while 41 is refused,
// and so is version 2 with the right size.
TEST_F(HostControlTest, TableIsHandedOutOnlyForVersionOneAndKnownSize) {
    const zendri_control_table* t = control.table(1, 40);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(control.table(1, 0), t);
    EXPECT_EQ(control.table(2, 40), nullptr);
    EXPECT_EQ(control.table(1, 41), nullptr);
    EXPECT_EQ(t->size, 40u);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->context, &control);
    EXPECT_TRUE(t->describe && t->apply && t->error_text);
}

TEST_F(HostControlTest, DescribeFollowsTheBufferRuleAndWritesSortedCompactText) {
    const zendri_control_table* t = control.table(1, 40);
    std::uint32_t size = 0;
    EXPECT_EQ(t->describe(t->context, nullptr, 0, &size), kBufferTooSmall);
    std::string buffer(size, 'x');
    std::uint32_t again = 0;
    EXPECT_EQ(t->describe(t->context, buffer.data(), size - 1, &again), kBufferTooSmall);
    ASSERT_EQ(t->describe(t->context, buffer.data(), size, &again), kDone);
    EXPECT_EQ(again, size);
    EXPECT_EQ(buffer.back(), '\0');
    const std::string text = buffer.c_str();
    // Compact, every object's keys in byte order: what the JSON library
    // writes back after reading it.
    EXPECT_EQ(text, json::parse(text).dump());
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix
    // check, which also pins "choices" as a control's first key.
    EXPECT_EQ(text.rfind("{\"controls\":[{\"choices\":", 0), 0u);
    // Every inspected request runs in the background.
    for (const json& request : fake.requests) EXPECT_EQ(request["background"], true);
}

TEST_F(HostControlTest, DescribeListsFourControlsWithTheirCurrentValues) {
    auto [status, text] = describe();
    ASSERT_EQ(status, kDone);
    const json& controls = text["controls"];
    ASSERT_EQ(controls.size(), 4u);

    const json& model = controls[0];
    EXPECT_EQ(model["id"], "model");
    EXPECT_EQ(model["name"], "Amp model");
    EXPECT_EQ(model["kind"], "choice");
    EXPECT_FALSE(model.contains("truncated"));
    // The detail keeps the last three parts of the path, so /a/b/c/d/amp.nam becomes c/d/amp.nam
    // and the shorter /amp.nam becomes amp.nam. The factory model has no path and therefore no
    // detail.
    const json expected = json::array({
        {{"id", "m1"}, {"name", "Factory"}},
        {{"id", "m2"}, {"name", "Deep"}, {"detail", "c/d/amp.nam"}},
        {{"id", "m3"}, {"name", "Root"}, {"detail", "amp.nam"}},
    });
    EXPECT_EQ(model["choices"], expected);
    EXPECT_EQ(model["value"], "m2");
    EXPECT_EQ(model["value_name"], "Deep");

    // No cabinet loaded: empty value, empty name, no choices.
    EXPECT_EQ(controls[1]["id"], "cabinet");
    EXPECT_EQ(controls[1]["name"], "Cabinet");
    EXPECT_EQ(controls[1]["value"], "");
    EXPECT_EQ(controls[1]["value_name"], "");

    EXPECT_EQ(controls[2]["id"], "quality");
    EXPECT_EQ(controls[2]["value"], "lite");
    EXPECT_EQ(controls[2]["value_name"], "Lite");
    EXPECT_EQ(controls[2]["choices"].size(), 2u);
    EXPECT_EQ(controls[3]["id"], "channel");
    EXPECT_EQ(controls[3]["name"], "Input channel");
    EXPECT_EQ(controls[3]["value"], "2");
    EXPECT_EQ(controls[3]["value_name"], "Mix");
    EXPECT_EQ(text["status"], json({{"error", ""}, {"pending", false}}));
}

TEST_F(HostControlTest, DescribeFallsBackWhereTheRuntimeIsSilentOrUnknown) {
    // No listed model has this hash, so no id can be given; the name then comes from the preset
    // itself.
    library.preset["model"]["sha256"] = "elsewhere";
    // Three departures at once: a quality without a known label is passed through with no
    // value_name, the numeric 1 counts as pending, and the channel is left out, which reads as 2.
    library.device = {{"quality", "ultra"}, {"pending", 1}};
    auto [status, text] = describe();
    ASSERT_EQ(status, kDone);
    const json& controls = text["controls"];
    EXPECT_EQ(controls[0]["value"], "");
    EXPECT_EQ(controls[0]["value_name"], "Current");
    EXPECT_EQ(controls[2]["value"], "ultra");
    EXPECT_FALSE(controls[2].contains("value_name"));
    EXPECT_EQ(controls[3]["value"], "2");  // absent channel
    EXPECT_EQ(text["status"]["pending"], true);
}

TEST_F(HostControlTest, DescribeStopsAtFiveHundredTwelveChoices) {
    library.models = json::array();
    for (int i = 0; i < 600; ++i) library.models.push_back({{"id", "m" + std::to_string(i)}, {"status", 0}});
    auto [status, text] = describe();
    ASSERT_EQ(status, kDone);
    const json& model = text["controls"][0];
    EXPECT_EQ(model["choices"].size(), 512u);
    EXPECT_EQ(model["choices"][511]["id"], "m511");
    EXPECT_EQ(model["truncated"], true);
    // Pages of 128: the fifth page holds the 513th usable entry.
    const auto ops = fake.ops();
    // Five model pages and one cabinet page, for each of the two calls.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "library.list"), 2 * (5 + 1));
}

TEST_F(HostControlTest, DescribeReportsLoadingAfterAHundredQueries) {
    // With generation 0 in each answer, a describe gives up after 100 queries and still succeeds,
    // carrying the loading text instead of failing.
    library.status = {{"generation", 0}};
    auto [status, text] = describe();
    ASSERT_EQ(status, kDone);
    EXPECT_EQ(text["status"]["loading"], "The amp and cabinet lists are still loading; ask again in a moment");
    const auto ops = fake.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "library.status"), 2 * 100);  // both describe calls
}

// The text is a headline and "ir_error" joined by ": ". The headline is "error" where present,
// else "load_error", so the first case passes over "model prepared". With an empty headline
// "ir_error" stands alone, and a failed_ticket of 0 means no failure, whatever texts are beside
// it.
TEST_F(HostControlTest, DescribeComposesTheLoadFailure) {
    struct Case {
        json device;
        const char* expected;
    };
    const Case cases[] = {
        {{{"failed_ticket", 3}, {"error", "Load failed"}, {"load_error", "model prepared"}, {"ir_error", "bad wav"}},
         "Load failed: bad wav"},
        {{{"failed_ticket", 3}, {"load_error", "not a model"}, {"ir_error", "bad wav"}}, "not a model: bad wav"},
        {{{"failed_ticket", 3}, {"error", ""}, {"ir_error", "bad wav"}}, "bad wav"},
        {{{"failed_ticket", 0}, {"error", "old"}, {"ir_error", "bad wav"}}, ""},
    };
    for (const Case& c : cases) {
        library.device = c.device;
        auto [status, text] = describe();
        ASSERT_EQ(status, kDone);
        EXPECT_EQ(text["status"]["error"], c.expected) << c.device.dump();
    }
}

TEST_F(HostControlTest, DescribeFailuresLeaveTheirReason) {
    slot = nullptr;
    const zendri_control_table* t = control.table(1, 40);
    // A marker value: a describe that fails must leave the size untouched, which a start at 0
    // could not show.
    std::uint32_t size = 12345;
    EXPECT_EQ(t->describe(t->context, nullptr, 0, &size), kDescribeFailed);
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(error(), "Zendri Amp is not ready yet");
    EXPECT_TRUE(fake.requests.empty());

    slot = fake.instance();
    // The runtime is back, but a channel of the wrong type makes the JSON conversion fail; the
    // library's own message becomes the reason.
    library.device = {{"channel", "two"}};
    EXPECT_EQ(describe().first, kDescribeFailed);
    EXPECT_NE(error().find("type must be number"), std::string::npos) << error();
}

TEST_F(HostControlTest, DescribeRetriesTheDeviceInspection) {
    int refusals = 3;
    fake.handler = [&](const json& request) {
        // The counter drops only for device.inspect, as && stops at a false operand. The first
        // describe sits through all three refusals.
        if (request["op"] == "device.inspect" && refusals-- > 0) return reply({{"error", "busy"}}, ZENDRI_AMP_BUSY);
        return library(request);
    };
    EXPECT_EQ(describe().first, kDone);

    // More refusals than one describe will sit through. The requests are cleared so that the count
    // below covers this call alone: it stops after 21 inspections.
    refusals = 1000;
    fake.requests.clear();
    const zendri_control_table* t = control.table(1, 40);
    std::uint32_t size = 0;
    EXPECT_EQ(t->describe(t->context, nullptr, 0, &size), kDescribeFailed);
    EXPECT_EQ(error(), "busy");
    const auto ops = fake.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "device.inspect"), 21);
}

TEST_F(HostControlTest, ApplySendsTheMatchingCommand) {
    struct Case {
        const char* change;
        json command;
    };
    // The unknown key "extra" is ignored. A model change sends cabinet_enabled false because the
    // preset's location is 0, while choosing a cabinet turns it on regardless. The channel's text
    // "1" is sent as the number 1.
    const Case cases[] = {
        {R"({"id":"model","value":"m3","extra":1})",
         {{"op", "library.select"}, {"id", "m3"}, {"generation", 7}, {"cabinet_enabled", false}, {"background", true}}},
        {R"({"id":"cabinet","value":"c1"})",
         {{"op", "library.select"}, {"id", "c1"}, {"generation", 7}, {"cabinet_enabled", true}, {"background", true}}},
        {R"({"id":"quality","value":"full"})", {{"op", "device.configure"}, {"quality", "full"}, {"background", true}}},
        {R"({"id":"channel","value":"1"})", {{"op", "device.configure"}, {"channel", 1}, {"background", true}}},
    };
    int expected_changes = 0;
    for (const Case& c : cases) {
        fake.requests.clear();
        EXPECT_EQ(apply(c.change), kDone) << c.change << ": " << error();
        EXPECT_EQ(fake.requests.back(), c.command) << c.change;
        EXPECT_EQ(changes, ++expected_changes);
    }
    // With a cabinet loaded, a new model keeps it on.
    library.preset["ir"]["location"] = 2;
    EXPECT_EQ(apply(R"({"id":"model","value":"m1"})"), kDone);
    EXPECT_EQ(fake.requests.back()["cabinet_enabled"], true);
}

TEST_F(HostControlTest, ApplyRefusalsSendNothingAndExplainThemselves) {
    struct Case {
        const char* change;
        const char* error;  // a fragment of the reason
    };
    // The trailing // note is itself the parse error, found before the missing "value" could
    // matter, and a null change is treated like unreadable text.
    const Case cases[] = {
        {R"({"id":"quality","value":"mid"})", "Quality is full or lite"},
        {R"({"id":"channel","value":"3"})", "The input channel is left, right or mix"},
        {R"({"id":"channel","value":1})", "type must be string"},
        {R"({"id":"gain","value":"1"})", "Zendri Amp has no control named gain"},
        {R"({"value":"1"})", "'id' not found"},
        {R"({"id":"model"} // note)", "parse error"},
        {nullptr, "parse error"},
    };
    for (const Case& c : cases) {
        fake.requests.clear();
        EXPECT_EQ(apply(c.change), kChangeFailed) << (c.change ? c.change : "null");
        EXPECT_NE(error().find(c.error), std::string::npos) << error();
        // The preset may be inspected for a pending change before the refusal, but no command may
        // follow.
        for (const json& request : fake.requests) EXPECT_EQ(request["op"], "preset.inspect");
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(HostControlTest, ApplyPassesOnTheRuntimesReason) {
    fake.handler = [&](const json& request) {
        if (request["op"] == "device.configure") return reply({{"error", "The device is gone"}}, ZENDRI_AMP_REFUSED);
        if (request["op"] == "library.select") return Answer{ZENDRI_AMP_REFUSED, ""};
        return library(request);
    };
    EXPECT_EQ(apply(R"({"id":"quality","value":"lite"})"), kChangeFailed);
    EXPECT_EQ(error(), "The device is gone");
    EXPECT_EQ(apply(R"({"id":"model","value":"m1"})"), kChangeFailed);
    EXPECT_EQ(error(), "Zendri Amp refused the change");
    EXPECT_EQ(changes, 0);

    slot = nullptr;
    EXPECT_EQ(apply(R"({"id":"quality","value":"lite"})"), kChangeFailed);
    EXPECT_EQ(error(), "Zendri Amp is not ready yet");
}

TEST_F(HostControlTest, ApplyWaitsForAPendingChange) {
    library.preset["pending"] = true;
    // The id is deliberately unknown: the pending check has to come before the change is judged,
    // or this would fail with the unknown-control reason.
    EXPECT_EQ(apply(R"({"id":"gain","value":"x"})"), kChangePending);
    EXPECT_EQ(error(), "An earlier change is still being prepared");
    EXPECT_EQ(fake.ops(), std::vector<std::string>{"preset.inspect"});
    EXPECT_EQ(changes, 0);
}

// An adapter whose editor edits wait in it routes the change itself: the
// change goes its way alone (the inspections straight to the runtime), and
// one it cannot send now is an earlier change still being prepared.
TEST_F(HostControlTest, ARoutedChangeGoesTheAdaptersWayOrWaits) {
    std::vector<json> routed;
    std::uint32_t answer = ZENDRI_AMP_BUSY;
    // Texts are recorded even when answered busy, so attempts can be counted; with answer at OK
    // they go on to the fake runtime.
    control.route_changes([&](const std::string& text) {
        routed.push_back(json::parse(text));
        return answer == ZENDRI_AMP_OK ? fake.api.command(slot, text.data(), std::uint32_t(text.size())) : answer;
    });
    fake.requests.clear();
    EXPECT_EQ(apply(R"({"id":"quality","value":"lite"})"), kChangePending);
    EXPECT_EQ(error(), "An earlier change is still being prepared");
    EXPECT_EQ(changes, 0);
    for (const json& request : fake.requests) EXPECT_NE(request["op"], "device.configure");
    answer = ZENDRI_AMP_OK;
    EXPECT_EQ(apply(R"({"id":"quality","value":"lite"})"), kDone) << error();
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_EQ(routed.back(), (json{{"op", "device.configure"}, {"quality", "lite"}, {"background", true}}));
    EXPECT_EQ(fake.requests.back(), routed.back());
}

TEST_F(HostControlTest, OtherThreadsAreTurnedAway) {
    // Leaves a known reason behind first, so the last check can show that calls from the other
    // thread did not overwrite it.
    EXPECT_EQ(apply(R"({"id":"gain","value":"x"})"), kChangeFailed);
    const std::size_t sent = fake.requests.size();
    const zendri_control_table* t = control.table(1, 40);
    std::uint32_t results[3] = {};
    // Joined at once, so the results are complete before they are read on this thread.
    std::thread([&] {
        std::uint32_t size = 0;
        char buffer[64];
        results[0] = t->describe(t->context, buffer, sizeof buffer, &size);
        results[1] = t->apply(t->context, R"({"id":"quality","value":"full"})");
        results[2] = t->error_text(t->context, buffer, sizeof buffer, &size);
    }).join();
    for (std::uint32_t result : results) EXPECT_EQ(result, kWrongThread);
    EXPECT_EQ(fake.requests.size(), sent);
    EXPECT_EQ(error(), "Zendri Amp has no control named gain");
}

}  // namespace
}  // namespace zendri::amp::host_control
