#include "engine/media/audio_stream.h"

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "engine/media/aiff_decoder.h"
#include "engine/media/audio_decoders.h"

namespace zendri {

namespace {

constexpr int64_t kPageFrames = StreamedAudioFile::kPageFrames;

// Pages are plain arrays so that slots can hold them as single atomic pointers.
// Left uninitialised: the decoder writes the front and load_page zeroes the rest.
float* new_page(int32_t channels) noexcept { return new (std::nothrow) float[size_t(channels) * size_t(kPageFrames)]; }

void free_page(float* page) noexcept { delete[] page; }

struct PageRange {
    int64_t first;
    int64_t last;
};

struct FileWork {
    std::shared_ptr<StreamedAudioFile> file;
    std::vector<PageRange> ranges;
};

// The live cursors of the list that have a file.
std::vector<std::shared_ptr<AudioStreamCursor>> live_cursors(const std::vector<std::weak_ptr<AudioStreamCursor>>& list) {
    std::vector<std::shared_ptr<AudioStreamCursor>> live;
    live.reserve(list.size());
    for (const auto& weak : list)
        if (std::shared_ptr<AudioStreamCursor> c = weak.lock(); c && c->file) live.push_back(std::move(c));
    return live;
}

// One entry per distinct file, in the order the files first appear.
std::vector<FileWork> group_by_file(const std::vector<std::shared_ptr<AudioStreamCursor>>& live) {
    std::vector<FileWork> work;
    for (const auto& c : live) {
        auto it = std::find_if(work.begin(), work.end(), [&](const FileWork& w) { return w.file == c->file; });
        if (it == work.end()) work.push_back(FileWork{c->file, {}});
    }
    return work;
}

// Pages from frame `from` through min(from + span, total - 1); nothing when
// from lies outside the file or the span is empty.
void add_range(std::vector<PageRange>& ranges, int64_t from, int64_t span, int64_t total) {
    if (from < 0 || from >= total || span <= 0) return;
    const int64_t to = span >= total - 1 - from ? total - 1 : from + span;
    ranges.push_back(PageRange{from / kPageFrames, to / kPageFrames});
}

// Frames in `seconds` at `rate`, truncated; 0 for anything not positive.
int64_t frames_in(double seconds, int64_t rate) {
    const double w = seconds * double(rate);
    if (!(w > 0.0)) return 0;
    return w >= 9.0e18 ? INT64_MAX : int64_t(w);
}

int decoder_fd(const WavDecoder& d) { return d.fd(); }
int decoder_fd(const AiffDecoder& d) { return d.file ? ::fileno(d.file) : -1; }

// The open file as it is now; unknown when it cannot be told.
StreamedFileVersion version_of(int fd) {
    StreamedFileVersion v;
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return v;
    v.device = st.st_dev;
    v.inode = st.st_ino;
    v.size = int64_t(st.st_size);
    v.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
    return v;
}

// Frames read from `first` with the file's kept-open decoder (opened on first
// use, the file it opened recorded); -1 when it cannot be opened or seeked.
// A file rewritten with another layout since its info was read would overrun
// the page, so it reads nothing.
template <class Decoder>
int64_t read_page_frames(std::unique_ptr<Decoder>& decoder, StreamedAudioFile& file, int64_t first, int64_t n,
                         float* out) {
    if (!decoder) {
        auto opened = std::make_unique<Decoder>();
        if (!opened->open(file.path)) return -1;
        decoder = std::move(opened);
        file.opened = version_of(decoder_fd(*decoder));
    }
    if (decoder->channels != file.channels || !decoder->seek_to_frame(uint64_t(first))) return -1;
    return int64_t(decoder->read_f32(uint64_t(n), out));
}

int64_t read_frames(StreamedAudioFile& file, int64_t first, int64_t n, float* out) {
    if (file.format == AudioFileFormat::AIFF) return read_page_frames(file.aiff, file, first, n, out);
    if (file.format == AudioFileFormat::WAV) return read_page_frames(file.wav, file, first, n, out);
    return -1;
}

}  // namespace

int64_t audio_stream_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec) / 1000000;
}

// ------------------------------------------------------------ streamed file

StreamedAudioFile::StreamedAudioFile(std::string path_in, std::string key_in, const AudioFileInfo& info)
    : path(std::move(path_in)),
      key(std::move(key_in)),
      format(info.format),
      channels(info.channels),
      sample_rate(info.sample_rate) {
    // Frame counts beyond int64 cannot come from a real file; clamp rather than wrap negative.
    const int64_t frames = info.total_frames > uint64_t(INT64_MAX - kPageFrames)
                               ? INT64_MAX - kPageFrames
                               : int64_t(info.total_frames);
    total_frames.store(frames, std::memory_order_relaxed);
    created_frames = frames;
    page_count = (frames + kPageFrames - 1) / kPageFrames;
    pages = std::make_unique<std::atomic<float*>[]>(size_t(std::max<int64_t>(page_count, 1)));
    for (int64_t i = 0; i < std::max<int64_t>(page_count, 1); ++i) pages[size_t(i)].store(nullptr);
}

StreamedAudioFile::~StreamedAudioFile() {
    for (int64_t i = 0; i < page_count; ++i) free_page(pages[size_t(i)].exchange(nullptr));
    wav.reset();
    aiff.reset();
}

bool StreamedAudioFile::identity(dev_t& device, ino_t& inode) {
    std::lock_guard<std::mutex> lock(mutex);
    if ((wav || aiff) && opened.known()) {
        device = opened.device;
        inode = opened.inode;
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// ------------------------------------------------------------------ reader

AudioStreamReader::AudioStreamReader(double lead) : lead_seconds(lead) {
    thread = std::thread([this] { run(); });
}

AudioStreamReader::~AudioStreamReader() {
    stopping.store(true);
    { std::lock_guard<std::mutex> lock(wake_mutex); }
    wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(pass_mutex);
    for (float* page : retired) free_page(page);
    retired.clear();
}

void AudioStreamReader::add_cursor(const std::shared_ptr<AudioStreamCursor>& cursor) {
    {
        std::lock_guard<std::mutex> lock(cursor_mutex);
        cursors.push_back(cursor);
    }
    wake.notify_one();
}

bool AudioStreamReader::fill_now() { return pass(true); }

void AudioStreamReader::set_paused(bool paused_now) {
    paused.store(paused_now);
    if (!paused_now) wake.notify_one();
}

bool AudioStreamReader::load_page(StreamedAudioFile& file, int64_t page) {
    if (page < 0 || page >= file.page_count || file.pages[size_t(page)].load(std::memory_order_acquire)) return false;
    const int64_t first = page * kPageFrames;
    const int64_t total = file.total_frames.load(std::memory_order_acquire);
    if (first >= total || file.channels < 1) return false;
    std::unique_ptr<float[]> buffer(new_page(file.channels));
    if (!buffer) return false;
    const int64_t n = std::min<int64_t>(total - first, kPageFrames);

    const int64_t got = read_frames(file, first, n, buffer.get());
    if (got < 0) return false;

    const size_t written = size_t(got) * size_t(file.channels);
    std::fill(buffer.get() + written, buffer.get() + size_t(file.channels) * size_t(kPageFrames), 0.0f);
    if (got < n) {
        const int64_t end = first + got;
        int64_t cur = file.total_frames.load(std::memory_order_acquire);
        while (cur > end && !file.total_frames.compare_exchange_weak(cur, end, std::memory_order_acq_rel)) {
        }
        if (got <= 0) return false;
    }
    float* expected = nullptr;
    if (!file.pages[size_t(page)].compare_exchange_strong(expected, buffer.get(), std::memory_order_acq_rel))
        return false;
    buffer.release();
    pages_loaded.fetch_add(1);
    return true;
}

float* AudioStreamReader::load_page_now(StreamedAudioFile& file, int64_t page) {
    std::lock_guard<std::mutex> lock(file.mutex);
    if (load_page(file, page)) blocking_loads.fetch_add(1);
    return file.page_at(page);
}

bool AudioStreamReader::reread_length(StreamedAudioFile& file, int64_t frame) {
    std::lock_guard<std::mutex> pass_lock(pass_mutex);
    std::lock_guard<std::mutex> lock(file.mutex);
    return restore_length(file, frame);
}

bool AudioStreamReader::restore_length(StreamedAudioFile& file, int64_t frame) {
    const int64_t total = file.total_frames.load(std::memory_order_acquire);
    if (frame < total) return true;
    if (frame < 0 || frame >= file.created_frames || file.channels < 1) return false;
    // Opened anew: a file saved over by a rename is another file, and a
    // decoder opened while the file was short would end where it ended.
    file.wav.reset();
    file.aiff.reset();
    file.opened = {};
    std::vector<float> probe(size_t(file.channels));
    if (read_frames(file, frame, 1, probe.data()) < 1) return false;
    // A file whole again after it was found short has been written anew: a
    // page read before (one read short holds zeros past where it ended) may
    // hold what the file no longer does. Every page goes before the end is
    // raised, so the clip plays one version of the file throughout. A part
    // still missing is found short again when its page is read.
    for (int64_t j = 0; j < file.page_count; ++j)
        if (float* page = file.pages[size_t(j)].exchange(nullptr)) retired.push_back(page);
    file.total_frames.store(file.created_frames, std::memory_order_release);
    return true;
}

void AudioStreamReader::free_retired_if_quiet() {
    if (retired.empty() || readers_in_flight.load() != 0) return;
    for (float* page : retired) free_page(page);
    pages_freed.fetch_add(int64_t(retired.size()));
    retired.clear();
}

bool AudioStreamReader::pass(bool now) {
    std::lock_guard<std::mutex> pass_lock(pass_mutex);
    passes.fetch_add(1);

    std::vector<std::shared_ptr<AudioStreamCursor>> live;
    {
        std::lock_guard<std::mutex> lock(cursor_mutex);
        live = live_cursors(cursors);
        std::erase_if(cursors, [](const std::weak_ptr<AudioStreamCursor>& w) { return w.expired(); });
    }

    std::vector<FileWork> work = group_by_file(live);
    // A clip playing past where its file was found to end: the file may be
    // whole again.
    for (const auto& c : live) {
        StreamedAudioFile& f = *c->file;
        const int64_t read = c->read_frame.load(std::memory_order_acquire);
        if (read >= f.total_frames.load(std::memory_order_acquire) && read < f.created_frames) {
            std::lock_guard<std::mutex> lock(f.mutex);
            restore_length(f, read);
        }
    }
    const int64_t now_ms = audio_stream_now_ms();
    for (const auto& c : live) {
        StreamedAudioFile& f = *c->file;
        const int64_t total = f.total_frames.load(std::memory_order_acquire);
        const int64_t rate = f.sample_rate;
        auto& ranges = std::find_if(work.begin(), work.end(), [&](const FileWork& w) { return w.file == c->file; })->ranges;
        add_range(ranges, c->read_frame.load(std::memory_order_acquire), frames_in(lead_seconds, rate), total);
        if (now_ms < c->prefill_until_ms.load(std::memory_order_acquire))
            add_range(ranges, c->prefill_frame.load(std::memory_order_acquire),
                      c->prefill_frames.load(std::memory_order_acquire), total);
        add_range(ranges, c->loop_frame.load(std::memory_order_acquire), 2 * rate, total);
    }

    std::vector<FileWork*> todo;
    for (auto& w : work)
        if (!w.ranges.empty()) todo.push_back(&w);

    std::atomic<bool> did{false};
    auto load_entry = [&](FileWork& w) {
        std::lock_guard<std::mutex> lock(w.file->mutex);
        for (const PageRange& r : w.ranges)
            for (int64_t p = r.first; p <= r.last; ++p)
                if (load_page(*w.file, p)) did.store(true, std::memory_order_relaxed);
    };

    if (now && todo.size() >= 2) {
        std::atomic<size_t> next{0};
        auto worker = [&] {
            for (size_t i; (i = next.fetch_add(1)) < todo.size();) load_entry(*todo[i]);
        };
        std::vector<std::thread> helpers;
        const size_t extra = std::min<size_t>(todo.size(), 4) - 1;
        for (size_t i = 0; i < extra; ++i) {
            try {
                helpers.emplace_back(worker);
            } catch (const std::system_error&) {
                break;  // fewer helpers: the calling thread takes their share
            }
        }
        worker();
        for (auto& t : helpers) t.join();
    } else {
        for (FileWork* w : todo) {
            if (!now && (paused.load() || stopping.load())) break;
            load_entry(*w);
        }
    }
    bool worked = did.load();

    for (const FileWork& w : work) {
        StreamedAudioFile& f = *w.file;
        for (int64_t j = 0; j < f.page_count; ++j) {
            float* page = f.pages[size_t(j)].load(std::memory_order_acquire);
            if (!page) continue;
            const bool wanted = std::any_of(w.ranges.begin(), w.ranges.end(),
                                            [j](const PageRange& r) { return r.first - 1 <= j && j <= r.last + 1; });
            if (wanted) continue;
            if (f.pages[size_t(j)].compare_exchange_strong(page, nullptr)) {
                retired.push_back(page);
                worked = true;
            }
        }
    }

    free_retired_if_quiet();
    return worked;
}

void AudioStreamReader::run() {
    // Linux has no quality-of-service classes; the thread keeps the default
    // policy. Thread names hold 15 characters, so the name is cut to fit.
    pthread_setname_np(pthread_self(), "zendri-audio-st");
    int idle = 0;
    while (!stopping.load()) {
        int wait_ms;
        if (!paused.load() && pass(false)) {
            idle = 0;
            wait_ms = 10;
        } else if (idle < 1000) {
            wait_ms = idle <= 8 ? 10 : 50;
            idle += 1;
        } else {
            wait_ms = 50;
        }
        std::unique_lock<std::mutex> lock(wake_mutex);
        wake.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return stopping.load(); });
    }
}

AudioStreamStats AudioStreamReader::stats() const {
    AudioStreamStats s;
    std::vector<std::shared_ptr<AudioStreamCursor>> live;
    {
        std::lock_guard<std::mutex> lock(cursor_mutex);
        live = live_cursors(cursors);
    }
    const std::vector<FileWork> files = group_by_file(live);
    s.files = files.size();
    s.cursors = live.size();
    for (const FileWork& w : files)
        for (int64_t j = 0; j < w.file->page_count; ++j)
            if (w.file->pages[size_t(j)].load(std::memory_order_acquire)) {
                s.resident_pages += 1;
                s.resident_bytes += uint64_t(w.file->channels) * uint64_t(kPageFrames) * sizeof(float);
            }
    {
        std::lock_guard<std::mutex> lock(pass_mutex);
        s.retired_pages = retired.size();
    }
    s.pages_loaded = uint64_t(pages_loaded.load());
    s.pages_freed = uint64_t(pages_freed.load());
    s.misses = uint64_t(misses.load());
    s.blocking_loads = uint64_t(blocking_loads.load());
    s.passes = uint64_t(passes.load());
    s.paused = paused.load();
    return s;
}

}  // namespace zendri
