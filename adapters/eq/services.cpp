#include "adapters/eq/services.h"

#include <limits>
#include <new>

namespace zendri::eq::vst3 {

using namespace Steinberg;

std::map<int64_t, std::weak_ptr<Services>> registry;
std::mutex registry_mutex;
int64_t next_service = 0;

int64_t register_service(const std::shared_ptr<Services>& services) {
    std::lock_guard lock(registry_mutex);
    if (next_service == std::numeric_limits<int64_t>::max()) throw std::bad_alloc();
    const int64_t token = next_service + 1;
    registry.emplace(token, services);
    next_service = token;
    return token;
}

std::shared_ptr<Services> find_service(int64_t token) {
    std::lock_guard lock(registry_mutex);
    const auto it = registry.find(token);
    return it == registry.end() ? nullptr : it->second.lock();
}

void unregister_service(int64_t token) {
    std::lock_guard lock(registry_mutex);
    registry.erase(token);
}

bool read(IBStream* stream, adapter::Blob& blob) {
    if (!stream) return false;
    blob.total = 0;
    for (;;) {
        if (blob.total == adapter::Blob::kCapacity) {
            // Full: the stream must end here.
            uint8_t extra = 0;
            int32 got = 0;
            const tresult r = stream->read(&extra, 1, &got);
            return (r == kResultOk || r == kResultFalse) && got == 0;
        }
        const int32 room = int32(adapter::Blob::kCapacity - blob.total);
        int32 got = 0;
        const tresult r = stream->read(blob.bytes + blob.total, room, &got);
        if ((r != kResultOk && r != kResultFalse) || got < 0 || got > room) return false;
        if (got == 0) return blob.total >= 32;
        blob.total += uint32_t(got);
    }
}

bool write(IBStream* stream, const adapter::Blob& blob) {
    if (!stream) return false;
    uint32_t done = 0;
    while (done < blob.total) {
        const int32 left = int32(blob.total - done);
        int32 written = 0;
        if (stream->write(const_cast<uint8_t*>(blob.bytes + done), left, &written) != kResultOk || written < 1 ||
            written > left)
            return false;
        done += uint32_t(written);
    }
    return true;
}

}  // namespace zendri::eq::vst3
