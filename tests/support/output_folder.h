// A folder beside the test program, in its build tree, for what a test
// writes for a person to look at afterwards (screenshots) or reads back
// itself: kept after the run, and private to the build, where one fixed name
// under /tmp was shared by every checkout's runs at once.
#pragma once

#include <filesystem>
#include <string>

namespace zendri::test {

inline std::string program_output_folder(const std::string& name) {
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace zendri::test
