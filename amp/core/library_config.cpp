/*
 * Turns library settings and the installed factory catalog from JSON into a LibraryConfig, and
 * settings back into JSON on disk. Both loaders run the same path: a bounded file read, a bounded
 * JSON parse, conversion into entries and groups, then validate_config, which also guards saving
 * and merging. Factory gain groups come from the catalog and are left out of saved settings, so a
 * caller loads both and merges them to get the full set. Loads and saves of settings share one
 * process-wide mutex, and a save goes through a staging file that is renamed into place.
 */
#include "amp/core/library_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "amp/core/bounded_json.h"
#include "amp/core/file_access.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/sound_bank.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using file_detail::Descriptor;

// Most of these caps are applied twice: to the JSON array before its elements are converted, and
// again in validate_config, which also sees configurations built in code. The favorites cap is
// applied in validate_config alone.
constexpr std::size_t kMaxRoots = 32;
constexpr std::size_t kMaxFactory = 8192;
constexpr std::size_t kMaxFavorites = 8192;
constexpr std::size_t kMaxGroups = 64;
constexpr std::size_t kMaxCaptures = 32;
constexpr std::size_t kMaxPathBytes = 4096;

// Content or arguments that break a rule end here as std::invalid_argument, while io_failure
// reports file system trouble as std::runtime_error, so a caller can tell the two apart by type.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }
[[noreturn]] void io_failure(const char* text) { throw std::runtime_error(text); }

// Kept for the process's life, like the other locks a service thread may
// take while statics are destroyed at exit.
std::mutex& settings_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Joined with the process ID to form staging file names, so two saves in one process never try the
// same name.
std::atomic<std::uint64_t> staging_counter{0};

// An empty string passes, so callers check the length first. Uppercase is refused, which leaves
// each digest a single spelling and lets identities be compared as plain text.
bool hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The path must equal its own normal form: "/amps/irs" passes, while "/amps/../irs" and the
// relative "irs" are refused. This lets validate_config find duplicate roots by plain comparison.
bool valid_root(const fs::path& root) {
  return root.has_root_directory() && root == root.lexically_normal() && valid_utf8(root.native(), kMaxPathBytes);
}

// ---- Reading ----------------------------------------------------------------

Json parse_library_json(std::span<const std::uint8_t> bytes) {
  const json_detail::Limits limits{11, 16384, "Library JSON nesting/node limit", "Duplicate library key"};
  Json document = json_detail::parse_bounded(bytes, limits);
  const json_detail::Dismantling<Json> document_ends(document);
  // A document that is not an object gets the same text as a wrong version. The version must be an
  // unsigned integer, so 1.0 is refused although it equals 1, and a missing version makes at()
  // throw.
  if (!document.is_object()) refuse("Unsupported library version; existing settings preserved");
  const Json& version = document.at("version");
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) {
    refuse("Unsupported library version; existing settings preserved");
  }
  // The move leaves document null, so the guard above has nothing to tear down on success.
  // Returning document itself could let the compiler build it in the caller's storage, where the
  // guard would then act on the result.
  Json built = std::move(document);
  return built;
}

// Catches extra keys but not missing ones, which callers detect through at(). settings_text writes
// known fields alone, so an unknown field accepted here would vanish at the next save.
void members(const Json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) refuse("Expected an object");
  for (const auto& item : object.items()) {
    if (std::find(names.begin(), names.end(), std::string_view(item.key())) == names.end()) {
      refuse("Unknown library field");
    }
  }
}

// Two characters make one byte, high half first: "a7" gives 10 << 4 | 7, which is 167. The nibble
// arithmetic holds for 0-9 and a-f alone, so both checks must come before the loop.
Digest digest_text(const Json& value) {
  const std::string text = value.get<std::string>();
  if (text.size() != 64) refuse("Expected SHA-256");
  if (!hex_text(text)) refuse("Expected lowercase SHA-256");
  Digest digest{};
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < 32; ++i) {
    digest[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return digest;
}

// An absent field reads as empty text, but a field that is present must be a string: null is
// refused.
std::string optional_text(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (!it->is_string()) refuse("Invalid asset text");
  return it->get<std::string>();
}

// Serves both the catalog's "assets" and the settings' "factory" array. Mostly types are checked
// here; the rules on paths, hashes and duplicates follow in validate_config.
LibraryEntry asset_entry(const Json& object) {
  members(object, {"kind", "path", "sha256", "bytes", "name", "license", "permission", "attribution", "copy_rights"});
  LibraryEntry entry;
  const std::string kind = object.at("kind").get<std::string>();
  if (kind == "model") {
    entry.kind = LibraryKind::model;
  } else if (kind == "ir") {
    entry.kind = LibraryKind::ir;
  } else {
    refuse("Invalid factory kind");
  }
  AssetReference& asset = entry.asset;
  // Applies when the file leaves the field out. A value that is given must be 1 or 3.
  asset.copy_rights = 3;
  if (const auto rights = object.find("copy_rights"); rights != object.end()) {
    if (!rights->is_number_unsigned()) refuse("Invalid content rights type");
    // Compared at 64 bits before narrowing: 4294967297 would otherwise shrink to 1 and pass.
    const std::uint64_t value = rights->get<std::uint64_t>();
    if (value != 1 && value != 3) refuse("Installed content must declare reference-only or redistribution rights");
    asset.copy_rights = static_cast<std::uint32_t>(value);
  }
  asset.sha256 = digest_text(object.at("sha256"));
  const Json& bytes = object.at("bytes");
  if (!bytes.is_number_unsigned()) refuse("Invalid asset byte count");
  asset.bytes = bytes.get<std::uint64_t>();
  asset.path = object.at("path").get<std::string>();
  asset.name = object.at("name").get<std::string>();
  asset.license = optional_text(object, "license");
  asset.permission = optional_text(object, "permission");
  asset.attribution = optional_text(object, "attribution");
  // Location, format, status and identity are derived here rather than read from the file.
  // validate_config later insists on this location and on the identity matching the hash.
  asset.location = 1;
  asset.format = entry.kind == LibraryKind::model ? "NAM" : "WAV IR";
  entry.status = 1;
  entry.id = library_identity(entry.kind, asset.sha256);
  return entry;
}

std::vector<LibraryEntry> asset_entries(const Json& array) {
  // The size is checked before reserve, so an oversized array is refused without allocating for
  // it.
  if (!array.is_array() || array.size() > kMaxFactory) refuse("Factory catalog bound");
  std::vector<LibraryEntry> out;
  out.reserve(array.size());
  for (const Json& object : array) out.push_back(asset_entry(object));
  return out;
}

// The factory mark comes from the caller, never from the JSON: parse_settings passes false and
// parse_catalog true. The minimum of two captures and their rising values are left to
// validate_config.
std::vector<GainGroup> gain_groups(const Json& array, bool factory) {
  if (!array.is_array() || array.size() > kMaxGroups) refuse("Gain group limit");
  std::vector<GainGroup> out;
  for (const Json& object : array) {
    members(object, {"id", "name", "cabinet", "captures"});
    GainGroup group;
    group.factory = factory;
    group.id = object.at("id").get<std::string>();
    group.name = object.at("name").get<std::string>();
    const Json& cabinet = object.at("cabinet");
    if (!cabinet.is_number_unsigned() || cabinet.get<std::uint64_t>() > 2) refuse("Invalid cabinet declaration");
    group.cabinet = cabinet.get<std::uint32_t>();
    const Json& captures = object.at("captures");
    if (!captures.is_array() || captures.size() > kMaxCaptures) refuse("Capture limit");
    for (const Json& capture : captures) {
      members(capture, {"value", "sha256"});
      const Json& value = capture.at("value");
      if (!value.is_number()) refuse("Gain capture value must be a JSON number");
      group.captures.push_back({value.get<double>(), digest_text(capture.at("sha256"))});
    }
    out.push_back(std::move(group));
  }
  return out;
}

// ---- Writing ----------------------------------------------------------------

Json asset_json(const LibraryEntry& entry) {
  // Mirror of asset_entry, which derives the fields omitted here again on load. A field added to
  // this list must also be added to the names asset_entry accepts, or the saved file will be
  // refused when read back.
  const AssetReference& a = entry.asset;
  return json_detail::members<Json>("kind", entry.kind == LibraryKind::ir ? "ir" : "model", "path", a.path, "sha256",
                                    hex_digest(a.sha256), "bytes", std::uint64_t{a.bytes}, "name", a.name, "license",
                                    a.license, "permission", a.permission, "attribution", a.attribution,
                                    "copy_rights", std::uint64_t{a.copy_rights});
}

// Closes the staging descriptor and removes the staging file on every way
// out, but only a file this save created and did not publish: a name that
// was already taken belongs to someone else.
class Cleanup {
 public:
  explicit Cleanup(std::string path) : path_(std::move(path)) {}
  ~Cleanup() {
    // Empty by now if the save reached its own checked close, which releases the descriptor first.
    fd.reset();
    if (created && !renamed) ::unlink(path_.c_str());
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  Descriptor fd;
  bool created = false;
  bool renamed = false;

 private:
  std::string path_;
};

}  // namespace

// Built from kind and content alone, so a file keeps its identity when it is moved or renamed, and
// two paths with equal bytes share one. The prefix keeps a model and an impulse response with the
// same hash apart.
std::string library_identity(LibraryKind kind, const Digest& sha256) {
  return (kind == LibraryKind::ir ? "ir:" : "model:") + hex_digest(sha256);
}

namespace library_detail {

// Up to 22 bytes cost a flat 23; longer text costs its size plus one, rounded up to a multiple of
// 8, so 23 bytes cost 24 and 24 bytes cost 32. Using the length rather than the string's capacity
// gives equal content an equal charge.
std::uint64_t text_charge(std::string_view text) {
  if (text.size() <= 22) return 23;
  return (text.size() + 1 + 7) / 8 * 8;
}

// A fixed part plus ten texts, so an entry whose texts are all short costs kEntryCharge + 230. A
// string field added to the entry must be listed here too, or the metadata budget will not count
// it.
std::uint64_t charge(const LibraryEntry& entry) {
  const AssetReference& a = entry.asset;
  std::uint64_t total = kEntryCharge;
  for (const std::string* text : {&a.name, &a.path, &a.source_path, &a.format, &a.attribution, &a.license,
                                  &a.permission, &entry.id, &entry.root, &entry.error}) {
    total += text_charge(*text);
  }
  return total;
}

// The exact length, 70 for "model:" and 67 for "ir:", is tested first, so the substr calls stay in
// range and hex_text gets exactly 64 characters.
bool valid_identity(std::string_view identity) {
  for (const std::string_view prefix : {std::string_view("model:"), std::string_view("ir:")}) {
    if (identity.size() == prefix.size() + 64 && identity.substr(0, prefix.size()) == prefix &&
        hex_text(identity.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

bool valid_model_identity(std::string_view identity) {
  return identity.size() == 70 && identity.substr(0, 6) == "model:" && hex_text(identity.substr(6));
}

// Throws at the first broken rule and changes nothing. The count limits come first, so they bound
// the loops below, including the pairwise comparisons.
void validate_config(const LibraryConfig& config) {
  if (config.roots.size() > kMaxRoots || config.factory.size() > kMaxFactory ||
      config.favorites.size() > kMaxFavorites || config.gain_groups.size() > kMaxGroups) {
    refuse("Library configuration limit exceeded");
  }
  // Running metadata charge, compared with the budget at the very end. A single root "/irs" adds
  // 24 + 23 = 47.
  std::uint64_t total = 120;
  for (std::size_t i = 0; i < config.roots.size(); ++i) {
    const fs::path& root = config.roots[i];
    if (!valid_root(root)) refuse("Library root must be an absolute normalized UTF-8 path");
    total += 24 + text_charge(root.native());
    for (std::size_t k = 0; k < i; ++k) {
      if (config.roots[k] == root) refuse("Duplicate library root");
    }
  }
  if (!config.factory_root.empty()) {
    if (!valid_root(config.factory_root)) refuse("Library root must be an absolute normalized UTF-8 path");
    total += 24 + text_charge(config.factory_root.native());
  }
  if (!config.factory.empty() && config.factory_root.empty()) refuse("Factory catalog needs a root");
  // The views point into the paths held by config.factory, which stays unchanged for the whole
  // call.
  std::unordered_set<std::string_view> locators;
  for (const LibraryEntry& entry : config.factory) {
    // An enum can hold a number outside its named values, so entries built in code are checked as
    // well.
    if (static_cast<std::uint32_t>(entry.kind) > 1) refuse("Invalid asset kind");
    const AssetReference& a = entry.asset;
    if (a.location != 1 || !valid_reference(a, entry.kind == LibraryKind::model) ||
        (a.copy_rights != 1 && a.copy_rights != 3)) {
      refuse("Installed content needs exact identity");
    }
    // Code that changes an entry's hash or kind must rebuild its identity too. Two entries may
    // share an identity, but not a path.
    if (entry.id != library_identity(entry.kind, a.sha256)) refuse("Invalid factory identity");
    if (!locators.insert(a.path).second) refuse("Duplicate factory locator");
    total += charge(entry);
  }
  for (const std::string& favorite : config.favorites) {
    // Form is the sole test here: a favorite need not appear in the factory catalog, since it may
    // name one of the user's own files.
    if (!valid_identity(favorite)) refuse("Invalid favorite identity");
    total += 24 + text_charge(favorite);
  }
  // Hashes of the groups already checked. A group's own hashes go in after its captures have
  // passed, so a repeat inside one group is reported separately from a capture shared between two
  // groups.
  std::set<Digest> grouped;
  for (std::size_t g = 0; g < config.gain_groups.size(); ++g) {
    const GainGroup& group = config.gain_groups[g];
    if (group.id.empty() || !valid_utf8(group.id, 128) || group.name.empty() || !valid_utf8(group.name, 512) ||
        group.captures.size() < 2 || group.captures.size() > kMaxCaptures || group.cabinet > 2) {
      refuse("Gain groups require 2..32 explicitly mapped captures");
    }
    for (std::size_t k = 0; k < g; ++k) {
      if (config.gain_groups[k].id == group.id) refuse("Duplicate gain group ID");
    }
    for (std::size_t c = 0; c < group.captures.size(); ++c) {
      const GainCapture& capture = group.captures[c];
      // Values must rise strictly: 0, 5, 10 passes and 0, 5, 5 fails. The first capture has no
      // predecessor and is held to the range alone.
      if (!std::isfinite(capture.value) || capture.value < 0.0 || capture.value > 100.0 ||
          empty_digest(capture.sha256) || (c > 0 && !(capture.value > group.captures[c - 1].value))) {
        refuse("Gain values must increase within 0..100 with exact model hashes");
      }
      for (std::size_t k = 0; k < c; ++k) {
        if (group.captures[k].sha256 == capture.sha256) refuse("Duplicate gain capture");
      }
      if (grouped.count(capture.sha256) != 0) refuse("Capture already belongs to a gain group");
    }
    for (const GainCapture& capture : group.captures) grouped.insert(capture.sha256);
    // Two captures under the ID "lead" and the name "Lead" add 88 + 23 + 23 + 80 = 214.
    total += 88 + text_charge(group.id) + text_charge(group.name) + 40 * group.captures.size();
  }
  if (total > kMaxConfigCharge) refuse("Library settings exceed metadata budget");
}

namespace {

// The bounded read of an opened file that every library read shares.
std::vector<std::uint8_t> read_opened(const Descriptor& fd, std::size_t maximum) {
  // The type is checked on the open descriptor before any read, so a pipe or device is turned away
  // unread, and a later swap of the path cannot change which file was checked.
  struct stat first{};
  if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode)) io_failure("Expected a regular file");
  if (first.st_size <= 0 || static_cast<std::uint64_t>(first.st_size) > maximum) {
    io_failure("File exceeds byte limit or is empty");
  }
  std::vector<std::uint8_t> bytes;
  const int end = plugin_io::read_regular_descriptor(fd.get(), maximum, bytes);
  // Running out of memory keeps its own exception type instead of looking like a bad file.
  if (end == ENOMEM) throw std::bad_alloc();
  // ESTALE and EFBIG fall through to the next check, which reports them as a change during
  // reading, as it does a size or time that differs from the first fstat.
  if (end != 0 && end != ESTALE && end != EFBIG) io_failure("File read failed");
  struct stat second{};
  if (end != 0 || ::fstat(fd.get(), &second) != 0 || second.st_size != first.st_size ||
      second.st_mtim.tv_sec != first.st_mtim.tv_sec || second.st_ctim.tv_sec != first.st_ctim.tv_sec) {
    io_failure("File changed while reading; refresh to retry");
  }
  return bytes;
}

}  // namespace

// Embedded content is tried first and never reaches the file system. O_NONBLOCK keeps the open
// from waiting on a pipe without a writer, and O_NOFOLLOW refuses a symbolic link as the last path
// component.
std::vector<std::uint8_t> read_file(const fs::path& path, std::size_t maximum) {
  if (embedded::contains(path)) return embedded::read(path, maximum);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) io_failure("Cannot open file (missing, permission denied or symlink)");
  return read_opened(fd, maximum);
}

std::vector<std::uint8_t> read_beneath(const fs::path& root, const fs::path& path, std::size_t maximum) {
  std::error_code error;
  // Tested on its own so that a lost root is reported differently from one missing file beneath
  // it.
  if (!fs::is_directory(root, error)) io_failure("Root is missing or inaccessible");
  // Works on the text of the paths: root /srv/amps and path /srv/amps/a/b.nam give a/b.nam. An
  // unrelated path can give an empty result, which is refused.
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || !relative_locator(relative.native())) refuse("File escapes configured root");
  file_detail::OpenOutcome outcome;
  const Descriptor fd = file_detail::open_beneath(root, relative.native(), outcome);
  switch (outcome) {
    case file_detail::OpenOutcome::opened: return read_opened(fd, maximum);
    // A separate exception type lets callers tell an absent file from one that exists but cannot
    // be used.
    case file_detail::OpenOutcome::missing: throw MissingFile("File is missing or inaccessible");
    case file_detail::OpenOutcome::not_regular: io_failure("Expected a regular file");
    case file_detail::OpenOutcome::replaced: io_failure("File changed while reading; refresh to retry");
    default: refuse("File is reached through a symbolic link or escapes configured root");
  }
}

// All six fields are required, so a settings file lacking one is refused as a whole. No partly
// filled configuration is returned.
LibraryConfig parse_settings(std::span<const std::uint8_t> bytes) {
  Json document = parse_library_json(bytes);
  const json_detail::Dismantling<Json> document_ends(document);
  members(document, {"version", "roots", "factory_root", "factory", "favorites", "gain_groups"});
  LibraryConfig config;
  const Json& roots = document.at("roots");
  if (!roots.is_array() || roots.size() > kMaxRoots) refuse("Root limit");
  for (const Json& root : roots) config.roots.emplace_back(root.get<std::string>());
  config.factory_root = document.at("factory_root").get<std::string>();
  config.factory = asset_entries(document.at("factory"));
  config.favorites = document.at("favorites").get<std::vector<std::string>>();
  config.gain_groups = gain_groups(document.at("gain_groups"), false);
  validate_config(config);
  return config;
}

// The factory root is supplied by the caller, and a catalog that names one itself is refused as
// having an unknown field. Unlike in settings, gain_groups may be absent.
LibraryConfig parse_catalog(std::span<const std::uint8_t> bytes, const fs::path& factory_root) {
  Json document = parse_library_json(bytes);
  const json_detail::Dismantling<Json> document_ends(document);
  members(document, {"version", "assets", "gain_groups"});
  LibraryConfig config;
  config.factory_root = factory_root;
  config.factory = asset_entries(document.at("assets"));
  if (const auto groups = document.find("gain_groups"); groups != document.end()) {
    config.gain_groups = gain_groups(*groups, true);
  }
  validate_config(config);
  // Stricter than for the user's groups: the cabinet declaration may not be 0, and each capture
  // must match a catalog entry of kind model. An impulse response with the same hash does not
  // count.
  for (const GainGroup& group : config.gain_groups) {
    if (group.cabinet == 0) refuse("Factory gain group requires cabinet provenance");
    for (const GainCapture& capture : group.captures) {
      const bool installed = std::any_of(config.factory.begin(), config.factory.end(), [&](const LibraryEntry& e) {
        return e.kind == LibraryKind::model && e.asset.sha256 == capture.sha256;
      });
      if (!installed) refuse("Factory gain capture must be in its installed catalog");
    }
  }
  return config;
}

std::string settings_text(const LibraryConfig& config) {
  // Checking before writing means that text which reaches the disk has passed the same rules
  // parse_settings applies on loading.
  validate_config(config);
  // The JSON object keeps its members in ascending byte order of their keys.
  // Every tree is placed in the document as soon as it is made (see
  // json_detail::dismantle): memory may run out anywhere here.
  Json document = json_detail::members<Json>("version", std::uint64_t{1}, "roots", Json::array(), "factory_root",
                                             config.factory_root.native(), "factory", Json::array(), "favorites",
                                             config.favorites, "gain_groups", Json::array());
  const json_detail::Dismantling<Json> document_ends(document);
  Json& roots = document["roots"];
  for (const fs::path& root : config.roots) roots.push_back(root.native());
  Json& factory = document["factory"];
  for (const LibraryEntry& entry : config.factory) {
    Json& item = factory.emplace_back();
    item = asset_json(entry);
  }
  Json& groups = document["gain_groups"];
  for (const GainGroup& group : config.gain_groups) {
    // parse_settings marks each group it reads as the user's. A factory group written here would
    // return as a user group, and merge_factory_library would then keep that copy in place of the
    // catalog's current one.
    if (group.factory) continue;
    Json& shown = groups.emplace_back();
    shown = json_detail::members<Json>("id", group.id, "name", group.name, "cabinet", std::uint64_t{group.cabinet},
                                       "captures", Json::array());
    Json& captures = shown["captures"];
    for (const GainCapture& capture : group.captures) {
      Json& kept = captures.emplace_back();
      kept = json_detail::members<Json>("value", capture.value, "sha256", hex_digest(capture.sha256));
    }
  }
  // A single line without indentation, with non-ASCII characters left as UTF-8. The dump throws on
  // invalid UTF-8.
  return document.dump(-1, ' ', false);
}

}  // namespace library_detail

LibraryConfig load_library_config(const fs::path& path) {
  std::lock_guard hold(settings_mutex());
  return json_detail::naming_file(path, [&] {
    return library_detail::parse_settings(library_detail::read_file(path, library_detail::kMaxJsonBytes));
  });
}

// Its own atomic write rather than the shared one: the settings file's save
// reports each step's failure, a folder that cannot be synced included, by
// the texts its callers show.
void save_library_config(const LibraryConfig& config, const fs::path& path) {
  std::lock_guard hold(settings_mutex());
  // The text is built and measured before any file is touched, so a refused configuration leaves
  // the old settings alone. The size limit is the one load_library_config reads with, so a saved
  // file is not too large to load.
  const std::string text = library_detail::settings_text(config);
  if (text.size() > library_detail::kMaxJsonBytes) refuse("Library settings file limit");
  const fs::path name = path.filename();
  if (name.empty()) refuse("Settings file path required");
  const fs::path parent = path.parent_path();
  const std::uint64_t serial = staging_counter.fetch_add(1) + 1;
  // Placed beside the target because rename cannot cross file systems. For library.json, process
  // 4321 and the first save, the name is ".library.json.tmp-4321-1".
  const fs::path staging =
      parent / ("." + name.native() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial));

  Cleanup cleanup(staging.native());
  // O_EXCL makes the open fail if the name exists, and mode 0600 gives access to the owner alone.
  cleanup.fd.reset(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!cleanup.fd.valid()) io_failure("Cannot create settings staging file");
  cleanup.created = true;
  std::size_t done = 0;
  // A write may take part of the text, so the loop continues from what was accepted. An
  // interrupted call is retried, and a result of 0 counts as failure so the loop cannot spin.
  while (done < text.size()) {
    const ssize_t n = ::write(cleanup.fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) io_failure("Settings write failed");
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the real name
  // pointing at incomplete contents.
  if (::fsync(cleanup.fd.get()) != 0) io_failure("Settings sync failed");
  // release hands the descriptor over first, so Cleanup will not close the same number a second
  // time. The result is checked because some file systems report write errors only at close.
  if (::close(cleanup.fd.release()) != 0) io_failure("Settings close failed");
  if (::rename(staging.c_str(), path.c_str()) != 0) io_failure("Settings atomic replacement failed");
  cleanup.renamed = true;
  // Syncing the folder makes the rename itself durable. A failure from here on still throws,
  // though the new settings are already in place. A bare file name has an empty parent, hence ".".
  Descriptor directory(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) io_failure("Settings replaced, but directory sync unavailable");
  if (::fsync(directory.get()) != 0) io_failure("Settings replaced, but directory sync failed");
}

LibraryConfig load_factory_library(const fs::path& catalog) {
  std::lock_guard hold(loading_detail::preparation_mutex());
  const std::vector<std::uint8_t> bytes = library_detail::read_file(catalog, library_detail::kMaxJsonBytes);
  return json_detail::naming_file(catalog, [&] {
    // validate_config demands an absolute, normalized root, so a relative catalog path is resolved
    // first: "x/../factory/catalog.json" opened from /opt/amp gives /opt/amp/factory.
    return library_detail::parse_catalog(bytes, fs::absolute(catalog).lexically_normal().parent_path());
  });
}

std::vector<LibraryEntry> load_factory_catalog(const fs::path& catalog) {
  return load_factory_library(catalog).factory;
}

// Takes the user's configuration by value, so the caller's own copy stays as it was. The factory
// entries and root are replaced outright, not combined.
LibraryConfig merge_factory_library(LibraryConfig user, const LibraryConfig& factory) {
  user.factory = factory.factory;
  user.factory_root = factory.factory_root;
  // Dropping the factory groups of an earlier merge first lets the merge be repeated with a newer
  // catalog without stale groups piling up.
  std::erase_if(user.gain_groups, [](const GainGroup& group) { return group.factory; });
  for (const GainGroup& group : factory.gain_groups) {
    if (!group.factory) continue;
    // The user's groups win: one shared ID or a single shared hash leaves out the whole factory
    // group, since validate_config would refuse either overlap.
    const bool taken = std::any_of(user.gain_groups.begin(), user.gain_groups.end(), [&](const GainGroup& other) {
      if (other.id == group.id) return true;
      for (const GainCapture& a : other.captures) {
        for (const GainCapture& b : group.captures) {
          if (a.sha256 == b.sha256) return true;
        }
      }
      return false;
    });
    if (!taken) user.gain_groups.push_back(group);
  }
  // Two valid inputs can exceed the limits together: 40 user groups and 30 added factory groups
  // make 70, above the cap of 64, and the merge throws.
  library_detail::validate_config(user);
  return user;
}

}  // namespace zendri::amp
