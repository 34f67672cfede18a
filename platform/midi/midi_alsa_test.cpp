// The layer against the ALSA sequencer: a message sent to the kernel's
// "Midi Through" port (snd-seq-dummy) comes back from it. Skipped where the
// machine has no sequencer device or no such port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi/midi_client.h"

namespace zendri::midi {
namespace {

// Sends one note-on through an ALSA loopback endpoint and checks that the same three bytes reach
// the input callback. The endpoint is looked up twice by name, once among sources and once among
// destinations, and a result of 0 means it was not found. The callback appends to a buffer that
// the test polls, so both sides take the same mutex.
ObjectRef find(const std::string& name, bool source) {
    const std::size_t n = source ? source_count() : destination_count();
    for (std::size_t i = 0; i < n; ++i) {
        const ObjectRef ref = source ? source_at(i) : destination_at(i);
        EndpointInfo info;
        // The manufacturer is compared too, so an endpoint of the same name from another system is
        // not taken.
        if (endpoint_info(ref, &info) == kOk && info.name == name && info.manufacturer == "ALSA") return ref;
    }
    return 0;
}

TEST(MidiAlsa, MidiThroughLoopsBack) {
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer device (/dev/snd/seq)";
    ObjectRef client = 0, in = 0, out = 0;
    ASSERT_EQ(client_create("alsa test", nullptr, &client), kOk);
    const std::string through = "Midi Through:Midi Through Port-0";
    const ObjectRef src = find(through, true), dst = find(through, false);
    if (!src || !dst) GTEST_SKIP() << "no \"Midi Through\" port (load snd-seq-dummy)";
    std::mutex mutex;
    std::vector<std::uint8_t> got;
    ASSERT_EQ(input_port_create(client, "in",
                                [&](const BytePacket* p, std::size_t n, void*) {
                                    std::lock_guard lock(mutex);
                                    for (std::size_t i = 0; i < n; ++i)
                                        got.insert(got.end(), p[i].bytes, p[i].bytes + p[i].length);
                                },
                                &in),
              kOk);
    // Connected before the send, so that the returning note has a listener.
    ASSERT_EQ(port_connect_source(in, src, nullptr), kOk);
    ASSERT_EQ(output_port_create(client, "out", &out), kOk);
    const std::uint8_t note[] = {0x90, 60, 100};
    // Stamped 5,000,000 ns, or 5 ms, ahead of the present host time.
    const BytePacket packet{host_time_ns() + 5000000, note, 3};
    ASSERT_EQ(send_bytes(out, dst, &packet, 1), kOk);
    // At most 400 sleeps of 5 ms, about 2 seconds, and it ends early once three bytes are in.
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(mutex);
            if (got.size() >= 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x90, 60, 100}));
    client_dispose(client);
}

}  // namespace
}  // namespace zendri::midi
