/*
 * Answers "library." requests by calling the Library base class and packing what it returns as
 * JSON. dispatch() reads the operation name and the slot, then takes the first branch that
 * matches; filter(), entry() and gain_reply() translate between JSON and library types. Operations
 * on roots and settings hand a whole LibraryConfig to configure(), while those that change the
 * sound build a LibraryEdit on a snapshot of the session's document and queue it with
 * session.edit(). Bad input leaves dispatch() as an exception rather than as a reply.
 */
#include "amp/native/library_commands.h"

#include <algorithm>
#include <stdexcept>

#include "amp/core/bounded_json.h"
#include "amp/core/parameters.h"
#include "amp/native/command_values.h"
#include "amp/native/engine_names.h"

namespace zendri::amp::native {
namespace {

namespace fs = std::filesystem;

// 262016 + 128 is 262144, or 256 KiB. Only library.list counts its text against this budget.
constexpr std::size_t kListingBudget = 262016;  // the reply limit less 128 bytes
// Index into state.values that "cabinet_enabled" writes as 1.0f or 0.0f, so it has to follow any
// change in the order of that array.
constexpr std::size_t kCabinetEnabled = 10;

std::string kind_name(LibraryKind kind) { return kind == LibraryKind::model ? "model" : "ir"; }

// The capture value as the JSON library writes it, without a trailing ".0".
std::string gain_text(double value) {
  std::string text = json(value).dump();
  // "5.0" becomes "5", while "2.5" and "10.25" do not end in ".0" and stay whole.
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

json entry(const LibraryEntry& item, const LibraryConfig& config) {
  const AssetReference& a = item.asset;
  json out = members("id", item.id, "name", a.name, "kind", kind_name(item.kind), "status", item.status, "factory",
                     a.location == 1, "path", a.path, "sha256", hex_digest(a.sha256), "bytes", a.bytes, "sample_rate",
                     a.sample_rate, "channels", a.channels, "frames", a.frames, "format", a.format, "error",
                     item.error, "changed", item.changed);
  // Declared right after out, so reverse destruction order ends it first, while out still exists.
  const Dismantling out_ends(out);
  std::string display = a.name;
  if (item.kind == LibraryKind::model) {
    // The cut is at the first separator: "Lead - Bright - 5" gives "Lead". A name without " - "
    // stays whole, and impulse responses keep their full name.
    if (const auto cut = display.find(" - "); cut != std::string::npos) display.resize(cut);
    for (const GainGroup& group : config.gain_groups) {
      // Captures are matched by content hash, so a renamed or moved file still finds its group.
      // The first group in configuration order that holds the hash wins, and its name and gain
      // replace the shortened name.
      const auto capture = std::find_if(group.captures.begin(), group.captures.end(),
                                        [&](const GainCapture& c) { return c.sha256 == a.sha256; });
      if (capture == group.captures.end()) continue;
      display = group.name + ", gain " + gain_text(capture->value);
      out["gain_group"] = group.id;
      out["captured_gain"] = capture->value;
      break;
    }
  }
  out["display_name"] = std::move(display);
  // out_ends is destroyed after the return value is made. Moving the tree into built leaves out
  // null by then; returning out directly could let the compiler build it in the caller's place,
  // with the guard still attached to the result.
  json built = std::move(out);
  return built;
}

LibraryFilter filter(const json& request) {
  LibraryFilter out;
  out.search = request.value("search", std::string());
  out.amp = request.value("amp", std::string());
  out.favorites = request.value("favorites", false);
  if (!request.is_object()) return out;
  // Without "kind" the field stays as constructed, which the list reply echoes as "all". A word
  // that is given must be "model" or "ir", so sending "all" back is refused.
  if (const auto kind = request.find("kind"); kind != request.end()) {
    const auto word = kind->get<std::string>();
    require(word == "model" || word == "ir", "Invalid kind");
    out.kind = word == "model" ? LibraryKind::model : LibraryKind::ir;
  }
  if (request.contains("status")) {
    const auto status = unsigned_value(request.at("status"), "status");
    // Accepts 0, 1 and 2; the check comes before the cast, so a large number cannot wrap into
    // range.
    require(status < 3, "Invalid status");
    out.status = static_cast<std::uint32_t>(status);
  }
  if (const auto factory = request.find("factory"); factory != request.end()) out.factory = factory->get<bool>();
  return out;
}

// "applied" is null when no capture of the group is in use, so a client can tell that from a gain
// of 0.
json gain_reply(const GainControl& control) {
  return members("id", control.id, "name", control.name, "available", control.available, "values", control.values,
                 "applied", control.applied ? json(*control.applied) : json(nullptr), "error", control.error);
}

}  // namespace

// Both kinds of JSON error end in the same sentence. Other exceptions, such as those for file
// access, pass through with their own text.
LibraryConfig read_library_settings(const fs::path& path) {
  try {
    return load_library_config(path);
  } catch (const json_detail::SyntaxError&) {
    throw std::invalid_argument("Library settings file is not valid JSON");
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument("Library settings file is not valid JSON");
  }
}

json LibraryCommands::dispatch(AmpRuntime& runtime, PresetSession& session, const json& request) {
  const auto op = request.at("op").get<std::string>();
  // The range 0 to 15 is checked for every operation, but only library.gain uses the number, to
  // read the runtime. Edits go to the session the caller passed in.
  const auto slot = unsigned_member(request, "slot", 0);
  require(slot < 16, "Invalid slot");

  if (op == "library.configure") {
    // Starts from an empty configuration, unlike library.add_root, so configure() is given only
    // what the request names. With "path" present, "roots" and "catalog" are not looked at.
    LibraryConfig config;
    if (request.is_object() && request.contains("path")) {
      config = read_library_settings(request.at("path").get<std::string>());
    } else {
      for (const auto& root : request.at("roots")) config.roots.push_back(command_root(root.get<std::string>()));
      if (request.contains("catalog")) {
        LibraryConfig catalog = load_factory_library(command_root(request.at("catalog").get<std::string>()));
        // Overrides whatever root the catalogue was loaded with. A request with "catalog" but no
        // "factory_root" throws here, before configure() is reached.
        catalog.factory_root = command_root(request.at("factory_root").get<std::string>());
        config = merge_factory_library(std::move(config), catalog);
      }
    }
    return members("scan", configure(config));
  }
  if (op == "library.refresh") return members("scan", refresh());
  if (op == "library.add_root" || op == "library.open") {
    LibraryConfig config = configuration();
    const fs::path given = request.at("path").get<std::string>();
    if (op == "library.open") {
      std::error_code ec;
      const fs::file_status status = fs::status(given, ec);
      // A path that does not exist is not an error yet: like everything else that is not a
      // directory, it goes on to read_library_settings().
      if (ec && status.type() != fs::file_type::not_found) throw std::runtime_error(ec.message());
      if (status.type() != fs::file_type::directory) {
        // The opened file takes the first place and the current configuration the second, where
        // library.configure passes its catalogue.
        config = merge_factory_library(read_library_settings(given), config);
        return members("scan", configure(config));
      }
    }
    const fs::path root = command_root(given);
    // Paths are compared by their elements, not by the folder on disk, so two spellings that
    // command_root() leaves different count as two roots. configure() runs even when the root was
    // already there.
    if (std::none_of(config.roots.begin(), config.roots.end(), [&](const fs::path& r) { return r == root; }))
      config.roots.push_back(root);
    return members("scan", configure(config));
  }
  if (op == "library.cancel") {
    cancel();
    return members("cancelled", true);
  }
  if (op == "library.status") {
    const LibraryProgress p = progress();
    return members("requested", p.requested, "generation", p.generation, "visited", p.visited, "entries", p.entries,
                   "metadata_bytes", p.metadata_bytes, "scanning", p.scanning, "truncated", p.truncated, "error",
                   p.error);
  }
  if (op == "library.list") {
    const LibraryFilter wanted = filter(request);
    const auto offset = unsigned_member(request, "offset", 0);
    const auto limit = unsigned_member(request, "limit", 128);
    const auto generation = unsigned_member(request, "generation", 0);
    const LibraryPage page = query(wanted, offset, limit, generation);
    json reply = members("kind", request.contains("kind") ? request.at("kind").get<std::string>() : "all", "amp",
                         request.value("amp", std::string()), "generation", page.generation, "total", page.total,
                         "next", offset, "stale", page.stale, "truncated", page.truncated, "entries", json::array());
    const Dismantling reply_ends(reply);
    const LibraryConfig config = configuration();
    // Counts the reply with its empty "entries" array. Each entry then adds its own text and one
    // byte for a comma.
    std::size_t used = reply.dump().size();
    std::uint64_t appended = 0;
    for (const LibraryEntry& item : page.entries) {
      json object = entry(item, config);
      const Dismantling object_ends(object);
      const std::size_t size = object.dump().size();
      // With 262000 bytes used, an entry of 15 bytes still fits, since 262000 + 15 + 1 is 262016,
      // and one of 16 does not. Entries that are left out belong to the next page.
      if (used + size + 1 > kListingBudget) break;
      used += size + 1;
      reply["entries"].push_back(std::move(object));
      ++appended;
    }
    // With 300 matches, offset 128 and 100 entries appended, the next page starts at 228. An
    // offset of 500 is first brought down to 300, so the client is not sent further past the end.
    reply["next"] = std::min(page.total, offset) + appended;
    json built = std::move(reply);
    return built;
  }
  if (op == "library.step") {
    const LibraryFilter wanted = filter(request);
    const auto current = request.value("id", std::string());
    const json& way = request.at("direction");
    // The integer test comes first because get() would turn 1.5 into 1.
    require(way.is_number_integer() && (way.get<std::int64_t>() == 1 || way.get<std::int64_t>() == -1),
            "Invalid library navigation");
    const int direction = static_cast<int>(way.get<std::int64_t>());
    const auto generation = unsigned_value(request.at("generation"), "generation");
    const std::optional<LibraryEntry> found = step(wanted, current, direction, generation);
    json reply = members("entry", nullptr);
    const Dismantling reply_ends(reply);
    if (found) {
      // The member exists before entry() builds its tree. This name hides the slot number read at
      // the top.
      json& slot = reply["entry"];
      slot = entry(*found, configuration());
    }
    json built = std::move(reply);
    return built;
  }
  if (op == "library.favorite")
    return members("changed", favorite(request.at("id").get<std::string>(), request.at("enabled").get<bool>()));
  if (op == "library.save") {
    const fs::path path = request.at("path").get<std::string>();
    // The settings writer replaces what it finds: only a settings file may
    // be replaced, and only a plain file (never the target of a link).
    require(path.extension() == ".json", "Library settings files end in .json");
    std::error_code ec;
    // symlink_status() does not follow links, so a link to a regular file fails the test below.
    // The error code is not read: a failed lookup has a type other than not_found and regular, and
    // is refused too.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() != fs::file_type::not_found) {
      require(status.type() == fs::file_type::regular, "Library settings can replace only a regular file");
      // The existing file has to load as library settings before it may be overwritten; the loaded
      // value is dropped.
      try {
        (void)load_library_config(path);
      } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it is not turned into the message
        // below.
        throw;
      } catch (const std::exception&) {
        throw std::invalid_argument("Library settings can replace only a library settings file");
      }
    }
    save_library_config(configuration(), path);
    return members("saved", true);
  }
  if (op == "library.gains") {
    const StateDocument document = session.snapshot();
    json reply = members("groups", json::array());
    const Dismantling reply_ends(reply);
    json& groups = reply["groups"];
    for (const GainGroup& group : configuration().gain_groups) {
      const GainControl control = gain_control(group.id, document.state.model.sha256);
      // Groups without an applied capture are left out, so the array is empty when the current
      // model belongs to none of them.
      if (!control.applied) continue;
      json& shown = groups.emplace_back();
      shown = gain_reply(control);
    }
    reply["generation"] = progress().generation;
    json built = std::move(reply);
    return built;
  }
  if (op == "library.gain") {
    StateDocument document;
    (void)runtime.read_state(static_cast<std::uint32_t>(slot), document);
    return gain_reply(gain_control(request.at("group").get<std::string>(), document.state.model.sha256));
  }
  if (op == "library.select" || op == "library.load" || op == "library.gain_select" || op == "library.undo") {
    const StateDocument document = session.snapshot();
    AssetRoots chosen = session.roots();
    const LibraryConfig config = configuration();
    // A factory root set in the library takes precedence over the session's own.
    if (!config.factory_root.empty()) chosen.factory_root = config.factory_root;
    if (request.is_object() && request.contains("project_root"))
      chosen.project_root = request.at("project_root").get<std::string>();
    if (op == "library.undo") return members("ticket", session.undo(), "pending", true);
    const auto generation = unsigned_member(request, "generation", 0);
    const auto kind = request.value("kind", std::string("model"));
    // Checked for all three edits, though only library.load uses the kind.
    require(kind == "model" || kind == "ir", "Invalid asset kind");
    LibraryEdit edit;
    if (op == "library.load")
      edit = load_file(request.at("path").get<std::string>(), kind == "model" ? LibraryKind::model : LibraryKind::ir,
                       document);
    else if (op == "library.select")
      edit = select(request.at("id").get<std::string>(), generation, document);
    else
      edit = gain(request.at("group").get<std::string>(), request.at("value").get<double>(), generation, document);
    // The cabinet members change the same document as the new sound, so both travel in one edit
    // under one ticket.
    if (request.contains("cabinet_origin")) {
      const auto origin = unsigned_value(request.at("cabinet_origin"), "cabinet_origin");
      require(origin < 3, "Invalid cabinet origin");
      edit.after.state.cabinet_origin = static_cast<std::uint32_t>(origin);
      edit.after.state.cabinet_provenance = "Explicit user cabinet choice";
    }
    if (request.contains("cabinet_enabled")) {
      edit.after.state.values[kCabinetEnabled] = request.at("cabinet_enabled").get<bool>() ? 1.0f : 0.0f;
      edit.after.state.cabinet_explicit = true;
    }
    // The description is copied because the reply below still reads it.
    const std::uint64_t ticket = session.edit(edit.after, chosen, std::string(edit.description));
    return members("ticket", ticket, "pending", true, "description", edit.description);
  }
  throw std::invalid_argument("Unknown library operation");
}

}  // namespace zendri::amp::native
