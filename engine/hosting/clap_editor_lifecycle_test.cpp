/*
 * Runs the editor lifecycle against an in-process plug-in GUI, with no window system involved.
 * FakeGui answers the native calls and counts them, while Fixture binds it to an editor and
 * records what the host callbacks receive. The tests compare both sides, so a missing or doubled
 * destroy, resize or visibility call shows up as a wrong count or list.
 */
#include "engine/hosting/clap_editor_lifecycle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace zendri {
namespace {

// A plug-in GUI whose answers the test sets; it can post notices from
// inside its own calls, as plug-ins do.
struct FakeGui {
    clap_plugin plugin{};
    clap_plugin_gui gui{};
    ClapEditorLifecycle* editor = nullptr;
    bool embeddable = true, show_answer = true, adds_child = false;
    int children = 0, creates = 0, destroys = 0, set_sizes = 0;
    std::uint32_t width = 300, height = 200;
    bool request_from_set_size = false, request_result = false;

    // The GUI functions are plain pointers without captures, so plugin_data is their way back to
    // the test's state. It holds this object's address, which means a FakeGui must stay where it
    // was built.
    static FakeGui* of(const clap_plugin* p) { return static_cast<FakeGui*>(p->plugin_data); }
    FakeGui() {
        plugin.plugin_data = this;
        gui.is_api_supported = [](const clap_plugin* p, const char* api, bool floating) {
            return of(p)->embeddable && !floating && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
        };
        gui.create = [](const clap_plugin* p, const char*, bool) { return ++of(p)->creates > 0; };
        gui.destroy = [](const clap_plugin* p) { ++of(p)->destroys; };
        gui.get_size = [](const clap_plugin* p, std::uint32_t* w, std::uint32_t* h) {
            *w = of(p)->width;
            *h = of(p)->height;
            return true;
        };
        gui.can_resize = [](const clap_plugin*) { return true; };
        gui.adjust_size = [](const clap_plugin*, std::uint32_t*, std::uint32_t*) { return true; };
        gui.set_size = [](const clap_plugin* p, std::uint32_t w, std::uint32_t h) {
            FakeGui* f = of(p);
            ++f->set_sizes;
            f->width = w;
            f->height = h;
            // Asks for 10 more than it was just given, so that a request wrongly passed on to the
            // host would show as an extra entry in resizes.
            if (f->request_from_set_size) f->request_result = f->editor->request_resize(w + 10, h);
            return true;
        };
        gui.set_parent = [](const clap_plugin* p, const clap_window* w) {
            // The child is added before the answer, within the span attach() measures with its
            // counter. Parent 99 is the one accepted; another id makes set_parent fail.
            if (of(p)->adds_child) ++of(p)->children;
            return w->x11 == 99;
        };
        gui.show = [](const clap_plugin* p) { return of(p)->show_answer; };
        gui.hide = [](const clap_plugin*) { return true; };
    }
};

struct Fixture {
    FakeGui fake;
    ClapEditorLifecycle editor;
    std::vector<std::pair<int, int>> resizes;
    std::vector<bool> visibility;
    int closed = 0;
    Fixture() {
        // The fake and the callbacks keep pointers into this object, so a Fixture must not be
        // copied or moved.
        fake.editor = &editor;
        editor.bind(&fake.plugin, &fake.gui);
        editor.resize_callback = [this](std::int32_t w, std::int32_t h) {
            resizes.emplace_back(w, h);
            return true;
        };
        editor.visibility_callback = [this](bool v) { visibility.push_back(v); };
        editor.closed_callback = [this] { ++closed; };
        editor.child_view_counter = [this](std::uint64_t) { return fake.children; };
    }
};

TEST(ClapEditorLifecycle, AFloatingOnlyGuiGetsNoEditor) {
    Fixture f;
    f.fake.embeddable = false;
    EXPECT_FALSE(f.editor.create());
    EXPECT_FALSE(f.editor.exists());
    // The refused is_api_supported short-circuits the native create.
    EXPECT_EQ(f.fake.creates, 0);
    f.editor.post(ClapEditorLifecycle::kClosed);  // the gate is closed again: dropped
    EXPECT_EQ(f.editor.pending.load(), 0u);
}

TEST(ClapEditorLifecycle, AttachShowsAndAChildViewCountsAsShown) {
    Fixture f;
    // The gate starts closed, so the bit never reaches pending and cannot end the attach that
    // follows.
    f.editor.closed(false);  // before creation: ignored
    ASSERT_TRUE(f.editor.attach(99));
    EXPECT_TRUE(f.editor.visible);
    EXPECT_FALSE(f.editor.show_refused_but_attached);
    EXPECT_EQ(f.closed, 0);
    EXPECT_EQ(f.editor.size(), (std::pair<std::int32_t, std::int32_t>{300, 200}));
    f.editor.close();
    EXPECT_EQ(f.fake.destroys, 1);
    EXPECT_EQ(f.visibility, (std::vector<bool>{true, false}));

    // Show is refused, but the count goes from 0 to 1 during set_parent, which is enough for
    // attach.
    Fixture g;
    g.fake.show_answer = false;
    g.fake.adds_child = true;
    ASSERT_TRUE(g.editor.attach(99));
    EXPECT_TRUE(g.editor.show_refused_but_attached);

    Fixture h;
    h.fake.show_answer = false;
    EXPECT_FALSE(h.editor.attach(99)) << "refused show and no child view";
    EXPECT_FALSE(h.editor.exists());
    // The failed attach above closed its GUI, so this one creates a new one before the parent is
    // refused.
    EXPECT_FALSE(h.editor.attach(5)) << "set_parent refused";
}

TEST(ClapEditorLifecycle, RequestResizeInsideSetSizeIsAcceptedWithoutASecondHostResize) {
    Fixture f;
    ASSERT_TRUE(f.editor.attach(99));
    f.fake.request_from_set_size = true;
    // From inside set_size(400, 250) the fake requests 410 x 250. It is told true, yet the host
    // list holds just the first size, and the fake's own size stays 400 x 250.
    EXPECT_EQ(f.editor.resize(400, 250), (std::pair<std::int32_t, std::int32_t>{400, 250}));
    EXPECT_TRUE(f.fake.request_result);
    EXPECT_EQ(f.resizes, (std::vector<std::pair<int, int>>{{400, 250}}));
    // A zero width returns the current size before any set_size, so the count below stays at 1.
    EXPECT_EQ(f.editor.resize(0, 10), (std::pair<std::int32_t, std::int32_t>{400, 250}));
    EXPECT_EQ(f.fake.set_sizes, 1);

    f.fake.request_from_set_size = false;
    EXPECT_TRUE(f.editor.request_resize(500, 300));
    EXPECT_FALSE(f.editor.request_resize(0, 300));
    // 1u << 31 is 2147483648, one more than the signed callback arguments can hold.
    EXPECT_FALSE(f.editor.request_resize(1u << 31, 300));
    f.editor.close();
}

TEST(ClapEditorLifecycle, AClosedAndDestroyedNoticeDestroysTheGuiOnce) {
    Fixture f;
    ASSERT_TRUE(f.editor.attach(99));
    // The post only sets bits; nothing is destroyed until service_events() runs on the thread that
    // created the GUI.
    std::thread([&] { f.editor.closed(true); }).join();  // from the plug-in's own thread
    f.editor.service_events();
    EXPECT_FALSE(f.editor.exists());
    EXPECT_EQ(f.fake.destroys, 1);
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(f.visibility.back(), false);
    // With pending empty and no GUI left, both calls do nothing, so the counts below must not
    // move.
    f.editor.service_events();
    f.editor.close();
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(f.fake.destroys, 1);
    // Works because the gate is closed with no post in flight, the state create() requires before
    // it opens it again.
    EXPECT_TRUE(f.editor.create()) << "a later create makes a new GUI";
    f.editor.close();
}

TEST(ClapEditorLifecycle, GuiCallsBelongToTheThreadThatCreatedIt) {
    Fixture f;
    ASSERT_TRUE(f.editor.create());
    std::string error;
    // Starts at -1 so that the {0, 0} expected below must have come from size().
    std::pair<std::int32_t, std::int32_t> size{-1, -1};
    std::thread([&] {
        size = f.editor.size();
        // Caught inside the thread, because an exception that leaves a std::thread function ends
        // the process.
        try {
            f.editor.close();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "Close the CLAP editor on its GUI thread");
    EXPECT_EQ(size, (std::pair<std::int32_t, std::int32_t>{0, 0}));
    // The GUI survived the refused close, so bind() still throws; it is accepted after the owner
    // thread has closed the editor.
    EXPECT_THROW(f.editor.bind(nullptr, nullptr), std::runtime_error);
    f.editor.close();
    EXPECT_NO_THROW(f.editor.bind(nullptr, nullptr));
}

}  // namespace
}  // namespace zendri
