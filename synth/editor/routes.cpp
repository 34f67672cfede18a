// The movement connections page: one connection at a time, from a movement
// source to a modulatable parameter, with its amount and enabled state.
#include <algorithm>

#include "synth/editor/root_view.h"

namespace zendri_synth::editor {

// Builds a form that edits one movement connection at a time and turns its contents into commands.
// The page setup stores seven controls in detailControls_ in a fixed order, and the handlers find
// them again by position. Picking another connection moves selectedRoute_ and refreshes the form,
// while source, destination and amount are read only when Apply is pressed. Apply and Remove
// address the connection by selectedRoute_ and rebuild the page when the command succeeds.
void ZSRoot::buildRoutes() {
  const std::uint32_t count = std::min<std::uint32_t>(state_.patch.route_count, 16);
  std::vector<std::string> items;
  for (std::uint32_t i = 1; i <= count; ++i) items.push_back("Connection " + std::to_string(i));
  // The extra entry appears while fewer than 16 connections exist, so the list holds 1 to 16
  // items.
  if (count <= 15) items.push_back("New connection");
  auto* connection = ZSPopup(*page_, items, [this](ui::Control&) { routeSelected(); });
  connection->setAccessibility(ui::Role::PopUpButton, "Movement connection");
  auto* source = ZSPopup(*page_,
                         {"Macro 1", "Macro 2", "Macro 3", "Macro 4", "Volume envelope", "Note envelope", "LFO 1",
                          "LFO 2", "Velocity", "Played pitch", "Pressure", "Timbre", "Mod wheel", "Expression",
                          "Random per note", "Round robin"},
                         {});
  source->setAccessibility(ui::Role::PopUpButton, "Movement source");
  auto* destination = ZSPopup(*page_, {}, {});
  std::uint32_t parameterCount = 0;
  const ZS_ParameterInfo* table = zs_editor_parameters(&parameterCount);
  // Skipped parameters make menu positions differ from table positions, so each item carries its
  // parameter id in the tag.
  for (std::uint32_t i = 0; i < parameterCount; ++i)
    if ((table[i].flags & 2u) != 0) destination->addItem(table[i].name).tag = table[i].id;
  destination->setAccessibility(ui::Role::PopUpButton, "Movement destination");
  auto* amount = page_->add<ui::TextField>();
  amount->setFont(ui::Font::system(12));
  amount->setAccessibility(ui::Role::TextField, "Signed amount, \u22121 to 1");
  amount->setToolTip("Signed amount, \u22121 to 1");
  amount->setPlaceholder("Amount \u22121 to 1");
  auto* enabled = page_->add<ui::Button>("Enabled", ui::Button::Kind::Check);
  enabled->setFont(ui::Font::system(12));
  enabled->setAccessibility(ui::Role::CheckBox, "Enabled");
  auto* apply = ZSButton(*page_, "Apply connection", [this](ui::Control&) { applyRoute(); });
  auto* remove = ZSButton(*page_, "Remove", [this](ui::Control&) { removeRoute(); });
  detailControls_ = {connection, source, destination, amount, enabled, apply, remove};
  for (std::size_t i = 0; i < detailControls_.size(); ++i) detailControls_[i]->setTag(std::int64_t(i));
  // The stored index may lie past the end of a shorter list. With 3 connections there are 4 items,
  // so a stored 9 becomes 3, the new connection entry.
  selectedRoute_ = std::min<std::uint64_t>(selectedRoute_, items.size() - 1);
  connection->selectItem(int(selectedRoute_));
}

void ZSRoot::routeSelected() {
  auto* connection = static_cast<ZSFlatPopup*>(detailControls_.at(0));
  selectedRoute_ = std::uint64_t(std::max(connection->selectedIndex(), 0));
  refreshDetails();
}

void ZSRoot::applyRoute() {
  // Other pages fill the same control list, and the casts below depend on this page's order.
  if (detailControls_.size() != 7) return;
  auto* amountField = static_cast<ui::TextField*>(detailControls_[3]);
  const auto amount = ui::parseNumber(typedText(*amountField));
  if (!amount) {
    showStatus("Enter an amount between \u22121 and 1.");
    return;
  }
  const auto* destination = static_cast<ZSFlatPopup*>(detailControls_[2]);
  ZS_UICommand c{};
  c.kind = 3;
  // With 3 connections, 0 to 2 address existing ones and 3 addresses the new entry.
  c.index = std::uint32_t(selectedRoute_);
  c.route.source = std::uint32_t(std::max(static_cast<ZSFlatPopup*>(detailControls_[1])->selectedIndex(), 0));
  c.route.destination = destination->selectedItem() != nullptr ? std::uint32_t(destination->selectedItem()->tag) : 0;
  c.route.amount = *amount;
  c.route.enabled = static_cast<ui::Button*>(detailControls_[4])->state() == ui::Button::On ? 1 : 0;
  // The connection menu is made from route_count at build time, so it stays out of date until the
  // page is rebuilt.
  if (perform(c)) buildPage();
}

void ZSRoot::removeRoute() {
  ZS_UICommand c{};
  c.kind = 4;
  c.index = std::uint32_t(selectedRoute_);
  if (perform(c)) buildPage();
}

}  // namespace zendri_synth::editor
