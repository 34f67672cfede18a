/*
 * Runs read_file and write_file_atomic against real files and checks the numeric status together
 * with what is left on disk. The fixture gives each test an empty folder of its own, and its
 * helpers go through standard streams, so the expected contents don't depend on the functions
 * being tested. Failure cases also look for changed output buffers and leftover temporary files.
 */
#include "synth/state/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace zendri_synth::state;
namespace fs = std::filesystem;

namespace synth_files_test {

using Bytes = std::vector<uint8_t>;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders apart when tests run in parallel; remove_all
    // below clears what an earlier run with the same process id may have left.
    dir_ = fs::path(::testing::TempDir()) / ("synth_files_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // can be read at once.
  void put(const std::string& name, size_t size, uint8_t fill = 'x') const {
    std::ofstream(path(name), std::ios::binary) << std::string(size, char(fill));
  }
  Bytes content(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Names in the folder other than `keep`: leftovers of temporary files.
  std::vector<std::string> others(const std::string& keep = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path dir_;
};

}  // namespace synth_files_test
using namespace synth_files_test;

TEST_F(Folder, ReadSizesAndKinds) {
  put("limit", 65536);
  put("over", 65537);
  put("empty", 0);
  // A one-byte marker shows whether a call wrote to the buffer: successful reads must replace it,
  // even with nothing, and refused ones must leave it.
  Bytes out = {1};
  ASSERT_EQ(read_file(path("limit").c_str(), out), 0);
  EXPECT_EQ(out.size(), 65536u);
  out = {1};
  EXPECT_EQ(read_file(path("over").c_str(), out), 4);
  EXPECT_EQ(out, Bytes{1});
  ASSERT_EQ(read_file(path("empty").c_str(), out), 0);
  EXPECT_TRUE(out.empty());
  out = {1};
  // A folder can be opened read-only, so this is refused by the regular-file check and not by
  // open.
  EXPECT_EQ(read_file(dir_.c_str(), out), 10);
  EXPECT_EQ(read_file(path("missing").c_str(), out), 10);
  EXPECT_EQ(read_file(nullptr, out), 1);
  EXPECT_EQ(read_file("", out), 1);
  EXPECT_EQ(out, Bytes{1});
  // Links are followed: the type and size checks apply to the file behind the link.
  fs::create_symlink(path("limit"), path("link"));
  ASSERT_EQ(read_file(path("link").c_str(), out), 0);
  EXPECT_EQ(out.size(), 65536u);
}

TEST_F(Folder, ReadNeverWaitsOnFifoOrDevice) {
  // Nobody writes to the FIFO: a blocking open or read would hang here.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  Bytes out;
  EXPECT_EQ(read_file(path("fifo").c_str(), out), 10);
  // This device never reaches an end, so it has to be refused by its type before the first read.
  EXPECT_EQ(read_file("/dev/zero", out), 10);
}

TEST_F(Folder, WriteReplacesOnlyWhenAsked) {
  const Bytes first(100, 'a'), second(5000, 'b');
  ASSERT_EQ(write_file_atomic(path("s.zsp").c_str(), first, false), 0);
  EXPECT_EQ(content("s.zsp"), first);
  EXPECT_EQ(write_file_atomic(path("s.zsp").c_str(), second, false), 11);
  EXPECT_EQ(content("s.zsp"), first);
  ASSERT_EQ(write_file_atomic(path("s.zsp").c_str(), second, true), 0);
  EXPECT_EQ(content("s.zsp"), second);
  EXPECT_TRUE(others("s.zsp").empty());
}

TEST_F(Folder, WriteFailuresLeaveNoTemporary) {
  const Bytes data(10, 'd');
  // The size is checked before the folder is opened, so nothing is created here.
  EXPECT_EQ(write_file_atomic(path("big").c_str(), Bytes(65537), true), 4);
  EXPECT_EQ(write_file_atomic(path("nofolder/x.zsp").c_str(), data, true), 10);
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(write_file_atomic(path("sub").c_str(), data, true), 10);  // rename onto a folder
  EXPECT_EQ(write_file_atomic(path("sub").c_str(), data, false), 11);
  EXPECT_EQ(write_file_atomic(nullptr, data, true), 1);
  EXPECT_EQ(write_file_atomic("", data, true), 1);
  // Both writes onto "sub" fail after their temporary file exists, so this proves the cleanup on
  // the rename and the link path.
  EXPECT_EQ(others("sub"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
  ASSERT_EQ(write_file_atomic(path("exact").c_str(), Bytes(65536, 'e'), false), 0);
  EXPECT_EQ(content("exact").size(), 65536u);
}

TEST_F(Folder, BareFileNameGoesToTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // The status is kept and tested only after the old folder is restored; an assertion in between
  // could return early and leave later tests in the wrong folder.
  const int status = write_file_atomic("bare.zsp", Bytes{1, 2, 3}, false);
  fs::current_path(before);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(content("bare.zsp"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(others("bare.zsp").empty());
}
