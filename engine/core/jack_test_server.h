#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/wait_until.h"

namespace zendri::test {

// A private JACK server with the dummy driver (256 frames), started through
// the source tree's tools/jack-test-server and named in JACK_DEFAULT_SERVER for the
// audio system initialised after it. Stopped by stop() or the destructor.
class JackTestServer {
public:
    JackTestServer() = default;
    ~JackTestServer();
    JackTestServer(const JackTestServer&) = delete;
    JackTestServer& operator=(const JackTestServer&) = delete;

    // Empty on success, else what went wrong. A name given starts the server
    // under it (a restart of a stopped one); the rate defaults to 48 kHz.
    std::string start(const std::string& name = {}, int rate = 48000);
    void stop();
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// One private server for a whole test program, started before its first test
// and stopped after its last: JACK allows only a few servers on a machine.
// `failure` is what went wrong starting it ("" when it runs).
class JackServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override { failure = jack.start(); }
    void TearDown() override { jack.stop(); }
    JackTestServer jack;
    std::string failure;
};

// Index of the first device of the audio system's JACK host API, or -1.
int jack_device_index();

// The audio system looks for the JACK server once, when it initialises; on a
// loaded machine the server may not answer that one look in time, which
// leaves no JACK device. `look` initialises the audio system (or refreshes
// its list), looks and says whether it found what it needs; it is asked again
// up to `looks` times, so a slow server is told from a missing one.
bool look_again_for_jack(const std::function<bool()>& look, int looks = 10);

// Stops an engine's continuity capture while its stream runs on the server.
// The engine lets the capture go once no block is inside it, waiting half a
// second for one to leave, and otherwise refuses and keeps it: a loaded
// machine may hold the callback's thread from the processor that long. The
// refusal is asked again, as a host would; the deadline only ends a run that
// went wrong.
template <class Engine>
bool stop_continuity_capture_on_device(Engine& engine) {
    return wait_until([&] {
        try {
            engine.stop_continuity_capture();
            return true;
        } catch (const std::runtime_error& refused) {
            if (std::string(refused.what()) != "Audio callback did not quiesce; continuity capture remains active")
                throw;
            return false;
        }
    });
}

}  // namespace zendri::test
