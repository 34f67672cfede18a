#include "adapters/amp/state_stream.h"

#include <algorithm>
#include <new>

#include "amp/native/amp_api.h"

namespace zendri::amp::vst3 {

using namespace Steinberg;

namespace {
constexpr int32 kChunk = 4096;
}

bool write_stream(IBStream* stream, const char* bytes, std::size_t size) {
    if (!stream) return false;
    std::size_t done = 0;
    while (done < size) {
        const int32 offered = int32(std::min<std::size_t>(size - done, 0x7fffffff));
        int32 wrote = 0;
        if (stream->write(const_cast<char*>(bytes + done), offered, &wrote) != kResultOk || wrote <= 0 ||
            wrote > offered)
            return false;
        done += std::size_t(wrote);
    }
    return true;
}

bool read_stream(IBStream* stream, std::vector<char>& bytes) {
    if (!stream) return false;
    try {
        char chunk[kChunk];
        for (;;) {
            int32 got = 0;
            if (stream->read(chunk, kChunk, &got) != kResultOk || got <= 0) break;
            if (got > kChunk || bytes.size() + std::size_t(got) > ZENDRI_AMP_MAX_STATE_BYTES) return false;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !bytes.empty();
}

}  // namespace zendri::amp::vst3
