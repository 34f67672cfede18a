// The amp's VST3 edit controller, its parameter class and its editor view.
// The controller makes no runtime instance of its own: it takes the runtime's
// table for descriptors, conversions and decoding saved states only, and
// learns everything live from its processor's readback messages. It is the
// client of the amp editor, whose edits, reads and commands it turns into
// messages to the processor and into the host's edit calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/amp/libraries.h"
#include "adapters/amp/presets.h"
#include "amp/editor/view_api.h"
#include "amp/native/amp_api.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::amp::vst3 {

inline constexpr Steinberg::Vst::ParamID kProgramListId = 0x7f000001;

// One runtime parameter, converting through the runtime's own functions.
class MappedParameter final : public Steinberg::Vst::Parameter {
public:
    MappedParameter(const zendri_amp_api& api, const zendri_amp_parameter& descriptor);

    void toString(Steinberg::Vst::ParamValue normalized, Steinberg::Vst::String128 string) const override;
    bool fromString(const Steinberg::Vst::TChar* string, Steinberg::Vst::ParamValue& normalized) const override;
    Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue normalized) const override;
    Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plain) const override;

private:
    zendri_amp_api api_;
    zendri_amp_parameter descriptor_;
};

class Controller final : public Steinberg::Vst::EditController {
public:
    explicit Controller(const Entries& entries);
    ~Controller() override;

    // The factory's creation function; `context` is the bundle's `Entries`.
    static Steinberg::FUnknown* create(void* context);

    Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;
    Steinberg::tresult setComponentState(Steinberg::IBStream* state) override;
    Steinberg::tresult setState(Steinberg::IBStream* state) override;
    Steinberg::tresult getState(Steinberg::IBStream* state) override;
    Steinberg::tresult setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::IPlugView* createView(Steinberg::FIDString name) override;

    // The editor's client callbacks; `context` is the controller.
    static std::int32_t edit(void* context, std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture);
    static std::int32_t read(void* context, zendri_amp_readback* readback);
    static std::int32_t command(void* context, const char* text, std::uint32_t length);
    static std::int32_t reply(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* length);

    const std::vector<preset_catalog::Preset>& presets() const { return presets_; }
    const Entries& entries() const { return entries_; }

private:
    Steinberg::tresult readback_message(Steinberg::Vst::IAttributeList* attributes);
    Steinberg::tresult load_preset(Steinberg::Vst::ParamValue value);
    void set_plain_values(const float* values);

    Entries entries_;
    zendri_amp_api api_{};
    zendri_amp_readback readback_{};
    bool readback_valid_ = false;
    std::string reply_text_ = "{}";
    std::uint32_t reply_status_ = ZENDRI_AMP_BUSY;
    std::int64_t request_counter_ = 0;
    std::int64_t pending_request_ = 0;
    std::int64_t last_readback_request_ = 0;
    std::uint64_t last_requested_ = 0;
    bool requested_seen_ = false;
    // The request of the command being sent, and whether the processor's
    // answer to it has arrived: an answer proves the command reached the
    // runtime whatever the send reports, so it is never sent a second time.
    std::int64_t sending_request_ = 0;
    bool sending_answered_ = false;
    zendri_amp_parameter descriptors_[ZENDRI_AMP_PARAMETER_COUNT] = {};
    std::vector<preset_catalog::Preset> presets_;
};

class View final : public Steinberg::CPluginView {
public:
    static constexpr int kMinWidth = 840, kMaxWidth = 1600, kMinHeight = 520, kMaxHeight = 1000;

    explicit View(Controller* controller);
    ~View() override;

    Steinberg::tresult isPlatformTypeSupported(Steinberg::FIDString type) override;
    Steinberg::tresult attached(void* parent, Steinberg::FIDString type) override;
    Steinberg::tresult removed() override;
    Steinberg::tresult onSize(Steinberg::ViewRect* rect) override;
    Steinberg::tresult onFocus(Steinberg::TBool state) override;
    Steinberg::tresult canResize() override { return Steinberg::kResultTrue; }
    Steinberg::tresult checkSizeConstraint(Steinberg::ViewRect* rect) override;

    void* editor() const { return editor_; }

private:
    struct Screen;
    void close() noexcept;

    Steinberg::IPtr<Controller> controller_;
    zendri_amp_view_client client_{};
    zendri_amp_view_api table_{};
    void* editor_ = nullptr;
    std::unique_ptr<Screen> screen_;
};

}  // namespace zendri::amp::vst3
