// A fork while another thread is inside the audio system's or the JACK client
// calls' bookkeeping: the child's exit, which reads both, ends.
#include <gtest/gtest.h>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_exit.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_jack_client.h"
#include "tests/support/forked_children.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(AudioSystemFork, AChildForkedWhileTheAudioSystemIsBusyEndsItsExit) {
    AudioEngine engine;  // an engine of the parent's, as a script that forks has
    struct Holder {
        const char* name;
        void (*once)();
    };
    // Each takes its mutex over and over, as the parent's set-ups, counts,
    // stream calls and JACK client opens do.
    const Holder holders[] = {
        {"audio system",
         [] {
             const ZendriAudioSystemTestSeam none{};
             zendri_audio_system_set_test_seam(&none);
         }},
        {"JACK client calls", [] { jack_client_call_inside("zendri-fork-test"); }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        test::ScopedThreads busy;
        busy.start([once = holder.once](const test::ScopedThreads& t) {
            while (!t.stopping()) once();
        });
        const test::ForkedChildren seen =
            test::fork_children(200, [] { stop_threads_of_every_engine(); });  // the module's exit handler, first
        EXPECT_EQ(seen.hung, 0) << "a child forked while a parent thread held the mutex never ended its exit";
        EXPECT_EQ(seen.failed, 0);
    }
}
}  // namespace
}  // namespace zendri
