// The instance-free entries of the table and its getter, and what every
// entry answers when memory runs out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "amp/native/native_test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/wait_until.h"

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

// The table's entries in its order, and how each is swept when memory runs
// out: at its first allocation only, or (those that carry values or
// commands) at each of its allocations in turn. A command's sweep is long,
// an instance made and restored (and on an active one built and started) at
// every allocation, so it is shared out among `strides` ctest entries, each
// taking every strides-th allocation: each step starts from an instance of
// its own, so no step depends on the ones before it. The other entries are
// swept together, one ctest entry for each kind of instance.
struct EntrySweep {
  const char* name;
  bool every_allocation = false;
  std::size_t strides = 1;
};
constexpr std::array kEntrySweeps{
    EntrySweep{"parameter"},          EntrySweep{"to_plain"},       EntrySweep{"to_normalized"},
    EntrySweep{"latency_samples"},    EntrySweep{"inspect_state", true},
    EntrySweep{"create"},             EntrySweep{"destroy"},        EntrySweep{"activate"},
    EntrySweep{"deactivate"},         EntrySweep{"start", true},    EntrySweep{"stop", true},
    EntrySweep{"reset", true},        EntrySweep{"flush", true},    EntrySweep{"process", true},
    EntrySweep{"readback", true},     EntrySweep{"get_state", true}, EntrySweep{"set_state"},
    EntrySweep{"command", true, 8},   EntrySweep{"reply", true},    EntrySweep{"duplicate"},
    EntrySweep{"pump"},               EntrySweep{"async_command", true},
    EntrySweep{"async_reply", true},  EntrySweep{"enqueue", true},
};
// An entry added to the table without a row here fails to build.
static_assert(kEntrySweeps.size() == (sizeof(zendri_amp_api) - offsetof(zendri_amp_api, parameter)) / sizeof(void*));

constexpr std::size_t kOthers = kEntrySweeps.size();

struct ExhaustedEntry {
  bool active;
  std::size_t entry;   // in kEntrySweeps, or kOthers: every entry swept in one stride
  std::size_t stride;  // the first allocation a shared entry fails
};

std::string entry_name(const ExhaustedEntry& e) {
  if (e.entry == kOthers) return e.active ? "other_entries_active" : "other_entries_restored";
  const EntrySweep& entry = kEntrySweeps[e.entry];
  return std::string(entry.name) + (e.active ? "_active_" : "_restored_") + std::to_string(e.stride + 1) + "_of_" +
         std::to_string(entry.strides);
}

void PrintTo(const ExhaustedEntry& e, std::ostream* os) { *os << entry_name(e); }

std::vector<ExhaustedEntry> exhausted_entries() {
  std::vector<ExhaustedEntry> all;
  for (const bool active : {false, true}) {
    all.push_back({active, kOthers, 0});
    for (std::size_t e = 0; e < kEntrySweeps.size(); ++e) {
      if (kEntrySweeps[e].strides == 1) continue;
      for (std::size_t stride = 0; stride < kEntrySweeps[e].strides; ++stride) all.push_back({active, e, stride});
    }
  }
  return all;
}

// Memory runs out on an instance restored and never activated (whose state
// the entries change in place) and on an active one: every entry answers a
// status, and none lets the failure cross into the host, which could not
// catch it. Each entry meets it at its first allocation; those that carry
// values or commands meet it at each of theirs in turn (a command's
// documents among them, which the JSON library allocates to release).
class EveryEntryAnswersExhaustedMemory : public ::testing::TestWithParam<ExhaustedEntry> {};

TEST_P(EveryEntryAnswersExhaustedMemory, WithAStatus) {
  const zendri_amp_api& a = api();
  std::vector<std::uint8_t> saved;
  {
    Handle source;
    ASSERT_EQ(activate(source), 0u);
    saved = state(source);
    ASSERT_FALSE(saved.empty());
  }
  const auto saved_size = static_cast<std::uint32_t>(saved.size());
  const std::string command = R"({"op":"factory.list"})";
  const auto command_size = static_cast<std::uint32_t>(command.size());
  const zendri_amp_config setup = config(48000, 64);
  std::vector<float> in(64, 0.25f), out_left(64), out_right(64);
  const zendri_amp_event drive = event(0x1001, 6.0f, 0, 3);
  zendri_amp_audio audio{};
  audio.size = sizeof audio;
  audio.frames = 64;
  audio.channels = 2;
  audio.input[0] = audio.input[1] = in.data();
  audio.output[0] = out_left.data();
  audio.output[1] = out_right.data();
  audio.events = &drive;
  audio.event_count = 1;
  std::vector<char> text(1 << 16);
  std::vector<std::uint8_t> bytes(saved.size() + (1 << 16));
  zendri_amp_instance* spare = nullptr;  // made by an entry, released after it

  struct Entry {
    const char* name;
    std::function<std::uint32_t(zendri_amp_instance* instance, zendri_amp_instance* other)> call;
  };
  // In kEntrySweeps' order.
  const std::array<Entry, kEntrySweeps.size()> calls{{
      {"parameter", [&](auto, auto) { zendri_amp_parameter p{}; p.size = sizeof p; return a.parameter(0, &p); }},
      {"to_plain", [&](auto, auto) { float f = 0; return a.to_plain(0x1001, 0.5f, &f); }},
      {"to_normalized", [&](auto, auto) { float f = 0; return a.to_normalized(0x1001, 3.0f, &f); }},
      {"latency_samples", [&](auto, auto) { std::uint32_t n = 0; return a.latency_samples(48000, &n); }},
      {"inspect_state", [&](auto, auto) {
        zendri_amp_readback r{};
        r.size = sizeof r;
        return a.inspect_state(saved.data(), saved_size, &r);
      }},
      {"create", [&](auto, auto) { return a.create(&spare); }},
      {"destroy", [&](auto, auto) {
        zendri_amp_instance* made = nullptr;
        if (const std::uint32_t status = a.create(&made); status != 0) return status;
        const std::uint32_t status = a.destroy(made);
        if (status != 0) spare = made;
        return status;
      }},
      {"activate", [&](auto instance, auto) { return a.activate(instance, &setup); }},
      {"deactivate", [&](auto instance, auto) { return a.deactivate(instance); }},
      {"start", [&](auto instance, auto) { return a.start(instance); }},
      {"stop", [&](auto instance, auto) { return a.stop(instance); }},
      {"reset", [&](auto instance, auto) { return a.reset(instance); }},
      {"flush", [&](auto instance, auto) { return a.flush(instance, &drive, 1); }},
      {"process", [&](auto instance, auto) { return a.process(instance, &audio); }},
      {"readback", [&](auto instance, auto) {
        zendri_amp_readback r{};
        r.size = sizeof r;
        return a.readback(instance, &r);
      }},
      {"get_state", [&](auto instance, auto) {
        std::uint32_t size = 0;
        return a.get_state(instance, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &size);
      }},
      {"set_state", [&](auto instance, auto) { return a.set_state(instance, saved.data(), saved_size); }},
      {"command", [&](auto instance, auto) { return a.command(instance, command.data(), command_size); }},
      {"reply", [&](auto instance, auto) {
        std::uint32_t length = 0;
        return a.reply(instance, text.data(), static_cast<std::uint32_t>(text.size()), &length);
      }},
      {"duplicate", [&](auto instance, auto other) { return a.duplicate(other, instance); }},
      {"pump", [&](auto instance, auto) { return a.pump(instance); }},
      {"async_command", [&](auto instance, auto) { return a.async_command(instance, command.data(), command_size); }},
      {"async_reply", [&](auto instance, auto) {
        std::uint32_t length = 0;
        return a.async_reply(instance, text.data(), static_cast<std::uint32_t>(text.size()), &length);
      }},
      {"enqueue", [&](auto instance, auto) { return a.enqueue(instance, &drive, 1); }},
  }};

  for (std::size_t e = 0; e < kEntrySweeps.size(); ++e) ASSERT_STREQ(calls[e].name, kEntrySweeps[e].name);

  const ExhaustedEntry& sweep = GetParam();
  for (std::size_t e = 0; e < kEntrySweeps.size(); ++e) {
    const EntrySweep& entry = kEntrySweeps[e];
    if (sweep.entry == kOthers ? entry.strides != 1 : e != sweep.entry) continue;
    bool met = true;
    for (std::size_t skip = sweep.stride; met; skip += entry.strides) {
      Handle instance, other;
      ASSERT_EQ(a.set_state(instance, saved.data(), saved_size), 0u);
      if (sweep.active) {
        ASSERT_EQ(a.activate(instance, &setup), 0u);
        a.start(instance);
      }
      try {
        zendri::test::AllocFailure failure(skip);
        calls[e].call(instance, other);
        met = failure.fired() && entry.every_allocation;
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << entry.name << (sweep.active ? " (active)" : " (restored)")
                      << " let std::bad_alloc out at allocation " << skip;
        met = false;
      }
      if (spare) {
        a.destroy(spare);
        spare = nullptr;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AmpApi, EveryEntryAnswersExhaustedMemory, ::testing::ValuesIn(exhausted_entries()),
                         [](const ::testing::TestParamInfo<ExhaustedEntry>& info) { return entry_name(info.param); });

// Memory that runs out stays out (every later allocation fails too) while a
// command runs on a playing or a never-activated instance: the command
// answers exhausted, nothing it built is ended by the JSON library (which
// allocates to end a tree), and the instance plays on and answers. Run in a
// child, whose last words name the step at which it ended.
char g_commanding[256] = "";

// The commands whose replies or requests the command layer builds itself,
// and those that list or choose factory sounds.
constexpr std::array kLastingCommands{
    R"({"op":"factory.list"})",
    R"({"op":"factory.select","id":"factory.clean"})",
    R"({"op":"parameter.set","id":4097,"value":6})",
    R"({"op":"parameter.gesture","id":4097,"value":6,"kind":1,"gesture":7})",
    R"({"op":"device.overview"})",
    R"({"op":"device.inspect"})",
    R"({"op":"device.inspect","ticket":1})",
    R"({"op":"device.configure","channel":1})",
    R"({"op":"reset"})",
    R"({"op":"library.worker"})",
    R"({"op":"library.status"})",
    R"({"op":"library.gains"})",
    R"({"op":"library.list","kind":"model","limit":4})",
    R"({"op":"preset.list"})",
    R"({"op":"preset.inspect"})",
    R"({"op":"preset.cancel"})",
    // Saves the library's settings, the factory catalogue among them.
    R"({"op":"library.favorite","id":"model:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","enabled":true})",
};

// The first command on a never-activated instance also reads the factory
// sounds, which the process keeps once read: each step of its sweep reads
// them again up to the allocation that fails, so its sweep costs far more
// than all the others together. It is shared out among kBankStrides ctest
// entries, each taking every kBankStrides-th allocation: a read that fails
// keeps nothing, so each step reads them afresh as in one sweep, and each
// entry ends at its first step past the read, as one sweep ends.
constexpr std::size_t kBankStrides = 6;
// Past every allocation a command makes: the command runs with memory to spare.
constexpr std::size_t kNever = std::numeric_limits<std::uint32_t>::max();

void name_the_step_at_the_end() {
  std::set_terminate([] {
    std::fputs("ended at ", stderr);
    std::fputs(g_commanding, stderr);
    std::fputs("\n", stderr);
    std::abort();
  });
}

// Sweeps one command from allocation `first`, every `stride`-th, on an
// instance of its own (made active first, or never activated until the
// sweep ends), then plays it. Ends the child at the first fault.
void sweep_lasting(bool active, const std::string& command, std::size_t first, std::size_t stride) {
  const zendri_amp_api& a = api();
  std::vector<float> in(64, 0.25f), out_left(64), out_right(64);
  zendri_amp_audio audio{};
  audio.size = sizeof audio;
  audio.frames = 64;
  audio.channels = 2;
  audio.input[0] = audio.input[1] = in.data();
  audio.output[0] = out_left.data();
  audio.output[1] = out_right.data();
  const auto fail = [](const char* what, std::uint32_t status) {
    std::fprintf(stderr, "%s: %s answered %u\n", g_commanding, what, status);
    std::exit(2);
  };
  Handle instance;
  if (active) {
    if (const std::uint32_t status = activate(instance); status != 0) fail("activate", status);
    if (!zendri::test::wait_until([&] { return a.start(instance) == 0; })) fail("start", a.start(instance));
  }
  bool met = true;
  for (std::size_t skip = first; met; skip += stride) {
    std::snprintf(g_commanding, sizeof g_commanding, "%s from allocation %zu", command.c_str(), skip);
    std::uint32_t status = 0;
    {
      zendri::test::AllocFailure failure(skip, zendri::test::AllocFailure::Lasting::FromThenOn);
      status = a.command(instance, command.data(), static_cast<std::uint32_t>(command.size()));
      met = failure.fired();
    }
    // With memory to spare at last, a command may still be refused (a
    // choice made earlier is pending, a reset waits for one); one that
    // met the failure answers it as such, on an instance never activated
    // too, whose runtime and factory sounds the command makes first.
    if (met ? status != ZENDRI_AMP_EXHAUSTED : status == ZENDRI_AMP_EXHAUSTED) {
      std::fprintf(stderr, "%s: answered %u, %s\n", g_commanding, status, reply(instance).c_str());
      std::exit(2);
    }
    if (active) {
      if (const std::uint32_t played = a.process(instance, &audio); played != 0) fail("a block", played);
    }
    zendri_amp_readback r{};
    r.size = sizeof r;
    if (const std::uint32_t read = a.readback(instance, &r); read != 0) fail("readback", read);
  }
  if (!active) {
    if (const std::uint32_t status = activate(instance); status != 0) fail("activate after", status);
    if (!zendri::test::wait_until([&] { return a.start(instance) == 0; })) fail("start after", a.start(instance));
  }
  float loudest = 0.0f;
  for (int block = 0; block < 64; ++block) {
    if (const std::uint32_t played = a.process(instance, &audio); played != 0) fail("a block after", played);
    for (const float v : out_left) loudest = std::max(loudest, std::abs(v));
  }
  if (!(loudest > 0.0f)) fail("the blocks after (silent)", 0);
}

class LastingExhaustionInTheFirstCommand : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LastingExhaustionInTheFirstCommand, ReadsTheFactorySoundsAndLeavesTheInstancePlaying) {
  const std::size_t first = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, whatever threads run here
  EXPECT_EXIT(
      {
        name_the_step_at_the_end();
        sweep_lasting(false, kLastingCommands[0], first, kBankStrides);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(AmpApi, LastingExhaustionInTheFirstCommand, ::testing::Range<std::size_t>(0, kBankStrides),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::to_string(info.param + 1) + "_of_" + std::to_string(kBankStrides);
                         });

TEST(AmpApi, LastingExhaustionInACommandLeavesTheInstancePlaying) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, whatever threads run here
  EXPECT_EXIT(
      {
        name_the_step_at_the_end();
        // The first command's own sweep is the entries above; here it runs
        // with memory to spare, leaving the process as its sweep leaves it:
        // the factory sounds read and kept, an instance played and gone.
        sweep_lasting(false, kLastingCommands[0], kNever, 1);
        for (const bool active : {false, true}) {
          for (const std::string command : kLastingCommands) {
            if (!active && command == kLastingCommands[0]) continue;
            sweep_lasting(active, command, 0, 1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zendri::amp::native::test
