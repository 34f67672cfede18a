/*
 * Hands out numeric tokens for shared Services objects and turns a token back into its object,
 * with one mutex guarding both the map and the counter. The stream helpers pass through to the
 * shared host reader and writer.
 */
#include "adapters/eq/services.h"

#include <limits>
#include <new>
#include <vector>

#include "platform/plugin_io/host_stream.h"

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
    // Advanced only after emplace succeeded, so a throwing insert leaves the counter as it was.
    next_service = token;
    return token;
}

std::shared_ptr<Services> find_service(int64_t token) {
    std::lock_guard lock(registry_mutex);
    const auto it = registry.find(token);
    // The map holds weak references, so an entry whose last owner is gone locks to an empty
    // pointer.
    return it == registry.end() ? nullptr : it->second.lock();
}

void unregister_service(int64_t token) {
    std::lock_guard lock(registry_mutex);
    registry.erase(token);
}

bool read(IBStream* stream, std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> got;
    // 32 bytes: no EQ state container is shorter.
    if (!plugin_io::read_host_stream(stream, got, adapter::Blob::kCapacity) || got.size() < 32) return false;
    bytes = std::move(got);
    return true;
}

bool write(IBStream* stream, const void* bytes, size_t size) {
    return plugin_io::write_host_stream(stream, bytes, size);
}

}  // namespace zendri::eq::vst3
