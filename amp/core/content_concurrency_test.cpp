// The capture library scans on the worker thread while control threads
// reconfigure and query it; a preset session reads its slot while the audio
// thread plays and the worker prepares. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "amp/core/content_test_support.h"
#include "amp/core/library.h"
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

}  // namespace
}  // namespace zendri::amp
