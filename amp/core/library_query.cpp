/*
 * Answers listings, navigation and gain questions from the published snapshot, and turns a choice
 * of model, IR or gain value into an edited copy of the device document. Listings and steps share
 * one path: candidates picks the entries and their order, then matches filters them. Methods that
 * read the snapshot hold the mutex throughout, because the helpers pass pointers into it. The
 * edits change nothing in the library; they return the document with a changed copy. load_file
 * stands apart and inspects a file directly, without the mutex or a generation.
 */
#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_set>

#include "amp/core/library.h"
#include "amp/core/library_impl.h"

namespace zendri::amp {
namespace {

constexpr std::uint64_t kMaxPageCharge = 262144;
constexpr std::uint64_t kMaxPageEntries = 128;

// Works without a locale. Bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged, so accented letters have to match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` occurs in `text`, ASCII letters folded to lower case.
bool contains_folded(std::string_view text, std::string_view needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                              [](char a, char b) { return fold(a) == fold(b); });
  // In an empty text the search for an empty needle also returns end(), so that case needs its own
  // test.
  return it != text.end() || needle.empty();
}

bool valid_filter(const LibraryFilter& filter) {
  return valid_utf8(filter.search, 512) && (filter.amp.empty() || library_detail::valid_model_identity(filter.amp));
}

bool matches(const LibraryEntry& entry, const LibraryFilter& filter, const LibraryConfig& config) {
  if (filter.kind && *filter.kind != entry.kind) return false;
  if (filter.status && *filter.status != entry.status) return false;
  if (filter.factory && *filter.factory != (entry.asset.location == 1)) return false;
  // binary_search needs config.favorites in ascending order; in an unsorted list it could miss an
  // identity.
  if (filter.favorites && !std::binary_search(config.favorites.begin(), config.favorites.end(), entry.id)) {
    return false;
  }
  if (filter.search.empty() || contains_folded(entry.asset.name, filter.search)) return true;
  // A model is also found by the name of a gain group that holds its digest, so searching for a
  // group's name lists its captures. Captures refer to models, so an IR stops here.
  if (entry.kind != LibraryKind::model) return false;
  return std::any_of(config.gain_groups.begin(), config.gain_groups.end(), [&](const GainGroup& group) {
    return contains_folded(group.name, filter.search) &&
           std::any_of(group.captures.begin(), group.captures.end(),
                       [&](const GainCapture& c) { return c.sha256 == entry.asset.sha256; });
  });
}

// The entries a listing or a step runs over, in published order.
std::vector<const LibraryEntry*> candidates(const LibraryFilter& filter, const LibraryConfig& config,
                                            const std::vector<LibraryEntry>& published) {
  // The pointers lead into published, so they are valid only while the caller holds the mutex.
  std::vector<const LibraryEntry*> out;
  if (filter.amp.empty()) {
    out.reserve(published.size());
    for (const LibraryEntry& entry : published) out.push_back(&entry);
    return out;
  }
  // The first group holding the amp decides the listing. Entries follow the order of its captures,
  // which is rising gain, and captures without an entry are skipped.
  for (const GainGroup& group : config.gain_groups) {
    const bool member = std::any_of(group.captures.begin(), group.captures.end(), [&](const GainCapture& c) {
      return library_identity(LibraryKind::model, c.sha256) == filter.amp;
    });
    if (!member) continue;
    for (const GainCapture& capture : group.captures) {
      const auto it = std::find_if(published.begin(), published.end(), [&](const LibraryEntry& e) {
        return e.kind == LibraryKind::model && e.asset.sha256 == capture.sha256;
      });
      if (it != published.end()) out.push_back(&*it);
    }
    return out;
  }
  const auto it = std::find_if(published.begin(), published.end(),
                               [&](const LibraryEntry& e) { return e.id == filter.amp; });
  if (it != published.end()) out.push_back(&*it);
  return out;
}

const LibraryEntry* available_model(const std::vector<LibraryEntry>& published, const Digest& sha256) {
  const std::string id = library_identity(LibraryKind::model, sha256);
  for (const LibraryEntry& entry : published) {
    if (entry.id == id && entry.status == 0) return &entry;
  }
  return nullptr;
}

GainControl gain_info(const LibraryConfig& config, const std::vector<LibraryEntry>& published, std::string_view id,
                      const Digest& applied) {
  GainControl out;
  out.id = id;
  const auto group = std::find_if(config.gain_groups.begin(), config.gain_groups.end(),
                                  [&](const GainGroup& g) { return g.id == id; });
  if (group == config.gain_groups.end()) {
    out.error = "Unknown gain group";
    return out;
  }
  out.name = group->name;
  out.available = true;
  // One capture without an available entry makes the whole group unavailable, but the loop runs on
  // so that values still lists every capture.
  for (const GainCapture& capture : group->captures) {
    out.values.push_back(capture.value);
    if (capture.sha256 == applied) out.applied = capture.value;
    if (available_model(published, capture.sha256) == nullptr) {
      out.available = false;
      out.error = "A gain capture is missing, changed or unsupported; refresh or relink its exact file";
    }
  }
  // An empty digest means that no amp is applied; the group can then stay available without an
  // applied value. A foreign amp makes it unavailable, and its error replaces one set in the loop.
  if (!empty_digest(applied) && !out.applied) {
    out.available = false;
    out.error = "The applied amp does not belong to this gain group";
  }
  return out;
}

void check_group_id(std::string_view id) {
  if (!valid_utf8(id, 128)) throw std::invalid_argument("Invalid gain group ID");
}

// Generation 0 is refused here, while query accepts it as a request for the current state.
void check_generation(std::uint64_t asked, std::uint64_t published) {
  if (asked == 0 || asked != published) throw std::invalid_argument("Stale library generation");
}

LibraryEdit start_edit(const StateDocument& document) {
  if (!document.future.empty() || !valid_state(document.state)) {
    throw std::invalid_argument("Device state is unavailable or invalid");
  }
  return LibraryEdit{document, document, {}};
}

// The cabinet fields described the previous model, so they are reset with it. A cabinet_explicit
// left set would carry a confirmation over to another capture.
void take_model(DeviceState& state, const AssetReference& model) {
  state.model = model;
  state.cabinet_origin = 0;
  state.cabinet_explicit = false;
  state.cabinet_provenance = "Local capture; cabinet content requires explicit confirmation";
}

std::string fixed_six(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

}  // namespace

LibraryPage Library::query(const LibraryFilter& filter, std::uint64_t offset, std::uint64_t limit,
                           std::uint64_t generation) const {
  if (!valid_filter(filter) || limit < 1 || limit > kMaxPageEntries) {
    throw std::invalid_argument("Invalid library query");
  }
  const Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  LibraryPage page;
  page.generation = m.progress.generation;
  page.truncated = m.published.truncated;
  if (generation != 0 && generation != page.generation) {
    page.stale = true;
    return page;
  }
  // The fixed part is charged for limit entries in advance, whatever is found: a limit of 10
  // starts at 3280. The loop then adds just the texts.
  page.metadata_bytes = limit * library_detail::kEntryCharge;
  bool open = true;
  for (const LibraryEntry* entry : candidates(filter, m.config, m.published.entries)) {
    if (!matches(*entry, filter, m.config)) continue;
    const std::uint64_t number = page.total++;
    if (number < offset || !open) continue;
    const std::uint64_t texts = library_detail::charge(*entry) - library_detail::kEntryCharge;
    // Once an entry does not fit, the page stays closed even if a later one would fit; otherwise
    // next would skip the entry left out. The loop goes on to complete total.
    if (page.entries.size() >= limit || page.metadata_bytes + texts > kMaxPageCharge) {
      open = false;
      continue;
    }
    page.metadata_bytes += texts;
    page.entries.push_back(*entry);
  }
  // With 300 matches, offset 128 and 128 entries, next is 256. An offset of 500 is first cut to
  // 300, so next equals total.
  page.next = std::min(page.total, offset) + page.entries.size();
  return page;
}

std::optional<LibraryEntry> Library::step(const LibraryFilter& filter, std::string_view current, int direction,
                                          std::uint64_t generation) const {
  if ((direction != 1 && direction != -1) || !valid_filter(filter)) {
    throw std::invalid_argument("Invalid library navigation");
  }
  const Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  check_generation(generation, m.progress.generation);
  std::vector<const LibraryEntry*> order;
  std::unordered_set<std::string_view> seen;
  for (const LibraryEntry* entry : candidates(filter, m.config, m.published.entries)) {
    // Several entries can share one identity. Keeping the first gives each identity one position:
    // in a, a, b the step forward from a leads to b and not to a again.
    if (matches(*entry, filter, m.config) && seen.insert(entry->id).second) order.push_back(entry);
  }
  // Without a current entry, forward starts at the first match and backward finds nothing. Steps
  // do not wrap around at the ends.
  if (current.empty()) {
    if (direction == 1 && !order.empty()) return *order.front();
    return std::nullopt;
  }
  const auto it = std::find_if(order.begin(), order.end(), [&](const LibraryEntry* e) { return e->id == current; });
  if (it == order.end()) return std::nullopt;
  if (direction == 1) {
    if (it + 1 == order.end()) return std::nullopt;
    return **(it + 1);
  }
  if (it == order.begin()) return std::nullopt;
  return **(it - 1);
}

GainControl Library::gain_control(std::string_view group, const Digest& applied) const {
  check_group_id(group);
  std::lock_guard hold(impl_->mutex);
  return gain_info(impl_->config, impl_->published.entries, group, applied);
}

LibraryEdit Library::select(std::string_view identity, std::uint64_t generation, const StateDocument& document) const {
  const Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  check_generation(generation, m.progress.generation);
  LibraryEdit edit = start_edit(document);
  const auto entry = std::find_if(m.published.entries.begin(), m.published.entries.end(),
                                  [&](const LibraryEntry& e) { return e.id == identity && e.status == 0; });
  if (entry == m.published.entries.end()) throw std::invalid_argument("Library asset is missing, changed or unsupported");
  edit.description = entry->asset.name;
  DeviceState& state = edit.after.state;
  if (entry->kind == LibraryKind::ir) {
    state.ir = entry->asset;
    state.cabinet_explicit = true;
    return edit;
  }
  // Choosing the applied model again leaves the state as it is; going on would reset a cabinet
  // that was already confirmed.
  if (entry->asset.sha256 == state.model.sha256 && entry->asset.bytes == state.model.bytes) return edit;
  take_model(state, entry->asset);
  // Has to follow take_model, whose origin and provenance it overrides. The loop needs no break
  // because validation refuses a capture that belongs to two groups.
  for (const GainGroup& group : m.config.gain_groups) {
    const bool member = std::any_of(group.captures.begin(), group.captures.end(),
                                    [&](const GainCapture& c) { return c.sha256 == entry->asset.sha256; });
    if (!member) continue;
    state.cabinet_origin = group.cabinet;
    state.cabinet_provenance = "Explicit gain group: " + group.name;
  }
  return edit;
}

LibraryEdit Library::gain(std::string_view group, double value, std::uint64_t generation,
                          const StateDocument& document) const {
  check_group_id(group);
  const Impl& m = *impl_;
  std::lock_guard hold(m.mutex);
  check_generation(generation, m.progress.generation);
  LibraryEdit edit = start_edit(document);
  DeviceState& state = edit.after.state;
  const GainControl info = gain_info(m.config, m.published.entries, group, document.state.model.sha256);
  if (!info.available || !info.applied) {
    throw std::invalid_argument("Gain group is unavailable or does not match the applied amp");
  }
  // The result can be used unchecked, since gain_info has just found this group under the same
  // lock.
  const GainGroup& chosen = *std::find_if(m.config.gain_groups.begin(), m.config.gain_groups.end(),
                                          [&](const GainGroup& g) { return g.id == group; });
  // Compared exactly, so value must be one that gain_control lists; a value between two captures
  // is refused and not rounded.
  const auto capture = std::find_if(chosen.captures.begin(), chosen.captures.end(),
                                    [&](const GainCapture& c) { return c.value == value; });
  if (capture == chosen.captures.end()) throw std::invalid_argument("Select an available captured gain value");
  edit.description = chosen.name + " gain " + fixed_six(value);
  if (capture->sha256 != document.state.model.sha256) {
    // gain_info found every capture available, so this one has an entry.
    state.model = available_model(m.published.entries, capture->sha256)->asset;
    state.cabinet_origin = chosen.cabinet;
    state.cabinet_provenance = "Explicit gain group: " + chosen.name;
    // The confirmation may survive a change within the group, which is why take_model is not used.
    // Going from origin 0 to cabinet 1 clears it, while 1 to 1 and 0 to 2 keep it.
    if (chosen.cabinet != 2 && chosen.cabinet != document.state.cabinet_origin) state.cabinet_explicit = false;
  }
  return edit;
}

LibraryEdit Library::load_file(const std::filesystem::path& path, LibraryKind kind,
                               const StateDocument& document) const {
  LibraryEdit edit = start_edit(document);
  // A bare name such as a.nam has an empty parent_path; made absolute first, the path yields a
  // folder to pass to inspect.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  const LibraryEntry entry = library_detail::inspect(absolute, kind, absolute.parent_path().native(), nullptr);
  if (entry.status != 0) throw std::invalid_argument(entry.error);
  edit.description = entry.asset.name;
  DeviceState& state = edit.after.state;
  if (kind == LibraryKind::ir) {
    state.ir = entry.asset;
    state.cabinet_explicit = true;
  } else {
    // Unlike select, this resets the cabinet fields even when the file holds the applied model,
    // and it looks up no gain group.
    take_model(state, entry.asset);
  }
  return edit;
}

}  // namespace zendri::amp
