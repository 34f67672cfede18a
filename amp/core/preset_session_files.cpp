/*
 * Writes the slot's applied document to files and brings changed asset references back in as
 * edits. Each call syncs and reads what the slot plays, so a request still on its way is not part
 * of what is saved or exported. save and export_bundle leave the sound alone; save_variation
 * writes its file first and then requests the renamed state, while collect and relink go through
 * Impl::edit and become undoable steps once applied.
 */
#include <stdexcept>

#include "amp/core/preset_session.h"
#include "amp/core/preset_session_impl.h"
#include "amp/core/state_files.h"

namespace zendri::amp {

using session_detail::fail;
using session_detail::require_editable;

namespace {

namespace fs = std::filesystem;

// Status 2 with the exception's text; `published` keeps its default.
SaveResult refused(const std::exception& e) {
  SaveResult result;
  result.status = 2;
  result.error = e.what();
  return result;
}

}  // namespace

SaveResult PresetSession::save(const fs::path& destination, const std::optional<Digest>& expected) {
  Impl& s = *impl_;
  s.sync();
  const StateDocument current = s.read();
  try {
    // Taken before anything is written: once the file is published, nothing
    // may fail and be reported as if it were not.
    const Digest baseline = document_digest(current);
    const StateDocument* document = &current;
    StateDocument absolute;
    if (!s.roots.project_root.empty()) {
      // A bare file name has no parent, so the current folder stands in. Only the project root
      // itself counts as inside: with root /p, /p/a.ampstate keeps its references and
      // /p/sub/a.ampstate gets absolute ones. weakly_canonical makes different spellings of one
      // folder compare equal.
      const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
      if (fs::weakly_canonical(s.roots.project_root) != fs::weakly_canonical(folder)) {
        // Saved outside the project: its assets are found by absolute paths.
        absolute = reference_state(current, s.roots);
        document = &absolute;
      }
    }
    const SaveResult result = save_state_file(*document, destination, expected, s.roots.factory_root);
    // A failed save keeps the old baseline, so the session still reports unsaved changes.
    if (result.status == 0) s.document_baseline = baseline;
    return result;
  } catch (const std::exception& e) {
    return refused(e);
  }
}

PresetSession::Variation PresetSession::save_variation(const fs::path& destination, std::string_view name,
                                                       std::string_view id) {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  if (s.preview) fail("Keep or revert the preview before saving a variation");
  StateDocument current = s.read();
  require_editable(current);
  // "user." has five characters, so it is refused alone and "user.a" is the shortest that passes.
  if (id.size() < 6 || id.substr(0, 5) != "user.") fail("Variation requires a user ID");
  if (name.empty()) fail("Variation name required");
  current.state.preset_id = id;
  current.state.name = name;
  // Checked again because the new ID and name could make a valid state invalid, and nothing has
  // been written yet.
  require_editable(current);
  // The file gets the converted references; the slot is later asked for `current`, which keeps its
  // own.
  const StateDocument document = reference_state(current, s.roots);

  Variation out;
  const SaveResult saved = save_state_file(document, destination, std::nullopt, s.roots.factory_root);
  out.status = saved.status;
  out.published = saved.published;
  out.sha256 = saved.sha256;
  out.error = saved.error;
  if (saved.status != 0) return out;
  // The file exists by now, so a refused request must not hide that: it is reported in
  // apply_error, with ticket 0, beside the successful save. The document baseline moves only when
  // sync sees the request land.
  try {
    const Digest sound = sound_digest(current);
    out.ticket = s.request({current, s.roots, sound}, Action::variation, RestorePolicy::strict);
  } catch (const std::exception& e) {
    out.apply_error = e.what();
  }
  return out;
}

SaveResult PresetSession::export_bundle(const fs::path& bundle, bool sharing) {
  Impl& s = *impl_;
  s.sync();
  return export_state_bundle(s.read(), s.roots, bundle, sharing);
}

std::uint64_t PresetSession::collect(const fs::path& project, bool sharing) {
  Impl& s = *impl_;
  s.sync();
  // Checked before any asset is collected, since the edit at the end would be refused while a
  // request is pending.
  s.require_idle();
  const StateDocument collected = collect_state_assets(s.read(), s.roots, project, sharing);
  // The new project folder becomes the project root together with the references that depend on
  // it; undoing the step restores both.
  return s.edit(collected, AssetRoots{s.roots.factory_root, project}, "Collect permitted assets");
}

std::uint64_t PresetSession::relink(bool model, const fs::path& file) {
  Impl& s = *impl_;
  s.sync();
  s.require_idle();
  StateDocument current = s.read();
  require_editable(current);
  // A reference into `current`, so the assignment below replaces one asset and leaves the other
  // and all settings as they were.
  AssetReference& reference = model ? current.state.model : current.state.ir;
  reference = relink_asset(reference, model, file);
  return s.edit(current, s.roots, "Relink exact asset");
}

}  // namespace zendri::amp
