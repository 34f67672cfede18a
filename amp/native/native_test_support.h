// Loads libzendri_amp_native the way a format adapter does (dlopen, then the
// table getter) and offers small helpers over its flat interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amp/native/amp_api.h"

namespace zendri::amp::native::test {

// The table, fetched once per test program; the library stays loaded.
const zendri_amp_api& api();
zendri_amp_get_api_fn getter();

// An instance that is stopped, deactivated and destroyed at scope exit.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  zendri_amp_instance* get() const { return instance_; }
  operator zendri_amp_instance*() const { return instance_; }

 private:
  zendri_amp_instance* instance_ = nullptr;
};

zendri_amp_config config(std::uint32_t rate, std::uint32_t max_frames = 512, std::uint32_t channels = 2);
std::uint32_t activate(zendri_amp_instance* instance, std::uint32_t rate = 48000, std::uint32_t channels = 2);
std::string reply(zendri_amp_instance* instance);
// Sends one command and reads its reply, whatever the status.
nlohmann::json ask(zendri_amp_instance* instance, const nlohmann::json& request);
std::string async_reply(zendri_amp_instance* instance);  // empty while none is ready
std::vector<std::uint8_t> state(zendri_amp_instance* instance);
zendri_amp_readback readback(zendri_amp_instance* instance);
// A correctly framed device state of a newer schema (3), which this version
// keeps byte for byte and treats as read-only.
std::vector<std::uint8_t> newer_state();
// Voluntary context switches of the service thread so far (-1 when not found).
long service_thread_wakes();
zendri_amp_event event(std::uint32_t id, float value, std::uint32_t frame = 0, std::uint32_t source = 0,
                       std::uint32_t phase = 0, std::uint64_t gesture = 0);

}  // namespace zendri::amp::native::test
