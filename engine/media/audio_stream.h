#pragma once
// Disk streaming of long WAV and AIFF clips. A StreamedAudioFile holds a
// file's pages (32768 interleaved float frames each) in atomic slots; each
// streamed clip publishes where it reads through an AudioStreamCursor; one
// AudioStreamReader thread loads pages ahead of those positions and retires
// the rest.
//
// The audio path never waits for the reader: it raises readers_in_flight,
// reads slots with acquire loads, lowers the count after its last page use,
// and counts a missing page in misses. Retired pages are freed only when no
// audio-path reader is in flight, so a pointer read just before its slot was
// cleared stays valid for the rest of that reader's block.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "engine/media/audio_file_reader.h"
#include "platform/process/process_thread.h"

namespace zendri {

class AiffDecoder;
class WavDecoder;

// Steady clock (CLOCK_MONOTONIC) in whole milliseconds; prefill deadlines use it.
int64_t audio_stream_now_ms();

// A file as a decoder opened it: another file is told by its device and
// inode, a later version of the same one by its size and modification time.
struct StreamedFileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = -1;
    int64_t modified_ns = 0;
    bool operator==(const StreamedFileVersion&) const = default;
    bool known() const { return size >= 0; }
};

class StreamedAudioFile {
public:
    static constexpr int64_t kPageFrames = 32768;

    StreamedAudioFile(std::string path, std::string key, const AudioFileInfo& info);
    ~StreamedAudioFile();
    StreamedAudioFile(const StreamedAudioFile&) = delete;
    StreamedAudioFile& operator=(const StreamedAudioFile&) = delete;

    // The resident page at index, null when absent or out of range. Sequentially
    // consistent: pairs with the in-flight count against page retirement.
    float* page_at(int64_t index) const noexcept {
        return index >= 0 && index < page_count ? pages[size_t(index)].load(std::memory_order_seq_cst) : nullptr;
    }

    std::string path;
    std::string key;  // media key it is shared under (the path when the clip has none)
    AudioFileFormat format = AudioFileFormat::Unknown;
    int32_t channels = 0;
    int32_t sample_rate = 0;
    // Lowered by a short read; raised again only once the file is read again
    // and holds the frame asked for.
    std::atomic<int64_t> total_frames{0};
    int64_t created_frames = 0;  // the length the clip was made with
    int64_t page_count = 0;
    // page_count slots (at least one allocated); each null or channels × kPageFrames floats.
    std::unique_ptr<std::atomic<float*>[]> pages;
    std::mutex mutex;  // page loading and the decoders
    std::unique_ptr<WavDecoder> wav;
    std::unique_ptr<AiffDecoder> aiff;
    // The file the open decoder reads, as it was when opened (unknown while
    // none is open); under mutex.
    StreamedFileVersion opened;
    // The device and inode of the file the clip reads: the open decoder's,
    // else the one its path names now (which a decoder would open). False
    // when neither is there. Takes mutex: not for the audio thread.
    bool identity(dev_t& device, ino_t& inode);
};

// One streamed clip's published read positions. Written with release stores,
// read with acquire loads.
struct AudioStreamCursor {
    explicit AudioStreamCursor(std::shared_ptr<StreamedAudioFile> f = nullptr) : file(std::move(f)) {}

    std::shared_ptr<StreamedAudioFile> file;
    std::atomic<int64_t> read_frame{-1};        // audio thread: next source frame (-1 none)
    std::atomic<int64_t> prefill_frame{-1};     // control thread: first frame of a prefill (-1 none)
    std::atomic<int64_t> prefill_frames{0};     // control thread: prefill length
    std::atomic<int64_t> prefill_until_ms{0};   // control thread: audio_stream_now_ms deadline
    std::atomic<int64_t> loop_frame{-1};        // audio thread: frame read after a loop back (-1 none)
};

struct AudioStreamStats {
    uint64_t files = 0;
    uint64_t cursors = 0;
    uint64_t resident_pages = 0;
    uint64_t resident_bytes = 0;
    uint64_t retired_pages = 0;
    uint64_t pages_loaded = 0;
    uint64_t pages_freed = 0;
    uint64_t misses = 0;
    uint64_t blocking_loads = 0;
    uint64_t passes = 0;
    bool paused = false;
};

class AudioStreamReader {
public:
    explicit AudioStreamReader(double lead_seconds);
    ~AudioStreamReader();
    AudioStreamReader(const AudioStreamReader&) = delete;
    AudioStreamReader& operator=(const AudioStreamReader&) = delete;

    void add_cursor(const std::shared_ptr<AudioStreamCursor>& cursor);
    // One pass on the calling thread, loading every published window now
    // (several files in parallel); true when it loaded or retired anything.
    bool fill_now();
    void set_paused(bool paused_now);
    // Loads one page; the caller holds file.mutex.
    bool load_page(StreamedAudioFile& file, int64_t page);
    // Blocking load for the audio path while blocking_loads_allowed is set:
    // the page's slot afterwards, null when it could not be loaded. The clip
    // that asked tells its render what it could not read.
    float* load_page_now(StreamedAudioFile& file, int64_t page);
    // Whether the file holds `frame` again after a short read lowered its
    // end: reads it anew under pass_mutex and file.mutex, and if so raises
    // the end and drops every resident page (the file was written anew, and
    // a page read short is among them). Not for the audio thread: a pass
    // does the same for a read position past the end.
    bool reread_length(StreamedAudioFile& file, int64_t frame);
    // Frees the retired pages when no audio-path reader is in flight; the
    // caller holds pass_mutex.
    void free_retired_if_quiet();
    AudioStreamStats stats() const;

    const double lead_seconds;  // how far ahead of a read position pages are kept
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> blocking_loads_allowed{false};
    std::atomic<int64_t> readers_in_flight{0};
    std::atomic<int64_t> misses{0};
    std::atomic<int64_t> pages_loaded{0};
    std::atomic<int64_t> pages_freed{0};
    std::atomic<int64_t> blocking_loads{0};
    std::atomic<int64_t> passes{0};
    mutable std::mutex cursor_mutex;
    std::vector<std::weak_ptr<AudioStreamCursor>> cursors;
    mutable std::mutex pass_mutex;
    std::vector<float*> retired;
    std::mutex wake_mutex;
    std::condition_variable wake;
    ProcessThread thread;

private:
    void run();
    bool pass(bool fill_now);
    // reread_length with both mutexes held.
    bool restore_length(StreamedAudioFile& file, int64_t frame);
};

}  // namespace zendri
