/*
 * Exposes the editor's root view as a C interface, either inside a view the caller supplies or in
 * a panel of its own. Creation builds the view, hands it to its parent or panel and returns a
 * handle that must be given back to zs_view_destroy. The calls that use a handle work on the main
 * thread and turn away null handles, with an error status, a zero or no effect. The controller is
 * borrowed: destroying the view closes it but does not free it.
 */
#include "synth/editor/view_api.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <new>

#include "platform/ui/application.h"
#include "platform/ui/window.h"
#include "synth/editor/root_view.h"
#include "synth/editor/ui_controller.h"

using namespace zendri_synth::editor;

struct ZS_UIView {
  // Not owned here: the parent view or the panel's content holds it, so it dangles once either
  // lets it go.
  ZSRoot* root = nullptr;
  // The panel, when the editor was made without a parent.
  std::unique_ptr<zendri::ui::Window> panel;
  // The root view while it has no parent at all (never the case after create).
  std::unique_ptr<zendri::ui::View> owned;
};

namespace {

std::uint64_t gLiveHandles = 0;

// On Linux the main thread is the one whose thread id equals the process id.
bool mainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Exact comparison works because all three values are exact in binary; NaN matches none.
bool validScale(double scale) { return scale == 1.0 || scale == 1.25 || scale == 1.5; }

}  // namespace

extern "C" {

// A refused argument leaves *out untouched; later failures leave it null. It receives the handle
// only after the first layout has succeeded.
uint32_t zs_view_create(ZS_UIController* controller, void* parent, uint32_t light, ZS_UIView** out, double scale) {
  if (out == nullptr || controller == nullptr || !mainThread() || light > 1 || !validScale(scale))
    return ZS_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  if (zendri::ui::ensureApplication() == nullptr) return ZS_STATUS_OUT_OF_MEMORY;
  ZS_UIView* handle = nullptr;
  try {
    handle = new ZS_UIView;
    ++gLiveHandles;
    auto root = std::make_unique<ZSRoot>(controller, light != 0, scale);
    // The plain pointer is taken now because ownership moves away below.
    handle->root = root.get();
    if (parent != nullptr) {
      auto* host = static_cast<zendri::ui::View*>(parent);
      const zendri::ui::Rect b = host->bounds();
      root->setFrame(b);
      root->setAutoresizing(true, true);
      host->addSubview(std::move(root));
    } else {
      handle->panel = std::make_unique<zendri::ui::Window>(zendri::ui::Size{1060, 760}, "Zendri Synth");
      handle->panel->setMinContentSize({720, 540});
      handle->panel->setAppearance(light != 0);
      ZSRoot* r = handle->panel->setContentView(std::move(root));
      r->setFrame({0, 0, 1060, 760});
      r->setAutoresizing(true, true);
      handle->panel->initialFirstResponder = r;
      // The panel can outlive the view, so the lifetime token is tested before r is used. Once the
      // view has gone, the answer is false and the close is declined.
      handle->panel->shouldClose = [r, alive = r->lifetime()] { return !alive.expired() && r->windowShouldClose(); };
    }
    handle->root->setNeedsLayout();
    handle->root->layoutIfNeeded();
    *out = handle;
    return 0;
  } catch (...) {
    if (handle != nullptr) {
      if (handle->root != nullptr && parent != nullptr) handle->root->removeFromSuperview();
      delete handle;
      --gLiveHandles;
    }
    // C callers cannot catch exceptions, so one caught here becomes a status, whatever its type.
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t zs_view_read(ZS_UIView* view, ZS_ViewState* out) {
  if (view == nullptr || out == nullptr || out->size != sizeof(ZS_ViewState) || !mainThread())
    return ZS_STATUS_BAD_ARGUMENT;
  const ZSRoot& root = *view->root;
  out->light = root.light() ? 1 : 0;
  out->section = std::uint32_t(root.section());
  out->topic = std::uint32_t(root.topic());
  const zendri::ui::Window* w = root.window();
  // Being shown takes three things: no hidden ancestor, a window, and that window being visible.
  out->visible = !root.isHiddenOrHasHiddenAncestor() && w != nullptr && w->isVisible() ? 1 : 0;
  out->scale = root.scale();
  return 0;
}

// The order matters: the view stops its work, the controller is closed while the view can still
// name it, and only then is the view destroyed. The root pointer must not be used after that.
void zs_view_destroy(ZS_UIView* view) {
  if (view == nullptr || !mainThread()) return;
  ZSRoot* root = view->root;
  root->shutdown();
  zendri_synth::ui::close_controller(root->controller());
  if (view->panel) view->panel->orderOut();
  root->setHidden(true);
  if (view->panel) {
    // Taking the content out first destroys the view before its panel closes.
    std::unique_ptr<zendri::ui::View> content = view->panel->takeContentView();
    content.reset();
    view->panel->close();
  } else {
    // Removal hands ownership back, and the reset then destroys the view.
    std::unique_ptr<zendri::ui::View> detached = root->removeFromSuperview();
    detached.reset();
  }
  if (view->panel) {
    // Destroyed from inside the panel's own event (its close request, a key
    // or a click the view passed to the host), the panel outlives that event;
    // its close request then asks a view that has gone and answers no.
    zendri::ui::Window::dispose(std::move(view->panel));
  }
  delete view;
  --gLiveHandles;
}

void zs_view_show(ZS_UIView* view, uint32_t flag) {
  if (view == nullptr || !mainThread()) return;
  ZSRoot* root = view->root;
  if (flag != 0) {
    root->setHidden(false);
    if (view->panel) view->panel->orderFront();
    // An embedded view may have no window, in which case there is no focus to take.
    if (zendri::ui::Window* w = root->window()) w->makeFirstResponder(root);
    root->refresh();
    root->wake();
  } else {
    root->shutdown();
    root->setHidden(true);
    if (view->panel) view->panel->orderOut();
  }
}

void zs_view_wake(ZS_UIView* view) {
  if (view == nullptr || !mainThread()) return;
  view->root->refresh();
  view->root->wake();
}

void zs_view_resize(ZS_UIView* view, double width, double height) {
  // Written as negated comparisons so that NaN is refused too.
  if (view == nullptr || !mainThread() || !(width >= 320) || !(height >= 240)) return;
  ZSRoot* root = view->root;
  if (view->panel) {
    view->panel->setContentSize({width, height});
  } else {
    // Stops the parent's own resizing from overriding the size set here.
    root->setAutoresizing(false, false);
  }
  const zendri::ui::Rect f = root->frame();
  root->setFrame({f.x, f.y, width, height});
  root->setNeedsLayout();
  root->layoutIfNeeded();
}

void zs_view_appearance(ZS_UIView* view, uint32_t light, double scale) {
  if (view == nullptr || !mainThread() || light > 1 || !validScale(scale)) return;
  ZSRoot* root = view->root;
  root->theme()->selectItem(int(light));
  // Maps the scale to its entry in the list: 1.0 gives 0, 1.25 gives 1, 1.5 gives 2. Both
  // selectors are set before appearanceClicked, which acts on them together.
  root->zoom()->selectItem(int(std::lround((scale - 1) * 4)));
  root->appearanceClicked();
}

uint32_t zs_view_section(ZS_UIView* view, uint32_t section, uint32_t topic) {
  // The section is checked first, so topicCount is asked only about sections 0 to 6.
  if (view == nullptr || !mainThread() || section > 6 || topic >= std::uint32_t(topicCount(int(section))))
    return ZS_STATUS_BAD_ARGUMENT;
  view->root->selectSection(section, topic);
  return 0;
}

uint64_t zs_view_paint_count(ZS_UIView* view) {
  // Zero also stands for a null handle or a call from another thread.
  return view != nullptr && mainThread() ? view->root->paintCount() : 0;
}

void* zs_view_native(ZS_UIView* view) {
  // Converted to the base class before becoming void*, so that it can be passed as a parent to
  // zs_view_create, which casts back to that same class.
  return view != nullptr && mainThread() ? static_cast<zendri::ui::View*>(view->root) : nullptr;
}

uint64_t zs_view_live_roots(void) { return ZSRoot::liveRoots(); }

uint64_t zs_view_live_handles(void) { return gLiveHandles; }

}  // extern "C"
