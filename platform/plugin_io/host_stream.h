// Host state streams, read and written the one way every plug-in here uses.
// A read that fails is an error, never the end of the stream: a state cut
// short by a failing host stream must not be applied as if it were whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace zendri::plugin_io {

inline constexpr Steinberg::int32 kStreamChunk = 4096;

// Every byte of the stream, read in pieces of at most kStreamChunk bytes until
// a read gives nothing (with kResultOk or kResultFalse, the end). False, with
// `bytes` untouched, for a null stream, a read that answers anything else, a
// count below 0 or above what was asked, more than `limit` bytes in all, an
// empty stream, or memory running out.
bool read_host_stream(Steinberg::IBStream* stream, std::vector<std::uint8_t>& bytes, std::size_t limit) noexcept;
bool read_host_stream(Steinberg::IBStream* stream, std::vector<char>& bytes, std::size_t limit) noexcept;

// All of `size` bytes, however many writes the stream needs; false for a null
// stream, a failing write, or one that reports no bytes or more than offered.
bool write_host_stream(Steinberg::IBStream* stream, const void* bytes, std::size_t size) noexcept;

}  // namespace zendri::plugin_io
