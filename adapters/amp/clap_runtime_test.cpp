// The CLAP plug-in over the real amp runtime, loaded as the bundle loads it,
// with a scripted editor: what only the runtime's own ordering shows.
#include "adapters/amp/clap_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_test_host.h"
#include "adapters/amp/real_runtime.h"
#include "platform/clap/vendor.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::clap {

zendri_amp_get_api_fn runtime_entry() { return testing::runtime_entry(); }
zendri_amp_get_view_api_fn editor_entry() { return &testing::FakeView::get_api; }

namespace {

using testing::Audio;
using testing::FakeView;
using testing::TestHost;

// A plug-in playing at 48 kHz with its editor open, over the real runtime;
// taken down in the host's order when it goes.
struct PlayingWithEditor {
    FakeView view;
    TestHost host;
    const clap_plugin* plugin = nullptr;
    const clap_plugin_gui* gui = nullptr;
    bool processing = false;

    ::testing::AssertionResult start() {
        plugin = Plugin::create(&host.host, kPluginId);
        if (!plugin) return ::testing::AssertionFailure() << "not created";
        if (!plugin->init(plugin)) return ::testing::AssertionFailure() << "init failed";
        if (!plugin->activate(plugin, 48000.0, 1, 512)) return ::testing::AssertionFailure() << "not activated";
        if (!plugin->start_processing(plugin)) {
            plugin->deactivate(plugin);
            return ::testing::AssertionFailure() << "not processing";
        }
        processing = true;
        gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) {
            gui = nullptr;
            return ::testing::AssertionFailure() << "no editor";
        }
        return ::testing::AssertionSuccess();
    }
    ~PlayingWithEditor() {
        if (!plugin) return;
        if (gui) gui->destroy(plugin);
        if (processing) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
        }
        plugin->destroy(plugin);
    }
};

// The user turns the output knob in the editor and the host loads a preset in
// the same main-thread turn: the turn still waits in the plug-in for the audio
// thread. The older turn yields to the loaded sound; one made after the load
// stays on it.
TEST(AnEditorEditAroundAPresetLoad, CountsFromWhenItWasMade) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    for (const bool edit_first : {true, false}) {
        SCOPED_TRACE(edit_first ? "edit, then load" : "load, then edit");
        PlayingWithEditor playing;
        ASSERT_TRUE(playing.start());
        FakeView& view = playing.view;
        TestHost& host = playing.host;
        const clap_plugin* plugin = playing.plugin;
        const auto* load =
            static_cast<const clap_plugin_preset_load*>(plugin->get_extension(plugin, CLAP_EXT_PRESET_LOAD));
        const auto* params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        Audio audio(512);
        for (int i = 0; i < 4; ++i) plugin->process(plugin, &audio.process);
        plugin->on_main_thread(plugin);
        zendri_amp_readback seen{};
        seen.size = sizeof seen;
        ASSERT_EQ(view.client.read(view.client.context, &seen), 0);
        const std::uint64_t before = seen.requested;

        const auto edit = [&] { return view.client.edit(view.client.context, 0x1002, -20.0f, 0, 0); };
        if (edit_first) {
            ASSERT_EQ(edit(), 0);
        }
        ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "factory.metal"));
        if (!edit_first) {
            ASSERT_EQ(edit(), 0);
        }
        // Until the runtime has taken the new sound; a bound on a hang only.
        for (int i = 0; i < 20000; ++i) {
            plugin->process(plugin, &audio.process);
            plugin->on_main_thread(plugin);
            seen = {};
            seen.size = sizeof seen;
            ASSERT_EQ(view.client.read(view.client.context, &seen), 0);
            if (seen.requested > before && seen.settled == seen.requested) break;
            ASSERT_EQ(seen.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED, 0u) << "the load failed";
        }
        ASSERT_EQ(seen.settled, seen.requested) << "the load never settled";
        plugin->process(plugin, &audio.process);
        double output = 99;
        ASSERT_TRUE(params->get_value(plugin, 0x1002, &output));
        EXPECT_EQ(output, edit_first ? 0.0 : -20.0);
        EXPECT_TRUE(host.errors.empty());
    }
}

// Two editor edits in one turn, the second one the playing sound cannot take
// (calibration on: Clean has no calibration origin), then an editor query.
// The good edit plays whether or not a command follows, and the host hears
// of it alone: never of the refused one, nor of one that did not play.
TEST(AnEditorEditBesideARefusedOne, PlaysAndAloneReachesTheHost) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    for (const bool with_command : {false, true}) {
        SCOPED_TRACE(with_command ? "edits, then a query" : "edits only");
        PlayingWithEditor playing;
        ASSERT_TRUE(playing.start());
        FakeView& view = playing.view;
        const clap_plugin* plugin = playing.plugin;
        const auto* params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        testing::OutputEvents out;
        Audio audio(512);
        audio.process.out_events = &out.list;
        for (int i = 0; i < 4; ++i) plugin->process(plugin, &audio.process);
        plugin->on_main_thread(plugin);

        const zendri_amp_view_client& c = view.client;
        ASSERT_EQ(c.edit(c.context, 0x1002, -20.0f, 0, 0), 0);
        ASSERT_EQ(c.edit(c.context, 0x5001, 1.0f, 0, 0), 0);
        if (with_command) {
            const std::string query = R"({"op":"device.inspect","background":true})";
            ASSERT_EQ(c.command(c.context, query.data(), std::uint32_t(query.size())), 0);
        }
        for (int i = 0; i < 50; ++i) {
            plugin->process(plugin, &audio.process);
            plugin->on_main_thread(plugin);
        }
        double output = 99, calibration = 99;
        ASSERT_TRUE(params->get_value(plugin, 0x1002, &output));
        ASSERT_TRUE(params->get_value(plugin, 0x5001, &calibration));
        EXPECT_EQ(output, -20.0) << "the good edit is lost";
        EXPECT_EQ(calibration, 0.0);
        std::vector<std::pair<clap_id, double>> told;
        for (const auto& seen : out.seen)
            if (seen.type == CLAP_EVENT_PARAM_VALUE) told.emplace_back(seen.id, seen.value);
        EXPECT_EQ(told, (std::vector<std::pair<clap_id, double>>{{0x1002, -20.0}}));
    }
}

// The user switches the cabinet off in the editor, then the host's engine
// chooses a cabinet through the control table in the same main-thread turn,
// the editor's edit still waiting for the audio thread: the choice, made
// later, plays the cabinet.
TEST(AnEditorEditBeforeAControlTableChange, GoesInBeforeIt) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    // A library holding one cabinet, added through a runtime instance of its own.
    const std::string ir = (folder.path() / "Room.wav").string();
    const std::string sox = "sox -n -r 48000 -c 1 -b 24 '" + ir + "' synth 0.05 noise fade 0 0.05 0.01 2>/dev/null";
    ASSERT_EQ(std::system(sox.c_str()), 0) << sox;
    zendri_amp_api api{};
    ASSERT_EQ(runtime_entry()(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api), 0u);
    zendri_amp_instance* librarian = nullptr;
    ASSERT_EQ(api.create(&librarian), 0u);
    const auto ask = [&](const nlohmann::json& request) {
        const std::string text = request.dump();
        EXPECT_EQ(api.command(librarian, text.data(), std::uint32_t(text.size())), 0u);
        std::uint32_t length = 0;
        api.reply(librarian, nullptr, 0, &length);
        std::string reply(length, '\0');
        api.reply(librarian, reply.data(), length, &length);
        return nlohmann::json::parse(reply.c_str(), nullptr, false);
    };
    ask({{"op", "library.add_root"}, {"path", folder.path().string()}});
    for (int i = 0; i < 5000 && ask({{"op", "library.status"}}).value("scanning", true); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    api.destroy(librarian);

    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "the edit still waits" : "the edit is in");
        PlayingWithEditor playing;
        ASSERT_TRUE(playing.start());
        const clap_plugin* plugin = playing.plugin;
        const zendri_amp_view_client& c = playing.view.client;
        const auto* params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        const auto* table = static_cast<const zendri_control_table*>(plugin->get_extension(plugin, clap_ext::kControl));
        ASSERT_NE(table, nullptr);
        Audio audio(512);
        for (int i = 0; i < 4; ++i) plugin->process(plugin, &audio.process);
        plugin->on_main_thread(plugin);
        std::uint32_t size = 0;
        std::string text(1 << 20, '\0');
        ASSERT_EQ(table->describe(table->context, text.data(), std::uint32_t(text.size()), &size), 0u);
        const nlohmann::json described = nlohmann::json::parse(text.c_str());
        const nlohmann::json& cabinets = described["controls"][1]["choices"];
        ASSERT_FALSE(cabinets.empty()) << described;
        double enabled = 99;
        ASSERT_TRUE(params->get_value(plugin, 0x4001, &enabled));
        ASSERT_EQ(enabled, 1.0);

        ASSERT_EQ(c.edit(c.context, 0x4001, 0.0f, 0, 0), 0);
        if (!waiting) {
            for (int i = 0; i < 4; ++i) plugin->process(plugin, &audio.process);
            ASSERT_TRUE(params->get_value(plugin, 0x4001, &enabled));
            ASSERT_EQ(enabled, 0.0);
        }
        const std::string change =
            nlohmann::json{{"id", "cabinet"}, {"value", cabinets[0]["id"].get<std::string>()}}.dump();
        ASSERT_EQ(table->apply(table->context, change.c_str()), 0u);
        zendri_amp_readback seen{};
        for (int i = 0; i < 20000; ++i) {
            plugin->process(plugin, &audio.process);
            plugin->on_main_thread(plugin);
            seen = {};
            seen.size = sizeof seen;
            ASSERT_EQ(c.read(c.context, &seen), 0);
            if (seen.settled == seen.requested && i > 4) break;
        }
        ASSERT_EQ(seen.settled, seen.requested) << "the choice never settled";
        ASSERT_TRUE(params->get_value(plugin, 0x4001, &enabled));
        EXPECT_EQ(enabled, 1.0) << "the editor's older edit went in after the choice made later";
    }
}

// The user turns knobs in the editor while the host keeps the amp inactive,
// one inside a gesture begun while it played, and the host saves the
// project: the saved state holds both, and the activation afterwards plays
// them as they are, every gesture ending in the runtime. The user may let go
// of the knob while inactive and turn it again (in a new gesture or not):
// the new value is saved too. After a cancel it is kept instead: the save
// fails, and the activation plays it after the cancel.
TEST(EditsKeptWhileInactive, AreInTheStateSavedBeforeTheActivation) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    struct Edit {
        std::uint32_t phase;
        std::uint64_t gesture;
    };
    struct Case {
        const char* name;
        std::vector<Edit> inactive, active;  // of 0x1001 (values 6), after gesture 5 began while playing
        bool saves = true;
        // A value outside the open gesture, with nothing kept to end it
        // first, is refused as it is while the amp plays: it leaves the 2.
        double input = 6.0;
    };
    for (const Case& row : {Case{"a value inside the gesture, its end after the activation", {{0, 5}}, {{2, 5}}},
                          Case{"a value inside the gesture, then its end", {{0, 5}, {2, 5}}, {}},
                          Case{"its end, then a whole new gesture", {{2, 5}, {1, 8}, {0, 8}, {2, 8}}, {}},
                          Case{"its end, then a new gesture still open", {{2, 5}, {1, 8}, {0, 8}}, {{2, 8}}},
                          Case{"its end, then a plain value", {{2, 5}, {0, 0}}, {}},
                          Case{"its cancel, then a plain value", {{3, 5}, {0, 0}}, {}, false},
                          Case{"a plain value, the gesture never ended", {{0, 0}}, {{2, 5}}, true, 2.0},
                          Case{"a whole new gesture, the first never ended", {{1, 8}, {0, 8}, {2, 8}}, {{2, 5}}, true,
                               2.0}}) {
        SCOPED_TRACE(row.name);
        PlayingWithEditor playing;
        ASSERT_TRUE(playing.start());
        const clap_plugin* plugin = playing.plugin;
        const zendri_amp_view_client& c = playing.view.client;
        const auto* params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        const auto* state = static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
        const auto edit = [&](const Edit& e) {
            return c.edit(c.context, 0x1001, e.phase == 0 ? 6.0f : 0.0f, e.phase, e.gesture);
        };
        Audio audio(512);
        for (int i = 0; i < 4; ++i) plugin->process(plugin, &audio.process);
        ASSERT_EQ(c.edit(c.context, 0x1001, 0.0f, 1, 5), 0);
        ASSERT_EQ(c.edit(c.context, 0x1001, 2.0f, 0, 5), 0);
        plugin->process(plugin, &audio.process);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        playing.processing = false;
        for (const Edit& e : row.inactive) ASSERT_EQ(edit(e), 0);
        ASSERT_EQ(c.edit(c.context, 0x1002, -20.0f, 0, 0), 0);
        testing::Streams saved;
        EXPECT_EQ(state->save(plugin, &saved.out), row.saves);
        if (row.saves) {
            TestHost other_host;
            const clap_plugin* other = Plugin::create(&other_host.host, kPluginId);
            ASSERT_NE(other, nullptr);
            ASSERT_TRUE(other->init(other));
            const auto* other_state =
                static_cast<const clap_plugin_state*>(other->get_extension(other, CLAP_EXT_STATE));
            const auto* other_params =
                static_cast<const clap_plugin_params*>(other->get_extension(other, CLAP_EXT_PARAMS));
            testing::Streams loaded;
            loaded.bytes = saved.bytes;
            EXPECT_TRUE(other_state->load(other, &loaded.in));
            double input = 99, output = 99;
            EXPECT_TRUE(other_params->get_value(other, 0x1001, &input));
            EXPECT_TRUE(other_params->get_value(other, 0x1002, &output));
            EXPECT_EQ(input, row.input) << "saved";
            EXPECT_EQ(output, -20.0) << "saved";
            other->destroy(other);
        }

        ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 512));
        ASSERT_TRUE(plugin->start_processing(plugin));
        playing.processing = true;
        for (const Edit& e : row.active) ASSERT_EQ(edit(e), 0);
        for (int i = 0; i < 4; ++i) {
            plugin->process(plugin, &audio.process);
            plugin->on_main_thread(plugin);
        }
        zendri_amp_readback seen{};
        seen.size = sizeof seen;
        ASSERT_EQ(c.read(c.context, &seen), 0);
        EXPECT_EQ(seen.gesture_mask, 0u) << "every gesture ended";
        double input = 99, output = 99;
        EXPECT_TRUE(params->get_value(plugin, 0x1001, &input));
        EXPECT_TRUE(params->get_value(plugin, 0x1002, &output));
        EXPECT_EQ(input, row.input) << "played";
        EXPECT_EQ(output, -20.0) << "played";
    }
}

// The same before any activation, on a state the host loaded first (no
// sound prepared yet): the save still holds the edit.
TEST(EditsKeptWhileInactive, AreInTheStateSavedBeforeAnyActivation) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    FakeView view;
    TestHost host;
    const auto instance = [&] {
        const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
        EXPECT_TRUE(plugin && plugin->init(plugin));
        return plugin;
    };
    const auto state_of = [](const clap_plugin* plugin) {
        return static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    };
    const clap_plugin* first = instance();
    testing::Streams project;
    ASSERT_TRUE(state_of(first)->save(first, &project.out));
    first->destroy(first);

    const clap_plugin* plugin = instance();
    ASSERT_TRUE(state_of(plugin)->load(plugin, &project.in));
    const auto* gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_EQ(view.client.edit(view.client.context, 0x1002, -20.0f, 0, 0), 0);
    testing::Streams saved;
    EXPECT_TRUE(state_of(plugin)->save(plugin, &saved.out));
    gui->destroy(plugin);
    plugin->destroy(plugin);

    const clap_plugin* reopened = instance();
    testing::Streams loaded;
    loaded.bytes = saved.bytes;
    EXPECT_TRUE(state_of(reopened)->load(reopened, &loaded.in));
    const auto* params = static_cast<const clap_plugin_params*>(reopened->get_extension(reopened, CLAP_EXT_PARAMS));
    double output = 99;
    EXPECT_TRUE(params->get_value(reopened, 0x1002, &output));
    EXPECT_EQ(output, -20.0);
    reopened->destroy(reopened);
}

}  // namespace
}  // namespace zendri::amp::clap
