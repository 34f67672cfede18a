// ZAEditor: the amp editor's main view over one instance, reached only
// through the adapter's client record.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "amp/editor/knob.h"
#include "amp/editor/view_api.h"
#include "amp/editor/widgets.h"
#include "platform/ui/run_loop.h"

namespace zendri::amp::editor {

using Json = nlohmann::json;

// Largest reply the editor takes: the runtime's 256 KiB reply cap plus its
// terminating NUL.
constexpr std::uint32_t kMaxReplyLength = 262144 + 1;
constexpr std::size_t kMaxQueuedListings = 32;

// Members read leniently: a member of the wrong type counts as empty.
std::string safe(const Json& v);
const Json& member(const Json& object, const char* key);
// Only a JSON true counts; the number 1 and the string "true" give false.
bool truthy(const Json& v);
std::uint64_t unsigned_of(const Json& v);

// The view pointers are borrowed: the view tree owns those that have been placed, and the private
// owners hold the setup controls until then. Wired controls report to action(), and start() and
// shutdown() follow whether the editor can be seen.
class ZAEditor : public ui::View {
 public:
  static constexpr double kWidth = 840, kHeight = 520;
  explicit ZAEditor(const zendri_amp_view_client& client);
  ~ZAEditor() override;

  // Copied at construction and still called from the destructor, so its functions and context must
  // outlive the editor.
  zendri_amp_view_client client{};
  zendri_amp_api api{};
  // `applied` is all zero until a read succeeds.
  zendri_amp_readback applied{}, refreshedState{};
  bool light = false, advanced = false, shown = false, awaiting = false, refreshing = false;
  bool libraryRequested = false, allAmps = false;
  std::uint64_t tickCount = 0, quietTicks = 0, advancedPage = 0, libraryGeneration = 0;
  std::string currentOperation, notice;
  Json currentRequest, overview = Json::object(), models = Json::object(), irs = Json::object();
  Json userPresets = Json::array();
  std::string presetDirectory;
  // Begins with the preset listing that the constructor puts in.
  std::deque<Json> queue;
  // Exactly the order the constructor builds; layout() indexes entries 0 to 2 without a size
  // check, so there must be at least three.
  std::vector<ZAParameter*> parameters;

  // The constructor assigns the pointers from here to `gain`, except fileDetails, which has no
  // view yet and starts as null. A new member without an initializer must be set before it is
  // wired or laid out.
  ZACanvas* canvas;
  ui::ScrollView* scroll;
  ui::Label *brand, *title, *status, *edited, *ampLabel, *irLabel, *gainLabel, *detail, *inMeter, *outMeter;
  ZAPopup *theme, *presets, *amps, *cabinets, *channel, *quality, *origin, *gainChoice;
  ZAButton *presetPrevious, *presetNext, *save, *undo, *redo, *preview, *keep, *revert, *more, *bypass, *cabinet,
      *gate, *calibration, *compensation, *ampPrevious, *ampNext, *irPrevious, *irNext, *loadAmp, *loadIR,
      *libraryButton, *relinkAmp, *relinkIR, *exportButton, *fileDetails = nullptr;
  ui::SearchField* search;
  ZAKnob* gain;
  std::vector<ZASectionPanel*> sections;
  std::vector<ZAButton*> advancedTabs;
  std::vector<ui::Label*> setupLabels;

  // ---- view ----
  void layout() override;
  void draw(ui::Canvas& c, const ui::Rect& dirty) override;
  // Holds only while draw() covers the full dirty rectangle.
  bool isOpaque() const override { return true; }
  // Lets the editor itself take keyboard focus, which the undo shortcut needs to find within this
  // view.
  bool acceptsFirstResponder() const override { return true; }
  bool performKeyEquivalent(const ui::KeyEvent& e) override;
  // Gaining a window starts the editor and losing it shuts it down.
  void movedToWindow() override;
  void hiddenChanged() override;

  // ---- exchange ----
  bool edit(std::uint32_t id, float value, std::uint32_t kind, std::uint64_t gesture);
  void submit(const Json& request);
  void consumeReply();
  void tick();
  void start();
  void shutdown();
  void refresh();
  void refreshMeters();
  void showNotice(const std::string& text);
  bool timerRunning() const { return timer_.isValid(); }
  bool anyKnobTracking() const;

  // ---- actions ----
  void action(ui::View* sender);
  void result(const Json& reply, const std::string& op);
  void load(const std::string& kind, bool relink);
  void rebuildPresets();
  void syncPresetSelection();
  void selectPreset(const Json& entry);
  void selectResource(Json request, bool isModel);
  std::string ampScope() const;

  // ---- advanced ----
  void buildAdvanced();
  void setAdvancedVisible(bool visible);
  void selectAdvancedPage(std::uint64_t page);
  void layoutAdvanced(double width);
  void refreshAdvanced();
  void showFileDetails();

 private:
  // Everything the full refresh reads besides the readback, as a version
  // number bumped at each change, not a copy of the replies themselves.
  struct Inputs {
    // Two snapshots with the same version mean the same replies, which spares comparing the JSON
    // itself.
    std::uint64_t version = 0;
    bool awaiting = false, light = false, advanced = false;
    std::uint64_t page = 0;
    std::size_t queued = 0, rows = 0;
    bool tracking = false;
    // Defaulted, so a field added to the struct joins the comparison without further work.
    friend bool operator==(const Inputs&, const Inputs&) = default;
  };
  Inputs refreshInputs() const;
  // Call this after changing data that the version stands for. Otherwise two snapshots can compare
  // equal although their replies differ.
  void changed() { ++inputsVersion_; }
  bool send(const Json& request, std::int32_t* status);
  void listReply(const Json& reply);
  void overviewSteps(const Json& previous);
  void gainSteps();
  void chooserAction(ui::View* sender);
  void savePanel(bool exporting);
  void openPresetPanel();
  void applyTheme();
  void refreshStepping(const Json& catalogue, const Json& asset, ZAButton* previous, ZAButton* next, bool ready);
  void updateDetail();

  // Setup controls until the advanced pages first take them.
  std::unique_ptr<ui::View> adopt(ui::View* v);
  // `search` points at the same object, and that pointer stays good when ownership moves into the
  // view tree.
  std::unique_ptr<ui::SearchField> searchOwned_;
  // Controls that are never placed are destroyed along with the editor.
  std::vector<std::unique_ptr<ui::View>> setupOwned_;
  std::unique_ptr<ui::Label> detailOwned_;
  Inputs refreshedInputs_;
  std::uint64_t inputsVersion_ = 0;
  std::string lastIn_, lastOut_;
  ui::Timer timer_;
  // Handed back in the destructor to remove an observer that captures this editor.
  std::uint64_t visibilityToken_ = 0;
  friend class ZAEditorTest;
};

bool same_readback(const zendri_amp_readback& a, const zendri_amp_readback& b);
// The nearest selectable preset before (-1) or after (+1) the current one.
std::optional<Json> ZAPresetNeighbor(const Json& overview, const Json& userPresets, int direction);

}  // namespace zendri::amp::editor
