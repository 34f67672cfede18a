/*
 * Checks the fixture cache by what a caller can see: how often the make callback runs and what
 * lands in the target folder. Each case takes its own key from fresh_key, because an entry left by
 * an earlier run would keep the callback from running. The callbacks write sub/f.txt through
 * write_file, and read_file reads the copy back.
 */
#include "tests/support/fixture_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace zendri::test {
namespace {

namespace fs = std::filesystem;

// Keys of this run only: the cache lives as long as the build folder.
std::string fresh_key(const std::string& what) {
    return what + " " + std::to_string(::getpid()) + " " +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool write_file(const fs::path& into, const std::string& text) {
    // The file sits one level down, so the copy out of the cache has to be recursive.
    fs::create_directories(into / "sub");
    std::ofstream(into / "sub" / "f.txt") << text;
    return true;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FixtureCache, MakesOnceAndCopiesIntoEveryFolderAfter) {
    const std::string key = fresh_key("once");
    int made = 0;
    TempDir first, second;
    EXPECT_TRUE(fill_from_cache(first.path(), key, {}, [&](const fs::path& into) { return ++made, write_file(into, "x"); }));
    // This callback would write "y"; "x" in the second folder shows that the first entry was
    // copied.
    EXPECT_TRUE(fill_from_cache(second.path(), key, {}, [&](const fs::path& into) { return ++made, write_file(into, "y"); }));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(read_file(first / "sub/f.txt"), "x");
    EXPECT_EQ(read_file(second / "sub/f.txt"), "x");
}

TEST(FixtureCache, AFailedMakeLeavesNothingAndIsTriedAgain) {
    const std::string key = fresh_key("fails");
    TempDir dir;
    // The comma operator writes the file first and then yields false: a make that fails half way.
    EXPECT_FALSE(fill_from_cache(dir.path(), key, {}, [&](const fs::path& into) { return write_file(into, "half"), false; }));
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_TRUE(fill_from_cache(dir.path(), key, {}, [&](const fs::path& into) { return write_file(into, "whole"); }));
    EXPECT_EQ(read_file(dir / "sub/f.txt"), "whole");
    // A command that fails is a failed make too.
    EXPECT_FALSE(fill_from_command(dir.path(), "false " + fresh_key("command"), {}));
}

TEST(FixtureCache, ASourceFileTheRecipeReadsIsPartOfTheKey) {
    const std::string key = fresh_key("inputs");
    int made = 0;
    TempDir a, b;
    const auto make = [&](const fs::path& into) { return ++made, write_file(into, "m"); };
    EXPECT_TRUE(fill_from_cache(a.path(), key, {"tests/support/fixture_cache.h"}, make));
    // Key and callback are the same as above; only the input differs, which changes the recipe's
    // hash, so made reaches 2.
    EXPECT_TRUE(fill_from_cache(b.path(), key, {"tests/support/fixture_cache.cpp"}, make));
    EXPECT_EQ(made, 2);
}

TEST(FixtureCache, CallersAtTheSameTimeMakeItOnce) {
    const std::string key = fresh_key("together");
    std::atomic<int> made{0};
    TempDir dirs[4];
    std::vector<std::thread> threads;
    std::atomic<int> filled{0};
    for (TempDir& d : dirs)
        threads.emplace_back([&] {
            // Each call opens the lock file itself, so flock also holds back threads of one
            // process. Each true adds 1 to filled.
            filled += fill_from_cache(d.path(), key, {}, [&](const fs::path& into) {
                ++made;
                // Keeps the make going long enough for the other threads to arrive during it.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return write_file(into, "t");
            });
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(filled.load(), 4);
    for (TempDir& d : dirs) EXPECT_EQ(read_file(d / "sub/f.txt"), "t");
}

}  // namespace
}  // namespace zendri::test
