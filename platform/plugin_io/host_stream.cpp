/*
 * Moves whole byte buffers between memory and a host's IBStream. Both read overloads go through
 * one template, which gathers chunks in a local vector and hands it over only after a clean end,
 * so the caller's old bytes survive a failure. Writing repeats until the stream has taken the
 * whole buffer.
 */
#include "platform/plugin_io/host_stream.h"

#include <algorithm>
#include <new>

namespace zendri::plugin_io {

using namespace Steinberg;

namespace {

template <typename Byte>
bool read_all(IBStream* stream, std::vector<Byte>& bytes, std::size_t limit) noexcept {
    if (!stream) return false;
    try {
        std::vector<Byte> out;
        Byte chunk[kStreamChunk];
        for (;;) {
            int32 got = 0;
            const tresult r = stream->read(chunk, kStreamChunk, &got);
            if (r != kResultOk && r != kResultFalse) return false;
            if (got < 0 || got > kStreamChunk) return false;
            if (got == 0) break;
            // Checked before the insert, so the buffer never outgrows `limit`, yet may reach it:
            // 4096 + 4096 + 1808 bytes pass a limit of 10000.
            if (out.size() + std::size_t(got) > limit) return false;
            out.insert(out.end(), chunk, chunk + got);
        }
        if (out.empty()) return false;
        bytes = std::move(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

bool read_host_stream(IBStream* stream, std::vector<std::uint8_t>& bytes, std::size_t limit) noexcept {
    return read_all(stream, bytes, limit);
}

bool read_host_stream(IBStream* stream, std::vector<char>& bytes, std::size_t limit) noexcept {
    return read_all(stream, bytes, limit);
}

bool write_host_stream(IBStream* stream, const void* bytes, std::size_t size) noexcept {
    if (!stream) return false;
    auto* p = static_cast<char*>(const_cast<void*>(bytes));
    std::size_t done = 0;
    while (done < size) {
        // Counts are int32, so one call offers at most 2^31 - 1 bytes.
        const int32 offered = int32(std::min<std::size_t>(size - done, 0x7fffffff));
        int32 wrote = 0;
        if (stream->write(p + done, offered, &wrote) != kResultOk || wrote <= 0 || wrote > offered) return false;
        done += std::size_t(wrote);
    }
    return true;
}

}  // namespace zendri::plugin_io
