/*
 * Turns a StateDocument into file bytes and back, and rewrites its model and IR references when
 * the sound moves between folders. A file passes through read_state_file into a document,
 * reference_state or collect_state_assets changes where its assets are found, and save_state_file
 * writes it out. export_state_bundle chains collecting and saving inside a staging folder, then
 * renames that folder into place. Functions that open files hold one shared recursive mutex,
 * directly or through the functions they call. The edits work on copies, so a failed call leaves
 * the caller's document as it was.
 */
#include "amp/core/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "amp/core/asset_resolution.h"
#include "amp/core/prepared_exchange.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
using file_detail::Descriptor;

// O_DIRECTORY makes the open fail on anything but a folder, and O_CLOEXEC keeps the descriptor out
// of programs the host starts.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// A document with future bytes is never editable, because its fields do not describe those bytes.
bool editable(const StateDocument& document) { return document.future.empty() && valid_state(document.state); }

void require_editable(const StateDocument& document) {
  if (!editable(document)) fail("Newer or invalid state cannot be edited");
}

// Accepts both outcomes that fill the buffer: a current state is serialized, a future one yields
// its stored bytes. Any other status throws, so callers never handle a partial encoding.
std::vector<std::uint8_t> encoded(const StateDocument& document) {
  std::vector<std::uint8_t> bytes;
  const StateStatus status = encode_state(document, bytes);
  if (status != StateStatus::ok && status != StateStatus::future) fail("Invalid device state");
  return bytes;
}

// Works on the text of the path alone: the file need not exist and symlinks stay unresolved.
// "/a/./b/../c" becomes "/a/c".
fs::path absolute_normal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

bool present(const AssetReference& reference) { return reference.location != 0; }

SaveResult failed(std::uint32_t status, bool published, const std::string& text) {
  SaveResult result;
  result.status = status;
  result.published = published;
  result.error = text;
  return result;
}

// Removes the export staging folder on every way out unless it was published.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // may run while another exception unwinds.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // An empty path marks the folder as handed over, so the destructor removes nothing.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

StateFile read_state_file(const fs::path& path) {
  // The mutex has to be recursive: export_state_bundle holds it while calling collect_state_assets
  // and save_state_file, which lock it again.
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  std::error_code error;
  // A bundle folder stands for the state file inside it. If the query itself fails, the path is
  // used as given and the read below meets the problem.
  const fs::path file = fs::is_directory(path, error) ? path / kBundleStateName : path;
  const std::vector<std::uint8_t> bytes = file_detail::read(file, kMaxStateBytes);
  StateFile out;
  const StateStatus status = decode_state(bytes, out);
  if (status != StateStatus::ok && status != StateStatus::future) fail("Invalid, corrupt or unsupported state file");
  // Hashes the bytes as read, not a re-encoding. An older schema encodes differently, so only this
  // digest can match the file on disk in a later save.
  out.file_sha256 = sha256(bytes);
  return out;
}

// Refusals found before any writing come back as status 2 with their text. After that the result
// is the one atomic_write gives, including a conflict when the file on disk does not fit the
// expected digest.
SaveResult save_state_file(const StateDocument& document, const fs::path& destination,
                           const std::optional<Digest>& expected, const fs::path& factory_root) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  std::vector<std::uint8_t> bytes;
  try {
    const fs::path extension = destination.extension();
    if (extension != ".ampstate" && extension != ".amppreset" && extension != ".state" && extension != ".amp") {
      fail("Use .ampstate or .amppreset; source assets are never overwritten");
    }
    file_detail::validate_destination(destination, factory_root);
    // A future document offers no decoded references to compare, so only the destination checks
    // above apply to it.
    if (document.future.empty()) {
      // weakly_canonical accepts a destination that does not exist yet and resolves links and ".."
      // in it, so two spellings of one file compare equal.
      const fs::path target = fs::weakly_canonical(destination);
      for (const AssetReference* reference : {&document.state.model, &document.state.ir}) {
        if (reference->location == 3 && fs::weakly_canonical(reference->path) == target) {
          fail("Cannot overwrite a referenced source asset");
        }
        // No project root is available here, so only file names are compared: a locator
        // "presets/tone.state" blocks saving "tone.state" in whichever folder.
        if (reference->location == 2 && fs::path(reference->path).filename() == destination.filename()) {
          fail("State file conflicts with its project asset locator");
        }
      }
    }
    // Encoding stays inside the try block so that an invalid state becomes a status 2 result and
    // nothing is written.
    bytes = encoded(document);
  } catch (const std::exception& e) {
    return failed(2, false, e.what());
  }
  return file_detail::atomic_write(destination, bytes, expected);
}

// Hashes the current encoding, so a state read from a schema 1 file and its schema 2 copy share
// one digest.
Digest document_digest(const StateDocument& document) { return sha256(encoded(document)); }

Digest sound_digest(const StateDocument& document) {
  // Future bytes cannot be normalized field by field, so their digest covers everything, naming
  // included.
  if (!document.future.empty()) return document_digest(document);
  if (!valid_state(document.state)) fail("Newer or invalid state cannot be edited");
  StateDocument normal = document;
  DeviceState& state = normal.state;
  // Any fixed nonzero ID would serve; an all-zero one would fail validation when document_digest
  // encodes the copy.
  state.instance = InstanceId{1};
  state.preset_id.clear();
  state.name.clear();
  state.cabinet_provenance.clear();
  state.collected = 0;
  for (AssetReference* reference : {&state.model, &state.ir}) {
    // An absent reference must stay absent: given a location but no digest or size, it would no
    // longer validate.
    if (!present(*reference)) continue;
    // Fixed, non-empty location, path and format keep the reference valid while hiding where the
    // content lives. The hash, byte count, sample rate, channels and frames remain, and they still
    // tell two sounds apart.
    reference->location = 3;
    reference->path = "/content";
    reference->format = "content";
    reference->source_path.clear();
    reference->name.clear();
    reference->attribution.clear();
    reference->license.clear();
    reference->permission.clear();
    reference->copy_rights = 0;
  }
  return document_digest(normal);
}

StateDocument duplicate_state(const StateDocument& document, const InstanceId& instance) {
  require_editable(document);
  if (instance == InstanceId{} || instance == document.state.instance) {
    fail("Duplicate needs a new nonzero host-issued instance ID");
  }
  StateDocument copy = document;
  copy.state.instance = instance;
  return copy;
}

AssetReference relink_asset(const AssetReference& reference, bool model, const fs::path& file) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  // Both tests are needed, because an empty reference is valid in itself but names nothing to
  // relink.
  if (!valid_reference(reference, model) || !present(reference)) fail("No valid asset to relink");
  AssetReference relinked = reference;
  relinked.location = 3;
  relinked.path = absolute_normal(file).string();
  relinked.source_path.clear();
  std::vector<std::uint8_t> bytes;
  // With location 3 the path is absolute, so empty roots are enough. The saved hash and size are
  // still in the copy, so a file with other content is refused; metadata and copy rights carry
  // over unchanged.
  if (read_asset(relinked, model, AssetRoots{}, bytes) != AssetStatus::ok) {
    fail("Relink requires the exact saved bytes and hash");
  }
  return relinked;
}

StateDocument reference_state(const StateDocument& document, const AssetRoots& roots) {
  if (!document.future.empty()) {
    // Called only for its check: it throws when the future bytes do not encode, and the result is
    // dropped.
    encoded(document);
    return document;
  }
  if (!valid_state(document.state)) fail("Newer or invalid state cannot be edited");
  StateDocument out = document;
  for (AssetReference* reference : {&out.state.model, &out.state.ir}) {
    // Only project-relative references depend on a root that may change; factory and absolute ones
    // keep their form.
    if (reference->location != 2) continue;
    if (roots.project_root.empty()) fail("Project root required to preserve relative references");
    reference->path = absolute_normal(roots.project_root / reference->path).string();
    reference->location = 3;
  }
  // Joining the root can make a path longer than a state may hold, so the result is validated
  // again.
  if (!valid_state(out.state)) fail("Rebased asset path exceeds state limits");
  return out;
}

StateFile import_state_file(const fs::path& path, const AssetRoots& roots) {
  AssetRoots rebase = roots;
  if (rebase.project_root.empty()) {
    // A bare "tone.ampstate" has an empty parent path; making it absolute first gives
    // reference_state a real root.
    const fs::path absolute = fs::absolute(path);
    std::error_code error;
    // For "/a/Tone.ampbundle" the root is the bundle itself, so "assets/x.nam" becomes
    // "/a/Tone.ampbundle/assets/x.nam". For "/a/tone.ampstate" the root is "/a".
    rebase.project_root = fs::is_directory(absolute, error) ? absolute : absolute.parent_path();
  }
  const StateFile file = read_state_file(path);
  StateFile out;
  static_cast<StateDocument&>(out) = reference_state(file, rebase);
  // Carries the digest of the file on disk, not of the rebased document, so it can serve as the
  // expected digest when saving over that file.
  out.file_sha256 = file.file_sha256;
  return out;
}

StateDocument collect_state_assets(const StateDocument& document, const AssetRoots& roots, const fs::path& project,
                                   bool sharing) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  require_editable(document);
  file_detail::validate_destination(project / asset_detail::kAssetsFolder, roots.factory_root);
  StateDocument out = document;
  AssetReference* references[] = {&out.state.model, &out.state.ir};
  for (const AssetReference* reference : references) {
    // Sharing needs copy_rights 3, while a private copy accepts 2 or 3. A value of 2 therefore
    // passes with sharing off and fails with it on.
    if (present(*reference) && (sharing ? reference->copy_rights != 3 : reference->copy_rights < 2)) {
      fail("Asset has no recorded permission for this copy/share operation");
    }
  }
  // Both assets are read and verified before the project is touched, so a missing IR cannot leave
  // a lone model copy behind.
  std::array<std::vector<std::uint8_t>, 2> bytes;
  for (int i = 0; i < 2; ++i) {
    if (present(*references[i]) && read_asset(*references[i], i == 0, roots, bytes[i]) != AssetStatus::ok) {
      fail("Cannot collect a missing, changed or unreadable asset");
    }
  }

  const Descriptor root(::open(project.c_str(), kDirectoryFlags));
  if (!root.valid()) fail("Cannot open collection project root");
  // An existing entry is accepted here, whatever its kind; the open below then insists on a real
  // folder.
  if (::mkdirat(root.get(), asset_detail::kAssetsFolder.data(), 0700) != 0 && errno != EEXIST) {
    fail("Cannot create project assets directory");
  }
  // O_NOFOLLOW refuses a symlink named like the assets folder. Copies are then published through
  // this descriptor, not by path.
  const Descriptor assets(::openat(root.get(), asset_detail::kAssetsFolder.data(), kDirectoryFlags | O_NOFOLLOW));
  if (!assets.valid()) fail("Unsafe project assets directory");

  for (int i = 0; i < 2; ++i) {
    if (!present(*references[i])) continue;
    const std::string name = asset_detail::collected_name(*references[i], i == 0);
    // An existing file with the same bytes counts as ok. If the second copy fails, the first stays
    // in the folder, and a later call can meet it there without conflict.
    switch (asset_detail::publish_copy(assets.get(), name, bytes[i])) {
      case AssetStatus::ok: break;
      case AssetStatus::changed: fail("Collected asset collision; existing file retained");
      default: fail("Asset publication/sync failed; state retained");
    }
    *references[i] = asset_detail::collected_reference(*references[i], name);
  }
  file_detail::sync_directory(root.get());
  out.state.collected = 1;
  return out;
}

// Status 1 means the name is taken, 3 a failure before publication, and 4 a bundle that is in
// place although a later step failed.
SaveResult export_state_bundle(const StateDocument& document, const AssetRoots& roots, const fs::path& bundle,
                               bool sharing) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  bool published = false;
  try {
    require_editable(document);
    file_detail::validate_destination(bundle, roots.factory_root);
    if (bundle.extension() != kBundleExtension) fail("Portable export uses a new .ampbundle directory");
    const fs::path parent = bundle.has_parent_path() ? bundle.parent_path() : fs::path(".");
    const Descriptor parent_fd(::open(parent.c_str(), kDirectoryFlags));
    if (!parent_fd.valid()) fail("Cannot open export parent");
    const std::string name = bundle.filename().string();
    struct stat existing{};
    // AT_SYMLINK_NOFOLLOW makes even a dangling link count as taken. The errno test below depends
    // on this call, so nothing may run between them.
    if (::fstatat(parent_fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      return failed(1, false, "Export destination already exists");
    }
    if (errno != ENOENT) fail("Cannot open export parent");

    // Staging sits beside the destination because a rename cannot cross file systems. mkdtemp
    // replaces the X characters in this string with the name it chose.
    std::string pattern = (parent / ".amp-export-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("Cannot create export staging directory");
    const fs::path staging(pattern);
    StagingFolder cleanup(staging);

    const StateDocument collected = collect_state_assets(document, roots, staging, sharing);
    const SaveResult saved = save_state_file(collected, staging / kBundleStateName, std::nullopt, {});
    if (saved.status != 0) fail("Export state write failed");

    // The existence check above may be outdated by now, so the rename itself must refuse to
    // replace an entry.
    if (file_detail::rename_exclusive(parent_fd.get(), staging.filename().c_str(), parent_fd.get(), name.c_str()) != 0) {
      fail("Exclusive bundle publication failed");
    }
    cleanup.keep();
    // Set before the folder sync, so that a throw there is reported as status 4 rather than as an
    // export that never happened.
    published = true;
    SaveResult result;
    result.published = true;
    result.sha256 = saved.sha256;
    file_detail::sync_directory(parent_fd.get());
    result.status = 0;
    return result;
  } catch (const std::exception& e) {
    return failed(published ? 4 : 3, published, e.what());
  }
}

}  // namespace zendri::amp
