// The edit-controller side of a hosted VST3 plug-in: controller set-up, the
// MIDI controller map, event and parameter queueing with ordered sample
// offsets, parameter information and state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/hosting/parameter_moves.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/vst3_instance_objects.h"
#include "engine/hosting/vst3_load_trace.h"

namespace zendri {

using namespace Steinberg;
using namespace Steinberg::Vst;

bool VST3PluginInstance::init_edit_controller(IPluginFactory* factory) {
    if (!component) return false;
    std::lock_guard<std::recursive_mutex> turn(controller_access_);
    if (controller_) return true;
    vst3_trace("controller.init enter");
    void* obj = nullptr;
    if (component->queryInterface(IEditController::iid, &obj) == kResultOk && obj) {
        controller_ = static_cast<IEditController*>(obj);
        controller_is_component = true;
        edit_controller()->setComponentHandler(handler_);
        build_midi_controller_map();
        vst3_trace("controller.init ok (component-is-controller)");
        return true;
    }
    if (!factory) {
        std::fprintf(stderr, "VST3 controller: no factory provided\n");
        return false;
    }
    TUID cid{};
    if (component->getControllerClassId(cid) != kResultOk) return false;
    vst3_trace("controller.createInstance (separate) call");
    obj = nullptr;
    const tresult r = factory->createInstance(cid, IEditController::iid, &obj);
    vst3_trace("controller.createInstance (separate) returned");
    if (r != kResultOk || !obj) return false;
    controller_ = static_cast<IEditController*>(obj);
    controller_is_component = false;
    const ControllerHold c = edit_controller();
    vst3_trace("controller.initialize call");
    c->initialize(shared_host_context()->unknown());
    vst3_trace("controller.initialize returned");
    c->setComponentHandler(handler_);
    auto component_point = query<IConnectionPoint>(component);
    auto controller_point = query<IConnectionPoint>(c.get());
    if (component_point && controller_point) {
        component_point->connect(controller_point.get());
        controller_point->connect(component_point.get());
    }
    resync_controller_from_component();
    build_midi_controller_map();
    return true;
}

void VST3PluginInstance::build_midi_controller_map() {
    midi_map.fill(-1);
    const ControllerHold c = edit_controller();
    if (!c) return;
    auto mapping = query<IMidiMapping>(c.get());
    if (!mapping) return;
    for (int16 ch = 0; ch < 16; ++ch)
        for (int16 n = 0; n < 130; ++n) {
            ParamID id = kNoParamId;
            if (mapping->getMidiControllerAssignment(0, ch, n, id) == kResultOk && id != kNoParamId)
                midi_map[static_cast<std::size_t>(ch * 130 + n)] = static_cast<std::int32_t>(id);
        }
    if (std::getenv("ZENDRI_DEBUG_MIDIMAP")) {
        int mapped = 0, pb_channels = 0;
        for (std::int32_t v : midi_map) mapped += v != -1;
        for (int ch = 0; ch < 16; ++ch) pb_channels += midi_map[static_cast<std::size_t>(ch * 130 + 129)] != -1;
        std::fprintf(stderr, "[midimap] mapped=%d pitchbend_channels=%d (pb ch0=%u ch1=%u)\n", mapped, pb_channels,
                     static_cast<unsigned>(midi_map[129]), static_cast<unsigned>(midi_map[130 + 129]));
    }
}

std::int32_t VST3PluginInstance::ordered_offset(std::int32_t requested) {
    // The list may hold several events at one offset, in the order given:
    // events of one frame share it. Offsets never decrease, so one asked for
    // before the last placed goes to the last's frame.
    std::int32_t at = std::max({requested, last_event_offset, 0});
    if (max_event_offset >= 0) at = std::min(at, max_event_offset);
    last_event_offset = at;
    return at;
}

std::int32_t VST3PluginInstance::event_list_room() const {
    return static_cast<std::int32_t>(events_->events.capacity() - events_->events.size());
}

void VST3PluginInstance::add_event(Event& e) {
    e.busIndex = 0;
    e.ppqPosition = 0.0;
    events_->addEvent(e);
}

void VST3PluginInstance::add_input_point(std::uint32_t id, std::int32_t offset, double value) {
    drain_edit_ring();
    int32 index = 0;
    if (IParamValueQueue* q = input_changes_->addParameterData(id, index)) {
        q->addPoint(offset, value, index);
        note_point_at(offset);
    }
}

void VST3PluginInstance::queue_note_on(std::int16_t channel, std::int16_t pitch, float velocity, std::int32_t offset,
                                       std::int32_t note_id) {
    Event e{};
    e.sampleOffset = ordered_offset(offset);
    e.flags = Event::kIsLive;
    e.type = Event::kNoteOnEvent;
    e.noteOn = NoteOnEvent{channel, pitch, 0.0f, velocity, 0, note_id};
    add_event(e);
}

void VST3PluginInstance::queue_note_off(std::int16_t channel, std::int16_t pitch, float velocity, std::int32_t offset,
                                        std::int32_t note_id) {
    Event e{};
    e.sampleOffset = ordered_offset(offset);
    e.type = Event::kNoteOffEvent;
    e.noteOff = NoteOffEvent{channel, pitch, velocity, note_id, 0.0f};
    add_event(e);
}

void VST3PluginInstance::queue_poly_pressure(std::int16_t channel, std::int16_t pitch, std::uint8_t pressure,
                                             std::int32_t offset) {
    Event e{};
    e.sampleOffset = ordered_offset(offset);
    e.type = Event::kPolyPressureEvent;
    e.polyPressure = PolyPressureEvent{channel, pitch, static_cast<float>(pressure & 0x7F) / 127.0f, -1};
    add_event(e);
}

void VST3PluginInstance::queue_note_expression(std::int32_t note_id, std::uint32_t type_id, double value,
                                               std::int32_t offset) {
    Event e{};
    e.sampleOffset = ordered_offset(offset);
    e.type = Event::kNoteExpressionValueEvent;
    e.noteExpressionValue = NoteExpressionValueEvent{type_id, note_id, std::clamp(value, 0.0, 1.0)};
    add_event(e);
}

void VST3PluginInstance::queue_controller(std::int16_t channel, int number, double mapped_value,
                                          const LegacyMIDICCOutEvent& legacy, std::int32_t offset) {
    const int index = channel * 130 + number;
    const std::int32_t id =
        index >= 0 && index < static_cast<int>(midi_map.size()) ? midi_map[static_cast<std::size_t>(index)] : -1;
    const std::int32_t at = ordered_offset(offset);
    if (id != -1) {
        add_input_point(static_cast<std::uint32_t>(id), at, mapped_value);
        return;
    }
    Event e{};
    e.sampleOffset = at;
    e.type = Event::kLegacyMIDICCOutEvent;
    e.midiCCOut = legacy;
    add_event(e);
}

void VST3PluginInstance::queue_cc(std::int16_t channel, std::uint8_t number, std::uint8_t value, std::int32_t offset) {
    queue_controller(channel, number, static_cast<double>(value & 0x7F) / 127.0,
                     LegacyMIDICCOutEvent{number, static_cast<int8>(channel), static_cast<int8>(value), 0}, offset);
}

void VST3PluginInstance::queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb,
                                          std::int32_t offset) {
    const int bend = ((msb << 7) & 0x3FFF) | (lsb & 0x7F);
    queue_controller(channel, kPitchBend, static_cast<double>(bend) / 16383.0,
                     LegacyMIDICCOutEvent{kPitchBend, static_cast<int8>(channel), static_cast<int8>(lsb & 0x7F),
                                          static_cast<int8>(msb & 0x7F)},
                     offset);
}

void VST3PluginInstance::queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset) {
    queue_controller(channel, kAfterTouch, static_cast<double>(value & 0x7F) / 127.0,
                     LegacyMIDICCOutEvent{kAfterTouch, static_cast<int8>(channel), static_cast<int8>(value & 0x7F), 0},
                     offset);
}

bool VST3PluginInstance::supports_note_expression() {
    const ControllerHold c = edit_controller();
    if (!c) return false;
    if (note_expression_probe == 255) {
        auto ne = query<INoteExpressionController>(c.get());
        note_expression_probe = ne && ne->getNoteExpressionCount(0, 0) > 0 ? 1 : 0;
    }
    return note_expression_probe == 1;
}

std::int32_t VST3PluginInstance::get_parameter_count() {
    const ControllerHold c = edit_controller();
    return c ? c->getParameterCount() : 0;
}

bool VST3PluginInstance::get_parameter_info(std::int32_t index, ParameterInfoResult& out) {
    const ControllerHold c = edit_controller();
    if (!c) return false;
    deliver_controller_changes();
    ParameterInfo info{};
    if (c->getParameterInfo(index, info) != kResultOk) return false;
    out.id = info.id;
    out.title = string128_to_string(info.title);
    out.short_title = string128_to_string(info.shortTitle);
    out.units = string128_to_string(info.units);
    out.step_count = info.stepCount;
    out.default_normalized_value = info.defaultNormalizedValue;
    out.flags = info.flags;
    const double v = c->getParamNormalized(info.id);
    out.min = c->normalizedParamToPlain(info.id, 0.0);
    out.max = c->normalizedParamToPlain(info.id, 1.0);
    out.plain_value = c->normalizedParamToPlain(info.id, v);
    out.display_string = display_for_normalized(info.id, v);
    return true;
}

std::string VST3PluginInstance::display_for_normalized(std::uint32_t id, double value) {
    const ControllerHold c = edit_controller();
    if (!c) return {};
    String128 text{};
    if (c->getParamStringByValue(id, std::clamp(value, 0.0, 1.0), text) != kResultOk) return {};
    return string128_to_string(text);
}

bool VST3PluginInstance::normalized_for_display(std::uint32_t id, const std::string& text, double& value) {
    const ControllerHold c = edit_controller();
    if (!c) return false;
    std::u16string wide;
    for (unsigned char c : text) wide.push_back(static_cast<char16_t>(c));
    ParamValue v = 0.0;
    if (c->getParamValueByString(id, wide.data(), v) != kResultOk) return false;
    value = v;
    return true;
}

double VST3PluginInstance::normalized_to_plain(std::uint32_t id, double value) {
    const ControllerHold c = edit_controller();
    return c ? c->normalizedParamToPlain(id, std::clamp(value, 0.0, 1.0)) : 0.0;
}

double VST3PluginInstance::plain_to_normalized(std::uint32_t id, double plain) {
    const ControllerHold c = edit_controller();
    return c ? c->plainParamToNormalized(id, plain) : 0.0;
}

double VST3PluginInstance::get_param_normalized(std::uint32_t id) {
    const ControllerHold c = edit_controller();
    deliver_controller_changes();
    return c ? c->getParamNormalized(id) : 0.0;
}

bool VST3PluginInstance::set_param_normalized(std::uint32_t id, double value, bool in_block, std::int32_t offset) {
    if (!has_edit_controller()) return false;
    // Normalized values live in [0, 1]: the controller clamps what it is
    // given, so the processor must get the same value, or the two part (and
    // a plug-in that trusts its range computes from a value it never listed).
    value = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    if (in_block) {
        // Controllers allocate and lock as they take a value: it reaches them
        // from the control side's pump, never from here. A value that either
        // side cannot take (an id the controller does not list, one past a
        // search bound, no queue left) is refused whole, counted: given to
        // one side alone it would part the two, and an unlisted id would
        // take a queue a listed parameter's value needs in this block.
        // Control-side edits waiting in the ring are older than this change:
        // they take their places first (at the block's latest point, never
        // ahead of one), so this one is the value kept.
        drain_edit_ring();
        int32 index = 0;
        IParamValueQueue* q = controller_changes_.holds(id) ? input_changes_->addParameterData(id, index) : nullptr;
        if (!q) {
            controller_misses_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        q->addPoint(std::max(offset, 0), value, index);
        note_point_at(std::max(offset, 0));
        block_values_unprocessed_.store(true, std::memory_order_relaxed);
        controller_changes_.set(id, value);
        return true;
    }
    const ControllerHold c = edit_controller();
    // An id the controller does not list would take a queue in the block a
    // listed parameter's edit needs: refused before it is queued, counted.
    if (listed_ids_reserved_ && !controller_changes_.holds(id)) {
        controller_misses_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Queued for the processor first: an edit the full ring refuses never
    // reaches the controller either, so the two sides never part.
    if (!handle_edit(id, value)) return false;
    // Values changed in blocks before this edit go first, so this one stays.
    deliver_controller_changes();
    return c->setParamNormalized(id, value) == kResultOk;
}

std::size_t VST3PluginInstance::deliver_controller_changes() {
    const ControllerHold c = edit_controller();
    if (!c) return 0;
    std::size_t delivered = 0;
    if (controller_changes_.pending())
        delivered =
            controller_changes_.drain([&c](std::uint32_t id, double value) { c->setParamNormalized(id, value); });
    return delivered;
}

void VST3PluginInstance::resync_controller_from_component() {
    const ControllerHold c = edit_controller();
    const std::vector<std::uint8_t> state = get_component_state();
    if (state.empty() || !c) return;
    IPtr<MemoryStream> stream(new MemoryStream(), false);
    int32 written = 0;
    stream->write(const_cast<std::uint8_t*>(state.data()), static_cast<int32>(state.size()), &written);
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    c->setComponentState(stream.get());
}

bool VST3PluginInstance::handle_edit(std::uint32_t id, double value) {
    std::lock_guard<std::mutex> lock(edit_mutex);
    const std::uint64_t w = edit_write.load(std::memory_order_relaxed);
    const std::uint64_t next = (w + 1) % kEditRingSize;
    if (next == edit_read.load(std::memory_order_acquire)) {
        controller_misses_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    edit_ring[w] = Edit{id, value};
    edit_write.store(next, std::memory_order_release);
    return true;
}

void VST3PluginInstance::begin_editor_edit_(std::uint32_t id) {
    gesture_param.store(static_cast<std::int32_t>(id), std::memory_order_relaxed);
    gesture_begins.fetch_add(1, std::memory_order_relaxed);
}

bool VST3PluginInstance::perform_editor_edit_(std::uint32_t id, double value) {
    if (!std::isfinite(value)) return false;
    gesture_performs.fetch_add(1, std::memory_order_relaxed);
    const double edit = std::clamp(value, 0.0, 1.0);
    if (!handle_edit(id, edit)) return false;
    // The editor's value is the parameter's now, over one the host handed
    // that no block has taken yet: a put-back of what stands must keep it.
    if (editor_edits_to) editor_edits_to->handed(id, edit);
    return true;
}

void VST3PluginInstance::end_editor_edit_(std::uint32_t id) {
    std::int32_t expected = static_cast<std::int32_t>(id);
    gesture_param.compare_exchange_strong(expected, -1);
    gesture_ends.fetch_add(1, std::memory_order_relaxed);
}

bool VST3PluginInstance::has_editor() {
    const ControllerHold c = edit_controller();
    if (!c) return false;
    if (editor_probe == 255) {
        IPlugView* view = c->createView("editor");
        editor_probe = view ? 1 : 0;
        if (view) view->release();
    }
    return editor_probe == 1;
}

IPlugView* VST3PluginInstance::create_view() {
    const ControllerHold c = edit_controller();
    if (!c) return nullptr;
    IPlugView* view = c->createView("editor");
    editor_probe = view ? 1 : 0;
    return view;
}

namespace {
// The state `object` (component or controller) writes into a fresh stream,
// which holds at most the engine's limit. A plug-in that went past it fails
// the save even if it ignored the refused write and answered success: the
// bytes it kept are not its state.
template <class T>
bool save_state_of(T* object, std::vector<std::uint8_t>& out, std::uint64_t& refused_bytes) {
    out.clear();
    refused_bytes = 0;
    if (!object) return false;
    IPtr<MemoryStream> stream(new MemoryStream(), false);
    stream->limit_size(static_cast<std::int64_t>(plugin_limits::kMaxStateBytes));
    const tresult result = object->getState(stream.get());
    if (stream->refused_size() > 0) {
        refused_bytes = static_cast<std::uint64_t>(stream->refused_size());
        return false;
    }
    if (result != kResultOk) return false;
    out = stream->take_bytes();
    return true;
}
}  // namespace

bool VST3PluginInstance::save_component_state(std::vector<std::uint8_t>& out) {
    return save_state_of(component, out, state_refused_bytes);
}

std::vector<std::uint8_t> VST3PluginInstance::get_component_state() {
    std::vector<std::uint8_t> out;
    save_component_state(out);
    return out;
}

bool VST3PluginInstance::set_component_state(const std::vector<std::uint8_t>& bytes) {
    if (!component || bytes.empty()) return false;
    // What blocks changed before the state is older than it, in the
    // controller as in the processor.
    deliver_controller_changes();
    IPtr<MemoryStream> stream(new MemoryStream(bytes), false);
    if (component->setState(stream.get()) != kResultOk) return false;
    // Edits the host or the editor made before the state wait for the next
    // block; the state overrides them in the controller below, so they must
    // not override it in the processor after it.
    {
        std::lock_guard<std::mutex> lock(edit_mutex);
        edit_skip_to.store(edit_write.load(std::memory_order_relaxed), std::memory_order_release);
    }
    // Values waiting for the next block (kept by a flush, or placed by a
    // control-side pass of queued commands) are older than the state.
    drop_kept_flush();
    if (const ControllerHold c = edit_controller()) {
        IPtr<MemoryStream> copy(new MemoryStream(bytes), false);
        c->setComponentState(copy.get());
    }
    return true;
}

bool VST3PluginInstance::save_controller_state(std::vector<std::uint8_t>& out) {
    const ControllerHold c = edit_controller();
    return save_state_of(c.get(), out, state_refused_bytes);
}

std::vector<std::uint8_t> VST3PluginInstance::get_controller_state() {
    std::vector<std::uint8_t> out;
    save_controller_state(out);
    return out;
}

bool VST3PluginInstance::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    const ControllerHold c = edit_controller();
    if (!c || bytes.empty()) return false;
    deliver_controller_changes();
    IPtr<MemoryStream> stream(new MemoryStream(bytes), false);
    return c->setState(stream.get()) == kResultOk;
}

}  // namespace zendri
