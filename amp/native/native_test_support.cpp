/*
 * Reaches the native library through its C function table, so tests use the same entry points as a
 * host. getter() loads the library once and api() fetches the table once; Handle and the other
 * helpers go through api(). Replies and states are read in two calls, the first with a null buffer
 * to learn the size.
 */
#include "amp/native/native_test_support.h"

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zendri::amp::native::test {

zendri_amp_get_api_fn getter() {
  // Initialised once, on the first call; if the lambda throws, the next call tries again.
  static const zendri_amp_get_api_fn fn = [] {
    // Never the user's own amp settings: a folder that does not exist unless
    // a test chooses its own.
    // The library writes its settings there: the folder goes with the
    // process, unless the environment named one of its own.
    static const std::string user = (std::filesystem::temp_directory_path() /
                                     ("zendri-amp-test-user-" + std::to_string(::getpid()))).string();
    // This has to come before dlopen(), so that code in the library finds the variable already
    // set.
    if (std::getenv("ZENDRI_AMP_USER_DATA_DIR") == nullptr) {
      setenv("ZENDRI_AMP_USER_DATA_DIR", user.c_str(), 1);
      // user is static, so the lambda needs no capture. It was constructed before this
      // registration, so it is destroyed only after the handler has run.
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(user, ignored);
      });
    }
    void* library = dlopen(ZENDRI_AMP_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto found = reinterpret_cast<zendri_amp_get_api_fn>(dlsym(library, "zendri_amp_get_api"));
    if (found == nullptr) throw std::runtime_error("zendri_amp_get_api missing");
    return found;
  }();
  return fn;
}

const zendri_amp_api& api() {
  static const zendri_amp_api table = [] {
    zendri_amp_api t{};
    if (getter()(1, sizeof t, &t) != 0) throw std::runtime_error("table refused");
    return t;
  }();
  return table;
}

Handle::Handle() {
  if (api().create(&instance_) != 0) throw std::runtime_error("create failed");
}

// A destructor should not throw, so a failed destroy is reported as a test failure instead.
Handle::~Handle() {
  api().stop(instance_);
  api().deactivate(instance_);
  EXPECT_EQ(api().destroy(instance_), 0u);
}

zendri_amp_config config(std::uint32_t rate, std::uint32_t max_frames, std::uint32_t channels) {
  return {sizeof(zendri_amp_config), rate, max_frames, channels};
}

std::uint32_t activate(zendri_amp_instance* instance, std::uint32_t rate, std::uint32_t channels) {
  const zendri_amp_config c = config(rate, 512, channels);
  return api().activate(instance, &c);
}

nlohmann::json ask(zendri_amp_instance* instance, const nlohmann::json& request) {
  const std::string text = request.dump();
  api().command(instance, text.data(), static_cast<std::uint32_t>(text.size()));
  // A reply that could not be read comes back as an empty string, which makes parse() throw.
  return nlohmann::json::parse(reply(instance));
}

std::string reply(zendri_amp_instance* instance) {
  std::uint32_t length = 0;
  api().reply(instance, nullptr, 0, &length);
  std::string text(length, '\0');
  if (api().reply(instance, text.data(), length, &length) != 0) return {};
  // The reported length includes the closing zero byte, which the string must not keep.
  text.resize(length - 1);
  return text;
}

std::string async_reply(zendri_amp_instance* instance) {
  std::uint32_t length = 0;
  // The size query is expected to answer 5, with the needed length filled in; any other status
  // means there is nothing to read.
  if (api().async_reply(instance, nullptr, 0, &length) != 5) return {};
  std::string text(length, '\0');
  if (api().async_reply(instance, text.data(), length, &length) != 0) return {};
  text.resize(length - 1);
  return text;
}

std::vector<std::uint8_t> state(zendri_amp_instance* instance) {
  std::uint32_t size = 0;
  if (api().get_state(instance, nullptr, 0, &size) != 5) return {};
  std::vector<std::uint8_t> bytes(size);
  if (api().get_state(instance, bytes.data(), size, &size) != 0) return {};
  return bytes;
}

zendri_amp_readback readback(zendri_amp_instance* instance) {
  zendri_amp_readback r{};
  r.size = sizeof r;
  // Busy while a block publishes, which idle blocks of the service thread
  // may do many times in a row on a loaded machine: a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    if (api().readback(instance, &r) == 0) return r;
    // The first 1000 attempts retry at once, since the busy state is usually short; later ones
    // sleep 200 microseconds to leave the processor to the service thread.
    if (attempt >= 1000) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  throw std::runtime_error("readback stayed busy");
}

// Layout: 8 bytes of magic, the schema 3, the body length, the body, then a SHA-256 over
// everything before it. With the 28-byte body that is 8 + 4 + 4 + 28 + 32 = 76 bytes.
std::vector<std::uint8_t> newer_state() {
  const auto u32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Lowest byte first: 3 is written as 3, 0, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  std::vector<std::uint8_t> bytes = {'Z', 'A', 'M', 'P', 'S', 'T', 0, 1};
  const std::string body = "a state from a later version";
  u32(bytes, 3);
  u32(bytes, static_cast<std::uint32_t>(body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  bytes.insert(bytes.end(), digest, digest + sizeof digest);
  return bytes;
}

long service_thread_wakes() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    bool ours = false;
    while (std::getline(status, line)) {
      if (line == "Name:\tzendri-amp") ours = true;
      // The match must be at the start of the line, or "nonvoluntary_ctxt_switches:" would pass as
      // well. The prefix is 24 characters long, and stol() skips the tab after it.
      if (ours && line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return -1;
}

zendri_amp_event event(std::uint32_t id, float value, std::uint32_t frame, std::uint32_t source, std::uint32_t phase,
                       std::uint64_t gesture) {
  // The structure's order differs from the parameters': value comes after frame, source and phase.
  return {id, frame, source, phase, value, 0, gesture};
}

}  // namespace zendri::amp::native::test
