// The editor library as the format adapter sees it: loaded with dlopen and
// reached only through the table zeq_editor_get_api returns.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>

#include "eq/editor/editor_api.h"
#include "eq/runtime/api.h"
#include "platform/ui/view.h"

namespace {

// A library that does not load ends the whole process, since no test could run without it.
// RTLD_LOCAL keeps its symbols out of the global scope. The handle is never closed, so the
// function tables stay valid until exit.
void* open(const char* path) {
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, ::dlerror());
        std::abort();
    }
    return handle;
}

struct Libraries {
    ZEQ_GetEditorApiFunction editor_get = nullptr;
    const ZEQ_Api* runtime = nullptr;
    Libraries() {
        // The last argument, 0, keeps a platform that is already set. This must come before the
        // first create, because Qt reads the variable when its application starts.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        void* eq = open(ZENDRI_EQ_LIBRARY);
        runtime = reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(eq, "zeq_runtime_get_api"))(1, sizeof(ZEQ_Api));
        editor_get = reinterpret_cast<ZEQ_GetEditorApiFunction>(::dlsym(open(ZENDRI_EQ_EDITOR_LIBRARY), "zeq_editor_get_api"));
    }
};

const Libraries& libraries() {
    static const Libraries l;
    return l;
}

struct Counts {
    int flush = 0, changed = 0, edited = 0;
};

// The record holds the address of counts as its context, so counts must outlive the time the
// record is installed. The lambdas capture nothing, which lets them convert to plain function
// pointers.
ZEQ_EditorHost host_for(Counts& counts) {
    ZEQ_EditorHost h{sizeof h, 1, &counts, [](void* c) { static_cast<Counts*>(c)->flush++; },
                     [](void* c, const ZEQ_Observation*) { static_cast<Counts*>(c)->changed++; },
                     [](void* c) { static_cast<Counts*>(c)->edited++; }};
    return h;
}

// Each test gets its own instance, destroyed after the test body, so a test must destroy its
// editors before it ends. In the status checks 0 is applied and 2 is invalid.
class EqEditorLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(runtime->create(&instance), 0u);
    }
    void TearDown() override { runtime->destroy(instance); }
    const ZEQ_Api* runtime = libraries().runtime;
    const ZEQ_EditorApi* api = libraries().editor_get(1, sizeof(ZEQ_EditorApi));
    ZEQ_Instance* instance = nullptr;
};

TEST_F(EqEditorLibrary, ExportsOnlyItsVersionedTable) {
    FILE* pipe = ::popen(("nm -D --defined-only '" + std::string(ZENDRI_EQ_EDITOR_LIBRARY) + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) symbols += buffer;
    ::pclose(pipe);
    // nm prints one line per defined dynamic symbol, and T marks global code. This match and a
    // newline count of one together show that nothing else is exported.
    EXPECT_NE(symbols.find(" T zeq_editor_get_api\n"), std::string::npos);
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), '\n'), 1) << symbols;

    const auto get = libraries().editor_get;
    EXPECT_EQ(get(1, 8), api);
    EXPECT_EQ(get(1, 72), api);
    // The table takes 72 bytes: two 32-bit header fields and eight 8-byte pointers. Sizes from 8,
    // the header alone, to 72 are accepted, so 7 and 73 each miss by one.
    for (auto [version, size] : {std::pair{1u, 7u}, {1u, 73u}, {0u, 72u}, {2u, 72u}}) EXPECT_EQ(get(version, size), nullptr);
    EXPECT_EQ(api->size, 72u);
    EXPECT_EQ(api->version, 1u);
    double w = 0, h = 0;
    EXPECT_EQ(api->minimum(&w, &h), 0u);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 680);
    EXPECT_EQ(api->minimum(nullptr, &h), 2u);
}

TEST_F(EqEditorLibrary, RefusesBadArgumentsAndChangesNothing) {
    ZEQ_Editor* editor = nullptr;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (auto [w, h] : {std::pair{nan, 600.0}, {inf, 600.0}, {-1.0, 600.0}, {8193.0, 600.0}, {600.0, nan}})
        EXPECT_EQ(api->create(instance, nullptr, w, h, &editor), 2u);
    EXPECT_EQ(api->create(nullptr, nullptr, 960, 680, &editor), 2u);
    EXPECT_EQ(api->create(instance, nullptr, 960, 680, nullptr), 2u);
    // A refused create does not write through its out pointer.
    EXPECT_EQ(editor, nullptr);
    // Both ends of the size range, 0 and 8192, are themselves allowed.
    for (auto [w, h] : {std::pair{0.0, 0.0}, {8192.0, 8192.0}}) {
        ASSERT_EQ(api->create(instance, nullptr, w, h, &editor), 0u);
        EXPECT_EQ(api->destroy(editor), 0u);
    }
    EXPECT_EQ(api->destroy(nullptr), 2u);
    EXPECT_EQ(api->view(nullptr), nullptr);
    EXPECT_EQ(api->resize(nullptr, 1, 1), 2u);
    EXPECT_EQ(api->visible(nullptr, 1), 2u);
    EXPECT_EQ(api->refresh(nullptr), 2u);
    EXPECT_EQ(api->host(nullptr, nullptr), 2u);
}

TEST_F(EqEditorLibrary, HostsViewsAndCallbacks) {
    // Given a parent, create hands the view to it and the editor keeps a plain pointer. destroy
    // takes the view back out of the parent before deleting it, so the parent must still be alive
    // then.
    zendri::ui::View parent({0, 0, 1200, 800});
    ZEQ_Editor* editor = nullptr;
    ASSERT_EQ(api->create(instance, &parent, 1200, 800, &editor), 0u);
    auto* view = static_cast<zendri::ui::View*>(api->view(editor));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(parent.subviews().size(), 1u);
    EXPECT_EQ(parent.subviews()[0].get(), view);
    EXPECT_EQ(view->accessibility().label, "Zendri EQ");
    EXPECT_EQ(api->resize(editor, 700, 500), 0u);  // below the minimum is allowed
    EXPECT_EQ(view->frame().width, 700);
    EXPECT_EQ(api->resize(editor, std::numeric_limits<double>::infinity(), 500), 2u);
    EXPECT_EQ(view->frame().width, 700);
    EXPECT_EQ(api->visible(editor, 2), 2u);
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(api->visible(editor, 0), 0u);
    EXPECT_TRUE(view->isHidden());
    EXPECT_EQ(api->visible(editor, 1), 0u);

    Counts counts;
    ZEQ_EditorHost host = host_for(counts);
    // The record takes 40 bytes: two 32-bit fields, the context and three callbacks. A wrong size
    // or version is refused on its own.
    host.size = 48;
    EXPECT_EQ(api->host(editor, &host), 2u);
    host.size = 40;
    host.version = 2;
    EXPECT_EQ(api->host(editor, &host), 2u);
    host.version = 1;
    ASSERT_EQ(api->host(editor, &host), 0u);
    host.size = 0;  // the editor keeps its own copy
    EXPECT_EQ(api->refresh(editor), 0u);
    EXPECT_EQ(counts.flush, 1);
    EXPECT_EQ(counts.changed, 1);
    host.size = 48;
    EXPECT_EQ(api->host(editor, &host), 2u);  // refused: the earlier record stays
    EXPECT_EQ(api->refresh(editor), 0u);
    EXPECT_EQ(counts.flush, 2);
    // Null removes the host. refresh still succeeds but calls no one, so flush stays at 2.
    EXPECT_EQ(api->host(editor, nullptr), 0u);
    EXPECT_EQ(api->refresh(editor), 0u);
    EXPECT_EQ(counts.flush, 2);

    EXPECT_EQ(api->destroy(editor), 0u);
    EXPECT_TRUE(parent.subviews().empty());
}

TEST_F(EqEditorLibrary, OtherThreadsAreRefused) {
    ZEQ_Editor* editor = nullptr;
    ASSERT_EQ(api->create(instance, nullptr, 960, 680, &editor), 0u);
    Counts counts;
    const ZEQ_EditorHost host = host_for(counts);
    ASSERT_EQ(api->host(editor, &host), 0u);
    // The lambda uses the test's locals by reference, so the thread is joined at once. The checks
    // after it then see whatever the refused calls left behind.
    std::thread([&] {
        ZEQ_Editor* other = nullptr;
        EXPECT_EQ(api->create(instance, nullptr, 960, 680, &other), 2u);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(api->view(editor), nullptr);
        EXPECT_EQ(api->resize(editor, 1000, 700), 2u);
        EXPECT_EQ(api->visible(editor, 0), 2u);
        EXPECT_EQ(api->refresh(editor), 2u);
        EXPECT_EQ(api->host(editor, nullptr), 2u);
        EXPECT_EQ(api->destroy(editor), 2u);
        double w = 0, h = 0;
        EXPECT_EQ(api->minimum(&w, &h), 0u);  // the one entry for any thread
    }).join();
    auto* view = static_cast<zendri::ui::View*>(api->view(editor));
    // Still 960, not the 1000 asked for on the other thread.
    EXPECT_EQ(view->frame().width, 960);
    EXPECT_FALSE(view->isHidden());
    EXPECT_EQ(api->refresh(editor), 0u);
    EXPECT_EQ(counts.flush, 1);  // the host record is still installed
    EXPECT_EQ(api->destroy(editor), 0u);
}

}  // namespace
