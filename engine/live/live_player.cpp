// The live player's set, control paths, pairing and foot switch.
#include "engine/live/live_player.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/live/live_launcher.h"
#include "engine/live/live_print_stream.h"
#include "engine/live/stage_sync.h"
#include "engine/midi/midi_input.h"

namespace zendri {
namespace {

// Returning the rate lets both constructors check it inside their initialiser lists, so a bad rate
// throws before any other work. The limits 8000 and 384000 are themselves accepted.
int checked_rate(int rate) {
    if (rate < 8000 || rate > 384000) throw std::invalid_argument("Invalid show sample rate.");
    return rate;
}

// Both lists start at 0 and rise strictly; boundaries end at or past the
// song, sections exactly at it, and the entry before the last lies inside it.
void check_marks(const std::vector<std::int64_t>& boundaries, const std::vector<std::int64_t>& sections,
                 std::int64_t frames) {
    // A list needs at least two entries to pass. As this test comes first in the condition below,
    // the `size() - 2` lookups there can't run off a short list.
    const auto rising = [](const std::vector<std::int64_t>& v) {
        if (v.size() < 2 || v[0] != 0) return false;
        for (std::size_t i = 1; i < v.size(); ++i)
            if (v[i] <= v[i - 1]) return false;
        return true;
    };
    // For a song of 1000 frames, boundaries {0, 500, 1024} and sections {0, 400, 1000} pass.
    // Boundaries {0, 1000, 1024} fail, because the entry before the last is not inside the song.
    if (!rising(boundaries) || boundaries.back() < frames || boundaries[boundaries.size() - 2] >= frames ||
        !rising(sections) || sections.back() != frames || sections[sections.size() - 2] >= frames)
        throw std::invalid_argument("Musical boundaries must span the audio in increasing order.");
}

}  // namespace

// Publishing here makes `state()` report song -1 from the start, so `playing()` is false before
// anything has been rendered.
LivePlayer::LivePlayer(int sample_rate) : sample_rate_(checked_rate(sample_rate)) {
    publish_state();
    publish_pair();
}

// A null launcher is turned into rate 0, which `checked_rate` rejects before the body dereferences
// the pointer. `sample_rate_` is declared ahead of `launcher_`, so the argument is read before it
// is moved from.
LivePlayer::LivePlayer(std::shared_ptr<LiveLauncher> launcher)
    : sample_rate_(checked_rate(launcher ? launcher->sample_rate() : 0)), launcher_(std::move(launcher)) {
    launcher_->seal();
    publish_state();
    publish_pair();
}

// Defined here because the header only forward-declares the types held by `unique_ptr`; deleting
// them needs their full definitions.
LivePlayer::~LivePlayer() = default;

// The monotonic clock doesn't jump when the wall clock is set. The seconds are widened to 64 bits
// before the multiplication so that it can't overflow an int.
std::int64_t LivePlayer::host_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Copies one interleaved four-feed song into the set. Everything is checked before `songs_`
// changes, and the byte count grows last, so a rejected song leaves the set and its budget as they
// were.
void LivePlayer::add(const float* samples, std::size_t frames, std::vector<std::int64_t> boundaries,
                     std::vector<std::int64_t> sections) {
    std::lock_guard<std::mutex> lock(content_mutex_);
    if (in_use.load()) throw std::runtime_error("This prepared set is in use.");
    // A frame is four floats, 16 bytes, so an empty set has room for 0x20000000 / 16 = 33554432
    // frames. Dividing the remaining budget, instead of multiplying `frames`, keeps a huge count
    // from overflowing. A set that already streams prints takes no in-memory songs.
    if (frames == 0 || print_ || !samples || frames > static_cast<std::size_t>(kBudgetBytes - resident_bytes_) / 16)
        throw std::invalid_argument("The prepared set exceeds its 512 MiB audio budget.");
    const auto length = static_cast<std::int64_t>(frames);
    check_marks(boundaries, sections, length);
    const std::size_t count = frames * 4;
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i])) throw std::invalid_argument("A stage feed contains a non-finite sample.");
    Song song;
    song.samples.assign(samples, samples + count);
    song.boundaries = std::move(boundaries);
    song.sections = std::move(sections);
    songs_.push_back(std::move(song));
    resident_bytes_ += length * 16;
}

// Adds a song that is streamed from `path` through a cursor, leaving `samples` empty. The
// `resident_bytes_` test refuses it once an in-memory song exists, so a set holds one kind of
// song, which is why other methods can use `print_` alone to decide whether songs have cursors.
void LivePlayer::add_print(const std::string& path, std::int64_t frames, std::vector<std::int64_t> boundaries,
                           std::vector<std::int64_t> sections) {
    std::lock_guard<std::mutex> lock(content_mutex_);
    if (in_use.load() || frames < 1 || resident_bytes_ > 0)
        throw std::invalid_argument("Prepare a fresh concert player.");
    check_marks(boundaries, sections, frames);
    if (!print_) print_ = std::make_unique<LivePrintStream>();
    Song song;
    song.cursor = print_->open(path, sample_rate_, frames);
    song.print_frames = frames;
    song.boundaries = std::move(boundaries);
    song.sections = std::move(sections);
    songs_.push_back(std::move(song));
}

bool LivePlayer::claim_for_show() {
    std::lock_guard<std::mutex> lock(content_mutex_);
    // The exchange gives true to the first caller and false to later ones while the flag stays
    // set.
    return !in_use.exchange(true);
}

void LivePlayer::prepare_prints() {
    if (print_) print_->prepare();
}

// Outputs are zero-based here, with -1 for an unpatched feed. The two main feeds may share an
// output, but a private feed may not share with a main or with the other private one; two
// unpatched privates are fine.
void LivePlayer::patch(const std::array<int, 4>& outputs) {
    for (int o : outputs)
        if (o < -1 || o > 63) throw std::invalid_argument("Outputs run from 1 to 64.");
    const int l = outputs[0], r = outputs[1], p1 = outputs[2], p2 = outputs[3];
    if ((p1 >= 0 && (p1 == l || p1 == r)) || (p2 >= 0 && (p2 == l || p2 == r || p2 == p1)))
        throw std::invalid_argument("Each private feed needs its own output.");
    // All four outputs travel in one atomic word, a byte each, so a reader can't see half of an
    // old patch. {0, 1, 2, -1} becomes 0xFF020100.
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        word |= (outputs[i] < 0 ? kNoOutput : static_cast<std::uint32_t>(outputs[i])) << (8 * i);
    output_patch.store(word, std::memory_order_release);
}

// The range test is written as a negation so that NaN, which fails both comparisons, is refused
// too.
void LivePlayer::cue_level(int feed, float level) {
    if ((feed != 1 && feed != 2) || !(level >= 0.0f && level <= 1.0f))
        throw std::invalid_argument("Choose a private feed and a level from zero to one.");
    cue_levels[feed - 1].store(level, std::memory_order_release);
}

int LivePlayer::command(int action, int value) {
    // Host threads at once: the song list is read, the serial taken and the
    // single-producer queue fed under the one mutex.
    std::lock_guard<std::mutex> lock(content_mutex_);
    // The print is primed ahead of queueing, so its stream can start towards the target before the
    // action is taken up. With no current song, `state()[0]` is -1 and priming does nothing.
    if ((action == LocateSection || action == LocateFrame) && print_)
        prime_command(action, value, static_cast<int>(state()[0]), 0);
    if (!in_use.load()) throw std::runtime_error("Prepare the show first.");
    if (action == Audition && (value < 0 || value > 2)) throw std::invalid_argument("Unknown feed.");
    if (action == CueSong && (value < -1 || value >= static_cast<int>(songs_.size())))
        throw std::invalid_argument("Choose a song in this set.");
    // The new serial is kept only once the request is handed over, so a full queue throws without
    // using up a number.
    const std::int32_t serial = command_serial_ + 1;
    // Cut and Halt bypass the queue, so a full one can't refuse them. Both store just the serial,
    // and a newer request replaces one not yet read.
    if (action == Cut || action == Halt) {
        cut_request_.store(serial, std::memory_order_release);
    } else if (!commands_.push({action, value, serial})) {
        throw std::runtime_error("Stage control queue is full.");
    }
    command_serial_ = serial;
    return serial;
}

// Works out the target frame and asks the print stream to prime it. Unknown codes and targets
// outside the song return quietly, since `target` stays -1 or fails the length test.
void LivePlayer::prime_command(int code, std::int64_t value, int song, std::int64_t position) noexcept {
    if (!print_ || song < 0 || static_cast<std::size_t>(song) >= songs_.size()) return;
    const Song& s = songs_[static_cast<std::size_t>(song)];
    std::int64_t target = -1;
    if (code == LocateSection) {
        // The last section entry is the song's end, not a start: {0, 400, 1000} has sections 0 and
        // 1, and value 2 is ignored.
        if (value >= 0 && value < static_cast<std::int64_t>(s.sections.size()) - 1)
            target = s.sections[static_cast<std::size_t>(value)];
    } else if (code == kRestorePair) {
        target = position;
    } else if (code == LocateFrame) {
        target = value;
    }
    if (target < 0 || target >= s.length()) return;
    // One song is marked primed at a time. Moving to a different song clears the former one's
    // prefill deadline; priming the same song again leaves it for `prime` to handle.
    const int before = primed_song_.exchange(song, std::memory_order_acq_rel);
    if (before >= 0 && before != song && static_cast<std::size_t>(before) < songs_.size())
        songs_[static_cast<std::size_t>(before)].cursor->prefill_until_ms.store(0, std::memory_order_release);
    print_->prime(*s.cursor, target);
}

// Each switch, on or off, raises the generation. Entries carry the number current when they were
// queued, so those from before a switch can be told apart.
void LivePlayer::pair_mode(bool on) {
    pairing_generation_.fetch_add(1, std::memory_order_acq_rel);
    pair_mode_.store(on, std::memory_order_release);
}

void LivePlayer::schedule_pair(std::int64_t time_ns, int code, int value, const Payload& payload) {
    std::lock_guard<std::mutex> lock(content_mutex_);
    if (code < 0 || code == 10 || code > kRearmCue || time_ns < 0 || !pair_mode_.load(std::memory_order_acquire))
        throw std::invalid_argument("Join a rig pair before scheduling transport.");
    const int songs = static_cast<int>(songs_.size());
    if (code == CueSong && (value < -1 || value >= songs)) throw std::invalid_argument("Unknown set entry.");
    if (code == Audition && (value < 0 || value > 2)) throw std::invalid_argument("Unknown feed.");
    if ((code == kPrivateLevel1 || code == kPrivateLevel2) && (value < 0 || value > 1000000))
        throw std::invalid_argument("Invalid paired feed level.");
    // The order matters: `stage_sync_` is tested for null before it is asked about the cue.
    if (code == kRearmCue && (value < 0 || value > 1023 || !stage_sync_ || !stage_sync_->cue_known(value)))
        throw std::invalid_argument("Unknown paired cue.");
    if (print_) {
        // For a restore, payload slots 0 and 1 are song and position, the same order
        // `publish_pair` writes. Locates prime the song playing now, not the one that may be
        // current at `time_ns`.
        if (code == kRestorePair && payload[0] >= 0 && payload[0] < songs)
            prime_command(code, 0, static_cast<int>(payload[0]), payload[1]);
        else if (code == LocateSection || code == LocateFrame)
            prime_command(code, value, static_cast<int>(state()[0]), 0);
    }
    if (!pairs_.push({time_ns, code, value, payload, pairing_generation_.load(std::memory_order_acquire)}))
        throw std::runtime_error("Paired stage command queue is full.");
}

// The first seven values come from one consistent read; the time in slot 7 is loaded separately
// and may belong to a different moment.
std::array<std::int64_t, 8> LivePlayer::pair_snapshot() const {
    const auto s = pair_state_.read();
    std::array<std::int64_t, 8> out{};
    std::copy(s.begin(), s.end(), out.begin());
    out[7] = pair_time.load(std::memory_order_acquire);
    return out;
}

std::array<std::int64_t, 12> LivePlayer::state() const { return state_.read(); }

bool LivePlayer::playing() const {
    if (launcher_) return launcher_->published_playing.load(std::memory_order_acquire);
    return state()[0] >= 0;
}

// The previous sync is returned to the caller, so its last reference isn't dropped inside the
// swap.
std::shared_ptr<StageSync> LivePlayer::swap_stage_sync(std::shared_ptr<StageSync> sync) {
    stage_sync_.swap(sync);
    return sync;
}

// Status -1 asks for the trigger to be learned and skips the check of `number`. Otherwise it must
// be a note-on or controller status on any channel, such as 0x93; note-off is refused because
// releases are matched to the note-on status later.
std::unique_ptr<MidiInput> LivePlayer::open_switch(std::uint64_t source, int status, int number) {
    if (status != -1) {
        const int kind = status & 0xF0;
        if (status < 0 || status > 0xFF || (kind != 0x90 && kind != 0xB0) || number < 0 || number > 127)
            throw std::invalid_argument("Choose a MIDI note or switch CC.");
    }
    if (source == 0) return nullptr;
    auto input = std::make_unique<MidiInput>();
    const auto sources = input->list_sources();
    if (std::none_of(sources.begin(), sources.end(), [&](const MidiSourceInfo& s) { return s.unique_id == source; }))
        throw std::invalid_argument("The selected MIDI controller is disconnected.");
    input->set_source(source);
    return input;
}

// On return `input` holds the old device, leaving its destruction to the caller. Press and
// suppress flags start afresh, and publishing shows the new trigger to the host.
void LivePlayer::swap_switch(std::unique_ptr<MidiInput>& input, std::uint64_t source, int status, int number) {
    switch_input_.swap(input);
    switch_source_ = source;
    trigger_status_ = status;
    trigger_number_ = number;
    pressed_ = false;
    suppress_ = false;
    publish_state();
}

// Drains both event queues, handling at most 64 events per call to bound the work. Suppression is
// latched until the second queue is found empty, so a backlog spread over several calls can't fire
// late.
void LivePlayer::read_switch(bool suppress) noexcept {
    if (!switch_input_) return;
    if (suppress) suppress_ = true;
    std::uint64_t removed = 0;
    while (switch_input_->pop_removed_source(removed))
        if (removed == switch_source_) pressed_ = true;  // a new press needs a release first
    int count = 0;
    MidiInEvent event;
    while (count < 64 && switch_input_->pop_event(event)) {
        ++count;
        handle_switch_event(event);
    }
    while (count < 64) {
        if (!switch_input_->pop_ump_event(event)) {
            suppress_ = false;
            break;
        }
        ++count;
        if (event.kind == 0 || event.kind == 1) handle_switch_event(event);
    }
}

void LivePlayer::handle_switch_event(const MidiInEvent& event) noexcept {
    if (event.source_id != switch_source_ || event.stale()) return;
    const int kind = event.status & 0xF0;
    bool press;
    // A note-on with velocity 0 counts as a release, as MIDI defines it; a controller is pressed
    // from 64 upwards.
    if ((kind == 0x90 && event.data2 > 0) || (kind == 0xB0 && event.data2 > 63))
        press = true;
    else if (kind == 0x80 || kind == 0x90 || kind == 0xB0)
        press = false;
    else
        return;
    // While learning, the first press becomes the trigger and fires nothing itself.
    if (trigger_status_ == -1) {
        if (press) {
            trigger_status_ = event.status;
            trigger_number_ = event.data1;
            publish_state();
        }
        return;
    }
    // A note-off is matched as the note-on of its channel: 0x83 becomes 0x93.
    const int status = kind == 0x80 ? (0x90 | (event.status & 0x0F)) : event.status;
    if (status != trigger_status_ || event.data1 != trigger_number_) return;
    // Only the change from released to pressed fires, so controller values 70, 90, 127 give one Go
    // and a 0 rearms it. In pair mode the press is counted for others to act on instead of being
    // applied here. A suppressed press still sets `pressed_`, so holding the pedal doesn't fire
    // afterwards.
    if (press && !pressed_ && !suppress_) {
        if (pair_mode_.load(std::memory_order_acquire))
            pedal_requests.fetch_add(1, std::memory_order_relaxed);
        else
            apply(Go, 0);
    }
    pressed_ = press;
}

std::int64_t LivePlayer::section_at_offset(std::int64_t offset) const noexcept {
    if (current_ < 0) return -1;
    std::int64_t p = position_ + offset;
    int song = current_;
    // An armed song takes over at `transition_`, ahead of any loop, and counts from its own frame
    // 0.
    if (armed_ >= 0 && p >= transition_) {
        song = armed_;
        p -= transition_;
    } else if (loop_end_ >= 0 && p >= loop_end_) {
        // With a loop from 400 to 1000, position 900 and offset 250, p is 1150 and wraps to 400 +
        // 150 = 550.
        const std::int64_t length = loop_end_ - loop_start_;
        p = loop_start_ + (p - loop_end_) % length;
    }
    const Song& s = songs_[static_cast<std::size_t>(song)];
    if (p < 0 || p >= s.length()) return -1;
    // `upper_bound` finds the first section start past p, so the one before it contains p. With
    // {0, 400, 1000}, 550 gives section 1, and a p of exactly 400 does too.
    const auto it = std::upper_bound(s.sections.begin(), s.sections.end(), p);
    const auto section = static_cast<std::int64_t>(it - s.sections.begin()) - 1;
    return section << 32 | song;
}

// The slot order is a contract: it matches what a restore payload supplies for song and position.
void LivePlayer::publish_pair() noexcept {
    pair_state_.write([&](std::array<std::int64_t, 7>& v) {
        v = {current_, position_, next_, loop_end_ >= 0 ? 1 : 0, armed_, transition_, loop_exit_};
    });
}

// Readers use these slots by index: slot 0, the current song, drives `playing()` and print
// priming. Slots 9 and 10 carry the switch trigger, so a learned one becomes visible to the host.
void LivePlayer::publish_state() noexcept {
    state_.write([&](std::array<std::int64_t, 12>& v) {
        v = {current_, position_, next_, armed_, transition_, loop_end_ >= 0 ? 1 : 0, loop_exit_, change_count_,
             last_applied_, trigger_status_, trigger_number_, audition_};
    });
}

}  // namespace zendri
