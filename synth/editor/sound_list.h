// The scrolling list of sounds on the sounds page: rows of the root view's
// filtered catalog indices, each an accessibility element.
#pragma once

#include <cstdint>

#include "synth/editor/controls.h"

namespace zendri_synth::editor {

class ZSSoundList : public ZSCanvas {
 public:
  explicit ZSSoundList(ZSRoot& owner);

  std::int64_t numberOfRows() const;
  std::int64_t selectedRow() const { return selectedRow_; }
  // Follows the current sound: changes the highlight only.
  void setSelectedRow(std::int64_t row);
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double h) { rowHeight_ = h; }
  void reloadData();
  void deselectAll();
  // Selects and, unless the owner refreshes, previews that sound.
  void selectRow(std::int64_t row);
  void scrollRowToVisible(std::int64_t row);

  bool acceptsFirstResponder() const override { return true; }
  bool isOpaque() const override { return true; }
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool mouseDown(const ui::MouseEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;

 private:
  void buildRows();
  Owner owner_;
  std::int64_t selectedRow_ = -1;
  double rowHeight_ = 32;
  std::int64_t builtRows_ = -1;
};

// One row as an accessibility element.
class ZSSoundRow : public ui::View {
 public:
  ZSSoundRow(ZSSoundList& list, std::int64_t row, std::string label);
  View* hitTest(ui::Point) override { return nullptr; }
  bool accessibilityPress() override;
  std::string accessibilityValue() const override;

 private:
  ZSSoundList& list_;
  std::int64_t row_;
};

}  // namespace zendri_synth::editor
