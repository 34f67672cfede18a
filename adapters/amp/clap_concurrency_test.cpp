// The edit ring between the editor's thread and the audio thread, under
// ThreadSanitizer: every edit reaches the runtime and the host exactly once
// and in order, whatever the interleaving, with the ring often full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/clap_test_host.h"
#include "adapters/amp/fake_runtime.h"
#include "tests/support/scoped_threads.h"

namespace zendri::amp::clap {

zendri_amp_get_api_fn runtime_entry() { return &testing::FakeRuntime::get_api; }
zendri_amp_get_view_api_fn editor_entry() { return &testing::FakeView::get_api; }

namespace {

// A playing plug-in with its editor open, over a runtime whose 19
// parameters take any value up to 1e9 (the edits count up).
const clap_plugin* playing_with_editor(testing::FakeRuntime& fake, testing::TestHost& host) {
    fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
        if (index >= ZENDRI_AMP_PARAMETER_COUNT) return ZENDRI_AMP_INVALID_ARGUMENT;
        out->id = 100 + index;
        out->flags = ZENDRI_AMP_PARAMETER_AUTOMATABLE;
        out->maximum = 1e9f;
        return ZENDRI_AMP_OK;
    };
    const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
    if (!plugin) return nullptr;
    const auto* gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    if (!plugin->init(plugin) || !gui->create(plugin, CLAP_WINDOW_API_X11, false) ||
        !plugin->activate(plugin, 48000.0, 1, 64) || !plugin->start_processing(plugin)) {
        plugin->destroy(plugin);
        return nullptr;
    }
    return plugin;
}

TEST(ClapEditRing, EditsCrossToTheAudioThreadOnceAndInOrder) {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    const clap_plugin* plugin = playing_with_editor(fake, host);
    ASSERT_TRUE(plugin);
    fake.flushed.reserve(1 << 16);
    fake.calls.reserve(1 << 16);

    constexpr int kEdits = 20000;
    testing::OutputEvents out;
    out.seen.reserve(kEdits);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> l(64), r(64), ol(64), orr(64);
        float* in[2] = {l.data(), r.data()};
        float* outs[2] = {ol.data(), orr.data()};
        clap_audio_buffer input{in, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
        clap_process process{-1, 64, nullptr, &input, &output, 1, 1, nullptr, &out.list};
        // Until the editor is done and everything it wrote went out.
        while (!done.load(std::memory_order_acquire) || out.seen.size() < std::size_t(kEdits)) {
            out.room = out.seen.size() + 37;  // the host takes a few per block
            plugin->process(plugin, &process);
        }
    });
    const zendri_amp_view_client& client = view.client;
    int refused = 0;
    for (int i = 0; i < kEdits; ++i) {
        while (client.edit(client.context, 100 + i % 19, float(i), 0, 1) == ZENDRI_AMP_BUSY) {
            ++refused;
            std::this_thread::yield();
        }
    }
    done.store(true, std::memory_order_release);
    audio.join();

    ASSERT_EQ(out.seen.size(), std::size_t(kEdits));
    ASSERT_EQ(fake.flushed.size(), std::size_t(kEdits));
    for (int i = 0; i < kEdits; ++i) {
        ASSERT_EQ(out.seen[i].value, double(i)) << i;
        ASSERT_EQ(fake.flushed[i][0].value, float(i)) << i;
        ASSERT_EQ(out.seen[i].id, std::uint32_t(100 + i % 19));
    }
    std::printf("editor waited on a full ring %d times\n", refused);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

// The host loads states on the main thread, where the editor also edits and
// the plug-in's callbacks are answered, while the audio thread forwards the
// edits: no value edit made before a load reaches the runtime once that load
// began, and those made after the last load all reach it, once and in order.
namespace loading {
struct Flushed {
    float value;
    int loads;  // loads begun when it was applied
};
std::atomic<int> begun{0};
std::atomic<float> last{-1.0f};
std::vector<Flushed> flushed;  // whoever applies edits writes it; read after the join
}  // namespace loading

TEST(ClapEditRing, NoEditMadeBeforeAStateLoadReachesTheRuntimeAfterIt) {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    fake.api.set_state = [](zendri_amp_instance*, const void*, std::uint32_t) -> std::uint32_t {
        loading::begun.fetch_add(1, std::memory_order_seq_cst);
        return ZENDRI_AMP_OK;
    };
    fake.api.flush = [](zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) -> std::uint32_t {
        if (count == 1 && events[0].phase == 0) {
            loading::flushed.push_back({events[0].value, loading::begun.load(std::memory_order_seq_cst)});
            loading::last.store(events[0].value);
        }
        return ZENDRI_AMP_OK;
    };
    constexpr int kEdits = 20000, kEvery = 400;
    loading::begun.store(0);
    loading::last.store(-1.0f);
    loading::flushed.clear();
    loading::flushed.reserve(kEdits);
    const clap_plugin* plugin = playing_with_editor(fake, host);
    ASSERT_TRUE(plugin);
    const auto* state = static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));

    testing::OutputEvents out;
    out.seen.reserve(kEdits);
    std::vector<int> loads_before(kEdits);
    int loads = 0;
    std::atomic<bool> applied_all{false};
    {
        zendri::test::ScopedThreads threads;
        threads.start([&](const zendri::test::ScopedThreads& self) {
            std::vector<float> l(64), r(64), ol(64), orr(64);
            float* in[2] = {l.data(), r.data()};
            float* outs[2] = {ol.data(), orr.data()};
            clap_audio_buffer input{in, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
            clap_process process{-1, 64, nullptr, &input, &output, 1, 1, nullptr, &out.list};
            // Until the last edit, made after the last load, was applied.
            while (!self.stopping() && loading::last.load() != float(kEdits - 1)) {
                out.room = out.seen.size() + 37;
                plugin->process(plugin, &process);
            }
            applied_all.store(true);
        });
        const auto answer_callbacks = [&] { plugin->on_main_thread(plugin); };
        const zendri_amp_view_client& client = view.client;
        for (int i = 0; i < kEdits; ++i) {
            if (i % kEvery == kEvery / 2) {
                // A load the audio side keeps from its turn is not
                // available; the host loads again.
                for (;;) {
                    testing::Streams bytes;
                    bytes.bytes.assign(64, 's');
                    if (state->load(plugin, &bytes.in)) break;
                    answer_callbacks();
                    std::this_thread::yield();
                }
                ++loads;
            }
            loads_before[std::size_t(i)] = loads;
            while (client.edit(client.context, 100 + i % 19, float(i), 0, 1) == ZENDRI_AMP_BUSY) {
                answer_callbacks();
                std::this_thread::yield();
            }
        }
        while (!applied_all.load()) {
            answer_callbacks();
            std::this_thread::yield();
        }
        threads.join();
    }
    ASSERT_EQ(loading::begun.load(), loads);
    float last = -1.0f;
    int after_last_load = 0;
    for (const loading::Flushed& f : loading::flushed) {
        ASSERT_GT(f.value, last) << "once and in order";
        last = f.value;
        const int made_after = loads_before[std::size_t(f.value)];
        ASSERT_LE(f.loads, made_after) << "edit " << f.value << " was made before load " << made_after + 1
                                       << " and applied after it began";
        after_last_load += made_after == loads;
    }
    EXPECT_EQ(after_last_load, kEdits - (kEvery * (loads - 1) + kEvery / 2)) << "every edit after the last load";
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

// A host loads states while its audio thread plays blocks and no editor edit
// is outstanding: the audio side then has nothing to apply, so it never
// keeps a load from its turn, and every load is taken.
namespace playing {
std::atomic<int> loaded{0};
}  // namespace playing

TEST(ClapEditRing, AStateLoadWithNoEditorEditOutstandingIsTakenWhilePlaying) {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    fake.api.set_state = [](zendri_amp_instance*, const void*, std::uint32_t) -> std::uint32_t {
        playing::loaded.fetch_add(1);
        return ZENDRI_AMP_OK;
    };
    playing::loaded.store(0);
    const clap_plugin* plugin = playing_with_editor(fake, host);
    ASSERT_TRUE(plugin);
    const auto* state = static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    constexpr int kLoads = 20000;
    int refused = 0;
    {
        std::atomic<bool> done{false};
        std::atomic<int> blocks{0};
        zendri::test::ScopedThreads threads([&] { done.store(true); });
        threads.start([&] {
            std::vector<float> l(64), r(64), ol(64), orr(64);
            float* in[2] = {l.data(), r.data()};
            float* outs[2] = {ol.data(), orr.data()};
            clap_audio_buffer input{in, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
            clap_process process{-1, 64, nullptr, &input, &output, 1, 1, nullptr, nullptr};
            while (!done.load()) {
                plugin->process(plugin, &process);
                blocks.fetch_add(1);
            }
        });
        while (blocks.load() == 0) std::this_thread::yield();
        for (int i = 0; i < kLoads; ++i) {
            testing::Streams bytes;
            bytes.bytes.assign(64, 's');
            refused += !state->load(plugin, &bytes.in);
        }
        done.store(true);
        threads.join();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(playing::loaded.load(), kLoads);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

// The host's audio thread sits in the plug-in's report of an editor edit, in
// its own output list's try_push, until its main thread has done something
// (a host whose output list hands events to its main thread, or takes a lock
// that thread holds while calling the plug-in). Meanwhile the main thread
// sends an editor command and loads a preset: neither waits for the audio
// thread, and each reaches the runtime.
namespace stalled {
std::atomic<bool> inside{false}, open{false};
bool push(const clap_output_events*, const clap_event_header*) {
    inside.store(true);
    while (!open.load()) std::this_thread::yield();
    return true;
}
}  // namespace stalled

TEST(ClapEditRing, RequestsOnTheMainThreadNeverWaitForTheAudioThread) {
    for (const bool preset : {false, true}) {
        SCOPED_TRACE(preset ? "preset load" : "editor command");
        testing::FakeRuntime fake;
        testing::FakeView view;
        testing::TestHost host;
        const clap_plugin* plugin = playing_with_editor(fake, host);
        ASSERT_TRUE(plugin);
        stalled::inside.store(false);
        stalled::open.store(false);
        const zendri_amp_view_client& client = view.client;
        ASSERT_EQ(client.edit(client.context, 104, 3.0f, 0, 0), 0);
        std::atomic<bool> returned{false};
        {
            zendri::test::ScopedThreads threads([] { stalled::open.store(true); });
            threads.start([&] {
                std::vector<float> l(64), r(64), ol(64), orr(64);
                float* in[2] = {l.data(), r.data()};
                float* outs[2] = {ol.data(), orr.data()};
                clap_audio_buffer input{in, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
                clap_output_events out{nullptr, stalled::push};
                clap_process process{-1, 64, nullptr, &input, &output, 1, 1, nullptr, &out};
                plugin->process(plugin, &process);
            });
            while (!stalled::inside.load()) std::this_thread::yield();
            threads.start([&] {
                if (preset) {
                    const auto* load = static_cast<const clap_plugin_preset_load*>(
                        plugin->get_extension(plugin, CLAP_EXT_PRESET_LOAD));
                    EXPECT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr,
                                                    "factory.metal"));
                } else {
                    const std::string text = R"({"op":"factory.select","id":"factory.metal"})";
                    EXPECT_EQ(client.command(client.context, text.data(), std::uint32_t(text.size())), 0);
                }
                returned.store(true);
            });
            // Bounds a hang only: the main thread's call returns on its own.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            EXPECT_TRUE(returned.load()) << "the main thread waits for the host's audio thread";
        }
        if (preset) {
            EXPECT_EQ(fake.ops(), std::vector<std::string>{"factory.select"});
        } else {
            EXPECT_NE(fake.async_text.find("factory.select"), std::string::npos);
        }
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
}

// Editor edits and commands on the main thread while the audio thread's
// blocks carry host values of the same parameter, over a runtime that, like
// the real one, takes one caller at a time and answers the other busy. The
// last host value, made after every editor edit, is what the parameter ends
// on: no older editor value goes in after it, whoever applies it. Its block
// comes while a command waits with an editor value behind it.
namespace racing {
std::atomic<bool> busy{false}, held_back{true};
std::atomic<float> last{-1.0f};
std::uint32_t take(const zendri_amp_event* events, std::uint32_t count) {
    if (busy.exchange(true)) return ZENDRI_AMP_BUSY;
    std::uint32_t status = ZENDRI_AMP_OK;
    for (std::uint32_t i = 0; i < count; ++i)
        if (events[i].id == 105 && held_back.load()) status = ZENDRI_AMP_BUSY;
    for (std::uint32_t i = 0; i < count && status == ZENDRI_AMP_OK; ++i)
        if (events[i].id == 106 && events[i].phase == 0) last.store(events[i].value);
    busy.store(false);
    return status;
}
}  // namespace racing

TEST(ClapEditRing, TheLastHostValueStaysWhateverAppliesTheEditorsOlderOnes) {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    racing::busy.store(false);
    racing::held_back.store(false);
    racing::last.store(-1.0f);
    fake.api.flush = [](zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) {
        return racing::take(events, count);
    };
    fake.api.process = [](zendri_amp_instance*, const zendri_amp_audio* audio) {
        return racing::take(audio->events, audio->event_count);
    };
    fake.async_reply_status = ZENDRI_AMP_INVALID_ARGUMENT;  // no command of the runtime's own to wait for
    const clap_plugin* plugin = playing_with_editor(fake, host);
    ASSERT_TRUE(plugin);
    const zendri_amp_view_client& client = view.client;
    const std::string list = R"({"op":"library.list"})";
    constexpr float kFinal = 5e8f;
    std::atomic<bool> edited{false}, final_sent{false};
    std::atomic<int> blocks_after{0};
    {
        zendri::test::ScopedThreads threads;
        threads.start([&](const zendri::test::ScopedThreads& self) {
            testing::Audio audio(64);
            testing::OutputEvents out;
            out.seen.reserve(1 << 16);
            audio.process.out_events = &out.list;
            float value = 1e6f;
            while (!self.stopping()) {
                testing::InputEvents events;
                const bool last = edited.load() && !final_sent.load();
                if (!final_sent.load()) events.add(106, last ? kFinal : value++);
                audio.process.in_events = &events.list;
                if (out.seen.size() > out.seen.capacity() - 64) out.seen.clear();
                while (plugin->process(plugin, &audio.process) != CLAP_PROCESS_CONTINUE && !self.stopping()) {
                    std::this_thread::yield();
                }
                if (last) final_sent.store(true);
                else if (final_sent.load()) blocks_after.fetch_add(1);
            }
        });
        const auto turn = [&] {
            plugin->on_main_thread(plugin);
            std::this_thread::yield();
        };
        for (int i = 0; i < 3000; ++i) {
            while (client.edit(client.context, 106, float(i), 0, 0) == ZENDRI_AMP_BUSY) turn();
            if (i % 5 == 0) client.command(client.context, list.data(), std::uint32_t(list.size()));
            if (i % 3 == 0) turn();
        }
        // The last command waits behind an edit the runtime holds back, and
        // an editor value waits behind the command.
        racing::held_back.store(true);
        while (client.edit(client.context, 105, 1.0f, 0, 0) == ZENDRI_AMP_BUSY) turn();
        while (client.command(client.context, list.data(), std::uint32_t(list.size())) == ZENDRI_AMP_BUSY) turn();
        while (client.edit(client.context, 106, 7.0f, 0, 0) == ZENDRI_AMP_BUSY) turn();
        edited.store(true);
        while (!final_sent.load()) std::this_thread::yield();
        racing::held_back.store(false);
        // Until no command waits and later blocks applied what followed it.
        char reply[64];
        std::uint32_t length = 0;
        while (client.reply(client.context, reply, sizeof reply, &length) == ZENDRI_AMP_BUSY) turn();
        const int seen = blocks_after.load();
        while (blocks_after.load() < seen + 3) turn();
        threads.stop_and_join();
    }
    EXPECT_EQ(racing::last.load(), kFinal);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}


// A host value that reached the runtime while the main thread held the turn
// for a command goes in again when the turn is let go, after the editor's
// older value. Here the audio thread is inside its next block just then and
// the runtime answers that put busy: the host's value is still owed, and a
// later block (carrying nothing) or the main thread's next turn puts it in.
namespace handback {
constexpr float kEditor = 7.0f, kHost = 5e8f;
std::atomic<bool> busy{false}, hooked{false}, hold_block{false}, release{false};
std::atomic<int> audio_step{0}, main_step{0};
std::atomic<float> last{-1.0f};
std::thread::id main_id;

// Bounds a hang only.
template <class Predicate>
bool wait_for(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && !release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return done();
}

void record(const zendri_amp_event* events, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
        if (events[i].id == 106 && events[i].phase == 0) last.store(events[i].value);
}

std::uint32_t flush(zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) {
    if (std::this_thread::get_id() == main_id && count == 1 && events[0].id == 106 && events[0].value == kEditor &&
        !hooked.exchange(true)) {
        // The editor's value goes in with the turn held: a block carrying
        // the host's newer value lands first, and the next block is under
        // way when the turn is let go.
        main_step.store(1);
        EXPECT_TRUE(wait_for([] { return audio_step.load() == 1; }));
        record(events, count);
        hold_block.store(true);
        main_step.store(2);
        EXPECT_TRUE(wait_for([] { return audio_step.load() == 2; }));
        return ZENDRI_AMP_OK;
    }
    if (busy.exchange(true)) return ZENDRI_AMP_BUSY;  // one caller at a time
    record(events, count);
    busy.store(false);
    return ZENDRI_AMP_OK;
}

std::uint32_t process(zendri_amp_instance*, const zendri_amp_audio* audio) {
    if (busy.exchange(true)) return ZENDRI_AMP_BUSY;
    record(audio->events, audio->event_count);
    if (hold_block.exchange(false)) {
        audio_step.store(2);
        wait_for([] { return false; });
    }
    busy.store(false);
    return ZENDRI_AMP_OK;
}
}  // namespace handback

TEST(ClapEditRing, AHostValueRefusedWhenTheTurnIsLetGoIsPutInLater) {
    for (const bool by_block : {true, false}) {
        SCOPED_TRACE(by_block ? "put in by a later block" : "put in by the main thread's next turn");
        testing::FakeRuntime fake;
        testing::FakeView view;
        testing::TestHost host;
        handback::main_id = std::this_thread::get_id();
        for (std::atomic<bool>* flag : {&handback::busy, &handback::hooked, &handback::hold_block, &handback::release})
            flag->store(false);
        handback::audio_step.store(0);
        handback::main_step.store(0);
        handback::last.store(-1.0f);
        fake.api.flush = handback::flush;
        fake.api.process = handback::process;
        fake.async_reply_status = ZENDRI_AMP_INVALID_ARGUMENT;  // no command of the runtime's own to wait for
        const clap_plugin* plugin = playing_with_editor(fake, host);
        ASSERT_TRUE(plugin);
        const zendri_amp_view_client& client = view.client;
        ASSERT_EQ(client.edit(client.context, 106, handback::kEditor, 0, 0), ZENDRI_AMP_OK);
        const std::string list = R"({"op":"library.list"})";
        testing::OutputEvents out;
        {
            zendri::test::ScopedThreads threads([] { handback::release.store(true); });
            threads.start([&] {
                testing::Audio audio(64);
                audio.process.out_events = &out.list;
                if (!handback::wait_for([] { return handback::main_step.load() == 1; })) return;
                testing::InputEvents host_value, none;
                host_value.add(106, handback::kHost);
                audio.process.in_events = &host_value.list;
                EXPECT_EQ(plugin->process(plugin, &audio.process), CLAP_PROCESS_CONTINUE);
                handback::audio_step.store(1);
                if (!handback::wait_for([] { return handback::main_step.load() == 2; })) return;
                audio.process.in_events = &none.list;
                EXPECT_EQ(plugin->process(plugin, &audio.process), CLAP_PROCESS_CONTINUE);
                if (by_block)
                    for (int i = 0; i < 3; ++i) plugin->process(plugin, &audio.process);
            });
            EXPECT_EQ(client.command(client.context, list.data(), std::uint32_t(list.size())), ZENDRI_AMP_OK);
            handback::release.store(true);
            threads.join();
        }
        ASSERT_TRUE(handback::hooked.load());
        if (!by_block) {
            EXPECT_EQ(handback::last.load(), handback::kEditor);  // still owed
            EXPECT_EQ(client.command(client.context, list.data(), std::uint32_t(list.size())), ZENDRI_AMP_OK);
        }
        EXPECT_EQ(handback::last.load(), handback::kHost);
        // The runtime holds the host's value: the editor's is not reported.
        for (const auto& seen : out.seen) EXPECT_FALSE(seen.id == 106 && seen.value == handback::kEditor);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
}

// The user turns a knob while the host's block that carries a value of the
// same parameter is inside the runtime: the editor's value is made after the
// host's went in, so it lands after it and the host hears of it, whether it
// goes through the ring or is kept behind a full one (kept values took its
// last slots, a gesture end is kept behind them, and the host takes no event
// from the block). The block waits inside the runtime until the edit is
// made, so the interleaving is the same on every run.
namespace inside {
std::atomic<bool> armed{false}, entered{false}, edited{false};
std::uint32_t (*real_process)(zendri_amp_instance*, const zendri_amp_audio*) = nullptr;
}  // namespace inside

TEST(ClapEditRing, AnEditorValueMadeWhileTheHostsValueIsInTheRuntimeLandsAfterIt) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept behind a full ring" : "through the ring");
        testing::FakeRuntime fake;
        testing::FakeView view;
        testing::TestHost host;
        inside::armed.store(false);
        inside::entered.store(false);
        inside::edited.store(false);
        inside::real_process = fake.api.process;
        fake.api.process = [](zendri_amp_instance* instance, const zendri_amp_audio* audio) -> std::uint32_t {
            const std::uint32_t status = inside::real_process(instance, audio);
            if (audio->event_count > 0 && inside::armed.exchange(false)) {
                inside::entered.store(true);
                while (!inside::edited.load()) std::this_thread::yield();
            }
            return status;
        };
        const clap_plugin* plugin = playing_with_editor(fake, host);
        ASSERT_TRUE(plugin);
        const zendri_amp_view_client& client = view.client;
        testing::Audio audio(64);
        testing::OutputEvents out;
        audio.process.out_events = &out.list;
        ASSERT_EQ(plugin->process(plugin, &audio.process), CLAP_PROCESS_CONTINUE);
        if (kept) {
            ASSERT_EQ(client.edit(client.context, 104, 0.0f, 1, 1), 0);
            for (int i = 0; i < int(Plugin::kValueRoom) - 1; ++i)
                ASSERT_EQ(client.edit(client.context, 104, float(i), 0, 1), 0);
            for (int left = int(Plugin::kRingSize - Plugin::kValueRoom); left > 0;) {
                plugin->stop_processing(plugin);
                plugin->deactivate(plugin);
                for (std::uint32_t id = 100; id < 119 && left > 0; ++id)
                    if (id != 104 && id != 105) {
                        ASSERT_EQ(client.edit(client.context, id, 1.0f, 0, 1), 0);
                        --left;
                    }
                ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
                ASSERT_TRUE(plugin->start_processing(plugin));
            }
            ASSERT_EQ(client.edit(client.context, 104, 0.0f, 2, 1), 0);
            out.room = out.seen.size();
        }
        fake.flushed.clear();
        testing::InputEvents host_value;
        host_value.add(105, 8.0);
        std::int32_t answer = -1;
        {
            zendri::test::ScopedThreads threads([] { inside::edited.store(true); });
            inside::armed.store(true);
            threads.start([&] {
                testing::Audio block(64);
                block.process.in_events = &host_value.list;
                block.process.out_events = &out.list;
                EXPECT_EQ(plugin->process(plugin, &block.process), CLAP_PROCESS_CONTINUE);
            });
            while (!inside::entered.load()) std::this_thread::yield();
            answer = client.edit(client.context, 105, 4.0f, 0, 1);
            inside::edited.store(true);
            threads.join();
        }
        EXPECT_EQ(answer, 0);
        out.room = std::size_t(1) << 20;
        for (int i = 0; i < 4; ++i) {
            plugin->on_main_thread(plugin);
            ASSERT_EQ(plugin->process(plugin, &audio.process), CLAP_PROCESS_CONTINUE);
        }
        float last = -1.0f;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch)
                if (e.id == 105 && e.phase == 0) last = e.value;
        EXPECT_EQ(last, 4.0f) << "the editor's value, made after the host's went in, was left out";
        bool told = false;
        for (const auto& e : out.seen) told |= e.id == 105 && e.value == 4.0;
        EXPECT_TRUE(told) << "the host never heard of the editor's value";
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
}
}  // namespace
}  // namespace zendri::amp::clap
