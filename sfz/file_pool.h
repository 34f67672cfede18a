#pragma once
// Sample data of one sampler instance. The first frames of every sample stay
// in memory so that a voice starts at once; a starting voice queues the
// streaming of the whole file, which a dispatch thread hands to the loader
// threads shared by all pools of the process. Streamed buffers of files no
// voice has used for a while are collected and handed to the stream-buffer
// cache by a garbage thread. The render thread only queues loads, takes
// `garbage_lock` without waiting and reads atomics: it never blocks,
// allocates or reads disk (bank residency, used by offline renders, excepted).
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sfz/bounded_queue.h"
#include "sfz/loader_pool.h"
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

// A sample as the instrument names it, read forwards or reversed.
struct FileId {
    std::shared_ptr<const std::string> name;
    bool reverse = false;

    FileId() = default;
    FileId(std::string file_name, bool reversed)
        : name(std::make_shared<const std::string>(std::move(file_name))), reverse(reversed) {}
    const std::string& filename() const;
    bool operator==(const FileId& o) const { return reverse == o.reverse && filename() == o.filename(); }
};

struct FileIdHash {
    size_t operator()(const FileId& id) const;
};

enum class FileStatus : int { Invalid, Preloaded, Streaming, Done };

struct FileData {
    FileId id;
    std::filesystem::path path;
    // Interleaved frames from the start in play order (reversed files are
    // stored reversed), or the whole file. Replaced only while nothing
    // renders, or by the render thread itself under bank residency.
    std::shared_ptr<const PreloadData> preloaded;
    SampleInfo information;
    int64_t max_offset = 0;  // furthest start frame asked of the preload
    // The streamed whole file; `full_buffer` publishes it to readers, whose
    // available-frame count is the buffer's own (shared with every pool that
    // streams the same file version).
    std::shared_ptr<StreamBuffer> full;
    std::atomic<StreamBuffer*> full_buffer{nullptr};
    std::atomic<int> status{int(FileStatus::Invalid)};
    int32_t preload_calls = 0;
    std::atomic<int32_t> readers{0};
    std::atomic<int64_t> last_reader_left{0};  // pool clock, nanoseconds

    const float* preloaded_samples() const { return preloaded ? preloaded->data() : nullptr; }
    int64_t preloaded_frames() const {
        return preloaded && information.channels > 0 ? int64_t(preloaded->size()) / information.channels : 0;
    }
    // Frames of the streamed buffer ready to read (0 when none is published).
    int64_t available_frames() const {
        const StreamBuffer* b = full_buffer.load(std::memory_order_acquire);
        return b ? b->available.load(std::memory_order_acquire) : 0;
    }
};

class FilePool;

// A reader's hold on a file's data: while any is held, its streamed buffer is
// not collected. Releasing it records when the last reader left.
class FileDataHandle {
public:
    FileDataHandle() = default;
    FileDataHandle(FileData* data, const FilePool* pool) : data_(data), pool_(pool) {}
    FileDataHandle(FileDataHandle&& o) noexcept : data_(o.data_), pool_(o.pool_) { o.data_ = nullptr; }
    FileDataHandle& operator=(FileDataHandle&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = o.data_;
            pool_ = o.pool_;
            o.data_ = nullptr;
        }
        return *this;
    }
    ~FileDataHandle() { reset(); }
    void reset();
    FileData* get() const { return data_; }
    FileData* operator->() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    FileData* data_ = nullptr;
    const FilePool* pool_ = nullptr;
};

class FilePool {
public:
    static constexpr size_t kQueueCapacity = 256;
    static constexpr size_t kGarbageCapacity = 256;
    static constexpr int64_t kIdleBeforeCollectNs = 5'000'000'000;
    static constexpr uint32_t kMinPreloadFrames = 64;
    // Time source in nanoseconds; steady unless a test drives it.
    using Clock = int64_t (*)();
    static int64_t steady_now_ns();

    FilePool();
    ~FilePool();
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;

    // Control thread (or the render thread while the sampler is out of the
    // graph).
    void set_root_directory(std::filesystem::path dir) { root_directory_ = std::move(dir); }
    const std::filesystem::path& root_directory() const { return root_directory_; }
    // Keeps `preload_size` frames past max_offset (or the whole file) in
    // memory. False when the file is missing or unreadable.
    bool preload_file(const FileId& id, int64_t max_offset);
    // Holds the whole file in memory; empty when it is missing or unreadable.
    FileDataHandle load_whole_file(const FileId& id);
    void set_preload_size(uint32_t frames);
    uint32_t preload_size() const { return preload_size_; }
    // RAM loading holds every sample whole instead of its first frames.
    void set_ram_loading(bool on);
    bool ram_loading() const { return load_in_ram_; }
    // Bank residency (offline renders): a sample becomes whole in memory when
    // a voice first plays it, read on the rendering thread; switching it off
    // puts the saved preloads back.
    void set_bank_residency(bool on);
    bool bank_residency() const { return bank_residency_; }
    // Waits until no load is queued or running.
    void wait_for_background_loading();
    // Drops the data of files no preload call referenced.
    void drop_unreferenced_data();
    // Waits for background loads and forgets every file.
    void clear();
    // The file's data, or null. Control thread.
    FileData* find(const FileId& id) const;

    // Render thread.
    // Called by a starting voice: the data to read, with streaming of the
    // rest of the file queued; empty when the file is unknown or the load
    // queue is full (the voice then plays only the preloaded frames).
    FileDataHandle acquire_for_voice(const FileId& id);
    // Moves the streamed buffers of files unused for 5 s to the garbage
    // thread. Returns at once when a loader or the garbage thread holds the
    // lists.
    void collect_garbage();

    int64_t now() const { return clock_.load(std::memory_order_relaxed)(); }
    void set_clock(Clock clock) { clock_.store(clock ? clock : &steady_now_ns); }
    // Keeps the dispatch thread from taking queued loads while held.
    std::unique_lock<std::mutex> hold_dispatch_for_test() { return std::unique_lock(jobs_mutex_); }
    // Render-thread diagnostics lost because their ring was full.
    std::atomic<uint64_t> dropped_messages{0};
    // Samples that could not be read whole where a render needs them whole
    // (bank residency, RAM loading): the file was cut short since it was
    // loaded, and its voices play only the frames held before. Counted from
    // the pool's creation; the name is the last one's. Both written and read
    // on the thread that loads and renders the instrument.
    uint64_t unread_samples() const { return unread_samples_; }
    const char* last_unread_sample() const { return last_unread_sample_; }

private:
    using FileMap = std::unordered_map<FileId, std::shared_ptr<FileData>, FileIdHash>;
    struct QueuedLoad {
        std::weak_ptr<FileData> data;
    };
    // A diagnostic of the render thread, printed by the dispatch thread.
    struct RenderMessage {
        enum Kind : uint8_t { NotPreloaded, QueueFull } kind = NotPreloaded;
        char name[488] = {};
    };

    void dispatch_main();
    void garbage_main();
    // Both with jobs_mutex_ held.
    bool dispatch_one();
    void drop_finished_jobs();
    void load(const std::shared_ptr<FileData>& data);
    void lock_garbage();
    void unlock_garbage() { garbage_lock_.clear(std::memory_order_release); }
    void post_message(RenderMessage::Kind kind, const std::string& name);
    void note_unread(const FileId& id);
    void print_messages();

    std::shared_ptr<FileData> read_new_file(const FileId& id);
    bool read_preload(FileData& data, int64_t frames);
    int64_t wanted_frames(const FileData& data) const;

    std::filesystem::path root_directory_;
    bool load_in_ram_ = false;
    uint32_t preload_size_ = 8192;
    bool bank_residency_ = false;
    uint64_t unread_samples_ = 0;
    char last_unread_sample_[256] = {};
    std::unordered_map<FileId, std::shared_ptr<const PreloadData>, FileIdHash> resident_files_;
    std::atomic<bool> dispatch_running_{true}, garbage_running_{true};
    sem_t dispatch_signal_, garbage_signal_;
    BoundedQueue<QueuedLoad, kQueueCapacity> files_to_load_;
    std::mutex jobs_mutex_;
    std::vector<std::future<void>> loading_jobs_;
    std::atomic_flag garbage_lock_ = ATOMIC_FLAG_INIT;
    std::vector<FileId> last_used_files_;
    std::vector<std::shared_ptr<StreamBuffer>> garbage_;
    std::shared_ptr<LoaderPool> thread_pool_;
    FileMap preloaded_files_, loaded_files_;
    std::atomic<Clock> clock_{&steady_now_ns};
    BoundedQueue<RenderMessage, 16> messages_;
    std::mutex print_mutex_;
    std::thread dispatch_thread_, garbage_thread_;
};

// Reads the format, length and loop/root-key chunk of an audio file.
bool read_sample_info(const std::filesystem::path& path, SampleInfo& info);
// Reads frames [first, first + count) of the play order (reversed when asked)
// into dst as interleaved frames of info.channels channels.
bool read_sample_frames(const std::filesystem::path& path, const SampleInfo& info, bool reverse, int64_t first,
                        int64_t count, float* dst);

}  // namespace zendri::sfz
