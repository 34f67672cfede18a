// Timing of MIDI through the virtual hub, each beside its anchor measured in
// the same run:
// - routed output: lateness of a message stamped 2 ms ahead, from its
//   timestamp to its arrival at a test destination (median and p99), beside
//   the wake lateness of an absolute CLOCK_MONOTONIC sleep (the scheduler's
//   physical limit);
// - routed output to a JACK peer's MIDI input through a private dummy server
//   (started by the benchmark; skipped when none starts), the same lateness;
// - input: time from a virtual source's send to the event being in the
//   audio thread's queue, in 256-frame blocks at 48 kHz, beside a plain
//   condition-variable hand-off between two threads.
#include <benchmark/benchmark.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/midi/midi_input.h"
#include "engine/midi/midi_out_router.h"
#include "platform/midi/midi_client.h"
#include "tests/support/source_dir.h"

namespace {

using namespace zendri;

// One block lasts 256 / 48000 s, about 5.33 million ns. Used as the scale in report(), it turns
// nanoseconds into fractions of an audio block.
constexpr double kBlockNs = 256.0 / 48000.0 * 1e9;

// Takes the samples by value, since sorting must not disturb the caller's vector. The percentiles
// are plain index picks: with 300 samples the median is element 150 and p99 element 297, always
// below the size. The unit becomes part of the counter name, so one benchmark can report the same
// samples in two units.
void report(benchmark::State& state, std::vector<double> ns, double scale, const char* unit) {
    // The JACK benchmark can end with no samples at all; indexing an empty vector would be out of
    // bounds.
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters[std::string("median_") + unit] = ns[ns.size() / 2] / scale;
    state.counters[std::string("p99_") + unit] = ns[ns.size() * 99 / 100] / scale;
}

void BM_RoutedOutputLateness(benchmark::State& state) {
    MidiOutRouter router;
    const std::uint64_t port = router.create_test_destination("bench");
    router.set_routes({{0, port, 0, true}});
    router.flush(1000);
    midi::settle();
    // Discards whatever the capture already holds, so that got[0] in the first iteration belongs
    // to the first timed note.
    router.drain_test_capture();
    ScheduledEvent note;
    note.data1 = 60;
    note.data2 = 100;
    std::vector<double> late;
    for (auto _ : state) {
        const std::uint64_t due = midi::host_time_ns() + 2000000;
        router.begin_block(static_cast<double>(due) * 1e-9, 48000.0);
        // The number of finished samples picks the type: even gives note-on, odd note-off, so each
        // note is released by the next iteration.
        note.type = late.size() % 2 ? EventType::NoteOff : EventType::NoteOn;
        router.route_event(0, note, 0);
        router.end_block(256);
        std::vector<MidiOutCapture> got;
        // The 200 microsecond polling step does not enter the result, because the arrival time is
        // recorded in the capture itself.
        while (got.empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            got = router.drain_test_capture();
        }
        // Both times become doubles before the subtraction, so an early arrival gives a negative
        // lateness instead of wrapping round.
        late.push_back(static_cast<double>(got[0].arrival_ns) - static_cast<double>(got[0].timestamp_ns));
    }
    report(state, late, 1000.0, "us");
}
BENCHMARK(BM_RoutedOutputLateness)->Iterations(300)->UseRealTime();

void BM_AnchorAbsoluteSleepLateness(benchmark::State& state) {
    std::vector<double> late;
    for (auto _ : state) {
        const std::uint64_t due = midi::host_time_ns() + 2000000;
        // Splits the deadline into whole seconds and a remainder below one second, as timespec
        // requires. It comes from host_time_ns, so that clock has to agree with CLOCK_MONOTONIC.
        timespec ts{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
        // With an absolute deadline, time spent between computing it and going to sleep does not
        // lengthen the wait.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        late.push_back(static_cast<double>(midi::host_time_ns() - due));
    }
    report(state, late, 1000.0, "us");
}
BENCHMARK(BM_AnchorAbsoluteSleepLateness)->Iterations(300)->UseRealTime();

// A JACK client that notes when each event arrives (JACK time, microseconds).
struct JackPeer {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    // Written on JACK's process thread and polled by the benchmark thread, hence atomic. Zero
    // means that nothing has arrived since the last reset.
    std::atomic<std::uint64_t> arrival_us{0};
    JackPeer() {
        client = jack_client_open("bench-peer", JackNoStartServer, nullptr);
        if (!client) return;
        in = jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        // The callback and the port it reads must both be in place before jack_activate, after
        // which JACK may call at any time. The lambda captures nothing and gets this object as its
        // argument, so the peer must stay at one address while the client is open.
        jack_set_process_callback(
            client,
            [](jack_nframes_t n, void* arg) {
                auto* p = static_cast<JackPeer*>(arg);
                void* buffer = jack_port_get_buffer(p->in, n);
                jack_midi_event_t ev;
                // Only the first event of a period is noted. Its time is a frame offset within the
                // period, so it is added to the period's first frame before conversion: offset 96
                // at 48 kHz is 2 ms after the start.
                if (jack_midi_get_event_count(buffer) > 0 && jack_midi_event_get(&ev, buffer, 0) == 0)
                    p->arrival_us.store(jack_frames_to_time(p->client, jack_last_frame_time(p->client) + ev.time));
                return 0;
            },
            this);
        jack_activate(client);
    }
    ~JackPeer() {
        if (client) jack_client_close(client);
    }
};

// Collects what the command writes to standard output; a line longer than the chunk arrives in
// pieces and is joined again. If the pipe cannot be opened the result is empty, which the JACK
// benchmark treats as no server.
std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> chunk{};
        while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) out += chunk.data();
        pclose(pipe);
    }
    return out;
}

void BM_JackRoutedOutputLateness(benchmark::State& state) {
    const std::string tool = zendri::test::source_path("tools/jack-test-server");
    const std::string out = run_tool(tool + " start 2>&1");
    const auto at = out.find("JACK_DEFAULT_SERVER=");
    if (at == std::string::npos) {
        state.SkipWithError("no private JACK server could be started");
        // After SkipWithError this loop ends without running its body.
        for (auto _ : state) {
        }
        return;
    }
    // The marker is 20 characters long, so the name starts right after the equals sign. It runs to
    // the end of the output, less trailing newlines, so the tool has to print this assignment
    // last.
    std::string name = out.substr(at + 20);
    name.erase(name.find_last_not_of('\n') + 1);
    // Must precede JackPeer, which opens its client without naming a server and so takes the
    // default from the environment.
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    std::vector<double> late;
    {
        // This inner scope destroys the router and then the peer before the server is stopped
        // below.
        JackPeer peer;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the layer looks for a server once a second
        std::uint64_t port = 0;
        for (std::size_t i = 0; i < midi::destination_count(); ++i) {
            midi::EndpointInfo info;
            if (midi::endpoint_info(midi::destination_at(i), &info) == midi::kOk && info.name == "bench-peer:in")
                port = info.unique_id;
        }
        MidiOutRouter router;
        router.set_routes({{0, port, 0, true}});
        router.flush(1000);
        ScheduledEvent note;
        note.data1 = 60;
        note.data2 = 100;
        for (auto _ : state) {
            peer.arrival_us.store(0);
            const std::uint64_t due = midi::host_time_ns() + 10000000;
            router.begin_block(static_cast<double>(due) * 1e-9, 48000.0);
            note.type = late.size() % 2 ? EventType::NoteOff : EventType::NoteOn;
            router.route_event(0, note, 0);
            router.end_block(256);
            std::uint64_t arrival = 0;
            const auto start = std::chrono::steady_clock::now();
            // Waits at most one second for each note, so a lost event cannot hang the run.
            while ((arrival = peer.arrival_us.load()) == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            // A lost note adds no sample, and as late.size() stays the same, the next iteration
            // sends the same note type again.
            if (arrival == 0) continue;
            // JACK time to the host clock, by their difference now.
            const double offset = static_cast<double>(midi::host_time_ns()) - static_cast<double>(jack_get_time()) * 1000.0;
            // Worked in nanoseconds: an arrival at JACK time 50 us with an offset of 2000 ns is
            // host time 52000, which is 1000 ns late for a deadline of 51000.
            late.push_back(static_cast<double>(arrival) * 1000.0 + offset - static_cast<double>(due));
        }
        router.close();
    }
    run_tool(tool + " stop " + name);
    report(state, late, 1000.0, "us");
}
BENCHMARK(BM_JackRoutedOutputLateness)->Iterations(200)->UseRealTime();

void BM_InputToAudioQueueInBlocks(benchmark::State& state) {
    MidiInput input;
    input.set_source(0);
    const std::uint64_t id = input.create_test_source("bench");
    std::vector<double> delay;
    MidiInEvent e;
    for (auto _ : state) {
        const std::uint64_t sent = midi::host_time_ns();
        input.send_test_raw(id, {0x90, 60, 100});
        // Spins rather than sleeps, so no timer granularity is added to the delay.
        while (!input.pop_event(e)) {
        }
        delay.push_back(static_cast<double>(midi::host_time_ns() - sent));
    }
    report(state, delay, kBlockNs, "blocks");
    report(state, delay, 1000.0, "us");
}
BENCHMARK(BM_InputToAudioQueueInBlocks)->Iterations(1000)->UseRealTime();

void BM_AnchorThreadHandOffInBlocks(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t posted = 0, taken = 0;
    bool stop = false;
    std::atomic<std::uint64_t> arrived{0};
    std::thread receiver([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            // The predicate also catches a post made before the wait began, and ignores spurious
            // wake-ups.
            cv.wait(lock, [&] { return stop || posted != taken; });
            if (stop) return;
            taken = posted;
            // The release store pairs with the acquire load in the sender's spin loop.
            arrived.store(midi::host_time_ns(), std::memory_order_release);
        }
    });
    std::vector<double> delay;
    for (auto _ : state) {
        // Cleared before posting; otherwise the spin below would accept the previous iteration's
        // time.
        arrived.store(0);
        const std::uint64_t sent = midi::host_time_ns();
        {
            std::lock_guard lock(mutex);
            ++posted;
        }
        cv.notify_one();
        std::uint64_t t;
        while ((t = arrived.load(std::memory_order_acquire)) == 0) {
        }
        delay.push_back(static_cast<double>(t - sent));
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so the receiver cannot miss it between testing the predicate and
        // sleeping. The join must follow before the locals it references go away.
        stop = true;
    }
    cv.notify_one();
    receiver.join();
    report(state, delay, kBlockNs, "blocks");
    report(state, delay, 1000.0, "us");
}
BENCHMARK(BM_AnchorThreadHandOffInBlocks)->Iterations(1000)->UseRealTime();

}  // namespace
