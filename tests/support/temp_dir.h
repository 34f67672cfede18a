// A private temporary folder for a test. Link `zendri_temp_dir`.
#pragma once

#include <filesystem>
#include <string>

namespace zendri::test {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes (folders a test made read-only included).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The same as text, for command lines and string-taking interfaces.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zendri::test
