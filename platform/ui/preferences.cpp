/*
 * Keeps settings in a map in memory and mirrors them in a text file of escaped key=value lines.
 * Construction loads the file through reload(); lookups then read the map alone. A change updates
 * the map first and then writes the whole map out through save(), whose result the caller gets.
 * Instances do not share their maps, so one sees another's changes only after reload().
 */
#include "platform/ui/preferences.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "platform/plugin_io/atomic_file.h"
#include "platform/ui/application.h"
#include "platform/ui/controls.h"

namespace zendri::ui {
namespace {

// Keys and values are stored one pair a line as key=value; backslash,
// newline, carriage return and '=' (in keys) are escaped.
std::string escape(const std::string& s, bool key) {
  // Keeps a pair on one line and makes the first raw '=' the separator: key "a=b" with value "c=d"
  // is written as a\eb=c=d. Backslash is doubled so that text already holding "\n" as two
  // characters reads back unchanged.
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (key && c == '=') out += "\\e";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // A backslash at the end has nothing to escape, so the text is refused, as is an unknown
    // escape.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '='; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path Preferences::standardPath() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored in favour of the home folder.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / "studio.zendri" / "preferences";
}

Preferences& Preferences::standard() {
  // Not deleted, so it stays usable while other statics are destroyed.
  static Preferences* p = new Preferences(standardPath());
  return *p;
}

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) { reload(); }

void Preferences::reload() {
  // Cleared before opening, so a missing file leaves an empty store and keys gone from the file do
  // not linger.
  values_.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty()) continue;
    // The first '=' ends the key; later ones belong to the value.
    auto eq = line.find('=');
    auto key = eq == std::string::npos ? std::nullopt : unescape(std::string_view(line).substr(0, eq));
    auto value = eq == std::string::npos ? std::nullopt : unescape(std::string_view(line).substr(eq + 1));
    if (!key || !value || key->empty()) {
      diagnostic("preferences " + file_.string() + ": line " + std::to_string(lineNo) + " unreadable, skipped");
      continue;
    }
    // When a key appears twice, the later line wins.
    values_[*key] = *value;
  }
}

std::optional<std::string> Preferences::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool Preferences::boolValue(const std::string& key, bool fallback) const {
  auto v = string(key);
  if (!v) return fallback;
  if (*v == "1" || *v == "true") return true;
  if (*v == "0" || *v == "false") return false;
  // Text that is neither form of true or false counts as if the key were absent.
  return fallback;
}

std::optional<double> Preferences::number(const std::string& key) const {
  auto v = string(key);
  return v ? parseNumber(*v) : std::nullopt;
}

bool Preferences::set(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  auto it = values_.find(key);
  // An unchanged value costs no write and reports success.
  if (it != values_.end() && it->second == value) return true;
  values_[key] = value;
  return save();
}

// A double needs up to 17 significant digits to read back as the same value.
bool Preferences::setNumber(const std::string& key, double value) { return set(key, formatGeneral(value, 17)); }

bool Preferences::remove(const std::string& key) {
  // Removing an absent key succeeds without touching the file.
  if (!values_.erase(key)) return true;
  return save();
}

bool Preferences::save() const {
  std::ostringstream out;
  // The file is replaced by this instance's map, so keys another instance saved since the last
  // reload() are not carried over.
  for (auto& [k, v] : values_) out << escape(k, true) << '=' << escape(v, false) << '\n';
  const std::string data = out.str();
  std::error_code ec;
  // The error code keeps this from throwing; a folder that could not be made shows up as a failed
  // write below.
  std::filesystem::create_directories(file_.parent_path(), ec);
  const int err = plugin_io::write_file_atomically(
      file_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), "zendri-ui");
  if (err != 0) diagnostic("preferences " + file_.string() + ": cannot write (" + std::strerror(err) + ")");
  return err == 0;
}

}  // namespace zendri::ui
