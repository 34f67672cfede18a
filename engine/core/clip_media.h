#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/media/audio_file_reader.h"

namespace zendri {

class AudioFileNode;
class AudioMediaPins;
class AudioStreamReader;
class LatencyTestNode;
class StreamedAudioFile;
class WarpPrimer;

// The engine's audio clips and what they share: the clip and latency-test
// nodes it owns, the decoded media and streamed files clips of one file
// share, the stream reader, the warp primer and the clip hand-overs waiting
// for a block. Changed on the control side; the audio side reads the nodes
// through the graph and takes the hand-overs at a block boundary.
struct ClipMedia {
    ClipMedia();
    ~ClipMedia();
    ClipMedia(const ClipMedia&) = delete;
    ClipMedia& operator=(const ClipMedia&) = delete;

    bool audio_streaming = false;
    std::vector<std::unique_ptr<AudioFileNode>> audio_file_nodes;
    std::map<std::string, std::weak_ptr<const std::vector<float>>> clip_media_cache;
    std::unique_ptr<AudioMediaPins> audio_media_pins;
    struct StreamDecision {
        bool streams = false;
        AudioFileInfo info;
    };
    mutable std::mutex stream_decision_mutex;
    mutable std::map<std::string, StreamDecision> stream_decision_cache;
    std::map<std::string, std::weak_ptr<StreamedAudioFile>> streamed_file_cache;
    std::unique_ptr<AudioStreamReader> audio_stream_reader;
    std::vector<std::unique_ptr<LatencyTestNode>> latency_test_nodes;
    double warp_prime_cost_us = 3000.0;  // running estimate of one warp pre-prime
    std::unique_ptr<WarpPrimer> warp_primer;
    AudioFileNode* pending_clip_warp_node = nullptr;
    std::vector<std::pair<AudioFileNode*, bool>> pending_clip_gates;
};

}  // namespace zendri
