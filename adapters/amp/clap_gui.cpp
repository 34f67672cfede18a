// The editor in the host's X11 window: a window of the UI layer embedded by
// the parent's id, the editor library's view inside it, and a host timer
// that runs the UI's events and timers (a host that is not a Qt application
// never runs Qt's loop itself).
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/editor_teardown.h"
#include "platform/ui/application.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/window.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>

namespace zendri::amp::clap {
namespace {

// A host that proposes 400 by 2000 gets 840 by 1000 back from adjust_size, as each side is clamped
// on its own.
constexpr std::uint32_t kMinWidth = 840, kMaxWidth = 1600, kMinHeight = 520, kMaxHeight = 1000;
// At 10 ms the UI gets at most about 100 turns a second, so its own timers cannot run finer than
// that.
constexpr std::uint32_t kPumpPeriodMs = 10;

// plugin_data is set to the Plugin in its constructor, so this holds for every record that
// Plugin::create returned.
Plugin& self(const clap_plugin* plugin) { return *static_cast<Plugin*>(plugin->plugin_data); }

// The null test comes first because strcmp may not be given a null pointer.
bool is_our_api(const char* api) { return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0; }

}  // namespace

class Screen {
public:
    std::unique_ptr<ui::Window> window;
};

// Defined below Screen, where the type is complete, so that delete runs the window's destructor.
void Plugin::ScreenDeleter::operator()(Screen* screen) const noexcept { delete screen; }

// May be called repeatedly: the GUI's destroy, the plug-in's destroy and the destructor all come
// here. Each member is emptied before what it held is released, so a later call finds no editor,
// window or timer left.
void Plugin::close_editor() noexcept {
    std::unique_ptr<ui::Window> window = screen ? std::move(screen->window) : nullptr;
    screen.reset();
    // The link stays until the editor went: it calls through it to the end.
    tear_down_editor(view_api, std::exchange(editor, nullptr), std::move(window), [link = editor_link] {});
    // Cleared before the host is called: a tick that still arrives with the old id then fails the
    // comparison in on_timer.
    const clap_id registered = std::exchange(timer, CLAP_INVALID_ID);
    to_host([&] {
        if (registered != CLAP_INVALID_ID && host_timer && host_timer->unregister_timer)
            host_timer->unregister_timer(host, registered);
    });
}

struct Gui {
    static bool is_api_supported(const clap_plugin*, const char* api, bool floating) {
        return is_our_api(api) && !floating;
    }

    static bool preferred_api(const clap_plugin*, const char** api, bool* floating) {
        if (!api || !floating) return false;
        *api = CLAP_WINDOW_API_X11;
        *floating = false;
        return true;
    }

    static bool create(const clap_plugin* plugin, const char* api, bool floating) {
        Plugin& p = self(plugin);
        // A second create without a destroy between is refused, or the first editor would be lost.
        // The view table and the instance are there only once init has filled them.
        if (!api || p.editor || floating || !is_our_api(api) || !p.view_api.create || !p.instance) return false;
        const zendri_amp_view_client client = p.editor_link->client();
        // Kept local until the call succeeds, so p.editor stays null after a failure.
        void* editor = nullptr;
        if (p.view_api.create(&client, &editor) != 0 || !editor) return false;
        p.editor = editor;
        return true;
    }

    // The host may destroy the plug-in inside the timer's unregistration.
    static void destroy(const clap_plugin* plugin) {
        self(plugin).editor_link->run([](Plugin& p) { p.close_editor(); });
    }

    static bool set_scale(const clap_plugin*, double) { return false; }

    static bool get_size(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height) {
        const Plugin& p = self(plugin);
        if (!p.editor || !width || !height) return false;
        *width = p.gui_width;
        *height = p.gui_height;
        return true;
    }

    static bool can_resize(const clap_plugin*) { return true; }

    static bool resize_hints(const clap_plugin*, clap_gui_resize_hints* hints) {
        if (!hints) return false;
        *hints = {true, true, false, 0, 0};
        return true;
    }

    static bool adjust_size(const clap_plugin*, std::uint32_t* width, std::uint32_t* height) {
        if (!width || !height) return false;
        *width = std::clamp(*width, kMinWidth, kMaxWidth);
        *height = std::clamp(*height, kMinHeight, kMaxHeight);
        return true;
    }

    // The editor is asked first and the size recorded only if it agrees, so get_size reports the
    // last size accepted. Before set_parent there is no window yet: show_in later creates it at
    // the recorded size.
    static bool set_size(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height) {
        Plugin& p = self(plugin);
        if (!p.editor || p.view_api.resize(p.editor, width, height) != 0) return false;
        p.gui_width = width;
        p.gui_height = height;
        if (p.screen) p.screen->window->setContentSize({double(width), double(height)});
        return true;
    }

    // The host may destroy the plug-in inside the timer's registration.
    static bool set_parent(const clap_plugin* plugin, const clap_window* window) {
        // Stays false unless the link really runs the function.
        bool shown = false;
        self(plugin).editor_link->run([&](Plugin& p) { shown = show_in(p, window); });
        return shown;
    }

    static bool show_in(Plugin& p, const clap_window* window) {
        if (!window || !p.editor || !is_our_api(window->api) || window->x11 == 0 || p.screen) return false;
        // The caller is the host, through a C function table, so no exception may leave here.
        try {
            ui::ensureApplication();
            // Owned locally until the view is attached: a failed attach frees the window and
            // leaves p.screen null, so the host can try again.
            auto screen = std::make_unique<Screen>();
            screen->window = std::make_unique<ui::Window>(ui::Size{double(p.gui_width), double(p.gui_height)});
            if (p.view_api.attach(p.editor, screen->window->contentView()) != 0) return false;
            // The window now holds the editor's view: it must outlive the
            // editor, which close_editor destroys first.
            p.screen.reset(screen.release());
            p.view_api.resize(p.editor, p.gui_width, p.gui_height);
            if (!p.screen->window->showOnScreen(window->x11)) return false;
        } catch (...) {
            return false;
        }
        // Last, because the host may destroy the plug-in in here: nothing after it reads p.
        p.to_host([&p] {
            // A timer already registered is kept. A host without timer support still gets a shown
            // window and a true result.
            if (p.timer == CLAP_INVALID_ID && p.host_timer && p.host_timer->register_timer) {
                clap_id id = CLAP_INVALID_ID;
                if (p.host_timer->register_timer(p.host, kPumpPeriodMs, &id)) p.timer = id;
            }
        });
        return true;
    }

    // Transient parents and titles concern floating windows, which create refuses.
    static bool set_transient(const clap_plugin*, const clap_window*) { return false; }
    static void suggest_title(const clap_plugin*, const char*) {}

    // The view's show takes 1 to show and 0 to hide, and answers 0 on success.
    static bool show(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        return p.editor && p.view_api.show(p.editor, 1) == 0;
    }

    static bool hide(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        return p.editor && p.view_api.show(p.editor, 0) == 0;
    }

    static void on_timer(const clap_plugin* plugin, clap_id id) {
        if (id != self(plugin).timer) return;
        // An event handled here may lead the host to destroy the plug-in, so the plug-in is not
        // touched from here on.
        QCoreApplication::processEvents();
        ui::RunLoop::main().runDue();
    }
};

namespace {

// The entries are matched by position and must keep the field order of clap_plugin_gui.
const clap_plugin_gui kGui{Gui::is_api_supported, Gui::preferred_api, Gui::create,     Gui::destroy,
                           Gui::set_scale,        Gui::get_size,      Gui::can_resize, Gui::resize_hints,
                           Gui::adjust_size,      Gui::set_size,      Gui::set_parent, Gui::set_transient,
                           Gui::suggest_title,    Gui::show,          Gui::hide};
const clap_plugin_timer_support kTimer{Gui::on_timer};

}  // namespace

// One constant table serves every instance; the functions find theirs through the clap_plugin
// argument.
const clap_plugin_gui* gui_extension() { return &kGui; }
const clap_plugin_timer_support* timer_extension() { return &kTimer; }

}  // namespace zendri::amp::clap
