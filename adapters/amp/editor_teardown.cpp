#include "adapters/amp/editor_teardown.h"

#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace zendri::amp {

void tear_down_editor(const zendri_amp_view_api& table, void* editor, std::unique_ptr<ui::Window> window,
                      std::function<void()> then) {
    // Its timer and any gesture it began end while the host still listens.
    if (editor && table.show) table.show(editor, 0);
    // The editor's views leave the window now but live until the event that
    // may be running in them returned; the window's own teardown then has
    // none of them left to free.
    std::shared_ptr<ui::View> content;
    if (window) content = window->takeContentView();
    ui::Window::dispose(std::move(window), [table, editor, content, then = std::move(then)]() mutable {
        if (editor && table.destroy) table.destroy(editor);
        content.reset();
        if (then) then();
    });
}

}  // namespace zendri::amp
