// The instance-free entries of the table and its getter.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "amp/native/native_test_support.h"

namespace zendri::amp::native::test {
namespace {

TEST(AmpApi, GetterCopiesOnlyWhatTheCallerAskedFor) {
  std::vector<std::uint8_t> memory(300, 0xab);
  EXPECT_EQ(getter()(1, 184, memory.data()), 0u);
  zendri_amp_api table{};
  std::memcpy(&table, memory.data(), 184);
  EXPECT_EQ(table.size, 208u);
  EXPECT_EQ(table.major, 1u);
  EXPECT_EQ(table.minor, 1u);
  EXPECT_EQ(table.parameter_count, 19u);
  EXPECT_NE(table.pump, nullptr);
  EXPECT_EQ(memory[184], 0xab);  // no async_command, async_reply, enqueue

  std::fill(memory.begin(), memory.end(), 0xab);
  EXPECT_EQ(getter()(1, 300, memory.data()), 0u);
  EXPECT_NE(memory[207], 0xab);
  EXPECT_EQ(memory[208], 0xab);

  std::fill(memory.begin(), memory.end(), 0xab);
  EXPECT_EQ(getter()(2, 208, memory.data()), 2u);
  EXPECT_EQ(getter()(1, 183, memory.data()), 2u);
  EXPECT_EQ(getter()(1, 208, nullptr), 2u);
  EXPECT_EQ(memory[0], 0xab);
}

TEST(AmpApi, TheLibraryExportsOnlyItsGetter) {
  getter();
  void* library = dlopen(ZENDRI_AMP_NATIVE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlsym(library, "zendri_amp_get_api"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN6zendri3amp6native12content_rootB5cxx11Ev"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN6zendri3amp6native8Instance7processERK16zendri_amp_audio"), nullptr);
  dlclose(library);
}

TEST(AmpApi, ParametersDescribeTheTable) {
  const zendri_amp_api& a = api();
  zendri_amp_parameter p{};
  p.size = 48;
  ASSERT_EQ(a.parameter(2, &p), 0u);
  EXPECT_EQ(p.id, 0x1003u);
  EXPECT_EQ(p.flags, 7u);
  EXPECT_STREQ(p.key, "bypass");
  EXPECT_STREQ(p.unit, "");
  ASSERT_EQ(a.parameter(11, &p), 0u);
  EXPECT_EQ(p.flags, 2u);
  EXPECT_STREQ(p.name, "Input calibration");
  ASSERT_EQ(a.parameter(18, &p), 0u);
  EXPECT_EQ(p.id, 0x6004u);
  EXPECT_EQ(p.flags, 1u);
  EXPECT_EQ(p.maximum, 100.0f);
  EXPECT_STREQ(p.unit, "ms");
  EXPECT_EQ(a.parameter(19, &p), 1u);
  p.size = 47;
  EXPECT_EQ(a.parameter(0, &p), 1u);
  EXPECT_EQ(a.parameter(0, nullptr), 1u);
}

TEST(AmpApi, ConversionsCheckIdsAndValues) {
  const zendri_amp_api& a = api();
  float out = 0;
  for (std::uint32_t id : {0x1004u, 0x4002u, 0x7001u, 0x0001u, 0x1000u, 0x6005u})
    EXPECT_EQ(a.to_plain(id, 0.5f, &out), 1u) << std::hex << id;
  EXPECT_EQ(a.to_plain(0x6004, 0.5f, &out), 0u);
  EXPECT_EQ(out, 50.0f);
  EXPECT_EQ(a.to_plain(0x1003, 0.49f, &out), 0u);
  EXPECT_EQ(out, 0.0f);
  EXPECT_EQ(a.to_plain(0x1003, 0.5f, &out), 0u);
  EXPECT_EQ(out, 1.0f);
  EXPECT_EQ(a.to_plain(0x1001, -0.0f, &out), 0u);
  EXPECT_EQ(out, -24.0f);
  EXPECT_EQ(a.to_plain(0x1001, 1.0000001f, &out), 1u);
  EXPECT_EQ(a.to_plain(0x1001, std::numeric_limits<float>::quiet_NaN(), &out), 1u);
  EXPECT_EQ(a.to_plain(0x1001, 0.5f, nullptr), 1u);
  EXPECT_EQ(a.to_normalized(0x1003, 0.5f, &out), 1u);  // a switch takes 0 or 1 only
  EXPECT_EQ(a.to_normalized(0x2003, 50.0f, &out), 0u);
  EXPECT_EQ(out, 1.0f);
  EXPECT_EQ(a.to_normalized(0x2003, 0.09f, &out), 1u);
  std::uint32_t latency = 0;
  EXPECT_EQ(a.latency_samples(44100, &latency), 0u);
  EXPECT_EQ(latency, 264u);
  EXPECT_EQ(a.latency_samples(96000, &latency), 0u);
  EXPECT_EQ(latency, 394u);
  EXPECT_EQ(a.latency_samples(88200, &latency), 1u);
}

TEST(AmpApi, InspectStateDecodesWithoutAnInstance) {
  const zendri_amp_api& a = api();
  Handle instance;
  zendri_amp_event drive = event(0x1001, 6.0f);
  ASSERT_EQ(a.flush(instance, &drive, 1), 0u);
  const std::vector<std::uint8_t> bytes = state(instance);
  ASSERT_FALSE(bytes.empty());
  zendri_amp_readback r{};
  r.size = 160;
  ASSERT_EQ(a.inspect_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &r), 0u);
  EXPECT_EQ(r.availability, 2u);
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.values[0], 6.0f);

  std::vector<std::uint8_t> damaged = bytes;
  damaged[damaged.size() / 2] ^= 0x5a;
  EXPECT_EQ(a.inspect_state(damaged.data(), static_cast<std::uint32_t>(damaged.size()), &r), 6u);
  EXPECT_EQ(a.inspect_state(bytes.data(), 8388609u, &r), 1u);
  r.size = 159;
  EXPECT_EQ(a.inspect_state(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &r), 1u);
  EXPECT_EQ(a.readback(instance, &r), 2u);
}

}  // namespace
}  // namespace zendri::amp::native::test
