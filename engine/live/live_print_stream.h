#pragma once
// The streaming side of a concert print: each song is a four-channel 32-bit
// float file paged in by a background reader. The opening of every song stays
// resident so any song can start at once; the audio thread learns without
// blocking whether a stretch is resident and where its frames are.
//
// Cursor fields as the reader names them: play position = read_frame, hold
// position = loop_frame (2 s kept from it), prime window = prefill_*.
// The render that reads pages through `span` raises reader.readers_in_flight
// around its use, so the reader frees no page it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/audio_stream.h"

namespace zendri {

class LivePrintStream {
public:
    static constexpr std::uint64_t kPreloadLimit = 0x18000000;  // 384 MiB
    static constexpr int kChannels = 4;

    LivePrintStream();
    LivePrintStream(const LivePrintStream&) = delete;
    LivePrintStream& operator=(const LivePrintStream&) = delete;

    // Control thread, before the player is installed.
    std::shared_ptr<AudioStreamCursor> open(const std::string& path, int sample_rate, std::int64_t frames);
    void prepare();

    // Audio thread (prime also on the control thread); never wait.
    bool ready(const AudioStreamCursor& cursor, std::int64_t position) const noexcept;
    void prime(AudioStreamCursor& cursor, std::int64_t position) noexcept;
    void follow(AudioStreamCursor& cursor, std::int64_t position, std::int64_t hold) noexcept;
    void retire(AudioStreamCursor& cursor) noexcept;
    // The resident frames at `position`, or null; `frames` shortens to what is contiguous.
    const float* span(const AudioStreamCursor& cursor, std::int64_t position, std::size_t& frames) const noexcept;

    std::uint64_t preloaded_bytes() const { return preloaded_bytes_; }

    AudioStreamReader reader;

private:
    std::vector<std::shared_ptr<AudioStreamCursor>> preload_;
    std::uint64_t preloaded_bytes_ = 0;
};

}  // namespace zendri
