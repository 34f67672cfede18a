// The editor's top-level view: header and toolbar, section tabs, the
// scrolling page, the status line and the audition buttons. It holds the UI
// controller, sends it every user action as one command, mirrors its state
// into the controls and, while shown and something is going on, polls it
// every 1/30 second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/containers.h"
#include "platform/ui/run_loop.h"
#include "synth/editor/controls.h"
#include "synth/editor/ui_api.h"

namespace zendri_synth::editor {

class ZSIllustration;
class ZSDuckMeter;
class ZSSoundList;
class ZSSequence;

inline constexpr int kSectionCount = 7;
extern const char* const kSectionNames[kSectionCount];
// Topics of each section; a section without topics has one.
const std::vector<std::string>& sectionTopics(int section);
int topicCount(int section);
// The ducking meter's reduction in dB, 0..36, of a block's smallest gain.
double duckingReduction(double gain);

class ZSRoot : public ZSCanvas {
 public:
  ZSRoot(ZS_UIController* controller, bool light, double scale);
  ~ZSRoot() override;
  static std::uint64_t liveRoots();
  // True while a command of any editor view runs host code: a view the host
  // destroys then still has that code (and its window's) on the stack.
  static bool performing() { return performing_ > 0; }

  ZS_UIController* controller() const { return controller_; }
  std::uint64_t paintCount() const { return paintCount_; }
  bool light() const { return light_; }
  double scale() const { return scale_; }
  std::int64_t section() const { return section_; }
  std::int64_t topic() const { return topic_; }
  bool refreshing() const { return refreshing_; }
  const ZS_UIState& state() const { return state_; }
  // The controller's current value of a parameter (the sound's own).
  double value(std::uint32_t id) const;

  // ---- commands and refresh
  bool perform(const ZS_UICommand& command);
  void refresh();
  void tick();
  void wake();
  void shutdown();
  void showStatus(const std::string& text);
  void controlMenu(std::uint32_t parameter, const ui::MouseEvent& event, ui::View& view);
  void parameterMenu(int item, std::uint32_t parameter);
  bool timerRunning() const { return timer_.isValid(); }
  const std::set<int>& heldKeys() const { return keys_; }
  // The Tab order as built at the last layout.
  const std::vector<ui::View*>& keyLoop() const { return keyLoop_; }

  // ---- toolbar actions
  void bypassClicked();
  void closeClicked();
  bool windowShouldClose();
  void undoClicked();
  void redoClicked();
  void keepClicked();
  void revertClicked();
  void playClicked();
  void stopClicked();
  void appearanceClicked();
  void sectionClicked();
  void sectionMenuClicked();
  void lostFocus();
  // The view interface's section choice and appearance.
  void selectSection(std::int64_t section, std::int64_t topic);

  // ---- pages
  void buildPage();
  void topicClicked();
  void layoutPage();
  void refreshDetails();
  void toggleDuckingMore();
  double layoutDucking(double width);
  void refreshDucking();
  void buildDucking();
  // Sounds page.
  void buildSounds();
  void filterSounds();
  void selectSoundOffset(std::int64_t offset);
  void soundAction(int item);
  void editSoundClicked();
  void variationClicked();
  const std::vector<std::uint32_t>& filtered() const { return filtered_; }
  // Connections page.
  void buildRoutes();
  void routeSelected();
  void applyRoute();
  void removeRoute();
  std::uint64_t selectedRoute() const { return selectedRoute_; }
  // Steps page.
  void buildSteps();
  void applyStep();
  std::uint64_t selectedStep() const { return selectedStep_; }
  void setSelectedStep(std::uint64_t step) { selectedStep_ = step; }

  // ---- views
  ZSLabelView* brand() const { return brand_; }
  ZSLabelView* title() const { return title_; }
  ZSLabelView* status() const { return status_; }
  ZSFlatButton* bypass() const { return bypass_; }
  ZSFlatButton* closeButton() const { return close_; }
  ZSFlatButton* undo() const { return undo_; }
  ZSFlatButton* redo() const { return redo_; }
  ZSFlatButton* keep() const { return keep_; }
  ZSFlatButton* revert() const { return revert_; }
  ZSFlatButton* play() const { return play_; }
  ZSFlatButton* stop() const { return stop_; }
  ZSFlatPopup* theme() const { return theme_; }
  ZSFlatPopup* zoom() const { return zoom_; }
  ZSFlatPopup* sectionMenu() const { return sectionMenu_; }
  ZSSections* tabs() const { return tabs_; }
  ZSSections* topics() const { return topics_; }
  ui::ScrollView* scroll() const { return scroll_; }
  ZSCanvas* page() const { return page_; }
  ZSParameter* output() const { return output_; }
  const std::vector<ZSParameter*>& parameters() const { return parameters_; }
  const std::vector<ui::View*>& detailControls() const { return detailControls_; }
  ZSIllustration* illustration() const { return illustration_; }
  ZSFlatPopup* variation() const { return variation_; }
  ZSSoundList* sounds() const { return sounds_; }
  ui::SearchField* search() const { return search_; }
  ZSFlatPopup* category() const { return category_; }
  ZSFlatPopup* origin() const { return origin_; }
  ZSSequence* sequence() const { return sequence_; }
  ZSDuckMeter* duckMeter() const { return duckMeter_; }
  bool duckingMore() const { return duckingMore_; }

  bool acceptsFirstResponder() const override { return true; }
  bool isOpaque() const override { return true; }
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  bool performKeyEquivalent(const ui::KeyEvent& e) override;
  bool keyDown(const ui::KeyEvent& e) override;
  bool keyUp(const ui::KeyEvent& e) override;
  void movedToWindow() override;

 private:
  static inline int performing_ = 0;
  void applyAppearance();
  bool visibleInWindow() const;
  void stopObservingKey();
  void rebuildKeyLoop();
  ui::View* pageView(std::int64_t tag) const;

  ZS_UIController* controller_;
  ZS_UIState state_{};
  std::uint64_t paintCount_ = 0;
  bool light_;
  double scale_;
  std::int64_t section_ = 0;
  std::int64_t topic_ = 0;
  bool refreshing_ = false;
  bool duckingMore_ = false;
  std::uint64_t selectedStep_ = 0;
  std::uint64_t selectedRoute_ = 0;
  std::set<int> keys_;
  std::vector<ui::View*> keyLoop_;
  ui::Timer timer_;
  ui::Window* observed_ = nullptr;
  std::weak_ptr<void> observedAlive_;
  std::function<void()> previousKeyObserver_;

  ZSLabelView *brand_, *title_, *status_;
  ZSFlatButton *bypass_, *close_, *undo_, *redo_, *keep_, *revert_, *play_, *stop_;
  ZSFlatPopup *theme_, *zoom_, *sectionMenu_;
  ZSSections* tabs_;
  ZSSections* topics_ = nullptr;
  ui::ScrollView* scroll_;
  ZSCanvas* page_;
  ZSParameter* output_;
  std::vector<ZSParameter*> parameters_;
  std::vector<ui::View*> detailControls_;
  ZSIllustration* illustration_ = nullptr;
  ZSFlatPopup* variation_ = nullptr;
  ZSDuckMeter* duckMeter_ = nullptr;
  ZSSoundList* sounds_ = nullptr;
  ui::ScrollView* soundScroll_ = nullptr;
  ui::SearchField* search_ = nullptr;
  ZSFlatPopup* category_ = nullptr;
  ZSFlatPopup* origin_ = nullptr;
  std::vector<std::uint32_t> filtered_;
  ZSSequence* sequence_ = nullptr;
};

}  // namespace zendri_synth::editor
