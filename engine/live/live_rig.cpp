/*
 * Routes MIDI events and device input to tracks through a table of patches, the active patch
 * deciding which tracks a new note or an input reaches. Patches and cues are added first; seal
 * then sorts the cues, builds one tap for each routed track and closes the content. Each device
 * block starts with begin, which publishes the input and settles the active patch, after which
 * destinations routes events and the taps add their slices of input through feed. Control calls
 * hand over through atomics and a queue, so a selection waits for the next begin.
 */
#include "engine/live/live_rig.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "engine/live/live_player.h"
#include "engine/midi/midi_input.h"

namespace zendri {

// A tap has no inputs and two outputs: it is a source in the graph. It keeps a reference to the
// rig, so the rig must outlive it and stay at its address.
LiveRig::Tap::Tap(LiveRig& rig, int track) : rig_(rig), track_(track) {
    num_inputs = 0;
    num_outputs = 2;
}

LiveRig::Tap::~Tap() = default;

void LiveRig::Tap::process(AudioBuffer& buffer, size_t frames) {
    // The graph may process one device block in several slices.
    const std::uint64_t serial = rig_.block_serial_.load(std::memory_order_acquire);
    // A new serial means begin has published another block, so reading restarts at its first
    // frame. With a 512-frame block in slices of 128, the offsets run 0, 128, 256, 384 and then
    // return to 0.
    if (serial != serial_) {
        serial_ = serial;
        consumed_ = 0;
    }
    rig_.feed(track_, consumed_, buffer, frames);
    consumed_ += frames;
}

LiveRig::LiveRig() = default;
LiveRig::~LiveRig() = default;

// The content calls and `seal` hold the rig's mutex: a host thread adding to
// the rig while the engine seals and installs it lands before the seal or is
// refused, never in the tables the audio thread already reads.
void LiveRig::add_patch(const std::vector<std::array<int, 4>>& zones, const std::vector<std::array<int, 3>>& routes) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || patches_.size() >= kMaxPatches || zones.size() > kMaxZones || routes.size() > kMaxRoutes)
        throw std::invalid_argument("A rig supports 128 patches, 256 key zones and 64 input routes per patch.");
    // The patch and its totals are built in locals and merged after the last check, so a rejected
    // zone or route leaves the rig as it was.
    Patch patch;
    std::uint64_t instruments = 0, routed = 0;
    int required = 0;
    for (const auto& z : zones) {
        const int track = z[0], low = z[1], high = z[2], channel = z[3];
        if (track < 0 || track > 63 || low < 0 || high > 127 || low > high || channel < -1 || channel > 15)
            throw std::invalid_argument("Choose a track, an ordered key range and a MIDI channel.");
        // Track sets are 64-bit masks, one bit per track, which is why track numbers stop at 63.
        const std::uint64_t bit = std::uint64_t{1} << track;
        // Channel -1 fills all 16 channels. The table is indexed by channel * 128 + key, so key 60
        // on channel 1 is entry 188. Overlapping zones are ORed together, so one key can play
        // several tracks.
        for (int c = 0; c < 16; ++c) {
            if (channel >= 0 && c != channel) continue;
            for (int k = low; k <= high; ++k) patch.keys[static_cast<std::size_t>(c * 128 + k)] |= bit;
        }
        instruments |= bit;
    }
    for (const auto& r : routes) {
        const int track = r[0], first = r[1], width = r[2];
        if (track < 0 || track > 63 || first < 0 || (width != 1 && width != 2) || first + width > 128)
            throw std::invalid_argument("Choose a valid Studio track and mono input or pair.");
        Route& slot = patch.routes[static_cast<std::size_t>(track)];
        // Width 0 marks a track without a route, so a nonzero width means this patch has already
        // assigned it.
        if (slot.width != 0) throw std::invalid_argument("Each patch can assign one input or pair per track.");
        slot = {track, first, width};
        routed |= std::uint64_t{1} << track;
        // Counts the channels the device must offer: a pair starting at input 2 uses inputs 2 and
        // 3 and needs 4.
        required = std::max(required, first + width);
    }
    patches_.push_back(std::move(patch));
    instrument_tracks_ |= instruments;
    routed_tracks_ |= routed;
    required_inputs_ = std::max(required_inputs_, required);
}

void LiveRig::add_cue(int song, int section, int patch) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    // The patch must already exist, so patches are added before the cues that name them.
    if (song < 0 || section < 0 || patch < 0 || sealed_ || static_cast<std::size_t>(patch) >= patches_.size() ||
        cues_.size() >= kMaxCues)
        throw std::invalid_argument("Choose a prepared song section and patch.");
    // A duplicate is refused because cue_patch returns a single match for a song and section.
    if (std::any_of(cues_.begin(), cues_.end(), [&](const Cue& c) { return c.song == song && c.section == section; }))
        throw std::invalid_argument("A section already has a patch.");
    cues_.push_back({song, section, patch});
}

void LiveRig::seal() {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || patches_.empty()) throw std::invalid_argument("Prepare a rig with at least one patch.");
    // cue_patch does a binary search, which depends on this order by song and then section.
    std::sort(cues_.begin(), cues_.end(), [](const Cue& a, const Cue& b) {
        if (a.song != b.song) return a.song < b.song;
        if (a.section != b.section) return a.section < b.section;
        return a.patch < b.patch;
    });
    for (int t = 0; t < 64; ++t)
        if (routed_tracks_ >> t & 1) taps_.push_back(std::make_unique<Tap>(*this, t));
    // Set last, after the cues are sorted and the taps exist; from here add_patch, add_cue and a
    // second seal throw.
    sealed_ = true;
}

void LiveRig::select(int patch) {
    if (patch < 0 || static_cast<std::size_t>(patch) >= patches_.size())
        throw std::invalid_argument("Choose a patch in the rig.");
    muted.store(false, std::memory_order_release);
    // This is a one-place mailbox that begin empties: two selections before the next block leave
    // just the later one.
    selection_.store(patch, std::memory_order_release);
}

void LiveRig::pairing(bool on) {
    // Raising the generation on both switching on and off makes whatever is still queued stale, so
    // a patch scheduled in an earlier pairing cannot fire in a later one.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    paired_.store(on, std::memory_order_release);
}

void LiveRig::schedule_patch(std::int64_t time_ns, int patch) {
    if (!paired_.load(std::memory_order_acquire) || time_ns < 0 || patch < 0 ||
        static_cast<std::size_t>(patch) >= patches_.size())
        throw std::invalid_argument("Choose a prepared patch on a paired rig.");
    // The entry carries the current generation for begin to compare. The queue is read from the
    // front, so an entry waits behind an earlier one that is not yet due; push times in ascending
    // order.
    if (!queue_.push({time_ns, patch, generation_.load(std::memory_order_acquire)}))
        throw std::runtime_error("The paired instrument queue is full.");
}

void LiveRig::follow(const LivePlayer* player, std::size_t offset) noexcept {
    if (!player || cues_.empty() || !follow_cues.load(std::memory_order_acquire)) return;
    // One value carries both numbers, the song in the low 32 bits and the section in the high
    // ones: (2 << 32) + 5 is song 5, section 2. A negative value means no section.
    const std::int64_t at = player->section_at_offset(static_cast<std::int64_t>(offset));
    const int song = at < 0 ? -1 : static_cast<int>(at & 0xFFFFFFFF);
    const int section = at < 0 ? -1 : static_cast<int>(at >> 32);
    // Acting only on a change of section lets a patch chosen by hand stay active until the next
    // section begins.
    if (song == last_song_ && section == last_section_) return;
    last_song_ = song;
    last_section_ = section;
    // A section without a cue keeps the current patch.
    if (const int patch = cue_patch(song, section); patch >= 0) active.store(patch, std::memory_order_release);
}

int LiveRig::cue_patch(int song, int section) const noexcept {
    // The search compares song and section only, so the 0 given as patch has no effect.
    const auto it = std::lower_bound(cues_.begin(), cues_.end(), Cue{song, section, 0}, [](const Cue& a, const Cue& b) {
        return a.song != b.song ? a.song < b.song : a.section < b.section;
    });
    return it != cues_.end() && it->song == song && it->section == section ? it->patch : -1;
}

void LiveRig::begin(const float* input, std::size_t frames, int input_channels, const LivePlayer* player,
                    std::int64_t host_time_ns) noexcept {
    block_input_.store(input, std::memory_order_relaxed);
    block_frames_.store(frames, std::memory_order_relaxed);
    block_channels_.store(input_channels, std::memory_order_relaxed);
    // Raised after the three stores above, with release, so a tap that acquires the new serial
    // also sees this block's input, length and channel count. The input is not copied and must
    // stay valid while the taps run.
    block_serial_.fetch_add(1, std::memory_order_release);
    follow(player, 0);
    // Taking the value and leaving -1 applies a selection once. It is stored after the cue was
    // followed, so a manual choice wins over a cue in the same block.
    int selection = selection_.exchange(-1, std::memory_order_acq_rel);
    if (paired_.load(std::memory_order_acquire)) {
        // A host time of 0 counts as no timestamp, and the clock is read instead.
        const std::int64_t now = host_time_ns != 0 ? host_time_ns : LivePlayer::host_ns();
        const std::int32_t generation = generation_.load(std::memory_order_acquire);
        // The bound limits the work in one block; entries beyond 64 wait for the next.
        for (int i = 0; i < 64; ++i) {
            const Scheduled* entry = queue_.front();
            // Stale entries skip the time test, so one set far in the future cannot block the
            // queue after pairing changes.
            if (!entry || (entry->generation == generation && entry->time > now)) break;
            // Copied before pop, which gives the slot back to the producer.
            const Scheduled e = *entry;
            queue_.pop();
            if (e.generation != generation) continue;
            muted.store(false, std::memory_order_release);
            // Later due entries overwrite earlier ones and any manual selection, so the last one
            // due becomes active.
            selection = e.patch;
        }
    }
    if (selection >= 0) active.store(selection, std::memory_order_release);
}

std::uint64_t LiveRig::destinations(const MidiInEvent& event) noexcept {
    const int kind = event.status & 0xF0;
    const auto channel = static_cast<std::uint8_t>(event.status & 0x0F);
    // Controller 64 is the sustain pedal, down from 64 upward. A press is remembered with the
    // tracks it reached, so the release goes to the same ones; a release with no remembered press
    // goes nowhere.
    if (kind == 0xB0 && event.data1 == 64) {
        Held* found = nullptr;
        Held* free = nullptr;
        for (Held& h : pedals_) {
            if (!h.tracks) {
                if (!free) free = &h;
                continue;
            }
            if (h.source == event.source_id && h.group == event.group && h.channel == channel) {
                found = &h;
                break;
            }
        }
        if (found) {
            const std::uint64_t tracks = found->tracks;
            if (event.data2 <= 63) found->tracks = 0;
            return tracks;
        }
        if (event.data2 <= 63 || !instrument_tracks_) return 0;
        // A press that cannot be remembered is dropped, since its release would find no tracks and
        // leave them sustained.
        if (!free) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        *free = {event.source_id, instrument_tracks_, event.group, channel, 128};
        return instrument_tracks_;
    }
    // Other controllers, pitch bend and the remaining higher statuses are not tied to a key, so
    // they go to every instrument track whatever the patch.
    if (kind >= 0xB0) return instrument_tracks_;
    if (kind < 0x80 || event.data1 >= 128) return 0;

    const bool note_on = kind == 0x90 && event.data2 > 0;
    // MIDI treats a note-on with velocity 0 as a note-off.
    const bool note_off = kind == 0x80 || (kind == 0x90 && event.data2 == 0);
    // Picks where probing starts. Source 1, group 0, channel 0, note 60 gives 433 ^ 60 = 397,
    // which is then masked to the table size; that mask needs kHeldNotes to be a power of two.
    const std::uint32_t h = static_cast<std::uint32_t>((event.source_id * 433) ^ (event.data1 | channel << 7) ^
                                                       (static_cast<std::uint64_t>(event.group) * 1024)) &
                            0xFFFF;
    Held* free = nullptr;
    // An empty slot does not end the search, because a released note leaves a gap in front of
    // entries stored after it. The first gap is kept for a new note.
    for (std::uint32_t i = 0; i < 32; ++i) {
        Held& e = held_[(h + i) & (kHeldNotes - 1)];
        if (!e.tracks) {
            if (!free) free = &e;
            continue;
        }
        if (e.source != event.source_id || e.group != event.group || e.channel != channel || e.note != event.data1)
            continue;
        // Key pressure follows the tracks the note started on and leaves the note held.
        if (kind == 0xA0) return e.tracks;
        if (note_on) return 0;  // already held
        // The release uses the tracks stored at the attack, not the active patch, so a key held
        // across a patch change still ends on the instruments it started.
        const std::uint64_t tracks = e.tracks;
        if (note_off) {
            for (std::size_t t = 0; t < kTracks; ++t)
                if (tracks >> t & 1) releases_[t].fetch_add(1, std::memory_order_relaxed);
            e.tracks = 0;
        }
        return tracks;
    }
    if (!note_on) return 0;
    const int patch = active.load(std::memory_order_acquire);
    if (patch < 0 || static_cast<std::size_t>(patch) >= patches_.size()) return 0;
    const std::uint64_t tracks = patches_[static_cast<std::size_t>(patch)].keys[channel * 128u + event.data1];
    if (!tracks) return 0;
    // With all 32 probed slots taken the note is not started, because its note-off could not be
    // matched.
    if (!free) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    muted.store(false, std::memory_order_release);
    *free = {event.source_id, tracks, event.group, channel, event.data1};
    for (std::size_t t = 0; t < kTracks; ++t)
        if (tracks >> t & 1) attacks_[t].fetch_add(1, std::memory_order_relaxed);
    return tracks;
}

void LiveRig::feed(int track, std::size_t offset, AudioBuffer& buffer, std::size_t frames) const noexcept {
    const int patch = active.load(std::memory_order_acquire);
    if (muted.load(std::memory_order_acquire) || track < 0 || track > 63 || patch < 0 ||
        static_cast<std::size_t>(patch) >= patches_.size())
        return;
    // The route is looked up on every call, so a changed patch takes effect at the next slice. All
    // the early returns leave the buffer untouched.
    const Route& route = patches_[static_cast<std::size_t>(patch)].routes[static_cast<std::size_t>(track)];
    const float* input = block_input_.load(std::memory_order_relaxed);
    const std::size_t block = block_frames_.load(std::memory_order_relaxed);
    const int channels = block_channels_.load(std::memory_order_relaxed);
    if (route.width == 0 || !input || channels < route.first + route.width || offset >= block || !buffer.data ||
        buffer.channels < 1)
        return;
    // A slice may reach past the block: at offset 384 of 512 frames, a request for 256 reads 128.
    const std::size_t n = std::min(block - offset, frames);
    const auto stride = static_cast<std::size_t>(channels);
    const auto out_stride = static_cast<std::size_t>(buffer.channels);
    const auto left = static_cast<std::size_t>(route.first);
    // For a mono route this equals left, so one input feeds both sides; a pair starting at 2 reads
    // 2 and 3.
    const auto right = static_cast<std::size_t>(route.first + route.width - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const float* frame = input + (offset + i) * stride;
        // Input is added to what the buffer already holds, not written over it.
        buffer.data[i * out_stride] += frame[left];
        if (buffer.channels >= 2) buffer.data[i * out_stride + 1] += frame[right];
    }
}

std::array<std::int32_t, LiveRig::kTracks> LiveRig::attacks() const {
    std::array<std::int32_t, kTracks> out{};
    // Tracks are loaded one at a time, so the array is not a single instant across tracks while
    // notes arrive.
    for (std::size_t t = 0; t < kTracks; ++t) out[t] = attacks_[t].load(std::memory_order_relaxed);
    return out;
}

std::array<std::int32_t, LiveRig::kTracks> LiveRig::releases() const {
    std::array<std::int32_t, kTracks> out{};
    for (std::size_t t = 0; t < kTracks; ++t) out[t] = releases_[t].load(std::memory_order_relaxed);
    return out;
}

}  // namespace zendri
