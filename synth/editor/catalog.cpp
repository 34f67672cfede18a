// The sound catalog. Every blob that is hashed, compared or stored is the one
// the preset library hands out (the reader re-encodes a file canonically), so
// a valid file written by another encoder still loads after the scan.
#include "synth/editor/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "synth/runtime/random.h"

namespace zendri_synth::ui {
namespace {

// Buffers start at this size and are cut to the length the library reports.
constexpr std::size_t kBlobCapacity = 65536;
constexpr const char* kDamaged = "This sound is damaged or unsupported.";
constexpr const char* kUnreadable = "The sound could not be read or changed.";
constexpr const char* kChanged = "This file changed. Refresh the sound list before loading it.";
constexpr const char* kNotRegular = "Sound files must be regular files, not links.";
constexpr const char* kDuplicate = "Duplicate sound identity: import it as a new copy.";
constexpr const char* kFolderUnreadable = "The personal sounds folder could not be read.";

// Stops at the field's width, so a field filled to its last byte without a terminator is not read
// past its end.
std::string text_of(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

// Four random 32-bit words become "user." and four groups of eight hex digits, 40 characters in
// all. Device errors throw std::runtime_error, not Failure.
std::string new_identity() {
  uint32_t words[4];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no random device");
  const ssize_t got = ::read(fd, words, sizeof words);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof words)) throw std::runtime_error("short read of the random device");
  char text[64];
  std::snprintf(text, sizeof text, "user.%08x-%08x-%08x-%08x", words[0], words[1], words[2], words[3]);
  return text;
}

// lstat looks at the link itself, where stat would follow it. A path that cannot be examined
// counts as no link.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string default_folder() {
  // The per-user data folder: $XDG_DATA_HOME, else ~/.local/share.
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative value such as "data" is ignored and the home folder is used, so the result does not
  // depend on the working directory.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/Zendri Synth/Presets";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') throw Failure{ZS_STATUS_IO_FAILURE, "Your personal sounds folder is unavailable."};
  return std::string(home) + "/.local/share/Zendri Synth/Presets";
}

}  // namespace

// Built once per process; a failure is retried at the next call.
const std::vector<Sound>& factory_sounds() {
  static std::mutex mutex;
  static std::unique_ptr<const std::vector<Sound>> list;
  std::lock_guard<std::mutex> lock(mutex);
  if (list == nullptr) {
    auto sounds = std::make_unique<std::vector<Sound>>();
    const uint32_t count = zs_presets_count();
    for (uint32_t i = 0; i < count; ++i) {
      Blob blob(kBlobCapacity);
      size_t length = 0;
      check(static_cast<uint32_t>(zs_presets_factory(i, blob.data(), blob.size(), &length)), kDamaged);
      blob.resize(length);
      Sound sound;
      sound.info = inspect(blob);
      sound.factory_index = i;
      sound.hash = fnv1a64(blob.data(), blob.size());
      sounds->push_back(std::move(sound));
    }
    // Stored only once every sound has passed, so a throw midway leaves the list null. The
    // reference returned stays good after the lock is released, because a stored list is never
    // replaced.
    list = std::move(sounds);
  }
  return *list;
}

void check(uint32_t status, const char* text) {
  if (status != 0) throw Failure{status, text};
}

ZS_EditorPatch decode(const Blob& blob) {
  ZS_EditorPatch form;
  check(zs_editor_decode(blob.data(), blob.size(), &form), kDamaged);
  return form;
}

Blob encode(const Blob& blob, const ZS_EditorPatch& form) {
  Blob out(kBlobCapacity);
  uint64_t size = 0;
  check(zs_editor_encode(blob.data(), blob.size(), &form, out.data(), out.size(), &size), kUnreadable);
  out.resize(size);
  return out;
}

// Also serves as a validity check: import calls it just for the Failure it throws on a bad blob.
ZS_PresetInfo inspect(const Blob& blob) {
  ZS_PresetInfo info;
  check(static_cast<uint32_t>(zs_presets_inspect(blob.data(), blob.size(), &info)), kDamaged);
  return info;
}

Blob read_file(const char* path) {
  Blob blob(kBlobCapacity);
  size_t length = 0;
  check(static_cast<uint32_t>(zs_presets_read(path, blob.data(), blob.size(), &length)), kUnreadable);
  blob.resize(length);
  return blob;
}

Blob factory_blob(uint32_t index) {
  Blob blob(kBlobCapacity);
  size_t length = 0;
  check(static_cast<uint32_t>(zs_presets_factory(index, blob.data(), blob.size(), &length)), kUnreadable);
  blob.resize(length);
  return blob;
}

// A null or empty folder selects the default one. Folder trouble found by the scan ends up in
// message_, but default_folder can throw.
Catalog::Catalog(const char* folder)
    : folder_(folder != nullptr && folder[0] != '\0' ? std::string(folder) : default_folder()) {
  scan();
}

// Builds the new list apart and moves it into sounds_ at the end. Factory sounds keep the first
// places; personal ones follow, sorted by name. Indices held from before a scan may therefore
// point to other sounds.
void Catalog::scan() {
  std::vector<Sound> list = factory_sounds();
  const std::size_t builtin = list.size();
  message_.clear();
  problems_.clear();
  auto finish = [&] {
    std::stable_sort(list.begin() + static_cast<std::ptrdiff_t>(builtin), list.end(),
                     [](const Sound& a, const Sound& b) { return std::strcmp(a.info.name, b.info.name) < 0; });
    sounds_ = std::move(list);
  };
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) {
    // A folder that does not exist yet is normal, since save creates it. The list then holds just
    // the factory sounds.
    if (errno != ENOENT && errno != ENOTDIR) message_ = kFolderUnreadable;
    return finish();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
  if (dir == nullptr) {
    message_ = kFolderUnreadable;
    return finish();
  }
  std::set<std::string> duplicated;
  std::size_t seen = 0;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) message_ = kFolderUnreadable;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts every entry except the two dot entries, whatever its extension. Entry 1025 ends the
    // loop, and the sounds found so far are kept.
    if (++seen > kMaxEntries) {
      message_ = "Only the first 1024 folder entries were inspected.";
      break;
    }
    if (std::filesystem::path(name).extension() != ".zsp") continue;
    const std::string path = (std::filesystem::path(folder_) / name).string();
    try {
      struct stat file {};
      // lstat makes a link show up as a link, so the next check refuses it even when its target is
      // a regular file.
      if (::lstat(path.c_str(), &file) != 0) throw Failure{ZS_STATUS_IO_FAILURE, "A personal sound could not be read."};
      if (!S_ISREG(file.st_mode)) throw Failure{ZS_STATUS_IO_FAILURE, kNotRegular};
      const Blob blob = read_file(path.c_str());
      const ZS_PresetInfo info = inspect(blob);
      if (info.origin != 2) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Import factory files to make personal copies."};
      // The list already contains the factory sounds, so a personal file that carries a factory
      // identity is refused too.
      const bool taken = std::any_of(list.begin(), list.end(), [&](const Sound& s) {
        return std::strncmp(s.info.id, info.id, sizeof info.id) == 0;
      });
      if (taken) {
        // The first file with this identity is already listed. It is noted here and removed after
        // the loop, once all holders are known.
        duplicated.insert(text_of(info.id, sizeof info.id));
        throw Failure{11, kDuplicate};
      }
      Sound sound;
      sound.info = info;
      sound.path = path;
      sound.hash = fnv1a64(blob.data(), blob.size());
      list.push_back(std::move(sound));
    } catch (const Failure& failure) {
      // One bad file does not stop the scan. problems_ collects each failure, while message_ keeps
      // the latest.
      problems_.emplace_back(path, failure.text);
      message_ = failure.text;
    }
  }
  if (!duplicated.empty()) {
    // With two files of one identity, the second was reported in the loop and the first is removed
    // and reported here, so neither is listed. Starting behind the factory sounds means those are
    // never removed.
    auto kept = list.begin() + static_cast<std::ptrdiff_t>(builtin);
    for (auto it = kept; it != list.end(); ++it) {
      if (duplicated.count(text_of(it->info.id, sizeof it->info.id)) != 0) {
        problems_.emplace_back(it->path, kDuplicate);
      } else {
        // Skips moving an element onto itself, which happens until the first removal.
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    list.erase(kept, list.end());
  }
  finish();
}

int64_t Catalog::find(const char* identity) const {
  if (identity == nullptr) return -1;
  // The length test refuses an identity as long as the field or longer, which the bounded
  // comparison alone could match by its first bytes.
  for (std::size_t i = 0; i < sounds_.size(); ++i)
    if (std::strncmp(sounds_[i].info.id, identity, sizeof sounds_[i].info.id) == 0 &&
        strnlen(identity, sizeof sounds_[i].info.id) < sizeof sounds_[i].info.id)
      return static_cast<int64_t>(i);
  return -1;
}

// Reads the sound again instead of keeping blobs in memory. The hash and identity from the scan
// then show whether the file has changed since.
Blob Catalog::load(std::size_t index) const {
  if (index >= sounds_.size()) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Select an available sound."};
  const Sound& sound = sounds_[index];
  const Blob blob = sound.factory_index >= 0 ? factory_blob(static_cast<uint32_t>(sound.factory_index))
                                             : read_file(sound.path.c_str());
  if (fnv1a64(blob.data(), blob.size()) != sound.hash) throw Failure{ZS_STATUS_BAD_ARGUMENT, kChanged};
  const ZS_PresetInfo info = inspect(blob);
  if (std::strncmp(info.id, sound.info.id, sizeof info.id) != 0) throw Failure{ZS_STATUS_BAD_ARGUMENT, kChanged};
  return blob;
}

// With over set, the personal sound of the same identity is replaced in its own file. Otherwise
// the blob gets a new identity and file and starts at revision 1.
Blob Catalog::save(const Blob& blob, const char* name, const char* category, bool over) {
  const ZS_PresetInfo info = inspect(blob);
  std::string identity, path;
  uint32_t level = 1;
  if (over) {
    const int64_t found = find(info.id);
    if (found < 0 || sounds_[static_cast<std::size_t>(found)].info.origin != 2)
      throw Failure{ZS_STATUS_BAD_ARGUMENT, "Use Save As to make a personal sound."};
    const Sound entry = sounds_[static_cast<std::size_t>(found)];
    namespace fs = std::filesystem;
    // The file must still lie directly in the folder. Both sides are resolved first, so a folder
    // reached through a link still matches.
    if (is_link(entry.path) ||
        fs::weakly_canonical(fs::path(entry.path).parent_path()) != fs::weakly_canonical(fs::path(folder_)))
      throw Failure{ZS_STATUS_IO_FAILURE, "The personal sound moved. Use Save As."};
    // Called for its checks; the blob is dropped. It throws if the file changed since the scan,
    // which keeps an outside edit from being overwritten.
    load(static_cast<std::size_t>(found));
    identity = text_of(entry.info.id, sizeof entry.info.id);
    path = entry.path;
    // Saving over revision 3 writes revision 4.
    level = entry.info.revision + 1;
  } else {
    if (sounds_.size() >= zs_presets_count() + kMaxEntries)
      throw Failure{ZS_STATUS_TOO_MANY, "The personal sound list is full."};
    identity = new_identity();
    path = (std::filesystem::path(folder_) / (identity + ".zsp")).string();
  }
  // A null or empty name keeps the one in the blob, and the category below works the same way.
  const std::string chosen_name = name != nullptr && name[0] != '\0' ? name : text_of(info.name, sizeof info.name);
  const std::string chosen_category =
      category != nullptr && category[0] != '\0' ? category : text_of(info.category, sizeof info.category);
  Blob out(kBlobCapacity);
  size_t length = 0;
  check(static_cast<uint32_t>(zs_presets_user(blob.data(), blob.size(), identity.c_str(), chosen_name.c_str(),
                                              chosen_category.c_str(), level, out.data(), out.size(), &length)),
        kUnreadable);
  out.resize(length);
  std::filesystem::create_directories(folder_);
  check(static_cast<uint32_t>(zs_presets_write(path.c_str(), out.data(), out.size(), over ? 1 : 0)),
        "The sound could not be saved. Refresh the list before retrying.");
  // Without a new scan the list would keep the old hash, and loading a sound just saved over would
  // fail as changed.
  scan();
  return out;
}

Blob Catalog::import(const char* path) {
  if (path == nullptr) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Choose a sound file."};
  const Blob blob = read_file(path);
  inspect(blob);
  // A new identity is made each time, so importing one file twice gives two sounds with the same
  // name and category.
  return save(blob, nullptr, nullptr, false);
}

// Exports the blob to the given path and leaves the catalog's list as it is.
void Catalog::write(const char* path, const Blob& blob) const {
  if (path == nullptr) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Choose an export path."};
  check(static_cast<uint32_t>(zs_presets_write(path, blob.data(), blob.size(), 0)),
        "Export could not be written. Choose a new file name; existing files are preserved.");
}

}  // namespace zendri_synth::ui
