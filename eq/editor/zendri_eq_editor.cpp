// The editor library's flat interface: thin doors into the root view that
// test their arguments and the thread first. No exception leaves it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <memory>
#include <new>

#include "eq/editor/editor_api.h"
#include "eq/editor/view.h"
#include "platform/ui/application.h"
#include "platform/ui/run_loop.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>
#include <QThread>

struct ZEQ_Editor {
    std::unique_ptr<zendri::eq::editor::ZEQView> owned;  // while the view has no parent
    zendri::eq::editor::ZEQView* view = nullptr;
};

namespace {

using zendri::eq::editor::ZEQView;

// The UI thread: the Qt application's when one runs, else the one the UI
// layer recorded, else the process's main thread (no UI exists yet).
bool main_thread() {
    if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
    if (zendri::ui::RunLoop::main().isUiThread()) return true;
    return ::syscall(SYS_gettid) == ::getpid();
}

bool valid_size(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width >= 0 && width <= 8192 && height >= 0 &&
           height <= 8192;
}

ZEQ_Status create(ZEQ_Instance* instance, void* parent, double width, double height, ZEQ_Editor** out) noexcept {
    if (!main_thread() || !instance || !out || !valid_size(width, height)) return ZEQ_STATUS_INVALID;
    try {
        zendri::ui::ensureApplication();
        auto editor = std::make_unique<ZEQ_Editor>();
        auto view = std::make_unique<ZEQView>(instance, zendri::ui::Rect{0, 0, width, height});
        editor->view = view.get();
        if (parent) static_cast<zendri::ui::View*>(parent)->addSubview(std::move(view));
        else editor->owned = std::move(view);
        *out = editor.release();
        return ZEQ_STATUS_APPLIED;
    } catch (...) {
        return ZEQ_STATUS_CAPACITY;
    }
}

ZEQ_Status destroy(ZEQ_Editor* editor) noexcept {
    if (!main_thread() || !editor) return ZEQ_STATUS_INVALID;
    editor->view->shutdown();
    if (!editor->owned) editor->owned.reset(static_cast<ZEQView*>(editor->view->removeFromSuperview().release()));
    delete editor;
    return ZEQ_STATUS_APPLIED;
}

void* view(ZEQ_Editor* editor) noexcept {
    if (!main_thread() || !editor) return nullptr;
    return static_cast<zendri::ui::View*>(editor->view);
}

ZEQ_Status resize(ZEQ_Editor* editor, double width, double height) noexcept {
    if (!main_thread() || !editor || !valid_size(width, height)) return ZEQ_STATUS_INVALID;
    editor->view->setFrameSize({width, height});
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status visible(ZEQ_Editor* editor, uint32_t shown) noexcept {
    if (!main_thread() || !editor || shown > 1) return ZEQ_STATUS_INVALID;
    editor->view->setHidden(shown == 0);
    editor->view->visibility();
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status refresh(ZEQ_Editor* editor) noexcept {
    if (!main_thread() || !editor) return ZEQ_STATUS_INVALID;
    editor->view->refresh();
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status minimum(double* width, double* height) noexcept {
    if (!width || !height) return ZEQ_STATUS_INVALID;
    *width = zendri::eq::editor::kMinimumWidth;
    *height = zendri::eq::editor::kMinimumHeight;
    return ZEQ_STATUS_APPLIED;
}

ZEQ_Status host(ZEQ_Editor* editor, const ZEQ_EditorHost* record) noexcept {
    if (!main_thread() || !editor) return ZEQ_STATUS_INVALID;
    if (record && (record->size != sizeof(ZEQ_EditorHost) || record->version != 1)) return ZEQ_STATUS_INVALID;
    // A closed view has no controller left to call anyone.
    if (editor->view->model) editor->view->model->install(record);
    return ZEQ_STATUS_APPLIED;
}

constexpr ZEQ_EditorApi kApi{sizeof(ZEQ_EditorApi), 1, create, destroy, view, resize, visible, refresh, minimum, host};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZEQ_EditorApi* zeq_editor_get_api(uint32_t version,
                                                                                          uint32_t size) {
    return version == 1 && size >= 8 && size <= sizeof(ZEQ_EditorApi) ? &kApi : nullptr;
}
