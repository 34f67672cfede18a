// The EQ editor in the host's X11 window: a window of the UI layer embedded
// by the parent's id, the editor library's view inside it, and the host's
// run loop driving the UI's events and timers.
#include <algorithm>
#include <cstring>

#include "adapters/eq/controller.h"
#include "platform/ui/run_loop.h"
#include "platform/vst3/ui_pump.h"
#include "platform/ui/window.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>

namespace zendri::eq::vst3 {

using namespace Steinberg;

struct View::Screen {
    std::unique_ptr<ui::Window> window;
    zendri::vst3::UiPumpTimer pump;  // last: stops before the window goes
};

View::View(Vst::IEditController* controller, std::shared_ptr<Services> services, const ZEQ_EditorApi* editor)
    : controller_(controller), services_(std::move(services)), api_(editor) {
    rect = ViewRect(0, 0, 1080, 750);
}

View::~View() {
    close();
    CPluginView::removed();
    services_.reset();
    controller_.reset();
}

void View::close() noexcept {
    if (editor_) {
        api_->destroy(editor_);
        editor_ = nullptr;
        services_->bridge.end_open_gestures();
    }
    if (!screen_) return;
    // A window still delivering an event goes once that returned.
    std::unique_ptr<ui::Window> window = std::move(screen_->window);
    screen_.reset();
    ui::Window::dispose(std::move(window));
}

tresult View::isPlatformTypeSupported(FIDString type) {
    return type && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

tresult View::attached(void* parent, FIDString type) {
    if (!parent || !type || editor_ || !api_ || isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
    try {
        auto screen = std::make_unique<Screen>();
        const double width = rect.getWidth(), height = rect.getHeight();
        screen->window = std::make_unique<ui::Window>(ui::Size{width, height});
        screen->window->contentView()->setFlipped(true);
        ZEQ_Editor* editor = nullptr;
        if (api_->create(services_->runtime.instance, screen->window->contentView(), width, height, &editor) !=
            ZEQ_STATUS_APPLIED)
            return kResultFalse;
        if (!screen->window->showOnScreen(reinterpret_cast<unsigned long>(parent))) {
            api_->destroy(editor);
            return kResultFalse;
        }
        editor_ = editor;
        api_->host(editor_, services_->bridge.services());
        if (plugFrame) screen->pump.start(plugFrame);
        screen_ = std::move(screen);
        return CPluginView::attached(parent, type);
    } catch (...) {
        return kResultFalse;
    }
}

tresult View::removed() {
    close();
    return CPluginView::removed();
}

tresult View::onSize(ViewRect* r) {
    if (!r) return kResultFalse;
    const int width = r->right - r->left, height = r->bottom - r->top;
    if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) return kResultFalse;
    if (editor_ && api_->resize(editor_, width, height) != ZEQ_STATUS_APPLIED) return kResultFalse;
    if (screen_) screen_->window->setContentSize({double(width), double(height)});
    return CPluginView::onSize(r);
}

tresult View::checkSizeConstraint(ViewRect* r) {
    if (!r) return kInvalidArgument;
    r->right = r->left + std::clamp(r->right - r->left, kMinWidth, kMaxWidth);
    r->bottom = r->top + std::clamp(r->bottom - r->top, kMinHeight, kMaxHeight);
    return kResultOk;
}

}  // namespace zendri::eq::vst3
