/*
 * Installs in two passes: checkSources walks the source paths that will be needed, and install
 * starts copying and linking once all of them exist. Both passes choose formats with formatsOf and
 * build file names with bundleName, so a change to a source path in one must be made in the other.
 * An empty Outcome means success, and the first error ends the run.
 */
#include "installer/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "installer/file_ops.h"

namespace zendri::installer {

namespace fs = std::filesystem;

namespace {

std::string bundleName(const Plugin& p, const Format& f) { return p.name + "." + f.extension; }

// Keeps the order of formats; the result is empty when formats is empty or the plug-in comes in
// none of them.
std::vector<Format> formatsOf(const Plugin& p, const std::vector<Format>& formats) {
  std::vector<Format> out;
  for (const Format& f : formats)
    if (p.comesIn(f)) out.push_back(f);
  return out;
}

Outcome mustExist(const fs::path& source) {
  // stat follows links, so a source that is a dangling link counts as missing.
  struct stat st;
  if (::stat(source.c_str(), &st) != 0)
    return "missing source \"" + source.string() + "\": " + std::strerror(errno);
  return std::nullopt;
}

Outcome checkSources(const Folders& folders, const std::vector<Plugin>& chosen, const std::vector<Format>& formats) {
  for (const Plugin& p : chosen) {
    if (p.collection) {
      // The folder itself is checked even when no format matches, because install copies it in
      // that case too.
      fs::path collection = folders.sourceRoot / *p.collection;
      if (Outcome err = mustExist(collection)) return err;
      for (const Format& f : formatsOf(p, formats))
        if (Outcome err = mustExist(collection / bundleName(p, f))) return err;
    } else {
      for (const Format& f : formatsOf(p, formats))
        if (Outcome err = mustExist(folders.sourceRoot / f.label / bundleName(p, f))) return err;
    }
  }
  return std::nullopt;
}

}  // namespace

InstallResult install(const Folders& folders, const std::vector<Plugin>& chosen, const std::vector<Format>& formats) {
  InstallResult result;
  if (Outcome err = checkSources(folders, chosen, formats)) {
    result.error = err;
    return result;
  }
  for (const Plugin& p : chosen) {
    std::vector<Format> own = formatsOf(p, formats);
    if (p.collection) {
      fs::path installed = folders.collections / *p.collection;
      // The collection goes first so that the links made below have something to point at.
      if (Outcome err = installer::copy(folders.sourceRoot / *p.collection, installed)) {
        result.error = err;
        return result;
      }
      for (const Format& f : own)
        if (Outcome err = installer::link(folders.formatFolder(f) / bundleName(p, f), installed / bundleName(p, f))) {
          result.error = err;
          return result;
        }
    } else {
      for (const Format& f : own)
        if (Outcome err = installer::copy(folders.sourceRoot / f.label / bundleName(p, f), folders.formatFolder(f) / bundleName(p, f))) {
          result.error = err;
          return result;
        }
    }
    if (own.empty() && !formats.empty()) continue;  // nothing of it was asked for
    // Reached after every step for this plug-in has succeeded, so on an error names holds just the
    // plug-ins finished earlier.
    result.names.push_back(p.name);
  }
  return result;
}

}  // namespace zendri::installer
