/*
 * Runs menus, alerts and file panels through the installed Services object, or through a headless
 * fallback that cancels each request with a diagnostic. showMenu, showAlert and showFilePanel wrap
 * the caller's done in a lambda that checks the answer before passing it on. That lambda may run
 * during the call or long after it, so it holds copies of what it needs and a weak reference to
 * the sheet's window. ScriptedServices answers from queues and can hold its completions until
 * complete().
 */
#include "platform/ui/services.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace zendri::ui {

MenuItem& Menu::add(std::string title, std::any represented) {
  // The returned reference points into items, so it holds only until a later add regrows the
  // vector.
  MenuItem& it = items.emplace_back();
  it.title = std::move(title);
  it.represented = std::move(represented);
  return it;
}
MenuItem& Menu::addSeparator() {
  MenuItem& it = items.emplace_back();
  it.separator = true;
  it.enabled = false;
  return it;
}
MenuItem& Menu::addHeader(std::string title) {
  MenuItem& it = add(std::move(title));
  it.header = true;
  it.enabled = false;
  return it;
}
bool Menu::selectable(int i) const {
  return i >= 0 && i < int(items.size()) && items[i].enabled && !items[i].separator && !items[i].header;
}

static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool matchesExtensions(const std::string& path, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.empty()) return false;
  // Drops the dot, so "Kick.WAV" gives "wav". Only the last suffix counts: "a.tar.gz" gives "gz".
  ext = lower(ext.substr(1));
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) { return lower(e) == ext; });
}

namespace {
class HeadlessServices : public Services {
 public:
  void popUpMenu(const Menu&, View*, Point, std::function<void(int)> done) override {
    diagnostic("no menu service installed; menu dismissed");
    done(-1);
  }
  void runAlert(const Alert& a, Window*, std::function<void(AlertResult)> done) override {
    diagnostic("no alert service installed; alert \"" + a.message + "\" dismissed");
    done({});
  }
  void runFilePanel(const FilePanel&, Window*, std::function<void(FilePanelResult)> done) override {
    diagnostic("no file panel service installed; panel cancelled");
    done({});
  }
};
// Not owned: the installed object must outlive its use here, or be replaced through setServices
// before it dies.
Services* current = nullptr;
}  // namespace

Services& services() {
  static HeadlessServices fallback;
  return current ? *current : fallback;
}
void setServices(Services* s) { current = s; }

void showMenu(const Menu& menu, View* view, Point at, std::function<void(int)> done) {
  // The completion may outlive the caller's menu, so it keeps a copy, with the item actions in it;
  // copying the lambda then copies just a pointer.
  auto items = std::make_shared<Menu>(menu);
  services().popUpMenu(menu, view, at, [items, done = std::move(done)](int index) {
    if (!items->selectable(index)) index = -1;
    if (index >= 0 && items->items[index].action) items->items[index].action();
    if (done) done(index);
  });
}

bool showAlert(const Alert& alert, Window* sheetOn, std::function<void(AlertResult)> done) {
  // Refused outright: the caller gets false and done is not called.
  if (sheetOn && sheetOn->hasSheet()) return false;
  // Set before runAlert, since a service may call done before it returns, as the headless one
  // does; set afterwards, the flag would never be cleared.
  if (sheetOn) sheetOn->setSheet(true);
  std::size_t buttons = alert.buttons.size(), fields = alert.fields.size();
  std::weak_ptr<void> alive = sheetOn ? sheetOn->lifetime() : std::weak_ptr<void>();
  services().runAlert(alert, sheetOn, [sheetOn, alive, buttons, fields, done = std::move(done)](AlertResult r) {
    // Cleared before done runs, so done can open another sheet on the same window.
    if (sheetOn && !alive.expired()) sheetOn->setSheet(false);
    // With two buttons, an answer of 2 becomes -1. The fields are then cut, or padded with empty
    // strings, to the number asked for.
    if (r.button >= int(buttons)) r.button = -1;
    r.fields.resize(fields);
    if (done) done(std::move(r));
  });
  return true;
}

bool showFilePanel(const FilePanel& panel, Window* sheetOn, std::function<void(FilePanelResult)> done) {
  if (sheetOn && sheetOn->hasSheet()) return false;
  if (sheetOn) sheetOn->setSheet(true);
  std::weak_ptr<void> alive = sheetOn ? sheetOn->lifetime() : std::weak_ptr<void>();
  services().runFilePanel(panel, sheetOn, [sheetOn, alive, panel, done = std::move(done)](FilePanelResult r) {
    if (sheetOn && !alive.expired()) sheetOn->setSheet(false);
    if (r.ok) {
      if (panel.save) {
        if (r.paths.size() != 1) r.paths.resize(std::min<std::size_t>(r.paths.size(), 1));
        // The extension is added, not replaced: "take.txt" with a wav filter becomes
        // "take.txt.wav". An empty filter matches everything, so front() has an element here.
        if (!r.paths.empty() && !matchesExtensions(r.paths[0], panel.extensions))
          r.paths[0] += "." + panel.extensions.front();
      } else {
        auto bad = [&](const std::string& p) {
          std::error_code ec;
          bool dir = std::filesystem::is_directory(p, ec);
          if (dir) return !panel.chooseDirectories;
          return !panel.chooseFiles || !matchesExtensions(p, panel.extensions);
        };
        r.paths.erase(std::remove_if(r.paths.begin(), r.paths.end(), bad), r.paths.end());
        // Cut after filtering, so with a wav filter {"a.txt", "b.wav"} yields b.wav rather than
        // nothing.
        if (!panel.multiple && r.paths.size() > 1) r.paths.resize(1);
      }
      r.ok = !r.paths.empty();
    }
    if (!r.ok) r.paths.clear();
    if (done) done(std::move(r));
  });
  return true;
}

void ScriptedServices::finish(std::function<void()> fn) {
  if (deferred) held_.push_back(std::move(fn));
  else fn();
}

void ScriptedServices::complete() {
  // Taken out first, so a completion that makes a new request while deferred is set queues it for
  // the next complete() without disturbing this loop.
  auto held = std::move(held_);
  held_.clear();
  for (auto& fn : held) fn();
}

namespace {
template <class T>
T nextAnswer(std::deque<T>& answers, T fallback) {
  if (answers.empty()) return fallback;
  T a = std::move(answers.front());
  answers.pop_front();
  return a;
}
}  // namespace

void ScriptedServices::popUpMenu(const Menu& menu, View*, Point, std::function<void(int)> done) {
  menus.push_back(menu);
  // The answer is taken at the request, not at completion, so the queue follows request order even
  // when deferred. An empty queue dismisses the menu.
  finish([done = std::move(done), answer = nextAnswer(menuAnswers, -1)] { done(answer); });
}

void ScriptedServices::runAlert(const Alert& alert, Window*, std::function<void(AlertResult)> done) {
  alerts.push_back(alert);
  finish([done = std::move(done), answer = nextAnswer(alertAnswers, AlertResult{})] { done(answer); });
}

void ScriptedServices::runFilePanel(const FilePanel& panel, Window*, std::function<void(FilePanelResult)> done) {
  panels.push_back(panel);
  finish([done = std::move(done), answer = nextAnswer(panelAnswers, FilePanelResult{})] { done(answer); });
}

}  // namespace zendri::ui
