// A small key-value store kept in the user data folder, for the settings an
// editor remembers between sessions (such as its theme).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zendri::ui {

class Preferences {
 public:
  // $XDG_DATA_HOME (default ~/.local/share) / "studio.zendri" / "preferences".
  static std::filesystem::path standardPath();
  static Preferences& standard();

  explicit Preferences(std::filesystem::path file);

  std::optional<std::string> string(const std::string& key) const;
  bool boolValue(const std::string& key, bool fallback = false) const;
  std::optional<double> number(const std::string& key) const;

  // Each change is written through at once (atomically); false when the
  // file could not be written, the value being kept in memory all the same.
  bool set(const std::string& key, const std::string& value);
  bool setBool(const std::string& key, bool value) { return set(key, value ? "1" : "0"); }
  bool setNumber(const std::string& key, double value);
  bool remove(const std::string& key);

  // Rereads the file (changes of another editor in the same process).
  void reload();
  const std::filesystem::path& path() const { return file_; }

 private:
  bool save() const;
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
};

}  // namespace zendri::ui
