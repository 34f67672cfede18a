#include "engine/sampler/sfizz_node.h"

#include <cstring>

namespace zendri {

SfizzNode::SfizzNode() { num_inputs = 0; }
SfizzNode::~SfizzNode() = default;

void SfizzNode::prepare(size_t max_block_frames, double rate) {
    prepared_frames = max_block_frames;
    sample_rate = rate;
}

bool SfizzNode::load_sfz(const std::string&) {
    has_instrument = 0;
    instrument_path.clear();
    return false;
}

void SfizzNode::swap_prepared_bank(SfizzNode& prepared) {
    has_instrument = prepared.has_instrument;
    instrument_path.swap(prepared.instrument_path);
}

void SfizzNode::handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool flag) {
    if (events.push(event, frame_offset, flag)) events_received.fetch_add(1, std::memory_order_relaxed);
}

void SfizzNode::process(AudioBuffer& buffer, size_t frames) {
    events.drain([](const auto&) {});  // no instrument to play them
    end_song_notes_requested.store(0, std::memory_order_relaxed);
    reset_space_requested.store(0, std::memory_order_relaxed);
    sound_off_requested.store(0, std::memory_order_relaxed);
    if (buffer.data && buffer.channels > 0)
        std::memset(buffer.data, 0, frames * static_cast<size_t>(buffer.channels) * sizeof(float));
}

}  // namespace zendri
