#pragma once
// Process-wide sharing of sample memory between sampler instances: the
// preload registry hands the first frames one pool read to every other pool
// reading the same file version with the same length; the stream-buffer cache
// shares whole-file buffers while streamed and keeps recently released
// complete ones (bounded) so that a sample streamed again needs no disk read.
// Both hold only weak references to data in use: sharing never extends the
// life of a sample.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zendri::sfz {

struct SharedPreloadKey {
    std::string path;  // canonical, UTF-8; empty when the file could not be examined
    uint64_t size = 0;
    int64_t mtime = 0;
    uint32_t frames = 0;
    bool reverse = false;
    bool valid() const { return !path.empty(); }
    bool operator==(const SharedPreloadKey&) const = default;
};

struct SharedPreloadKeyHash {
    size_t operator()(const SharedPreloadKey& k) const;
};

SharedPreloadKey make_preload_key(const std::string& path, bool reverse, uint32_t frames);

// Interleaved frames from the start of a sample, in play order.
using PreloadData = std::vector<float>;

// Estimated memory of a preload of `frames` frames.
uint64_t preload_bytes_estimate(uint64_t frames, uint32_t channels);

struct PreloadSlot {
    std::mutex mutex;  // held across a whole read, so one file is read once
    std::weak_ptr<const PreloadData> data;
    uint64_t bytes = 0;
    std::atomic<uint64_t> requests{0};
};

struct SharedPreloadStats {
    int mode = 0;
    uint64_t hits = 0, misses = 0, unkeyed = 0, overflows = 0, entries = 0, live_entries = 0, live_bytes = 0,
             shared_bytes = 0, duplicate_bytes = 0;
};

class SharedPreloadRegistry {
public:
    enum Mode : int { Off = 0, Observe = 1, On = 2 };
    static constexpr size_t kMaxKeys = 32768;

    explicit SharedPreloadRegistry(int mode, size_t max_keys = kMaxKeys) : mode_(mode), max_keys_(max_keys) {}
    static SharedPreloadRegistry& instance();
    // Mode from the environment variable's value (null: unset); warns on
    // stderr for an unknown value and falls back to on.
    static int parse_mode(const char* value);

    int mode() const { return mode_; }
    PreloadSlot* slot_for(const SharedPreloadKey& key);
    // Both run with the slot's mutex held by the caller.
    std::shared_ptr<const PreloadData> lookup(PreloadSlot& slot, uint64_t bytes);
    void publish(PreloadSlot& slot, const std::shared_ptr<const PreloadData>& data, uint64_t bytes);

    // The first `frames` frames of a file: shared with other pools when the
    // same version of the file was read with the same length and is still
    // held somewhere, else produced by `read` (null on a read failure).
    std::shared_ptr<const PreloadData> read(const std::string& path, bool reverse, uint32_t frames,
                                            uint32_t channels,
                                            const std::function<std::shared_ptr<const PreloadData>()>& read);

    SharedPreloadStats stats();

private:
    const int mode_;
    const size_t max_keys_;
    std::mutex mutex_;
    std::unordered_map<SharedPreloadKey, std::unique_ptr<PreloadSlot>, SharedPreloadKeyHash> slots_;
    std::atomic<uint64_t> hits_{0}, misses_{0}, unkeyed_{0}, overflows_{0};
};

struct StreamBufferKey {
    std::string path;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t frames = 0;  // the file's full frame count
    uint32_t channels = 0;
    bool reverse = false;
    bool valid() const { return !path.empty() && frames != 0 && channels != 0; }
    auto operator<=>(const StreamBufferKey&) const = default;
};

StreamBufferKey make_stream_key(const std::string& path, bool reverse, uint64_t frames, uint32_t channels);

// A whole-file buffer (with 128 spare frames for interpolation past the end).
struct StreamBuffer {
    static constexpr uint64_t kPadFrames = 128;
    explicit StreamBuffer(StreamBufferKey k);
    StreamBufferKey key;
    std::unique_ptr<float[]> samples;
    std::atomic<int64_t> available{0};
    uint64_t size_bytes() const { return uint64_t(key.channels) * (key.frames + kPadFrames) * 4; }
};

struct StreamBufferStats {
    int mode = 0;
    uint64_t hits = 0, misses = 0, releases = 0, evictions = 0, duplicate_drops = 0, unkeyed = 0, oversize = 0,
             entries = 0, bytes = 0, high_water_bytes = 0, capacity_bytes = 0;
};

class StreamBufferCache {
public:
    static constexpr uint64_t kCapacityBytes = 8388608;
    static constexpr size_t kMaxKeys = 4096;

    explicit StreamBufferCache(int mode) : mode_(mode) {}
    static StreamBufferCache& instance();
    static int parse_mode(const char* value);

    struct Taken {
        std::shared_ptr<StreamBuffer> buffer;
        bool fresh = true;
    };
    int mode() const { return mode_; }
    Taken take(const StreamBufferKey& key);
    void forget(const std::shared_ptr<StreamBuffer>& buffer);
    // Takes over the caller's reference.
    void give_back(std::shared_ptr<StreamBuffer> buffer);
    StreamBufferStats stats();

private:
    struct Entry {
        std::weak_ptr<StreamBuffer> buffer;
        bool idle = false;
        std::list<std::shared_ptr<StreamBuffer>>::iterator idle_pos;
    };
    using Map = std::map<StreamBufferKey, Entry>;
    void evict_oldest_locked();

    const int mode_;
    std::mutex mutex_;
    Map map_;
    std::list<std::shared_ptr<StreamBuffer>> idle_;
    uint64_t idle_count_ = 0, idle_bytes_ = 0;
    std::atomic<uint64_t> hits_{0}, misses_{0}, releases_{0}, evictions_{0}, duplicate_drops_{0}, unkeyed_{0},
        oversize_{0}, high_water_{0};
};

}  // namespace zendri::sfz
