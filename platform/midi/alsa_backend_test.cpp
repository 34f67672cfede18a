// The ALSA backend's reading of its input port, driven by a scripted
// sequencer: no /dev/snd/seq is needed, so the input pool running over
// (-ENOSPC), which a machine's kernel seldom shows, is delivered as a loss.
#include <gtest/gtest.h>

#include <cerrno>
#include <variant>
#include <vector>

#include "platform/midi/alsa_input.h"

namespace zendri::midi {
namespace {

struct Delivery {
    std::string source;
    std::vector<std::uint8_t> bytes;
    bool lost;
    bool operator==(const Delivery&) const = default;
};

snd_seq_event_t note(int client, int port, unsigned char key, bool on) {
    snd_seq_event_t ev{};
    if (on)
        snd_seq_ev_set_noteon(&ev, 0, key, 100);
    else
        snd_seq_ev_set_noteoff(&ev, 0, key, 0);
    ev.source.client = static_cast<unsigned char>(client);
    ev.source.port = static_cast<unsigned char>(port);
    return ev;
}

// Reads one waiting step after another, each an event or a result code; then
// nothing waits (-EAGAIN, as the non-blocking sequencer says).
struct Script {
    std::vector<std::variant<snd_seq_event_t, int>> steps;
    std::size_t at = 0;
    int read(snd_seq_event_t** ev) {
        if (at == steps.size()) return -EAGAIN;
        auto& step = steps[at++];
        if (const int* code = std::get_if<int>(&step)) return *code;
        *ev = &std::get<snd_seq_event_t>(step);
        return 0;
    }
};

struct Reader {
    Script script;
    std::set<std::pair<int, int>> listening;
    std::mutex mutex;
    snd_midi_event_t* decoder = nullptr;
    std::vector<Delivery> got;

    Reader() {
        snd_midi_event_new(4096, &decoder);
        snd_midi_event_no_status(decoder, 1);
    }
    ~Reader() { snd_midi_event_free(decoder); }

    bool drain() {
        const AlsaInput input{[this](snd_seq_event_t** ev) { return script.read(ev); },
                              [](int client, int port) { return std::to_string(client) + ":" + std::to_string(port); },
                              decoder, &listening, &mutex};
        return drain_alsa_input(input, [this](const std::string& source, std::uint64_t, const std::uint8_t* bytes,
                                              std::size_t length) {
            EXPECT_TRUE(mutex.try_lock()) << "delivered outside the sequencer's lock";
            mutex.unlock();
            got.push_back({source, bytes ? std::vector<std::uint8_t>(bytes, bytes + length)
                                         : std::vector<std::uint8_t>{},
                           bytes == nullptr});
            EXPECT_EQ(bytes == nullptr, length == 0u);
        });
    }
};

// An overflow between events: every port listened to hears of the loss at
// that place in its stream, and what waits after it is read on.
TEST(AlsaInput, AnOverrunInputPoolIsALossForEveryPortListenedTo) {
    Reader r;
    r.listening = {{20, 0}, {21, 1}};
    snd_seq_event_t announce{};
    announce.type = SND_SEQ_EVENT_PORT_START;
    r.script.steps = {note(20, 0, 60, true), -ENOSPC, note(21, 1, 62, false), announce, note(20, 0, 60, false)};
    EXPECT_TRUE(r.drain()) << "a port came: the listing is refreshed";
    const std::vector<Delivery> want = {
        {"20:0", {0x90, 60, 100}, false}, {"20:0", {}, true}, {"21:1", {}, true},
        {"21:1", {0x80, 62, 0}, false},   {"20:0", {0x80, 60, 0}, false}};
    EXPECT_EQ(r.got, want);
    EXPECT_EQ(r.script.at, r.script.steps.size());
}

TEST(AlsaInput, OverrunsAloneAndWithNothingListenedTo) {
    Reader r;
    r.listening = {{30, 2}};
    r.script.steps = {-ENOSPC, -ENOSPC};
    EXPECT_FALSE(r.drain());
    EXPECT_EQ(r.got, (std::vector<Delivery>{{"30:2", {}, true}, {"30:2", {}, true}}));
    // No port listened to: the loss is no one's, and reading goes on.
    Reader quiet;
    quiet.script.steps = {-ENOSPC, note(30, 2, 64, true)};
    EXPECT_FALSE(quiet.drain());
    EXPECT_EQ(quiet.got, (std::vector<Delivery>{{"30:2", {0x90, 64, 100}, false}}));
    // Any other failure ends the pass, as nothing more can be read now.
    Reader failing;
    failing.listening = {{30, 2}};
    failing.script.steps = {-EIO, note(30, 2, 64, true)};
    EXPECT_FALSE(failing.drain());
    EXPECT_TRUE(failing.got.empty());
}

}  // namespace
}  // namespace zendri::midi
