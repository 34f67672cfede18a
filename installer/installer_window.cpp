/*
 * Builds the installer's window in code and turns its ticks into a call to install.
 * applicationDidFinishLaunching comes first: it creates the window and the boxes and moves the
 * label and button made by the constructor into the view tree. From then on a click on a box leads
 * to changed, which enables the button and rewrites the hint, while the button leads to run. The
 * button's title doubles as the state: once it reads "Done", run ends the application instead of
 * installing.
 */
#include "installer/installer_window.h"

#include "installer/install.h"
#include "platform/ui/containers.h"

namespace zendri::installer {

namespace {

constexpr double kMargin = 28, kTop = 24;

// Holds the stack at its margins; the stack's height follows its rows, whose
// wrapping labels grow with their text.
struct ContentView : ui::View {
  // Not owned through this pointer. It is null until applicationDidFinishLaunching sets it, so no
  // layout may happen before that.
  ui::StackView* stack = nullptr;
  ContentView() { setFlipped(true); }
  void layout() override {
    // With the window's width of 520 this gives 520 - 56 = 464.
    double width = bounds().width - 2 * kMargin;
    stack->setFrame({kMargin, kTop, width, stack->frame().height});
    stack->layout();  // the wrapping labels take the width first
    // The height is read only after that pass, because it depends on how many lines the labels
    // wrapped to.
    stack->setFrame({kMargin, kTop, width, stack->intrinsicSize().height});
    stack->setNeedsLayout();
  }
};

}  // namespace

// The public pointers stay valid after the two unique_ptrs are moved into the stack, since moving
// a unique_ptr leaves the object where it is.
Installer::Installer(Folders folders, std::function<void()> terminate)
    : status(nullptr), action(nullptr), folders_(std::move(folders)), terminate_(std::move(terminate)) {
  statusView_ = std::make_unique<ui::Label>("");
  actionView_ = std::make_unique<ui::Button>("Install");
  status = statusView_.get();
  action = actionView_.get();
}

void Installer::applicationDidFinishLaunching() {
  using ui::Button;
  using ui::Label;
  using ui::StackView;
  window = std::make_unique<ui::Window>(ui::Size{kWindowWidth, kWindowHeight});
  window->setTitle(kWindowTitle);
  window->setAppearance(true);
  auto* content = window->setContentView(std::make_unique<ContentView>());

  auto stackView = std::make_unique<StackView>(StackView::Orientation::Vertical, 10);
  StackView* stack = stackView.get();
  stack->setAlignment(StackView::Alignment::Leading);
  stack->addArranged(std::make_unique<Label>("Zendri's own plug-ins", ui::Font::bold(18)));
  auto* intro = stack->addArranged(std::make_unique<Label>(
      "Choose what to install. They go into your plug-in folder, where Zendri Studio and your other music apps find them."));
  intro->setLineBreak(ui::LineBreak::WordWrap);

  auto onChange = [this](ui::Control&) { changed(); };
  // Boxes are added in table order, so pluginBoxes[i] stands for plugins()[i]; run relies on this
  // to map ticks back. The formats below follow the same rule.
  for (const Plugin& p : plugins()) {
    auto* box = stack->addArranged(std::make_unique<Button>(p.name + ": " + p.detail, Button::Kind::Check));
    box->action = onChange;
    box->setState(Button::On);
    pluginBoxes.push_back(box);
  }

  auto formatRow = std::make_unique<StackView>(StackView::Orientation::Horizontal, 18);
  formatRow->setAlignment(StackView::Alignment::Center);
  formatRow->addArranged(std::make_unique<Label>("Formats:"));
  for (const Format& f : formats()) {
    auto* box = formatRow->addArranged(std::make_unique<Button>(f.label, Button::Kind::Check));
    box->action = onChange;
    box->setState(Button::On);
    formatBoxes.push_back(box);
  }
  StackView* formatsRow = stack->addArranged(std::move(formatRow));

  status->setColor(ui::colors::secondaryLabel());
  status->setLineBreak(ui::LineBreak::WordWrap);
  // statusView_ is empty after this, as actionView_ is further down, so this method can run only
  // once per Installer.
  stack->addArranged(std::move(statusView_));

  auto quit = std::make_unique<Button>("Quit");
  quit->action = [this](ui::Control&) { terminate_(); };
  action->action = [this](ui::Control&) { run(); };
  // Return works for both states of the button, Install and Done.
  action->setKeyEquivalent(ui::keys::kReturn);
  auto buttons = std::make_unique<StackView>(StackView::Orientation::Horizontal, 10);
  buttons->setAlignment(StackView::Alignment::Center);
  buttons->addArranged(std::move(quit));
  buttons->addArranged(std::move(actionView_));
  stack->addArranged(std::move(buttons));

  // 18 points instead of the stack's usual 10 set the intro and the formats row apart from what
  // follows.
  stack->setCustomSpacing(18, intro);
  stack->setCustomSpacing(18, formatsRow);
  // Leading alignment alone would not stretch the rows; these two need the full width for their
  // text to wrap in.
  stack->setFillsCrossAxis(intro);
  stack->setFillsCrossAxis(status);
  // The cast holds because content is the ContentView made above. The stack has to be in place
  // before the window is shown and laid out.
  static_cast<ContentView*>(content)->stack = content->addSubview(std::move(stackView));

  window->onClose = [this] {
    if (applicationShouldTerminateAfterLastWindowClosed()) terminate_();
  };
  window->orderFront();
  window->makeKey();
  // The status label was created empty, so this gives it its first hint.
  changed();
}

// A new status text may wrap differently and a new button title is wider or
// narrower: every level of the stacks lays out again.
static void relayout(ui::View& v) {
  v.setNeedsLayout();
  for (auto& child : v.subviews()) relayout(*child);
}

void Installer::setStatus(std::string text) {
  status->setText(std::move(text));
  // Before the window exists only the text is stored; there is nothing to lay out yet.
  if (window && window->contentView()) relayout(*window->contentView());
}

void Installer::changed() {
  auto anyOn = [](const std::vector<ui::Button*>& boxes) {
    for (const ui::Button* b : boxes)
      if (b->state() == ui::Button::On) return true;
    return false;
  };
  bool ready = anyOn(pluginBoxes) && anyOn(formatBoxes);
  action->setEnabled(ready);
  // Only the text changes here. After a failed installation the hint therefore stays red until one
  // succeeds.
  setStatus(ready ? "Ticked plug-ins install when you click Install." : "Tick at least one plug-in and one format.");
}

void Installer::run() {
  if (action->title() == "Done") {
    terminate_();
    return;
  }
  std::vector<Plugin> chosenPlugins;
  std::vector<Format> chosenFormats;
  for (std::size_t i = 0; i < pluginBoxes.size(); ++i)
    if (pluginBoxes[i]->state() == ui::Button::On) chosenPlugins.push_back(plugins()[i]);
  for (std::size_t i = 0; i < formatBoxes.size(); ++i)
    if (formatBoxes[i]->state() == ui::Button::On) chosenFormats.push_back(formats()[i]);

  InstallResult result = install(folders_, chosenPlugins, chosenFormats);
  // A failure leaves the boxes and the button's title alone, so the user can change the ticks and
  // try again with the same button.
  if (result.error) {
    setStatus("Could not install: " + *result.error);
    status->setColor(ui::colors::systemRed());
    return;
  }
  // The names come from the result but the formats from the ticks: with everything ticked it reads
  // "as VST3 and CLAP", although the EQ is built as VST3 only.
  setStatus("Installed " + join(result.names, ", ") + " as " + join(labelsOf(chosenFormats), " and ") + ". " +
            "Open Zendri Studio and find them in the plug-in picker under Zendri Plugins.");
  status->setColor(ui::colors::label());
  for (ui::Button* b : pluginBoxes) b->setEnabled(false);
  for (ui::Button* b : formatBoxes) b->setEnabled(false);
  action->setTitle("Done");
  // setStatus laid out the views before the title changed, so the button's new width needs another
  // pass.
  relayout(*window->contentView());
}

}  // namespace zendri::installer
