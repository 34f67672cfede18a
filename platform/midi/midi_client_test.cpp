/*
 * Exercises the client layer inside one process, with virtual endpoints that the tests create and
 * feed themselves. The first test pushes raw bytes through a source into a byte port and a word
 * port, and compares what each received. The second sends timed words to a destination whose
 * callback records them, then disposes the client while that callback is still running. Callbacks
 * append to a Received under its mutex, and the tests call settle() before they read it.
 */
#include "platform/midi/midi_client.h"
#include "platform/midi/ump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zendri::midi {
namespace {

// What callbacks saw, guarded by `mutex`. `timestamps` and `arrivals` grow together, so one index
// means the same packet in both; `words` does not line up with them, since a packet may add
// several words.
struct Received {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;
    std::vector<std::uint64_t> timestamps;
    std::vector<std::uint64_t> arrivals;
    std::vector<void*> contexts;
};

TEST(MidiClient, VirtualSourceReachesBothPortKindsConverted) {
    ObjectRef client = 0, bytes_port = 0, ump_port = 0, source = 0;
    std::atomic<int> notices{0};
    ASSERT_EQ(client_create("test client", [&](Notice) { ++notices; }, &client), kOk);
    Received r;
    ASSERT_EQ(input_port_create(client, "in",
                                [&](const BytePacket* p, std::size_t n, void* ctx) {
                                    std::lock_guard lock(r.mutex);
                                    for (std::size_t i = 0; i < n; ++i)
                                        r.bytes.insert(r.bytes.end(), p[i].bytes, p[i].bytes + p[i].length);
                                    r.contexts.push_back(ctx);
                                },
                                &bytes_port),
              kOk);
    // The port asks for Midi2 while the source below is Midi1, so the words it receives must have
    // been converted on the way.
    ASSERT_EQ(input_port_create_ump(client, "ump", Protocol::Midi2,
                                    [&](const WordPacket* p, std::size_t n, void*) {
                                        std::lock_guard lock(r.mutex);
                                        for (std::size_t i = 0; i < n; ++i)
                                            r.words.insert(r.words.end(), p[i].words, p[i].words + p[i].count);
                                    },
                                    &ump_port),
              kOk);
    ASSERT_EQ(source_create(client, "keys", Protocol::Midi1, &source), kOk);
    std::uint32_t id = 0;
    ASSERT_EQ(endpoint_unique_id(source, &id), kOk);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(find_source(id), source);
    // Only the address matters: the byte port's callback must be handed this same pointer back.
    int context = 0;
    ASSERT_EQ(port_connect_source(bytes_port, source, &context), kOk);
    ASSERT_EQ(port_connect_source(ump_port, source, nullptr), kOk);
    EndpointInfo info;
    ASSERT_EQ(endpoint_info(source, &info), kOk);
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.name, "keys");

    // Running status spanning two packets.
    const std::uint8_t a[] = {0x90, 60}, b[] = {100, 62, 90};
    // The first note-on is split: 0x90 and 60 end one packet and its velocity 100 opens the next.
    // Then 62, 90 is a second note-on with no status byte of its own. The byte port must pass all
    // five bytes unchanged, while the word port must yield two complete messages.
    const BytePacket packets[] = {{0, a, 2}, {0, b, 3}};
    ASSERT_EQ(received_bytes(source, packets, 2), kOk);
    settle();
    {
        std::lock_guard lock(r.mutex);
        EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0x90, 60, 100, 62, 90}));
        EXPECT_EQ(r.contexts.front(), &context);
        // MIDI 2.0 protocol port: note-ons with 16-bit velocities.
        EXPECT_EQ(r.words, (std::vector<std::uint32_t>{0x40903C00, scale_up(100, 7, 16) << 16, 0x40903E00,
                                                       scale_up(90, 7, 16) << 16}));
    }
    // Only a lower bound: the number of notices is not part of what is tested.
    EXPECT_GE(notices.load(), 1);
    ASSERT_EQ(port_disconnect_source(bytes_port, source), kOk);
    EXPECT_EQ(port_disconnect_source(bytes_port, source), kNoConnection);
    EXPECT_EQ(client_dispose(client), kOk);
    // Disposing the client takes its source along, so the id no longer resolves and the lookup
    // gives 0.
    EXPECT_EQ(find_source(id), 0u);
    EXPECT_EQ(client_dispose(client), kInvalidClient);
}


TEST(MidiClient, TimestampedSendsArriveAtTheirTimeAndDisposeIsSynchronous) {
    ObjectRef client = 0, out = 0, dest = 0;
    ASSERT_EQ(client_create("sender", nullptr, &client), kOk);
    ASSERT_EQ(output_port_create(client, "out", &out), kOk);
    Received r;
    // While `hold` is set a callback stays until `release`: however the
    // threads are scheduled, the client goes while one is in progress.
    std::atomic<bool> in_callback{false}, hold{false}, release{false};
    ASSERT_EQ(destination_create(client, "sink", Protocol::Midi1,
                                 [&](const WordPacket* p, std::size_t n, void*) {
                                     in_callback = true;
                                     // Read before the lock is taken: time spent waiting for the
                                     // mutex would make an early delivery look punctual.
                                     const std::uint64_t now = host_time_ns();
                                     {
                                         std::lock_guard lock(r.mutex);
                                         for (std::size_t i = 0; i < n; ++i) {
                                             r.words.insert(r.words.end(), p[i].words, p[i].words + p[i].count);
                                             r.timestamps.push_back(p[i].timestamp);
                                             r.arrivals.push_back(now);
                                         }
                                     }
                                     while (hold && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                     // Cleared as the callback's last act, so a dispose that
                                     // returns while it is still true did not wait.
                                     in_callback = false;
                                 },
                                 &dest),
              kOk);
    const std::uint64_t t0 = host_time_ns();
    // A note-off for note 60, and a note-on for it with 16-bit velocity 0x8000. Reduced to 7 bits
    // that is 0x8000 >> 9 = 0x40, hence the expected word 0x20903C40.
    const std::uint32_t second[] = {0x20803C00}, first[] = {0x40903C00, 0x80000000};
    // Sent out of order; the MIDI 2.0 note-on reaches a MIDI 1.0 destination translated.
    const WordPacket later{t0 + 30000000, second, 1}, sooner{t0 + 10000000, first, 2};
    ASSERT_EQ(send_words(out, dest, Protocol::Midi1, &later, 1), kOk);
    ASSERT_EQ(send_words(out, dest, Protocol::Midi2, &sooner, 1), kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    settle();
    {
        std::lock_guard lock(r.mutex);
        ASSERT_EQ(r.words, (std::vector<std::uint32_t>{0x20903C40, 0x20803C00}));
        // Never before its time; how late a busy machine delivers is no outcome of the client.
        ASSERT_EQ(r.timestamps, (std::vector<std::uint64_t>{t0 + 10000000, t0 + 30000000}));
        for (std::size_t i = 0; i < r.arrivals.size(); ++i) EXPECT_GE(r.arrivals[i], r.timestamps[i]);
    }
    // A send is in its callback while the client goes: dispose waits for it.
    hold = true;
    const WordPacket now{0, second, 1};
    ASSERT_EQ(send_words(out, dest, Protocol::Midi1, &now, 1), kOk);
    while (!in_callback) std::this_thread::yield();
    std::atomic<bool> disposed{false};
    Status status = kOk;
    // Starts true, so the final check passes only if the disposer thread really read `in_callback`
    // as false.
    bool callback_ran_on = true;
    std::thread disposer([&] {
        status = client_dispose(client);
        callback_ran_on = in_callback.load();
        disposed = true;
    });
    // Gives a dispose that does not wait time to return and be caught by the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(disposed.load());
    // Must come before the join: dispose waits for the callback, and the callback waits for this
    // flag.
    release = true;
    disposer.join();
    EXPECT_EQ(status, kOk);
    EXPECT_FALSE(callback_ran_on);
    // Port and destination both went with the client; the port is the one reported.
    EXPECT_EQ(send_words(out, dest, Protocol::Midi1, &now, 1), kInvalidPort);
}

}  // namespace
}  // namespace zendri::midi
