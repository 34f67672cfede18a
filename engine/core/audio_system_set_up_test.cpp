// The audio system's process-wide set-up, in a program of its own: a set-up
// left to a frozen server keeps the audio system out of reach for the rest of
// the process, so nothing else may share it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/audio_system_users.h"
#include "engine/core/jack_test_server.h"
#include "tests/support/frozen_jack_server.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

// The set-up given up is left to its thread inside libjack.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zendri {
namespace {

test::JackServerEnvironment* environment = static_cast<test::JackServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test::JackServerEnvironment));

using test::wait_until;

constexpr const char* kBusy = "Device busy: another thread's call into the audio system has not returned within seconds";
constexpr const char* kStranded =
    "Device unavailable: the audio system lost its server or device and cannot reconnect in this process";

// Runs first: the next test leaves the audio system stuck.
TEST(AudioSystemSetUp, AQuerySetUpRecordsItsServerForTheEngines) {
    ASSERT_EQ(environment->failure, "");
    const std::string server = environment->jack.name();
    std::string refusal;
    ASSERT_TRUE(count_audio_system_user(&refusal)) << refusal;
    // An engine naming another server meanwhile is told which one the audio
    // system is on: the query's.
    ::setenv("JACK_DEFAULT_SERVER", "zendri-no-such-server", 1);
    AudioEngine engine;
    std::string error;
    try {
        engine.initialize();
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    release_audio_system_user();
    EXPECT_NE(error.find("up on the JACK server \"" + server + "\""), std::string::npos) << error;
}

TEST(AudioSystemSetUp, ASetUpOnAFrozenServerHoldsNoOtherCaller) {
    ASSERT_EQ(environment->failure, "");
    AudioEngine first;
    AudioEngine second;
    std::string errors[2];
    std::atomic<int> returned{0};
    test::ScopedThreads threads;
    const test::FrozenJackServer frozen(environment->jack.name());
    ASSERT_TRUE(frozen.frozen());
    // Whichever takes the turn first waits in the set-up; the other waits
    // for its turn behind it.
    AudioEngine* engines[2] = {&first, &second};
    for (int i = 0; i < 2; ++i)
        threads.start([&, i] {
            try {
                engines[i]->initialize();
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
            returned.fetch_add(1);
        });
    ASSERT_TRUE(wait_until([&] { return returned.load() == 2; }, 120000))
        << "an initialize waits for as long as the server stays frozen";
    // One gave the set-up up; the other, and every later caller, is told the
    // audio system is out of reach without touching it.
    EXPECT_EQ(std::multiset<std::string>(errors, errors + 2).count(kBusy), 1u) << errors[0] << " | " << errors[1];
    const std::string later = errors[0] == kBusy ? errors[1] : errors[0];
    EXPECT_EQ(later.rfind(kStranded, 0), 0u) << later;
    std::string refusal;
    EXPECT_FALSE(count_audio_system_user(&refusal));
    EXPECT_EQ(refusal, std::string(kStranded) + " (it stays on the JACK server \"" + environment->jack.name() + "\")");
}

}  // namespace
}  // namespace zendri
