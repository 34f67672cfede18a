// Audio-clip nodes (decoded or streamed media shared by key, wired in front
// of their track) and the latency-test nodes a caller wires by hand.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/graph/latency_test_node.h"
#include "engine/graph/node_ids.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_stream.h"
#include "engine/media/media_pins.h"
#include "engine/timeline/master_strip.h"

namespace zendri {

AudioFileNode* AudioEngine::audio_file_node(std::uint32_t node_id) const { return media_.clip(node_id); }

LatencyTestNode* AudioEngine::latency_test_node(std::uint32_t node_id) const { return media_.latency_node(node_id); }

// The clip feeds its track's effect input; clips of tracks that do not exist
// (or are not wired yet) play through the master strip instead of going silent.
void AudioEngine::wire_audio_file_node(AudioFileNode& node) {
    // The graph lock must be held and the node already added, since the connection is made by id.
    // A track of -1 is ruled out before the casts to unsigned, and the graph lookup covers a track
    // that has a mixer slot but no effect input in the graph yet.
    const int track = node.track_index;
    std::uint32_t target = kMasterId;
    if (track >= 0 && static_cast<std::size_t>(track) < mixer_.fx_nodes().size() &&
        graph->find_node(node_ids::fx_input(static_cast<std::uint32_t>(track))))
        target = node_ids::fx_input(static_cast<std::uint32_t>(track));
    graph->connect(node.id, target);
}

// Ownership goes to the clip list, while the graph gets only a pointer. Adding, registering and
// wiring happen under one lock, so the clip never shows up in the graph half connected.
std::uint32_t AudioEngine::install_audio_file_node(std::unique_ptr<AudioFileNode> node, const char* site) {
    // Read before the node is moved away below.
    const std::uint32_t id = node->id;
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, site);
    AudioFileNode& placed = media_.add_clip(std::move(node));
    graph->add_node(&placed);
    wire_audio_file_node(placed);
    return id;
}

// Runs before the node is in the graph, so it needs no graph lock. The id and track index must be
// set here because the install step registers and wires the node by them. Audibility is set
// without a ramp, as the clip has not sounded yet.
void AudioEngine::place_audio_file_node(AudioFileNode& node, double start_beat, double duration_beats,
                                        double source_offset_sec, float gain, int track_index, bool audible,
                                        std::uint32_t id) {
    node.prepare_rate(sample_rate());
    node.set_clip_info(start_beat, duration_beats, source_offset_sec, gain);
    node.set_audible_immediate(audible);
    node.id = id;
    node.track_index = track_index;
    node.guard = master_strip->output_guard();
}

// When the key is already resident, the shared samples are used and the payload is ignored, so a
// second clip of the same media may pass an empty one. Channels and sample rate always come from
// the arguments and must therefore fit the resident media.
std::uint32_t AudioEngine::create_audio_file_node(std::vector<float>&& samples, int channels, int sample_rate_hz,
                                                  double start_beat, double duration_beats,
                                                  double source_offset_sec, float gain, int track_index,
                                                  bool audible, const std::string& media_key) {
    OfflineRenderGuard guard(*this, "create_audio_file_node", OfflineRenderGuard::Mode::Rejecting);
    const std::uint32_t id = node_ids::take_runtime(next_node_id);
    if (id == node_ids::kNone) throw std::runtime_error("create_audio_file_node: the engine's node ids are spent");
    std::shared_ptr<const std::vector<float>> media;
    if (!media_key.empty()) {
        media = media_.find_media(media_key);
        // The media may have come from the pins while the clip entry had expired. Storing it again
        // renews that entry, so the new clip's media is counted as held.
        if (media) media_.keep_media(media_key, media);
    }
    if (!media) {
        // Also reached without a key, so a clip with no samples at all is refused.
        if (samples.empty())
            throw std::invalid_argument("create_audio_file_node: media key is not resident and sample payload is empty");
        media = std::make_shared<const std::vector<float>>(std::move(samples));
        // The cache entry is weak. The local pointer keeps the media alive until the node takes it
        // over in load().
        if (!media_key.empty()) media_.keep_media(media_key, media);
    }
    auto node = std::make_unique<AudioFileNode>(transport.get(), tempo_map.get());
    node->load(std::move(media), channels, sample_rate_hz);
    place_audio_file_node(*node, start_beat, duration_beats, source_offset_sec, gain, track_index, audible, id);
    return install_audio_file_node(std::move(node), "create_audio_file_node");
}

bool AudioEngine::audio_file_streams(const std::string& path, AudioFileInfo* info,
                                     const std::string& media_key) const {
    return media_.streams(path, info, media_key);
}

AudioStreamReader& AudioEngine::stream_reader() { return media_.stream_reader(); }

// Clips with the same key share one streamed file, but each gets a cursor of its own and so its
// own read position. The first streamed clip also starts the stream reader.
std::uint32_t AudioEngine::create_streamed_audio_file_node(const std::string& path, const AudioFileInfo& info,
                                                           double start_beat, double duration_beats,
                                                           double source_offset_sec, float gain, int track_index,
                                                           bool audible, const std::string& media_key) {
    OfflineRenderGuard guard(*this, "create_streamed_audio_file_node", OfflineRenderGuard::Mode::Rejecting);
    const std::uint32_t id = node_ids::take_runtime(next_node_id);
    if (id == node_ids::kNone)
        throw std::runtime_error("create_streamed_audio_file_node: the engine's node ids are spent");
    AudioStreamReader& reader = stream_reader();
    // Without a media key the path stands in, so unkeyed clips of one path still share their file.
    const std::string key = media_key.empty() ? path : media_key;
    auto cursor = std::make_shared<AudioStreamCursor>(media_.streamed_file(path, key, info));
    // The reader gets its reference first, because the local pointer is moved into the node below.
    reader.add_cursor(cursor);
    auto node = std::make_unique<AudioFileNode>(transport.get(), tempo_map.get());
    node->load_stream(std::move(cursor), &reader, info.channels, info.sample_rate);
    place_audio_file_node(*node, start_beat, duration_beats, source_offset_sec, gain, track_index, audible, id);
    return install_audio_file_node(std::move(node), "create_streamed_audio_file_node");
}

void AudioEngine::destroy_audio_file_node(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "destroy_audio_file_node", OfflineRenderGuard::Mode::Rejecting);
    // Only a clip's id: any other graph node with it (the master strip, a
    // track's strip) is not the caller's to remove.
    if (!audio_file_node(node_id)) return;
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "destroy_audio_file_node");
    // The graph holds plain pointers, so the node's connections and its entry must be gone before
    // ownership passes to retirement, where it may be freed.
    graph->disconnect_all(node_id);
    graph->remove_node(node_id);
    // Retired instead of deleted on the spot: retire_node takes ownership, and the collection that
    // follows releases what may go.
    media_.remove_clips(node_id, [this](std::unique_ptr<AudioNode> node) { retire_node(std::move(node)); });
    collect_retired_nodes();
}

void AudioEngine::destroy_all_audio_file_nodes() {
    OfflineRenderGuard guard(*this, "destroy_all_audio_file_nodes", OfflineRenderGuard::Mode::Rejecting);
    {
        GraphLockScope lock(*this, GraphLockReason::ProjectBoundary, "destroy_all_audio_file_nodes");
        // The graph is cleared of all clips first and the list is emptied afterwards, so the list
        // does not change while it is being walked.
        for (const auto& node : media_.clips()) {
            if (!node) continue;
            graph->disconnect_all(node->id);
            graph->remove_node(node->id);
        }
        media_.remove_all_clips([this](std::unique_ptr<AudioNode> node) { retire_node(std::move(node)); });
    }
    // Retired clips may still hold their samples, which would keep the old keys resolvable.
    // Dropping the entries ends that, and a later clip finds only what the pins keep.
    media_.forget_media();
    media_.forget_streamed_files();
}

// True for media held by a clip or kept by the pins. An empty key means unshared media and is
// never resident.
bool AudioEngine::has_audio_media_buffer(const std::string& media_key) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (media_key.empty()) return false;
    return media_.find_media(media_key) != nullptr;
}

// Counts only keys whose media is still held outside the cache. Media that just the pins keep is
// found by has_audio_media_buffer but may be missing from this count.
std::size_t AudioEngine::audio_media_buffer_count() const {
    return media_.held_media_count();
}

// The caller must be inside a state read, as this walks the clip list and reads the transport's
// rate. Clips without a cursor are fully decoded and need no prefill.
void AudioEngine::publish_stream_prefills(std::int64_t position, double seconds) {
    const double rate = transport->sample_rate;
    for (const auto& node : media_.clips())
        if (node && node->cursor) node->publish_stream_prefill(position, rate, seconds);
}

void AudioEngine::prefill_audio_streams(std::int64_t position_samples, double seconds) {
    // Without a reader no clip has ever been streamed. Asking through open_stream_reader() avoids
    // starting one just to find that out.
    if (!media_.open_stream_reader()) return;
    begin_state_read();
    publish_stream_prefills(position_samples, seconds);
    end_state_read();
    // The wanted positions are published first and filled afterwards, outside the state read, so
    // the read section does not last as long as the filling.
    media_.open_stream_reader()->fill_now();
}

// The beat becomes a sample position through the tempo map: at a constant 120 BPM and 48000 Hz,
// beat 4 is 2 seconds, or sample 96000. One second from there is then requested for each streamed
// clip.
void AudioEngine::prefill_streams_at_beat(double beat) {
    if (!media_.open_stream_reader()) return;
    begin_state_read();
    const std::int64_t position = tempo_map->beats_to_samples(beat, transport->sample_rate);
    end_state_read();
    begin_state_read();
    publish_stream_prefills(position, 1.0);
    end_state_read();
    media_.open_stream_reader()->fill_now();
}

void AudioEngine::prefill_streams_for_play() {
    if (!media_.open_stream_reader()) return;
    // Unequal counters mean that a seek has been requested but not yet carried out. The transport
    // still shows the old position then, so the prefill has to aim at the seek's target beat.
    if (seek_requests.load(std::memory_order_acquire) != seek_acknowledgements.load(std::memory_order_acquire)) {
        prefill_streams_at_beat(pending_seek_beat);
        return;
    }
    begin_state_read();
    publish_stream_prefills(transport->position_samples, 1.0);
    end_state_read();
    media_.open_stream_reader()->fill_now();
}

// Creates the reader if there is none yet, so a pause set before the first streamed clip is not
// lost.
void AudioEngine::set_audio_stream_reader_paused(bool paused) { stream_reader().set_paused(paused); }

// Without a reader the stats are default ones; asking for them does not start it.
AudioStreamStats AudioEngine::audio_stream_stats() const {
    return media_.open_stream_reader() ? media_.open_stream_reader()->stats() : AudioStreamStats{};
}

// The node is added without connections, which are left to the caller. Both id checks come before
// anything is created, so a refused call changes nothing.
std::uint32_t AudioEngine::create_latency_test_node(std::uint32_t node_id, int latency) {
    OfflineRenderGuard guard(*this, "create_latency_test_node", OfflineRenderGuard::Mode::Rejecting);
    // The graph would keep its own node under the id and leave the test node
    // outside it; destroying the test node later would take the other out.
    if (graph->find_node(node_id))
        throw std::invalid_argument("create_latency_test_node: node id " + std::to_string(node_id) +
                                    " is already in the graph");
    // An id of the engine's own ranges that is still free (a track not set up
    // yet) would go to the engine's node later: destroying the test node then
    // removes that one.
    if (node_ids::engine_owned(node_id))
        throw std::invalid_argument("create_latency_test_node: node id " + std::to_string(node_id) +
                                    " belongs to the engine's own nodes");
    auto node = std::make_unique<LatencyTestNode>();
    node->id = node_id;
    // A negative latency is taken as 0.
    node->set_latency(std::max(latency, 0));
    GraphLockScope lock(*this, GraphLockReason::ControlExplicit, "create_latency_test_node");
    // The graph keeps the plain pointer. Moving the unique_ptr into the list afterwards does not
    // change the node's address.
    graph->add_node(node.get());
    media_.add_latency_node(std::move(node));
    return node_id;
}

void AudioEngine::destroy_latency_test_node(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "destroy_latency_test_node", OfflineRenderGuard::Mode::Rejecting);
    // Only ids of latency-test nodes get past this point, so a clip or one of the engine's own
    // nodes cannot be removed through this call.
    if (!latency_test_node(node_id)) return;
    GraphLockScope lock(*this, GraphLockReason::ControlExplicit, "destroy_latency_test_node");
    graph->disconnect_all(node_id);
    graph->remove_node(node_id);
    media_.remove_latency_nodes(node_id, [this](std::unique_ptr<AudioNode> node) { retire_node(std::move(node)); });
    collect_retired_nodes();
}

}  // namespace zendri
