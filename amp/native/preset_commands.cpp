/*
 * Carries out "preset." and "factory." requests on up to one PresetSession per slot. dispatch()
 * sends factory requests to factory_command() and runs the others on the session of the requested
 * slot, which session() creates on first use. Changes to the sound are queued and answered with a
 * ticket, while file operations such as save and import answer with the outcome of the write. The
 * opened factory bank is kept here, and its roots also serve as a fallback when a preset file is
 * opened.
 */
#include "amp/native/preset_commands.h"

#include <stdexcept>

#include "amp/core/sound_bank.h"
#include "amp/core/state_files.h"
#include "amp/native/command_values.h"
#include "amp/native/engine_names.h"
#include "amp/native/instance.h"

namespace zendri::amp::native {
namespace {

namespace fs = std::filesystem;

std::string fresh_user_id() {
  const InstanceId bytes = random_identity();
  // hex_digest() takes a full Digest, so the random bytes are padded with zeros. The first 32
  // digits show the first 16 bytes, and the rest of the text is cut off.
  Digest wide{};
  std::copy(bytes.begin(), bytes.end(), wide.begin());
  return "user." + hex_digest(wide).substr(0, 32);
}

// "user." and 32 lowercase hexadecimal digits, as "preset.save_as" makes them.
bool user_id(const std::string& id) {
  // 5 characters of prefix and 32 digits make 37; the search starts at index 5, after the prefix.
  // Uppercase digits are refused.
  return id.size() == 37 && id.starts_with("user.") && id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

json ticket(std::uint64_t value) { return members("ticket", value); }

}  // namespace

// The bound is checked before indexing. The session is held by pointer, so the returned reference
// stays good for as long as the slot keeps that session.
PresetSession& PresetCommands::session(unsigned slot) {
  require(slot < sessions.size(), "Invalid slot");
  auto& owned = sessions[slot];
  if (!owned) owned = std::make_unique<PresetSession>(*runtime, slot);
  return *owned;
}

// An empty slot gets the status fields alone. A document with an opaque payload adds its hash, but
// its name, assets and values are left out.
json PresetCommands::inspect(PresetSession& session) {
  const SessionStatus status = session.status();
  json reply = members("has_state", status.has_state, "modified", status.modified, "dirty", status.dirty, "preview",
                       status.preview, "future", status.future, "pending", status.pending, "applied", status.applied,
                       "settled", status.settled, "availability", status.availability, "undo", status.undo, "redo",
                       status.redo, "error", status.error);
  const Dismantling reply_ends(reply);
  // Each tree lands in a slot made before it is built (see
  // json_detail::put_members).
  if (status.has_state) {
    const StateDocument document = session.snapshot();
    const bool built_in = embedded::contains(session.roots().factory_root);
    reply["document_sha256"] = hex_digest(document_digest(document));
    if (!has_opaque_payload(document)) {
      const DeviceState& state = document.state;
      json_detail::put_members(reply, "name", state.name, "preset_id", state.preset_id);
      json& model = reply["model"];
      model = asset(state.model, built_in);
      json& ir = reply["ir"];
      ir = asset(state.ir, built_in);
      json& values = reply["values"];
      values = json::array();
      for (const float v : state.values) values.push_back(static_cast<double>(v));
    }
  }
  // Moved out before returning, so that reply_ends is left with an empty tree and not with the
  // result.
  json built = std::move(reply);
  return built;
}

// load chooses between load_preset() and open(), which is told to tolerate a failed restore. Both
// only queue the work, so the ticket does not mean that the sound has changed.
json PresetCommands::open(PresetSession& session, const json& request, bool load) {
  const fs::path path = request.at("path").get<std::string>();
  AssetRoots chosen = roots(request);
  if (chosen.project_root.empty()) {
    std::error_code ec;
    // Without a project root, a directory stands for itself and a file for its folder:
    // "/songs/one/lead.json" gives "/songs/one". is_directory() can set ec too, but absolute()
    // runs after it, so the test below concerns absolute() alone.
    chosen.project_root = fs::absolute(fs::is_directory(path, ec) ? path : path.parent_path(), ec);
    if (ec) throw std::runtime_error(ec.message());
  }
  // The request's factory root comes first, then that of the opened bank, then the session's.
  if (chosen.factory_root.empty())
    chosen.factory_root = factory ? factory->roots.factory_root : session.roots().factory_root;
  const StateFile file = read_state_file(path);
  const std::uint64_t queued = load ? session.load_preset(file, chosen)
                                    : session.open(file, chosen, RestorePolicy::tolerate_failure);
  return members("ticket", queued, "file_sha256", hex_digest(file.file_sha256));
}

json PresetCommands::duplicate(PresetSession& source, unsigned source_slot, const json& request) {
  const auto instance = request.at("instance").get<std::string>();
  require(instance.size() == 32, "Instance ID needs 32 lowercase hex digits");
  // digest() expects 64 digits, so 32 zeros are added; only the leading bytes are kept as the ID.
  const Digest wide = digest(instance + std::string(32, '0'));
  InstanceId id{};
  std::copy_n(wide.begin(), id.size(), id.begin());
  for (unsigned slot = 0; slot < sessions.size(); ++slot) {
    // A command still in the queue could bring in the same ID after the check below, so every
    // session must be idle first.
    if (sessions[slot] && sessions[slot]->status().pending != 0)
      throw std::invalid_argument("Wait for pending instance commands before duplicating");
    StateDocument applied;
    // Asks the runtime rather than the sessions, so a slot that has state but no session is
    // checked too.
    if (runtime->read_state(slot, applied) && !has_opaque_payload(applied) && instance_id(applied) == id)
      throw std::invalid_argument("Instance ID is already in use");
  }
  const auto target_slot = unsigned_value(request.at("target_slot"), "target_slot");
  require(target_slot < sessions.size(), "Invalid slot");
  PresetSession& target = session(static_cast<unsigned>(target_slot));
  require(target_slot != source_slot, "Duplicate needs another slot");
  const SessionStatus target_status = target.status();
  // The target must have neither state nor queued work, so a duplicate cannot replace a sound.
  require(!target_status.has_state && target_status.pending == 0, "Duplicate needs an empty slot");
  const StateDocument copy = duplicate_state(source.snapshot(), id);
  // The copy is opened with the source's roots, so its asset paths resolve as they did there.
  return ticket(target.open(copy, source.roots(), RestorePolicy::tolerate_failure));
}

json PresetCommands::dispatch(const json& request) {
  const auto op = request.at("op").get<std::string>();
  // Passes no library, so a bank opened this way is not merged into the capture library.
  if (op.starts_with("factory.")) return factory_command(request, nullptr);
  // The limit keeps the cast from cutting off high bits; session() then checks the real number of
  // slots.
  const auto slot = static_cast<unsigned>(unsigned_member(request, "slot", 0, UINT32_MAX));
  PresetSession& s = session(slot);

  if (op == "preset.list") return amp_user_presets();
  if (op == "preset.inspect") return inspect(s);
  if (op == "preset.open") return open(s, request, false);
  if (op == "preset.load") return open(s, request, true);
  if (op == "preset.save") {
    const fs::path path = request.at("path").get<std::string>();
    std::optional<Digest> expected;
    if (request.contains("expected_sha256")) expected = digest(request.at("expected_sha256").get<std::string>());
    return saved(s.save(path, expected));
  }
  if (op == "preset.save_as") {
    const std::string id = fresh_user_id();
    const fs::path path = request.at("path").get<std::string>();
    const auto name = request.at("name").get<std::string>();
    const PresetSession::Variation variation = s.save_variation(path, name, id);
    json reply = saved(SaveResult{variation.status, variation.published, variation.sha256, variation.error});
    const Dismantling reply_ends(reply);
    // Writing the file and applying it are reported apart: the save fields can show success while
    // "apply_error" is set. Ticket 0 means that nothing was queued.
    json_detail::put_members(reply, "ticket", variation.ticket, "pending", variation.ticket != 0, "apply_error",
                             variation.apply_error);
    json built = std::move(reply);
    return built;
  }
  if (op == "preset.import") {
    const fs::path path = request.at("path").get<std::string>();
    const fs::path destination = request.at("destination").get<std::string>();
    AssetRoots chosen = roots(request);
    if (chosen.factory_root.empty()) chosen.factory_root = s.roots().factory_root;
    const StateFile imported = import_state_file(path, chosen);
    // Import works from file to file. The session only lends its factory root, nothing is queued,
    // and the reply has no ticket.
    return saved(save_state_file(imported, destination, std::nullopt, chosen.factory_root));
  }
  if (op == "preset.export") {
    const fs::path path = request.at("path").get<std::string>();
    return saved(s.export_bundle(path, request.value("sharing", true)));
  }
  if (op == "preset.collect") {
    const fs::path project = request.at("project_root").get<std::string>();
    return ticket(s.collect(project, request.value("sharing", false)));
  }
  if (op == "preset.relink") {
    const auto kind = request.at("kind").get<std::string>();
    require(kind == "model" || kind == "ir", "Invalid asset kind");
    const fs::path path = request.at("path").get<std::string>();
    const StateDocument document = s.snapshot();
    const AssetReference& chosen = kind == "model" ? document.state.model : document.state.ir;
    // Location 1 marks a factory asset. Relinking is refused only when the factory root is also
    // embedded; factory assets from a folder on disk can be relinked.
    require(!(embedded::contains(s.roots().factory_root) && chosen.location == 1),
            "Built-in sounds cannot be relinked; select a sound or load a user file");
    return ticket(s.relink(kind == "model", path));
  }
  if (op == "preset.rename") {
    StateDocument document = s.snapshot();
    require(!has_opaque_payload(document), "Future state is read-only");
    document.state.name = request.at("name").get<std::string>();
    document.state.preset_id = request.at("id").get<std::string>();
    // The ID is checked on a local copy, so a refusal leaves the session as it was.
    require(user_id(document.state.preset_id), "User presets require a user. ID");
    return ticket(s.edit(document, s.roots(), "Rename user preset"));
  }
  if (op == "preset.duplicate") return duplicate(s, slot, request);
  if (op == "preset.preview") {
    s.begin_preview();
    return members("preview", true);
  }
  if (op == "preset.keep") {
    s.keep_preview();
    return members("kept", true);
  }
  if (op == "preset.revert") return ticket(s.revert_preview());
  if (op == "preset.undo") return ticket(s.undo());
  if (op == "preset.redo") return ticket(s.redo());
  if (op == "preset.cancel") return members("cancel", s.cancel());
  throw std::invalid_argument("Unknown preset operation");
}

json PresetCommands::factory_command(const json& request, Library* library) {
  const auto op = request.at("op").get<std::string>();
  if (op == "factory.open") {
    FactoryBank bank = load_factory_bank(command_root(request.at("path").get<std::string>()));
    // The bank is still a local here: if loading or configuring throws, the previous factory stays
    // in use. This must come before the move below, which empties bank.
    if (library != nullptr) library->configure(bank.library_configuration(library->configuration()));
    factory = std::move(bank);
    factory_error.clear();
    return factory_listing(&*factory, factory_error);
  }
  if (op == "factory.list") return factory_listing(factory ? &*factory : nullptr, factory_error);
  if (op == "factory.select") {
    require(factory.has_value(), "Factory sounds are not installed");
    const StateDocument document = factory->select(request.at("id").get<std::string>());
    const auto slot = unsigned_member(request, "slot", 0, UINT32_MAX);
    require(slot < sessions.size(), "Invalid slot");
    // Loads with the bank's own roots, not the session's, because the selected document refers to
    // the bank's assets.
    const std::uint64_t queued = session(static_cast<unsigned>(slot)).load_preset(document, factory->roots);
    return members("ticket", queued, "pending", true);
  }
  throw std::invalid_argument("Unknown factory operation");
}

}  // namespace zendri::amp::native
