/*
 * Records chosen input channels into a series of WAV parts. The producer copies samples into a
 * ring and, once a block fits again after a loss, queues a marker for the lost frames. The writer
 * thread drains both in stream order and stores a loss as silence of the same length, so later
 * sound keeps its place. The keeper thread completes headers, syncs files and writes checkpoints
 * to a journal. The first error stays in the status; the writer then goes on draining without
 * storing. Stopping waits for the writer first, then for the keeper's final checkpoint.
 */
#include "engine/live/show_capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "engine/live/capture_files.h"

namespace zendri {
namespace {

// WAV size fields have 32 bits, so a part has to stay below 4 GiB; this limit leaves 4096 bytes of
// room. With two inputs a frame takes 8 bytes, which allows 536870400 frames per part.
constexpr std::int64_t kSegmentByteLimit = 0xFFFFF000LL;

// Zero means no error in the status, so a failure that left errno at zero is reported as EIO.
int errno_or_eio() { return errno != 0 ? errno : EIO; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Members are initialised in the order the class declares them: input_count_ has to come before
// inputs_, whose move empties the argument, and before the ring and chunk sized from it.
ShowCapture::ShowCapture(std::string directory, int sample_rate, std::vector<int> inputs, long long segment_frames,
                         long long byte_budget)
    : directory_(std::move(directory)),
      sample_rate_(sample_rate),
      input_count_(checked_show_channels(sample_rate, inputs.size())),
      inputs_(std::move(inputs)),
      ring_(show_ring_request(input_count_, sample_rate)),
      chunk_(static_cast<std::size_t>(input_count_) * kChunkFrames) {
    // After an overflow, input resumes once half the requested ring is free. Without this margin a
    // slow disk would cause a new short gap every few blocks.
    resume_room_ = show_ring_request(input_count_, sample_rate_) / 2;
    // A copy is sorted because the order of inputs_ decides the channel order in the file.
    std::vector<int> sorted = inputs_;
    std::sort(sorted.begin(), sorted.end());
    const bool repeated = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    if (sorted.front() < 0 || sorted.back() > 127 || repeated || segment_frames <= 0 || byte_budget < 0 ||
        segment_frames > kSegmentByteLimit / (4LL * input_count_))
        throw std::invalid_argument("Invalid capture inputs or segment size.");
    required_channels_ = sorted.back() + 1;
    segment_frames_ = segment_frames;
    byte_budget_ = byte_budget;

    directory_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd_ >= 0) journal_fd_ = create_capture_file(directory_fd_, "durable.bin");
    if (directory_fd_ < 0 || journal_fd_ < 0) {
        // The error is saved first, since closing files can change errno.
        const int error = errno_or_eio();
        close_files();
        throw std::system_error(error, std::generic_category(), "Open recording journal");
    }
    try {
        const unsigned char zeros[kCaptureJournalHead] = {};
        if (const int error = write_all_at(journal_fd_, zeros, sizeof zeros, 0))
            throw std::system_error(error, std::generic_category(), "Prepare recording files");
        // The first part and checkpoint are made before the threads start, so a failure here
        // reaches the caller as an exception and needs no coordination with them.
        if (!open_part() || !checkpoint())
            throw std::system_error(errno_or_eio(), std::generic_category(), "Prepare recording files");
        writer_ = std::thread([this] { run(); });
        keeper_ = std::thread([this] { keep(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so a thread that did start has to
        // be joined here before its files are closed.
        stop();
        close_files();
        throw;
    }
}

ShowCapture::~ShowCapture() {
    stop();
    close_files();
}

// Takes no lock, so both threads must have ended. Descriptors are set to -1, which makes a second
// call harmless.
void ShowCapture::close_files() {
    for (ClosingPart& part : closing_parts_)
        if (part.fd >= 0) ::close(part.fd);
    closing_parts_.clear();
    for (int* fd : {&part_fd_, &journal_fd_, &directory_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// The exchange succeeds only while the status is 0, so the first cause stays: EIO after ENOSPC
// still reads as ENOSPC.
void ShowCapture::fail(int error) noexcept {
    int expected = 0;
    status_.compare_exchange_strong(expected, error != 0 ? error : EIO, std::memory_order_acq_rel);
}

// Does not wait for the disk. False means that another producer is inside; a block dropped for
// lack of room or channels still returns true and becomes part of the next gap.
bool ShowCapture::input(const float* data, std::size_t frames, int channels, bool xrun) noexcept {
    // The ring, the gap queue and the loss state below belong to one producer
    // at a time; a second one would interleave its writes with the first.
    if (producing_.exchange(true, std::memory_order_acquire)) {
        lost_frames_.fetch_add(frames, std::memory_order_relaxed);
        return false;
    }
    // Clears the flag on every return path. The release order lets the next producer see the loss
    // state left by this one.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false, std::memory_order_release); }
    } release{producing_};
    offered_frames_.fetch_add(frames, std::memory_order_acq_rel);
    if (status_.load(std::memory_order_acquire) != 0) return true;
    if (xrun) xrun_blocks_.fetch_add(1, std::memory_order_relaxed);

    std::uint64_t needed = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(input_count_);
    if (in_loss_) needed = std::max(needed, resume_room_);
    int reason = 0;
    if (!data || channels < required_channels_) {
        reason = ENODEV;
    } else if (ring_.available_write() < needed) {
        reason = ENOBUFS;
        in_loss_ = true;
    } else if (pending_lost_ > 0) {
        // Both counters just grow, so their difference is the number of queued markers, and the
        // modulo picks the slot.
        const std::uint64_t w = gap_write_.load(std::memory_order_relaxed);
        if (w - gap_read_.load(std::memory_order_acquire) >= kGapSlots - 1) {
            reason = ENOBUFS;
            in_loss_ = true;
        } else {
            // The marker places the loss after the frames queued so far. It is published before
            // the samples that follow it, so the writer can see the gap before it reads past it.
            gaps_[w % kGapSlots] = {ring_frames_, pending_lost_};
            gap_write_.store(w + 1, std::memory_order_release);
        }
    }
    if (reason != 0) {
        loss_reason_.store(reason, std::memory_order_relaxed);
        // Lost blocks in a row add up to one gap: three blocks of 256 frames make one marker of
        // 768.
        pending_lost_ += frames;
        lost_frames_.fetch_add(frames, std::memory_order_relaxed);
        return true;
    }

    loss_reason_.store(0, std::memory_order_relaxed);
    in_loss_ = false;
    ring_frames_ += frames;
    pending_lost_ = 0;
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(frames - done, kChunkFrames);
        const float* src = data + done * stride;
        float* dst = chunk_.data();
        // Picks the channels in the order of inputs_: with inputs 3 and 0 of a 4-channel block,
        // frame 1 takes samples 7 and 4.
        for (std::size_t i = 0; i < n; ++i, src += stride)
            for (int k = 0; k < input_count_; ++k) *dst++ = src[inputs_[static_cast<std::size_t>(k)]];
        ring_.write(chunk_.data(), n * static_cast<std::size_t>(input_count_));
        done += n;
    }
    return true;
}

void ShowCapture::host_input(const float* data, std::size_t frames, int channels, bool xrun) {
    if (installed_.load(std::memory_order_acquire) > 0)
        throw std::runtime_error("This capture records the engine's input; remove it from the engine first.");
    if (!input(data, frames, channels, xrun))
        throw std::runtime_error("Another block is being captured; hand blocks in one at a time.");
}

void ShowCapture::set_installed(bool installed) noexcept {
    // This is a count, not a flag: after two installs, one removal still keeps host blocks out.
    installed_.fetch_add(installed ? 1 : -1, std::memory_order_acq_rel);
}

void ShowCapture::stop() {
    // A forked child's copy: the threads and the files they write are the
    // parent's, which goes on capturing.
    if (!writer_.here()) return;
    // A held writer loops without looking at the stop request, so leaving this set would make the
    // join below wait forever.
    held.store(false, std::memory_order_release);
    stop_requested_.store(true, std::memory_order_release);
    // Callers stopping at the same time take turns; the later one finds nothing left to join.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (writer_.joinable()) writer_.join();
    if (keeper_.joinable()) keeper_.join();
}

std::array<std::int64_t, 7> ShowCapture::state() const {
    // The values are loaded one by one, so during capture they may come from slightly different
    // moments.
    return {static_cast<std::int64_t>(offered_frames_.load(std::memory_order_acquire)),
            static_cast<std::int64_t>(durable_frames_.load(std::memory_order_acquire)),
            status_.load(std::memory_order_acquire),
            static_cast<std::int64_t>(parts_opened_.load(std::memory_order_acquire)),
            static_cast<std::int64_t>(xrun_blocks_.load(std::memory_order_relaxed)),
            static_cast<std::int64_t>(lost_frames_.load(std::memory_order_relaxed)),
            loss_reason_.load(std::memory_order_relaxed)};
}

bool ShowCapture::open_part() {
    char name[48];
    std::snprintf(name, sizeof name, "audio-%06d.wav", part_count_ + 1);
    const int fd = create_capture_file(directory_fd_, name);
    if (fd < 0) return false;
    unsigned char header[kCaptureHeaderBytes];
    make_capture_header(header, input_count_, sample_rate_, 0);
    if (const int error = write_all_at(fd, header, sizeof header, 0)) {
        ::close(fd);
        errno = error;
        return false;
    }
    // The file is created and its header written before the lock is taken. The swap then happens
    // in one step, so a checkpoint sees a descriptor with its own frame count. The old part stays
    // open for the keeper to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    if (part_fd_ >= 0) closing_parts_.push_back({part_fd_, part_frames_});
    part_fd_ = fd;
    part_frames_ = 0;
    directory_dirty_ = true;
    ++part_count_;
    parts_opened_.store(static_cast<std::uint64_t>(part_count_), std::memory_order_release);
    return true;
}

// Splits the frames at part boundaries: with 1000 frames per part and 900 already stored, 250
// frames become 100 in this part and 150 in the next. Null samples stand for silence.
bool ShowCapture::store(const float* samples, std::int64_t frames) {
    const std::int64_t frame_bytes = 4LL * input_count_;
    while (frames > 0) {
        if (part_frames_ == segment_frames_ && !open_part()) return false;
        std::int64_t n = std::min(segment_frames_ - part_frames_, frames);
        // The budget covers the samples of all parts together, and 0 means no limit. With two
        // inputs, 1000 bytes allow 1000 / 8 = 125 frames.
        if (byte_budget_ > 0) n = std::min(n, std::max<std::int64_t>(byte_budget_ / frame_bytes - stored_frames_, 0));
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        const off_t end = static_cast<off_t>(kCaptureHeaderBytes) + (part_frames_ + n) * frame_bytes;
        if (samples) {
            if (const int error = write_all_at(part_fd_, samples, static_cast<std::size_t>(n * frame_bytes),
                                               end - n * frame_bytes)) {
                errno = error;
                return false;
            }
            samples += n * input_count_;
        } else {
            // The file system fills the extension with zeros: silence without writing it.
            if (::ftruncate(part_fd_, end) != 0) {
                errno = errno_or_eio();
                return false;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Silence that continues the last hole extends it: a hole at 100 of 50 frames,
            // followed by 25 frames at 150, becomes 75 frames.
            if (!pending_holes_.empty() && pending_holes_.back().start + pending_holes_.back().frames == stored_frames_)
                pending_holes_.back().frames += n;
            else
                pending_holes_.push_back({stored_frames_, n});
        }
        // Frames are counted after their bytes are written and their hole is listed, so a
        // checkpoint cannot claim frames that are not in the file or miss a hole it covers.
        std::lock_guard<std::mutex> lock(mutex_);
        part_frames_ += n;
        stored_frames_ += n;
        frames -= n;
    }
    return true;
}

// Takes a snapshot under the lock and does the slow writes and syncs outside it, so the writer can
// go on storing. Frames added meanwhile wait for the next checkpoint.
bool ShowCapture::checkpoint() {
    std::vector<ClosingPart> closing;
    std::vector<Gap> holes;
    int fd = -1;
    std::int64_t frames = 0;
    std::int64_t durable = 0;
    bool dirty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(closing_parts_);
        holes.swap(pending_holes_);
        fd = part_fd_;
        frames = part_frames_;
        durable = stored_frames_;
        dirty = directory_dirty_;
        // Cleared before the sync, so a part opened in the meantime sets it again for the next
        // checkpoint.
        directory_dirty_ = false;
    }
    int error = 0;
    auto finish_header = [&](int part, std::int64_t part_frames) {
        // After the first error no further header is written, but the loop below still closes the
        // finished parts.
        if (error != 0) return;
        if (part < 0) {
            error = EBADF;
            return;
        }
        unsigned char header[kCaptureHeaderBytes];
        make_capture_header(header, input_count_, sample_rate_, static_cast<std::uint64_t>(part_frames));
        error = write_all_at(part, header, sizeof header, 0);
        if (error == 0 && ::fsync(part) != 0) error = errno_or_eio();
    };
    for (const ClosingPart& part : closing) {
        finish_header(part.fd, part.frames);
        if (part.fd >= 0) ::close(part.fd);
    }
    finish_header(fd, frames);
    // Syncing a new file does not make its name durable; the directory needs its own sync.
    if (error == 0 && dirty && ::fsync(directory_fd_) != 0) error = errno_or_eio();
    if (error == 0 && !holes.empty()) {
        for (const Gap& hole : holes)
            if (!log_hole(hole)) {
                error = errno_or_eio();
                break;
            }
        if (error == 0 && ::fsync(journal_fd_) != 0) error = errno_or_eio();
    }
    // Comes last because the record states how many frames are durable: the samples, headers and
    // holes it relies on have to be on disk first.
    if (error == 0 && !record_checkpoint(durable, false)) error = errno_or_eio();
    if (error != 0) {
        errno = error;
        return false;
    }
    durable_frames_.store(static_cast<std::uint64_t>(durable), std::memory_order_release);
    return true;
}

bool ShowCapture::record_checkpoint(std::int64_t durable, bool final_record) {
    CaptureCheckpoint record;
    record.sequence = static_cast<std::uint64_t>(++checkpoint_count_);
    record.offered = offered_frames_.load(std::memory_order_acquire);
    record.durable = static_cast<std::uint64_t>(durable);
    record.status_word = static_cast<std::uint64_t>(static_cast<std::int64_t>(status_.load(std::memory_order_acquire)));
    if (final_record) record.status_word |= kCaptureFinalBit;
    unsigned char bytes[kCaptureCheckpointBytes];
    encode_capture_checkpoint(bytes, record);
    // Records alternate between two slots, odd sequence numbers in the second and even ones in the
    // first. A write cut short can damage the newest record but leaves the one before it.
    const off_t at = (record.sequence & 1) ? static_cast<off_t>(kCaptureCheckpointBytes) : 0;
    if (const int error = write_all_at(journal_fd_, bytes, sizeof bytes, at)) {
        errno = error;
        return false;
    }
    if (::fsync(journal_fd_) != 0) {
        errno = errno_or_eio();
        return false;
    }
    return true;
}

// A hole is stored by its start and end: 100 frames from 500 become 500 and 600. When the slots
// are used up, the last one keeps its start and takes the new end, so it also spans the sound
// between those holes.
bool ShowCapture::log_hole(const Gap& hole) {
    const bool fresh_slot = hole_count_ < static_cast<std::int64_t>(kCaptureMaxHoles);
    const std::int64_t slot = fresh_slot ? hole_count_ : static_cast<std::int64_t>(kCaptureMaxHoles) - 1;
    // Past the last slot every hole widens it, so the journal never grows.
    const std::int64_t start = fresh_slot ? hole.start : last_hole_start_;
    unsigned char bytes[kCaptureHoleBytes];
    encode_capture_hole(bytes, {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(hole.start + hole.frames)});
    const off_t at = static_cast<off_t>(kCaptureJournalHead + static_cast<std::size_t>(slot) * kCaptureHoleBytes);
    if (const int error = write_all_at(journal_fd_, bytes, sizeof bytes, at)) {
        errno = error;
        return false;
    }
    if (fresh_slot) {
        last_hole_start_ = start;
        ++hole_count_;
    }
    return true;
}

void ShowCapture::run() {
    try {
        std::vector<float> buffer(static_cast<std::size_t>(input_count_) * kChunkFrames);
        const auto count = static_cast<std::size_t>(input_count_);
        for (;;) {
            if (held.load(std::memory_order_acquire)) {
                sleep_ms(1);
                continue;
            }
            // Read before the gap queue. Samples after a gap are written later than its marker, so
            // if they are counted here, the marker is visible below.
            std::uint64_t available = ring_.available_read() / count;
            const std::uint64_t r = gap_read_.load(std::memory_order_relaxed);
            if (r != gap_write_.load(std::memory_order_acquire)) {
                const GapMarker marker = gaps_[r % kGapSlots];
                if (drained_frames_ >= marker.position) {
                    gap_read_.store(r + 1, std::memory_order_release);
                    if (status_.load(std::memory_order_acquire) == 0 &&
                        !store(nullptr, static_cast<std::int64_t>(marker.frames)))
                        fail(errno_or_eio());
                    continue;
                }
                // Stops at the gap: with 900 frames drained, a marker at 1000 and 400 frames
                // ready, it reads 100, then stores the silence, then reads the other 300.
                available = std::min(available, marker.position - drained_frames_);
            }
            if (available > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(available, kChunkFrames));
                const std::size_t got = ring_.read(buffer.data(), want * count) / count;
                drained_frames_ += got;
                // After an error the samples are still taken out of the ring, so that stopping can
                // reach the empty state it waits for.
                if (status_.load(std::memory_order_acquire) == 0 &&
                    !store(buffer.data(), static_cast<std::int64_t>(got)))
                    fail(errno_or_eio());
                continue;
            }
            // The ring is checked again after the stop request is seen, because samples may have
            // arrived since the count above.
            if (stop_requested_.load(std::memory_order_acquire) && ring_.available_read() == 0 &&
                gap_read_.load(std::memory_order_relaxed) == gap_write_.load(std::memory_order_acquire))
                break;
            sleep_ms(1);
        }
    } catch (...) {
        // An exception leaving a thread function would end the whole program.
        fail(EIO);
    }
    // Set after a failure too, since the keeper waits for it before it ends and would otherwise
    // block the stop.
    writer_finished_.store(true, std::memory_order_release);
}

void ShowCapture::keep() {
    try {
        std::uint64_t reference = 0;
        bool status_noted = false;
        for (;;) {
            // Read before the checkpoint, so when it is true the checkpoint covers everything the
            // writer stored.
            const bool finished = writer_finished_.load(std::memory_order_acquire);
            const std::uint64_t offered = offered_frames_.load(std::memory_order_acquire);
            const bool failed = status_.load(std::memory_order_acquire) != 0;
            bool closing = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                closing = !closing_parts_.empty();
            }
            // A failure brings one checkpoint forward to record the status, not one in every
            // round.
            const bool newly_failed = failed && !status_noted;
            if (failed) status_noted = true;
            // Otherwise a checkpoint is due after one second of offered audio, such as 48000
            // frames at 48 kHz.
            if (finished || closing || newly_failed || offered - reference >= static_cast<std::uint64_t>(sample_rate_)) {
                if (!checkpoint()) fail(errno_or_eio());
                reference = offered;
            }
            if (finished) {
                // Uses the count of the last successful checkpoint, so the final record does not
                // claim frames that a failed one left unsynced.
                if (!record_checkpoint(static_cast<std::int64_t>(durable_frames_.load(std::memory_order_acquire)), true))
                    fail(errno_or_eio());
                return;
            }
            sleep_ms(10);
        }
    } catch (...) {
        fail(EIO);
    }
}

}  // namespace zendri
