/*
 * Owns the clip and latency-test nodes and hands out what clips of one file share. Decoded media
 * and streamed files are cached by key through weak pointers, so a cache entry never keeps its
 * data alive: the clips do, or for decoded media the pins. Nodes leave through a caller's retire
 * function, which takes over ownership. A staged warp and staged gates are raw pointers into the
 * node list, held until the hand-over at a block. open() must run before any media lookup, because
 * the pins are created there.
 */
#include "engine/core/clip_media.h"

#include <algorithm>

#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_stream.h"
#include "engine/media/media_pins.h"
#include "engine/media/warp_spare.h"

namespace zendri {

namespace {

// Bounds the remembered stream decisions. Once 4096 are held, storing another empties the map
// first, and a key dropped that way is simply probed again.
constexpr std::size_t kMaxStreamDecisions = 4096;
constexpr double kStreamReaderLookAheadSeconds = 5.0;

// Skips empty slots and returns the first match, or null when no node has the id.
template <typename Node>
Node* find_node(const std::vector<std::unique_ptr<Node>>& nodes, std::uint32_t node_id) {
    for (const auto& node : nodes)
        if (node && node->id == node_id) return node.get();
    return nullptr;
}

// Works in two passes: each match is moved out to retire, which leaves a null slot, and the null
// slots are then erased. Moving first keeps the iteration valid, and several nodes with the same
// id all go, in list order.
template <typename Node>
void remove_matching(std::vector<std::unique_ptr<Node>>& nodes, std::uint32_t node_id, const ClipMedia::Retire& retire) {
    for (auto& node : nodes)
        if (node && node->id == node_id) retire(std::move(node));
    std::erase_if(nodes, [](const auto& node) { return !node; });
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares the types
// held by unique_ptr, and destroying those needs the complete types.
ClipMedia::ClipMedia() = default;

ClipMedia::~ClipMedia() = default;

void ClipMedia::open(bool streaming) {
    audio_streaming_ = streaming;
    audio_media_pins_ = std::make_unique<AudioMediaPins>();
}

AudioFileNode* ClipMedia::clip(std::uint32_t node_id) const { return find_node(audio_file_nodes_, node_id); }

// The reference stays valid when the list grows, since the vector moves only the pointers and not
// the nodes. It ends when the clip is removed.
AudioFileNode& ClipMedia::add_clip(std::unique_ptr<AudioFileNode> node) {
    audio_file_nodes_.push_back(std::move(node));
    return *audio_file_nodes_.back();
}

LatencyTestNode* ClipMedia::latency_node(std::uint32_t node_id) const {
    return find_node(latency_test_nodes_, node_id);
}

void ClipMedia::add_latency_node(std::unique_ptr<LatencyTestNode> node) {
    latency_test_nodes_.push_back(std::move(node));
}

void ClipMedia::remove_clips(std::uint32_t node_id, const Retire& retire) {
    remove_matching(audio_file_nodes_, node_id, retire);
}

void ClipMedia::remove_all_clips(const Retire& retire) {
    for (auto& node : audio_file_nodes_)
        if (node) retire(std::move(node));
    audio_file_nodes_.clear();
}

void ClipMedia::remove_latency_nodes(std::uint32_t node_id, const Retire& retire) {
    remove_matching(latency_test_nodes_, node_id, retire);
}

std::shared_ptr<const std::vector<float>> ClipMedia::find_media(const std::string& key) const {
    std::shared_ptr<const std::vector<float>> media;
    if (auto it = clip_media_cache_.find(key); it != clip_media_cache_.end()) media = it->second.lock();
    // An expired entry locks to null and is treated like a missing one, so pinned media is still
    // found after the last clip holding it has gone.
    if (!media) media = audio_media_pins_->find(key);
    return media;
}

// Stores only a weak reference, so the caller must hold the media itself until a clip does.
void ClipMedia::keep_media(const std::string& key, std::shared_ptr<const std::vector<float>> media) {
    clip_media_cache_[key] = media;
}

// Expired entries stay in the map until they are overwritten or forgotten, so its size would count
// too many.
std::size_t ClipMedia::held_media_count() const {
    return static_cast<std::size_t>(std::count_if(clip_media_cache_.begin(), clip_media_cache_.end(),
                                                  [](const auto& entry) { return !entry.second.expired(); }));
}

void ClipMedia::forget_media() { clip_media_cache_.clear(); }

void ClipMedia::forget_streamed_files() { streamed_file_cache_.clear(); }

// The info is written only when the answer is true, and it may be null. The mutex is held during
// the file checks too, so concurrent callers wait instead of probing the same file twice.
bool ClipMedia::streams(const std::string& path, AudioFileInfo* info, const std::string& key) const {
    if (!audio_streaming_) return false;
    std::lock_guard<std::mutex> lock(stream_decision_mutex_);
    if (!key.empty()) {
        // A remembered answer goes by key alone; the path is not looked at again.
        if (auto it = stream_decision_cache_.find(key); it != stream_decision_cache_.end()) {
            if (it->second.streams && info) *info = it->second.info;
            return it->second.streams;
        }
    }
    AudioFileInfo found{};
    // The order matters: the second check fills in the file's info, which the length check then
    // reads.
    const bool streams = audio_file_on_solid_state(path) && audio_file_can_stream_cached(path, found) &&
                         audio_file_long_enough_to_stream(found);
    if (!key.empty()) {
        if (stream_decision_cache_.size() >= kMaxStreamDecisions) stream_decision_cache_.clear();
        stream_decision_cache_[key] = StreamDecision{streams, found};
    }
    if (streams && info) *info = found;
    return streams;
}

// While a clip still holds the file, the path and info passed in are ignored and the existing
// object is returned. Once the last holder is gone, a new one replaces the expired entry.
std::shared_ptr<StreamedAudioFile> ClipMedia::streamed_file(const std::string& path, const std::string& key,
                                                            const AudioFileInfo& info) {
    std::shared_ptr<StreamedAudioFile> file;
    if (auto it = streamed_file_cache_.find(key); it != streamed_file_cache_.end()) file = it->second.lock();
    if (!file) {
        file = std::make_shared<StreamedAudioFile>(path, key, info);
        streamed_file_cache_[key] = file;
    }
    return file;
}

AudioStreamReader& ClipMedia::stream_reader() {
    if (!audio_stream_reader_) audio_stream_reader_ = std::make_unique<AudioStreamReader>(kStreamReaderLookAheadSeconds);
    return *audio_stream_reader_;
}

WarpPrimer& ClipMedia::warp_primer() {
    if (!warp_primer_) warp_primer_ = std::make_unique<WarpPrimer>();
    return *warp_primer_;
}

// From 3000, a prime of 5000 sets the estimate to 5000 at once. A following one of 1000 eases it
// to 0.75 * 5000 + 0.25 * 1000 = 4000.
void ClipMedia::note_warp_prime(double took_us) {
    warp_prime_cost_us_ = took_us > warp_prime_cost_us_ ? took_us : 0.75 * warp_prime_cost_us_ + 0.25 * took_us;
}

// The pointer is cleared after use, so a second call without a new staging does nothing.
void ClipMedia::apply_staged_warp(bool primed) {
    if (pending_clip_warp_node_) pending_clip_warp_node_->apply_prepared_warp(primed);
    pending_clip_warp_node_ = nullptr;
}

// Each clip gets an entry, false for those not in the set. The list is rebuilt in place, so this
// must not run while an earlier hand-over is still being read, and the raw pointers hold only as
// long as the nodes live.
void ClipMedia::stage_gates(const std::unordered_set<std::uint32_t>& audible) {
    pending_clip_gates_.clear();
    pending_clip_gates_.reserve(audio_file_nodes_.size());
    for (const auto& node : audio_file_nodes_)
        if (node) pending_clip_gates_.emplace_back(node.get(), audible.count(node->id) != 0);
}

void ClipMedia::clear() {
    // Clip nodes go before the stream reader whose cursors they hold.
    audio_file_nodes_.clear();
    latency_test_nodes_.clear();
    streamed_file_cache_.clear();
    clip_media_cache_.clear();
    audio_stream_reader_.reset();
    warp_primer_.reset();
}

}  // namespace zendri
