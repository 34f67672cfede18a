// The compressor's plug-in view: embeds the native editor in the host's X11
// window and keeps the fixed layout's 13:10 shape when the host resizes it.
#pragma once

#include <memory>

#include "compressor/editor/editor.h"
#include "platform/ui/window.h"
#include "platform/vst3/plugin_base.h"
#include "platform/vst3/ui_pump.h"

namespace zendri::compressor::vst3 {

class EditorView final : public Steinberg::CPluginView {
 public:
  // Holds a reference to the controller for the view's life.
  EditorView(editor::Endpoint& endpoint, Steinberg::Vst::IEditController* controller);
  ~EditorView() override;

  Steinberg::tresult isPlatformTypeSupported(Steinberg::FIDString type) override;
  Steinberg::tresult attached(void* parent, Steinberg::FIDString type) override;
  Steinberg::tresult removed() override;
  Steinberg::tresult onSize(Steinberg::ViewRect* newSize) override;
  Steinberg::tresult canResize() override { return Steinberg::kResultTrue; }
  Steinberg::tresult checkSizeConstraint(Steinberg::ViewRect* rect) override;

  editor::ZCVstEditor* native() const { return editor_; }
  ui::Window* window() const { return window_.get(); }

  static constexpr int kMinWidth = 832, kMaxWidth = 1560;
  // The height that keeps 13:10 for a width, rounded to the nearest point.
  static int heightFor(int width) { return (10 * width + 6) / 13; }

 private:
  editor::Endpoint& endpoint_;
  Steinberg::Vst::IEditController* controller_;
  editor::ZCVstEditor* editor_ = nullptr;
  std::unique_ptr<ui::Window> window_;
  zendri::vst3::UiPumpTimer pump_;
};

}  // namespace zendri::compressor::vst3
