// The capture library scans on the worker thread while control threads
// reconfigure and query it; a preset session reads its slot while the audio
// thread plays and the worker prepares. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "amp/core/content_test_support.h"
#include "amp/core/library.h"
#include "amp/core/preset_session.h"
#include "amp/core/asset_test_support.h"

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
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      if (library.worker_poll() == 0) std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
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
  done = true;
  worker.join();
  reader.join();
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
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      runtime.worker_poll();
      std::this_thread::yield();
    }
  });
  std::thread audio([&] {
    std::vector<float> in(256), out(256);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.2f * static_cast<float>(std::sin(0.01 * i));
    while (!done.load()) {
      RuntimeBlock block;
      block.input = in;
      block.output = out;
      runtime.process({&block, 1}, 128, true);
    }
  });
  session.open(document, roots, RestorePolicy::strict);
  // Each edit waits for the one before; sanitizer builds prepare slowly.
  int edits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const PresetSession::Status status = session.status();
    if (status.pending == 0 && status.has_state) {
      if (edits == 6) break;
      document.state.values[1] = -static_cast<float>(++edits);
      session.edit(document, roots, "Output");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  worker.join();
  audio.join();
  EXPECT_EQ(edits, 6);
  const PresetSession::Status status = session.status();
  EXPECT_EQ(status.pending, 0u);
  EXPECT_EQ(status.undo, 6u);
  EXPECT_EQ(session.snapshot().state.values[1], -6.0f);
}

}  // namespace
}  // namespace zendri::amp
