/*
 * Turns a snapshot of the environment into the paths an installation works with. readEnvironment
 * takes the snapshot, homeFolder and programFolder give the two starting points, and
 * resolveFolders joins all three into a Folders value. formatFolder then answers from that value
 * alone, so a later change to the environment does not reach it.
 */
#include "installer/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace zendri::installer {

namespace fs = std::filesystem;

Environment readEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // An entry without '=' has no name to store it under. "A=b=c" splits at the first one, into A
    // and "b=c".
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // the first of a repeated name wins, as getenv
  }
  return env;
}

// Null means the name is unset; a variable set to nothing gives a pointer to an empty string. The
// pointer refers into env.
static const std::string* lookup(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

fs::path homeFolder(const Environment& env) {
  if (const std::string* home = lookup(env, "HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path programFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The same ec is reused, so if the working folder cannot be read either, the result is an empty
  // path.
  return ec ? fs::current_path(ec) : self.parent_path();
}

fs::path Folders::formatFolder(const Format& format) const {
  if (pluginRoot) return *pluginRoot / format.label;
  // Both formats' user folders on Linux are the extension as a hidden folder.
  return home / ("." + format.extension);
}

static fs::path fromEnvironment(const Environment& env, const std::string& name, fs::path fallback) {
  const std::string* value = lookup(env, name);
  if (!value) return fallback;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(*value), ec);
  return ec ? fs::path(*value) : p;
}

Folders resolveFolders(const Environment& env, const fs::path& home, const fs::path& programFolder) {
  Folders f;
  f.home = home;
  f.sourceRoot = fromEnvironment(env, "ZENDRI_BUNDLED_PLUGINS", programFolder / "ZendriPlugins");
  // The variable's presence decides whether pluginRoot is set at all, so the empty fallback is not
  // reached here.
  if (lookup(env, "ZENDRI_PLUGIN_DIR")) f.pluginRoot = fromEnvironment(env, "ZENDRI_PLUGIN_DIR", {});
  // The per-user data folder: $XDG_DATA_HOME when it is an absolute path (the
  // rule of that variable), else ~/.local/share.
  fs::path data = home / ".local/share";
  if (const std::string* xdg = lookup(env, "XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    data = *xdg;
  f.collections = fromEnvironment(env, "ZENDRI_PLUGIN_COLLECTIONS_DIR", data / "Zendri Studio" / "Plug-Ins");
  return f;
}

}  // namespace zendri::installer
