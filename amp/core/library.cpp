/*
 * Keeps a catalogue of model and impulse-response files, built by a scan that a worker thread
 * advances one small step per poll. Callers change the configuration or ask for a scan under the
 * mutex and bump a request counter; the worker compares that counter with its own copy, and on a
 * difference drops partial work and starts again from a private copy of the configuration. A scan
 * takes the factory entries first and then walks the configured roots, reading, digesting and
 * decoding candidates into a working snapshot. Finishing adds earlier entries that were not found
 * again, sorts, and swaps the result in, unless a newer request has arrived.
 */
#include "amp/core/library.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "amp/core/impulse_response.h"
#include "amp/core/library_impl.h"
#include "amp/core/model_admission.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/sound_bank.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;

// Folds ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Makes "Room.WAV" match ".wav". A file named just ".wav" has an empty extension under
// std::filesystem rules, so it is not picked up.
std::string folded_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), fold);
  return extension;
}

// Digests, decodes and describes bytes already read; returns the problem
// text, empty when the asset is usable.
std::string describe(std::span<const std::uint8_t> bytes, LibraryKind kind, const LibraryEntry* factory,
                     LibraryEntry& entry) {
  // Held through both digest and decode, so this work does not overlap with other holders of the
  // preparation mutex.
  std::lock_guard hold(loading_detail::preparation_mutex());
  AssetReference& asset = entry.asset;
  const Digest digest = sha256(bytes);
  // Checked before the entry is touched, so on a mismatch it keeps the factory digest, size and
  // identity.
  if (factory != nullptr && (digest != factory->asset.sha256 || bytes.size() != factory->asset.bytes)) {
    return "Factory identity mismatch; reinstall exact content";
  }
  // Digest, size and identity are stored before decoding, so a file that then fails to decode is
  // still listed under its content.
  asset.sha256 = digest;
  asset.bytes = bytes.size();
  entry.id = library_identity(kind, digest);
  try {
    if (kind == LibraryKind::ir) {
      const ir_detail::PreparedIr ir = ir_detail::inspect(bytes);
      asset.sample_rate = ir.source_rate;
      asset.channels = ir.channels;
      asset.frames = ir.source_frames;
      asset.format = "WAV IR";
    } else {
      const nam_detail::ValidatedModel model = nam_detail::validate(bytes, Quality::full);
      asset.sample_rate = model.info.model_rate;
      asset.channels = 1;
      asset.frames = 0;
      asset.format = nam_family_name(model.info.family);
    }
  } catch (const ir_detail::Error& e) {
    return ir_load_message(e.code);
  } catch (const nam_detail::LoadError& e) {
    return nam_load_message(e.result);
  }
  if (!valid_reference(asset, kind == LibraryKind::model)) return "Invalid asset metadata";
  return {};
}

// Returns the problem text, empty on success. Names and paths are checked before the file is
// opened, and the read is capped by kind.
std::string check(const fs::path& path, LibraryKind kind, const std::string& root, const LibraryEntry* factory,
                  LibraryEntry& entry) {
  if (!valid_utf8(entry.asset.name, 512) || !valid_utf8(path.native(), 4096)) {
    return "Invalid UTF-8 or path/name too long";
  }
  const std::size_t limit = kind == LibraryKind::ir ? kMaxIrBytes : kMaxModelBytes;
  std::vector<std::uint8_t> bytes;
  try {
    if (embedded::contains(path)) {
      // A built-in path is accepted only for a factory entry whose root and relative path join to
      // exactly this path, so a scanned file cannot claim one.
      if (factory == nullptr || !embedded::contains(root) || fs::path(root) / factory->asset.path != path) {
        return "Invalid built-in sound reference";
      }
      bytes = library_detail::read_file(path, limit);
    } else {
      bytes = library_detail::read_beneath(root, path, limit);
    }
  } catch (const library_detail::MissingFile& e) {
    // Status 2 marks a missing file. Other failures keep the 1 that inspect set beforehand.
    entry.status = 2;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return describe(bytes, kind, factory, entry);
}

}  // namespace

namespace library_detail {

// A file that fails its checks still yields an entry, with the reason in error, so it can be
// listed. Status is 0 when usable, 1 when faulty and 2 when missing.
LibraryEntry inspect(const fs::path& path, LibraryKind kind, const std::string& root, const LibraryEntry* factory) {
  LibraryEntry entry;
  try {
    if (factory != nullptr) entry = *factory;
    entry.kind = kind;
    entry.root = root;
    // Starts as faulty and becomes 0 only after check returns no problem, so an exception in
    // between cannot leave the entry marked usable.
    entry.status = 1;
    entry.error.clear();
    entry.changed = false;
    if (factory == nullptr) {
      entry.asset.location = 3;
      entry.asset.path = path.native();
      entry.asset.name = path.stem().native();
      entry.asset.copy_rights = 1;
    }
    entry.error = check(path, kind, root, factory, entry);
    if (entry.error.empty()) entry.status = 0;
  } catch (const std::exception& e) {
    // Only memory exhaustion or a file-system failure outside the checks
    // above gets here.
    entry.status = entry.status == 0 ? 1 : entry.status;
    entry.error = e.what();
  }
  // Done after check, which validates the raw name and path. From here on the listed path is what
  // locator uses as the key.
  entry.asset.name = listed_name(entry.asset.name);
  entry.asset.path = listed_path(entry.asset.path);
  if (entry.id.empty() && !empty_digest(entry.asset.sha256)) entry.id = library_identity(kind, entry.asset.sha256);
  // Nothing was digested, for example because the file could not be read. Hashing the path gives
  // an identity that stays the same from scan to scan.
  if (entry.id.empty()) {
    const std::string& text = path.native();
    entry.id = "unavailable:" + hex_digest(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }
  return entry;
}

// Names compare without ASCII case, so "Amp" and "AMP" tie and the identity decides, then location
// and path. The tie-breakers keep the order independent of the order in which the walk met the
// files. The unsigned casts sort UTF-8 lead bytes after ASCII.
bool ordered(const LibraryEntry& a, const LibraryEntry& b) {
  const std::string& x = a.asset.name;
  const std::string& y = b.asset.name;
  const auto folded = std::lexicographical_compare_three_way(
      x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<unsigned char>(fold(p)) <=> static_cast<unsigned char>(fold(q));
      });
  if (folded != 0) return folded < 0;
  if (a.id != b.id) return a.id < b.id;
  if (a.asset.location != b.asset.location) return a.asset.location < b.asset.location;
  return a.asset.path < b.asset.path;
}

// A key such as "3\n/irs/a.wav". The number holds no newline, so two different pairs cannot give
// the same key.
std::string locator(const LibraryEntry& entry) {
  return std::to_string(entry.asset.location) + '\n' + entry.asset.path;
}

}  // namespace library_detail

// Refuses an entry that would pass the count or the memory bound and marks the snapshot truncated;
// the entries already held are untouched.
bool LibrarySnapshot::add(LibraryEntry entry) {
  // The first entry reserves room for the maximum and charges all those slots at once, so later
  // insertions do not reallocate.
  if (entries.capacity() < library_detail::kMaxSnapshotEntries) {
    entries.reserve(library_detail::kMaxSnapshotEntries);
    metadata_bytes = library_detail::kMaxSnapshotEntries * library_detail::kEntryCharge;
  }
  if (entries.size() >= library_detail::kMaxSnapshotEntries) {
    truncated = true;
    return false;
  }
  // The fixed part of the charge was paid with the reservation, so only the texts are added here.
  const std::uint64_t texts = library_detail::charge(entry) - library_detail::kEntryCharge;
  if (metadata_bytes + texts > library_detail::kMaxSnapshotCharge) {
    truncated = true;
    return false;
  }
  metadata_bytes += texts;
  entries.push_back(std::move(entry));
  return true;
}

// Swapping releases the storage, which entries.clear() would keep. The capacity must drop to zero
// along with metadata_bytes, or the next add would skip the reservation charge.
void LibrarySnapshot::clear() {
  std::vector<LibraryEntry>().swap(entries);
  metadata_bytes = 0;
  truncated = false;
}

// The caller holds the mutex. Generation 0 means nothing is published yet, and a configuration
// change leaves it so.
void Library::Impl::advance_generation() {
  if (progress.generation == 0) return;
  revisions += 1;
  progress.generation = revisions;
}

// A wrapped counter could equal an old request number. Callers run this before changing state, so
// the throw leaves everything as it was.
void Library::Impl::check_requests() const {
  if (requests.load() == std::numeric_limits<std::uint64_t>::max()) {
    throw std::invalid_argument("Library generation exhausted");
  }
}

// The key is taken before the entry is moved. The first entry for a locator wins, and changed is
// set only when the published snapshot held the same locator with another digest.
void Library::Impl::append(LibraryEntry entry) {
  const std::string key = library_detail::locator(entry);
  if (working_locators.count(key) != 0) return;  // a file reached twice
  const auto previous = published_digests.find(key);
  entry.changed = previous != published_digests.end() && previous->second != entry.asset.sha256;
  if (working.add(std::move(entry))) {
    working_locators.insert(key);
  } else {
    // The snapshot is full, so the scan ends and the next poll publishes what fits.
    roots_done = true;
  }
}

// Does one unit of work: a factory entry, a directory item, the closing of a finished walk or the
// opening of a root. Keeping units small lets worker_poll notice a new request between them.
void Library::Impl::step() {
  if (roots_done) return;
  if (factory_index < scan_config.factory.size()) {
    const LibraryEntry& factory = scan_config.factory[factory_index];
    const std::string root = scan_config.factory_root.native();
    factory_index += 1;
    append(library_detail::inspect(scan_config.factory_root / factory.asset.path, factory.kind, root, &factory));
    return;
  }
  if (walker && *walker == fs::recursive_directory_iterator()) {
    walker.reset();
    return;
  }
  if (walker) {
    fs::recursive_directory_iterator& walk = *walker;
    const fs::directory_entry& item = *walk;
    std::error_code error;
    // symlink_status does not follow links, so a link to a .wav file is not a regular file here
    // and is passed over.
    const fs::file_status status = item.symlink_status(error);
    if (error) {
      message = "Cannot inspect: " + item.path().native();
    } else if (fs::is_regular_file(status)) {
      const std::string extension = folded_extension(item.path());
      if (extension == ".nam" || extension == ".wav") {
        const LibraryKind kind = extension == ".nam" ? LibraryKind::model : LibraryKind::ir;
        append(library_detail::inspect(item.path(), kind, current_root.native(), nullptr));
      }
    }
    // Must come before increment, since that is where the iterator descends into the current
    // directory.
    if (walk.depth() >= library_detail::kMaxWalkDepth) {
      walk.disable_recursion_pending();
      working.truncated = true;
    }
    // Last use of the iterator in this step: item refers into it and is no longer valid
    // afterwards.
    walk.increment(error);
    if (error) {
      // The rest of this root was not seen: its entries are unverified, not
      // missing.
      message = "Directory changed or became inaccessible: " + current_root.native();
      working.truncated = true;
      walker.reset();
    }
    // Counts items of all types across the roots, so a tree with few sounds but many other files
    // is bounded too.
    visited += 1;
    if (visited >= library_detail::kMaxVisited) {
      working.truncated = true;
      roots_done = true;
    }
    return;
  }
  if (root_index >= scan_config.roots.size()) {
    roots_done = true;
    return;
  }
  current_root = scan_config.roots[root_index];
  // Advanced before the root is opened, so a root that fails is reported once and the next step
  // moves on.
  root_index += 1;
  std::error_code error;
  const fs::file_status status = fs::status(current_root, error);
  if (!error && fs::is_directory(status)) {
    // Folders below the root that may not be read are passed over and the
    // walk goes on; the root itself must open.
    fs::recursive_directory_iterator walk;
    // With skip_permission_denied an unreadable root would look like an empty directory without an
    // error. The plain probe reports it.
    if (fs::directory_iterator probe(current_root, error); !error) {
      walk = fs::recursive_directory_iterator(current_root, fs::directory_options::skip_permission_denied, error);
    }
    if (error) {
      message = "Cannot scan root: " + current_root.native();
    } else {
      walker.emplace(std::move(walk));
    }
  } else {
    message = "Missing or inaccessible library root: " + current_root.native();
  }
}

// Returns 2 when the snapshot was published and 3 when a newer request made it obsolete.
int Library::Impl::finish() {
  const std::string unverified = "Not verified: scan limit reached";
  const std::string missing = "File missing or inaccessible; locate the exact content to restore";
  // Entries from the last snapshot that this scan did not meet are kept with status 2 while their
  // root is still configured, so they do not vanish silently. Those of a removed root are dropped,
  // and location 1 is not carried over.
  for (const LibraryEntry& entry : published.entries) {
    if (entry.asset.location == 1) continue;
    const bool configured = std::any_of(scan_config.roots.begin(), scan_config.roots.end(),
                                        [&](const fs::path& root) { return fs::path(entry.root) == root; });
    if (!configured || working_locators.count(library_detail::locator(entry)) != 0) continue;
    LibraryEntry copy = entry;
    copy.status = 2;
    copy.changed = false;
    copy.error = working.truncated ? unverified : missing;
    if (!working.add(std::move(copy))) break;
  }
  std::sort(working.entries.begin(), working.entries.end(), library_detail::ordered);
  walker.reset();
  {
    std::lock_guard hold(mutex);
    // The counter changes under this mutex, so no request can slip in between the comparison and
    // the swap. On 3 the leftovers are cleared by the next poll.
    if (worker_request != requests.load()) return 3;
    std::swap(published, working);
    revisions += 1;
    progress.generation = revisions;
    progress.scanning = false;
    progress.entries = published.entries.size();
    progress.metadata_bytes = published.metadata_bytes;
    progress.truncated = published.truncated;
    progress.error = message;
    progress.visited = visited;
  }
  // After the swap this holds the old snapshot; it is freed here, outside the lock.
  working.clear();
  working_locators.clear();
  published_digests.clear();
  return 2;
}

Library::Library() : impl_(std::make_unique<Impl>()) {}
Library::~Library() = default;

// Validation, sorting and removal of duplicate favorites run on a copy before the lock, so a
// rejected configuration changes nothing. The returned number is the one progress shows as
// requested.
std::uint64_t Library::configure(const LibraryConfig& config) {
  library_detail::validate_config(config);
  LibraryConfig copy = config;
  std::sort(copy.favorites.begin(), copy.favorites.end());
  copy.favorites.erase(std::unique(copy.favorites.begin(), copy.favorites.end()), copy.favorites.end());
  library_detail::validate_config(copy);
  Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  m.check_requests();
  m.config = std::move(copy);
  m.advance_generation();
  m.progress.requested = m.requests.fetch_add(1) + 1;
  m.progress.scanning = true;
  return m.progress.requested;
}

// Scans again with the current configuration. A scan in progress is abandoned and restarted from
// the beginning.
std::uint64_t Library::refresh() {
  Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  m.check_requests();
  m.progress.requested = m.requests.fetch_add(1) + 1;
  m.progress.scanning = true;
  return m.progress.requested;
}

// The bump makes the worker drop its partial scan: its next poll returns 3, later ones 0. The
// published snapshot stays.
void Library::cancel() {
  Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  m.check_requests();
  m.requests.fetch_add(1);
  m.progress.scanning = false;
}

LibraryProgress Library::progress() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->progress;
}

LibraryConfig Library::configuration() const {
  std::lock_guard hold(impl_->mutex);
  return impl_->config;
}

// Returns false when the identity is already in the wanted state. A change advances the generation
// but not the request counter, so no scan starts and a running one goes on.
bool Library::favorite(std::string_view identity, bool enabled) {
  if (identity.size() > 70) throw std::invalid_argument("Invalid favorite identity");
  Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  LibraryConfig copy = m.config;
  std::vector<std::string>& favorites = copy.favorites;
  const auto it = std::find(favorites.begin(), favorites.end(), identity);
  if (enabled == (it != favorites.end())) return false;
  if (enabled) {
    favorites.emplace_back(identity);
  } else {
    favorites.erase(it);
  }
  std::sort(favorites.begin(), favorites.end());
  // The edited copy is validated before it replaces the configuration, so a throw leaves the old
  // favorites in place.
  library_detail::validate_config(copy);
  m.config = std::move(copy);
  m.advance_generation();
  return true;
}

// Returns 0 when idle, 1 after a step, 2 after publishing and 3 when the scan was cancelled or
// superseded. It must be called from a single thread, as the scan state is used without the lock.
int Library::worker_poll() {
  Impl& m = *impl_;
  if (m.worker_request != m.requests.load()) {
    m.walker.reset();
    m.working.clear();
    m.working_locators.clear();
    m.published_digests.clear();
    {
      std::lock_guard hold(m.mutex);
      // Read again under the lock, since another request may have come after the first comparison.
      // The configuration is copied in the same hold and so belongs to this request number.
      m.worker_request = m.requests.load();
      if (!m.progress.scanning) return 3;
      m.scan_config = m.config;
    }
    m.roots_done = false;
    m.factory_index = m.root_index = m.visited = 0;
    m.message.clear();
    // Only this thread replaces the published snapshot, so reading it here
    // needs no lock.
    for (const LibraryEntry& entry : m.published.entries) {
      m.published_digests.emplace(library_detail::locator(entry), entry.asset.sha256);
    }
  }
  {
    std::lock_guard hold(m.mutex);
    if (!m.progress.scanning) return 0;
  }
  if (m.roots_done) return m.finish();
  try {
    m.step();
  } catch (const std::exception& e) {
    // A failed step ends the scan but keeps its results: the next poll publishes them as
    // truncated, with this text as the error.
    m.message = e.what();
    m.working.truncated = true;
    m.roots_done = true;
    m.walker.reset();
  }
  std::lock_guard hold(m.mutex);
  // A newer request may have arrived during the step; its progress must not be overwritten with
  // figures from the old scan.
  if (m.worker_request == m.requests.load()) {
    m.progress.visited = m.visited;
    m.progress.error = m.message;
  }
  return 1;
}

// Requests the state after the edit; undo makes the same request with the state before it. Neither
// alters the edit, so they can be repeated in either order.
std::uint64_t LibraryEdit::request(AmpRuntime& runtime, std::uint32_t slot, const AssetRoots& roots) const {
  return runtime.request(slot, after, roots, RestorePolicy::strict, true);
}

std::uint64_t LibraryEdit::undo(AmpRuntime& runtime, std::uint32_t slot, const AssetRoots& roots) const {
  return runtime.request(slot, before, roots, RestorePolicy::strict, true);
}

}  // namespace zendri::amp
