/*
 * Drives the gate with blocks of zeros and a made-up stopped transport, in the order the gate
 * needs: should_sleep first, then after_process when the answer was no. The tests cover the
 * environment switch, the length of the quiet window, conditions that hold the node awake, the
 * silence limits, waking by a poke and the counts kept in the cell. The armed switch is shared by
 * the whole process, so tests that depend on it set it through a guard.
 */
#include "engine/media/plugin_sleep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zendri {
namespace {

// The destructor arms the switch rather than restoring its earlier value, so a test that disarms
// it part way leaves it on for the next one.
struct Armed {
    Armed() { set_plugin_sleep_armed(true); }
    ~Armed() { set_plugin_sleep_armed(true); }
};

// Feeds `gate` blocks of silence (input and output) until it sleeps; returns
// the silent output frames it needed, or -1 when it did not sleep within `limit`.
std::int64_t frames_until_sleep(PluginSleepGate& gate, const HostTransportBlock* transport,
                                const PluginSleepFacts& facts, std::int64_t limit = 2000000) {
    constexpr std::size_t kFrames = 480;
    std::vector<float> block(2 * kFrames, 0.0f);
    AudioBuffer buffer{block.data(), kFrames, 2};
    // run is the number of silent frames already fed, so the result is a multiple of 480 and
    // leaves out the block that slept.
    for (std::int64_t run = 0; run <= limit; run += kFrames) {
        if (gate.should_sleep(nullptr, transport, buffer, kFrames, nullptr, nullptr, facts)) return run;
        gate.after_process(&buffer, kFrames);
    }
    return -1;
}

HostTransportBlock stopped(double rate) {
    HostTransportBlock t;
    t.valid = true;
    t.stopped = true;
    t.sample_rate = rate;
    return t;
}

TEST(PluginSleep, KillSwitchOnlyForExactlyZero) {
    const char* old = std::getenv("ZENDRI_PLUGIN_SLEEP");
    // Copied into a string because the setenv and unsetenv calls below may invalidate the pointer
    // from getenv.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // The function under test reads the environment on each call, so these changes reach it
    // without touching the switch that the other tests use.
    for (const auto& [value, armed] : std::vector<std::pair<const char*, bool>>{
             {"0", false}, {"00", true}, {"false", true}, {"", true}, {nullptr, true}}) {
        if (value)
            ::setenv("ZENDRI_PLUGIN_SLEEP", value, 1);
        else
            ::unsetenv("ZENDRI_PLUGIN_SLEEP");
        EXPECT_EQ(plugin_sleep_default_armed(), armed) << (value ? value : "(unset)");
    }
    if (saved)
        ::setenv("ZENDRI_PLUGIN_SLEEP", saved->c_str(), 1);
    else
        ::unsetenv("ZENDRI_PLUGIN_SLEEP");
}

TEST(PluginSleep, QuietWindowFollowsLatencyTailAndRate) {
    Armed armed;
    const HostTransportBlock t = stopped(48000.0);
    struct Case {
        std::int64_t tail;
        bool infinite;
        std::int64_t frames;
    };
    // The windows are 5 x 48000, 480000 + 48000 and 10 x 48000. All are whole multiples of the
    // 480-frame block, which is what lets the test ask for an exact match.
    for (const Case c : {Case{0, false, 240000}, Case{480000, false, 528000}, Case{0, true, 480000}}) {
        PluginSleepGate gate;
        PluginSleepFacts facts;
        facts.tail = c.tail;
        facts.infinite_tail = c.infinite;
        EXPECT_EQ(frames_until_sleep(gate, &t, facts), c.frames) << c.tail << " " << c.infinite;
    }
}

TEST(PluginSleep, HoldReasonsKeepTheNodeAwake) {
    Armed armed;
    const HostTransportBlock t = stopped(48000.0);
    HostTransportBlock playing = t;
    playing.stopped = false;
    playing.playing = true;
    PluginSleepFacts editor, aux, offline;
    editor.editor_attached = 1;
    aux.has_aux_outputs = 1;
    offline.offline = 1;
    for (const auto& [transport, facts] : std::vector<std::pair<const HostTransportBlock*, PluginSleepFacts>>{
             {nullptr, {}}, {&playing, {}}, {&t, editor}, {&t, aux}, {&t, offline}}) {
        PluginSleepGate gate;
        // With no tail the window is 240000 frames, so a limit of 600000 leaves ample time to fall
        // asleep if a hold were missed.
        EXPECT_EQ(frames_until_sleep(gate, transport, facts, 600000), -1);
        EXPECT_EQ(gate.silent_frames, 0);
    }

    PluginSleepGate off;
    set_plugin_sleep_armed(false);
    EXPECT_EQ(frames_until_sleep(off, &t, {}, 600000), -1);
}

TEST(PluginSleep, SilenceTestAndWakingByPoke) {
    Armed armed;
    std::vector<float> dc(64, 2e-4f), noise(64), nan(64, 0.0f);
    // Swings by 1e-6 around zero, inside both the spread limit of 2e-6 and the midpoint limit.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = (i % 2 ? 0.5e-6f : -0.5e-6f);
    nan[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(plugin_sleep_silent(dc.data(), 64, 1)) << "DC keeps it awake (mean test)";
    EXPECT_TRUE(plugin_sleep_silent(noise.data(), 64, 1));
    EXPECT_FALSE(plugin_sleep_silent(nan.data(), 64, 1));

    const HostTransportBlock t = stopped(48000.0);
    PluginSleepGate gate;
    ASSERT_EQ(frames_until_sleep(gate, &t, {}), 240000);
    std::vector<float> block(2 * 480, 0.0f);
    AudioBuffer buffer{block.data(), 480, 2};
    // The gate stays asleep on a further silent block because its run of silent frames was not
    // cleared.
    EXPECT_TRUE(gate.should_sleep(nullptr, &t, buffer, 480, nullptr, nullptr, {}));
    gate.poke();  // a parameter change
    EXPECT_FALSE(gate.should_sleep(nullptr, &t, buffer, 480, nullptr, nullptr, {}));
    EXPECT_EQ(gate.silent_frames, 0) << "the quiet window starts again";
    // The poke has now been seen and no longer holds the node. What keeps it awake here is the
    // empty run, so the block is marked as counting.
    EXPECT_FALSE(gate.should_sleep(nullptr, &t, buffer, 480, nullptr, nullptr, {}));
    EXPECT_EQ(gate.counting, 1);

    // A key that is not silent wakes it too.
    std::vector<float> key(480, 0.25f);
    EXPECT_FALSE(gate.should_sleep(nullptr, &t, buffer, 480, key.data(), key.data(), {}));
}

TEST(PluginSleep, DecisionsAreCountedInTheSleepCell) {
    Armed armed;
    SleepControl control;
    control.epoch.store(5);
    // The low rate keeps the test short: one second is 1,000 frames, and the five-second floor
    // sets the window.
    const HostTransportBlock t = stopped(1000.0);  // a 5,000-frame window
    PluginSleepGate gate;
    std::vector<float> block(2 * 1000, 0.0f);
    AudioBuffer buffer{block.data(), 1000, 2};
    // The first five calls find runs of 0 to 4,000 frames and are held as quiet; the sixth finds
    // 5,000 and sleeps. That gives six evaluations, five quiet holds and a final state of 2.
    for (int i = 0; i < 6; ++i) {
        if (!gate.should_sleep(&control, &t, buffer, 1000, nullptr, nullptr, {})) gate.after_process(&buffer, 1000);
    }
    EXPECT_EQ(gate.cell.epoch.load(), 5u);
    EXPECT_EQ(gate.cell.evaluated.load(), 6u);
    EXPECT_EQ(gate.cell.holds[PluginSleepGate::kHoldQuiet].load(), 5u);
    EXPECT_EQ(gate.cell.state.load(), 2);
}

}  // namespace
}  // namespace zendri
