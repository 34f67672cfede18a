/*
 * Shows the native editor inside a window the host owns. attached() creates the editor, puts it in
 * a child window of the host's and starts the pump that runs the view's events from the host's
 * loop. removed() and the destructor take these down in one order: editor, pump, window. On a
 * resize, any size that checkSizeConstraint() returns is one that onSize() accepts.
 */
#include "compressor/vst3/editor_view.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstring>

#include "platform/ui/run_loop.h"

namespace zendri::compressor::vst3 {

using namespace Steinberg;

EditorView::EditorView(editor::Endpoint& endpoint, Vst::IEditController* controller)
    : endpoint_(endpoint), controller_(controller) {
  rect = ViewRect(0, 0, 1040, 800);
  if (controller_ != nullptr) controller_->addRef();
}

EditorView::~EditorView() {
  editor::destroy(editor_);
  editor_ = nullptr;
  pump_.stop();
  ui::Window::dispose(std::move(window_));  // after the event that may run on it
  if (controller_ != nullptr) controller_->release();
}

tresult EditorView::isPlatformTypeSupported(FIDString type) {
  return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

tresult EditorView::attached(void* parent, FIDString type) {
  if (!editor::main_thread() || parent == nullptr || type == nullptr || isPlatformTypeSupported(type) != kResultTrue ||
      isAttached())
    return kResultFalse;
  try {
    if (editor_ == nullptr) editor_ = editor::create(endpoint_);
    auto window = std::make_unique<ui::Window>(ui::Size{double(rect.getWidth()), double(rect.getHeight())});
    window->contentView()->setFlipped(true);
    if (!editor::attach(editor_, window->contentView())) return kResultFalse;  // the editor is kept for a retry
    window_ = std::move(window);
    if (!window_->showOnScreen(reinterpret_cast<unsigned long>(parent))) {
      // Detach while the window that holds the content view still exists. The editor itself stays
      // for the next attempt.
      editor::detach(editor_);
      window_.reset();
      return kResultFalse;
    }
    CPluginView::attached(parent, type);
    editor::resize(editor_, unsigned(rect.getWidth()), unsigned(rect.getHeight()));
    editor::visible(editor_, true);
    // setFrame() has to come before attached(): without a frame the view still attaches, but no
    // pump runs.
    if (plugFrame != nullptr) pump_.start(plugFrame);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

tresult EditorView::removed() {
  if (!editor::main_thread()) return kResultFalse;
  editor::destroy(editor_);
  editor_ = nullptr;
  pump_.stop();
  ui::Window::dispose(std::move(window_));  // after the event that may run on it
  return CPluginView::removed();
}

tresult EditorView::onSize(ViewRect* r) {
  if (r == nullptr || !editor::main_thread()) return kResultFalse;
  const int width = r->right - r->left, height = r->bottom - r->top;
  // The height must match exactly: 1040 goes only with 10406 / 13 = 800, so 1040 x 801 is refused
  // and rect stays as it was.
  if (width < 0 || height < 0 || width < kMinWidth || width > kMaxWidth || height != heightFor(width))
    return kResultFalse;
  rect = *r;
  if (window_) window_->setContentSize({double(width), double(height)});
  if (editor_ != nullptr) editor::resize(editor_, unsigned(width), unsigned(height));
  return kResultOk;
}

tresult EditorView::checkSizeConstraint(ViewRect* r) {
  if (r == nullptr) return kResultFalse;
  const int height = std::max(r->bottom - r->top, 0);
  int width = std::max(r->right - r->left, 0);
  // The tighter side decides: 1300 x 800 gives min(1300, 1040) = 1040 and so height 800. An empty
  // or inverted proposal ends at the minimum, 832 x 640, even though that is larger than what was
  // offered.
  width = std::min(width, 13 * height / 10);
  width = std::clamp(width, kMinWidth, kMaxWidth);
  r->right = r->left + width;
  r->bottom = r->top + heightFor(width);
  return kResultTrue;
}

}  // namespace zendri::compressor::vst3
