/*
 * Loads a folder's factory.json and catalog.json into a FactoryBank of checked presets. A
 * malformed manifest throws and ends the load, whereas an asset that fails its identity check
 * leaves its message in the bank's or preset's error and loading goes on. The catalog has to be in
 * place before the presets, because they name their model and IR by catalog id. For the built-in
 * bank the load compares index entries only; for other folders it inspects the files. Selecting a
 * preset inspects its files again in both cases.
 */
#include "amp/core/factory_bank.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include "amp/core/bounded_json.h"
#include "amp/core/library.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/sound_bank.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct CoreSound {
  std::string_view id;
  std::string_view name;
};
// The order matters: rank() returns the index here and the loaded presets are sorted by it. An id
// in this table must carry exactly the name beside it, and a complete bank holds all six.
constexpr std::array<CoreSound, 6> kCoreSounds{{{"factory.clean", "Clean"},
                                                {"factory.crunch", "Crunch"},
                                                {"factory.overdrive", "Overdrive"},
                                                {"factory.lead", "Lead"},
                                                {"factory.metal", "Metal"},
                                                {"factory.bass", "Bass"}}};

// Being noreturn, it lets callers use a pointer or value right after the check that would have
// refused it.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

// An id outside the table ranks 6, one past the last core sound, so it sorts after them and `rank
// < size` tells whether a sound is core.
std::size_t rank(std::string_view id) {
  for (std::size_t i = 0; i < kCoreSounds.size(); ++i) {
    if (kCoreSounds[i].id == id) return i;
  }
  return kCoreSounds.size();
}

// Refuses unknown fields only. A missing field shows up later, when at() throws for it.
void keys(const Json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) refuse("Expected factory object");
  for (const auto& item : object.items()) {
    if (std::find(names.begin(), names.end(), std::string_view(item.key())) == names.end()) {
      refuse("Unknown factory field");
    }
  }
}

bool valid_id(std::string_view id) {
  constexpr std::string_view prefix = "factory.";
  // The prefix has 8 characters, so the minimum of 9 demands at least one after it: "factory.a"
  // passes and "factory." does not.
  if (id.size() < 9 || id.size() > 128 || id.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// The JSON library's unsigned conversion (booleans as 0 and 1, negative
// integers wrapping), except that a floating value outside the u32 range
// becomes the largest value instead of undefined behaviour: every caller
// then refuses it by its range check.
std::uint32_t unsigned_member(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negated range so that NaN is caught as well. A fraction within range is
    // truncated, so 2.7 becomes 2.
    if (!(d >= 0.0 && d < 4294967296.0)) return UINT32_MAX;
    return static_cast<std::uint32_t>(d);
  }
  return value.get<std::uint32_t>();
}

// The pointer refers into the vector and holds only while that vector is unchanged. Null means no
// entry has both this id and this kind.
const LibraryEntry* catalog_entry(const std::vector<LibraryEntry>& factory, std::string_view id, LibraryKind kind) {
  for (const LibraryEntry& entry : factory) {
    if (entry.id == id && entry.kind == kind) return &entry;
  }
  return nullptr;
}

// The problem with a reference inside the built-in bank: its recorded size
// and digest must be the bank entry's.
std::string indexed(const AssetRoots& roots, const AssetReference& reference) {
  // An empty result means a match. A failed lookup becomes text as well, so one bad entry does not
  // end the load.
  try {
    const embedded::BankEntry entry = embedded::entry(roots.factory_root / reference.path);
    if (entry.sha256 == reference.sha256 && entry.size == reference.bytes) return {};
    return "Factory identity mismatch; reinstall exact content";
  } catch (const std::bad_alloc&) {
    throw;  // no memory says nothing of the entry
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Builds the entry that inspection compares the file against, from the reference alone; the id is
// derived from the kind and digest.
LibraryEntry probe(const AssetReference& reference, LibraryKind kind) {
  LibraryEntry entry;
  entry.kind = kind;
  entry.status = 1;
  entry.asset = reference;
  entry.id = library_identity(kind, reference.sha256);
  return entry;
}

// Reads both references' files again and replaces the references with the
// verified ones; throws the first problem.
void verify(StateDocument& document, const AssetRoots& roots) {
  // The model goes first, so its problem is the one reported when both fail. By the time the IR is
  // checked, the model reference has already been replaced.
  for (const auto& [reference, kind] : {std::pair{&document.state.model, LibraryKind::model},
                                        std::pair{&document.state.ir, LibraryKind::ir}}) {
    const LibraryEntry entry = probe(*reference, kind);
    const LibraryEntry found = library_detail::inspect(roots.factory_root / reference->path, kind,
                                                       roots.factory_root.native(), &entry);
    if (!found.error.empty()) throw std::invalid_argument(found.error);
    *reference = found.asset;
  }
}

// Turns one manifest object into a full state, throwing at the first broken rule. The set of ids
// is shared by all presets of a load and grows with each call.
StateDocument preset_document(const Json& object, const FactoryBank& bank, std::set<std::string>& ids) {
  keys(object, {"id", "name", "model", "ir", "values", "channel", "quality", "cabinet_origin", "cabinet_provenance",
                "calibration_origin"});
  StateDocument document;
  DeviceState& state = document.state;
  state.instance = InstanceId{1};

  state.preset_id = object.at("id").get<std::string>();
  state.name = object.at("name").get<std::string>();
  const std::size_t core = rank(state.preset_id);
  // The insertion stands last in the chain, so an id is recorded only after passing the other
  // tests; it reports false for an id already seen.
  if (!valid_id(state.preset_id) || state.name.empty() ||
      (core < kCoreSounds.size() && state.name != kCoreSounds[core].name) || !ids.insert(state.preset_id).second) {
    refuse("Invalid or duplicate factory sound");
  }

  const LibraryEntry* model = catalog_entry(bank.factory, object.at("model").get<std::string>(), LibraryKind::model);
  if (model == nullptr) refuse("Factory sound requires an exact amp and IR from its catalog");
  // Path, size and digest come from the catalog entry; the manifest supplies just the id.
  state.model = model->asset;
  const LibraryEntry* ir = catalog_entry(bank.factory, object.at("ir").get<std::string>(), LibraryKind::ir);
  if (ir == nullptr) refuse("Factory sound requires an exact amp and IR from its catalog");
  state.ir = ir->asset;

  const Json& values = object.at("values");
  // The equal count, together with at() for each known key below, rules out both missing and extra
  // parameters.
  if (!values.is_object() || values.size() != kParameterCount) refuse("Factory sound needs every parameter");
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    const ParameterInfo& info = parameters()[i];
    const Json& value = values.at(std::string(info.key));
    if (!value.is_number()) refuse("Factory values must be numeric");
    // Narrowed to float before the check, so the range test sees the very value that is stored.
    const float number = static_cast<float>(value.get<double>());
    if (!valid_value(info, number)) refuse("Invalid factory parameter");
    state.values[i] = number;
  }

  state.channel = unsigned_member(object.at("channel"));
  // A manifest value of -1 wraps to 4294967295 and is refused here.
  if (state.channel > 2) refuse("Invalid factory channel");
  // Compared as text: the JSON library compares a value with a literal by
  // making a value of it, inside noexcept code.
  const auto* quality = object.at("quality").get_ptr<const Json::string_t*>();
  if (quality != nullptr && *quality == "full") {
    state.quality = static_cast<std::uint32_t>(Quality::full);
  } else if (quality != nullptr && *quality == "lite") {
    state.quality = static_cast<std::uint32_t>(Quality::lite);
  } else {
    refuse("Invalid factory quality");
  }
  state.cabinet_origin = unsigned_member(object.at("cabinet_origin"));
  if (state.cabinet_origin != 1 && state.cabinet_origin != 2) refuse("Factory pair requires explicit cabinet provenance");
  state.cabinet_explicit = true;
  const Json& provenance = object.at("cabinet_provenance");
  if (!provenance.is_string() || provenance.get<std::string>().empty()) refuse("Factory cabinet provenance required");
  state.cabinet_provenance = provenance.get<std::string>();
  // A model that also appears as a capture in a gain group must agree with that group on the
  // cabinet. A model in no group passes untouched.
  for (const GainGroup& group : bank.gain_groups) {
    for (const GainCapture& capture : group.captures) {
      if (capture.sha256 == state.model.sha256 && group.cabinet != state.cabinet_origin) {
        refuse("Factory preset and gain group cabinet provenance disagree");
      }
    }
  }
  state.calibration_origin = unsigned_member(object.at("calibration_origin"));
  if (state.calibration_origin > 2) refuse("Invalid factory calibration");

  const int cabinet = parameter_index(static_cast<std::uint32_t>(Parameter::cabinet_enabled));
  const int bypass = parameter_index(static_cast<std::uint32_t>(Parameter::bypass));
  // valid_state() judges the state as a whole, so this comes after the other fields are filled.
  if (state.values[cabinet] != 1.0f || state.values[bypass] != 0.0f || !valid_state(state)) {
    refuse("Factory sound must enable its complete amp/IR chain");
  }
  return document;
}

}  // namespace

// A bank can load and still be incomplete: any recorded error counts, even on a sound outside the
// core table, and so does an absent core sound.
bool FactoryBank::complete() const {
  if (!error.empty() || presets.empty()) return false;
  for (const FactoryPreset& preset : presets) {
    if (!preset.error.empty()) return false;
  }
  for (const CoreSound& core : kCoreSounds) {
    const bool present = std::any_of(presets.begin(), presets.end(),
                                     [&](const FactoryPreset& p) { return p.state.state.preset_id == core.id; });
    if (!present) return false;
  }
  return true;
}

StateDocument FactoryBank::select(std::string_view id) const {
  const auto preset = std::find_if(presets.begin(), presets.end(),
                                   [&](const FactoryPreset& p) { return p.state.state.preset_id == id; });
  if (preset == presets.end()) throw std::invalid_argument("Factory sound is not installed");
  // Verification works on a copy, so the bank's own preset stays as loaded even when this throws.
  // The files are read anew because they may have changed since the load.
  StateDocument document = preset->state;
  verify(document, roots);
  return document;
}

LibraryConfig FactoryBank::library_configuration(LibraryConfig config) const {
  LibraryConfig installed;
  installed.factory_root = roots.factory_root;
  installed.factory = factory;
  installed.gain_groups = gain_groups;
  return merge_factory_library(std::move(config), installed);
}

FactoryBank load_factory_bank(const fs::path& folder) {
  // Held until the function returns, so one thread at a time loads a bank.
  std::lock_guard hold(loading_detail::preparation_mutex());
  const json_detail::Limits limits{8, 65536, "Factory manifest complexity limit", "Duplicate factory field"};
  const fs::path manifest_file = folder / "factory.json";
  Json manifest = json_detail::naming_file(manifest_file, [&] {
    return json_detail::parse_bounded(library_detail::read_file(manifest_file, factory_detail::kMaxManifestBytes),
                                      limits);
  });
  // Declared after the manifest so that it is destroyed first, while the manifest still exists.
  // `presets` below refers into the manifest too.
  const json_detail::Dismantling<Json> manifest_ends(manifest);
  keys(manifest, {"version", "presets"});
  const Json& version = manifest.at("version");
  // The type test comes first: 1.0, -1 and true are refused, and only the integer 1 passes.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) refuse("Unsupported factory version");
  const Json& presets = manifest.at("presets");
  if (!presets.is_array() || presets.size() > factory_detail::kMaxPresets) refuse("Factory preset limit");

  FactoryBank bank;
  // Made absolute once, so a later change of working directory does not move the asset paths
  // joined to it.
  bank.roots.factory_root = fs::absolute(folder).lexically_normal();
  LibraryConfig catalog = load_factory_library(folder / "catalog.json");
  bank.factory = std::move(catalog.factory);
  bank.gain_groups = std::move(catalog.gain_groups);
  const bool builtin = embedded::contains(bank.roots.factory_root);
  const std::string root_text = bank.roots.factory_root.native();

  for (const GainGroup& group : bank.gain_groups) {
    for (const GainCapture& capture : group.captures) {
      const auto entry = std::find_if(bank.factory.begin(), bank.factory.end(), [&](const LibraryEntry& e) {
        return e.kind == LibraryKind::model && e.asset.sha256 == capture.sha256;
      });
      if (entry == bank.factory.end()) continue;  // the catalog loader refuses this
      const std::string problem =
          builtin ? indexed(bank.roots, entry->asset)
                  : library_detail::inspect(bank.roots.factory_root / entry->asset.path, entry->kind, root_text, &*entry)
                        .error;
      // Keeps only the first problem, prefixed with its group's name; the loop still goes through
      // the remaining captures.
      if (!problem.empty() && bank.error.empty()) bank.error = group.name + ": " + problem;
    }
  }

  std::set<std::string> ids;
  std::uint64_t listing = 0;
  for (const Json& object : presets) {
    FactoryPreset preset;
    preset.state = preset_document(object, bank, ids);
    if (builtin) {
      preset.error = indexed(bank.roots, preset.state.state.model);
      if (preset.error.empty()) preset.error = indexed(bank.roots, preset.state.state.ir);
    } else {
      try {
        verify(preset.state, bank.roots);
      } catch (const std::bad_alloc&) {
        // Running out of memory ends the load; recorded as a preset error, it would blame the
        // content.
        throw;
      } catch (const std::exception& e) {
        preset.error = e.what();
      }
    }
    const DeviceState& state = preset.state.state;
    // Stands for the preset's line in a listing, used here only to measure its size.
    Json row{state.preset_id, state.name, state.model.name, state.ir.name, preset.error};
    const json_detail::Dismantling<Json> row_ends(row);
    // Invalid UTF-8 is replaced because dump() would otherwise throw on it. Each row is charged
    // 256 bytes extra: ten rows of 300 bytes count as 5560. Going over the budget refuses the
    // whole bank.
    listing += row.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 256;
    if (listing > factory_detail::kMaxListingBytes) refuse("Factory listing exceeds metadata budget");
    bank.presets.push_back(std::move(preset));
  }
  // Core sounds come first in table order. The others all share rank 6, and the stable sort keeps
  // them in manifest order.
  std::stable_sort(bank.presets.begin(), bank.presets.end(), [](const FactoryPreset& a, const FactoryPreset& b) {
    return rank(a.state.state.preset_id) < rank(b.state.state.preset_id);
  });
  return bank;
}

}  // namespace zendri::amp
