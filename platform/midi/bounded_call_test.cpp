#include "platform/midi/bounded_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/audio_system/audio_system_turn.h"

namespace zendri {
namespace {

// A device library that asserts inside a call its caller gave up (PortAudio's
// JACK close, once libjack timed a frozen server out) parks the call's thread:
// the process goes on, the call reads as never returned, and later calls work.
// Each case runs in a child of its own: the abort handler is the process's.
TEST(BoundedCallDeathTest, AnAbortInsideTheCallParksItsThreadNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const BoundedCall aborting([] { std::abort(); });
            while (zendri_audio_system_parked_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const bool returned = aborting.done();
            const BoundedCall next([] {});
            const bool next_returned = next.wait(std::chrono::minutes(5));
            std::exit(!returned && next_returned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "parked");
}

TEST(BoundedCallDeathTest, AnAbortElsewhereStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const BoundedCall marks([] {});  // the handler is in place
            (void)marks.wait(std::chrono::minutes(5));
            std::thread([] { std::abort(); }).join();
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zendri
