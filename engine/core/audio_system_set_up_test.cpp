// The audio system's process-wide set-up. A set-up left to a frozen server
// keeps the audio system out of reach for the rest of its process: each case
// runs in a child process of its own, so the cases pass alone, in any order
// and repeated. The test process itself never touches the audio system, and
// so has no thread of it to fork beside.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/audio_system_users.h"
#include "engine/core/engine_exit.h"
#include "engine/core/jack_test_server.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_call.h"
#include "platform/midi/bounded_jack_client.h"
#include "tests/support/frozen_jack_server.h"
#include "tests/support/limited_child.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

// The set-up given up is left to its thread inside libjack.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zendri {
namespace {

test::JackServerEnvironment* environment = static_cast<test::JackServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test::JackServerEnvironment));

using test::wait_until;

// `body` in a child process: its failures are printed there, and fail the
// case here.
void in_own_process(const std::function<void()>& body) {
    const int code = test::in_child_process([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(code, 0) << "the case failed in its own process (its output is above)";
}

// What the engine's initialize threw ("" when it did not).
std::string initialize_error(AudioEngine& engine) {
    try {
        engine.initialize();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

constexpr const char* kBusy = "Device busy: another thread's call into the audio system has not returned within seconds";
constexpr const char* kStranded =
    "Device unavailable: the audio system lost its server or device and cannot reconnect in this process";

TEST(AudioSystemSetUp, AQuerySetUpRecordsItsServerForTheEngines) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        const std::string server = environment->jack.name();
        // A lasting hold beside the engines (as the synth editor's audition
        // is), not a query's brief one, which an engine waits for.
        std::string refusal;
        ASSERT_TRUE(count_audio_system_user(&refusal)) << refusal;
        // An engine naming another server meanwhile is told which one the audio
        // system is on: the hold's.
        ::setenv("JACK_DEFAULT_SERVER", "zendri-no-such-server", 1);
        AudioEngine engine;
        const std::string error = initialize_error(engine);
        ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        release_audio_system_user();
        EXPECT_NE(error.find("up on the JACK server \"" + server + "\""), std::string::npos) << error;
        // No engine holds it, and none is said to.
        EXPECT_EQ(error.find("engines of this process"), std::string::npos) << error;
    });
}

// A device query's brief hold of the audio system pins no server: an engine
// naming another one waits for the query to let it go, then sets it up there.
TEST(AudioSystemSetUp, AnEngineNamingAnotherServerWaitsForAQueryHoldingTheAudioSystem) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        const std::string server = environment->jack.name();
        std::string refusal;
        ASSERT_TRUE(count_audio_system_user(&refusal, true)) << refusal;
        // Told when a caller asks for the audio system (the engine's own
        // hooks are of no use without an interpreter).
        static std::atomic<int> asked{0};
        const ZendriAudioSystemHooks counting{nullptr, []() -> void* {
                                                  asked.fetch_add(1);
                                                  return nullptr;
                                              },
                                              nullptr};
        zendri_audio_system_set_hooks(&counting);
        ::setenv("JACK_DEFAULT_SERVER", "zendri-no-such-server", 1);
        AudioEngine engine;
        std::string error = "not returned";
        std::atomic<bool> returned{false};
        {
            test::ScopedThreads threads;
            threads.start([&] {
                error = initialize_error(engine);
                returned.store(true);
            });
            const bool engine_asked = wait_until([&] { return asked.load() > 0 || returned.load(); }, 120000);
            release_audio_system_user(true);
            ASSERT_TRUE(engine_asked);
            ASSERT_TRUE(wait_until([&] { return returned.load(); }, 120000));
        }
        ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        EXPECT_EQ(error, "");
        engine.shutdown();
    });
}

TEST(AudioSystemSetUp, ASetUpOnAFrozenServerHoldsNoOtherCaller) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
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
                errors[i] = initialize_error(*engines[i]);
                returned.fetch_add(1);
            });
        ASSERT_TRUE(wait_until([&] { return returned.load() == 2; }, 120000))
            << "an initialize waits for as long as the server stays frozen";
        // One gave the set-up up; the other, and every later caller, is told the
        // audio system is out of reach without touching it.
        EXPECT_EQ(std::multiset<std::string>(errors, errors + 2).count(kBusy), 1u)
            << errors[0] << " | " << errors[1];
        const std::string later = errors[0] == kBusy ? errors[1] : errors[0];
        EXPECT_EQ(later.rfind(kStranded, 0), 0u) << later;
        std::string refusal;
        EXPECT_FALSE(count_audio_system_user(&refusal));
        EXPECT_EQ(refusal,
                  std::string(kStranded) + " (it stays on the JACK server \"" + environment->jack.name() + "\")");
    });
}

// An engine joining an audio system already up on a server that stops
// answering (frozen) waits for none of its own clients there for longer
// than a client's limit; it goes on without watching the server's presence.
TEST(AudioSystemSetUp, AnEngineJoiningOnAFrozenServerIsNotHeldByIt) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        AudioEngine first;
        ASSERT_EQ(initialize_error(first), "");
        AudioEngine second;
        std::string error = "not returned";
        std::atomic<bool> returned{false};
        {
            test::ScopedThreads threads;
            const test::FrozenJackServer frozen(environment->jack.name());
            ASSERT_TRUE(frozen.frozen());
            threads.start([&] {
                error = initialize_error(second);
                returned.store(true);
            });
            ASSERT_TRUE(wait_until([&] { return returned.load(); }, 120000))
                << "the joining initialize waits for as long as the server stays frozen";
        }
        EXPECT_EQ(error, "");
        second.shutdown();
        first.shutdown();
    });
}

// A set-up is given up on a server that makes no progress (a frozen one),
// not on one that is only slow because its machine is busy: on a server seen
// running it outlasts the no-progress limit (its call held here until then),
// and where the server's progress cannot be seen (no local process serves the
// name) it is waited for up to the longer limit. The limits are shortened
// through the test seam; the server is the real private one.
struct ProgressCase {
    const char* name;
    bool frozen;
    bool known;  // the environment's server, else one no process serves
    bool held;   // the call is held until it has outlasted the first limit
    int running_limit_ms;
    bool kept;  // waited for past the no-progress limit
    const char* error;
};

class SetUpOnAServer : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(SetUpOnAServer, IsGivenUpOnlyWhenTheServerMakesNoProgress) {
    ASSERT_EQ(environment->failure, "");
    const ProgressCase row = GetParam();
    in_own_process([&] {
        static std::atomic<bool> release{false};
        static std::atomic<bool> kept{false};
        const ZendriAudioSystemTestSeam seam{
            2000, row.running_limit_ms,
            row.held ? +[] { wait_until([] { return release.load(); }, 3600000); } : nullptr,
            +[] { kept.store(true); }};
        zendri_audio_system_set_test_seam(&seam);
        if (!row.known) ::setenv("JACK_DEFAULT_SERVER", "zendri-no-such-server", 1);
        // The running case sets up on a server of its own: the one the frozen
        // cases stopped may still be clearing out the clients their
        // processes left, and may refuse a new one meanwhile.
        test::JackTestServer own;
        if (row.known && !row.frozen) {
            ASSERT_EQ(own.start(), "");
            ::setenv("JACK_DEFAULT_SERVER", own.name().c_str(), 1);
        }
        AudioEngine engine;
        std::string error = "not returned";
        std::atomic<bool> returned{false};
        {
            // A held call the server would answer goes on, so the set-up's
            // thread is joined however the case ends. One held on a name no
            // server serves never enters the JACK library: one ended inside
            // the library's shared metadata store, as its process ends, would
            // leave the store locked for every JACK process of the machine.
            test::ScopedThreads threads([&] {
                if (row.known) release.store(true);
            });
            std::optional<test::FrozenJackServer> frozen;
            if (row.frozen) {
                frozen.emplace(environment->jack.name());
                ASSERT_TRUE(frozen->frozen());
            }
            threads.start([&] {
                error = initialize_error(engine);
                returned.store(true);
            });
            if (row.known && row.held) {
                ASSERT_TRUE(wait_until([&] { return kept.load() || returned.load(); }, 120000));
                release.store(true);
            }
            ASSERT_TRUE(wait_until([&] { return returned.load(); }, 120000))
                << "the set-up was not given up; waited past the first limit: " << kept.load();
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(kept.load(), row.kept) << "whether it was waited for past the no-progress limit";
        if (error.empty()) engine.shutdown();
    });
}

INSTANTIATE_TEST_SUITE_P(AudioSystemSetUp, SetUpOnAServer,
                         ::testing::Values(ProgressCase{"RunningButSlow", false, true, true, 3600000, true, ""},
                                           ProgressCase{"Frozen", true, true, false, 3600000, false, kBusy},
                                           ProgressCase{"NotSeen", false, false, true, 4000, true, kBusy}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) { return info.param.name; });

// The host's exit stops every engine's threads: a set-up waiting for a
// frozen (stopped) server is given up then, not when its own limit passes, so
// the exit's stop of its engine does not wait for that limit. However the exit
// and the set-up meet, the engine is told busy and nothing waits on.
TEST(AudioSystemSetUp, TheExitGivesUpASetUpWaitingForAFrozenServer) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        AudioEngine engine;
        std::string error;
        std::atomic<bool> returned{false};
        ::testing::internal::CaptureStderr();
        {
            test::ScopedThreads threads;
            const test::FrozenJackServer frozen(environment->jack.name());
            ASSERT_TRUE(frozen.frozen());
            threads.start([&] {
                error = initialize_error(engine);
                returned.store(true);
            });
            stop_threads_of_every_engine();
            ASSERT_TRUE(wait_until([&] { return returned.load(); }, 120000));
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, kBusy);
        // The exit came first, and the set-up never began; or it came mid-set-up.
        const std::string server = "JACK server \"" + environment->jack.name() + "\"";
        EXPECT_TRUE(said.find("the process is ending; the audio system is not set up on the " + server) !=
                        std::string::npos ||
                    said.find("the process is ending; the audio system's set-up on the " + server +
                              " is left unfinished") != std::string::npos)
            << said;
    });
}

// A JACK client open the exit's hurry gave up on a server that runs is still
// inside the JACK library: the exit waits for it to come back (here its client
// is closed and what it was given dropped) before the process may end.
TEST(AudioSystemSetUp, TheExitWaitsForAClientOpenGivenUpOnARunningServer) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        static std::atomic<bool> given_up{false};
        static std::atomic<bool> released{false};
        std::atomic<bool> inside{false};
        std::atomic<bool> dropped{false};
        // The open is let go only once the exit has begun, and after its
        // caller has given it up.
        const ZendriAudioSystemTestSeam seam{0, 0, nullptr, nullptr, +[] { released.store(true); }};
        zendri_audio_system_set_test_seam(&seam);
        {
            test::ScopedThreads threads([] {
                given_up.store(true);
                released.store(true);
            });
            // Hurried first, the open's caller gives it up after the exit's
            // short limit.
            BoundedCall::hurry();
            threads.start([&] {
                jack_client_t* client = open_jack_client_within(
                    "zendri-exit-open", environment->jack.name(),
                    [&](jack_client_t*) {
                        inside.store(true);
                        wait_until([] { return given_up.load() && released.load(); }, 3600000);
                        return true;
                    },
                    [&] { dropped.store(true); });
                EXPECT_EQ(client, nullptr) << "handed over though its caller gave it up";
                given_up.store(true);
            });
            ASSERT_TRUE(wait_until([&] { return inside.load(); }, 120000));
            ASSERT_TRUE(wait_until([] { return given_up.load(); }, 120000));
            stop_threads_of_every_engine();
            EXPECT_TRUE(dropped.load()) << "the exit went on with the open still inside the JACK library";
        }
    });
}

// A forked child has none of its parent's threads: a turn one of them held at
// the fork is never given back there. The child is told at once that the audio
// system is its parent's, rather than waiting out the turn and hearing "busy".
TEST(AudioSystemSetUp, AForkedChildIsToldAtOnceWhenAParentThreadHoldsTheTurn) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        // The first set-up holds the turn while it asks this hook, which
        // keeps it until the test lets go.
        static std::atomic<bool> asked{false};
        static std::atomic<bool> let_go{false};
        const auto hold = [](const char*) -> int {
            asked.store(true);
            while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        };
        const ZendriAudioSystemHooks holding{hold, nullptr, nullptr};
        zendri_audio_system_set_hooks(&holding);
        test::ScopedThreads threads([] { let_go.store(true); });
        threads.start([] {
            char in_use[256] = "";
            zendri_audio_system_count(0, in_use, sizeof in_use);
        });
        ASSERT_TRUE(wait_until([] { return asked.load(); }, 120000));
        const int answer = test::in_child_process([] {
            char in_use[256] = "";
            return zendri_audio_system_count(ZENDRI_AUDIO_SYSTEM_BRIEF, in_use, sizeof in_use);
        });
        let_go.store(true);
        EXPECT_EQ(answer, ZENDRI_AUDIO_SYSTEM_PARENTS) << "the child's count answered " << answer;
    });
}

// The first set-up's hook (the MIDI layer's move) may wait on a lock of its
// own layer for as long as that is held: in a forked child, by a parent's
// thread that never gives it back. The exit's hurry waits only for set-ups
// inside the audio system's own call, which its rule bounds, not for one
// still in the hook.
TEST(AudioSystemSetUp, TheExitDoesNotWaitForASetUpStillInItsHook) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        static std::atomic<bool> asked{false};
        static std::atomic<bool> let_go{false};
        const auto hold = [](const char*) -> int {
            asked.store(true);
            while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
        };
        const ZendriAudioSystemHooks holding{hold, nullptr, nullptr};
        zendri_audio_system_set_hooks(&holding);
        std::atomic<bool> hurried{false};
        std::atomic<int> answer{-1};
        {
            test::ScopedThreads threads([] { let_go.store(true); });
            threads.start([&] {
                char in_use[256] = "";
                answer.store(zendri_audio_system_count(0, in_use, sizeof in_use));
            });
            ASSERT_TRUE(wait_until([] { return asked.load(); }, 120000));
            threads.start([&] {
                zendri_audio_system_hurry();
                hurried.store(true);
            });
            EXPECT_TRUE(wait_until([&] { return hurried.load(); }, 120000))
                << "the exit's hurry waited for a set-up held in its hook";
        }
        ASSERT_TRUE(hurried.load());
        // Back from its hook after the hurry, the set-up does not begin.
        EXPECT_EQ(answer.load(), ZENDRI_AUDIO_SYSTEM_OLD_SERVER_SILENT);
    });
}

// A forked child whose parent had a JACK client open of ours inside the JACK
// library at the fork (one given up on a frozen server stays there until it
// answers) has that call's lock in its copy of the library for good: every
// open of the child's would wait in it. The child is refused at once, as for
// its parent's audio system, and its MIDI layer opens no JACK client.
TEST(AudioSystemSetUp, AForkedChildWhoseParentWasInsideTheJackLibraryIsRefusedAtOnce) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        const std::shared_ptr<void> inside = jack_client_call_inside(environment->jack.name());
        const int code = test::in_child_process([] {
            AudioEngine engine;
            const std::string error = initialize_error(engine);
            jack_client_t* client = open_jack_client_within("zendri-fork-child", environment->jack.name());
            const bool refused = error == ZENDRI_AUDIO_SYSTEM_PARENTS_TEXT && client == nullptr;
            if (!refused)
                std::fprintf(stderr, "the child's initialize said \"%s\"; its own JACK open %s\n", error.c_str(),
                             client ? "was made" : "was refused");
            return refused ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << "the child set up beside its parent's call inside the JACK library (see above)";
    });
}

// The synth editor's audition output, in its library opened by path as the
// engine's editor channel opens it, shares the process's audio system with
// the engines: whichever sets it up first, the other joins it on the same
// server, and it stays up until the last of them lets it go.
TEST(AudioSystemSetUp, AnAuditionAndAnEngineShareTheAudioSystem) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        // A server of its own: the one the frozen cases stopped may still be
        // clearing out the clients their processes left, and a new client's
        // open waits for that on a loaded machine.
        test::JackTestServer own;
        ASSERT_EQ(own.start(), "");
        setenv("JACK_DEFAULT_SERVER", own.name().c_str(), 1);
        void* library = ::dlopen(ZENDRI_SYNTH_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        using Standalone = uint32_t (*)(void**, uint8_t*, uint64_t, uint64_t*);
        using Start = uint32_t (*)(void*);
        using Destroy = void (*)(void*);
        const auto standalone = reinterpret_cast<Standalone>(::dlsym(library, "zs_editor_standalone"));
        const auto start = reinterpret_cast<Start>(::dlsym(library, "zs_editor_audio_start"));
        const auto destroy = reinterpret_cast<Destroy>(::dlsym(library, "zs_editor_destroy"));  // stops its output
        ASSERT_TRUE(standalone && start && destroy);
        std::vector<uint8_t> sound(65536);
        uint64_t length = 0;
        void* bridge = nullptr;
        ASSERT_EQ(standalone(&bridge, sound.data(), sound.size(), &length), 0u);
        ASSERT_TRUE(test::look_again_for_jack([&] { return start(bridge) == 0; })) << "no audition output";
        AudioEngine engine;
        EXPECT_EQ(initialize_error(engine), "");
        engine.shutdown();
        EXPECT_NE(Pa_GetDeviceCount(), paNotInitialized) << "the engine took the audition's audio system down";
        destroy(bridge);
        EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "the audition's count was not given back";
    });
}

// The synth editor's audition, from its library opened by path as the
// engine's editor channel opens it: a bridge of its own and its output.
struct AuditionLibrary {
    AuditionLibrary() {
        library = ::dlopen(ZENDRI_SYNTH_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        using Standalone = uint32_t (*)(void**, uint8_t*, uint64_t, uint64_t*);
        const auto standalone = reinterpret_cast<Standalone>(::dlsym(library, "zs_editor_standalone"));
        start = reinterpret_cast<uint32_t (*)(void*)>(::dlsym(library, "zs_editor_audio_start"));
        destroy = reinterpret_cast<void (*)(void*)>(::dlsym(library, "zs_editor_destroy"));  // stops its output
        std::vector<uint8_t> sound(65536);
        uint64_t length = 0;
        if (standalone && start && destroy && standalone(&bridge, sound.data(), sound.size(), &length) != 0)
            bridge = nullptr;
    }
    bool ready() const { return bridge != nullptr; }
    void* library = nullptr;
    uint32_t (*start)(void*) = nullptr;
    void (*destroy)(void*) = nullptr;
    void* bridge = nullptr;
};

// Whether the audio system's default output is the JACK server's, as the
// audition opens it (looked at through an engine's device list).
bool default_output_on_jack(AudioEngine& engine) {
    return test::look_again_for_jack([&] {
        const PaDeviceInfo* device = Pa_GetDeviceInfo(Pa_GetDefaultOutputDevice());
        if (device && Pa_GetHostApiInfo(device->hostApi)->type == paJACK) return true;
        engine.refresh_device_list();
        return false;
    });
}

// Stranded, the audio system's JACK client may be one its server dropped:
// nobody opens a stream through it, neither an engine initialised before it
// stranded nor the audition that joins it, and both say why.
TEST(AudioSystemSetUp, AStrandedAudioSystemOpensNoStreamForAnyUser) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        AudioEngine engine;
        ASSERT_EQ(initialize_error(engine), "");
        ASSERT_TRUE(default_output_on_jack(engine)) << "no JACK output on " << environment->jack.name();
        AuditionLibrary audition;
        ASSERT_TRUE(audition.ready()) << ::dlerror();
        zendri_audio_system_strand();
        ::testing::internal::CaptureStderr();
        const uint32_t started = audition.start(audition.bridge);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(started, 0u) << "the audition opened a stream through a stranded audio system";
        EXPECT_NE(said.find(kStranded), std::string::npos) << said;
        std::string error = "opened";
        try {
            engine.open_stream(test::jack_device_index(), 48000.0, 256, -1, false, 0, 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, kStranded);
        audition.destroy(audition.bridge);
        engine.shutdown();
    });
}

// An audition whose stream its frozen server never opens gives it up within
// a client's time and strands the audio system, as an engine's given-up
// stream does: an engine set up later is refused, and opens nothing through
// the client the server may have dropped.
TEST(AudioSystemSetUp, AnAuditionStreamTheServerNeverOpensStrandsTheAudioSystem) {
    ASSERT_EQ(environment->failure, "");
    in_own_process([] {
        AudioEngine engine;
        ASSERT_EQ(initialize_error(engine), "");
        ASSERT_TRUE(default_output_on_jack(engine)) << "no JACK output on " << environment->jack.name();
        AuditionLibrary audition;
        ASSERT_TRUE(audition.ready()) << ::dlerror();
        std::atomic<bool> returned{false};
        uint32_t started = 0;
        {
            test::ScopedThreads threads;
            const test::FrozenJackServer frozen(environment->jack.name());
            ASSERT_TRUE(frozen.frozen());
            threads.start([&] {
                started = audition.start(audition.bridge);
                returned.store(true);
            });
            EXPECT_TRUE(wait_until([&] { return returned.load(); }, 120000))
                << "the audition's start waits for as long as the server stays frozen";
        }
        EXPECT_NE(started, 0u);
        EXPECT_EQ(zendri_audio_system_stranded(), 1);
        AudioEngine later;
        const std::string error = initialize_error(later);
        EXPECT_EQ(error.rfind(kStranded, 0), 0u) << error;
        audition.destroy(audition.bridge);
        engine.shutdown();
    });
}

}  // namespace
}  // namespace zendri
