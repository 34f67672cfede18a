// Menus, alerts and file panels. They are services so that a host can show
// its own and tests can script the user's answers.
#pragma once

#include <any>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace zendri::ui {

class View;
class Window;

struct MenuItem {
  std::string title;
  bool separator = false;
  bool enabled = true;
  bool header = false;  // a disabled section heading
  std::any represented;  // what the item stands for, read back on choice
  std::string toolTip;
  std::int64_t tag = 0;
  bool checked = false;
  std::function<void()> action;  // run when chosen (context menus)
};

struct Menu {
  std::vector<MenuItem> items;
  MenuItem& add(std::string title, std::any represented = {});
  MenuItem& addSeparator();
  MenuItem& addHeader(std::string title);
  bool selectable(int index) const;
};

struct AlertField {
  std::string label;  // accessibility label and tool tip
  std::string value;  // prefilled text
};

struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // the first is the default (Return)
  std::vector<AlertField> fields;
};

struct AlertResult {
  int button = -1;  // index into buttons; -1 when dismissed
  std::vector<std::string> fields;
};

struct FilePanel {
  bool save = false;
  bool chooseFiles = true;
  bool chooseDirectories = false;
  bool multiple = false;
  std::vector<std::string> extensions;  // without dots; empty allows any
  std::string message;
  std::string directory;
  std::string nameField;  // save panels: the proposed file name
};

struct FilePanelResult {
  bool ok = false;
  std::vector<std::string> paths;
};

// True when path's extension is one of the filter's (case-insensitive), or
// the filter is empty.
bool matchesExtensions(const std::string& path, const std::vector<std::string>& extensions);

class Services {
 public:
  virtual ~Services() = default;
  // index of the chosen item, or -1 when the menu was dismissed.
  virtual void popUpMenu(const Menu& menu, View* view, Point at, std::function<void(int)> done) = 0;
  virtual void runAlert(const Alert& alert, Window* sheetOn, std::function<void(AlertResult)> done) = 0;
  virtual void runFilePanel(const FilePanel& panel, Window* sheetOn, std::function<void(FilePanelResult)> done) = 0;
};

// The services in force. Until a host or test installs its own, menus and
// panels are dismissed and alerts answer with no button, each with a
// diagnostic: the layer draws no dialogs of its own.
Services& services();
void setServices(Services* s);  // null restores the default

// What the views call. They keep the window's one-sheet rule, drop a choice
// that is disabled or not offered, and hold file answers to the panel's
// filter (a save name gets the first extension when it has none of them).
void showMenu(const Menu& menu, View* view, Point at, std::function<void(int)> done);
bool showAlert(const Alert& alert, Window* sheetOn, std::function<void(AlertResult)> done);
bool showFilePanel(const FilePanel& panel, Window* sheetOn, std::function<void(FilePanelResult)> done);

// Answers scripted in advance, in order; every request is kept for checks.
class ScriptedServices : public Services {
 public:
  std::deque<int> menuAnswers;
  std::deque<AlertResult> alertAnswers;
  std::deque<FilePanelResult> panelAnswers;
  bool deferred = false;  // keep completions until complete() is called

  std::vector<Menu> menus;
  std::vector<Alert> alerts;
  std::vector<FilePanel> panels;

  void popUpMenu(const Menu& menu, View* view, Point at, std::function<void(int)> done) override;
  void runAlert(const Alert& alert, Window* sheetOn, std::function<void(AlertResult)> done) override;
  void runFilePanel(const FilePanel& panel, Window* sheetOn, std::function<void(FilePanelResult)> done) override;
  // Runs the completions held back while deferred.
  void complete();

 private:
  std::vector<std::function<void()>> held_;
  void finish(std::function<void()> fn);
};

}  // namespace zendri::ui
