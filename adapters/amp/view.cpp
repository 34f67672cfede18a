// The amp editor in the host's X11 window: a window of the UI layer embedded
// by the parent's id, the editor library's view inside it, and the host's
// run loop driving the UI's events and timers. The editor library carries its
// own copy of the UI layer; both copies share the one Qt application.
#include <algorithm>
#include <cstring>
#include <utility>

#include "adapters/amp/controller.h"
#include "adapters/amp/editor_teardown.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/window.h"
#include "platform/vst3/ui_pump.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>

namespace zendri::amp::vst3 {

using namespace Steinberg;

struct View::Screen {
    std::unique_ptr<ui::Window> window;
    zendri::vst3::UiPumpTimer pump;  // last: stops before the window goes
};

View::View(Controller* controller) : controller_(controller) {
    rect = ViewRect(0, 0, kMinWidth, kMinHeight);
    client_.size = sizeof client_;
    client_.context = controller;
    client_.edit = &Controller::edit;
    client_.read = &Controller::read;
    client_.command = &Controller::command;
    client_.reply = &Controller::reply;
    const zendri_amp_get_view_api_fn get = controller->entries().editor ? controller->entries().editor() : nullptr;
    if (!get || get(ZENDRI_AMP_VIEW_API_VERSION, ZENDRI_AMP_VIEW_API_SIZE, &table_) != 0) table_ = {};
}

View::~View() {
    close();
    controller_.reset();
}

void View::close() noexcept {
    void* editor = std::exchange(editor_, nullptr);
    std::shared_ptr<Screen> screen(std::move(screen_));
    std::unique_ptr<ui::Window> window = screen ? std::move(screen->window) : nullptr;
    // Removed inside an event its window delivers, the view goes at once but
    // the editor lives on until that event returned: the pump whose timer
    // may be delivering it, and the controller the editor reports to, stay
    // until then.
    tear_down_editor(table_, editor, std::move(window), [screen, controller = controller_]() mutable {
        screen.reset();
        controller.reset();
    });
}

// Linux hosts give the editor an X11 window to embed into.
tresult View::isPlatformTypeSupported(FIDString type) {
    return type && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
}

tresult View::attached(void* parent, FIDString type) {
    if (!parent || !type || editor_ || isPlatformTypeSupported(type) != kResultTrue || !table_.create)
        return kResultFalse;
    try {
        auto screen = std::make_unique<Screen>();
        const int width = rect.getWidth(), height = rect.getHeight();
        screen->window = std::make_unique<ui::Window>(ui::Size{double(width), double(height)});
        screen->window->contentView()->setFlipped(true);
        void* editor = nullptr;
        if (table_.create(&client_, &editor) != 0 || !editor) return kResultFalse;
        if (table_.attach(editor, screen->window->contentView()) != 0 ||
            table_.resize(editor, std::uint32_t(width), std::uint32_t(height)) != 0 ||
            !screen->window->showOnScreen(reinterpret_cast<unsigned long>(parent)) || table_.show(editor, 1) != 0) {
            table_.destroy(editor);
            return kResultFalse;
        }
        if (plugFrame) screen->pump.start(plugFrame);
        editor_ = editor;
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
    const int width = r->getWidth(), height = r->getHeight();
    if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) return kResultFalse;
    if (editor_ && table_.resize(editor_, std::uint32_t(width), std::uint32_t(height)) != 0) return kResultFalse;
    if (screen_) screen_->window->setContentSize({double(width), double(height)});
    return CPluginView::onSize(r);
}

tresult View::onFocus(TBool) { return kResultOk; }

tresult View::checkSizeConstraint(ViewRect* r) {
    if (!r) return kInvalidArgument;
    r->right = r->left + std::clamp(r->getWidth(), kMinWidth, kMaxWidth);
    r->bottom = r->top + std::clamp(r->getHeight(), kMinHeight, kMaxHeight);
    return kResultTrue;
}

}  // namespace zendri::amp::vst3
