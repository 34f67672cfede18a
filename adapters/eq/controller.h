// The EQ plug-in's edit controller with its 410 parameters and the "Preset"
// program list, the parameter class that converts through the runtime's
// parameter model, and the view that embeds the EQ editor.
#pragma once

#include <memory>
#include <vector>

#include "adapters/eq/presets.h"
#include "adapters/eq/services.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::eq::vst3 {

class Parameter final : public Steinberg::Vst::Parameter {
public:
    explicit Parameter(const Steinberg::Vst::ParameterInfo& info) : Steinberg::Vst::Parameter(info) {}
    void toString(Steinberg::Vst::ParamValue normalized, Steinberg::Vst::String128 string) const override;
    bool fromString(const Steinberg::Vst::TChar* string, Steinberg::Vst::ParamValue& normalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue normalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plain) const override;
};

class Controller final : public Steinberg::Vst::EditController {
public:
    Controller() = default;
    ~Controller() override;

    static Steinberg::FUnknown* create(void* context);

    Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
    // Ends the gestures still open in the host while the host's handler is
    // still there to hear it.
    Steinberg::tresult terminate() override;
    Steinberg::tresult connect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;
    Steinberg::tresult setComponentState(Steinberg::IBStream* state) override;
    Steinberg::tresult setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::IPlugView* createView(Steinberg::FIDString name) override;

    // Loads preset entry `index` into the running EQ; false when it cannot.
    bool select(uint32_t index);

    const std::shared_ptr<Services>& services() const { return services_; }
    const std::vector<adapter::presets::Entry>& presets() const { return presets_; }

private:
    void detach_bridge() noexcept;

    std::shared_ptr<Services> services_;
    std::vector<adapter::presets::Entry> presets_;
};

class View final : public Steinberg::CPluginView {
public:
    static constexpr int kMinWidth = 960, kMaxWidth = 4096, kMinHeight = 680, kMaxHeight = 2160;

    View(Steinberg::Vst::IEditController* controller, std::shared_ptr<Services> services,
         const ZEQ_EditorApi* editor);
    ~View() override;

    Steinberg::tresult isPlatformTypeSupported(Steinberg::FIDString type) override;
    Steinberg::tresult attached(void* parent, Steinberg::FIDString type) override;
    Steinberg::tresult removed() override;
    Steinberg::tresult onSize(Steinberg::ViewRect* newSize) override;
    Steinberg::tresult canResize() override { return Steinberg::kResultTrue; }
    Steinberg::tresult checkSizeConstraint(Steinberg::ViewRect* rect) override;

    ZEQ_Editor* editor() const { return editor_; }

private:
    struct Screen;
    void close() noexcept;

    Steinberg::IPtr<Steinberg::Vst::IEditController> controller_;
    std::shared_ptr<Services> services_;
    ZEQ_Editor* editor_ = nullptr;
    const ZEQ_EditorApi* api_ = nullptr;
    std::unique_ptr<Screen> screen_;
};

}  // namespace zendri::eq::vst3
