// A fork while another thread is inside the audio system's, the JACK client
// calls' or the MIDI layer's bookkeeping: the child's exit, which reads them,
// ends, and so does the child's own use of the MIDI layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/cut_link.h"
#include "engine/core/engine_exit.h"
#include "engine/core/prepared_records.h"
#include "engine/hosting/clap_preset_load.h"
#include "engine/hosting/vst3_module.h"
#include "engine/media/resample/rate_kernel.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/midi_client.h"
#include "tests/support/forked_children.h"
#include "tests/support/limited_child.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(AudioSystemFork, AChildForkedWhileTheAudioSystemIsBusyEndsItsExit) {
    AudioEngine engine;  // an engine of the parent's, as a script that forks has
    struct Holder {
        const char* name;
        void (*once)();
        // What the child takes of it besides its exit (its own engine's use).
        void (*in_child)();
    };
    static int placeholder = 0;  // stands for a node and a plug-in host no record names
    // Each takes its mutex over and over, as the parent's set-ups, counts,
    // stream calls, JACK client opens, MIDI sends, preparations, preset loads,
    // file loads and streams given up do.
    const Holder holders[] = {
        {"audio system",
         [] {
             const ZendriAudioSystemTestSeam none{};
             zendri_audio_system_set_test_seam(&none);
         },
         [] {}},
        {"JACK client calls", [] { jack_client_call_inside("zendri-fork-test"); }, [] {}},
        {"JACK silent servers", [] { jack_server_silent("zendri-fork-test"); },
         [] { jack_server_silent("zendri-fork-test"); }},
        {"MIDI layer", [] { midi::find_source(1); }, [] { midi::destination_count(); }},
        {"prepared records", [] { forget_prepared_record(reinterpret_cast<const PluginNode*>(&placeholder)); },
         [] { forget_prepared_record(reinterpret_cast<const PluginNode*>(&placeholder)); }},
        {"CLAP preset loads", [] { unregister_clap_preset_load(reinterpret_cast<const clap_host*>(&placeholder)); },
         [] { unregister_clap_preset_load(reinterpret_cast<const clap_host*>(&placeholder)); }},
        // A library's own calls held at the fork stay held in the child; the
        // child's load of another library goes on.
        {"VST3 library table",
         [] {
             vst3_module_open(&placeholder, nullptr, nullptr);
             vst3_module_close(&placeholder, nullptr);
         },
         [] {
             static int another_library = 0;
             vst3_module_open(&another_library, nullptr, nullptr);
             vst3_module_close(&another_library, nullptr);
         }},
        {"rate kernels", [] { rate_kernel_for(44100, 48000.0); }, [] { rate_kernel_for(44100, 48000.0); }},
        {"kept for the process",
         [] {
             // Bounded: what it keeps stays for the process.
             static std::atomic<int> kept{0};
             if (kept++ < 2000000) keep_for_process(std::shared_ptr<int>());
             else std::this_thread::yield();
         },
         [] { keep_for_process(std::shared_ptr<int>()); }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        // Raised before and after each call: a fork is made while the two
        // differ, with the holder inside the call that takes its mutex. A
        // fork made blind on a loaded machine mostly finds the holder waiting
        // for a core, outside it.
        std::atomic<long> entered{0}, left{0};
        test::ScopedThreads busy;
        busy.start([&entered, &left, once = holder.once](const test::ScopedThreads& t) {
            while (!t.stopping()) {
                entered.fetch_add(1, std::memory_order_seq_cst);
                once();
                left.fetch_add(1, std::memory_order_seq_cst);
            }
        });
        long inside = 0, blind = 0;
        const auto holder_inside = [&] {
            // Bounded: a holder never seen inside in a minute still gets its fork, counted.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (left.load(std::memory_order_seq_cst) == entered.load(std::memory_order_seq_cst)) {
                if (std::chrono::steady_clock::now() >= until) {
                    ++blind;
                    return;
                }
                std::this_thread::yield();
            }
            ++inside;
        };
        static void (*in_child)();
        in_child = holder.in_child;
        const test::ForkedChildren seen = test::fork_children(
            40,
            [] {
                stop_threads_of_every_engine();  // the module's exit handler, first
                in_child();
            },
            holder_inside);
        EXPECT_EQ(seen.hung, 0) << "a child forked while a parent thread held the mutex never ended (" << inside
                                << " forks with the holder inside its call, " << blind << " without)";
        EXPECT_EQ(seen.failed, 0);
    }
}

// A child of a process with no other thread (ctest runs each case in a
// process of its own), which ThreadSanitizer follows whole: after the fork's
// hand-over it makes an engine and runs the exit's stop, taking the outer
// ranks' mutexes again, with no hold of the parent's left on its thread.
TEST(AudioSystemFork, AChildOfALoneThreadMakesAnEngineAfterTheHandOver) {
    const int code = test::in_child_process([] {
        { AudioEngine engine; }
        stop_threads_of_every_engine();
        return 0;
    });
    EXPECT_EQ(code, 0) << "the child failed (66: a ThreadSanitizer report, printed above)";
}

// Whether one message sent from a source of the caller's own reaches a port of
// its own within the shared wait.
bool own_midi_message_arrives() {
    std::atomic<int> got{0};
    midi::ObjectRef client = 0, port = 0, source = 0;
    if (midi::client_create("child", nullptr, &client) != midi::kOk) return false;
    if (midi::input_port_create(client, "in", [&](const midi::BytePacket*, std::size_t n, void*) { got += int(n); },
                                &port) != midi::kOk ||
        midi::source_create(client, "out", midi::Protocol::Midi1, &source) != midi::kOk ||
        midi::port_connect_source(port, source, nullptr) != midi::kOk)
        return false;
    const std::uint8_t note[] = {0x90, 60, 100};
    const midi::BytePacket packet{0, note, sizeof note};
    if (midi::received_bytes(source, &packet, 1) != midi::kOk) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool arrived = got.load() == 1;
    midi::client_dispose(client);
    return arrived;
}

// The parent's MIDI layer delivers all the while (a callback may be running at
// the fork): a child's own clients get their messages, and its waits for the
// callbacks to settle end, as in a process that never used MIDI.
TEST(AudioSystemFork, AChildsOwnMidiClientsGetTheirMessagesWhateverTheParentDelivered) {
    ASSERT_TRUE(own_midi_message_arrives()) << "the parent's own message did not arrive";
    std::atomic<long> delivered{0};
    midi::ObjectRef client = 0, port = 0, source = 0;
    ASSERT_EQ(midi::client_create("parent", nullptr, &client), midi::kOk);
    ASSERT_EQ(midi::input_port_create(client, "in",
                                      [&](const midi::BytePacket*, std::size_t, void*) {
                                          ++delivered;
                                          std::this_thread::sleep_for(std::chrono::microseconds(50));
                                      },
                                      &port),
              midi::kOk);
    ASSERT_EQ(midi::source_create(client, "out", midi::Protocol::Midi1, &source), midi::kOk);
    ASSERT_EQ(midi::port_connect_source(port, source, nullptr), midi::kOk);
    {
        test::ScopedThreads sending;
        sending.start([source](const test::ScopedThreads& t) {
            const std::uint8_t note[] = {0x90, 61, 90};
            const midi::BytePacket packet{0, note, sizeof note};
            while (!t.stopping()) {
                midi::received_bytes(source, &packet, 1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        const test::ForkedChildren seen = test::fork_children(50, [] {
            midi::settle();
            if (test::kForkedChildMayStartThreads && !own_midi_message_arrives()) ::_exit(3);
        });
        EXPECT_EQ(seen.hung, 0) << "a child waited for ever on the parent's MIDI deliveries";
        EXPECT_EQ(seen.failed, 0) << "a child's own MIDI message never arrived (of " << seen.forked << " children)";
    }
    midi::settle();
    EXPECT_GT(delivered.load(), 0);
    midi::client_dispose(client);
}

}  // namespace
}  // namespace zendri
