// A host's saved project hands the amp its state bytes through the flat
// table: inspect_state (the controller) and set_state (the processor) take
// any bytes. They must agree on what is a state, and what an instance took
// it must give back as a state both take again.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "amp/core/digest.h"
#include "amp/core/state.h"
#include "amp/native/amp_api.h"
#include "tests/support/temp_dir.h"

namespace {

const zendri_amp_api& api() {
  static const zendri_amp_api table = [] {
    zendri_amp_api t{};
    if (zendri_amp_get_api(1, sizeof t, &t) != ZENDRI_AMP_OK) std::abort();
    return t;
  }();
  return table;
}

zendri_amp_instance* instance() {
  // The instance's user data stays in a folder of this run, removed at exit.
  static const zendri::test::TempDir scratch;
  static zendri_amp_instance* const made = [] {
    setenv("ZENDRI_AMP_USER_DATA_DIR", scratch.path().c_str(), 1);
    zendri_amp_instance* i = nullptr;
    if (api().create(&i) != ZENDRI_AMP_OK) std::abort();
    return i;
  }();
  return made;
}

bool inspected(const std::uint8_t* data, std::size_t size) {
  zendri_amp_readback readback{};
  readback.size = sizeof readback;
  const std::uint32_t status = api().inspect_state(data, static_cast<std::uint32_t>(size), &readback);
  if (status != ZENDRI_AMP_OK && status != ZENDRI_AMP_REFUSED) std::abort();
  return status == ZENDRI_AMP_OK;
}

void check(const std::uint8_t* data, std::size_t size) {
  const bool readable = inspected(data, size);
  const std::uint32_t set = api().set_state(instance(), data, static_cast<std::uint32_t>(size));
  if ((set == ZENDRI_AMP_OK) != readable) std::abort();
  if (set != ZENDRI_AMP_OK) return;
  static std::vector<std::uint8_t> saved(ZENDRI_AMP_MAX_STATE_BYTES);
  std::uint32_t length = 0;
  if (api().get_state(instance(), saved.data(), static_cast<std::uint32_t>(saved.size()), &length) != ZENDRI_AMP_OK ||
      length > saved.size() || !inspected(saved.data(), length) ||
      api().set_state(instance(), saved.data(), length) != ZENDRI_AMP_OK)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > zendri::amp::kMaxCurrentStateBytes + 1) return 0;
  check(data, size);
  // The same bytes with the length field and digest trailer made right, so
  // that the fuzzer reaches the document behind them.
  if (size < 48) return 0;
  std::vector<std::uint8_t> repaired(data, data + size);
  const std::size_t payload = size - 48;
  for (int k = 0; k < 4; ++k) repaired[12 + k] = static_cast<std::uint8_t>(payload >> (8 * k));
  const zendri::amp::Digest digest = zendri::amp::sha256(std::span(repaired).first(size - 32));
  std::memcpy(repaired.data() + size - 32, digest.data(), 32);
  check(repaired.data(), repaired.size());
  return 0;
}
