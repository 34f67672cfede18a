// One EQ instance's services, shared by its VST3 processor, its edit
// controller and any open view, and the process-wide registry through which
// the controller finds the services of its processor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "adapters/eq/host_control.h"
#include "adapters/eq/runtime.h"
#include "platform/vst3/interfaces.h"

namespace zendri::eq::vst3 {

struct Services {
    adapter::Runtime runtime;
    adapter::EditorBridge bridge{runtime};
    adapter::HostControl control{runtime, bridge};
};

extern std::map<int64_t, std::weak_ptr<Services>> registry;
extern std::mutex registry_mutex;
extern int64_t next_service;

// Registers under a new token (ascending from 1, never reused); throws
// std::bad_alloc when the tokens are exhausted.
int64_t register_service(const std::shared_ptr<Services>& services);
// The services of a token, empty when unknown or gone.
std::shared_ptr<Services> find_service(int64_t token);
void unregister_service(int64_t token);

inline constexpr const char* kRequestMessage = "zendri.eq.services.request.v1";
inline constexpr const char* kReplyMessage = "zendri.eq.services.reply.v1";
inline constexpr const char* kTokenAttribute = "token";

// State through a host stream (the shared reader and writer): at least 32
// and at most 65536 bytes in.
bool read(Steinberg::IBStream* stream, std::vector<uint8_t>& bytes);
bool write(Steinberg::IBStream* stream, const void* bytes, size_t size);

}  // namespace zendri::eq::vst3
