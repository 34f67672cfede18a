// A fork while another thread holds the control-mutex list: the child's own
// control mutexes (made and ended, as a child's exit ends them) go on.
#include "engine/graph/control_mutex.h"

#include <gtest/gtest.h>

#include "tests/support/forked_children.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(ForkKeptMutexes, AChildForkedWhileTheControlMutexListIsHeldEndsItsMutexes) {
    test::ScopedThreads makers;
    for (int i = 0; i < 3; ++i)
        makers.start([](const test::ScopedThreads& t) {
            while (!t.stopping()) ControlMutex made;
        });
    const test::ForkedChildren seen = test::fork_children(200, [] { ControlMutex made; });
    EXPECT_EQ(seen.hung, 0) << "a child forked beside the threads making control mutexes never ended its own";
    EXPECT_EQ(seen.failed, 0);
}

}  // namespace
}  // namespace zendri
