#pragma once
// Sample data of one sampler instance: the first frames of every sample stay
// in memory so a voice starts at once; when a voice needs more, a background
// thread streams the whole file into a full buffer. The render thread only
// queues requests and reads atomics; it never blocks, allocates or reads disk.
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sfz/shared_cache.h"

namespace zendri::sfz {

struct SampleInfo {
    int64_t frames = 0;
    int channels = 0;  // stored channels: 1 or 2
    double sample_rate = 0;
    int root_key = -1;  // from the file's instrument chunk, -1 when absent
    bool has_loop = false;
    int64_t loop_start = 0, loop_end = 0;  // inclusive, in file order
};

// Frames held by reference: pools that read the same file version share them.
struct SharedFrames {
    std::shared_ptr<const PreloadData> ref;
    const float* data() const { return ref ? ref->data() : nullptr; }
    float operator[](size_t i) const { return (*ref)[i]; }
    size_t size() const { return ref ? ref->size() : 0; }
    void clear() { ref.reset(); }
};

enum class StreamStatus : int { Preloaded, Queued, Streaming, Done, Collecting };

struct SampleFile {
    std::filesystem::path path;
    std::string name;  // as the instrument gives it, for messages
    bool reverse = false;
    SampleInfo info;
    // Interleaved frames from the start (in play order: reversed files are
    // stored reversed). Replaced only while nothing renders.
    SharedFrames preload;
    int64_t preload_frames = 0;
    int64_t max_offset = 0;
    // Whole-file buffer, filled by the loader thread.
    std::shared_ptr<StreamBuffer> full_storage;
    std::atomic<const float*> full{nullptr};
    std::atomic<int64_t> available{0};
    std::atomic<int> status{int(StreamStatus::Preloaded)};
    std::atomic<int> readers{0};
    std::atomic<int64_t> last_reader_left_ns{0};

    // The prefix that bank residency replaced by the whole file; empty when
    // the file is not resident.
    SharedFrames saved_preload;
    int64_t saved_preload_frames = 0;
    bool resident = false;

    bool needs_streaming() const { return preload_frames < info.frames; }
};

class FilePool {
public:
    FilePool();
    ~FilePool();
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;

    // Control thread, nothing rendering.
    // Preloads (or reuses) a sample; max_offset is the furthest start frame a
    // region asks for. Null when the file is missing or unreadable.
    SampleFile* preload(const std::filesystem::path& path, const std::string& name, bool reverse,
                        int64_t max_offset);
    void set_preload_size(uint32_t frames);
    // RAM loading holds every sample whole in memory instead of its prefix.
    void set_ram_loading(bool on);
    bool ram_loading() const { return ram_loading_; }
    // Bank residency (offline renders): a sample becomes whole in memory when
    // a voice first plays it, read on the rendering thread; switching it off
    // puts the saved prefixes back.
    void set_bank_residency(bool on);
    bool bank_residency() const { return bank_residency_; }
    uint32_t preload_size() const { return preload_size_; }
    // Waits for every queued and running stream, then drops all samples.
    void clear();
    void wait_for_background_loading();
    // Drops the full buffers of files unused for at least idle_ns (the loader
    // thread does this by itself every few seconds).
    void collect_garbage(int64_t idle_ns);
    // Render thread: asks the loader thread for a collection now.
    void request_collection();

    // Render thread.
    void voice_started(SampleFile* f);
    void voice_ended(SampleFile* f);
    // The full buffer when it is being or has been streamed, else null; the
    // first call for a file queues its streaming.
    const float* full_data(SampleFile* f);

    // Failures counted off the render thread's back.
    std::atomic<uint64_t> queue_overflows{0};
    std::atomic<uint64_t> read_errors{0};
    std::atomic<uint64_t> collections{0};

    static int64_t now_ns();

private:
    void loader_main();
    void stream(SampleFile* f);
    bool push(SampleFile* f);
    SampleFile* pop();

    // Rereads every file's prefix: `frames` beyond its furthest start, or
    // the whole file. Caller holds files_mutex_.
    void reread_prefixes(uint32_t frames, bool whole);
    bool make_resident(SampleFile* f);

    uint32_t preload_size_ = 8192;
    bool ram_loading_ = false;
    bool bank_residency_ = false;
    std::atomic<bool> collect_requested_{false};
    // Guards the file list between the control thread and the collector.
    std::mutex files_mutex_;
    std::vector<std::unique_ptr<SampleFile>> files_;

    static constexpr size_t kQueueSize = 256;
    SampleFile* queue_[kQueueSize] = {};
    std::atomic<size_t> head_{0}, tail_{0};  // single producer (render), single consumer (loader)
    std::atomic<int> pending_{0};
    sem_t signal_;
    std::atomic<bool> running_{true};
    std::mutex idle_mutex_;
    std::condition_variable idle_cv_;
    std::thread loader_;
};

// Reads the format, length and loop/root-key chunk of an audio file.
bool read_sample_info(const std::filesystem::path& path, SampleInfo& info);
// Reads frames [first, first + count) of the play order (reversed when asked)
// into dst as interleaved frames of info.channels channels.
bool read_sample_frames(const std::filesystem::path& path, const SampleInfo& info, bool reverse, int64_t first,
                        int64_t count, float* dst);

}  // namespace zendri::sfz
