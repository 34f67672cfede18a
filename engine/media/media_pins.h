#pragma once
// Decoded audio held under a media key, and the file tests behind the
// engine's choice between holding a clip's decode and paging it from disk.
//
// AudioMediaPins lets the host decode ahead of Play on any thread; a clip
// created later with the same key shares the buffer instead of decoding
// again. The file tests never throw: a file that cannot be examined does not
// stream, and a disk that cannot be identified is not solid-state.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/media/audio_file_reader.h"

namespace zendri {

class AudioMediaPins {
public:
    using Samples = std::shared_ptr<const std::vector<float>>;

    // Decodes the file at `path` and holds it under `key`; a key already held
    // returns its info without decoding. Throws std::invalid_argument for an
    // empty key and std::runtime_error when the file cannot be decoded.
    AudioFileInfo pin(const std::string& path, const std::string& key);
    // The interleaved samples held under the key, or null.
    Samples find(const std::string& key) const;
    // Whether the key was held. Clips sharing the buffer keep it alive.
    bool unpin(const std::string& key);
    // Drops every entry; returns how many there were.
    size_t unpin_all();
    size_t count() const;

private:
    struct Entry {
        Samples samples;
        AudioFileInfo info;
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Whether the file's format can be read in pages: a PCM or float WAV, or an
// AIFF, with at least one channel, frame and sample per second. Fills `info`
// from the file's header.
bool audio_file_can_stream(const std::string& path, AudioFileInfo& info);

// audio_file_can_stream remembered per path for as long as the file keeps its
// size and modification time. `info` is written only on a true verdict.
bool audio_file_can_stream_cached(const std::string& path, AudioFileInfo& info);

// Whether a file of this length is long enough to be worth paging: at least
// 30 seconds, compared in double precision.
bool audio_file_long_enough_to_stream(const AudioFileInfo& info);

// Whether the file lies on a solid-state disk. Remembered per volume for the
// life of the process.
bool audio_file_on_solid_state(const std::string& path);

namespace media_pins_detail {

// Where the solid-state probe reads the kernel's tables; tests point these at
// a fabricated tree.
struct SolidStateTables {
    std::string sys_root = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
};

// audio_file_on_solid_state over the given tables, with the same per-volume
// memory (keyed by the name the volume is mounted from).
bool on_solid_state(const std::string& path, const SolidStateTables& tables);

// The can-stream memory's size, for tests of its bound.
size_t can_stream_cache_size();

}  // namespace media_pins_detail

}  // namespace zendri
