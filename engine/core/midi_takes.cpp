#include "engine/core/midi_takes.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "engine/control/control_engine.h"
#include "engine/midi/midi_input.h"

namespace zendri {

MidiTakes::MidiTakes(std::size_t max_tracks)
    : max_tracks_(max_tracks), sizes_(new std::atomic<std::uint32_t>[max_tracks]()) {}

MidiTakes::~MidiTakes() { stop_service(); }

void MidiTakes::loop_wrapped() {
    if (!active()) return;
    ++cycle_;
    snapshot_pending_.store(true, std::memory_order_release);
}

CapturedMidiEvent MidiTakes::entry(const MidiInEvent& e, std::int64_t position) const {
    CapturedMidiEvent c;
    c.source_id = e.source_id;
    c.group = e.group;
    c.words[0] = e.words[0];
    c.words[1] = e.words[1];
    c.word_count = e.word_count;
    c.sample_pos = position;
    c.value32 = e.value32;
    c.status = e.status;
    c.data1 = e.data1;
    c.data2 = e.data2;
    c.cycle = static_cast<std::uint8_t>(cycle_ & 0xFF);
    c.kind = e.kind;
    c.index2 = e.index2;
    return c;
}

void MidiTakes::append(std::size_t track, const CapturedMidiEvent& event) {
    Chunk& list = lists_[track];
    if (list.size() >= list.capacity()) {
        Chunk* spare = nullptr;
        if (filled_->full() || !spares_->pop(spare)) {
            events_dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        list.swap(*spare);  // the spare now holds the full list
        filled_->push({static_cast<std::uint32_t>(track), spare});
    }
    list.push_back(event);
    sizes_[track].fetch_add(1, std::memory_order_relaxed);
}

void MidiTakes::publish_live(const LiveCapturedMidiEvent& event) {
    if (!live_->push(event)) live_events_dropped_.fetch_add(1, std::memory_order_relaxed);
}

// Control side: keeps spare chunks ready for the audio thread and collects
// the filled ones, so a take grows past its first list without a lock.
void MidiTakes::keep_filled(const FilledChunk& filled) {
    if (filled.track >= done_.size()) done_.resize(filled.track + 1);
    auto& done = done_[filled.track];
    done.insert(done.end(), filled.chunk->begin(), filled.chunk->end());
    filled.chunk->clear();
    // A spare must hold a full chunk: the audio thread appends to it without
    // growing it.
    if (filled.chunk->capacity() < kCaptureReserve) filled.chunk->reserve(kCaptureReserve);
    spares_->push(filled.chunk);  // its capacity is kept: a spare again
}

void MidiTakes::service() {
    std::lock_guard lock(mutex_);
    FilledChunk filled;
    while (filled_->pop(filled)) keep_filled(filled);
    std::size_t spares = spares_->size();
    while (spares < kSpareChunks) {
        auto chunk = std::make_unique<Chunk>();
        chunk->reserve(kCaptureReserve);
        if (!spares_->push(chunk.get())) break;
        pool_.push_back(std::move(chunk));
        ++spares;
    }
}

void MidiTakes::begin(std::int64_t start_sample, std::size_t tracks_in_use) {
    ++gate_turns_;
    ++gate_opens_;
    stop_service();
    start_sample_ = start_sample;
    cycle_ = 0;
    {
        std::lock_guard lock(mutex_);
        FilledChunk filled;
        while (filled_->pop(filled)) {
            filled.chunk->clear();
            spares_->push(filled.chunk);
        }
        done_.assign(max_tracks_, {});
    }
    if (lists_.size() < max_tracks_) lists_.resize(max_tracks_);
    // Lists are reserved for the tracks in use only (kCaptureReserve events
    // each); a track beyond them takes a spare chunk at its first event.
    for (std::size_t t = 0; t < lists_.size(); ++t) {
        auto& list = lists_[t];
        list.clear();
        if (t < tracks_in_use && list.capacity() < kCaptureReserve) {
            Chunk fresh;
            fresh.reserve(kCaptureReserve);
            list.swap(fresh);
        }
        if (t < max_tracks_) sizes_[t].store(0, std::memory_order_relaxed);
    }
    service();
    LiveCapturedMidiEvent skipped;
    while (live_->pop(skipped)) {
    }
    service_stop_.store(false, std::memory_order_release);
    service_ = std::thread([this] {
        while (!service_stop_.load(std::memory_order_acquire)) {
            service();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    snapshot_pending_.store(true, std::memory_order_release);
    active_.store(true, std::memory_order_release);
}

void MidiTakes::stop_service() {
    if (!service_.joinable()) return;
    service_stop_.store(true, std::memory_order_release);
    service_.join();
}

std::vector<CapturedMidiEvent> MidiTakes::drain(std::size_t track, ControlEngine& engine) {
    // Nothing allocates under the graph lock: the lock only covers taking the
    // chunks the audio thread has filled (pointers, into a fixed array) and
    // exchanging the track's open list for one reserved beforehand. The
    // copying happens after the lock, in the order the events were taken.
    service();
    Chunk open;
    open.reserve(kCaptureReserve);
    std::array<FilledChunk, 256> filled;
    std::size_t filled_count = 0;
    {
        GraphLockHold hold(engine, GraphLockReason::RecordingEdge, "drain_captured_midi");
        std::lock_guard lock(mutex_);
        while (filled_count < filled.size() && filled_->pop(filled[filled_count])) ++filled_count;
        if (track < lists_.size()) lists_[track].swap(open);
        if (track < max_tracks_) sizes_[track].store(0, std::memory_order_relaxed);
    }
    Chunk out;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < filled_count; ++i) keep_filled(filled[i]);
        if (track < done_.size()) out.swap(done_[track]);
    }
    out.insert(out.end(), open.begin(), open.end());
    return out;
}

std::vector<LiveCapturedMidiEvent> MidiTakes::drain_live(std::size_t max_events) {
    std::vector<LiveCapturedMidiEvent> out;
    const std::size_t limit = std::min<std::size_t>(max_events, 256);
    LiveCapturedMidiEvent e;
    while (out.size() < limit && live_->pop(e)) out.push_back(e);
    return out;
}

std::size_t MidiTakes::event_count(std::size_t track) const {
    if (track >= max_tracks_) return 0;
    return sizes_[track].load(std::memory_order_relaxed);
}

}  // namespace zendri
