// The layer's JACK client on a private server that stops under it. A program
// of its own: libjack serves one server at a time in a process, so no other
// client of ours may be on another server meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "platform/midi/jack_backend.h"
#include "tests/support/command_output.h"
#include "tests/support/source_dir.h"
#include "tests/support/wait_until.h"

namespace zendri::midi {
namespace {

// A private server for the scope, stopped on every way out; its name is
// empty when none could be started.
struct PrivateServer {
    std::string name, output;
    PrivateServer() {
        test::run_command(test::shell_source_path("tools/jack-test-server") + " start 2>&1", output);
        const std::string key = "export JACK_DEFAULT_SERVER=";
        const auto at = output.find(key);
        if (at == std::string::npos) return;
        name = output.substr(at + key.size());
        name.erase(name.find_last_not_of("\n") + 1);
    }
    ~PrivateServer() { stop(); }
    void stop() {
        std::string said;
        if (!name.empty()) test::run_command(test::shell_source_path("tools/jack-test-server") + " stop " + name, said);
        name.clear();
    }
};

void ignore(const std::string&, std::uint64_t, const std::uint8_t*, std::size_t) {}

// Its client is left to libjack, whose callbacks may still use the state they
// were given: the state is kept for the process, held where a leak check sees
// it, also after the process's next open, at which libjack lets the dead
// client go.
TEST(JackBackend, AClientWhoseServerStoppedIsClosedAndItsStateKept) {
    JackBackend backend;
    {
        PrivateServer gone;
        ASSERT_FALSE(gone.name.empty()) << gone.output;
        backend.set_server(gone.name);
        ASSERT_TRUE(backend.open(ignore, [] {}));
        const std::string name = gone.name;
        gone.stop();
        ASSERT_TRUE(test::wait_until([&] { return !backend.is_open(); }, 120000)) << "the server's end is never seen";
        EXPECT_TRUE(backend.open_elsewhere(name));
        EXPECT_TRUE(backend.close());
    }
    PrivateServer next;
    ASSERT_FALSE(next.name.empty()) << next.output;
    backend.set_server(next.name);
    ASSERT_TRUE(backend.open(ignore, [] {}));
    EXPECT_TRUE(backend.is_open());
    EXPECT_TRUE(backend.close());
}

}  // namespace
}  // namespace zendri::midi
