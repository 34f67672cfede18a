// What the controls do, the preset pop-up, the amp and cabinet choosers,
// the file panels and the handling of every reply.
#include <algorithm>
#include <filesystem>

#include "amp/editor/editor.h"
#include "platform/ui/preferences.h"
#include "platform/ui/services.h"
#include "platform/ui/window.h"

namespace zendri::amp::editor {

namespace {

// Factory entries come first and user presets follow. The pop-up and the previous/next buttons
// share this order, so stepping forward from the last factory sound reaches the first user preset.
// A part that is not an array adds nothing.
Json combined(const Json& overview, const Json& userPresets) {
  Json list = Json::array();
  const Json& factory = member(member(overview, "factory"), "presets");
  if (factory.is_array())
    for (const Json& e : factory) list.push_back(e);
  if (userPresets.is_array())
    for (const Json& e : userPresets) list.push_back(e);
  return list;
}

// Asks for up to 128 entries from offset; a later page passes the previous reply's "next" as
// offset. An empty amp leaves the listing unscoped, as cabinet listings do.
Json list_request(const std::string& kind, const std::string& search, std::uint64_t offset, const std::string& amp) {
  return {{"op", "library.list"}, {"kind", kind}, {"search", search}, {"offset", offset}, {"limit", 128}, {"amp", amp}};
}

// The result points into overview and stays valid until overview is replaced. kNull is static so
// that the fallback reference outlives the call.
const Json& first_group(const Json& overview) {
  static const Json kNull;
  const Json& groups = member(member(overview, "gain"), "groups");
  return groups.is_array() && !groups.empty() ? groups[0] : kNull;
}

// A numeric applied gain gives "name, gain step" from the first gain group. Otherwise the model
// name is cut at its first " - ", so "Lead - Bright - 5" becomes "Lead"; a name without that
// separator is kept whole.
std::string ampTitle(const Json& overview) {
  const Json& g = first_group(overview);
  const Json& applied = member(g, "applied");
  if (applied.is_number()) return safe(member(g, "name")) + ", gain " + ZAKnob::stepText(applied.get<double>());
  const std::string name = safe(member(member(member(overview, "preset"), "model"), "name"));
  const auto cut = name.find(" - ");
  return cut == std::string::npos ? name : name.substr(0, cut);
}

// The pointer form of any_cast yields null for a payload of another type instead of throwing. The
// result points into the menu item, so copy it before anything can rebuild the menu.
const Json* represented(const ui::PopUpButton* p) {
  const ui::MenuItem* item = p->selectedItem();
  if (!item || !item->represented.has_value()) return nullptr;
  return std::any_cast<Json>(&item->represented);
}

}  // namespace

// Steps from the current preset to the nearest available entry and does not wrap. With five
// entries, the current one at index 2 and index 3 unavailable, +1 returns index 4; from index 4 it
// returns nothing. If an id occurs twice, the later entry counts as current.
std::optional<Json> ZAPresetNeighbor(const Json& overview, const Json& userPresets, int direction) {
  if (direction != 1 && direction != -1) return std::nullopt;
  const Json list = combined(overview, userPresets);
  const Json& current = member(member(overview, "preset"), "preset_id");
  long c = -1;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!current.is_null() && member(list[i], "id") == current) c = long(i);
  // With no current entry, stepping forward starts at the first entry and stepping back at the
  // last. The index is signed so that a backward walk can reach -1 and end; an empty list ends at
  // once.
  long i = c >= 0 ? c + direction : (direction > 0 ? 0 : long(list.size()) - 1);
  for (; i >= 0 && i < long(list.size()); i += direction)
    if (truthy(member(list[std::size_t(i)], "available"))) return list[std::size_t(i)];
  return std::nullopt;
}

// Item 0 is a heading without a payload. Preset items carry their whole entry and "Open preset…"
// carries an "open" key, which is how action() tells them apart.
void ZAEditor::rebuildPresets() {
  presets->removeAllItems();
  presets->addItem("Choose a preset…");
  const Json list = combined(overview, userPresets);
  for (const Json& e : list) presets->addItem(safe(member(e, "name")), e).enabled = truthy(member(e, "available"));
  if (list.empty()) presets->addItem("No saved presets yet").enabled = false;
  presets->addItem("Open preset…", Json{{"open", true}});
  syncPresetSelection();
}

// Matches by preset id, not by title, because names may repeat. The search starts at 1 to skip the
// heading. Without a match, the heading itself shows the name of a sound that has an id but is not
// in the list.
void ZAEditor::syncPresetSelection() {
  const Json& p = member(overview, "preset");
  const Json& id = member(p, "preset_id");
  auto& items = presets->menu().items;
  for (int i = 1; i < presets->itemCount(); ++i) {
    const Json* o = items[std::size_t(i)].represented.has_value() ? std::any_cast<Json>(&items[std::size_t(i)].represented) : nullptr;
    if (o && o->is_object() && o->contains("id") && !id.is_null() && (*o)["id"] == id) {
      items[0].title = "Choose a preset…";
      presets->selectItem(i);
      return;
    }
  }
  const std::string name = safe(member(p, "name"));
  items[0].title = !safe(id).empty() && !name.empty() ? name : "Choose a preset…";
  presets->selectItem(0);
  presets->setNeedsDisplay();
}

// An entry with a path is loaded from its file; one without is selected by id as a factory sound.
void ZAEditor::selectPreset(const Json& entry) {
  if (entry.contains("path")) submit({{"op", "preset.load"}, {"path", member(entry, "path")}});
  else submit({{"op", "factory.select"}, {"id", member(entry, "id")}});
}

// An empty scope means all amps. The same value goes into model listings and is compared again in
// listReply(), so a change of amp or of allAmps makes older replies recognisable.
std::string ZAEditor::ampScope() const {
  if (allAmps) return {};
  const Json& model = member(member(overview, "preset"), "model");
  if (unsigned_of(member(model, "location")) != 0) return "model:" + safe(member(model, "sha256"));
  return {};
}

void ZAEditor::selectResource(Json request, bool isModel) {
  // Choosing a cabinet turns the cabinet on. Choosing an amp keeps it on only if the current
  // preset's cabinet has a nonzero location.
  request["cabinet_enabled"] =
      isModel ? unsigned_of(member(member(member(overview, "preset"), "ir"), "location")) != 0 : true;
  // A new amp ends the old search and scope. Clearing libraryRequested makes the next overview
  // reply ask for both listings again, even if the library generation has not changed.
  if (isModel) {
    allAmps = false;
    libraryRequested = false;
    search->setText("");
  }
  submit(request);
}

void ZAEditor::load(const std::string& kind, bool relink) {
  ui::FilePanel panel;
  panel.extensions = {kind == "model" ? "nam" : "wav"};
  panel.message = relink ? "Locate the exact saved file. A different capture is a new sound."
                         : "Choose a local amp capture or cabinet impulse response.";
  // The panel answers through a callback that may run after the editor is gone. The weak pointer
  // is therefore tested before anything reached through this is used; the other panels here follow
  // the same pattern.
  std::weak_ptr<void> alive = lifetime();
  ui::showFilePanel(panel, window(), [this, alive, kind, relink](ui::FilePanelResult r) {
    if (alive.expired() || !r.ok || r.paths.empty()) return;
    Json request{{"op", relink ? "preset.relink" : "library.load"}, {"kind", kind}, {"path", r.paths[0]}};
    // Relinking goes straight to submit(), so it neither sets cabinet_enabled nor resets the
    // chooser's search and scope.
    if (relink) submit(request);
    else selectResource(request, kind == "model");
  });
}

void ZAEditor::openPresetPanel() {
  ui::FilePanel panel;
  panel.extensions = {"amppreset", "ampstate"};
  std::weak_ptr<void> alive = lifetime();
  ui::showFilePanel(panel, window(), [this, alive](ui::FilePanelResult r) {
    if (alive.expired() || !r.ok || r.paths.empty()) return;
    submit({{"op", "preset.load"}, {"path", r.paths[0]}});
  });
}

void ZAEditor::savePanel(bool exporting) {
  ui::FilePanel panel;
  panel.save = true;
  const std::string ext = exporting ? "ampbundle" : "amppreset";
  panel.extensions = {ext};
  // The directory comes from the last preset.list reply and is empty until one has supplied it;
  // the panel then keeps its own default.
  if (!exporting && !presetDirectory.empty()) panel.directory = presetDirectory;
  panel.nameField = title->text() + "." + ext;
  panel.message = exporting ? "Portable export requires recorded asset redistribution rights."
                            : "Save a variation with the exact amp, cabinet and settings. Choose a new filename.";
  std::weak_ptr<void> alive = lifetime();
  ui::showFilePanel(panel, window(), [this, alive, exporting](ui::FilePanelResult r) {
    if (alive.expired() || !r.ok || r.paths.empty()) return;
    // A saved variation takes its name from the chosen file without the extension: "Lead
    // 2.amppreset" is saved as "Lead 2".
    const std::string path = r.paths[0];
    if (exporting) submit({{"op", "preset.export"}, {"path", path}});
    else submit({{"op", "preset.save_as"}, {"path", path}, {"name", std::filesystem::path(path).stem().string()}});
  });
}

void ZAEditor::action(ui::View* sender) {
  // refresh() writes control values while this flag is set. An action raised by such a write stops
  // here instead of being sent back as a user's change.
  if (refreshing) return;
  if (!notice.empty()) {
    notice.clear();
    changed();
  }
  // Sends a toggle as three edits of kinds 1, 0 and 2 that share one gesture number. If the first
  // is refused, the other two are not sent, and edit() has already shown the notice.
  auto one_shot = [this](ZAButton* b, std::uint32_t id) {
    const std::uint64_t g = ZANextGesture();
    const float v = b->state() == 1 ? 1.f : 0.f;
    if (!edit(id, v, 1, g)) return;
    edit(id, v, 0, g);
    edit(id, v, 2, g);
  };
  if (sender == theme) {
    light = theme->selectedIndex() == 1;
    applyTheme();
    ui::Preferences::standard().setBool("ZendriAmpLightTheme", light);
    changed();
    setNeedsLayout();
    setNeedsDisplay();
    refresh();
  } else if (sender == more) {
    setAdvancedVisible(!advanced);
  } else if (auto tab = std::find(advancedTabs.begin(), advancedTabs.end(), sender); tab != advancedTabs.end()) {
    selectAdvancedPage(std::uint64_t((*tab)->tag()));
  } else if (sender == fileDetails && fileDetails) {
    showFileDetails();
  } else if (sender == loadAmp) { load("model", false);
  } else if (sender == loadIR) { load("ir", false);
  } else if (sender == relinkAmp) { load("model", true);
  } else if (sender == relinkIR) { load("ir", true);
  } else if (sender == undo) { submit({{"op", "preset.undo"}});
  } else if (sender == redo) { submit({{"op", "preset.redo"}});
  } else if (sender == preview) { submit({{"op", "preset.preview"}});
  } else if (sender == keep) { submit({{"op", "preset.keep"}});
  } else if (sender == revert) { submit({{"op", "preset.revert"}});
  } else if (sender == bypass) { one_shot(bypass, 0x1003);
  } else if (sender == gate) { one_shot(gate, 0x2001);
  } else if (sender == compensation) { one_shot(compensation, 0x5003);
  } else if (sender == cabinet) {
    submit({{"op", "device.configure"}, {"values", {{"cabinet_enabled", cabinet->state() == 1}}}});
  } else if (sender == calibration) {
    submit({{"op", "device.configure"}, {"calibration_origin", 1}, {"values", {{"calibration_enabled", calibration->state() == 1}}}});
  } else if (sender == channel) {
    submit({{"op", "device.configure"}, {"channel", channel->selectedIndex()}});
  } else if (sender == quality) {
    submit({{"op", "device.configure"}, {"quality", quality->selectedIndex() == 0 ? "full" : "lite"}});
  } else if (sender == origin) {
    submit({{"op", "device.configure"}, {"cabinet_origin", origin->selectedIndex()}});
  } else if (sender == search || sender == amps || sender == cabinets || sender == ampPrevious || sender == ampNext ||
             sender == irPrevious || sender == irNext || sender == gain || sender == gainChoice) {
    chooserAction(sender);
  } else if (sender == presetPrevious || sender == presetNext) {
    if (auto e = ZAPresetNeighbor(overview, userPresets, sender == presetNext ? 1 : -1)) selectPreset(*e);
  } else if (sender == presets) {
    const Json* o = represented(presets);
    if (!o) return;
    // Copied because selectPreset() reaches submit(), which may first consume a waiting reply that
    // rebuilds this menu and destroys the item.
    const Json entry = *o;
    presets->selectItem(0);
    if (entry.contains("id")) selectPreset(entry);
    else if (entry.contains("open")) openPresetPanel();
  } else if (sender == save) { savePanel(false);
  } else if (sender == exportButton) { savePanel(true);
  } else if (sender == libraryButton) {
    ui::FilePanel panel;
    panel.chooseDirectories = true;
    panel.message = "Choose a local library folder or a saved library configuration with declared gain groups.";
    std::weak_ptr<void> alive = lifetime();
    ui::showFilePanel(panel, window(), [this, alive](ui::FilePanelResult r) {
      if (alive.expired() || !r.ok || r.paths.empty()) return;
      submit({{"op", "library.open"}, {"path", r.paths[0]}});
    });
  }
}

void ZAEditor::chooserAction(ui::View* sender) {
  const std::string text = search->text();
  if (sender == search) {
    // A search covers all amps. allAmps is set before the requests go out so that ampScope() is
    // empty when the model reply arrives and listReply() accepts it.
    allAmps = true;
    submit(list_request("model", text, 0, ""));
    submit(list_request("ir", text, 0, ""));
  } else if (sender == amps || sender == cabinets) {
    const bool isAmps = sender == amps;
    const Json* o = represented(static_cast<ui::PopUpButton*>(sender));
    if (!o) return;
    const Json O = *o;
    const Json& S = isAmps ? models : irs;
    if (isAmps && O.contains("all_amps")) {
      allAmps = truthy(O["all_amps"]);
      submit(list_request("model", text, 0, ampScope()));
    } else if (O.contains("more")) {
      // The reply replaces the menu's entries instead of adding to them, so this moves on a page:
      // after a reply with next 128 and total 300, the request starts at 128.
      submit(list_request(isAmps ? "model" : "ir", text, unsigned_of(member(S, "next")), isAmps ? ampScope() : ""));
    } else {
      selectResource({{"op", "library.select"}, {"id", member(O, "id")}, {"generation", unsigned_of(member(S, "generation"))}},
                     isAmps);
    }
  } else if (sender == ampPrevious || sender == ampNext || sender == irPrevious || sender == irNext) {
    const bool model = sender == ampPrevious || sender == ampNext;
    const std::string kind = model ? "model" : "ir";
    const int direction = sender == ampPrevious || sender == irPrevious ? -1 : 1;
    // The step starts from the current asset's id, such as "ir:" followed by its hash. The reply
    // only names the neighbour; result() then sends the library.select that loads it.
    const std::string id = kind + ":" + safe(member(member(member(overview, "preset"), kind.c_str()), "sha256"));
    submit({{"op", "library.step"}, {"kind", kind}, {"id", id}, {"generation", libraryGeneration}, {"search", text},
            {"amp", model ? ampScope() : ""}, {"direction", direction}});
  } else {
    // The pop-up's index is copied to the dial, so both controls continue through the same code
    // with the dial's value as an index into values.
    if (sender == gainChoice) gain->setValue(float(gainChoice->selectedIndex()));
    const Json& g = first_group(overview);
    const Json& values = member(g, "values");
    const long n = values.is_array() ? long(values.size()) : 0;
    // An empty list must leave here, because std::clamp is undefined when its upper bound, n - 1,
    // is below its lower bound.
    if (n == 0) return;
    const long i = std::clamp(gain->integerValue(), 0L, n - 1);
    submit({{"op", "library.gain_select"}, {"group", member(g, "id")},
            {"generation", unsigned_of(member(member(overview, "gain"), "generation"))}, {"value", values[std::size_t(i)]}});
  }
}

void ZAEditor::listReply(const Json& R) {
  const bool model = safe(member(R, "kind")) == "model";
  // The amp or allAmps may have changed while the request was in flight. A model listing for
  // another scope is dropped before it can replace models or the menu.
  if (model && safe(member(R, "amp")) != ampScope()) return;
  ZAPopup* target = model ? amps : cabinets;
  const std::string t = model ? ampTitle(overview) : safe(member(member(member(overview, "preset"), "ir"), "name"));
  (model ? models : irs) = R;
  changed();
  target->removeAllItems();
  target->addItem(t.empty() ? "Choose…" : t);
  const Json& entries = member(R, "entries");
  if (entries.is_array())
    for (const Json& e : entries) {
      const Json& label = e.contains("display_name") ? e["display_name"] : member(e, "name");
      if (!label.is_string() || label.get<std::string>().empty()) continue;
      ui::MenuItem& item = target->addItem(label.get<std::string>(), e);
      item.toolTip = safe(member(e, "name"));
      // An entry can be chosen only with a numeric status of zero. The separate signed test
      // rejects values such as -1 whatever unsigned_of() makes of them.
      item.enabled = member(e, "status").is_number() && unsigned_of(member(e, "status")) == 0 &&
                     !(member(e, "status").is_number_integer() && member(e, "status").get<std::int64_t>() < 0);
    }
  if (unsigned_of(member(R, "next")) < unsigned_of(member(R, "total"))) target->addItem("More results…", Json{{"more", true}});
  if (model) {
    target->menu().addSeparator();
    // The item carries the opposite of the present setting, which chooserAction() stores in
    // allAmps before it asks for a new listing.
    target->addItem(allAmps ? "Current amp only" : "All amps…", Json{{"all_amps", !allAmps}});
  }
  target->selectItem(0);
}

void ZAEditor::gainSteps() {
  const Json& G = first_group(overview);
  const Json& V = member(G, "values");
  const bool show = truthy(member(G, "available")) && V.is_array() && V.size() > 1;
  const bool wasHidden = gain->isHidden();
  const bool hide = !show || advanced;
  gainChoice->setHidden(hide);
  gainLabel->setHidden(hide);
  gain->setHidden(hide);
  if (show) {
    gain->steps.clear();
    for (const Json& v : V) gain->steps.push_back(v.is_number() ? v.get<double>() : 0.0);
    // The dial runs over positions, not gains. With values 2, 5 and 8 it spans 0 to 2, and an
    // applied gain of 5 puts it at 1.
    gain->minValue = 0;
    gain->maxValue = double(V.size() - 1);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < V.size(); ++i)
      if (!member(G, "applied").is_null() && V[i] == G["applied"]) {
        found = i;
        break;
      }
    // A dial under the user's hand is left where it is, or a reply arriving during the drag would
    // pull it back.
    if (found && !gain->tracking) gain->setValue(float(*found));
    gainLabel->setText("Amp Gain");
    gain->setToolTip(safe(member(G, "name")));
    gainChoice->removeAllItems();
    for (double v : gain->steps) gainChoice->addItem(ZAKnob::stepText(v));
    if (found) gainChoice->selectItem(int(*found));
  }
  if (wasHidden != gain->isHidden()) setNeedsLayout();
}

void ZAEditor::updateDetail() {
  const Json& preset = member(overview, "preset");
  const Json &M = member(preset, "model"), &I = member(preset, "ir");
  auto source = [](const Json& o) { return truthy(member(o, "built_in")) ? std::string("Built-in factory sound") : safe(member(o, "sha256")); };
  const std::string text =
      "Input / Drive changes level into the capture. Tone controls shape the sound after the amp.\nAmp: " + source(M) +
      "\nCabinet: " + source(I) + "\nAmp license: " + safe(member(M, "license")) + " · " + safe(member(M, "attribution")) +
      "\nCabinet license: " + safe(member(I, "license")) + " · " + safe(member(I, "attribution")) + "\n" +
      safe(member(M, "permission")) + "\n" + safe(member(I, "permission"));
  // Overviews arrive repeatedly, so the text and layout are touched only when the wording differs.
  // showFileDetails() reads the same label.
  if (text != detail->text()) {
    detail->setText(text);
    setNeedsLayout();
  }
}

void ZAEditor::result(const Json& R, const std::string& op) {
  const std::string error = safe(member(R, "error"));
  if (!error.empty()) {
    // These two errors mean the overview could not be taken just now. Resetting tickCount asks
    // again on the next idle tick and shows no notice.
    if (op == "device.overview" && (error == "Readback busy; retry" ||
                                    error == "No coherent applied state available; retry after audio acknowledgement"))
      tickCount = 0;
    else
      showNotice(error);
    return;
  }
  // Progress text stays while requests are queued. Other notices, such as "Saved.", are not
  // cleared here.
  if (queue.empty() && (notice == "Working…" || notice == "Saving…")) {
    notice.clear();
    changed();
  }
  changed();
  if (op == "device.overview") {
    const Json previous = overview;
    auto key = [](const Json& o, bool model) {
      const Json& p = member(o, "preset");
      return model ? safe(member(member(p, "model"), "sha256")) : safe(member(p, "preset_id"));
    };
    // A different amp or preset makes the old search and scope meaningless, so they are dropped
    // and the listings below are requested again.
    if (key(previous, true) != key(R, true) || key(previous, false) != key(R, false)) {
      allAmps = false;
      libraryRequested = false;
      search->setText("");
    }
    // Compared before overview is overwritten. An unchanged factory section needs just a new
    // selection; otherwise the preset menu is rebuilt.
    const bool sameFactory = previous.contains("factory") && R.contains("factory") && previous["factory"] == R["factory"];
    overview = R;
    if (sameFactory) syncPresetSelection();
    else rebuildPresets();
    if (amps->itemCount() > 0) {
      const std::string t = ampTitle(overview);
      amps->menu().items[0].title = t.empty() ? "Choose amp…" : t;
      amps->setToolTip(safe(member(member(member(overview, "preset"), "model"), "name")));
      amps->setNeedsDisplay();
    }
    if (cabinets->itemCount() > 0) {
      const std::string n = safe(member(member(member(overview, "preset"), "ir"), "name"));
      cabinets->menu().items[0].title = n.empty() ? "Choose cabinet…" : n;
      cabinets->setNeedsDisplay();
    }
    const std::uint64_t g = unsigned_of(member(member(overview, "library"), "generation"));
    // Listings are requested once per library generation, or again after libraryRequested was
    // cleared. They go directly into the queue, and tick() sends them one at a time.
    if (!(libraryRequested && g == libraryGeneration)) {
      libraryRequested = true;
      libraryGeneration = g;
      queue.push_back(list_request("model", search->text(), 0, ampScope()));
      queue.push_back(list_request("ir", search->text(), 0, ""));
    }
    gainSteps();
    updateDetail();
  } else if (op == "preset.list") {
    const Json& p = member(R, "presets");
    userPresets = p.is_array() ? p : Json::array();
    presetDirectory = safe(member(R, "directory"));
    rebuildPresets();
  } else if (op == "library.list") {
    listReply(R);
  } else if (op == "library.step") {
    const Json& E = member(R, "entry");
    if (E.is_object())
      selectResource({{"op", "library.select"}, {"id", member(E, "id")}, {"generation", libraryGeneration}},
                     safe(member(E, "kind")) == "model");
    else
      showNotice("You’ve reached the end of this list.");
  } else {
    // A new variation must appear in the preset menu, so the list is fetched again, ahead of the
    // overview queued below.
    if (op == "preset.save_as") queue.push_back({{"op", "preset.list"}});
    if (!safe(member(R, "settings_error")).empty())
      showNotice("Library opened, but settings could not be saved: " + safe(member(R, "settings_error")));
    if (truthy(member(R, "saved")))
      showNotice(!safe(member(R, "apply_error")).empty() ? "Variation saved; reopen it to apply its name." : "Saved.");
    // A command handled here may have changed the sound, so a fresh overview is queued to bring
    // the editor's copy up to date.
    tickCount = 0;
    queue.push_back({{"op", "device.overview"}});
  }
}

}  // namespace zendri::amp::editor
