// The plug-in's IPlugView: the synth editor inside the host's X11 window, with
// a fixed size range. Main thread only.
#pragma once

#include <atomic>
#include <memory>

#include "adapters/synth/editor.h"
#include "adapters/synth/vst3/plugin.h"

namespace zendri::ui {
class Window;
}

namespace zendri_synth::formats::vst3 {

class View final : public IPlugView {
 public:
  static constexpr int32 kMinWidth = 720, kMaxWidth = 3840, kMinHeight = 540, kMaxHeight = 2160;

  // Made with one reference; holds one on the plug-in for its whole life.
  explicit View(Plugin& plugin);

  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32 release() override;

  tresult isPlatformTypeSupported(FIDString type) override;
  tresult attached(void* parent, FIDString type) override;
  tresult removed() override;
  tresult onWheel(float) override { return kResultFalse; }
  // Keys a host hands the view rather than its window: Escape and the
  // editor's own shortcuts reach the editor as its window's keys would.
  tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) override;
  tresult onKeyUp(char16, int16, int16) override { return kResultFalse; }
  tresult getSize(ViewRect* size) override;
  tresult onSize(ViewRect* size) override;
  tresult onFocus(TBool state) override;
  tresult setFrame(IPlugFrame* frame) override;
  tresult canResize() override { return kResultTrue; }
  tresult checkSizeConstraint(ViewRect* rect) override;

  Editor& editor() { return editor_; }
  // The UI layer's window embedded in the host's window; null while detached.
  zendri::ui::Window* window() const;

 private:
  struct Screen;
  ~View();
  void detach();
  // The editor's "close the editor": asks the frame's host, which may remove
  // and release this view inside the call.
  static bool close_request(void* context);

  std::atomic<uint32> refs_{1};
  Plugin& plugin_;
  Editor editor_;
  std::unique_ptr<Screen> screen_;
  // Inside the host's answer to a close request.
  int closing_ = 0;
  IPlugFrame* frame_ = nullptr;
  ViewRect rect_{0, 0, 1060, 760};
};

}  // namespace zendri_synth::formats::vst3
