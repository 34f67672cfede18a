// The library as a format adapter loads it: dlopen, then only the view
// table; and the editor over a real runtime instance through a client that
// forwards to the runtime's own table, as the CLAP adapter does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "amp/editor/view_api.h"
#include "platform/ui/application.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/window.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>

namespace {

using namespace zendri;

struct Library {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
  // keeps the library's symbols out of the global scope.
  void* handle = dlopen(ZENDRI_AMP_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  zendri_amp_get_view_api_fn get =
      handle ? reinterpret_cast<zendri_amp_get_view_api_fn>(dlsym(handle, "zendri_amp_get_view_api")) : nullptr;
};

Library& library() {
  // Loaded on first use and kept for the whole process, as there is no dlclose.
  static Library l;
  return l;
}

// Forwards to the runtime the way the CLAP adapter does.
struct Runtime {
  zendri_amp_api api{};
  zendri_amp_instance* instance = nullptr;
  // Counted before the call is forwarded, so calls that the runtime refuses count too.
  int edits = 0, commands = 0;
  Runtime() {
    api.size = sizeof(api);
    zendri_amp_get_api(1, sizeof(api), &api);
    api.create(&instance);
  }
  // A view made from record() has to be destroyed before this, because its callbacks use the
  // instance.
  ~Runtime() { api.destroy(instance); }
  zendri_amp_view_client record() {
    zendri_amp_view_client c{};
    c.size = sizeof(c);
    c.context = this;
    c.edit = [](void* ctx, std::uint32_t id, float v, std::uint32_t kind, std::uint64_t g) -> std::int32_t {
      auto* r = static_cast<Runtime*>(ctx);
      ++r->edits;
      const zendri_amp_event e{id, 0, 1, kind, v, 0, g};
      return std::int32_t(r->api.enqueue(r->instance, &e, 1));
    };
    c.read = [](void* ctx, zendri_amp_readback* out) -> std::int32_t {
      auto* r = static_cast<Runtime*>(ctx);
      return std::int32_t(r->api.readback(r->instance, out));
    };
    c.command = [](void* ctx, const char* json, std::uint32_t n) -> std::int32_t {
      auto* r = static_cast<Runtime*>(ctx);
      ++r->commands;
      return std::int32_t(r->api.async_command(r->instance, json, n));
    };
    c.reply = [](void* ctx, char* buffer, std::uint32_t capacity, std::uint32_t* length) -> std::int32_t {
      auto* r = static_cast<Runtime*>(ctx);
      return std::int32_t(r->api.async_reply(r->instance, buffer, capacity, length));
    };
    return c;
  }
};

struct AmpEditorViewApi : ::testing::Test {
  static void SetUpTestSuite() {
    // Set before ensureApplication(), because Qt picks its platform when the application is
    // created.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The editor's settings and user sounds go to a folder removed when the
    // test process ends.
    static const zendri::test::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ui::ensureApplication();
    // Applies to the test executable's run loop; the loaded library has one of its own.
    ui::RunLoop::main().useManualClock();
  }
  void SetUp() override {
    // An assertion, so that a failed load ends the test here instead of calling a null pointer
    // below.
    ASSERT_NE(library().get, nullptr) << dlerror();
    ASSERT_EQ(library().get(1, 48, &api), 0);
  }
  zendri_amp_view_api api{};
};

TEST_F(AmpEditorViewApi, TableVersionsAndSizes) {
  zendri_amp_view_api small{};
  EXPECT_EQ(library().get(1, 47, &small), 2);
  EXPECT_EQ(library().get(2, 48, &small), 2);
  EXPECT_EQ(library().get(1, 48, nullptr), 2);
  EXPECT_EQ(small.size, 0u) << "nothing written on refusal";
  unsigned char big[64];
  // The pattern shows any byte written past the table.
  std::memset(big, 0xAB, sizeof big);
  EXPECT_EQ(library().get(1, 64, reinterpret_cast<zendri_amp_view_api*>(big)), 0);
  EXPECT_EQ(reinterpret_cast<zendri_amp_view_api*>(big)->size, 48u);
  EXPECT_EQ(big[48], 0xAB) << "exactly 48 bytes written";
  EXPECT_EQ(api.version, 1u);
}

TEST_F(AmpEditorViewApi, CreateChecksTheClientAndTheThread) {
  Runtime rt;
  zendri_amp_view_client c = rt.record();
  // A marker that is only compared, never dereferenced.
  void* view = reinterpret_cast<void*>(0x1);
  zendri_amp_view_client noReply = c;
  noReply.reply = nullptr;
  EXPECT_EQ(api.create(&noReply, &view), 1);
  zendri_amp_view_client shortRecord = c;
  // 40 is the offset of reply, so such a record ends just before the last callback.
  shortRecord.size = 40;
  EXPECT_EQ(api.create(&shortRecord, &view), 1);
  EXPECT_EQ(api.create(nullptr, &view), 1);
  EXPECT_EQ(api.create(&c, nullptr), 1);
  EXPECT_EQ(view, reinterpret_cast<void*>(0x1)) << "out-pointer untouched on refusal";
  int worker = -1;
  // Joined before the result is read, so the two threads do not race on worker.
  std::thread([&] { worker = api.create(&c, &view); }).join();
  EXPECT_EQ(worker, 1);

  zendri_amp_view_client nullContext = c;
  nullContext.context = nullptr;  // never examined by the editor itself
  // Runtime's own read would dereference the null context, so this one ignores it.
  nullContext.read = [](void*, zendri_amp_readback*) -> std::int32_t { return 3; };
  void* v2 = nullptr;
  ASSERT_EQ(api.create(&nullContext, &v2), 0);
  EXPECT_EQ(api.show(v2, 0), 0) << "hiding a view that never started is harmless";
  EXPECT_EQ(api.destroy(v2), 0);
}

TEST_F(AmpEditorViewApi, LifecycleOverARealRuntime) {
  Runtime rt;
  zendri_amp_config config{sizeof(zendri_amp_config), 48000, 512, 2};
  ASSERT_EQ(rt.api.activate(rt.instance, &config), 0u);
  const zendri_amp_view_client c = rt.record();
  void* view = nullptr;
  ASSERT_EQ(api.create(&c, &view), 0);
  ASSERT_NE(view, nullptr);

  ui::Window window({840, 520}, "Amp");
  // A plain view stands in for the host's parent.
  window.setContentView(std::make_unique<ui::View>(ui::Rect{0, 0, 840, 520}));
  // The refusal leaves the view with its handle, so the next attach still succeeds.
  EXPECT_EQ(api.attach(view, nullptr), 1);
  ASSERT_EQ(api.attach(view, window.contentView()), 0);
  // One below the smallest width and one above the greatest height are refused; the two calls
  // after them use the inclusive corners.
  EXPECT_EQ(api.resize(view, 839, 520), 1);
  EXPECT_EQ(api.resize(view, 840, 1001), 1);
  EXPECT_EQ(api.resize(view, 1600, 1000), 0);
  EXPECT_EQ(api.resize(view, 840, 520), 0);
  // The handle is not a view, so the editor is reached through its parent's subviews.
  auto* v = static_cast<ui::View*>(window.contentView()->subviews().at(0).get());
  EXPECT_EQ(v->frame().size(), (ui::Size{840, 520}));
  window.orderFront();
  EXPECT_EQ(rt.commands, 0) << "attached but not shown: idle";
  ASSERT_EQ(api.show(view, 1), 0);
  // Checked before Qt gets to run, so show() itself must have sent this command.
  EXPECT_EQ(rt.commands, 1) << "the first tick sends the preset list";
  // The library keeps its own run loop on Qt's timers (the real clock): let
  // Qt run while the service thread answers.
  zendri::test::wait_for([&] { return rt.commands > 2; }, 60);
  EXPECT_GT(rt.commands, 1) << "overviews follow the reply";
  ASSERT_TRUE(window.savePng(std::string(ZENDRI_AMP_EDITOR_TEST_OUT) + "/amp_editor_runtime.png", 1));
  // The runtime's answers (preset list, device overview) reach the status
  // line, read here as an assistive client would.
  std::string status;
  // A std::function, because the lambda calls itself to walk the tree.
  std::function<void(const ui::AccessibilityNode&)> find = [&](const ui::AccessibilityNode& n) {
    if (n.label == "Amp status") status = n.value;
    for (auto& child : n.children) find(child);
  };
  find(ui::accessibilityTree(*window.contentView()));
  EXPECT_EQ(status, "Ready to play");
  EXPECT_EQ(api.show(view, 0), 0);
  const int sent = rt.commands;
  // The condition is never true, so the full wait passes and a timer still running would have time
  // to send.
  zendri::test::wait_for([] { return false; }, 0.3);
  EXPECT_EQ(rt.commands, sent) << "hidden: the timer stopped";
  EXPECT_EQ(api.destroy(view), 0);
  // The view was attached, so destroy() had to take it out of its parent before freeing it.
  EXPECT_TRUE(window.contentView()->subviews().empty());
  // Only after the view is gone, so that no callback reaches a deactivated instance.
  rt.api.deactivate(rt.instance);
}

}  // namespace
