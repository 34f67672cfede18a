#include "adapters/synth/vst3/view.h"

#include <algorithm>
#include <cstring>

namespace zendri_synth::formats::vst3 {

IPlugView* create_view(Plugin& plugin) {
  // Without the editor library's views there is no editor to show: hosts
  // then offer their generic parameter editor.
  if (view_entries() == nullptr) return nullptr;
  return new View(plugin);
}

View::View(Plugin& plugin) : plugin_(plugin), editor_(plugin.host, plugin.callbacks()) { plugin_.addRef(); }

View::~View() {
  detach();
  if (frame_ != nullptr) frame_->release();
}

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

void View::detach() {
  if (plugin_.editor == &editor_) plugin_.editor = nullptr;
  editor_.remove();
}

tresult View::attached(void* parent, FIDString type) {
  if (parent == nullptr || isPlatformTypeSupported(type) != kResultTrue) return kInvalidArgument;
  try {
    if (!editor_.attach(parent)) return kResultFalse;
    plugin_.editor = &editor_;
    editor_.resize(static_cast<uint32_t>(rect_.getWidth()), static_cast<uint32_t>(rect_.getHeight()));
    editor_.show(true);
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
  editor_.resize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  return kResultOk;
}

tresult View::checkSizeConstraint(ViewRect* rect) {
  if (rect == nullptr) return kInvalidArgument;
  rect->right = rect->left + std::clamp(rect->getWidth(), kMinWidth, kMaxWidth);
  rect->bottom = rect->top + std::clamp(rect->getHeight(), kMinHeight, kMaxHeight);
  return kResultOk;
}

// Keyboard focus goes to the editor's own view through the view layer, which
// takes it when the view is shown.
tresult View::onFocus(TBool state) {
  if (state && editor_.has_view()) editor_.show(true);
  return kResultOk;
}

tresult View::setFrame(IPlugFrame* frame) {
  if (frame != nullptr) frame->addRef();
  if (frame_ != nullptr) frame_->release();
  frame_ = frame;
  return kResultOk;
}

}  // namespace zendri_synth::formats::vst3
