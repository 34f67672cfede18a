// A fake adapter for the editor: the four client callbacks over recorded
// edits and commands, a readback the test sets, and replies it queues.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "amp/editor/editor.h"
#include "platform/ui/application.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::editor::test {

// One call to the edit callback. FakeClient fills it by position, so the fields must keep the
// order of the callback's arguments.
struct Edit {
  std::uint32_t id;
  float value;
  std::uint32_t kind;
  std::uint64_t gesture;
};

// record() hands out this object's address as the context, so the object must stay in place for as
// long as an editor holds the record.
struct FakeClient {
  zendri_amp_readback readback{};
  // A nonzero status is returned at once and nothing is recorded, which is how a test makes a
  // callback refuse.
  std::int32_t readStatus = 0, editStatus = 0, commandStatus = 0;
  std::vector<Edit> edits;
  std::vector<Json> commands;
  // The reply of the last accepted command; empty while not ready.
  std::deque<std::string> replies;
  // Set by an accepted command and cleared when a reply is copied out. Two commands in a row still
  // release only one reply.
  bool pending = false;
  std::int32_t probeStatus = -1;  // forces the length probe's answer when >= 0
  std::uint32_t probeLength = 0;

  zendri_amp_view_client record() {
    zendri_amp_view_client c{};
    c.size = sizeof(c);
    c.context = this;
    c.edit = [](void* ctx, std::uint32_t id, float v, std::uint32_t kind, std::uint64_t g) -> std::int32_t {
      auto* f = static_cast<FakeClient*>(ctx);
      if (f->editStatus) return f->editStatus;
      f->edits.push_back({id, v, kind, g});
      return 0;
    };
    c.read = [](void* ctx, zendri_amp_readback* out) -> std::int32_t {
      auto* f = static_cast<FakeClient*>(ctx);
      if (f->readStatus) return f->readStatus;
      *out = f->readback;
      return 0;
    };
    c.command = [](void* ctx, const char* json, std::uint32_t n) -> std::int32_t {
      auto* f = static_cast<FakeClient*>(ctx);
      if (f->commandStatus) return f->commandStatus;
      f->commands.push_back(Json::parse(std::string(json, n)));
      f->pending = true;
      return 0;
    };
    c.reply = [](void* ctx, char* buffer, std::uint32_t capacity, std::uint32_t* length) -> std::int32_t {
      auto* f = static_cast<FakeClient*>(ctx);
      // Only the null-buffer call is forced; a call with a buffer takes the normal path below.
      if (f->probeStatus >= 0 && !buffer) {
        *length = f->probeLength;
        return f->probeStatus;
      }
      // A queued reply is held back until a command has been accepted, so a test may queue replies
      // ahead of time.
      if (!f->pending || f->replies.empty()) return 3;
      const std::string& r = f->replies.front();
      *length = std::uint32_t(r.size() + 1);
      // The length, which counts the terminating null ("{}" gives 3), is already written when 5 is
      // returned. The reply stays queued and pending, so a second call with a large enough buffer
      // receives it.
      if (!buffer || capacity < r.size() + 1) return 5;
      std::memcpy(buffer, r.c_str(), r.size() + 1);
      f->replies.pop_front();
      f->pending = false;
      return 0;
    };
    return c;
  }
  void answer(const Json& reply) { replies.push_back(reply.dump()); }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    // A command without an op adds an empty string, so the result matches commands index by index.
    for (const Json& c : commands) out.push_back(c.value("op", ""));
    return out;
  }
};

// A live, settled readback with every parameter at its initial value.
inline zendri_amp_readback ready_readback() {
  zendri_amp_readback r{};
  r.size = sizeof(r);
  r.availability = 1;
  r.requested = r.applied = r.settled = 1;
  zendri_amp_api api{};
  // The initial values come from the runtime's own table, so they follow it when a parameter
  // changes.
  zendri_amp_get_api(1, sizeof(api), &api);
  for (std::uint32_t i = 0; i < 19; ++i) {
    zendri_amp_parameter p{};
    p.size = sizeof(p);
    api.parameter(i, &p);
    r.values[i] = p.initial;
  }
  return r;
}

struct AmpEditor : ::testing::Test {
  static void SetUpTestSuite() {
    // Must precede ensureApplication(), since Qt reads it when the application is created. The 0
    // keeps a platform that the caller has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static zendri::test::TempDir data;  // the theme preference goes here, not to the user's folder
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ui::ensureApplication();
  }
  void SetUp() override {
    // Timers now advance only through ticks().
    ui::RunLoop::main().useManualClock();
    ui::setServices(&scripted);
    fake.readback = ready_readback();
    open();
  }
  void TearDown() override {
    // The view is destroyed while the scripted services are still installed.
    window.reset();
    ui::setServices(nullptr);
  }
  // A test may call this again for another size; pointers into the old view are invalid
  // afterwards.
  void open(ui::Size size = {ZAEditor::kWidth, ZAEditor::kHeight}) {
    window.reset();
    window = std::make_unique<ui::Window>(size, "Amp");
    view = window->setContentView(std::make_unique<ZAEditor>(fake.record()));
    view->setFrame({0, 0, size.width, size.height});
    window->orderFront();
    window->display();
  }
  // No reply due any more; the controls follow.
  void idle() {
    view->awaiting = false;
    view->refresh();
  }
  void showView() {
    // Same order as show() in the flat interface: shown is set before start().
    view->shown = true;
    view->start();
  }
  // The extra microsecond keeps rounding from stopping just short of the last tick: ticks(3)
  // advances 0.100001.
  void ticks(int n) { ui::RunLoop::main().advance(n / 30.0 + 1e-6); }
  ui::Point at(ui::View* v) { return v->convertToWindow({v->bounds().midX(), v->bounds().midY()}); }
  void mouse(ui::MouseEvent::Type type, ui::Point p, unsigned mods = 0) {
    ui::MouseEvent e;
    e.type = type;
    e.location = p;
    e.modifiers = mods;
    window->sendMouse(e);
  }
  void key(int code, unsigned mods = 0, std::string chars = {}) {
    ui::KeyEvent e;
    e.keyCode = code;
    e.modifiers = mods;
    e.characters = std::move(chars);
    window->sendKey(e);
  }
  // Sends what is queued and answers it.
  void answerNext(const Json& reply) {
    // The fake releases this reply only if a command is pending; otherwise it stays queued.
    fake.answer(reply);
    view->consumeReply();
  }

  // Declared before window and so destroyed after it, because the editor's client record points
  // here.
  FakeClient fake;
  ui::ScriptedServices scripted;
  std::unique_ptr<ui::Window> window;
  // Borrowed: the window owns the view.
  ZAEditor* view = nullptr;
};

}  // namespace zendri::amp::editor::test
