#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "engine/graph/reader_count.h"
#include "engine/media/audio_ring_buffer.h"
#include "platform/process/process_thread.h"

namespace zendri {

// Records interleaved float audio into a 32-bit float WAV file. The audio
// thread pushes into the writer's own ring; the writer thread drains it to disk
// straight through (no library buffering) and rewrites the header about once
// per second of audio, so a recording cut off by a crash stays readable with
// all but at most its last second.
class RecordWriter {
public:
    static constexpr std::size_t kHeaderBytes = 44;
    static constexpr std::size_t kScratchSamples = 4096;
    static constexpr int kMaxChannels = 4096;   // one frame must fit the writer's chunk
    static constexpr std::int32_t kErrorIo = 5;        // a failure that left no errno
    static constexpr std::int32_t kErrorTooLarge = 27; // the WAV size limit

    RecordWriter() = default;
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Control thread. Creates (truncates) the file, writes a header for 0
    // frames, makes a ring of ten seconds and starts the writer thread. False
    // when already recording, when the file cannot be created, or for a channel
    // count outside 1..4096.
    bool start(const std::string& path, int channels, double sample_rate);
    // Control thread: waits for the writer to drain the ring, writes the final
    // header, flushes and closes the file. Nothing unless recording.
    void stop();

    // Audio thread; never blocks or allocates. Whole frames that do not fit the
    // ring are dropped and counted in `frames_dropped`.
    void push_audio(const float* interleaved, std::size_t frames, int channels) noexcept;
    // Audio thread: channels first .. first + count - 1 of an interleaved block
    // `stride` samples wide; nothing for an inconsistent layout.
    void push_selected_audio(const float* block, std::size_t frames, int stride, int first, int count) noexcept;

    // Records the error (5 for 0) unless one is already recorded.
    void fail(std::int32_t code) noexcept;
    // The longest recording whose RIFF size still fits 32 bits.
    static std::uint64_t max_wav_frames(int channels) noexcept;
    // The 44-byte header of a float WAV file holding `frames` frames.
    static void make_header(unsigned char (&out)[kHeaderBytes], int channels, double sample_rate,
                            std::uint64_t frames) noexcept;

    bool is_recording() const noexcept { return recording.load(std::memory_order_acquire); }
    std::int32_t error() const noexcept { return error_code.load(std::memory_order_acquire); }
    const std::string& file_path() const noexcept { return path; }

    std::unique_ptr<AudioRingBuffer> ring;
    ProcessThread writer;
    std::atomic<bool> recording{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<std::uint64_t> frames_written{0};
    std::atomic<std::int32_t> error_code{0};
    std::FILE* file = nullptr;
    int channels = 2;
    double sample_rate = 44100.0;
    std::string path;
    // Whole frames the audio thread could not fit into the ring (a disk that
    // fell more than the ring's ten seconds behind).
    std::atomic<std::uint64_t> frames_dropped{0};

private:
    void writer_loop();
    bool write_header(std::uint64_t frames) noexcept;
    // Pushes in flight on the audio thread: stop waits for them before it
    // releases the ring, so a push that saw the recording running never
    // touches a freed ring.
    ReaderCount pushers;
    std::unique_ptr<float[]> scratch;  // the writer's chunk, made by start
    bool enter_push() noexcept;
    void halt_pushes() noexcept;
    void leave_push() noexcept { pushers.leave(); }
};

}  // namespace zendri
