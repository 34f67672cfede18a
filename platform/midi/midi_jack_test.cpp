// The layer against a real JACK server (dummy driver) and a JACK peer client
// with one MIDI output and one MIDI input port.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/jack_backend.h"
#include "platform/midi/midi_client.h"
#include "tests/support/frozen_jack_server.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/source_dir.h"

// Two JACK clients of one process share port buffers in the server's shared
// memory, ordered by the server's own futexes, which ThreadSanitizer cannot
// see; libjack's threads of the layer's client live for the process.
extern "C" const char* __tsan_default_suppressions() { return "race:libjack.so\nthread:libjack.so\n"; }

namespace zendri::midi {
namespace {

std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) out += chunk.data();
    const int closed = pclose(pipe);
    if (status) *status = closed;
    return out;
}

std::string server;  // empty when none could be started

class Server : public ::testing::Environment {
public:
    // A server that cannot start fails the program with the tool's words:
    // every test here needs it, and tests that only skip would read as passed.
    void SetUp() override {
        int status = 0;
        const std::string out =
            run(zendri::test::shell_source_path("tools/jack-test-server") + " start 2>&1", &status);
        const std::string key = "export JACK_DEFAULT_SERVER=";
        const auto at = out.find(key);
        if (status != 0 || at == std::string::npos) FAIL() << "jack-test-server failed: " << out;
        server = out.substr(at + key.size());
        server.erase(server.find_last_not_of("\n") + 1);
        setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        if (!server.empty()) run(zendri::test::shell_source_path("tools/jack-test-server") + " stop " + server);
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Server);

// A JACK client of its own: plays queued bytes on its output, records its input.
struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::mutex mutex;
    std::vector<std::uint8_t> to_send;
    // The start of the cycle that played `to_send`, on the host clock.
    std::int64_t sent_cycle_ns = 0;
    std::atomic<int> burst_left{0};  // note-ons still to play, 500 a cycle
    std::atomic<std::uint64_t> cycles{0};
    // Cycles the server reported late: on a busy machine JACK may then drop
    // a cycle's port data before a client ever reads it.
    std::atomic<int> xruns{0};
    // libjack told the client that its server let it go (a loaded server
    // drops a client that misses its cycles).
    std::atomic<bool> gone{false};
    jack_status_t open_status{};  // why the open failed, when it did
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> received;  // (JACK time in us, bytes)
    // Read in cycles that found the test holding `mutex`, the process
    // thread's alone until a later cycle hands it to `received`: a cycle's
    // input is in its port buffer for that cycle only.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unread;

    Peer() {
        client = jack_client_open("peer", JackNoStartServer, &open_status);
        if (!client) return;
        out = jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, [](jack_nframes_t n, void* arg) { return static_cast<Peer*>(arg)->process(n); },
                                  this);
        jack_set_xrun_callback(
            client,
            [](void* arg) {
                static_cast<Peer*>(arg)->xruns.fetch_add(1);
                return 0;
            },
            this);
        jack_on_shutdown(
            client, [](void* arg) { static_cast<Peer*>(arg)->gone.store(true); }, this);
        jack_activate(client);
    }
    // A client the server let go is libjack's to let go (at the process's
    // next open): closing it would talk to no server.
    ~Peer() {
        if (client && !gone.load()) jack_client_close(client);
    }
    int process(jack_nframes_t frames) {
        void* ob = jack_port_get_buffer(out, frames);
        jack_midi_clear_buffer(ob);
        void* ib = jack_port_get_buffer(in, frames);
        cycles.fetch_add(1);
        for (int k = 0, left = burst_left.load(); k < 500 && left > 0; ++k, --left) {
            const std::uint8_t note[3] = {0x90, static_cast<std::uint8_t>(left & 0x7F), 100};
            if (jack_midi_event_write(ob, static_cast<jack_nframes_t>(k) % frames, note, 3) != 0) break;
            burst_left.fetch_sub(1);
        }
        const jack_nframes_t start = jack_last_frame_time(client);
        for (jack_nframes_t k = 0; k < jack_midi_get_event_count(ib); ++k) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, ib, k) == 0)
                unread.push_back({jack_frames_to_time(client, start + ev.time),
                                  std::vector<std::uint8_t>(ev.buffer, ev.buffer + ev.size)});
        }
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) return 0;
        received.insert(received.end(), std::make_move_iterator(unread.begin()), std::make_move_iterator(unread.end()));
        unread.clear();
        if (!to_send.empty()) {
            jack_midi_event_write(ob, 0, to_send.data(), to_send.size());
            to_send.clear();
            jack_nframes_t frame = 0;
            jack_time_t current_us = 0, next_us = 0;
            float period_us = 0;
            jack_get_cycle_times(client, &frame, &current_us, &next_us, &period_us);
            sent_cycle_ns = static_cast<std::int64_t>(current_us) * 1000 + static_cast<std::int64_t>(host_time_ns()) -
                            static_cast<std::int64_t>(jack_get_time()) * 1000;
        }
        return 0;
    }
};

ObjectRef find(const std::string& name, bool source) {
    const std::size_t n = source ? source_count() : destination_count();
    for (std::size_t i = 0; i < n; ++i) {
        const ObjectRef ref = source ? source_at(i) : destination_at(i);
        EndpointInfo info;
        if (endpoint_info(ref, &info) == kOk && info.name == name) return ref;
    }
    return 0;
}

// Disposes the client on every way out of a test: a failed assertion must
// not leave the client's threads calling into the test's ended frame, nor a
// live client to the end of the process.
struct DisposeOnExit {
    ObjectRef& client;
    ~DisposeOnExit() {
        if (client) client_dispose(client);
    }
};

template <typename Fn>
bool wait_until(Fn fn, int ms = 30000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fn();
}

// Plays a message until the other side has it: a cycle the server ran late
// may drop the port data it carried before the other side read it, which
// neither side can count. One lost with no late cycle is the layer's fault.
template <typename Play, typename Arrived>
::testing::AssertionResult played_until_arrived(const Peer& peer, Play play, Arrived arrived) {
    for (int played = 1; played <= 5; ++played) {
        const int late_before = peer.xruns.load();
        play();
        if (wait_until(arrived)) return ::testing::AssertionSuccess();
        const int late = peer.xruns.load() - late_before;
        if (late == 0)
            return ::testing::AssertionFailure() << "a message was lost with no late cycle of the server (play "
                                                 << played << ")";
        std::fprintf(stderr, "a message was lost in a cycle the server ran late (%d late); played again\n", late);
    }
    return ::testing::AssertionFailure() << "a message was lost in late cycles of the server 5 times";
}

TEST(MidiJack, PeerPortsAreEndpointsBothWays) {
    if (server.empty()) GTEST_SKIP() << "no private JACK server could be started";
    ObjectRef client = 0, in_port = 0, out_port = 0;
    std::atomic<int> removed{0};
    std::mutex mutex;
    std::vector<std::uint8_t> got;
    std::uint64_t stamp = 0;
    auto peer = std::make_unique<Peer>();
    ASSERT_EQ(client_create("jack test", [&](Notice n) { removed += n == Notice::ObjectRemoved; }, &client), kOk);
    DisposeOnExit dispose{client};
    ASSERT_NE(peer->client, nullptr) << "the peer's open failed, status " << std::hex << peer->open_status;
    ObjectRef src = 0, dst = 0;
    ASSERT_TRUE(wait_until([&] { return (src = find("peer:out", true)) && (dst = find("peer:in", false)); }));
    EndpointInfo info;
    ASSERT_EQ(endpoint_info(src, &info), kOk);
    EXPECT_NE(info.unique_id, 0u);

    ASSERT_EQ(input_port_create(client, "in",
                                [&](const BytePacket* p, std::size_t n, void*) {
                                    std::lock_guard lock(mutex);
                                    for (std::size_t i = 0; i < n; ++i) {
                                        got.insert(got.end(), p[i].bytes, p[i].bytes + p[i].length);
                                        stamp = p[i].timestamp;
                                    }
                                },
                                &in_port),
              kOk);
    ASSERT_EQ(port_connect_source(in_port, src, nullptr), kOk);
    // A message played before JACK made the connection goes nowhere: wait for
    // the connection itself, however long a busy machine takes to make it.
    ASSERT_TRUE(wait_until([&] { return jack_port_connected(peer->out) > 0; }));
    ASSERT_TRUE(played_until_arrived(
        *peer,
        [&] {
            std::lock_guard lock(peer->mutex);
            peer->to_send = {0x90, 60, 100};
        },
        [&] {
            std::lock_guard lock(mutex);
            return got.size() >= 3;
        }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(got, (std::vector<std::uint8_t>{0x90, 60, 100}));
        // Stamped with the start of the cycle that carried it: not before the
        // cycle in which the peer played it (two periods of 5.3 ms allow for
        // the clocks' offset), and not after it arrived. The cycle, not the
        // moment the bytes were handed over: on a busy machine a cycle's
        // callbacks may run long after the cycle began.
        std::int64_t sent_cycle_ns = 0;
        {
            std::lock_guard peer_lock(peer->mutex);
            sent_cycle_ns = peer->sent_cycle_ns;
        }
        const auto now = static_cast<std::int64_t>(host_time_ns());
        EXPECT_GE(static_cast<std::int64_t>(stamp), sent_cycle_ns - 11000000);
        // A cycle the server ran late throws its clock's estimate of when
        // cycles start ahead for a while (a stamp 12 ms after its arrival
        // was seen on a loaded machine): exact only with none, else a bound
        // that still catches a stamp from another clock.
        if (peer->xruns.load() == 0) {
            EXPECT_LE(static_cast<std::int64_t>(stamp), now) << "with no late cycle of the peer's server";
        } else {
            EXPECT_LE(static_cast<std::int64_t>(stamp), now + 1000000000);
        }
    }

    // A message stamped 30 ms ahead leaves at its frame.
    ASSERT_EQ(output_port_create(client, "out", &out_port), kOk);
    std::uint64_t due = 0;
    const std::uint32_t words[] = {0x20903E40};
    ASSERT_TRUE(played_until_arrived(
        *peer,
        [&] {
            due = host_time_ns() + 30000000;
            const WordPacket packet{due, words, 1};
            EXPECT_EQ(send_words(out_port, dst, Protocol::Midi1, &packet, 1), kOk);
        },
        [&] {
            std::lock_guard lock(peer->mutex);
            return !peer->received.empty();
        }));
    {
        std::lock_guard lock(peer->mutex);
        EXPECT_EQ(peer->received[0].second, (std::vector<std::uint8_t>{0x90, 62, 64}));
        // JACK time and the host clock differ by a fixed offset. A message
        // never leaves early: its cycle is the one holding its time (within a
        // period, 5.3 ms, plus a period for the offset's reading). How late a
        // loaded machine runs that cycle is the machine's.
        const auto jack_now = static_cast<std::int64_t>(jack_get_time()) * 1000;
        const auto host_now = static_cast<std::int64_t>(host_time_ns());
        const std::int64_t arrival = static_cast<std::int64_t>(peer->received[0].first) * 1000 - jack_now + host_now;
        EXPECT_GE(arrival, static_cast<std::int64_t>(due) - 12000000);
    }

    // The peer leaves: its ports stop being endpoints.
    peer.reset();
    EXPECT_TRUE(wait_until([&] { return find("peer:out", true) == 0 && find("peer:in", false) == 0; }));
    EXPECT_TRUE(wait_until([&] { return removed.load() > 0; }));
    EXPECT_EQ(client_dispose(std::exchange(client, 0)), kOk);
}

// Loss on both sides: a receive ring that ran full while the reader stalled
// is told to the input port after what the ring kept, and messages JACK
// refused into a full port buffer are counted against the destination.
TEST(MidiJack, LostInputAndOutputAreReported) {
    if (server.empty()) GTEST_SKIP() << "no private JACK server could be started";
    ObjectRef client = 0, in_port = 0, out_port = 0;
    std::mutex mutex;
    std::vector<int> got;  // 3 per note received, -1 per loss told
    auto peer = std::make_unique<Peer>();
    ASSERT_EQ(client_create("jack loss", nullptr, &client), kOk);
    DisposeOnExit dispose{client};
    ASSERT_NE(peer->client, nullptr) << "the peer's open failed, status " << std::hex << peer->open_status;
    ObjectRef src = 0, dst = 0;
    ASSERT_TRUE(wait_until([&] { return (src = find("peer:out", true)) && (dst = find("peer:in", false)); }));

    ASSERT_EQ(input_port_create(client, "in",
                                [&](const BytePacket* p, std::size_t n, void*) {
                                    std::lock_guard lock(mutex);
                                    for (std::size_t i = 0; i < n; ++i) got.push_back(static_cast<int>(p[i].length));
                                },
                                &in_port),
              kOk);
    ASSERT_EQ(input_port_set_loss(in_port,
                                  [&](void* context) {
                                      EXPECT_EQ(context, &got);
                                      std::lock_guard lock(mutex);
                                      got.push_back(-1);
                                  }),
              kOk);
    ASSERT_EQ(port_connect_source(in_port, src, &got), kOk);
    // A burst played before JACK made the connection goes nowhere.
    ASSERT_TRUE(wait_until([&] { return jack_port_connected(peer->out) > 0; }));
    auto& jack = static_cast<JackBackend&>(jack_backend());
    jack.hold_reader(true);
    // A reader that has not looked at the hold yet may still be draining.
    ASSERT_TRUE(wait_until([&] { return jack.reader_held(); }));
    constexpr int kNotes = 6000;
    constexpr std::uint64_t kRing = 4096;
    // A cycle the server ran late may drop the notes it carried before our
    // client saw them (a loaded machine lost whole cycles, 2000 notes and
    // more): the burst is played again until the ring has run full.
    std::uint64_t played = 0, burst_lost = 0;
    for (int burst = 0; burst < 5 && burst_lost == 0; ++burst) {
        peer->burst_left.store(kNotes);
        ASSERT_TRUE(wait_until([&] { return peer->burst_left.load() == 0; }));
        played += kNotes;
        // Released only once every note of the burst has reached the process
        // callback (the ring full, the rest counted lost): released earlier,
        // the reader would make room for notes still on their way. The
        // peer's last notes are read in its cycle or the next one.
        const std::uint64_t played_in = peer->cycles.load();
        ASSERT_TRUE(wait_until([&] { return peer->cycles.load() >= played_in + 3; }));
        burst_lost = jack.lost_input();
        if (burst_lost == 0)
            std::fprintf(stderr, "the ring did not run full on %llu notes (%d late cycles of the peer's server); "
                                 "the burst is played again\n",
                         static_cast<unsigned long long>(played), peer->xruns.load());
    }
    // Every note JACK delivered past the ring is counted.
    ASSERT_GT(burst_lost, 0u) << "the ring never ran full: " << played << " notes played, "
                              << peer->xruns.load() << " late cycles of the peer's server";
    EXPECT_LE(burst_lost, played - kRing);
    if (peer->xruns.load() == 0) {
        EXPECT_EQ(burst_lost, played - kRing);
    }
    jack.hold_reader(false);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return got.size() >= 4097;
    })) << [&] {
        std::lock_guard lock(mutex);
        return std::to_string(got.size()) + " delivered, " + std::to_string(std::count(got.begin(), got.end(), -1)) +
               " losses, " + std::to_string(peer->burst_left.load()) + " left to play";
    }();
    settle();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(got.size(), 4097u);  // the ring's 4096 notes, then the loss of the rest
        EXPECT_EQ(got.back(), -1);
        EXPECT_EQ(std::count(got.begin(), got.end(), 3), 4096);
    }

    // 64000 bytes of system exclusive at once: 1000 events of 64 bytes, more
    // than one cycle's port buffer holds.
    ASSERT_EQ(output_port_create(client, "out", &out_port), kOk);
    std::uint64_t lost_before = 1;
    ASSERT_EQ(destination_lost_messages(dst, &lost_before), kOk);
    EXPECT_EQ(lost_before, 0u);
    // Each event carries its number, so that one read twice counts once: a
    // peer whose writer misses a cycle (as under a slow sanitizer) reads the
    // writer's last buffer again.
    std::vector<std::uint8_t> sysex(64000, 0x11);
    for (std::size_t k = 0; k < 1000; ++k) {
        sysex[k * 64 + 1] = static_cast<std::uint8_t>(k >> 7);
        sysex[k * 64 + 2] = static_cast<std::uint8_t>(k & 0x7F);
    }
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const BytePacket packet{0, sysex.data(), sysex.size()};
    // The process callback counts what does not fit and writes nothing: a
    // write to stderr from the audio thread waits on whatever else writes.
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(send_bytes(out_port, dst, &packet, 1), kOk);
    std::uint64_t lost = 0;
    const bool counted = wait_until([&] { return destination_lost_messages(dst, &lost) == kOk && lost > 0; });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(counted);
    EXPECT_EQ(said.find("does not have enough room"), std::string::npos) << said.substr(0, 400);
    // Every event is either read by the peer or counted lost, once the peer's
    // cycles have come; a busy machine may take a while to run them.
    const auto accounted = [&] {
        std::lock_guard lock(peer->mutex);
        std::set<std::size_t> seen;
        for (const auto& r : peer->received)
            if (r.second.size() == 64u) seen.insert(std::size_t(r.second[1]) << 7 | r.second[2]);
        return destination_lost_messages(dst, &lost) == kOk && lost + seen.size() >= 1000u;
    };
    // A cycle the peer's server ran late may have dropped our port's data
    // before the peer read it, counted by neither side: then the wait ends at
    // its bound and only the upper limit holds.
    (void)wait_until(accounted);  // the count below says what was missing
    ASSERT_EQ(destination_lost_messages(dst, &lost), kOk);
    {
        std::lock_guard lock(peer->mutex);
        std::set<std::size_t> events;
        for (const auto& r : peer->received) {
            ASSERT_EQ(r.second.size(), 64u);
            const std::size_t k = std::size_t(r.second[1]) << 7 | r.second[2];
            ASSERT_LT(k, 1000u);
            events.insert(k);
        }
        EXPECT_LE(lost + events.size(), 1000u);
        if (peer->xruns.load() == 0) {
            EXPECT_EQ(lost + events.size(), 1000u) << "with no late cycle of the peer's server";
        }
    }
    EXPECT_EQ(client_dispose(std::exchange(client, 0)), kOk);
}

// "" names JACK's default server, which JACK_DEFAULT_SERVER names (here the
// private one) or else the one named "default": the client stays where it
// is for every name of the server it is on, and only for those.
TEST(MidiJack, EveryNameOfTheServerTheClientIsOnIsThatServer) {
    if (server.empty()) GTEST_SKIP() << "no private JACK server could be started";
    JackBackend backend;
    backend.set_server("");
    ASSERT_TRUE(backend.open([](const std::string&, std::uint64_t, const std::uint8_t*, std::size_t) {}, [] {}));
    const struct {
        std::string name;
        bool elsewhere;
    } cases[] = {{"", false}, {server, false}, {"default", true}, {server + "-other", true}};
    for (const auto& c : cases) EXPECT_EQ(backend.open_elsewhere(c.name), c.elsewhere) << '"' << c.name << '"';
    EXPECT_TRUE(backend.close());

    // With no server in the environment, "" and "default" are one.
    unsetenv("JACK_DEFAULT_SERVER");
    const std::string unset_blank = jack_server_name(""), unset_default = jack_server_name("default");
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    EXPECT_EQ(unset_blank, "default");
    EXPECT_EQ(unset_default, "default");
    EXPECT_EQ(jack_server_name(""), server);
}

// A port's registration or connection that the server never answers
// (frozen) is given up: its caller is refused, the layer answers other threads
// meanwhile (a fork's hand-over of its mutex too), a later call is refused
// without asking the server, and once it answers the client asks it again.
//
// A loaded server may let the layer's client or the peer go, before a freeze
// or after one, and libjack tells it a moment later on a thread of its own.
// A call that ends while the server is frozen without having asked it is
// excused only once one of them is known gone; that case, and every case
// that finds one gone, is made again on fresh clients.
TEST(MidiJack, APortRequestTheFrozenServerNeverAnswersIsGivenUp) {
    if (server.empty()) GTEST_SKIP() << "no private JACK server could be started";
    ObjectRef client = 0, in_port = 0, out_port = 0;
    auto peer = std::make_unique<Peer>();
    ASSERT_EQ(client_create("jack frozen", nullptr, &client), kOk);
    DisposeOnExit dispose{client};
    ASSERT_NE(peer->client, nullptr) << "the peer's open failed, status " << std::hex << peer->open_status;
    auto& jack = static_cast<JackBackend&>(jack_backend());
    const auto in_place = [&] { return !peer->gone.load() && jack.is_open(); };
    // Told gone, as against not open yet (the layer opens its client at a
    // listing): the layer keeps a client its server let go until it is
    // taken, and counts it as elsewhere.
    const auto known_gone = [&] { return peer->gone.load() || jack.open_elsewhere(server); };
    ObjectRef src = 0, dst = 0;
    // The peer's ports as endpoints of the layer's client in place, unless a
    // client is known gone first. (The endpoints of a client taken stay
    // listed until the layer has opened its next one.)
    const auto found = [&] {
        return wait_until([&] {
            return ((src = find("peer:out", true)) && (dst = find("peer:in", false)) && jack.is_open()) ||
                   known_gone();
        });
    };
    ASSERT_TRUE(found()) << "the peer's ports never became endpoints";
    ASSERT_EQ(input_port_create(
                  client, "in", [](const BytePacket*, std::size_t, void*) {}, &in_port),
              kOk);
    ASSERT_EQ(output_port_create(client, "out", &out_port), kOk);
    // Once the server dropped a client, libjack lets every client of the
    // process go at its next open: the layer's client is closed first (one
    // that was dropped is left to libjack), so that the peer's open, the next
    // one, takes nothing from under the layer; the layer opens its own again
    // at its next listing. A peer that was dropped is kept for the process:
    // libjack may still call it until then.
    const auto afresh = [&]() -> std::string {
        static auto* dropped = new std::vector<std::unique_ptr<Peer>>;
        if (peer->gone.load()) dropped->push_back(std::move(peer));
        peer.reset();
        if (!jack.close()) return "the layer's client was not let go";
        peer = std::make_unique<Peer>();
        if (!peer->client) return "the peer could not join the server, status " + std::to_string(peer->open_status);
        return found() ? "" : "the peer's ports never became endpoints";
    };
    const std::uint8_t note[3] = {0x90, 60, 100};
    const BytePacket packet{0, note, 3};
    const struct {
        const char* what;
        std::function<Status()> call;
        Status refused;
    } cases[] = {
        {"a source listened to", [&] { return port_connect_source(in_port, src, nullptr); }, kNoConnection},
        {"a destination sent to", [&] { return send_bytes(out_port, dst, &packet, 1); }, kMessageSendErr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int attempt = 0;; ++attempt) {
            ASSERT_LT(attempt, 5) << "the server let a client go before every freeze";
            if (!in_place()) {
                std::fprintf(stderr, "%s: the peer %s, the layer's client %s; both are made again\n", c.what,
                             peer->gone.load() ? "let go" : "in place",
                             jack.is_open() ? "open" : jack.open_elsewhere(server) ? "let go" : "not open");
                const std::string failed = afresh();
                ASSERT_EQ(failed, "");
                if (known_gone()) continue;  // let go again meanwhile
            }
            std::atomic<int> status{1};  // no status of the layer's
            std::atomic<bool> answered{false};
            test::ScopedThreads threads;
            std::optional<test::FrozenJackServer> frozen(std::in_place, server);
            ASSERT_TRUE(frozen->frozen());
            threads.start([&] { status = c.call(); });
            // While the server is frozen, a call that asked it ends only by
            // giving the request up, which leaves the server silent.
            ASSERT_TRUE(wait_until([&] { return jack_requests_waited_for() > 0 || status.load() != 1; }, 120000))
                << "the call neither asks the server nor ends";
            if (jack_requests_waited_for() == 0 && !jack_server_silent(server)) {
                const Status ended = status.load();
                ASSERT_TRUE(wait_until(known_gone))
                    << "the call ended (" << ended << ") without asking the frozen server, with the layer's client "
                    << "and the peer in place";
                std::fprintf(stderr, "%s: the call ended (%d) without asking the frozen server, which had let %s go\n",
                             c.what, ended, peer->gone.load() ? "the peer" : "the layer's client");
                continue;
            }
            threads.start([&] {
                before_fork();
                after_fork_in_parent();
                (void)source_count();
                answered = true;
            });
            ASSERT_TRUE(wait_until([&] { return answered.load(); })) << "the layer waits for the frozen server";
            ASSERT_TRUE(wait_until([&] { return status.load() != 1; }, 120000)) << "the call waits for the frozen server";
            EXPECT_EQ(status.load(), c.refused);
            EXPECT_TRUE(jack_server_silent(server));
            EXPECT_EQ(c.call(), c.refused);  // while it is silent, not asked again
            frozen.reset();
            EXPECT_TRUE(wait_until([&] { return !jack_server_silent(server); }, 120000));
            // A server that ran a cycle late meanwhile may have let a client go:
            // the call is made again until it lands or a client is known gone.
            Status again = kOk;
            EXPECT_TRUE(wait_until([&] { return known_gone() || (again = c.call()) == kOk; }, 120000)) << again;
            break;
        }
    }
    EXPECT_EQ(client_dispose(std::exchange(client, 0)), kOk);
}

// Last of the file: it freezes the server the other tests share.
TEST(MidiJack, AClientCloseTheFrozenServerNeverAnswersIsGivenUp) {
    if (server.empty()) GTEST_SKIP() << "no private JACK server could be started";
    JackBackend backend;
    // On a loaded machine the server may drop the client for a late cycle
    // before the freeze lands, which libjack may tell it only a moment later:
    // its close then asks no server and ends while the server is frozen, as
    // no close of a client in place can. The case is made again on a fresh
    // client whenever it did not happen as meant.
    int ended_while_frozen = 0;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the server let the client go before every freeze (" << ended_while_frozen
                              << " closes ended while it was frozen)";
        if (!backend.is_open()) {
            backend.close();
            ASSERT_TRUE(
                backend.open([](const std::string&, std::uint64_t, const std::uint8_t*, std::size_t) {}, [] {}));
        }
        std::atomic<int> closed{-1};
        test::ScopedThreads threads;
        std::optional<test::FrozenJackServer> frozen(std::in_place, server);
        ASSERT_TRUE(frozen->frozen());
        if (!backend.is_open()) {
            std::fprintf(stderr, "the server let the client go before the freeze; made again\n");
            continue;
        }
        threads.start([&] { closed = backend.close() ? 1 : 0; });
        ASSERT_TRUE(wait_until([&] { return closed.load() != -1; }, 120000)) << "the close waits for the frozen server";
        EXPECT_FALSE(backend.is_open());
        if (closed.load() == 1) {
            ++ended_while_frozen;
            std::fprintf(stderr, "the close ended while its server was frozen: the server had let the client go; "
                                 "made again\n");
            continue;
        }
        break;  // given up, and said so
    }
}

}  // namespace
}  // namespace zendri::midi
