/*
 * Records pushed audio to a float WAV file while keeping disk writes off the pushing thread. start
 * opens the file, writes a header for zero frames and launches the writer thread. Pushes copy
 * whole frames into a ring and count those that do not fit; the thread drains the ring to the file
 * and refreshes the header about once per second of audio. stop bars new pushes, waits for those
 * under way, lets the thread empty the ring, then writes the final lengths. The first error is
 * kept, and audio read after it is discarded.
 */
#include "engine/media/record_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

namespace zendri {

namespace {

constexpr double kRingSeconds = 10.0;
constexpr auto kIdleSleep = std::chrono::milliseconds(5);

// Bytes are placed by shifting, low byte first as RIFF requires, whatever the byte order of the
// machine.
void put_u16(unsigned char* at, std::uint32_t v) {
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

void put_u32(unsigned char* at, std::uint32_t v) {
    put_u16(at, v & 0xFFFF);
    put_u16(at + 2, v >> 16);
}

// A short write can leave errno at 0, hence the fallback code. Callers clear errno first so that
// an old value is not reported.
std::int32_t errno_or_io() { return errno != 0 ? errno : RecordWriter::kErrorIo; }

// Ten seconds of audio; a rate that is not a positive number gets the
// smallest ring.
std::size_t ring_samples(int channels, double sample_rate) {
    const double samples = static_cast<double>(channels) * sample_rate * kRingSeconds;
    if (!(samples > 0.0)) return 0;
    // The cap keeps a huge or infinite product within what the integer type can hold; converting a
    // larger double would be undefined.
    return static_cast<std::size_t>(std::min(samples, 1e15));
}

}  // namespace

RecordWriter::~RecordWriter() { stop(); }

std::uint64_t RecordWriter::max_wav_frames(int channels) noexcept {
    if (channels <= 0) return 0;
    // The RIFF size field holds 36 plus the data bytes in 32 bits, and 0xFFFFFFDB + 36 is exactly
    // 0xFFFFFFFF. Stereo takes 8 bytes a frame, so the limit is 536870907 frames.
    return 0xFFFFFFDBull / (4ull * static_cast<std::uint64_t>(channels));
}

void RecordWriter::make_header(unsigned char (&out)[kHeaderBytes], int channels, double sample_rate,
                               std::uint64_t frames) noexcept {
    const auto ch = static_cast<std::uint32_t>(channels);
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(frames * ch * 4u);
    const std::uint32_t rate = sample_rate >= 1.0 && sample_rate < 4294967296.0
                                   ? static_cast<std::uint32_t>(sample_rate)
                                   : 0u;
    std::memcpy(out, "RIFF", 4);
    put_u32(out + 4, 36u + data_bytes);
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    put_u32(out + 16, 16);
    put_u16(out + 20, 3);  // IEEE float
    put_u16(out + 22, ch);
    put_u32(out + 24, rate);
    // Bytes per second, with the frame size cut to 16 bits to agree with the field written next:
    // stereo at 48000 gives 8 x 48000 = 384000.
    put_u32(out + 28, ((ch * 4u) % 65536u) * rate);
    put_u16(out + 32, ch * 4u);
    put_u16(out + 34, 32);
    std::memcpy(out + 36, "data", 4);
    put_u32(out + 40, data_bytes);
}

bool RecordWriter::write_header(std::uint64_t frames) noexcept {
    unsigned char header[kHeaderBytes];
    make_header(header, channels, sample_rate, frames);
    // Written in place at offset 0 on the descriptor: the stream is unbuffered,
    // so nothing is pending in it, and the data position is never moved.
    std::size_t done = 0;
    // pwrite may be interrupted or write less than asked, so the loop carries on from the bytes
    // already done.
    while (done < kHeaderBytes) {
        const ssize_t n = ::pwrite(::fileno(file), header + done, kHeaderBytes - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecordWriter::start(const std::string& file_path, int channel_count, double rate) {
    if (recording.load(std::memory_order_acquire) || writer.joinable()) return false;
    if (channel_count < 1 || channel_count > kMaxChannels) return false;
    // Opening a FIFO (or a device) for writing would wait for a reader with
    // the engine held: the open never waits, and only a regular file takes a
    // recording.
    const int fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return false;
    struct stat st {};
    // Clearing the flags drops O_NONBLOCK once the file is known to be a regular one; it was
    // wanted for the open alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return false;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        return false;
    }
    // Must come before the first read or write on the stream, as setvbuf requires.
    std::setvbuf(f, nullptr, _IONBF, 0);

    std::unique_ptr<AudioRingBuffer> new_ring;
    std::unique_ptr<float[]> new_scratch;
    // Both buffers are allocated before any member changes, so running out of memory leaves the
    // recorder's state as it was.
    try {
        new_ring = std::make_unique<AudioRingBuffer>(ring_samples(channel_count, rate));
        new_scratch = std::make_unique<float[]>(kScratchSamples);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return false;
    }
    file = f;
    channels = channel_count;
    sample_rate = rate;
    path = file_path;
    unsigned char header[kHeaderBytes];
    // The zero-frame header reserves the space at the start, so audio follows it and later headers
    // can overwrite it in place.
    make_header(header, channels, sample_rate, 0);
    if (std::fwrite(header, 1, kHeaderBytes, file) != kHeaderBytes) {
        std::fclose(file);
        file = nullptr;
        return false;
    }
    frames_written.store(0);
    frames_dropped.store(0);
    error_code.store(0);
    ring = std::move(new_ring);
    scratch = std::move(new_scratch);
    stop_requested.store(false);
    // Set after the ring, layout and counters, because a push may use them as soon as it sees this
    // flag.
    recording.store(true, ReaderCount::kOrder);
    try {
        writer = std::thread([this] { writer_loop(); });
    } catch (const std::system_error&) {
        // Pushes may have started since the flag was set, so they are waited out before the ring
        // is released.
        halt_pushes();
        std::fclose(file);
        file = nullptr;
        ring.reset();
        return false;
    }
    return true;
}

void RecordWriter::stop() {
    if (!recording.load(std::memory_order_acquire)) return;
    // A forked child's copy: the file is the parent's, which goes on writing
    // it; a header or flush from here would write over its audio.
    if (!writer.here()) return;
    // Pushes are halted before the stop is requested. The other way round, the thread could find
    // the ring empty and exit while a push was still adding audio.
    halt_pushes();
    stop_requested.store(true, std::memory_order_release);
    if (writer.joinable()) writer.join();

    errno = 0;
    // The thread has been joined, so frames_written is final and nothing else is using the file.
    if (!write_header(frames_written.load())) fail(errno_or_io());
    errno = 0;
    if (std::fflush(file) != 0) fail(errno_or_io());
    errno = 0;
    if (std::fclose(file) != 0) fail(errno_or_io());
    file = nullptr;
    ring.reset();
    scratch.reset();
}

void RecordWriter::fail(std::int32_t code) noexcept {
    std::int32_t none = 0;
    // The exchange succeeds only while the code is still 0, so a later failure cannot hide the
    // first one.
    error_code.compare_exchange_strong(none, code != 0 ? code : kErrorIo, std::memory_order_acq_rel);
}

void RecordWriter::halt_pushes() noexcept {
    recording.store(false, ReaderCount::kOrder);
    // Every push that saw the recording running has landed once this returns:
    // nothing pushed before a stop is lost, and none touches a released ring.
    pushers.wait_for_readers();
}

bool RecordWriter::enter_push() noexcept {
    // The push is counted before the flag is read, while halt_pushes clears the flag before it
    // waits. Either the wait sees this push or the push sees the flag cleared; checking first
    // would let one slip through to a released ring.
    pushers.enter();
    if (recording.load(ReaderCount::kOrder)) return true;
    leave_push();
    return false;
}

void RecordWriter::push_audio(const float* interleaved, std::size_t frames, int block_channels) noexcept {
    if (!interleaved || frames == 0 || !enter_push()) return;
    if (block_channels != channels) {  // another layout would scramble the file
        leave_push();
        return;
    }
    const auto width = static_cast<std::size_t>(block_channels);
    // Rounds down to whole frames: 7 free samples hold 3 stereo frames. Writing the odd sample
    // would shift the channels of everything after it.
    const std::size_t fit = std::min(frames, ring->available_write() / width);
    ring->write(interleaved, fit * width);
    if (fit < frames) frames_dropped.fetch_add(frames - fit, std::memory_order_relaxed);
    leave_push();
}

void RecordWriter::push_selected_audio(const float* block, std::size_t frames, int stride, int first,
                                       int count) noexcept {
    // The last test keeps the selection inside the frame: with a stride of 4, first 2 and count 2
    // pass, while first 3 and count 2 do not.
    if (!block || frames == 0 || stride <= 0 || first < 0 || count <= 0 || stride < first + count) return;
    if (!enter_push()) return;
    const std::size_t fit = ring->write_selected_channels(block, frames, stride, first, count) /
                            static_cast<std::size_t>(count);
    if (fit < frames) frames_dropped.fetch_add(frames - fit, std::memory_order_relaxed);
    leave_push();
}

void RecordWriter::writer_loop() {
    pthread_setname_np(pthread_self(), "zendri-record");
    const auto width = static_cast<std::size_t>(channels);
    // The largest whole number of frames that fits in the scratch buffer, so a read does not split
    // a frame; 100 samples of room and 3 channels would give 99.
    const std::size_t chunk = width * (kScratchSamples / width);
    const std::uint64_t header_interval =
        sample_rate > 0.0 ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::min(sample_rate, 1e12)))
                          : 44100;
    const std::uint64_t limit = max_wav_frames(channels);
    float* const buffer = scratch.get();
    std::uint64_t header_frames = 0;
    for (;;) {
        if (!ring) return;
        // The flag is read before the ring is checked. Once it is set no push can add more, so an
        // empty ring then means all the audio has been taken.
        if (stop_requested.load(std::memory_order_acquire) && ring->available_read() == 0) return;
        const std::size_t got = ring->read(buffer, chunk);
        if (got == 0) {
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        // Reading goes on after an error so that the ring still empties, which the exit test above
        // needs.
        if (error_code.load(std::memory_order_acquire) != 0) continue;  // drained and dropped

        const std::uint64_t done = frames_written.load(std::memory_order_relaxed);
        const std::uint64_t remaining = limit > done ? limit - done : 0;
        const std::uint64_t wanted = std::min<std::uint64_t>(remaining, got / width);
        errno = 0;
        // The item size is a whole frame, so the return value counts complete frames.
        const std::size_t wrote =
            wanted ? std::fwrite(buffer, width * sizeof(float), static_cast<std::size_t>(wanted), file) : 0;
        // A failed write is reported as such; the size error is for a write that succeeded but had
        // to leave frames out at the limit.
        if (wrote < wanted)
            fail(errno_or_io());
        else if (wanted * width < got)
            fail(kErrorTooLarge);
        const std::uint64_t total = done + wrote;
        frames_written.store(total, std::memory_order_release);

        // Because of this refresh, a recording whose process dies has a header that lags the audio
        // by about a second rather than one that says zero frames.
        if (total - header_frames >= header_interval) {
            errno = 0;
            if (!write_header(total)) fail(errno_or_io());
            std::fflush(file);
            header_frames = total;
        }
    }
}

}  // namespace zendri
