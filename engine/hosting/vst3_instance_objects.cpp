/*
 * Implements the event list, parameter queues and component handler that a VST3 instance shares
 * with its plug-in. Parameter changes go through addParameterData, which finds or claims a queue
 * by id, then through addPoint on that queue; getParameterData and getPoint read them back by
 * index. Room is set beforehand: a full list refuses and counts what it turned away, while a full
 * queue drops a point. The component handler forwards edits to its instance and turns restart
 * flags into atomic marks on it.
 */
#include "engine/hosting/vst3_instance_objects.h"

#include <cmath>

#include "engine/hosting/plugin_limits.h"

namespace zendri {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {
template <class I, class Self>
tresult answer_own(Self* self, const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, I::iid) || uid_equal(iid, FUnknown::iid)) {
        *obj = static_cast<I*>(self);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}
}  // namespace

tresult VST3PluginInstance::SimpleEventList::queryInterface(const TUID iid, void** obj) {
    return answer_own<IEventList>(this, iid, obj);
}

tresult VST3PluginInstance::SimpleEventList::getEvent(int32 index, Event& e) {
    if (index < 0 || static_cast<std::size_t>(index) >= events.size()) return kInvalidArgument;
    e = events[static_cast<std::size_t>(index)];
    return kResultOk;
}

tresult VST3PluginInstance::SimpleEventList::addEvent(Event& e) {
    // Capacity must be reserved before the first event: an empty vector with none refuses even
    // that one.
    if (events.size() >= events.capacity()) {  // growing would allocate on the audio thread
        dropped_events.fetch_add(1, std::memory_order_relaxed);
        return kOutOfMemory;
    }
    events.push_back(e);
    return kResultOk;
}

tresult VST3PluginInstance::SimpleParamValueQueue::queryInterface(const TUID iid, void** obj) {
    return answer_own<IParamValueQueue>(this, iid, obj);
}

tresult VST3PluginInstance::SimpleParamValueQueue::getPoint(int32 index, int32& offset, ParamValue& value) {
    if (index < 0 || index >= count) return kResultFalse;
    offset = points[index].offset;
    value = points[index].value;
    return kResultOk;
}

// Points stay in ascending offset order, as plug-ins may require: points are
// placed as they come, not by offset (a block's own points may come in any
// order). A point at an offset already held replaces its value; a full queue
// gives up its last point.
tresult VST3PluginInstance::SimpleParamValueQueue::addPoint(int32 offset, ParamValue value, int32& index) {
    int32 at = 0;
    while (at < count && points[at].offset < offset) ++at;
    if (at < count && points[at].offset == offset) {
        points[at].value = value;
        index = at;
        return kResultOk;
    }
    // With 16 points at 0, 10, ... 150, offset 75 gets place 8 and the point at 150 falls off;
    // offset 200 gets place 16, which is past the array, so it takes 15 and replaces 150.
    if (at == kPoints) at = kPoints - 1;
    if (count == kPoints) --count;
    // Runs from the top down so no point is overwritten before it has moved.
    for (int32 i = count; i > at; --i) points[i] = points[i - 1];
    points[at] = {offset, value};
    ++count;
    index = at;
    return kResultOk;
}

tresult VST3PluginInstance::SimpleParameterChanges::queryInterface(const TUID iid, void** obj) {
    return answer_own<IParameterChanges>(this, iid, obj);
}

IParamValueQueue* VST3PluginInstance::SimpleParameterChanges::getParameterData(int32 index) {
    if (index < 0 || index >= used) return nullptr;
    return &queues[static_cast<std::size_t>(index)];
}

IParamValueQueue* VST3PluginInstance::SimpleParameterChanges::addParameterData(const ParamID& id, int32& index) {
    index = 0;
    // Without a table (capacity 0) there is no slot to read, so this must come before the search.
    if (lookup_.empty()) return nullptr;
    std::size_t slot = static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    last_probes = 0;
    // Linear probing: an id sits at its home slot or in the unbroken run after it, so the first
    // free slot proves it absent and is where it goes.
    for (std::int32_t held; (held = lookup_[slot]) != 0; slot = (slot + 1) & mask_) {
        if (queues[static_cast<std::size_t>(held - 1)].id == id) {
            index = held - 1;
            return &queues[static_cast<std::size_t>(index)];
        }
        if (++last_probes == plugin_limits::limit_of(plugin_limits::Kind::HandOverProbe)) {
            // Ids crowded onto one home slot: refused rather than searched
            // for as long as the block has changes.
            refused.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
    }
    // Checked only after the search, so an id that already has a queue is still found when all
    // queues are taken.
    if (static_cast<std::size_t>(used) >= queues.size()) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    SimpleParamValueQueue& q = queues[static_cast<std::size_t>(used)];
    q.id = id;
    // `clear` leaves old points and counts behind; a reused queue starts empty only through this.
    q.count = 0;
    slot_of_[static_cast<std::size_t>(used)] = static_cast<std::uint32_t>(slot);
    index = used++;
    lookup_[slot] = index + 1;
    return &q;
}

void VST3PluginInstance::SimpleParameterChanges::resize(std::size_t capacity) {
    queues.assign(capacity, SimpleParamValueQueue{});
    slot_of_.assign(capacity, 0);
    // At most half full, so a search ends within a few slots.
    std::size_t slots = 1;
    while (slots < 2 * capacity) slots <<= 1;
    // The slot count is a power of two so that `mask_` can wrap the index: capacity 3 gives 8
    // slots and mask 7.
    lookup_.assign(capacity ? slots : 0, 0);
    mask_ = capacity ? slots - 1 : 0;
    used = 0;
}

void VST3PluginInstance::SimpleParameterChanges::clear() {
    for (std::int32_t i = 0; i < used; ++i) lookup_[slot_of_[static_cast<std::size_t>(i)]] = 0;
    used = 0;
}

void VST3PluginInstance::SimpleParameterChanges::keep_last_values_at_start() {
    for (std::int32_t i = 0; i < used; ++i) {
        SimpleParamValueQueue& q = queues[static_cast<std::size_t>(i)];
        // An empty queue has no last value; count - 1 would index before the array.
        if (q.count == 0) continue;
        q.points[0] = {0, q.points[q.count - 1].value};
        q.count = 1;
    }
}

tresult VST3PluginInstance::BasicComponentHandler::queryInterface(const TUID iid, void** obj) {
    // The side-chain interface is a separate object, handed out only if the link's offer succeeds.
    if (obj && instance && uid_equal(iid, zendri_sidechain::IZendriSidechainHost::iid)) {
        if (instance->sidechain_link.offer()) {
            *obj = &instance->sidechain_face;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    return answer_own<IComponentHandler>(this, iid, obj);
}

tresult VST3PluginInstance::SidechainFace::queryInterface(const TUID iid, void** obj) {
    return answer_own<zendri_sidechain::IZendriSidechainHost>(this, iid, obj);
}

tresult VST3PluginInstance::BasicComponentHandler::beginEdit(ParamID id) {
    if (instance) instance->begin_editor_edit_(id);
    return kResultOk;
}

tresult VST3PluginInstance::BasicComponentHandler::performEdit(ParamID id, ParamValue value) {
    if (!instance) return kResultFalse;
    return instance->perform_editor_edit_(id, value) ? kResultOk : kResultFalse;
}

tresult VST3PluginInstance::BasicComponentHandler::endEdit(ParamID id) {
    if (instance) instance->end_editor_edit_(id);
    return kResultOk;
}

tresult VST3PluginInstance::BasicComponentHandler::restartComponent(int32 flags) {
    if (!instance) return kResultOk;
    // The flags are bits, so one call can set several marks.
    if (flags & kLatencyChanged) instance->latency_changed.store(1, std::memory_order_release);
    if (flags & kIoChanged) instance->io_changed.store(1, std::memory_order_release);
    if (flags & kParamValuesChanged) instance->param_values_changed.store(1, std::memory_order_release);
    if (flags & kParamTitlesChanged) instance->param_titles_changed.store(1, std::memory_order_release);
    return kResultOk;
}

}  // namespace zendri
