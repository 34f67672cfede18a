// The engine's own JACK clients (the presence client beside the audio system
// and the device watch's) against a private server frozen under them: an
// open or a close waits a bounded time, never as long as the server stays
// frozen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/core/device_watch.h"
#include "engine/core/jack_test_server.h"
#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/jack_backend.h"
#include "tests/support/frozen_jack_server.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

// The closes given up are left to their threads inside libjack.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zendri {
namespace {

test::JackServerEnvironment* environment = static_cast<test::JackServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test::JackServerEnvironment));

using test::wait_until;

// One of our clients on the server: `open` makes it, `close` ends it and
// says whether the server let it go in time.
struct Closer {
    const char* name;
    std::function<bool()> open;
    std::function<bool()> close;
};

TEST(JackClientClose, AFrozenServerHoldsNoCloseOfOurs) {
    ASSERT_EQ(environment->failure, "");
    const std::string server = environment->jack.name();

    JackServerPresence presence;
    std::unique_ptr<DeviceWatch> watch;
    const Closer closers[] = {
        {"presence client", [&] { return presence.open(server); }, [&] { return presence.close(); }},
        {"device watch",
         [&] {
             DeviceWatch::Config config;
             config.jack = true;
             config.jack_server = server;
             config.source = [] {
                 DeviceListSnapshot snapshot;
                 snapshot.valid = true;
                 return snapshot;
             };
             watch = std::make_unique<DeviceWatch>(config, [](DeviceProperty, bool, double) {}, nullptr);
             return true;
         },
         [&] {
             watch.reset();
             return false;  // the watch tells no result; that it ends is the point
         }},
    };
    for (const Closer& closer : closers) {
        SCOPED_TRACE(closer.name);
        ASSERT_TRUE(closer.open());
        std::atomic<int> closed{-1};
        test::ScopedThreads threads;
        const test::FrozenJackServer frozen(server);
        ASSERT_TRUE(frozen.frozen());
        threads.start([&] { closed = closer.close() ? 1 : 0; });
        ASSERT_TRUE(wait_until([&] { return closed.load() != -1; }, 120000))
            << "the close waits for the frozen server";
        EXPECT_EQ(closed.load(), 0);  // given up, and said so
    }
}

// An open on a frozen server is given up, as a close is: the caller is told
// the server is not there. The server is silent from then on: no later open
// of any layer asks it again (each waited its whole limit, beside the last
// one's thread still inside libjack), until it answers again: then the
// given-up opens come back and it is asked as before, not refused for the
// rest of the process.
TEST(JackClientOpen, AFrozenServerHoldsNoOpenOfOurs) {
    ASSERT_EQ(environment->failure, "");
    const std::string server = environment->jack.name();
    JackServerPresence presence;
    // The MIDI layer's open, given up and then refused at once: its state
    // is freed either way (by the open's thread once the server answers),
    // which a leak check at the program's end sees.
    const auto open_midi = [&] {
        auto& midi = static_cast<midi::JackBackend&>(midi::jack_backend());
        midi.set_server(server);
        return midi.open([](const std::string&, std::uint64_t, const std::uint8_t*, std::size_t) {}, [] {});
    };
    const std::pair<const char*, std::function<bool()>> opens[] = {
        {"MIDI layer", open_midi},
        {"presence client", [&] { return presence.open(server); }},
        {"server probe", [&] { return jack_server_answers(server); }},
        {"MIDI layer again", open_midi},
    };
    constexpr int kRows = sizeof opens / sizeof opens[0];
    std::atomic<int> opened[kRows] = {-1, -1, -1, -1};
    test::ScopedThreads threads;
    std::optional<test::FrozenJackServer> frozen(std::in_place, server);
    ASSERT_TRUE(frozen->frozen());
    for (int row = 0; row < kRows; ++row) {
        SCOPED_TRACE(opens[row].first);
        const int asked = jack_opens_asked();
        threads.start([&, row] { opened[row] = opens[row].second() ? 1 : 0; });
        ASSERT_TRUE(wait_until([&] { return opened[row].load() != -1; }, 120000))
            << "the open waits for the frozen server";
        EXPECT_EQ(opened[row].load(), 0);
        EXPECT_TRUE(jack_server_silent(server));
        // Only the first open asks the frozen server: each later one would
        // wait its whole limit on it again.
        EXPECT_EQ(jack_opens_asked() - asked, row == 0 ? 1 : 0);
    }
    // An open refused at once for the silent server still frees what it
    // would have given its client's callbacks (the MIDI layer's state, tried
    // again at each listing): it is never handed to a thread that frees it.
    ASSERT_TRUE(jack_server_silent(server));
    auto prepared = std::make_shared<std::atomic<int>>(0);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(open_jack_client_within(
                  "zendri-refused", server,
                  [prepared](jack_client_t*) {
                      ++*prepared;
                      return true;
                  },
                  [dropped] { ++*dropped; }),
              nullptr);
    EXPECT_EQ(prepared->load(), 0);
    EXPECT_EQ(dropped->load(), 1) << "an open refused for a silent server keeps what its callbacks were given";
    frozen.reset();
    EXPECT_TRUE(wait_until([&] { return !jack_server_silent(server); }, 120000))
        << "the server answers again, yet stays silent for the process";
    EXPECT_TRUE(jack_server_answers(server));
    EXPECT_TRUE(presence.open(server));
    EXPECT_TRUE(presence.close());
}

}  // namespace
}  // namespace zendri
