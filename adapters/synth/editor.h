// Connects the synth's own editor (its UI controller and view) to the
// plug-in's runtime host: it answers the controller's host record, turns its
// commands into runtime-host operations, keeps the undo and redo history of
// sound edits, and reports gestures and sound changes to the plug-in format.
// Main thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "adapters/synth/processor.h"
#include "synth/editor/ui_api.h"
#include "synth/editor/view_api.h"

namespace zendri_synth::formats {

struct EditorCallbacks {
  void* context = nullptr;
  void (*gesture)(void* context, uint32_t phase, uint32_t id, double value) = nullptr;
  void (*notify)(void* context) = nullptr;
  void (*changed)(void* context) = nullptr;
  // Asks the host to close the editor; false when it cannot be asked. Called
  // with `close_context` when set, else `context`. The host may destroy the
  // editor inside the call.
  bool (*close)(void* context) = nullptr;
  void* close_context = nullptr;
  bool (*map_parameter)(void* context, uint32_t id) = nullptr;
  bool (*admit)(void* context, uint32_t kind, uint32_t id) = nullptr;
};

class Editor {
 public:
  using Blob = std::vector<uint8_t>;
  static constexpr std::size_t kHistory = 64;

  Editor(Processor& processor, const EditorCallbacks& callbacks);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // parent: a view of the UI layer (zendri::ui::View*) that the editor's root
  // view fills.
  bool attach(void* parent);
  void show(bool visible);
  void resize(uint32_t width, uint32_t height);
  void refresh();
  void remove();
  void remember(Blob before, Blob after);
  uint32_t command(const ZS_UIHostCommand& command, uint64_t& out);

  // The host record handed to the UI controller.
  const ZS_UIHost& host_record() const { return host; }
  ZS_UIController* controller() const { return ui; }
  bool has_view() const { return view != nullptr; }
  ZS_UIView* view_handle() const { return view; }
  // The editor's root view (a zendri::ui::View*), or null without a view.
  void* native() const;
  uint32_t flags() const;
  const std::string& text() const { return message; }

  Processor& processor;
  EditorCallbacks callbacks;
  ZS_UIHost host{};
  ZS_UIController* ui = nullptr;
  ZS_UIView* view = nullptr;
  std::deque<std::pair<Blob, Blob>> undo, redo;
  Blob before;
  std::string message;

 private:
  bool load(const Blob& blob);
  void notify() const;
  void changed() const;
  void gesture(uint32_t phase, uint32_t id, double value) const;
};

}  // namespace zendri_synth::formats
