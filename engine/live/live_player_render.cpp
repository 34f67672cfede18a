// The live player on the audio thread: stage actions and paired actions at
// their sample, songs with transitions, loops and locates, concert prints
// that are never waited for, the four feeds on their outputs, the audition
// tone, the cut tail and the stage sync. Nothing here allocates, locks or
// waits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/mix_kernels.h"
#include "engine/live/live_launcher.h"
#include "engine/live/live_player.h"
#include "engine/live/live_print_stream.h"
#include "engine/live/stage_sync.h"
#include "engine/media/audio_stream.h"

namespace zendri {
namespace {

// Turns a device block into output samples and moves the transport on as it goes. render() splits
// the block at the sample of each due paired action. render_audio() then works through one stretch
// in a fixed order: stage sync, a pending cut, queued commands, a locate waiting for its print,
// and last the audition tone, the song and the cut tail. The transport is a set of plain fields
// shared by these methods, with -1 for no song, loop or transition, so they must stay on the
// rendering thread; commands and cuts reach them through a queue and an atomic request.
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr std::int64_t kPrintWaitNs = 2000000000;

// The patch holds one output number per byte, lowest byte first: feeds 0 and 1 are main left and
// right, 2 and 3 the private feeds. With 0x03020100, feed 2 is (patch >> 16) & 0xFF = 2.
std::uint32_t output_of(std::uint32_t patch, int feed) { return patch >> (8 * feed) & 0xFF; }

void clear(float* out, std::size_t frames, int channels) {
    if (out && frames && channels > 0) std::memset(out, 0, frames * static_cast<std::size_t>(channels) * sizeof(float));
}

}  // namespace

int LivePlayer::next_after(int song) const noexcept {
    return song + 1 < static_cast<int>(songs_.size()) ? song + 1 : -1;
}

// A song held in memory has no cursor and counts as ready at once. The index is not checked here,
// so the caller must pass a valid one.
bool LivePlayer::print_ready(int song, std::int64_t position) const noexcept {
    const Song& s = songs_[static_cast<std::size_t>(song)];
    return !s.cursor || print_->ready(*s.cursor, position);
}

void LivePlayer::render(float* output, std::size_t frames, int channels, double device_rate, const float* input,
                        int input_channels, bool rig_active, std::int64_t host_time_ns) noexcept {
    // Pages the render may read stay resident while the count is raised.
    if (print_) print_->reader.readers_in_flight.fetch_add(1, std::memory_order_acq_rel);
    const bool rates_match = device_rate == static_cast<double>(sample_rate_);
    // Renders frames from up to, but not including, to. An empty range returns early, so two
    // actions due at the same sample apply back to back, with no stage commands read between them.
    const auto stretch = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        const float* in = input ? input + from * static_cast<std::size_t>(std::max(input_channels, 0)) : nullptr;
        render_audio({output + from * static_cast<std::size_t>(std::max(channels, 0)), to - from, channels, in,
                      input_channels},
                     rates_match, rig_active);
    };
    if (!pair_mode_.load(std::memory_order_acquire)) {
        stretch(0, frames);
    } else {
        const std::int64_t t0 = host_time_ns != 0 ? host_time_ns : host_ns();
        const std::int32_t generation = pairing_generation_.load(std::memory_order_acquire);
        std::size_t at = 0;
        // Limits the work of one block. Dropped entries count towards the 128 as well, and the
        // rest stay queued for the next block.
        for (int i = 0; i < 128; ++i) {
            const PairEntry* entry = pairs_.front();
            if (!entry) break;
            if (entry->generation != generation) {
                pairs_.pop();
                continue;
            }
            // Rounding is needed because a frame is rarely a whole number of nanoseconds: 100
            // frames at 48000 Hz arrive as 2083333 ns, which gives 99.99998 and would truncate to
            // 99. The value stays a double until it is compared with the block size, so a far-off
            // time cannot overflow the index.
            const double k = std::round(static_cast<double>(entry->time - t0) * sample_rate_ / 1e9);
            // Not due yet, so it stays at the front. Entries behind it wait too, even if their
            // time is earlier.
            if (k >= static_cast<double>(frames)) break;
            const std::size_t due = k <= static_cast<double>(at) ? at : static_cast<std::size_t>(k);
            // The audio before the action is rendered with the old transport state, so the action
            // changes only what follows. A late entry has due equal to at and takes effect at
            // once.
            stretch(at, due);
            at = due;
            const PairEntry e = *entry;
            pairs_.pop();
            apply_pair(e);
        }
        stretch(at, frames);
        publish_pair();
        // The time that belongs to the place just published is the end of the block: 256 frames at
        // 48000 Hz add 5333333 ns to t0.
        pair_time.store(t0 + static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e9 / sample_rate_)),
                        std::memory_order_release);
    }
    if (print_) print_->reader.readers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

void LivePlayer::apply_pair(const PairEntry& entry) noexcept {
    switch (entry.code) {
        case kRestorePair: restore_pair(entry.payload); break;
        case kPrivateLevel1:
        case kPrivateLevel2:
            // Levels travel as whole millionths: 500000 becomes a gain of 0.5.
            cue_levels[entry.code - kPrivateLevel1].store(static_cast<float>(entry.value / 1e6),
                                                          std::memory_order_release);
            break;
        case kRearmCue:
            if (stage_sync_ && stage_sync_->cue_known(entry.value)) stage_sync_->rearm(entry.value);
            break;
        case Cut:
        case Halt: cut(); break;
        default: apply(entry.code, entry.value); break;
    }
}

void LivePlayer::render_audio(const Stretch& s, bool rates_match, bool rig_active) noexcept {
    const std::size_t n = s.n;
    // During a return the queue is still emptied. The serials move last_applied_ on without their
    // actions being applied, so a cue sent meanwhile does not go off when the return ends.
    if (return_active.load(std::memory_order_acquire)) {
        tail_remaining_ = 0;
        silence();
        if (const std::int32_t cut = cut_request_.exchange(0, std::memory_order_acq_rel)) last_applied_ = cut;
        CommandEntry c;
        while (commands_.pop(c)) last_applied_ = std::max(last_applied_, c.serial);
        read_switch(true);
        publish_state();
        clear(s.out, n, s.channels);
        return;
    }
    const std::uint32_t patch = output_patch.load(std::memory_order_acquire);
    const auto main_l = output_of(patch, 0), main_r = output_of(patch, 1);
    // The launcher takes the whole stretch; stage commands, songs and tail below are left alone.
    if (launcher_) {
        launcher_->render(s.out, n, s.channels, static_cast<int>(main_l), static_cast<int>(main_r), rates_match,
                          s.input, s.input_channels, rig_active);
        return;
    }
    const auto channels = static_cast<std::uint32_t>(std::max(s.channels, 0));
    const bool main_fits = main_l < channels && main_r < channels;
    if (rig_active && main_fits && rates_match && channels >= 2) {
        // The rig's instruments (the graph's stereo output) move onto the main outputs.
        for (std::size_t f = 0; f < n; ++f) {
            float* frame = s.out + f * channels;
            // Both samples are read before the frame is zeroed, because the mains may be patched
            // onto the channels they come from.
            const float l = frame[0], r = frame[1];
            std::memset(frame, 0, channels * sizeof(float));
            if (main_l == main_r) {
                frame[main_l] = half_sum(l, r);
            } else {
                frame[main_l] = l;
                frame[main_r] = r;
            }
        }
    } else {
        clear(s.out, n, s.channels);
    }
    const auto p1 = output_of(patch, 2), p2 = output_of(patch, 3);
    // The mains must fit the device, while a private feed may have no output. Go tests this flag,
    // so it is set before commands are applied; a paired Go at the first sample of a block sees
    // the value from the stretch before.
    outputs_ready_ = rates_match && main_fits && (p1 == kNoOutput || p1 < channels) &&
                     (p2 == kNoOutput || p2 < channels);

    if (stage_sync_) {
        const StageSync::Locate to = stage_sync_->begin(n, s.input, s.input_channels, current_, position_);
        if (to.song == StageSync::kStop) {
            silence();
        } else if (to.song >= 0 && static_cast<std::size_t>(to.song) < songs_.size() && outputs_ready_) {
            locate(to.song, to.position, true);
        }
    }
    bool cut_now = false;
    // exchange() takes and clears the request in one step, so a cut is carried out once and one
    // that arrives later is kept for the next stretch.
    if (const std::int32_t serial = cut_request_.exchange(0, std::memory_order_acq_rel)) {
        cut();
        last_applied_ = serial;
        cut_now = true;
    }
    for (int i = 0; i < 64; ++i) {
        CommandEntry c;
        if (!commands_.pop(c)) break;
        // Drops what was sent before a cut: after a cut with serial 6, queued commands 3 to 5 are
        // skipped and 7 is applied.
        if (c.serial <= last_applied_) continue;
        apply(c.action, c.value);
        last_applied_ = c.serial;
    }
    read_switch(cut_now);

    if (pending_song_ >= 0) {
        const int song = pending_song_;
        const std::int64_t p = pending_position_;
        const bool inside = p >= 0 && p < songs_[static_cast<std::size_t>(song)].length();
        if (!inside) {
            drop_pending();
            silence();
        } else if (print_ready(song, p)) {
            if (restore_pending_) {
                // A copy is needed because restore_pair() clears the pending state and may write
                // saved_pair_ again. It gets the position the clock has reached, not the one first
                // asked for.
                Payload snapshot = saved_pair_;
                snapshot[1] = p;
                restore_pair(snapshot);
            } else {
                locate(song, p, false);
            }
        } else if (host_ns() >= wait_deadline_) {
            // After two seconds the wait ends. A silent wait stops the player; otherwise the song
            // that was playing goes on. The miss is counted either way, and with prints loaded Go
            // refuses while that count is not zero.
            if (silence_while_waiting_) silence();
            drop_pending();
            print_misses.fetch_add(1, std::memory_order_relaxed);
        } else if (silence_while_waiting_) {
            pending_position_ += static_cast<std::int64_t>(n);  // the show's clock runs on
            // Returning here skips the mixing, so a cut tail keeps its remaining frames until the
            // wait is over.
            publish_state();
            return;
        }
    }
    if (stage_sync_ && current_ < 0) stage_sync_->stop(0);

    if (rates_match && (current_ < 0 || outputs_ready_)) {
        // The order matters: render_songs() overwrites the private outputs, so the tail has to be
        // added after it.
        render_audition(s, patch);
        render_songs(s, patch);
        fade_tail(s, patch);
    } else {
        tail_remaining_ = 0;
        silence();
        clear(s.out, n, s.channels);
    }
    publish_state();
}

void LivePlayer::render_audition(const Stretch& s, std::uint32_t patch) noexcept {
    if (audition_ < 0) return;
    const auto channels = static_cast<std::uint32_t>(std::max(s.channels, 0));
    // Tone 0 sounds at 330 Hz on both mains, 1 at 440 Hz and 2 at 550 Hz on one private output
    // each.
    const double hz = 330.0 + 110.0 * audition_;
    const std::uint32_t ml = output_of(patch, 0), mr = output_of(patch, 1);
    const std::uint32_t target = audition_ == 1 ? output_of(patch, 2) : output_of(patch, 3);
    for (std::size_t f = 0; f < s.n && audition_ >= 0; ++f) {
        const double t = audition_position_ / static_cast<double>(sample_rate_);
        // A quarter second with 10 ms ramps: t * 100 reaches 1 at 0.01 s, and (0.25 - t) * 100
        // falls below 1 for the last 0.01 s. At 48000 Hz the ramps are 480 frames each out of
        // 12000.
        const auto level = static_cast<float>(std::sin(kTwoPi * hz * t) *
                                              std::min((0.25 - t) * 100.0, std::min(t * 100.0, 1.0)) * 0.063);
        float* frame = s.out + f * channels;
        if (audition_ == 0) {
            if (ml < channels && mr < channels) frame[ml] = frame[mr] = level;
        } else if (target < channels) {
            frame[target] = level;
        }
        if (++audition_position_ >= sample_rate_ / 4) audition_ = -1;
    }
}

// Mixes m frames of four interleaved feeds, starting at frame o. The mains are added to what is
// there, so the rig's instruments sound along with a song. Private outputs are replaced by a song
// and added to only for the tail.
void LivePlayer::mix(const Stretch& s, std::uint32_t patch, std::size_t o, const float* feeds, std::size_t m,
                     bool add_privates) const noexcept {
    const auto channels = static_cast<std::uint32_t>(std::max(s.channels, 0));
    const std::uint32_t ml = output_of(patch, 0), mr = output_of(patch, 1);
    const std::uint32_t p1 = output_of(patch, 2), p2 = output_of(patch, 3);
    const bool main_fits = ml < channels && mr < channels;
    const float g1 = cue_levels[0].load(std::memory_order_relaxed), g2 = cue_levels[1].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < m; ++i) {
        const float* in = feeds + 4 * i;
        float* frame = s.out + (o + i) * channels;
        if (main_fits) {
            if (ml == mr) {
                frame[ml] += half_sum(in[0], in[1]);
            } else {
                frame[ml] += in[0];
                frame[mr] += in[1];
            }
        }
        if (p1 < channels) frame[p1] = (add_privates ? frame[p1] : 0.0f) + in[2] * g1;
        if (p2 < channels) frame[p2] = (add_privates ? frame[p2] : 0.0f) + in[3] * g2;
    }
}

void LivePlayer::render_songs(const Stretch& s, std::uint32_t patch) noexcept {
    std::size_t o = 0;
    while (current_ >= 0 && o < s.n) {
        const Song& song = songs_[static_cast<std::size_t>(current_)];
        // An armed change outranks a loop, and a loop outranks the end of the song.
        const std::int64_t end = armed_ >= 0 ? transition_ : loop_end_ >= 0 ? loop_end_ : song.length();
        if (position_ >= end) {
            silence();
            break;
        }
        std::size_t m = static_cast<std::size_t>(std::min<std::int64_t>(end - position_, static_cast<std::int64_t>(s.n - o)));
        // A song's last boundary may lie past its audio: the stretch between
        // the end of the audio and that boundary plays as silence.
        const std::int64_t audio_left = song.length() - position_;
        const float* feeds = nullptr;
        // Stops at the end of the audio, so the gap up to a later boundary is left to another
        // pass, where feeds stays null and nothing is mixed. With 1000 frames of audio and a
        // boundary at 1500, position 900 gives at most 100 frames here.
        if (audio_left > 0) m = std::min(m, static_cast<std::size_t>(audio_left));
        if (audio_left > 0 && song.cursor) {
            const auto section = std::upper_bound(song.sections.begin(), song.sections.end(), position_) - 1;
            print_->follow(*song.cursor, position_, loop_end_ >= 0 ? loop_start_ : *section);
            feeds = print_->span(*song.cursor, position_, m);
            if (!feeds || m == 0) {
                print_misses.fetch_add(1, std::memory_order_relaxed);
                if (stage_sync_) stage_sync_->stop(o);
                // silence() leaves next_ alone, so the song that ran dry stays cued.
                next_ = current_;
                silence();
                break;
            }
        } else if (audio_left > 0) {
            feeds = song.samples.data() + static_cast<std::size_t>(position_) * 4;
        }
        if (feeds) mix(s, patch, o, feeds, m, false);
        if (stage_sync_) stage_sync_->span(current_, position_, s.out, m, s.channels, o, loop_end_ >= 0);
        position_ += static_cast<std::int64_t>(m);
        o += m;
        if (loop_exit_ >= 0 && position_ >= loop_exit_) loop_exit_ = -1;
        if (position_ != end) continue;
        if (armed_ >= 0) {
            // The cursor is retired while current_ still names the old song. o runs on, so the new
            // song starts in the same stretch: from position 256 with a change at 300, frame 44
            // carries its first sample.
            retire_current();
            audition_ = -1;
            current_ = armed_;
            armed_ = -1;
            transition_ = loop_start_ = loop_end_ = loop_exit_ = -1;
            position_ = 0;
            next_ = next_after(current_);
            ++change_count_;
        } else if (loop_end_ >= 0) {
            position_ = loop_start_;
        } else {
            if (stage_sync_) stage_sync_->stop(o);
            silence();
        }
    }
}

void LivePlayer::fade_tail(const Stretch& s, std::uint32_t patch) noexcept {
    if (tail_remaining_ == 0) return;
    const std::size_t m = std::min(tail_remaining_, s.n);
    // The difference is what has already been played, so a tail longer than the stretch resumes at
    // the right frame in the next one.
    mix(s, patch, 0, tail_.data() + 4 * (tail_length_ - tail_remaining_), m, true);
    tail_remaining_ -= m;
}

void LivePlayer::apply(int action, std::int64_t value) noexcept {
    const Song* song = current_ >= 0 ? &songs_[static_cast<std::size_t>(current_)] : nullptr;
    switch (action) {
        case CueSong:
            next_ = value >= 0 && value < static_cast<std::int64_t>(songs_.size()) ? static_cast<int>(value) : -1;
            armed_ = -1;
            transition_ = -1;
            break;
        case Go:
            if (!outputs_ready_ || (print_ && print_misses.load(std::memory_order_relaxed) != 0)) break;
            // Go does nothing inside a loop, which must be left first, or while a change is
            // already armed.
            if (next_ < 0 || loop_end_ >= 0 || armed_ >= 0) break;
            if (!song) {
                launch(next_);
            } else {
                // upper_bound() looks strictly past the position: from 256 the change falls on
                // 300, from exactly 300 on 600.
                const auto b = std::upper_bound(song->boundaries.begin(), song->boundaries.end(), position_);
                armed_ = next_;
                transition_ = b != song->boundaries.end() ? *b : song->length();
                loop_exit_ = -1;
            }
            break;
        case LoopSection:
            // The sections end at the song's length, so the position test ensures an entry past
            // the position exists. At 399 with sections 0, 400, 1000 the loop runs from 0 to 400.
            if (song && loop_end_ < 0 && position_ < song->length()) {
                const auto it = std::upper_bound(song->sections.begin(), song->sections.end(), position_);
                loop_start_ = *(it - 1);
                loop_end_ = *it;
                loop_exit_ = armed_ = transition_ = -1;
            }
            break;
        case ExitLoop:
            if (loop_end_ >= 0) {
                loop_exit_ = loop_end_;
                loop_start_ = loop_end_ = -1;
            }
            break;
        case Cut:
        case Halt: cut(); break;
        case Audition:
            if (!song && value >= 0 && value <= 2) {
                audition_ = static_cast<int>(value);
                audition_position_ = 0;
            }
            break;
        case LocateSection:
            // The last entry is only the end mark: sections 0, 400, 1000 accept the values 0 and
            // 1.
            if (song && value >= 0 && value < static_cast<std::int64_t>(song->sections.size()) - 1)
                locate(current_, song->sections[static_cast<std::size_t>(value)], false);
            break;
        case LocateFrame:
            if (song && value >= 0 && value < song->length()) locate(current_, value, false);
            break;
        default: break;
    }
}

// The snapshot holds, in order, song, position, next song, loop flag, armed song, its transition
// and the loop exit. An invalid song or position leaves the player stopped, but a valid next song
// is still taken.
void LivePlayer::restore_pair(const Payload& snap) noexcept {
    silence();
    const auto songs = static_cast<std::int64_t>(songs_.size());
    if (snap[0] >= 0 && snap[0] < songs && snap[1] >= 0 && snap[1] < songs_[static_cast<std::size_t>(snap[0])].length()) {
        locate(static_cast<int>(snap[0]), snap[1], true);
        // The print is not ready, and the final locate() would wipe anything set below. The whole
        // snapshot is kept instead, and render_audio() calls back here when the print arrives.
        if (pending_song_ >= 0) {
            saved_pair_ = snap;
            restore_pending_ = true;
            return;
        }
    }
    // The loop is found from the position, so locate() must come first. LoopSection also clears
    // the armed change and the loop exit, which is why those follow it.
    if (snap[3] != 0 && current_ >= 0) apply(LoopSection, 0);
    if (snap[4] >= 0 && snap[4] < songs && snap[5] >= position_) {
        armed_ = static_cast<int>(snap[4]);
        transition_ = snap[5];
    }
    if (snap[6] > position_) loop_exit_ = snap[6];
    if (snap[2] >= -1 && snap[2] < songs) next_ = static_cast<int>(snap[2]);
}

void LivePlayer::locate(int song, std::int64_t position, bool wait) noexcept {
    restore_pending_ = false;
    const Song& s = songs_[static_cast<std::size_t>(song)];
    // Until the print is ready only the request is recorded and the playing song is left as it is.
    // A newer locate replaces an older one and starts a fresh two seconds.
    if (s.cursor && !print_->ready(*s.cursor, position)) {
        const int before = primed_song_.exchange(song, std::memory_order_acq_rel);
        if (before >= 0 && before != song && static_cast<std::size_t>(before) < songs_.size())
            songs_[static_cast<std::size_t>(before)].cursor->prefill_until_ms.store(0, std::memory_order_release);
        print_->prime(*s.cursor, position);
        pending_song_ = song;
        pending_position_ = position;
        silence_while_waiting_ = wait;
        wait_deadline_ = host_ns() + kPrintWaitNs;
        waiting_for_print.store(true, std::memory_order_release);
        return;
    }
    drop_pending();
    // A move within the same song keeps next_, the cursor and the change count. Loops and an armed
    // change are dropped in both cases.
    if (song != current_) {
        retire_current();
        audition_ = -1;
        current_ = song;
        next_ = next_after(song);
        ++change_count_;
    }
    position_ = position;
    armed_ = -1;
    transition_ = loop_start_ = loop_end_ = loop_exit_ = -1;
}

// Starts at frame 0 without asking whether a print is ready; if its opening is missing,
// render_songs() counts a miss and stops.
void LivePlayer::launch(int song) noexcept {
    retire_current();
    drop_pending();
    audition_ = armed_ = -1;
    transition_ = loop_start_ = loop_end_ = loop_exit_ = -1;
    position_ = 0;
    current_ = song;
    next_ = next_after(song);
    ++change_count_;
}

// Leaves next_ and the tail untouched, so the cue survives a stop and cut() can fill the tail
// before calling this.
void LivePlayer::silence() noexcept {
    retire_current();
    drop_pending();
    audition_ = armed_ = current_ = -1;
    position_ = 0;
    transition_ = loop_start_ = loop_end_ = loop_exit_ = -1;
}

void LivePlayer::cut() noexcept {
    // The tail is copied first because silence() retires the cursor and resets the position. It
    // reads straight on, past any loop end or armed change, and is shorter when the song ends
    // sooner. With no song playing, an earlier tail fades on.
    if (current_ >= 0) {
        const Song& song = songs_[static_cast<std::size_t>(current_)];
        std::size_t copied = 0;
        std::int64_t p = position_;
        while (copied < kTailFrames && p < song.length()) {
            std::size_t m = static_cast<std::size_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(kTailFrames - copied), song.length() - p));
            const float* from = song.cursor ? print_->span(*song.cursor, p, m)
                                            : song.samples.data() + static_cast<std::size_t>(p) * 4;
            if (!from || m == 0) break;
            std::memcpy(tail_.data() + copied * 4, from, m * 4 * sizeof(float));
            copied += m;
            p += static_cast<std::int64_t>(m);
        }
        for (std::size_t i = 0; i < copied; ++i) {
            // A straight fade that reaches neither 1 nor 0: with 64 frames copied it runs from
            // 64/65 down to 1/65.
            const auto scale = static_cast<float>(copied - i) / static_cast<float>(copied + 1);
            for (std::size_t c = 0; c < 4; ++c) tail_[i * 4 + c] *= scale;
        }
        tail_length_ = tail_remaining_ = copied;
    }
    silence();
}

// Must run before current_ changes, since that is how it finds the cursor. It does not clear
// current_ itself.
void LivePlayer::retire_current() noexcept {
    if (current_ < 0) return;
    const Song& song = songs_[static_cast<std::size_t>(current_)];
    if (song.cursor) print_->retire(*song.cursor);
}

void LivePlayer::drop_pending() noexcept {
    pending_song_ = -1;
    restore_pending_ = false;
    waiting_for_print.store(false, std::memory_order_release);
}

}  // namespace zendri
