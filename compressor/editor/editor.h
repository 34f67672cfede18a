// The compressor's native editor: one object per open plug-in view that
// builds and owns a fixed 1040 x 800 point root view and every control in
// it, reads one frame from its endpoint per refresh and sends one command per
// user action. The plug-in view drives it through the module entries below,
// on the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compressor/editor/controls.h"
#include "compressor/editor/main_queue.h"
#include "compressor/editor/plot.h"
#include "compressor/editor_helpers.h"
#include "compressor/endpoint.h"
#include "platform/ui/run_loop.h"

namespace zendri::compressor::editor {

inline constexpr double kEditorWidth = 1040;
inline constexpr double kEditorHeight = 800;

// Control tags other than the parameter ids 1 ... 20.
namespace tag {
inline constexpr int theme = 201, preset = 202, previous = 203, next = 204, return_preview = 205, keep = 206,
                     comparison = 207, copy = 208, bypass = 209, page = 210, source = 211, lookahead = 212,
                     monitoring = 216, save_as = 220, import_file = 221, export_file = 222, undo = 223, redo = 224;
}

class ZCVstEditor final : public VisibilityObserver, public ThresholdTarget {
 public:
  explicit ZCVstEditor(Endpoint& endpoint);
  ~ZCVstEditor();
  ZCVstEditor(const ZCVstEditor&) = delete;
  ZCVstEditor& operator=(const ZCVstEditor&) = delete;

  // ---- construction and lifecycle
  void buildPresetMenu();
  void useDark(bool dark);
  void showAdvanced(bool advanced);
  void observeVisibility() override;
  void shutdown();
  // Renders the root view to a PNG file, written atomically.
  void capture(const std::string& path);

  // ---- refresh and actions
  void refresh();
  void showResult(int code);
  void graphThreshold(double threshold_db) override;
  void action(ui::View& sender);
  void controlTextDidEndEditing(ui::View& field);

  // ---- what the module entries and tests reach
  ZCVstPanel* panel() const { return panelAlive_.expired() ? nullptr : panel_; }
  // Gives the root view to a new parent, or takes it back (null parent).
  void moveRootTo(ui::View* parent);
  void setShown(bool shown) { shown_ = shown; }
  bool shown() const { return shown_; }
  bool timerRunning() const { return timer_.isValid(); }
  bool advanced() const { return advanced_; }
  const Frame& state() const { return state_; }
  ZCVstPlot* historyPlot() const { return history_; }
  ZCVstPlot* curvePlot() const { return curve_; }
  ui::PopUpButton* presetMenu() const { return preset_; }
  ui::PopUpButton* themeMenu() const { return theme_; }
  ui::PopUpButton* sourceMenu() const { return source_; }
  ZCVstSegments* pageSegments() const { return page_; }
  ZCVstSegments* comparisonSegments() const { return comparison_; }
  ZCVstSegments* monitorSegments() const { return monitoring_; }
  ui::Button* bypassBox() const { return bypass_; }
  ZCVstActionButton* returnButton() const { return returnButton_; }
  ZCVstActionButton* keepButton() const { return keepButton_; }
  ZCVstActionButton* copyButton() const { return copyButton_; }
  ZCVstValueField* lookaheadField() const { return lookahead_; }
  ui::Label* latencyLabel() const { return latency_; }
  ui::Label* sidechainLabel() const { return sidechainStatus_; }
  ui::Label* receiptLabel() const { return receipt_; }
  ui::Label* errorLabel() const { return error_; }
  ZCVstPanel* controlArea() const { return controlArea_; }
  const std::map<Parameter, ZCVstKeyboardSlider*>& sliders() const { return sliders_; }
  const std::map<Parameter, ZCVstValueField*>& entries() const { return entries_; }
  // The Tab order, as built at the last page switch.
  const std::vector<ui::View*>& keyLoop() const { return keyLoop_; }

 private:
  ui::Label* label(const std::string& text, ui::Rect frame, double size, ui::View* parent = nullptr);
  ZCVstActionButton* button(const std::string& title, ui::Rect frame, int tag);
  ui::PopUpButton* popup(const std::vector<std::string>& items, ui::Rect frame, int tag);
  ZCVstSegments* segments(const std::vector<std::string>& labels, ui::Rect frame, int tag);
  ZCVstValueField* valueField(ui::Rect frame, int tag, int tone, ui::View* parent);
  void rebuildKeyLoop();
  void send(const Command& command);
  void choosePreset(int tag);
  void runFilePanel(int tag);
  bool updateControls(const Frame& frame, bool soundChanged);

  Endpoint& endpoint_;
  Frame state_ = Frame::initial();
  HistoryDisplay historyDisplay_;
  ui::Timer timer_;
  std::optional<std::uint64_t> occlusionObserver_;
  bool shown_ = false;
  std::unique_ptr<ui::View> ownedPanel_;  // the root view while it has no parent
  ZCVstPanel* panel_ = nullptr;
  std::weak_ptr<void> panelAlive_;
  ZCVstPlot* history_ = nullptr;
  ZCVstPlot* curve_ = nullptr;
  ZCVstSegments* page_ = nullptr;
  ZCVstSegments* comparison_ = nullptr;
  ZCVstSegments* monitoring_ = nullptr;
  ui::PopUpButton* preset_ = nullptr;
  ui::PopUpButton* source_ = nullptr;
  ui::PopUpButton* theme_ = nullptr;
  ui::Button* bypass_ = nullptr;
  ZCVstActionButton* returnButton_ = nullptr;
  ZCVstActionButton* keepButton_ = nullptr;
  ZCVstActionButton* copyButton_ = nullptr;
  ZCVstValueField* lookahead_ = nullptr;
  ui::Label* latency_ = nullptr;
  ui::Label* sidechainStatus_ = nullptr;
  ui::Label* receipt_ = nullptr;
  ui::Label* error_ = nullptr;
  ZCVstPanel* controlArea_ = nullptr;
  std::map<Parameter, ZCVstKeyboardSlider*> sliders_;
  std::map<Parameter, ZCVstValueField*> entries_;
  std::vector<ui::View*> keyLoop_;
  bool advanced_ = false;
  bool controlsDirty_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// ---- module entries (main thread, except main_thread and metrics)

// Pins the code image once per process, then builds an editor over the
// endpoint, which must outlive it. Throws std::runtime_error when pinning fails.
ZCVstEditor* create(Endpoint& endpoint);
// False for a null editor or parent, or off the main thread.
bool attach(ZCVstEditor* editor, ui::View* parent);
void detach(ZCVstEditor* editor);
void visible(ZCVstEditor* editor, bool shown);
// The root view takes the size; its layout stays 1040 x 800 points, scaled.
void resize(ZCVstEditor* editor, unsigned width, unsigned height);
ui::View* view(ZCVstEditor* editor);
void destroy(ZCVstEditor* editor);

}  // namespace zendri::compressor::editor
