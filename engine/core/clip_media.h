#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/media/audio_file_reader.h"

namespace zendri {

class AudioFileNode;
class AudioMediaPins;
class AudioNode;
class AudioStreamReader;
class LatencyTestNode;
class StreamedAudioFile;
class WarpPrimer;

// The engine's audio clips and what they share: the clip and latency-test
// nodes it owns, the decoded media and streamed files clips of one file
// share, the stream reader, the warp primer and the clip hand-overs waiting
// for a block.
//
// Threads: changed on the control side (node lists with the graph locked);
// the audio side reads the nodes through the graph and, at a block boundary,
// takes the staged warp and gates (apply_staged_warp, staged_gates), which
// never allocate. The stream decisions take their own mutex.
class ClipMedia {
public:
    ClipMedia();
    ~ClipMedia();
    ClipMedia(const ClipMedia&) = delete;
    ClipMedia& operator=(const ClipMedia&) = delete;

    // Construction: the media pins exist from here on.
    void open(bool streaming);
    bool audio_streaming() const { return audio_streaming_; }
    void set_audio_streaming(bool on) { audio_streaming_ = on; }
    AudioMediaPins& pins() { return *audio_media_pins_; }

    // --- clip and latency-test nodes ------------------------------------------
    const std::vector<std::unique_ptr<AudioFileNode>>& clips() const { return audio_file_nodes_; }
    AudioFileNode* clip(std::uint32_t node_id) const;
    AudioFileNode& add_clip(std::unique_ptr<AudioFileNode> node);
    const std::vector<std::unique_ptr<LatencyTestNode>>& latency_nodes() const { return latency_test_nodes_; }
    LatencyTestNode* latency_node(std::uint32_t node_id) const;
    void add_latency_node(std::unique_ptr<LatencyTestNode> node);
    // The nodes with this id (every clip, with `all`) leave the lists and go
    // to `retire`, which decides when they may die.
    using Retire = std::function<void(std::unique_ptr<AudioNode>)>;
    void remove_clips(std::uint32_t node_id, const Retire& retire);
    void remove_all_clips(const Retire& retire);
    void remove_latency_nodes(std::uint32_t node_id, const Retire& retire);

    // --- decoded media and streamed files shared by key ----------------------
    // The decoded media under `key`: what a clip still holds, else what the
    // pins keep resident; null when neither has it.
    std::shared_ptr<const std::vector<float>> find_media(const std::string& key) const;
    void keep_media(const std::string& key, std::shared_ptr<const std::vector<float>> media);
    // Keys whose media a clip still holds.
    std::size_t held_media_count() const;
    // The clips' media forgotten (each clip keeps its own reference).
    void forget_media();
    void forget_streamed_files();
    // Whether the file plays streamed from disk: on a solid-state volume,
    // streamable and long enough. Remembered per key (a non-empty one).
    bool streams(const std::string& path, AudioFileInfo* info, const std::string& key) const;
    // The file streamed under `key`, shared with every clip of it.
    std::shared_ptr<StreamedAudioFile> streamed_file(const std::string& path, const std::string& key,
                                                     const AudioFileInfo& info);
    // The stream reader, started at first use; null until then.
    AudioStreamReader& stream_reader();
    AudioStreamReader* open_stream_reader() const { return audio_stream_reader_.get(); }

    // --- warp priming and the staged hand-overs ------------------------------
    WarpPrimer& warp_primer();
    const WarpPrimer* open_warp_primer() const { return warp_primer_.get(); }
    // The running estimate of one pre-prime, in microseconds: a slower one
    // is taken at once, a faster one eases it down.
    double warp_prime_cost_us() const { return warp_prime_cost_us_; }
    void note_warp_prime(double took_us);
    void stage_warp(AudioFileNode* node) { pending_clip_warp_node_ = node; }
    const AudioFileNode* staged_warp() const { return pending_clip_warp_node_; }
    // Audio side (or with the stream stopped): the staged warp takes over.
    void apply_staged_warp(bool primed);
    // Control side: each clip's audibility for the next gate hand-over.
    void stage_gates(const std::unordered_set<std::uint32_t>& audible);
    const std::vector<std::pair<AudioFileNode*, bool>>& staged_gates() const { return pending_clip_gates_; }

    // Teardown: the nodes before the stream reader whose cursors they hold.
    void clear();

private:
    bool audio_streaming_ = false;
    std::vector<std::unique_ptr<AudioFileNode>> audio_file_nodes_;
    std::map<std::string, std::weak_ptr<const std::vector<float>>> clip_media_cache_;
    std::unique_ptr<AudioMediaPins> audio_media_pins_;
    struct StreamDecision {
        bool streams = false;
        AudioFileInfo info;
    };
    mutable std::mutex stream_decision_mutex_;
    mutable std::map<std::string, StreamDecision> stream_decision_cache_;
    std::map<std::string, std::weak_ptr<StreamedAudioFile>> streamed_file_cache_;
    std::unique_ptr<AudioStreamReader> audio_stream_reader_;
    std::vector<std::unique_ptr<LatencyTestNode>> latency_test_nodes_;
    double warp_prime_cost_us_ = 3000.0;
    std::unique_ptr<WarpPrimer> warp_primer_;
    AudioFileNode* pending_clip_warp_node_ = nullptr;
    std::vector<std::pair<AudioFileNode*, bool>> pending_clip_gates_;
};

}  // namespace zendri
