// Replies are the runtime's outside text: any bytes, as the reply to any of
// the commands the editor sends, must leave the view working (no crash, no
// exception), whatever members are missing or of the wrong type.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "amp/editor/editor.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace {

using namespace zendri::amp::editor;

std::string g_reply;

zendri_amp_view_client client() {
  zendri_amp_view_client c{};
  c.size = sizeof(c);
  c.edit = [](void*, std::uint32_t, float, std::uint32_t, std::uint64_t) -> std::int32_t { return 0; };
  c.read = [](void*, zendri_amp_readback* out) -> std::int32_t {
    out->availability = 1;
    out->requested = out->applied = out->settled = 1;
    return 0;
  };
  c.command = [](void*, const char*, std::uint32_t) -> std::int32_t { return 0; };
  c.reply = [](void*, char* buffer, std::uint32_t capacity, std::uint32_t* length) -> std::int32_t {
    *length = std::uint32_t(g_reply.size() + 1);
    if (!buffer || capacity < *length) return 5;
    std::memcpy(buffer, g_reply.c_str(), *length);
    return 0;
  };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kOps[] = {"device.overview", "preset.list", "library.list", "library.step", "preset.save_as",
                                     "library.open"};
  // Kept for the whole run and never destroyed: nothing of it may outlive
  // the UI layer's own statics at exit.
  static zendri::ui::Window* window = nullptr;
  static ZAEditor* view = nullptr;
  if (!view) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_DATA_HOME", "/nonexistent", 1);
    zendri::ui::ensureApplication();
    window = new zendri::ui::Window(zendri::ui::Size{840, 520});
    view = window->setContentView(std::make_unique<ZAEditor>(client()));
  }
  if (size < 1) return 0;
  g_reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  view->awaiting = true;
  view->currentOperation = kOps[data[0] % 6];
  view->consumeReply();
  view->queue.clear();
  view->refresh();
  view->layout();
  // The controls act on what the replies left behind.
  for (zendri::ui::View* v : {static_cast<zendri::ui::View*>(view->presetNext), static_cast<zendri::ui::View*>(view->amps),
                              static_cast<zendri::ui::View*>(view->gain), static_cast<zendri::ui::View*>(view->ampNext)}) {
    view->awaiting = false;
    view->action(v);
  }
  return 0;
}
