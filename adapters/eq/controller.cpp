/*
 * Presents the EQ to the host as parameters and a preset list, and carries edits between the host,
 * the editor bridge and the runtime. Once connected, the controller asks its peer for a token, and
 * notify() turns the reply into the shared Services. Presets and the view depend on that object,
 * so they are refused until it is there. Bridge edits go out through the three callbacks installed
 * with it, while a chosen preset goes through select() to the runtime and then back into the
 * controller's values.
 */
#include "adapters/eq/controller.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "adapters/eq/ids.h"
#include "eq/runtime/parameters.h"
#include "platform/plugin_io/number_text.h"
#include "platform/vst3/strings.h"

namespace zendri::eq::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

// ---------------------------------------------------------------- parameter

ParamValue Parameter::toPlain(ParamValue normalized) const { return denormalize(info.id, normalized).value_or(0.0); }

// What the parameter model cannot convert becomes 0.0, here and in toPlain, since neither can
// report a failure.
ParamValue Parameter::toNormalized(ParamValue plain) const { return normalize(info.id, plain).value_or(0.0); }

void Parameter::toString(ParamValue normalized, String128 string) const {
    // "%.5g" without the locale's decimal point.
    char text[128];
    // Five significant digits: 1234.567 is shown as 1234.6.
    number_text::write_general(text, sizeof text, toPlain(normalized), 5);
    zendri::vst3::copy_utf16(string, 128, std::string_view(text));
}

// Accepts a plain number that fills the whole text, so "3.5 dB" is refused for its tail. The
// output is written on success alone.
bool Parameter::fromString(const TChar* string, ParamValue& normalized) const {
    if (!string) return false;
    char text[128] = {};
    size_t n = 0;
    for (; string[n] != 0; ++n) {
        // A 129th character is refused before it could be written. A text of exactly 128 leaves no
        // terminator, which is fine because the reader is given an end pointer.
        if (n == sizeof text || string[n] > 0x7F) return false;
        text[n] = char(string[n]);
    }
    double plain = 0;
    const number_text::ReadResult r = number_text::read_number(text, text + n, plain);
    if (n == 0 || r.error != number_text::kParseOk || r.ptr != text + n || !std::isfinite(plain)) return false;
    const auto value = normalize(info.id, plain);
    if (!value) return false;
    normalized = *value;
    return true;
}

// ---------------------------------------------------------------- controller

namespace {

void on_begin(void* context, uint32_t id) { static_cast<Controller*>(context)->beginEdit(id); }

// The controller's own value is set before the host is told, so a host that reads it back during
// performEdit finds the new one. The base class is called by name to pass by the override that
// handles presets.
void on_perform(void* context, uint32_t id, double plain) {
    auto* controller = static_cast<Controller*>(context);
    const double normalized = normalize(id, plain).value_or(0.0);
    controller->EditController::setParamNormalized(id, normalized);
    controller->performEdit(id, normalized);
}

void on_end(void* context, uint32_t id) { static_cast<Controller*>(context)->endEdit(id); }

// Gives null when the runtime does not answer with the applied status, so the caller must check.
std::unique_ptr<ZEQ_Observation> observe(adapter::Runtime& rt) {
    auto o = std::make_unique<ZEQ_Observation>();
    std::memset(o.get(), 0, sizeof(ZEQ_Observation));
    o->size = sizeof(ZEQ_Observation);
    o->version = 1;
    if (rt.api->observe(rt.instance, o.get()) != ZEQ_STATUS_APPLIED) return nullptr;
    return o;
}

}  // namespace

// The bridge holds a bare pointer to this controller, and the shared Services may outlive it, so
// the callbacks must go first.
Controller::~Controller() {
    detach_bridge();
    presets_.clear();
    services_.reset();
}

// Gestures are ended before the callbacks are cleared, since their ends reach the host through
// on_end.
void Controller::detach_bridge() noexcept {
    if (!services_) return;
    services_->bridge.end_open_gestures();
    services_->bridge.install(nullptr, nullptr, nullptr, nullptr);
}

FUnknown* Controller::create(void*) {
    // No exception may cross the plug-in interface into the host.
    try {
        return static_cast<IEditController*>(new Controller());
    } catch (...) {
        return nullptr;
    }
}

tresult Controller::initialize(FUnknown* context) {
    const tresult r = EditController::initialize(context);
    if (r != kResultOk) return r;
    for (uint32_t index = 0; index < ZEQ_PARAMETER_COUNT; ++index) {
        const uint32_t id = id_at(index);
        const auto d = descriptor(id);
        if (!d) return kInternalError;
        ParameterInfo info{};
        info.id = id;
        std::string title(d->label);
        // Band ids advance by 256: kFirstBandId + 0x103 gives 259 / 256 + 1 = 2, so its title
        // starts with "Band 2".
        if (id >= kFirstBandId) title = "Band " + std::to_string((id - kFirstBandId) / 256 + 1) + " " + title;
        zendri::vst3::copy_utf16(info.title, 128, std::string_view(title));
        zendri::vst3::copy_utf16(info.shortTitle, 128, d->label);
        zendri::vst3::copy_utf16(info.units, 128, d->unit);
        // The count is of steps, not values: a range of 0 to 1 gives 1. Zero tells the host that
        // the parameter is continuous.
        info.stepCount = d->scale == uint32_t(Scale::Stepped) ? int32(d->maximum - d->minimum) : 0;
        info.defaultNormalizedValue = normalize(id, d->default_value).value_or(0.0);
        info.unitId = kRootUnitId;
        info.flags = ParameterInfo::kCanAutomate | (id == kBypassId ? ParameterInfo::kIsBypass : 0);
        parameters.addParameter(new Parameter(info));
    }
    // Failing to read presets costs the preset list, not the plug-in.
    if (const ZEQ_Api* table = adapter::runtime_api()) {
        try {
            presets_ = adapter::presets::read(table, true).entries;
        } catch (...) {
            presets_.clear();
        }
    }
    if (presets_.size() < 2) {
        presets_.clear();
        return kResultOk;
    }
    auto* list = new StringListParameter(u"Preset", kPresetParameter, nullptr,
                                         ParameterInfo::kIsList | ParameterInfo::kIsProgramChange);
    // Names go in the order of presets_, because setParamNormalized() uses the list's plain value
    // as an index into it.
    for (const auto& entry : presets_) list->appendString(zendri::vst3::utf8_to_utf16(entry.name).c_str());
    parameters.addParameter(list);
    return kResultOk;
}

tresult Controller::terminate() {
    if (services_) services_->bridge.end_open_gestures();
    return EditController::terminate();
}

tresult Controller::connect(IConnectionPoint* other) {
    const tresult r = EditController::connect(other);
    if (r == kResultOk) sendMessageID(kRequestMessage);
    return r;
}

tresult Controller::notify(IMessage* message) {
    if (!message || !message->getMessageID()) return kInvalidArgument;
    if (std::strcmp(message->getMessageID(), kReplyMessage) != 0) return EditController::notify(message);
    int64 token = 0;
    IAttributeList* attributes = message->getAttributes();
    if (!attributes || attributes->getInt(kTokenAttribute, token) != kResultOk) return kInvalidArgument;
    std::shared_ptr<Services> found = find_service(token);
    if (!found) return kResultFalse;
    // The old service is detached while services_ still names it; after the move its callbacks
    // could no longer be cleared from here.
    if (found != services_) detach_bridge();
    services_ = std::move(found);
    services_->bridge.install(this, on_begin, on_perform, on_end);
    return kResultOk;
}

// Brings the controller's values in line with a saved state without touching the runtime. An
// active slot other than 0 or 1 falls back to slot 0, and a value that cannot be normalized leaves
// its parameter as it was.
tresult Controller::setComponentState(IBStream* stream) {
    std::vector<uint8_t> bytes;
    if (!read(stream, bytes)) return kResultFalse;
    state::Device device;
    if (state::decode(bytes, device) != 0) return kResultFalse;
    const Sound& sound = device.slots[device.active < 2 ? device.active : 0].sound;
    for (uint32_t index = 0; index < ZEQ_PARAMETER_COUNT; ++index) {
        const uint32_t id = id_at(index);
        if (const auto n = normalize(id, sound.values[index])) EditController::setParamNormalized(id, *n);
    }
    return kResultOk;
}

tresult Controller::setParamNormalized(ParamID id, ParamValue value) {
    if (id != kPresetParameter) return EditController::setParamNormalized(id, value);
    Vst::Parameter* list = parameters.getParameter(kPresetParameter);
    if (!list || presets_.empty()) return kResultFalse;
    // The base class stores the new value before the preset is tried, so the old one is kept to
    // put back if select() refuses.
    const ParamValue previous = list->getNormalized();
    const tresult r = EditController::setParamNormalized(id, value);
    if (r != kResultOk) return r;
    const double index = list->toPlain(list->getNormalized());
    if (index < 0 || !select(uint32_t(index))) {
        list->setNormalized(previous);
        return kResultFalse;
    }
    return kResultOk;
}

bool Controller::select(uint32_t index) {
    if (index >= presets_.size() || !services_) return false;
    adapter::Runtime& rt = services_->runtime;
    const adapter::presets::Entry& entry = presets_[index];
    const adapter::presets::Load load = entry.factory ? adapter::presets::factory(rt, entry.load)
                                                      : adapter::presets::file(rt, entry.load.c_str());
    // A VST3 host has no busy answer: a program change the runtime cannot
    // take yet is kept and lands after what came before it.
    if (load.status == int32_t(ZEQ_STATUS_BUSY) ? !rt.keep_program(load.preset.sound)
                                                 : load.status >= int32_t(ZEQ_STATUS_INVALID))
        return false;
    // While no audio is processed, no block would take the load, so it is flushed from here.
    if (!rt.processing.load(std::memory_order_acquire)) {
        rt.api->flush(rt.instance, rt.current_epoch());
        rt.api->flush(rt.instance, rt.current_epoch());
    }
    const adapter::Runtime::Pending pending = rt.pending();
    services_->bridge.mark_restore(pending.serial, pending.epoch);
    if (const auto o = observe(rt)) services_->bridge.changed(*o);
    // The values come from the loaded preset, not from the observation, since a program kept for
    // later may not have landed yet.
    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) {
        const uint32_t id = id_at(i);
        if (const auto n = normalize(id, load.preset.sound.sound.values[i])) EditController::setParamNormalized(id, *n);
    }
    // Sent last, because it makes the host read the parameter values again.
    if (componentHandler) componentHandler->restartComponent(kParamValuesChanged);
    return true;
}

IPlugView* Controller::createView(FIDString name) {
    if (!name || std::strcmp(name, "editor") != 0) return nullptr;
    // The answer has to arrive through notify() within this call, as services_ is tested right
    // after it.
    if (!services_) sendMessageID(kRequestMessage);
    if (!services_) return nullptr;
    try {
        return new View(this, services_, adapter::editor_api());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace zendri::eq::vst3
