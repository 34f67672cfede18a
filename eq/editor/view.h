// The EQ editor's root view: the response graph with its handles and
// spectra, the toolbar and the selected band's controls. It owns the
// controller and the response curves; everything runs on the UI thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eq/editor/controller.h"
#include "eq/editor/response.h"
#include "eq/editor/widgets.h"
#include "platform/ui/controls.h"
#include "platform/ui/run_loop.h"
#include "platform/ui/view.h"

namespace zendri::eq::editor {

// The screen test opens its window at exactly this size.
inline constexpr double kMinimumWidth = 960, kMinimumHeight = 680;

// The 16 packed colours: six band colours, five dark and five light field tints.
extern const std::array<uint32_t, 16> kColors;

// Lives in a window as its content view and polls from a timer while that window is on screen.
// Hiding the window stops the timer, and closing it sets closed.
class ZEQView : public ui::View {
public:
    // The caller keeps ownership of the instance and destroys it itself, so the instance has to
    // outlive the view.
    ZEQView(ZEQ_Instance* instance, ui::Rect frame);
    ~ZEQView() override;

    // ---- construction, layout and theme ----
    Plot plot() const;
    void layoutControls();
    void updateEmptyHint();
    void applyTheme();
    // Lets the window make this view its first responder, which the screen test does before it
    // sends a key.
    bool acceptsFirstResponder() const override { return true; }
    bool isOpaque() const override { return true; }
    void frameChanged(ui::Size old) override;

    // ---- refresh ----
    void refresh();

    // ---- actions ----
    void edit(ui::View* sender);
    void chooseBand();
    void toolbar(ui::View* sender);

    // ---- interaction and visibility ----
    bool mouseDown(const ui::MouseEvent& event) override;
    bool mouseDragged(const ui::MouseEvent& event) override;
    bool mouseUp(const ui::MouseEvent& event) override;
    bool mouseMoved(const ui::MouseEvent& event) override;
    void mouseExited(const ui::MouseEvent& event) override;
    // A plain N adds a band and reports one edit to the host; the new band shows up in the model
    // and the band menu on later ticks, not at once.
    bool keyDown(const ui::KeyEvent& event) override;
    bool keyUp(const ui::KeyEvent& event) override;
    bool resignFirstResponder() override;
    void movedToWindow() override;
    void hiddenChanged() override;

    ui::Rect soloBadge() const;
    ui::Rect duckBadge() const;
    bool soloBadgeShown() const;
    void setSolo(bool on);
    bool listening() const;
    void duckPressed();
    void duckPeaks();
    void audition(ZEQHoldButton* sender);
    void cancelActivity();
    void sliderBegan(ZEQSlider* slider, double position);
    void sliderMoved(ZEQSlider* slider, double position);
    void sliderEnded(ZEQSlider* slider);
    void scrollField(uint32_t field, const ui::ScrollEvent& event);
    void windowClosing();
    void visibilityChanged() { visibility(); }
    void visibility();
    void shutdown();

    // ---- drawing ----
    void draw(ui::Canvas& canvas, const ui::Rect& dirty) override;

    // The fields, in the order the view declares them.
    std::unique_ptr<Controller> model;
    // Until its first update this holds flat curves at 48 kHz, so it has to be fed an observation
    // before drawing means anything.
    Response response;
    std::vector<ui::Control*> fields;
    std::vector<ui::Label*> labels;
    // These pointers start null, and a plain pointer deletes nothing when the view's members are
    // destroyed.
    ui::PopUpButton* bandMenu = nullptr;
    ui::PopUpButton* presetMenu = nullptr;
    ui::SegmentedControl* comparison = nullptr;
    ui::Button *undoButton = nullptr, *redoButton = nullptr, *copyButton = nullptr, *resetButton = nullptr,
               *themeButton = nullptr, *bypassButton = nullptr;
    ui::Button *freezeButton = nullptr, *preButton = nullptr, *postButton = nullptr, *sideButton = nullptr;
    ZEQHoldButton *listenBand = nullptr, *listenDetector = nullptr;
    ZEQValueField* outputField = nullptr;
    ui::Label* statusLabel = nullptr;
    ui::Label* readbackLabel = nullptr;
    ZEQHintLabel *emptyHint = nullptr, *emptyHintDetail = nullptr;
    ui::View* committingControl = nullptr;
    // Runs at about 30 ticks a second. Members are destroyed in reverse order of declaration, so
    // the timer goes before the response and the model declared above it.
    ui::Timer timer;
    ui::Gradient headerGradient;
    bool lightTheme = false;
    bool closed = false;
    bool soloLatched = false;
    bool hovering = false;
    bool scrolling = false;
    bool wasLearning = false;
    std::vector<ZEQSlider*> sliders;
    ui::Button* duckButton = nullptr;
    double scrollPosition = 0;
    double lastScroll = 0;
    // The trailing underscore keeps it apart from scrollField(), since a class cannot have a
    // function and a data member of the same name.
    uint32_t scrollField_ = 0;
    ui::Point hoverPoint;
    double soloRenewed = 0;
    uint32_t soloSlot = 0;
    uint32_t drawCount = 0;
    uint64_t lastGeneration = 0;
    uint64_t lastBase = 0;
    uint64_t lastSpectrum = 0;
    // No band has this index, so the first comparison with a real selection finds a difference.
    uint32_t lastSelected = UINT32_MAX;
    // Starts equal to lightTheme, so comparing the two shows a change only after one of them has
    // been assigned.
    bool lastTheme = false;
    std::array<double, kBandCount> lastDynamic{};
    std::string message = "Ready";
    ui::Point dragAnchor;
    // The editor's own Point, unlike the ui::Point above, so it can also hold a frequency and a
    // gain as Plot::values returns them.
    Point dragStart;

private:
    // The window's visibility, key and close notifications.
    void watchWindow();
    void unwatchWindow();
    // Null as long as no window is being watched.
    ui::Window* watched_ = nullptr;
    // These start empty, and calling an empty std::function throws, so each needs a test before it
    // is called.
    std::function<void()> previousVisibility_, previousKey_, previousClose_;

    void openPreset();
    void savePreset();
    void styleField(ZEQValueField* field, int tint);
};

}  // namespace zendri::eq::editor
