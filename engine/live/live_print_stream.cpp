/*
 * Checks each song file against its expected shape, charges its opening to a shared memory budget
 * and gives the background reader two cursors for it, one pinned to the start and one that
 * playback moves. Each song goes through open, then a single prepare fills the openings and
 * verifies them. From then on the caller primes or follows the returned cursor, asks ready whether
 * enough is loaded and reads through span. Those playback calls touch only atomics and page
 * pointers.
 */
#include "engine/live/live_print_stream.h"

#include <algorithm>
#include <stdexcept>

#include "engine/media/media_pins.h"

namespace zendri {
namespace {

constexpr std::int64_t kPage = StreamedAudioFile::kPageFrames;
constexpr std::uint64_t kPageBytesPerChannel = kPage * sizeof(float);

// Both ends are inclusive, so callers clamp the last frame to the file; one null page in the range
// fails it.
bool pages_resident(const StreamedAudioFile& file, std::int64_t first, std::int64_t last) {
    for (std::int64_t p = first / kPage; p <= last / kPage; ++p)
        if (!file.page_at(p)) return false;
    return true;
}

}  // namespace

LivePrintStream::LivePrintStream() : reader(4.0) {}

std::shared_ptr<AudioStreamCursor> LivePrintStream::open(const std::string& path, int sample_rate,
                                                          std::int64_t frames) {
    AudioFileInfo info;
    if (!audio_file_can_stream(path, info) || info.sample_rate != sample_rate || info.channels != kChannels ||
        static_cast<std::int64_t>(info.total_frames) != frames || info.bits_per_sample != 32)
        throw std::invalid_argument("The concert print is missing or its format or length changed.");
    auto file = std::make_shared<StreamedAudioFile>(path, path, info);
    // The hold keeps two seconds, and rate / 16384 is two seconds in pages of 32768 frames,
    // rounded down; the 2 added leaves room for the remainder. At 48000 Hz this gives 4 pages, or
    // 2 MiB for four channels, and a shorter file counts just the pages it has.
    const auto pages = static_cast<std::uint64_t>(std::min<std::int64_t>(sample_rate / 16384 + 2, file->page_count));
    const std::uint64_t opening = pages * static_cast<std::uint64_t>(info.channels) * kPageBytesPerChannel;
    // Tested before any cursor exists, so a refused song changes neither the total nor the reader.
    if (preloaded_bytes_ + opening > kPreloadLimit)
        throw std::invalid_argument(
            "The song openings exceed the concert player's 384 MiB preload. Split the set before preparing.");

    auto hold = std::make_shared<AudioStreamCursor>(file);
    // This cursor stays at frame 0, so the opening remains wanted wherever the play cursor goes.
    hold->loop_frame.store(0, std::memory_order_release);
    auto play = std::make_shared<AudioStreamCursor>(file);
    preload_.push_back(hold);
    reader.add_cursor(hold);
    preloaded_bytes_ += opening;
    reader.add_cursor(play);
    return play;
}

void LivePrintStream::prepare() {
    reader.fill_now();
    for (const auto& cursor : preload_) {
        const StreamedAudioFile& file = *cursor->file;
        const std::int64_t frames = file.total_frames.load(std::memory_order_acquire);
        const std::int64_t rate = file.sample_rate;
        // The check demands half a second, 24000 frames at 48 kHz, or the whole song if it is
        // shorter.
        if (frames <= 0 || !pages_resident(file, 0, std::min(rate / 2, frames - 1)))
            throw std::runtime_error("A concert song could not be preloaded. Check its storage.");
    }
}

bool LivePrintStream::ready(const AudioStreamCursor& cursor, std::int64_t position) const noexcept {
    const StreamedAudioFile& file = *cursor.file;
    const std::int64_t frames = file.total_frames.load(std::memory_order_acquire);
    if (position < 0 || position >= frames) return false;
    return pages_resident(file, position, std::min(position + file.sample_rate / 2, frames - 1));
}

void LivePrintStream::prime(AudioStreamCursor& cursor, std::int64_t position) noexcept {
    cursor.prefill_frame.store(position, std::memory_order_release);
    cursor.prefill_frames.store(2LL * cursor.file->sample_rate, std::memory_order_release);
    // Stored last with release, so a thread that acquires this deadline also sees the position and
    // length it applies to.
    cursor.prefill_until_ms.store(audio_stream_now_ms() + 2000, std::memory_order_release);
}

void LivePrintStream::follow(AudioStreamCursor& cursor, std::int64_t position, std::int64_t hold) noexcept {
    cursor.read_frame.store(position, std::memory_order_release);
    cursor.loop_frame.store(hold, std::memory_order_release);
}

void LivePrintStream::retire(AudioStreamCursor& cursor) noexcept {
    cursor.read_frame.store(-1, std::memory_order_release);
    cursor.loop_frame.store(-1, std::memory_order_release);
    cursor.prefill_until_ms.store(0, std::memory_order_release);
}

const float* LivePrintStream::span(const AudioStreamCursor& cursor, std::int64_t position,
                                   std::size_t& frames) const noexcept {
    const StreamedAudioFile& file = *cursor.file;
    const std::int64_t left = file.total_frames.load(std::memory_order_acquire) - position;
    if (left <= 0 || position < 0) {
        frames = 0;
        return nullptr;
    }
    // A pointer is contiguous only within one page: asking for 1000 frames at 32767 yields 1.
    frames = static_cast<std::size_t>(
        std::min<std::int64_t>({static_cast<std::int64_t>(frames), left, kPage - position % kPage}));
    const float* page = file.page_at(position / kPage);
    // The count is already shortened here, so the caller knows how long the gap is; outside the
    // song it is zero.
    if (!page) return nullptr;
    return page + static_cast<std::size_t>(position % kPage) * static_cast<std::size_t>(file.channels);
}

}  // namespace zendri
