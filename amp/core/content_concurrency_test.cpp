// The capture library scans on the worker thread while control threads
// reconfigure and query it; a preset session reads its slot while the audio
// thread plays and the worker prepares. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "amp/core/content_test_support.h"
#include "amp/core/library.h"
#include "amp/core/prepare_hook.h"
#include "amp/core/preset_session.h"
#include "amp/core/asset_test_support.h"
#include "tests/support/scoped_threads.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;

TEST(ContentThreads, QueriesAndEditsWhileTheWorkerScans) {
  ts::TempDir dir;
  const ct::SmallContent& content = ct::small_content();
  for (std::size_t i = 0; i < content.models.size(); ++i) ts::write_bytes(dir / ("m" + std::to_string(i) + ".nam"), content.models[i]);
  for (std::size_t i = 0; i < 2; ++i) ts::write_bytes(dir / ("c" + std::to_string(i) + ".wav"), content.irs[i]);
  LibraryConfig config;
  config.roots = {dir.path()};
  const std::string favorite = library_identity(LibraryKind::model, sha256(content.models[0]));

  Library library;
  zendri::test::ScopedThreads threads;
  threads.start([&](const zendri::test::ScopedThreads& t) {
    while (!t.stopping()) {
      if (library.worker_poll() == 0) std::this_thread::yield();
    }
  });
  threads.start([&](const zendri::test::ScopedThreads& t) {
    while (!t.stopping()) {
      const LibraryPage page = library.query({}, 0, 16, 0);
      try {
        if (!page.entries.empty()) library.step({}, page.entries[0].id, 1, page.generation);
      } catch (const std::invalid_argument&) {
        // a newer generation was published meanwhile
      }
      library.gain_control("none", Digest{});
      library.progress();
    }
  });
  for (int round = 0; round < 60; ++round) {
    if (round % 3 == 0) library.configure(config);
    if (round % 3 == 1) library.refresh();
    if (round % 7 == 0) library.cancel();
    library.favorite(favorite, round % 2 == 0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  library.configure(config);
  while (library.progress().scanning) std::this_thread::yield();
  threads.stop_and_join();
  EXPECT_EQ(library.progress().entries, 6u);
}

TEST(ContentThreads, SessionReadsItsSlotWhileAudioPlays) {
  ts::TempDir dir;
  ts::write_bytes(dir / "a.nam", ct::small_content().models[0]);
  StateDocument document;
  document.state = new_instance(InstanceId{1}, 1);
  document.state.model = ts::reference_to(ts::read_bytes(dir / "a.nam"), 2, "a.nam", true);
  document.state.values[10] = 0.0f;
  const AssetRoots roots{{}, dir.path()};

  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  PresetSession session(runtime, 0);
  zendri::test::ScopedThreads threads;
  threads.start([&](const zendri::test::ScopedThreads& t) {
    while (!t.stopping()) {
      runtime.worker_poll();
      std::this_thread::yield();
    }
  });
  threads.start([&](const zendri::test::ScopedThreads& t) {
    std::vector<float> in(256), out(256);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * static_cast<float>(std::sin(0.01 * i));
    while (!t.stopping()) {
      RuntimeBlock block;
      block.input = in;
      block.output = out;
      runtime.process({&block, 1}, 128, true);
    }
  });
  session.open(document, roots, RestorePolicy::strict);
  // A read that meets the audio thread mid-publication is refused with a
  // request to retry; a host retries it, and so does this test. Each edit
  // waits for the one before; sanitizer builds on a busy machine prepare
  // slowly.
  int edits = 0, retries = 0;
  PresetSession::Status status{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (edits < 6 && std::chrono::steady_clock::now() < deadline) {
    status = session.status();
    if (status.pending == 0 && status.has_state) {
      document.state.values[1] = -static_cast<float>(edits + 1);
      try {
        session.edit(document, roots, "Output");
        ++edits;
      } catch (const std::runtime_error& e) {
        ASSERT_STREQ(e.what(), "No coherent applied state available; retry after audio acknowledgement");
        ++retries;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last edit applied, then the threads stop: the reads below see still state.
  while (session.status().pending != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  threads.stop_and_join();
  status = session.status();
  ASSERT_EQ(edits, 6) << "retries " << retries << ", pending " << status.pending << ", applied " << status.applied
                      << ", error '" << status.error << "'";
  EXPECT_EQ(status.pending, 0u) << status.error;
  EXPECT_EQ(status.undo, 6u);
  EXPECT_EQ(session.snapshot().state.values[1], -6.0f);
}

// Holds the audio thread inside the block that hands a sound over, as a
// preempted thread is held, until the test lets it go.
struct HandoverGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;

  static HandoverGate*& current() {
    static HandoverGate* gate = nullptr;
    return gate;
  }
  static void hold() {
    HandoverGate& g = *current();
    std::unique_lock lock(g.mutex);
    g.held = true;
    g.changed.notify_all();
    g.changed.wait(lock, [&] { return g.released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(5), [&] { return held; });
  }
  HandoverGate() {
    current() = this;
    set_handover_hook(&HandoverGate::hold);
  }
  ~HandoverGate() {
    set_handover_hook(nullptr);
    release();
    current() = nullptr;
  }
};

// The block that hands a new sound over has published it as applied before
// it publishes its live values; a save or an editor read that meets an audio
// thread preempted there answers the new document, not "retry".
TEST(ContentThreads, ReadsInsideTheHandOverBlockAnswerTheNewDocument) {
  ts::TempDir dir;
  const ct::SmallContent& content = ct::small_content();
  for (int i = 0; i < 2; ++i) ts::write_bytes(dir / (std::to_string(i) + ".nam"), content.models[i]);
  auto document = [&](int model, float output) {
    StateDocument d;
    d.state = new_instance(InstanceId{1}, 1);
    const std::string path = std::to_string(model) + ".nam";
    d.state.model = ts::reference_to(ts::read_bytes(dir / path), 2, path, true);
    d.state.values[10] = 0.0f;
    d.state.values[1] = output;
    return d;
  };
  const AssetRoots roots{{}, dir.path()};
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  PresetSession session(runtime, 0);
  std::vector<float> in(1024, 0.0f), out(1024);
  auto play = [&] {
    RuntimeBlock block;
    block.input = in;
    block.output = out;
    return runtime.process({&block, 1}, 512, true);
  };
  ASSERT_NE(session.open(document(0, -1.0f), roots, RestorePolicy::strict), 0u);
  // The worker prepares in the call; the hand-over needs a few blocks.
  AppliedState applied{};
  for (int i = 0; i < 100 && !(runtime.read_applied(0, applied) && applied.settled != 0 && !applied.fading); ++i) {
    runtime.worker_poll();
    play();
  }
  ASSERT_TRUE(session.status().has_state) << "settled " << applied.settled << ", error " << session.status().error;
  const StateDocument next = document(1, -7.0f);
  const std::uint64_t edit = session.edit(next, roots, "Other model");
  ASSERT_NE(edit, 0u);
  ASSERT_EQ(runtime.worker_poll(), 2u) << "the new sound was not prepared";

  HandoverGate gate;
  zendri::test::ScopedThreads threads([&] { gate.release(); });
  RuntimeResult played{};
  threads.start([&] { played = play(); });
  ASSERT_TRUE(gate.wait_held()) << "the audio thread never reached the hand-over block";

  ASSERT_TRUE(runtime.read_applied(0, applied));
  EXPECT_EQ(applied.applied, edit);
  EXPECT_TRUE(applied.fading);
  StateDocument read;
  if (runtime.read_state(0, read))
    EXPECT_EQ(read, next) << "output " << read.state.values[1] << ", model " << read.state.model.path;
  else
    ADD_FAILURE() << "read_state refused inside the hand-over block";
  std::string refused;
  try {
    const StateDocument snapshot = session.snapshot();
    EXPECT_EQ(snapshot, next) << "output " << snapshot.state.values[1];
  } catch (const std::exception& e) {
    refused = e.what();
  }
  EXPECT_EQ(refused, "");
  const PresetSession::Status status = session.status();
  EXPECT_TRUE(status.has_state);
  EXPECT_EQ(status.applied, edit);
  EXPECT_EQ(status.pending, 0u) << status.error;

  gate.release();
  threads.stop_and_join();
  EXPECT_EQ(played, (RuntimeResult{0, 0, 0}));
  ASSERT_TRUE(runtime.read_state(0, read));
  EXPECT_EQ(read, next);
}

}  // namespace
}  // namespace zendri::amp
