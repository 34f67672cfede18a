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

namespace zendri_synth::formats {

struct EditorCallbacks {
  void* context = nullptr;
  void (*gesture)(void* context, uint32_t phase, uint32_t id, double value) = nullptr;
  void (*notify)(void* context) = nullptr;
  void (*changed)(void* context) = nullptr;
  void (*close)(void* context) = nullptr;
  bool (*map_parameter)(void* context, uint32_t id) = nullptr;
  bool (*admit)(void* context, uint32_t kind, uint32_t id) = nullptr;
};

// The view handle of the editor library.
struct ZS_UIViewHandle;

// The editor library's view entries, found in the loaded library by name so
// that a library without views leaves the plug-in without an editor view
// rather than unloadable. Null when the library has none.
struct ViewEntries {
  uint32_t (*create)(ZS_UIController* ui, void* parent, uint32_t light, ZS_UIViewHandle** out, double scale);
  void (*destroy)(ZS_UIViewHandle* view);
  void (*show)(ZS_UIViewHandle* view, uint32_t visible);
  void (*resize)(ZS_UIViewHandle* view, double width, double height);
  void (*wake)(ZS_UIViewHandle* view);
  void* (*native)(ZS_UIViewHandle* view);
};
const ViewEntries* view_entries();

class Editor {
 public:
  using Blob = std::vector<uint8_t>;
  static constexpr std::size_t kHistory = 64;

  Editor(Processor& processor, const EditorCallbacks& callbacks);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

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
  ZS_UIViewHandle* view_handle() const { return view; }
  uint32_t flags() const;
  const std::string& text() const { return message; }

  Processor& processor;
  EditorCallbacks callbacks;
  ZS_UIHost host{};
  ZS_UIController* ui = nullptr;
  ZS_UIViewHandle* view = nullptr;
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
