#include "sfz/file_pool.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "sfz/diag.h"

namespace zendri::sfz {
namespace {

constexpr int64_t kStreamChunk = 32768;
constexpr int64_t kCollectPeriodNs = 6'000'000'000;
constexpr int64_t kIdleBeforeCollectNs = 5'000'000'000;
// Larger files are refused: their whole-file buffer would not be reasonable.
constexpr int64_t kMaxSamples = int64_t(1) << 31;

class Reader {
public:
    explicit Reader(const std::filesystem::path& path) {
        struct stat st {};
        // Regular files only: a FIFO or device named by an instrument would
        // block or never end.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        sf_ = sf_open(path.c_str(), SFM_READ, &info_);
    }
    ~Reader() {
        if (sf_) sf_close(sf_);
    }
    explicit operator bool() const { return sf_ != nullptr; }
    const SF_INFO& info() const { return info_; }
    SNDFILE* handle() const { return sf_; }

    // Reads file frames [first, first + count) keeping at most `out_ch` channels.
    bool read(int64_t first, int64_t count, int out_ch, float* dst, std::vector<float>& scratch) {
        if (sf_seek(sf_, first, SEEK_SET) < 0) return false;
        const int ch = info_.channels;
        scratch.resize(size_t(std::min<int64_t>(count, kStreamChunk)) * size_t(ch));
        int64_t done = 0;
        while (done < count) {
            const int64_t want = std::min<int64_t>(count - done, kStreamChunk);
            const sf_count_t got = sf_readf_float(sf_, scratch.data(), want);
            if (got <= 0) return false;
            for (sf_count_t i = 0; i < got; ++i)
                for (int c = 0; c < out_ch; ++c) dst[(done + i) * out_ch + c] = scratch[size_t(i * ch + c)];
            done += got;
        }
        return true;
    }

private:
    SF_INFO info_{};
    SNDFILE* sf_ = nullptr;
};

// Reads play-order frames [first, first + count) into dst.
bool read_play_order(Reader& r, int64_t total, int out_ch, bool reverse, int64_t first, int64_t count, float* dst,
                     std::vector<float>& scratch) {
    if (!reverse) return r.read(first, count, out_ch, dst, scratch);
    if (!r.read(total - first - count, count, out_ch, dst, scratch)) return false;
    for (int64_t a = 0, b = count - 1; a < b; ++a, --b)
        for (int c = 0; c < out_ch; ++c) std::swap(dst[a * out_ch + c], dst[b * out_ch + c]);
    return true;
}

}  // namespace

int64_t FilePool::now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool read_sample_info(const std::filesystem::path& path, SampleInfo& info) {
    Reader r(path);
    if (!r) return false;
    const SF_INFO& si = r.info();
    if (si.frames <= 0 || si.channels <= 0 || si.samplerate <= 0 || si.frames > kMaxSamples / 2) return false;
    info = {};
    info.frames = si.frames;
    info.channels = std::min(si.channels, 2);
    info.sample_rate = si.samplerate;
    SF_INSTRUMENT inst{};
    if (sf_command(r.handle(), SFC_GET_INSTRUMENT, &inst, sizeof(inst)) == SF_TRUE) {
        if (inst.basenote >= 0) info.root_key = inst.basenote;
        if (inst.loop_count > 0 && inst.loops[0].mode != SF_LOOP_NONE) {
            // The instrument chunk gives the loop end one past its last frame.
            const int64_t s = inst.loops[0].start, e = int64_t(inst.loops[0].end) - 1;
            if (s >= 0 && e > s && e < info.frames) {
                info.has_loop = true;
                info.loop_start = s;
                info.loop_end = e;
            }
        }
    }
    return true;
}

bool read_sample_frames(const std::filesystem::path& path, const SampleInfo& info, bool reverse, int64_t first,
                        int64_t count, float* dst) {
    Reader r(path);
    if (!r || first < 0 || count < 0 || first + count > info.frames) return false;
    std::vector<float> scratch;
    return read_play_order(r, info.frames, info.channels, reverse, first, count, dst, scratch);
}

namespace {
// The first `frames` frames in play order, shared through the process-wide
// registry with every pool that reads the same file version the same way.
std::shared_ptr<const PreloadData> read_prefix(const std::filesystem::path& path, const SampleInfo& info,
                                               bool reverse, int64_t frames) {
    return SharedPreloadRegistry::instance().read(
        path.string(), reverse, uint32_t(frames), uint32_t(info.channels),
        [&]() -> std::shared_ptr<const PreloadData> {
            try {
                auto data = std::make_shared<PreloadData>(size_t(frames) * size_t(info.channels));
                if (!read_sample_frames(path, info, reverse, 0, frames, data->data())) return nullptr;
                return data;
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        });
}
}  // namespace

FilePool::FilePool() {
    sem_init(&signal_, 0, 0);
    loader_ = std::thread([this] { loader_main(); });
}

FilePool::~FilePool() {
    running_.store(false);
    sem_post(&signal_);
    loader_.join();
    sem_destroy(&signal_);
}

SampleFile* FilePool::preload(const std::filesystem::path& path, const std::string& name, bool reverse,
                              int64_t max_offset) {
    std::lock_guard files_lock(files_mutex_);
    SampleFile* f = nullptr;
    for (auto& p : files_)
        if (p->path == path && p->reverse == reverse) f = p.get();
    if (!f) {
        auto nf = std::make_unique<SampleFile>();
        if (!read_sample_info(path, nf->info)) return nullptr;
        nf->path = path;
        nf->name = name;
        nf->reverse = reverse;
        nf->max_offset = -1;
        f = nf.get();
        files_.push_back(std::move(nf));
    }
    max_offset = std::clamp<int64_t>(max_offset, 0, f->info.frames);
    if (max_offset <= f->max_offset) return f;
    const int64_t frames = ram_loading_ ? f->info.frames : std::min<int64_t>(f->info.frames, max_offset + preload_size_);
    auto data = read_prefix(path, f->info, reverse, frames);
    if (!data) {
        if (f->max_offset < 0) {
            files_.pop_back();
            return nullptr;
        }
        return f;
    }
    f->preload.ref = std::move(data);
    f->preload_frames = frames;
    f->max_offset = max_offset;
    return f;
}

void FilePool::set_preload_size(uint32_t frames) {
    frames = std::max<uint32_t>(frames, 64);
    if (frames == preload_size_) return;
    std::lock_guard files_lock(files_mutex_);
    preload_size_ = frames;
    if (!ram_loading_) reread_prefixes(frames, false);
}

void FilePool::reread_prefixes(uint32_t frames, bool whole) {
    for (auto& f : files_) {
        const int64_t want = whole ? f->info.frames : std::min<int64_t>(f->info.frames, f->max_offset + frames);
        if (want == f->preload_frames && !f->resident) continue;
        if (auto data = read_prefix(f->path, f->info, f->reverse, want)) {
            f->preload.ref = std::move(data);
            f->preload_frames = want;
            // A new prefix supersedes whatever residency saved.
            f->saved_preload.clear();
            f->resident = false;
        } else {
            read_errors.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void FilePool::set_ram_loading(bool on) {
    if (on == ram_loading_) return;
    wait_for_background_loading();
    std::lock_guard files_lock(files_mutex_);
    ram_loading_ = on;
    reread_prefixes(preload_size_, on);
}

void FilePool::set_bank_residency(bool on) {
    if (on == bank_residency_) return;
    bank_residency_ = on;
    if (on) return;
    std::lock_guard files_lock(files_mutex_);
    for (auto& f : files_) {
        if (!f->resident) continue;
        f->preload = std::move(f->saved_preload);
        f->preload_frames = f->saved_preload_frames;
        f->saved_preload = {};
        f->resident = false;
    }
}

// Only offline renders turn residency on, so reading the file on the
// rendering thread is allowed here.
bool FilePool::make_resident(SampleFile* f) {
    if (f->resident || !f->needs_streaming()) return true;
    auto data = read_prefix(f->path, f->info, f->reverse, f->info.frames);
    if (!data) return false;
    std::lock_guard files_lock(files_mutex_);
    f->saved_preload = std::move(f->preload);
    f->saved_preload_frames = f->preload_frames;
    f->preload.ref = std::move(data);
    f->preload_frames = f->info.frames;
    f->resident = true;
    return true;
}

void FilePool::request_collection() {
    collect_requested_.store(true, std::memory_order_relaxed);
    sem_post(&signal_);
}

void FilePool::wait_for_background_loading() {
    std::unique_lock lock(idle_mutex_);
    idle_cv_.wait(lock, [&] { return pending_.load() == 0; });
}

void FilePool::clear() {
    wait_for_background_loading();
    std::lock_guard files_lock(files_mutex_);
    files_.clear();
}

void FilePool::voice_started(SampleFile* f) {
    if (bank_residency_ && !make_resident(f)) read_errors.fetch_add(1, std::memory_order_relaxed);
    f->readers.fetch_add(1);
}

void FilePool::voice_ended(SampleFile* f) {
    f->last_reader_left_ns.store(now_ns(), std::memory_order_relaxed);
    f->readers.fetch_sub(1);
}

const float* FilePool::full_data(SampleFile* f) {
    int s = f->status.load();
    if (s == int(StreamStatus::Streaming) || s == int(StreamStatus::Done)) return f->full.load(std::memory_order_acquire);
    if (s == int(StreamStatus::Preloaded) && f->needs_streaming()) {
        int expected = int(StreamStatus::Preloaded);
        if (f->status.compare_exchange_strong(expected, int(StreamStatus::Queued))) {
            if (!push(f)) {
                f->status.store(int(StreamStatus::Preloaded));
                queue_overflows.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    return nullptr;
}

bool FilePool::push(SampleFile* f) {
    const size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= kQueueSize) return false;
    queue_[t % kQueueSize] = f;
    pending_.fetch_add(1);
    tail_.store(t + 1, std::memory_order_release);
    sem_post(&signal_);
    return true;
}

SampleFile* FilePool::pop() {
    const size_t h = head_.load(std::memory_order_relaxed);
    if (h == tail_.load(std::memory_order_acquire)) return nullptr;
    SampleFile* f = queue_[h % kQueueSize];
    head_.store(h + 1, std::memory_order_release);
    return f;
}

void FilePool::stream(SampleFile* f) {
    const int64_t total = f->info.frames;
    const int ch = f->info.channels;
    StreamBufferCache& cache = StreamBufferCache::instance();
    StreamBufferCache::Taken taken;
    try {
        taken = cache.take(make_stream_key(f->path.string(), f->reverse, uint64_t(total), uint32_t(ch)));
    } catch (const std::bad_alloc&) {
        diag_once("not enough memory to stream " + f->name);
        f->status.store(int(StreamStatus::Preloaded));
        return;
    }
    f->full_storage = taken.buffer;
    float* dst = taken.buffer->samples.get();
    f->available.store(0);
    f->full.store(dst, std::memory_order_release);
    f->status.store(int(StreamStatus::Streaming));
    if (!taken.fresh) {
        // Another pool streams or streamed this file: follow its progress,
        // giving up when it stalls (its stream failed).
        int64_t seen = -1;
        for (int idle_polls = 0; idle_polls < 1025;) {
            const int64_t n = taken.buffer->available.load(std::memory_order_acquire);
            f->available.store(n, std::memory_order_release);
            if (n >= total) break;
            if (n == seen) ++idle_polls;
            else idle_polls = 0;
            seen = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (f->available.load() < total) read_errors.fetch_add(1, std::memory_order_relaxed);
        f->status.store(int(StreamStatus::Done));
        return;
    }
    Reader r(f->path);
    std::vector<float> scratch;
    int64_t done = 0;
    while (r && done < total) {
        const int64_t n = std::min(kStreamChunk, total - done);
        if (!read_play_order(r, total, ch, f->reverse, done, n, dst + done * ch, scratch)) break;
        done += n;
        taken.buffer->available.store(done, std::memory_order_release);
        f->available.store(done, std::memory_order_release);
    }
    if (done < total) {
        // Incomplete data must never be shared with another pool.
        cache.forget(taken.buffer);
        read_errors.fetch_add(1, std::memory_order_relaxed);
        diag_once("reading the file errored for " + f->name);
    }
    f->status.store(int(StreamStatus::Done));
}

void FilePool::collect_garbage(int64_t idle_ns) {
    const int64_t now = now_ns();
    std::lock_guard files_lock(files_mutex_);
    for (auto& f : files_) {
        if (f->status.load() != int(StreamStatus::Done) || f->readers.load() != 0) continue;
        if (now - f->last_reader_left_ns.load(std::memory_order_relaxed) < idle_ns) continue;
        int expected = int(StreamStatus::Done);
        if (!f->status.compare_exchange_strong(expected, int(StreamStatus::Collecting))) continue;
        // A voice that raised `readers` before our status store saw Done and
        // may hold the buffer; back off then (sequentially consistent order).
        if (f->readers.load() != 0) {
            f->status.store(int(StreamStatus::Done));
            continue;
        }
        f->full.store(nullptr);
        f->available.store(0);
        StreamBufferCache::instance().give_back(std::move(f->full_storage));
        f->full_storage = nullptr;
        f->status.store(int(StreamStatus::Preloaded));
    }
}

void FilePool::loader_main() {
    int64_t last_collect = now_ns();
    while (running_.load()) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 1;
        while (sem_timedwait(&signal_, &ts) != 0 && errno == EINTR) {
        }
        while (SampleFile* f = pop()) {
            if (running_.load()) stream(f);
            else f->status.store(int(StreamStatus::Preloaded));
            {
                std::lock_guard lock(idle_mutex_);
                pending_.fetch_sub(1);
            }
            idle_cv_.notify_all();
        }
        const int64_t now = now_ns();
        if (collect_requested_.exchange(false) || now - last_collect >= kCollectPeriodNs) {
            last_collect = now;
            collect_garbage(kIdleBeforeCollectNs);
            collections.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace zendri::sfz
