// Plug-in editors embedded in a host window on a real X server (Xvfb): the
// framework-built keyed plug-in's editor, in its VST3 and CLAP forms, is
// attached to a window of ours, resized and closed, and a screenshot taken
// by xwd shows its pixels inside that window.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/hosting/editor_run_loop.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_editor.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/source_dir.h"
#include "tests/support/x_server.h"

// LeakSanitizer looks this function up by its exact C name and reads one suppression per line,
// each matching a module, file or function in a leak's stack. In a build without the sanitizer
// nothing calls it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:zendri_dpf_keyed.so\nleak:zendri_dpf_keyed.clap\nleak:libGLX\nleak:libGL\nleak:swrast\nleak:libX11\n"
           "leak:libxcb\nleak:libLLVM\nleak:dri\n";
}

namespace zendri {
namespace {

namespace fs = std::filesystem;

// A private X server for this process, with a connection that makes the
// host's windows.
class XDisplay {
public:
    // Returns false when the server is not running or refuses the connection. display_ is filled
    // in only on success, so an empty display() is how SetUp recognises a failed start.
    bool start() {
        if (!server_.running()) return false;
        connection_ = xcb_connect(server_.display().c_str(), nullptr);
        // xcb_connect returns a connection object even on failure, and that object must be
        // released too. Clearing the pointer keeps the destructor from disconnecting a second
        // time.
        if (xcb_connection_has_error(connection_)) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
            return false;
        }
        display_ = server_.display();
        // Code in this process that opens the default display, such as a plug-in's toolkit, finds
        // the server through this variable. The 1 replaces a value that is already set.
        setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    // The body runs before the members are destroyed, so the connection closes while the server is
    // still up.
    ~XDisplay() {
        if (connection_) xcb_disconnect(connection_);
    }
    xcb_connection_t* c() const { return connection_; }
    const std::string& display() const { return display_; }

    // Makes a mapped, borderless window with a black background, so parts the editor does not
    // cover cannot count as green. Windows are not destroyed one by one; the server drops them
    // when the connection closes.
    std::uint32_t window(int width, int height) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t w = xcb_generate_id(connection_);
        const std::uint32_t values[] = {screen->black_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL, values);
        xcb_map_window(connection_, w);
        sync();
        return w;
    }
    void resize(std::uint32_t w, int width, int height) {
        // The values must follow the order of the mask bits, width before height, whatever order
        // the flags are written in.
        const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(connection_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync();
    }
    // A round trip: the server has done what we asked before another client looks.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    std::uint32_t first_child(std::uint32_t w) {
        // The reply is allocated with malloc and holds the child list itself, so the id is copied
        // out before the reply is freed. The result is 0 when the window has no children or the
        // query fails.
        xcb_query_tree_reply_t* t = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, w), nullptr);
        std::uint32_t child = t && t->children_len ? xcb_query_tree_children(t)[0] : 0;
        free(t);
        return child;
    }

private:
    // The screen has to hold a 400 x 300 window placed at 10, 10.
    test::XServer server_{"800x600x24"};
    xcb_connection_t* connection_ = nullptr;
    std::string display_;
};

// The window's pixels as xwd writes them, read back through ImageMagick.
struct Shot {
    // Rows are stored one after another without padding, three bytes per pixel. In a
    // 320-pixel-wide image, at(2, 1) starts at byte 3 * (1 * 320 + 2) = 966. The coordinates must
    // lie inside the image.
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(y) * width + x);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
    // The share of pixels in a rectangle that are the editor's green.
    double green_share(int x0, int y0, int x1, int y1) const {
        // The right and bottom edges are exclusive, so 0, 0, 320, 200 covers a whole 320 x 200
        // image. An empty rectangle gives 0.0 and avoids a division by zero.
        int green = 0, all = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++all) {
                const auto p = at(x, y);
                // The thresholds leave some room around pure green. The comparison adds 1 or 0 to
                // the count.
                green += p[0] < 40 && p[1] > 160 && p[2] < 40;
            }
        return all ? static_cast<double>(green) / all : 0.0;
    }
};

std::uint32_t big_endian(const unsigned char* p) {
    // Each byte is widened before it is shifted, because a byte of 0x80 or more moved up by 24
    // bits does not fit a signed int.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// xwd writes the window's pixels in its own dump format: a header of
// big-endian 32-bit fields, the window name, the colour map, then rows.
Shot screenshot(const std::string& display, std::uint32_t window, const fs::path& folder) {
    const fs::path dump = folder / "shot.xwd";
    const std::string cmd = "xwd -display " + display + " -id " + std::to_string(window) + " -silent -out " +
                            test::quoted(dump.string());
    Shot s;
    std::string out;
    // A function that returns a value cannot use the ASSERT macros, so each failure is recorded by
    // hand and an empty Shot is returned.
    if (test::run(cmd, &out) != 0) {
        ADD_FAILURE() << "xwd failed: " << out;
        return s;
    }
    const std::string bytes = test::read_file(dump);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The fixed part of the header is 25 fields of 4 bytes. The last field read below is number
    // 19, at bytes 76 to 79, so this check covers them all.
    if (bytes.size() < 100) {
        ADD_FAILURE() << "short dump";
        return s;
    }
    auto field = [&](int i) { return big_endian(b + 4 * i); };
    const std::uint32_t header = field(0), format = field(2), width = field(4), height = field(5),
                        byte_order = field(7), bits = field(11), line = field(12), red = field(14),
                        green = field(15), blue = field(16), colours = field(19);
    // The header size already includes the window name, and each colour map entry takes 12 bytes.
    // With 256 colours the rows start 3072 bytes after the header.
    const std::size_t start = header + 12u * colours;
    // Format 2 is the packed-pixel layout, the one the loop below can read. The length check keeps
    // that loop inside the dump, and is done in size_t so that line times height cannot wrap at 32
    // bits.
    if (format != 2 || bits != 32 || bytes.size() < start + std::size_t{line} * height) {
        ADD_FAILURE() << "unexpected dump: format " << format << ", " << bits << " bits per pixel";
        return s;
    }
    // Shifts a colour down by the position of its mask's lowest set bit: mask 0xFF00 gives a shift
    // of 8, so pixel 0x00FF00 yields 255. Testing the mask first ends the search for an empty
    // mask, which yields 0.
    auto channel = [](std::uint32_t pixel, std::uint32_t mask) {
        int shift = 0;
        while (mask && !(mask >> shift & 1u)) ++shift;
        return static_cast<unsigned char>((pixel & mask) >> shift);
    };
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.rgb.resize(std::size_t{3} * width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows are stepped by the dump's own line length, which may include padding beyond 4
            // bytes per pixel.
            const unsigned char* p = b + start + std::size_t{y} * line + 4u * x;
            // A nonzero byte order means the most significant byte comes first; otherwise the
            // pixel is put together from the low byte up.
            const std::uint32_t pixel = byte_order ? big_endian(p)
                                                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 |
                                                      std::uint32_t{p[1]} << 8 | p[0]);
            unsigned char* o = &s.rgb[3 * (std::size_t{y} * width + x)];
            o[0] = channel(pixel, red);
            o[1] = channel(pixel, green);
            o[2] = channel(pixel, blue);
        }
    return s;
}

// Building the plug-in and starting the X server are slow, so both happen once for the suite and
// are shared through static members. SetUp then decides for each test whether to skip, fail or
// run.
class PluginEditor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves server_ null, which SetUp reports as a skip. The shell command
        // succeeds only if both programs are found.
        if (!fs::exists(test::kDpfMakefile) || system("command -v Xvfb >/dev/null && command -v xwd >/dev/null") != 0)
            return;
        // The editors draw with GL through Mesa's software rasteriser, which
        // keeps state reached only from its own globals; the GL library
        // unloads the driver when the display closes, and the leak checker
        // then finds that state unreachable in a module it cannot name. Held
        // loaded, the driver's globals still reach it.
        dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
        bundle_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_keyed"), "zendri_dpf_keyed",
                                         ZENDRI_DPF_BUILD_DIR, log_);
        server_ = new XDisplay();
        if (!server_->start()) log_ += "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        // Runs before static objects are destroyed, and deleting a null pointer is harmless when
        // the suite never started a server.
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Missing tools cause a skip, while a failed build or a server that did not start is a
        // real failure and prints the collected log.
        if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no editor to host";
        if (!server_) GTEST_SKIP() << "Xvfb or xwd is missing";
        ASSERT_FALSE(bundle_.empty()) << "building the keyed test plug-in failed:\n" << log_;
        ASSERT_FALSE(server_->display().empty()) << log_;
    }
    static std::unique_ptr<PluginNode> load(bool clap) {
        auto node = std::make_unique<PluginNode>();
        if (clap) {
            // The build puts the CLAP file next to the VST3 bundle, so its path is derived from
            // that bundle's folder.
            const std::string file = fs::path(bundle_).parent_path() / "zendri_dpf_keyed.clap";
            EXPECT_TRUE(node->load_plugin(file, "studio.zendri.test.dpf-keyed")) << node->last_error;
        } else {
            // The VST3 class id is read from the bundle by a scan, whereas the CLAP form is loaded
            // by its fixed text id.
            const auto list = scan_vst3_bundle_in_process(bundle_);
            EXPECT_EQ(list.size(), 1u);
            if (!list.empty()) {
                EXPECT_TRUE(node->load_plugin(bundle_, tuid_to_hex(list[0].uid))) << node->last_error;
            }
        }
        EXPECT_TRUE(node->activate(256, 48000.0));
        return node;
    }
    // Services the editor (its timers draw it) for a while.
    static void pump(PluginNode& node, int milliseconds = 300) {
        // The steady clock is used so that a change of the system time cannot stretch or cut short
        // the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            node.service_editor_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Opens, shows, resizes and closes the editor in a 320 x 200 window.
    static void open_resize_close(PluginNode& node) {
        XDisplay& x = *server_;
        EXPECT_TRUE(node.has_editor());
        const std::uint32_t parent = x.window(320, 200);
        EXPECT_EQ(native_view_child_count(parent), 0);
        // The callback refers to a local of this function, and the closes at the end clear it.
        // Nothing else here resizes the parent, so the larger screenshot below depends on this
        // callback being run.
        node.set_editor_resize_callback([&](int w, int h) {
            x.resize(parent, w, h);
            return true;
        });
        // The view is created before it is attached, so its size is known before a window has to
        // hold it.
        ASSERT_TRUE(node.create_editor_view());
        EXPECT_EQ(node.editor_size(), (std::pair<int, int>{320, 200}));
        ASSERT_TRUE(node.attach_editor_view(parent, 0.0)) << node.last_error;
        EXPECT_TRUE(node.editor_open());
        EXPECT_EQ(native_view_child_count(parent), 1);
        EXPECT_GT(EditorRunLoop::main().size(), 0u) << "the editor's timer runs on the host's loop";
        pump(node);

        const test::TempDir tmp;
        Shot shot = screenshot(x.display(), parent, tmp.path());
        // A failed screenshot comes back with no pixels, so the width is asserted before any are
        // read.
        ASSERT_EQ(shot.width, 320);
        EXPECT_GT(shot.green_share(0, 0, 320, 200), 0.95) << "the editor's pixels fill our window";

        EXPECT_TRUE(node.editor_can_resize());
        // A width of 0 rejects the whole request; the usable height of 500 is not applied by
        // itself.
        EXPECT_EQ(node.resize_editor(0, 500), (std::pair<int, int>{320, 200})) << "no change";
        EXPECT_EQ(node.resize_editor(400, 300), (std::pair<int, int>{400, 300}));
        pump(node);
        int w = 0, h = 0;
        // Measures the plug-in's own window, not the parent, which shows that the new size reached
        // the editor.
        EXPECT_TRUE(native_view_size(x.first_child(parent), w, h));
        EXPECT_EQ(std::make_pair(w, h), (std::pair<int, int>{400, 300}));
        shot = screenshot(x.display(), parent, tmp.path());
        EXPECT_GT(shot.green_share(0, 0, 400, 300), 0.95) << "the resized editor fills the resized window";

        node.close_editor();
        EXPECT_FALSE(node.editor_open());
        pump(node, 50);
        EXPECT_EQ(native_view_child_count(parent), 0) << "the editor's window is gone";
        // The run loop is shared by the whole process, so this count reaches 0 only if every test
        // closes the editors it opens.
        EXPECT_EQ(EditorRunLoop::main().size(), 0u) << "the editor's timers are unregistered";
        node.close_editor();  // a second close only clears the callbacks
        EXPECT_FALSE(node.editor_open());
    }
    static inline std::string bundle_, log_;
    static inline XDisplay* server_ = nullptr;
};

TEST_F(PluginEditor, NativeViewsAreTheServersWindows) {
    const std::uint32_t w = server_->window(200, 100);
    EXPECT_TRUE(native_view_handle_valid(w));
    EXPECT_TRUE(set_native_view_clips_to_bounds(w));
    int width = 0, height = 0;
    EXPECT_TRUE(native_view_size(w, width, height));
    EXPECT_EQ(std::make_pair(width, height), (std::pair<int, int>{200, 100}));
    // The third value lies beyond the id just created and names no window. The last one needs more
    // than 32 bits, and cutting it down to an X id would turn it into 0.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{4095}, std::uint64_t{w} + 12345, std::uint64_t{1} << 40}) {
        EXPECT_FALSE(native_view_handle_valid(bad)) << bad;
        EXPECT_FALSE(set_native_view_clips_to_bounds(bad));
        // -1 marks a bad handle and stays distinct from 0, which means a valid window without
        // children.
        EXPECT_EQ(native_view_child_count(bad), -1);
        EXPECT_FALSE(native_view_size(bad, width, height));
    }
}

TEST_F(PluginEditor, Vst3EditorAttachesDrawsResizesAndCloses) {
    auto node = load(false);
    open_resize_close(*node);

    // A handle that names no window is refused before the plug-in sees it.
    EXPECT_FALSE(node->attach_editor_view(4100, 0.0));
    EXPECT_NE(node->last_error.find("attach_editor_view refused: parent handle is not a valid"), std::string::npos);

    // A container that is not the size the editor was sized to is refused.
    const std::uint32_t wide = server_->window(322, 200);
    ASSERT_TRUE(node->create_editor_view());
    EXPECT_EQ(node->editor_size(), (std::pair<int, int>{320, 200})) << "a new view starts at its default size";
    EXPECT_FALSE(node->attach_editor_view(wide, 0.0));
    EXPECT_EQ(node->last_error,
              "attach_editor_view refused: the editor's container is 322 by 200, not the 320 by 200 it was sized to");
    EXPECT_FALSE(node->editor_in_use()) << "what the attempt made is released";
    // One pixel of difference in each direction is accepted, where the two extra pixels of 322
    // were refused. The refusal released the view, so open_editor has to create a new one.
    server_->resize(wide, 321, 199);
    EXPECT_TRUE(node->open_editor(wide));
    node->close_editor();
}

TEST_F(PluginEditor, ClapEditorAttachesDrawsResizesAndCloses) {
    auto node = load(true);
    EXPECT_TRUE(node->editor_events_supported());
    bool shown = false;
    node->set_editor_visibility_callback([&](bool visible) { shown = visible; });
    open_resize_close(*node);
    // The last visibility report, if one came, must have said hidden.
    EXPECT_FALSE(shown);
    EXPECT_FALSE(node->editor_show_refused_but_attached());
}

TEST_F(PluginEditor, ClapEditorCloseOffItsThreadThrows) {
    auto node = load(true);
    const std::uint32_t parent = server_->window(320, 200);
    ASSERT_TRUE(node->open_editor(parent));
    std::string error;
    // The exception is caught inside the thread, since one that escaped it would end the process.
    // Joining before error is read makes the access free of a race.
    std::thread([&] {
        try {
            node->close_editor();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "Close the CLAP editor on its GUI thread");
    // The refused close leaves the editor as it was, so this thread can still close it properly.
    EXPECT_TRUE(node->editor_open());
    node->close_editor();
    EXPECT_FALSE(node->editor_open());
}

}  // namespace
}  // namespace zendri
