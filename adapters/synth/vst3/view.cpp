// The editor sits in a window of the UI layer embedded in the host's X11
// window by its id; the editor library's root view fills that window's
// content view. The library carries its own copy of the UI layer: it reads the
// window only through the window object itself (its key callback, chained
// onto ours), and its timers ride on the one Qt application both copies share.
// Its menus, alerts and file panels go to its own copy's services; nothing
// here installs any, so in a plug-in they are dismissed with a diagnostic.
#include "adapters/synth/vst3/view.h"

#include <algorithm>
#include <cstring>

#include "engine/control/control_tables.h"
#include "platform/ui/events.h"
#include "platform/vst3/ui_pump.h"
#include "platform/ui/window.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>

namespace zendri_synth::formats::vst3 {

struct View::Screen {
  std::unique_ptr<zendri::ui::Window> window;
  // Runs Qt's events (both copies' timers among them) and our own timers;
  // last, so that it stops before the window goes.
  zendri::vst3::UiPumpTimer pump;
};

IPlugView* create_view(Plugin& plugin) { return new View(plugin); }

View::View(Plugin& plugin) : plugin_(plugin), editor_(plugin.host, plugin.callbacks()) {
  plugin_.addRef();
  editor_.callbacks.close = &View::close_request;
  editor_.callbacks.close_context = this;
}

bool View::close_request(void* context) {
  View* self = static_cast<View*>(context);
  zendri_control::IZendriEditorFrame* host = nullptr;
  if (self->frame_ == nullptr ||
      self->frame_->queryInterface(zendri_control::IZendriEditorFrame::iid, reinterpret_cast<void**>(&host)) !=
          kResultOk ||
      host == nullptr)
    return false;
  // Kept alive across the host's answer: the editor and the window that
  // delivered the key or click are still running their event. Removed inside
  // the answer, the view keeps a reference until its window went (detach).
  self->addRef();
  ++self->closing_;
  host->closeEditor(static_cast<IPlugView*>(self));
  host->release();
  --self->closing_;
  self->release();
  return true;
}

View::~View() {
  detach();
  if (frame_ != nullptr) frame_->release();
}

zendri::ui::Window* View::window() const { return screen_ ? screen_->window.get() : nullptr; }

uint32 View::release() {
  const uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    Plugin& plugin = plugin_;
    delete this;
    plugin.release();
  }
  return left;
}

tresult View::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPlugView::iid)) {
    addRef();
    *obj = static_cast<IPlugView*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

// Linux hosts give the editor an X11 window to embed into.
tresult View::isPlatformTypeSupported(FIDString type) {
  return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

// The editor's views leave the window before the window goes; a window
// still running an event (the host removed the view inside a close request
// it delivered) goes when that event returned, and the view, whose editor
// that event runs, stays until then.
void View::detach() {
  if (plugin_.editor == &editor_) plugin_.editor = nullptr;
  editor_.remove();
  if (!screen_) return;
  std::shared_ptr<Screen> screen(std::move(screen_));
  std::unique_ptr<zendri::ui::Window> window = std::move(screen->window);
  if (closing_ == 0) {
    screen.reset();
    zendri::ui::Window::dispose(std::move(window));
    return;
  }
  // The pump whose timer may be delivering that event stays with it too.
  addRef();
  zendri::ui::Window::dispose(std::move(window), [this, screen]() mutable {
    screen.reset();
    release();
  });
}

tresult View::onKeyDown(char16 key, int16 keyCode, int16 modifiers) {
  zendri::ui::Window* w = window();
  if (w == nullptr) return kResultFalse;
  constexpr int16 kEscapeKey = 6;  // the published virtual key of Escape
  constexpr int16 kShiftKey = 1 << 0, kAlternateKey = 1 << 1, kCommandKey = 1 << 2, kControlKey = 1 << 3;
  zendri::ui::KeyEvent e;
  e.type = zendri::ui::KeyEvent::Type::Down;
  if (keyCode == kEscapeKey) {
    e.keyCode = zendri::ui::keys::kEscape;
    e.characters = "\x1b";
  } else if (key >= u'a' && key <= u'z') {
    // The layout's letters as the window reports them (Mac key codes).
    static constexpr int kLetters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                         45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
    e.keyCode = kLetters[key - u'a'];
    e.characters = std::string(1, static_cast<char>(key));
  } else {
    return kResultFalse;
  }
  if (modifiers & kShiftKey) e.modifiers |= zendri::ui::kShift;
  if (modifiers & kAlternateKey) e.modifiers |= zendri::ui::kOption;
  if (modifiers & (kCommandKey | kControlKey)) e.modifiers |= zendri::ui::kCommand;
  // Held across the key: the editor may ask the host to close it, and the
  // host may release this view inside that request.
  addRef();
  w->sendKey(e);
  release();
  return kResultTrue;
}

tresult View::attached(void* parent, FIDString type) {
  if (parent == nullptr || isPlatformTypeSupported(type) != kResultTrue) return kInvalidArgument;
  if (screen_) return kResultFalse;
  try {
    // Held in the view at once: a failure below must remove the editor's
    // views before their window goes.
    screen_ = std::make_unique<Screen>();
    const double width = rect_.getWidth(), height = rect_.getHeight();
    screen_->window = std::make_unique<zendri::ui::Window>(zendri::ui::Size{width, height});
    screen_->window->contentView()->setFlipped(true);
    if (!editor_.attach(screen_->window->contentView()) ||
        !screen_->window->showOnScreen(reinterpret_cast<unsigned long>(parent))) {
      detach();
      return kResultFalse;
    }
    plugin_.editor = &editor_;
    editor_.resize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    editor_.show(true);
    if (frame_ != nullptr) screen_->pump.start(frame_);
    return kResultOk;
  } catch (...) {
    detach();
    return kOutOfMemory;
  }
}

tresult View::removed() {
  detach();
  return kResultOk;
}

tresult View::getSize(ViewRect* size) {
  if (size == nullptr) return kInvalidArgument;
  *size = rect_;
  return kResultOk;
}

tresult View::onSize(ViewRect* size) {
  if (size == nullptr) return kInvalidArgument;
  const int32 w = size->getWidth(), h = size->getHeight();
  if (w < kMinWidth || w > kMaxWidth || h < kMinHeight || h > kMaxHeight) return kInvalidArgument;
  rect_ = *size;
  if (screen_) screen_->window->setContentSize({double(w), double(h)});
  editor_.resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  return kResultOk;
}

tresult View::checkSizeConstraint(ViewRect* rect) {
  if (rect == nullptr) return kInvalidArgument;
  rect->right = rect->left + std::clamp(rect->getWidth(), kMinWidth, kMaxWidth);
  rect->bottom = rect->top + std::clamp(rect->getHeight(), kMinHeight, kMaxHeight);
  return kResultOk;
}

tresult View::onFocus(TBool state) {
  if (!state) return kResultOk;
  if (auto* root = static_cast<zendri::ui::View*>(editor_.native()))
    if (zendri::ui::Window* w = root->window()) w->makeFirstResponder(root);
  return kResultOk;
}

tresult View::setFrame(IPlugFrame* frame) {
  if (frame != nullptr) frame->addRef();
  if (frame_ != nullptr) frame_->release();
  frame_ = frame;
  return kResultOk;
}

}  // namespace zendri_synth::formats::vst3
