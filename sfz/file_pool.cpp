/*
 * Keeps the samples of an instrument ready for playing: a head of each preloaded file stays in
 * memory, and the rest is streamed when a voice asks for it. acquire_for_voice() queues a load and
 * wakes the dispatch thread, which hands it to the loader pool, where load() fills a shared stream
 * buffer chunk by chunk. The status of a FileData moves from Invalid to Preloaded, Streaming and
 * Done, and collect_garbage() takes it back to Preloaded once its readers have left for long
 * enough. Buffers taken back go to the garbage thread, which returns them to the cache.
 * jobs_mutex_ guards the jobs, garbage_lock_ the collection lists.
 */
#include "sfz/file_pool.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include "sfz/diag.h"

namespace zendri::sfz {
namespace {

constexpr int64_t kStreamChunk = 32768;
// Larger files are refused: their whole-file buffer would not be reasonable.
constexpr int64_t kMaxSamples = int64_t(1) << 31;
// How long a load job waits for a file's data to become valid.
constexpr int kStatusPolls = 1025;
constexpr auto kStatusPollInterval = std::chrono::microseconds(100);

class SndfileCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "sndfile"; }
    std::string message(int code) const override { return sf_error_number(code); }
};

// One static instance, because std::error_code compares categories by address.
const std::error_category& sndfile_category() {
    static const SndfileCategory category;
    return category;
}

// Opens a sound file and closes it on destruction. After construction either the handle is set or
// error_ tells why not, so test the object before calling read().
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) {
        struct stat st {};
        // Regular files only: a FIFO or device named by an instrument would
        // block or never end.
        if (::stat(path.c_str(), &st) != 0) {
            // Taken right after stat(), before another call can overwrite errno.
            error_ = std::error_code(errno, std::generic_category());
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            error_ = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
            return;
        }
        sf_ = sf_open(path.c_str(), SFM_READ, &info_);
        // With no handle to ask, libsndfile reports the error of the last failed open through a
        // null argument.
        if (!sf_) error_ = std::error_code(sf_error(nullptr), sndfile_category());
    }
    ~Reader() {
        if (sf_) sf_close(sf_);
    }
    explicit operator bool() const { return sf_ != nullptr; }
    const std::error_code& error() const { return error_; }
    const SF_INFO& info() const { return info_; }
    SNDFILE* handle() const { return sf_; }

    // Reads file frames [first, first + count) keeping at most `out_ch` channels.
    bool read(int64_t first, int64_t count, int out_ch, float* dst, std::vector<float>& scratch) {
        // dst must have room for count * out_ch floats. On false it may be partly written.
        if (sf_seek(sf_, first, SEEK_SET) < 0) return false;
        const int ch = info_.channels;
        if (ch == out_ch) {
            // Nothing to drop: straight into place.
            for (int64_t done = 0; done < count;) {
                // A read may return fewer frames than asked for, so the loop goes on from what
                // arrived. Zero frames before count is reached means that the file ended early,
                // which is a failure.
                const sf_count_t got = sf_readf_float(sf_, dst + done * ch, std::min<int64_t>(count - done, kStreamChunk));
                if (got <= 0) return false;
                done += got;
            }
            return true;
        }
        // Sized for one chunk at most, so dropping channels costs bounded memory whatever the
        // count. The caller owns the vector and can reuse it from call to call without a new
        // allocation.
        scratch.resize(size_t(std::min<int64_t>(count, kStreamChunk)) * size_t(ch));
        int64_t done = 0;
        while (done < count) {
            const int64_t want = std::min<int64_t>(count - done, kStreamChunk);
            const sf_count_t got = sf_readf_float(sf_, scratch.data(), want);
            if (got <= 0) return false;
            // Keeps the first out_ch samples of each frame. With ch 6 and out_ch 2, frame 1 is
            // taken from scratch[6] and scratch[7].
            for (sf_count_t i = 0; i < got; ++i)
                for (int c = 0; c < out_ch; ++c) dst[(done + i) * out_ch + c] = scratch[size_t(i * ch + c)];
            done += got;
        }
        return true;
    }

private:
    SF_INFO info_{};
    SNDFILE* sf_ = nullptr;
    std::error_code error_;
};

// Reads play-order frames [first, first + count) into dst.
bool read_play_order(Reader& r, int64_t total, int out_ch, bool reverse, int64_t first, int64_t count, float* dst,
                     std::vector<float>& scratch) {
    if (!reverse) return r.read(first, count, out_ch, dst, scratch);
    // Play order counts from the end of the file. With total 1000, first 0 and count 100 this
    // reads file frames 900 to 999, and the swap below puts frame 999 at dst[0].
    if (!r.read(total - first - count, count, out_ch, dst, scratch)) return false;
    // Whole frames are swapped, channel by channel, so left and right keep their places.
    for (int64_t a = 0, b = count - 1; a < b; ++a, --b)
        for (int c = 0; c < out_ch; ++c) std::swap(dst[a * out_ch + c], dst[b * out_ch + c]);
    return true;
}

// The first `frames` frames in play order, shared through the process-wide
// registry with every pool that reads the same file version the same way.
std::shared_ptr<const PreloadData> read_prefix(const std::filesystem::path& path, const SampleInfo& info,
                                               bool reverse, int64_t frames) {
    return SharedPreloadRegistry::instance().read(
        path.string(), reverse, uint32_t(frames), uint32_t(info.channels),
        [&]() -> std::shared_ptr<const PreloadData> {
            // Running out of memory gives null just as a failed read does, so callers have a
            // single failure to handle and keep the preload they had.
            try {
                auto data = std::make_shared<PreloadData>(size_t(frames) * size_t(info.channels));
                if (!read_sample_frames(path, info, reverse, 0, frames, data->data())) return nullptr;
                return data;
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        });
}

// A signal handler can interrupt sem_wait() with EINTR. Without the retry the caller would go on
// as if something had been posted.
void wait_signal(sem_t* s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Fills info from the file's header. On false, info is left as it was.
bool read_sample_info(const std::filesystem::path& path, SampleInfo& info) {
    Reader r(path);
    if (!r) return false;
    const SF_INFO& si = r.info();
    // Half of kMaxSamples is 2^30 frames, so two channels give at most 2^31 samples. The limit
    // also lets a frame count fit the uint32_t that read_prefix() passes on.
    if (si.frames <= 0 || si.channels <= 0 || si.samplerate <= 0 || si.frames > kMaxSamples / 2) return false;
    info = {};
    info.frames = si.frames;
    // Channels after the second are dropped when reading, so from here on the count is 1 or 2.
    info.channels = std::min(si.channels, 2);
    info.sample_rate = si.samplerate;
    SF_INSTRUMENT inst{};
    if (sf_command(r.handle(), SFC_GET_INSTRUMENT, &inst, sizeof(inst)) == SF_TRUE) {
        if (inst.basenote >= 0) info.root_key = inst.basenote;
        if (inst.loop_count > 0 && inst.loops[0].mode != SF_LOOP_NONE) {
            // The instrument chunk gives the loop end one past its last frame.
            const int64_t s = inst.loops[0].start, e = int64_t(inst.loops[0].end) - 1;
            // Both loop points are inclusive here. A chunk with start 100 and end 1000 gives a
            // loop from 100 to 999 and needs a file of at least 1000 frames. A loop that does not
            // fit is ignored, and the file still loads without one.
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
    // The range is in play order and must lie inside the file, for reversed reading too. A count
    // of zero is accepted.
    if (!r || first < 0 || count < 0 || first + count > info.frames) return false;
    std::vector<float> scratch;
    return read_play_order(r, info.frames, info.channels, reverse, first, count, dst, scratch);
}

const std::string& FileId::filename() const {
    // Static, so that the returned reference stays valid when there is no name.
    static const std::string empty;
    return name ? *name : empty;
}

size_t FileIdHash::operator()(const FileId& id) const {
    // Mixing in a constant for reversed ids gives the two directions of one file different hashes,
    // as they are separate entries in the maps.
    return std::hash<std::string>{}(id.filename()) ^ (id.reverse ? 0x9e3779b97f4a7c15ull : 0);
}

void FileDataHandle::reset() {
    if (!data_) return;
    // The time first: a collector that sees no reader also sees when it left.
    data_->last_reader_left.store(pool_->now(), std::memory_order_relaxed);
    // The release pairs with the acquire load of readers in collect_garbage(), which makes the
    // time stored above visible along with the lower count. The data must not be touched after
    // this, since a collector may then take its buffer.
    data_->readers.fetch_sub(1, std::memory_order_release);
    data_ = nullptr;
}

int64_t FilePool::steady_now_ns() {
    timespec ts{};
    // The monotonic clock does not jump when the wall clock is set, so idle times stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FilePool::FilePool() {
    // The semaphores must exist before the threads start, since both wait on them at once.
    sem_init(&dispatch_signal_, 0, 0);
    sem_init(&garbage_signal_, 0, 0);
    // Reserved up front so that these lists do not have to allocate while they stay within their
    // capacities.
    loading_jobs_.reserve(kQueueCapacity);
    last_used_files_.reserve(kGarbageCapacity);
    garbage_.reserve(kGarbageCapacity);
    thread_pool_ = LoaderPool::shared();
    dispatch_thread_ = std::thread([this] { dispatch_main(); });
    garbage_thread_ = std::thread([this] { garbage_main(); });
}

FilePool::~FilePool() {
    // The flag is cleared before the post, so the woken thread sees it and returns. The dispatch
    // thread goes first: once it is joined, it can submit no more jobs.
    dispatch_running_.store(false);
    sem_post(&dispatch_signal_);
    dispatch_thread_.join();
    garbage_running_.store(false);
    sem_post(&garbage_signal_);
    garbage_thread_.join();
    {
        std::lock_guard lock(jobs_mutex_);
        while (files_to_load_.pop()) {
        }
        // Running jobs use this pool, so its members must outlive them. Loads still in the queue
        // are thrown away, not started.
        for (auto& job : loading_jobs_) job.wait();
        loading_jobs_.clear();
    }
    print_messages();
    sem_destroy(&dispatch_signal_);
    sem_destroy(&garbage_signal_);
}

// The preload has to cover preload_size_ frames beyond the largest start offset. With max_offset
// 500 and preload_size_ 8192 that is 8692 frames, or the whole file if it is shorter.
int64_t FilePool::wanted_frames(const FileData& d) const {
    const int64_t all = d.information.frames;
    return load_in_ram_ ? all : std::min<int64_t>(all, d.max_offset + preload_size_);
}

// Replaces the preload only after the new data has been read, so a failure leaves the old one in
// use.
bool FilePool::read_preload(FileData& d, int64_t frames) {
    auto data = read_prefix(d.path, d.information, d.id.reverse, frames);
    if (!data) return false;
    d.preloaded = std::move(data);
    return true;
}

// Gives an entry that still has status Invalid and no samples. The caller reads the preload and
// then sets the status.
std::shared_ptr<FileData> FilePool::read_new_file(const FileId& id) {
    auto d = std::make_shared<FileData>();
    d->id = id;
    d->path = root_directory_ / id.filename();
    if (!read_sample_info(d->path, d->information)) return nullptr;
    return d;
}

// Makes sure that a file has a preload reaching far enough for max_offset, and counts the call.
// drop_unreferenced_data() later removes entries whose count is zero.
bool FilePool::preload_file(const FileId& id, int64_t max_offset) {
    if (auto it = loaded_files_.find(id); it != loaded_files_.end()) {
        it->second->preload_calls += 1;
        return true;
    }
    auto it = preloaded_files_.find(id);
    std::shared_ptr<FileData> fresh;
    FileData* d = nullptr;
    if (it != preloaded_files_.end()) {
        d = it->second.get();
    } else {
        fresh = read_new_file(id);
        if (!fresh) return false;
        d = fresh.get();
    }
    // An offset past the end becomes the last frame: for 1000 frames, 5000 gives 999.
    max_offset = std::clamp<int64_t>(max_offset, 0, d->information.frames - 1);
    if (fresh) {
        d->max_offset = max_offset;
        // The entry joins the map only after this succeeds, so an unreadable file leaves nothing
        // behind.
        if (!read_preload(*d, wanted_frames(*d))) return false;
        d->status.store(int(FileStatus::Preloaded), std::memory_order_release);
        d->preload_calls = 1;
        preloaded_files_.emplace(fresh->id, std::move(fresh));
        return true;
    }
    const int64_t old_offset = d->max_offset;
    // The offset only grows, because regions sharing the file may start at different places. If
    // the longer read fails, the old value is restored so that it matches the preload still held.
    d->max_offset = std::max(old_offset, max_offset);
    const int64_t frames = wanted_frames(*d);
    // A resident file holds the whole file: the larger preload replaces the
    // one it puts back when residency ends.
    if (auto r = resident_files_.find(id); r != resident_files_.end()) {
        // size() counts samples, so 2000 stereo samples are 1000 frames. A missing saved preload
        // counts as zero and is read again.
        const int64_t saved = int64_t(r->second ? r->second->size() : 0) / d->information.channels;
        if (saved < frames) {
            if (auto data = read_prefix(d->path, d->information, id.reverse, frames)) r->second = std::move(data);
            else d->max_offset = old_offset;
        }
    } else if (d->preloaded_frames() < frames && !read_preload(*d, frames)) {
        d->max_offset = old_offset;
    }
    d->preload_calls += 1;
    return true;
}

// Loads all frames into an entry of its own in loaded_files_. A preloaded entry with the same id
// only lends its path and header information and is not changed.
FileDataHandle FilePool::load_whole_file(const FileId& id) {
    if (auto it = loaded_files_.find(id); it != loaded_files_.end()) {
        FileData* d = it->second.get();
        d->preload_calls += 1;
        d->readers.fetch_add(1);
        return FileDataHandle(d, this);
    }
    std::shared_ptr<FileData> d;
    if (auto it = preloaded_files_.find(id); it != preloaded_files_.end()) {
        d = std::make_shared<FileData>();
        d->id = it->second->id;
        d->path = it->second->path;
        d->information = it->second->information;
    } else if (!(d = read_new_file(id))) {
        return {};
    }
    if (!read_preload(*d, d->information.frames)) return {};
    d->status.store(int(FileStatus::Preloaded), std::memory_order_release);
    d->preload_calls = 1;
    // Counted before the handle is made, because the handle's reset() takes one reader off again.
    d->readers.fetch_add(1);
    // The move below empties d, while the object itself stays where it is, owned by the map.
    FileData* raw = d.get();
    loaded_files_.emplace(d->id, std::move(d));
    return FileDataHandle(raw, this);
}

FileData* FilePool::find(const FileId& id) const {
    if (auto it = preloaded_files_.find(id); it != preloaded_files_.end()) return it->second.get();
    if (auto it = loaded_files_.find(id); it != loaded_files_.end()) return it->second.get();
    return nullptr;
}

void FilePool::set_preload_size(uint32_t frames) {
    // A voice must always find some frames to start with.
    frames = std::max<uint32_t>(frames, kMinPreloadFrames);
    preload_size_ = frames;
    // The new size is only stored while whole files are held. set_ram_loading(false) calls this
    // again to apply it.
    if (load_in_ram_) return;
    for (auto& [id, d] : preloaded_files_) {
        const int64_t want = std::min<int64_t>(d->information.frames, d->max_offset + frames);
        if (auto r = resident_files_.find(id); r != resident_files_.end()) {
            // Resident files stay whole; the preload they put back is renewed.
            if (auto data = read_prefix(d->path, d->information, id.reverse, want)) r->second = std::move(data);
            continue;
        }
        // Tests for a difference, not for too few frames, so a smaller size also shortens
        // preloads.
        if (want != d->preloaded_frames() && !read_preload(*d, want))
            diag_once("cannot read sample " + id.filename());
    }
}

void FilePool::set_ram_loading(bool on) {
    if (on == load_in_ram_) return;
    load_in_ram_ = on;
    if (!on) {
        // load_in_ram_ is already false here, so the call gets past its early return and cuts the
        // whole files back to preload length.
        set_preload_size(preload_size_);
        return;
    }
    for (auto& [id, d] : preloaded_files_) {
        if (resident_files_.count(id)) continue;  // already whole
        if (d->preloaded_frames() != d->information.frames && !read_preload(*d, d->information.frames))
            note_unread(id);
    }
}

void FilePool::set_bank_residency(bool on) {
    if (on == bank_residency_) return;
    bank_residency_ = on;
    if (on) return;
    // Puts the saved preloads back in place of the whole files. The list is cleared afterwards
    // because its pointers have been moved from.
    for (auto& [id, saved] : resident_files_)
        if (auto it = preloaded_files_.find(id); it != preloaded_files_.end()) it->second->preloaded = std::move(saved);
    resident_files_.clear();
}

// Finds the data for a voice and counts it as a reader. Fully loaded files come first, then
// preloaded ones, which are used as they are, made resident or queued for streaming, depending on
// the mode. An empty handle means that the file is unknown or the queue is full.
FileDataHandle FilePool::acquire_for_voice(const FileId& id) {
    if (auto it = loaded_files_.find(id); it != loaded_files_.end()) {
        it->second->readers.fetch_add(1);
        return FileDataHandle(it->second.get(), this);
    }
    auto it = preloaded_files_.find(id);
    if (it == preloaded_files_.end()) {
        post_message(RenderMessage::NotPreloaded, id.filename());
        return {};
    }
    FileData* d = it->second.get();
    if (load_in_ram_) {
        d->readers.fetch_add(1);
        return FileDataHandle(d, this);
    }
    if (bank_residency_) {
        // Only offline renders use residency: reading on this thread is
        // allowed then.
        if (!resident_files_.count(id)) {
            // The whole file is read before the preload is moved away. On failure the voice still
            // has the preload, and the next acquire tries again because the id is not listed as
            // resident.
            if (auto whole = read_prefix(d->path, d->information, id.reverse, d->information.frames)) {
                resident_files_.emplace(d->id, std::move(d->preloaded));
                d->preloaded = std::move(whole);
            } else {
                note_unread(id);
            }
        }
        d->readers.fetch_add(1);
        return FileDataHandle(d, this);
    }
    // Queued on each acquire in this mode, even if the file is streaming already: load() only
    // claims a file whose status is Preloaded. The entry holds a weak pointer, so a queued load
    // does not keep a dropped file alive.
    if (!files_to_load_.push(QueuedLoad{it->second})) {
        post_message(RenderMessage::QueueFull, id.filename());
        return {};
    }
    // Posted after the push, so the dispatch thread finds the entry when it wakes.
    sem_post(&dispatch_signal_);
    d->readers.fetch_add(1);
    return FileDataHandle(d, this);
}

void FilePool::note_unread(const FileId& id) {
    diag_once("cannot read sample " + id.filename());
    const std::string& name = id.filename();
    const size_t n = std::min(name.size(), sizeof last_unread_sample_ - 1);
    std::memcpy(last_unread_sample_, name.data(), n);
    last_unread_sample_[n] = '\0';
    ++unread_samples_;
}

// Passes a message to the dispatch thread, which prints it. The name is copied into a fixed array
// and cut if too long, with room kept for the terminating zero. When the queue is full the message
// is only counted.
void FilePool::post_message(RenderMessage::Kind kind, const std::string& name) {
    RenderMessage m;
    m.kind = kind;
    const size_t n = std::min(name.size(), sizeof m.name - 1);
    std::memcpy(m.name, name.data(), n);
    m.name[n] = '\0';
    if (!messages_.push(m)) {
        dropped_messages.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    sem_post(&dispatch_signal_);
}

void FilePool::print_messages() {
    // Both the dispatch thread and callers of wait_for_background_loading() get here. The mutex
    // lets one of them at a time empty the queue.
    std::lock_guard lock(print_mutex_);
    while (auto m = messages_.pop()) {
        if (m->kind == RenderMessage::NotPreloaded)
            diag(std::string("File not found in the preloaded files: ") + m->name);
        else
            diag(std::string("Could not enqueue the file to load for ") + m->name + " (queue capacity " +
                 std::to_string(kQueueCapacity) + ")");
    }
}

// Starts at most one queued load. Call with jobs_mutex_ held. True means that an entry was taken,
// even if its file is gone or the submit failed, so callers can loop until the queue is empty.
bool FilePool::dispatch_one() {
    auto entry = files_to_load_.pop();
    if (!entry) return false;
    if (!entry->data.expired()) {
        try {
            loading_jobs_.push_back(thread_pool_->submit([this, weak = std::move(entry->data)] {
                raise_loader_thread_priority();
                // The file may have been dropped since it was queued.
                if (auto d = weak.lock()) load(d);
            }));
        } catch (const std::exception& e) {
            diag(std::string("cannot start a load: ") + e.what());
        }
    }
    return true;
}

void FilePool::drop_finished_jobs() {
    std::erase_if(loading_jobs_, [](const std::future<void>& f) {
        // A wait of zero only asks whether the job has finished, so running jobs are kept without
        // blocking.
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void FilePool::dispatch_main() {
    pthread_setname_np(pthread_self(), "sfz-dispatch");
    for (;;) {
        wait_signal(&dispatch_signal_);
        // Printed before the stop check, so messages posted before shutdown still come out.
        print_messages();
        if (!dispatch_running_.load()) return;
        std::lock_guard lock(jobs_mutex_);
        // The semaphore is posted once for a load and once for a message, so one entry per wake
        // keeps up. A wake for a message, or for a load that was already started elsewhere, may
        // find the queue empty, which does no harm.
        dispatch_one();
        drop_finished_jobs();
    }
}

void FilePool::wait_for_background_loading() {
    {
        std::lock_guard lock(jobs_mutex_);
        // Loads still queued are pending too: start them here rather than
        // wait for the dispatch thread to come round.
        while (dispatch_one()) {
        }
        // Waiting with the mutex held keeps the dispatch thread from adding jobs meanwhile. It
        // cannot deadlock on load(), which does not take jobs_mutex_.
        for (auto& job : loading_jobs_) job.wait();
        loading_jobs_.clear();
    }
    print_messages();
}

void FilePool::lock_garbage() {
    while (garbage_lock_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

// Streams one file on a loader thread. The shared pointer held by the job keeps the data alive
// even if the pool drops the file meanwhile.
void FilePool::load(const std::shared_ptr<FileData>& d) {
    const std::string& name = d->id.filename();
    // Opened before the status is claimed, so a file that cannot be opened stays Preloaded and a
    // later request can try again.
    Reader reader(d->path);
    if (!reader) {
        const std::error_code& e = reader.error();
        diag("reading the file errored for " + name + " with code " + e.category().name() + ":" +
             std::to_string(e.value()) + ": " + e.message());
        return;
    }
    for (int sleeps = 0;;) {
        int status = d->status.load(std::memory_order_acquire);
        if (status == int(FileStatus::Invalid)) {
            if (sleeps == kStatusPolls) {
                diag(name + " is stuck on Invalid? Leaving the load");
                return;
            }
            std::this_thread::sleep_for(kStatusPollInterval);
            ++sleeps;
            continue;
        }
        if (status != int(FileStatus::Preloaded)) return;  // another load runs or ran
        // Only one job can make this change. If two voices queue the same file, the first job
        // streams it and the second sees Streaming or Done and returns. The weak form may fail
        // without cause, and the loop then reads the status again.
        if (d->status.compare_exchange_weak(status, int(FileStatus::Streaming), std::memory_order_acq_rel)) break;
    }

    const int64_t total = d->information.frames;
    const int ch = d->information.channels;
    StreamBufferCache& cache = StreamBufferCache::instance();
    StreamBufferKey key = make_stream_key(d->path.string(), d->id.reverse, uint64_t(total), uint32_t(ch));
    if (!key.valid()) {
        // The file could not be identified (gone, renamed): stream it into a
        // buffer of its own, which the cache will not share, sized for it.
        key = {};
        key.frames = uint64_t(total);
        key.channels = uint32_t(ch);
    }
    StreamBufferCache::Taken taken;
    try {
        taken = cache.take(key);
    } catch (const std::bad_alloc&) {
        diag_once("not enough memory to stream " + name);
        // Gives the claim back. No buffer has been published yet, so a later load can start
        // afresh.
        d->status.store(int(FileStatus::Preloaded), std::memory_order_release);
        return;
    }
    // The owning pointer is set before the raw one is published, so a thread that acquires the raw
    // pointer gets a buffer that is kept alive.
    d->full = taken.buffer;
    d->full_buffer.store(taken.buffer.get(), std::memory_order_release);
    if (taken.fresh) {
        float* dst = taken.buffer->samples.get();
        std::vector<float> scratch;
        int64_t done = 0;
        while (done < total) {
            const int64_t n = std::min(kStreamChunk, total - done);
            if (!read_play_order(reader, total, ch, d->id.reverse, done, n, dst + done * ch, scratch)) break;
            done += n;
            // Published after the samples are written, so a thread that acquires this count can
            // read that many frames. For 100000 frames the count goes 32768, 65536, 98304, 100000.
            taken.buffer->available.store(done, std::memory_order_release);
        }
        // Incomplete data must never be shared with another pool.
        if (done != total) cache.forget(taken.buffer);
    }
    // Until now Streaming kept the collector away from the buffer. Done lets it take the buffer
    // once the readers are gone.
    d->status.store(int(FileStatus::Done), std::memory_order_release);
    lock_garbage();
    if (std::find(last_used_files_.begin(), last_used_files_.end(), d->id) == last_used_files_.end()) {
        try {
            last_used_files_.push_back(d->id);
        } catch (const std::bad_alloc&) {
            // Not collected then; dropped with the file.
        }
    }
    unlock_garbage();
}

// Takes back stream buffers that have been idle long enough. If another thread holds the lock it
// returns at once instead of waiting, and the ids stay listed for a later call.
void FilePool::collect_garbage() {
    if (garbage_lock_.test_and_set(std::memory_order_acquire)) return;
    const int64_t now = clock_.load(std::memory_order_relaxed)();
    // Stops when garbage_ is full, so push_back() below stays within the reserved capacity. The
    // remaining ids wait for the next call.
    for (size_t i = 0; i < last_used_files_.size() && garbage_.size() < kGarbageCapacity;) {
        auto it = preloaded_files_.find(last_used_files_[i]);
        FileData* d = it == preloaded_files_.end() ? nullptr : it->second.get();
        // An id whose file is no longer in the map counts as Invalid, so it is not kept and leaves
        // the list below.
        const int status = d ? d->status.load(std::memory_order_acquire) : int(FileStatus::Invalid);
        const bool keep = status == int(FileStatus::Streaming) ||
                          (status == int(FileStatus::Done) &&
                           (d->readers.load(std::memory_order_acquire) > 0 ||
                            now - d->last_reader_left.load(std::memory_order_relaxed) < kIdleBeforeCollectNs));
        if (keep) {
            ++i;
            continue;
        }
        if (status == int(FileStatus::Done)) {
            // The raw pointer is withdrawn before its owner moves away, and the status changes
            // last. A new load can claim the file only at Preloaded, so it cannot set d->full
            // while the old buffer is still being moved out.
            d->full_buffer.store(nullptr, std::memory_order_release);
            garbage_.push_back(std::move(d->full));
            d->status.store(int(FileStatus::Preloaded), std::memory_order_release);
        }
        // Order does not matter: the last id takes this place.
        std::swap(last_used_files_[i], last_used_files_.back());
        last_used_files_.pop_back();
    }
    sem_post(&garbage_signal_);
    unlock_garbage();
}

void FilePool::garbage_main() {
    pthread_setname_np(pthread_self(), "sfz-garbage");
    // Swapped with the collected list so that the cache's work (and freeing
    // buffers it does not keep) happens outside the lock; both lists keep
    // their capacity, so the collector never allocates.
    std::vector<std::shared_ptr<StreamBuffer>> released;
    released.reserve(kGarbageCapacity);
    for (;;) {
        wait_signal(&garbage_signal_);
        if (!garbage_running_.load()) return;
        lock_garbage();
        garbage_.swap(released);
        unlock_garbage();
        // Moving each pointer leaves released with empty entries, which clear() then removes
        // without giving up capacity.
        for (auto& b : released) StreamBufferCache::instance().give_back(std::move(b));
        released.clear();
    }
}

void FilePool::drop_unreferenced_data() {
    std::vector<FileId> dropped;
    auto drop = [&](FileMap& files, const char* what) {
        for (auto it = files.begin(); it != files.end();) {
            if (it->second->preload_calls != 0) {
                ++it;
                continue;
            }
            diag(std::string("Removing unused ") + what + " data: " + it->first.filename());
            // The id is copied before the erase below destroys the key it comes from.
            dropped.push_back(it->first);
            if (&files == &preloaded_files_) resident_files_.erase(it->first);
            it = files.erase(it);
        }
    };
    drop(preloaded_files_, "preloaded");
    drop(loaded_files_, "loaded");
    if (dropped.empty()) return;
    lock_garbage();
    // Ids of dropped files must leave the list too, or the collector would go on looking them up.
    std::erase_if(last_used_files_, [&](const FileId& id) {
        return std::find(dropped.begin(), dropped.end(), id) != dropped.end();
    });
    unlock_garbage();
}

// Empties the pool. Handles hold raw pointers to data owned by the maps, so they must be reset
// before this is called.
void FilePool::clear() {
    std::lock_guard jobs(jobs_mutex_);
    while (files_to_load_.pop()) {
    }
    // The jobs must finish before garbage_lock_ is taken: load() takes that lock at its end, so
    // waiting while holding it would never return.
    for (auto& job : loading_jobs_) job.wait();
    loading_jobs_.clear();
    lock_garbage();
    last_used_files_.clear();
    garbage_.clear();
    preloaded_files_.clear();
    loaded_files_.clear();
    resident_files_.clear();
    unlock_garbage();
}

}  // namespace zendri::sfz
