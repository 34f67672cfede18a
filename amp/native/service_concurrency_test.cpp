// The service thread against control entries, queued commands and the audio
// path: destroy while it works, queued commands superseded or answered, and
// readers of the runtime while it is replaced. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "amp/native/native_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_threads.h"

namespace zendri::amp::native::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Whether `done` holds within a deadline far beyond any wait of a busy machine.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::string wait_async_reply(zendri_amp_instance* instance) {
  std::string text;
  eventually([&] { return !(text = async_reply(instance)).empty(); });
  return text;
}

// Queues a command where nothing real is in flight: a 3 then only means the
// thread held the queue's lock a moment (taking or answering a command, or
// looking for one), and the caller asks again. Answers the last status.
std::uint32_t queue(zendri_amp_instance* instance, const std::string& text) {
  std::uint32_t status = 0;
  eventually([&] { return (status = api().async_command(instance, text.data(), static_cast<std::uint32_t>(text.size()))) == 0; });
  return status;
}

TEST(AmpService, QueuedCommandsAreAnsweredWithoutTouchingTheReply) {
  const zendri_amp_api& a = api();
  Handle instance;
  const std::string list = R"({"op":"library.list"})", load = R"({"op":"preset.load","path":"/x"})";
  const std::string missing = R"({"error":"File is missing, inaccessible or a symlink"})";
  const auto is_listing = [](const std::string& text) { return json::parse(text, nullptr, false).contains("entries"); };
  EXPECT_EQ(a.async_reply(instance, nullptr, 0, nullptr), 1u);
  std::uint32_t length = 0;
  EXPECT_EQ(a.async_reply(instance, nullptr, 0, &length), 3u);  // nothing asked yet
  // A real command supersedes a waiting query; a query never displaces a real
  // command. A 3 promises that the command was not queued, so the answer that
  // comes is the one in flight; a 0 that the next answer is the new command's.
  ASSERT_EQ(queue(instance, list), 0u);
  const std::uint32_t second = a.async_command(instance, load.data(), static_cast<std::uint32_t>(load.size()));
  ASSERT_TRUE(second == 0u || second == 3u) << second;
  if (second == 3u) {
    // The thread held the lock while it took or answered the listing.
    const std::string listing = wait_async_reply(instance);
    EXPECT_TRUE(is_listing(listing)) << listing;
    ASSERT_EQ(queue(instance, load), 0u);
  }
  EXPECT_EQ(a.pump(instance), 0u);
  const std::string answer = wait_async_reply(instance);
  EXPECT_EQ(answer, missing);
  EXPECT_EQ(wait_async_reply(instance), answer);  // can be read again
  EXPECT_EQ(reply(instance), "{}");               // the synchronous reply is untouched
  ASSERT_EQ(queue(instance, load), 0u);
  const std::uint32_t query = a.async_command(instance, list.data(), static_cast<std::uint32_t>(list.size()));
  ASSERT_TRUE(query == 3u || query == 0u) << query;
  // Refused, the load waiting or running is answered; accepted, the load had
  // been answered already and the listing comes.
  const std::string next = wait_async_reply(instance);
  if (query == 3u)
    EXPECT_EQ(next, missing);
  else
    EXPECT_TRUE(is_listing(next)) << next;

  const std::string array = "[1]", big(65537, ' ');
  EXPECT_EQ(a.async_command(instance, array.data(), 3), 1u);
  EXPECT_EQ(a.async_command(instance, big.data(), 65537), 1u);
  EXPECT_EQ(a.async_command(instance, R"({"op":1})", 8), 1u);
  EXPECT_EQ(a.command(instance, "[]", 2), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Expected a command object"})");
  EXPECT_EQ(a.command(instance, R"({"op":"a","op":"b"})", 19), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Duplicate command key"})");
}

TEST(AmpService, CommandTextsAreBoundedWhileParsed) {
  const zendri_amp_api& a = api();
  Handle instance;
  const auto nested = [](int arrays, const char* inner) {
    return R"({"op":"x","n":)" + std::string(arrays, '[') + inner + std::string(arrays, ']') + "}";
  };
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {nested(31, "1"), "Unknown runtime command"},
      {nested(32, "1"), "Command nesting limit"},
      {nested(32, ""), "Unknown runtime command"},
      {R"({"op":"x","o":{"op":1}})", "Unknown runtime command"},
      {R"({"op":"x","\u006fp":1})", "Duplicate command key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.command(instance, c.text.data(), static_cast<std::uint32_t>(c.text.size())), 6u);
    EXPECT_EQ(reply(instance), std::string(R"({"error":")") + c.error + "\"}") << c.text;
  }
  EXPECT_EQ(a.command(instance, "{}", 0), 6u);
  EXPECT_EQ(reply(instance), R"({"error":"Command limit is 64 KiB"})");
}

TEST(AmpService, DestroyWhileTheServiceThreadWorks) {
  const zendri_amp_api& a = api();
  for (int round = 0; round < 4; ++round) {
    zendri_amp_instance* instance = nullptr;
    ASSERT_EQ(a.create(&instance), 0u);
    ASSERT_EQ(activate(instance), 0u);
    ASSERT_EQ(a.start(instance), 0u);
    std::atomic<bool> done{false};
    std::thread audio([&] {
      std::vector<float> in(256, 0.1f), left(256), right(256);
      zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
      while (!done.load()) {
        a.process(instance, &block);
        zendri_amp_readback r{};
        r.size = 160;
        a.readback(instance, &r);
      }
    });
    const std::string text = R"({"op":"device.overview"})";
    for (int i = 0; i < 20; ++i) {
      const zendri_amp_event edit = {0x3001, 0, 2, 0, static_cast<float>(i % 12), 0, 0};
      a.enqueue(instance, &edit, 1);
      a.async_command(instance, text.data(), static_cast<std::uint32_t>(text.size()));
      std::this_thread::sleep_for(1ms);
    }
    done = true;
    audio.join();
    ASSERT_EQ(a.stop(instance), 0u);
    a.async_command(instance, text.data(), static_cast<std::uint32_t>(text.size()));
    ASSERT_EQ(a.destroy(instance), 0u);  // nothing queued runs afterwards
  }
}

// Commands of two instances on their own threads while one of them plays:
// parameter changes reach the audio thread through its queue, readbacks race
// with publication, and library commands share the library with its scan.
TEST(AmpService, CommandsOfTwoInstancesWhileOnePlays) {
  const zendri_amp_api& a = api();
  zendri::test::TempDir user, library;
  setenv("ZENDRI_AMP_USER_DATA_DIR", user.path().c_str(), 1);
  for (int i = 0; i < 3; ++i) {
    const std::string make = "sox -n -r 48000 -c 1 -b 16 '" + (library / ("ir" + std::to_string(i) + ".wav")).string() +
                             "' synth 0.02 noise 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  Handle playing, other;
  ASSERT_EQ(activate(playing), 0u);
  ASSERT_EQ(a.start(playing), 0u);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> in(256, 0.1f), left(256), right(256);
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
    while (!done.load()) a.process(playing, &block);
  });
  std::thread librarian([&] {
    for (int i = 0; i < 20; ++i) {
      ask(other, {{"op", i % 4 == 0 ? "library.add_root" : "library.refresh"}, {"path", library.path().string()}});
      ask(other, {{"op", "library.list"}, {"kind", "ir"}});
      ask(other, {{"op", "device.overview"}});
    }
  });
  std::uint32_t queued = 0;
  for (int i = 0; i < 60; ++i) {
    const json set = ask(playing, {{"op", "parameter.set"}, {"id", 0x3001}, {"value", i % 12}});
    queued += set.value("queued", false) ? 1 : 0;
    ask(playing, {{"op", "device.inspect"}});
    ask(playing, {{"op", "library.worker"}});
    if (i % 20 == 0) ask(playing, {{"op", "device.configure"}, {"values", {{"reverb_amount", 0.2}}}});
  }
  librarian.join();
  done = true;
  audio.join();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(a.stop(playing), 0u);
}

// A host adds an amp to a project while another one is started with a newly
// chosen sound that waits for its next block: the new instance prepares its
// own sound meanwhile and activates without stalling the host's main thread,
// and the waiting sound still swaps in once the host renders again.
TEST(AmpService, ASecondInstanceActivatesWhileAnotherPlays) {
  const zendri_amp_api& a = api();
  Handle playing;
  ASSERT_EQ(activate(playing), 0u) << reply(playing);
  ASSERT_EQ(a.start(playing), 0u);
  const json presets = ask(playing, {{"op", "factory.list"}})["presets"];
  ASSERT_GE(presets.size(), 2u);
  const json loaded = ask(playing, {{"op", "factory.select"}, {"id", presets[1]["id"]}, {"background", true}});
  ASSERT_FALSE(loaded.contains("error")) << loaded;
  ASSERT_EQ(a.pump(playing), 0u);  // prepared: it waits for the host's next block
  const std::vector<std::uint8_t> saved = state(playing);

  const auto add = [&](bool restored) {
    Handle added;
    if (restored) {  // a project restoring a saved sound on the new track
      ASSERT_EQ(a.set_state(added, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u);
    }
    // A stalled preparation waits for the other instance's audio until it
    // gives up and refuses.
    EXPECT_EQ(activate(added), 0u) << reply(added);
    EXPECT_EQ(a.start(added), 0u);
    const zendri_amp_readback r = readback(added);
    EXPECT_EQ(r.settled, r.requested);
  };
  add(false);
  add(true);
  EXPECT_LT(readback(playing).applied, readback(playing).requested);

  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> in(256), left(256), right(256);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    zendri_amp_audio block{sizeof block, 256, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
    while (!done.load()) {
      a.process(playing, &block);
      std::this_thread::sleep_for(1ms);
    }
  });
  add(false);
  zendri_amp_readback r = readback(playing);
  eventually([&] {
    r = readback(playing);
    return r.settled == r.requested;
  });
  done = true;
  audio.join();
  EXPECT_EQ(r.settled, r.requested);
}

// A background edit that the service thread hands over while a host flushes
// a command event: whichever comes first, the instance keeps answering and
// every receipt reaches the session.
TEST(AmpService, FlushDuringABackgroundEditNeverWedgesTheInstance) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u) << reply(instance);
  const zendri_amp_event flushed = event(0x3001, 2.0f, 0, 2);
  for (int round = 0; round < 40; ++round) {
    const json configured =
        ask(instance, {{"op", "device.configure"}, {"values", {{"bass_db", round % 2 ? 3 : -3}}}, {"background", true}});
    ASSERT_TRUE(configured.contains("ticket")) << configured;
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
    ASSERT_EQ(a.flush(instance, &flushed, 1), 0u);
    ASSERT_FALSE(state(instance).empty()) << round << " " << reply(instance);
    const json inspect = ask(instance, {{"op", "device.inspect"}});
    ASSERT_TRUE(inspect.contains("settled")) << inspect;
    ASSERT_EQ(a.pump(instance), 0u) << reply(instance);
  }
  const std::vector<std::uint8_t> saved = state(instance);
  ASSERT_EQ(a.set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u) << reply(instance);
  EXPECT_EQ(a.deactivate(instance), 0u) << reply(instance);
}

// A host and an editor attack one playing instance from every side at once:
// the audio thread renders and flushes, an editor thread queues edits and
// asks queued commands, the host's main thread saves, restores, stops,
// deactivates and reactivates, and another thread creates and destroys
// instances meanwhile. Every reply answers its own request, and the
// instance answers everything afterwards.
TEST(AmpService, EveryEntryAtOnceAgainstAPlayingInstance) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u) << reply(instance);
  ASSERT_EQ(a.start(instance), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};

  zendri::test::ScopedThreads audio([&] { done = true; });
  audio.start([&] {
    std::vector<float> in(128, 0.1f), left(128), right(128);
    const zendri_amp_event automation = event(0x1001, 1.5f);
    const zendri_amp_event command = event(0x3002, 2.0f, 0, 2);
    for (std::uint32_t n = 0; !done.load(); ++n) {
      zendri_amp_audio block{sizeof block, 128, 0, 2, {in.data(), in.data()}, {left.data(), right.data()}, nullptr};
      if (n % 3 == 0) block.event_count = 1, block.events = &automation;
      const std::uint32_t status = a.process(instance, &block);
      if (status != 0 && status != 3 && status != 6) ++wrong;  // busy, or stopped by the host meanwhile
      if (n % 7 == 0) {
        const std::uint32_t flushed = a.flush(instance, &command, 1);
        if (flushed != 0 && flushed != 3 && flushed != 6) ++wrong;
      }
    }
  });
  zendri::test::ScopedThreads editor([&] { done = true; });
  editor.start([&] {
    // The last one is a host's program change, prepared in the calling thread.
    const std::string ops[] = {R"({"op":"device.inspect"})", R"({"op":"library.worker"})",
                               R"({"op":"device.configure","values":{"treble_db":1},"background":true})",
                               R"({"background":true,"id":"factory.clean","op":"factory.select"})"};
    const char* keys[] = {"settled", "scheduled", "ticket", "ticket"};
    for (int i = 0; !done.load(); ++i) {
      const zendri_amp_event edit = event(0x6001, static_cast<float>(i % 10) / 10.0f, 0, 2);
      a.enqueue(instance, &edit, 1);
      const int k = i % 4;
      if (a.async_command(instance, ops[k].data(), static_cast<std::uint32_t>(ops[k].size())) != 0) continue;
      std::string text;
      for (int w = 0; w < 5000 && (text = async_reply(instance)).empty(); ++w) std::this_thread::sleep_for(100us);
      if (text.empty()) continue;  // the host deactivated meanwhile; the request may wait
      const json answer = json::parse(text);
      if (!answer.contains(keys[k]) && !answer.contains("error")) ++wrong;
    }
  });
  zendri::test::ScopedThreads registry([&] { done = true; });
  registry.start([&] {
    while (!done.load()) {
      zendri_amp_instance* other = nullptr;
      if (a.create(&other) != 0) continue;
      const std::string list = R"({"op":"preset.list"})";
      a.async_command(other, list.data(), static_cast<std::uint32_t>(list.size()));
      if (a.destroy(other) != 0) ++wrong;
    }
  });

  // The host's main thread: one command and its reply at a time, as a host
  // runs them.
#if defined(__SANITIZE_THREAD__)
  // Under the race detector each round's model runs take seconds: fewer
  // rounds still cross every entry with the others many times.
  constexpr int kRounds = 4;
#else
  constexpr int kRounds = 30;
#endif
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::uint8_t> saved = state(instance);
    if (saved.empty()) {
      ADD_FAILURE() << "get_state failed: " << reply(instance);
      break;
    }
    EXPECT_EQ(a.set_state(instance, saved.data(), static_cast<std::uint32_t>(saved.size())), 0u) << reply(instance);
    // Its own answer, or the refusal a reader gets during a hand-over.
    const json inspect = ask(instance, {{"op", "device.inspect"}});
    EXPECT_TRUE(inspect.contains("settled") || inspect.value("error", "").find("retry") != std::string::npos) << inspect;
    if ((round + 1) % std::min(kRounds, 10) == 0) {
      ASSERT_EQ(a.stop(instance), 0u);
      EXPECT_EQ(a.deactivate(instance), 0u) << reply(instance);
      EXPECT_EQ(activate(instance), 0u) << reply(instance);
      // The audio thread's flush or the service thread's idle block may hold
      // the busy flag at this moment: the start takes over from it and is
      // answered at once.
      EXPECT_EQ(a.start(instance), 0u);
    }
  }
  done = true;
  audio.join();
  editor.join();
  registry.join();
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_EQ(a.stop(instance), 0u);
  EXPECT_FALSE(state(instance).empty()) << reply(instance);
  const json after = ask(instance, {{"op", "device.inspect"}});
  EXPECT_TRUE(after.contains("settled")) << after;
  EXPECT_EQ(a.pump(instance), 0u) << reply(instance);
  EXPECT_EQ(a.deactivate(instance), 0u) << reply(instance);
}

// A host that exits while the service thread still prepares a sound: the
// thread is joined while everything it uses still exists. The exiting
// process is this test program itself, run again for this one test.
TEST(AmpService, ExitWhileTheServiceThreadPrepares) {
  if (std::getenv("ZENDRI_AMP_EXIT_CHILD") != nullptr) {
    const zendri_amp_api& a = api();
    zendri_amp_instance* instance = nullptr;
    if (a.create(&instance) != 0 || activate(instance) != 0) std::_Exit(3);
    const json presets = ask(instance, {{"op", "factory.list"}})["presets"];
    for (std::size_t i = 0; i < presets.size(); ++i) {
      const std::string select =
          json{{"op", "factory.select"}, {"id", presets[i]["id"]}, {"background", true}}.dump();
      a.async_command(instance, select.data(), static_cast<std::uint32_t>(select.size()));
    }
    std::exit(0);  // statics are destroyed now, the instance is never destroyed
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 3; ++round) {
    // The child leaves its instance behind on purpose: under the address
    // sanitizer its leak report would be its exit status.
    const std::string run = "ZENDRI_AMP_EXIT_CHILD=1 ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" '" + self +
                            "' --gtest_filter=AmpService.ExitWhileTheServiceThreadPrepares >/dev/null 2>&1";
    EXPECT_EQ(std::system(run.c_str()), 0) << round;
  }
}

TEST(AmpService, ReadersSurviveARuntimeReplacedUnderThem) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance, 48000), 0u);
  std::atomic<bool> done{false};
  zendri::test::ScopedThreads reader([&] { done = true; });
  reader.start([&] {
    zendri_amp_event value = {0x1001, 0, 0, 0, 1.0f, 0, 0};
    while (!done.load()) {
      zendri_amp_readback r{};
      r.size = 160;
      a.readback(instance, &r);
      a.enqueue(instance, &value, 1);
    }
  });
  for (std::uint32_t rate : {96000u, 44100u, 48000u}) {
    ASSERT_EQ(a.deactivate(instance), 0u);
    ASSERT_EQ(activate(instance, rate), 0u) << reply(instance);  // a new rate replaces the runtime
  }
  done = true;
  reader.join();
  EXPECT_EQ(readback(instance).latency_frames, 79u);
}

TEST(AmpService, TheThreadSleepsWhileNothingIsActive) {
  const zendri_amp_api& a = api();
  Handle instance;
  ASSERT_EQ(activate(instance), 0u);
  // The factory catalogue folded into the library at activation is scanned
  // by this thread; it polls only for the instance once the scan is done.
  for (int i = 0; i < 5000 && ask(instance, {{"op", "library.worker"}}).value("scheduled", true); ++i)
    std::this_thread::sleep_for(2ms);
  zendri_amp_event value = event(0x3002, 2.0f, 0, 2);
  ASSERT_EQ(a.enqueue(instance, &value, 1), 0u);
  const long active = service_thread_wakes();
  ASSERT_GE(active, 0);
  // It goes on polling (every 40 ms) while an instance is active, however
  // late a busy machine lets it run.
  EXPECT_TRUE(eventually([&] { return service_thread_wakes() - active >= 3; }));
  ASSERT_EQ(a.deactivate(instance), 0u);
  // Once it has seen nothing active and gone to sleep, it stays asleep: a
  // poll it had already begun counts once at most.
  long idle = service_thread_wakes();
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(100ms);
    const long now = service_thread_wakes();
    return std::exchange(idle, now) == now;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(service_thread_wakes() - idle, 1);
}

}  // namespace
}  // namespace zendri::amp::native::test
