// The host-side objects a VST3 instance passes into each process call and
// the component handler the plug-in calls back. They belong to the instance:
// reference counting is a no-op, and all storage is reserved at activation so
// the audio thread only appends into it.
#pragma once

#include <vector>

#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri {

class VST3PluginInstance::SimpleEventList final : public Steinberg::Vst::IEventList {
public:
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }
    Steinberg::int32 getEventCount() override { return static_cast<Steinberg::int32>(events.size()); }
    Steinberg::tresult getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
    Steinberg::tresult addEvent(Steinberg::Vst::Event& e) override;

    std::vector<Steinberg::Vst::Event> events;
    std::atomic<std::uint64_t> dropped_events{0};
};

class VST3PluginInstance::SimpleParamValueQueue final : public Steinberg::Vst::IParamValueQueue {
public:
    static constexpr int kPoints = 16;
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }
    Steinberg::Vst::ParamID getParameterId() override { return id; }
    Steinberg::int32 getPointCount() override { return count; }
    Steinberg::tresult getPoint(Steinberg::int32 index, Steinberg::int32& offset,
                                Steinberg::Vst::ParamValue& value) override;
    Steinberg::tresult addPoint(Steinberg::int32 offset, Steinberg::Vst::ParamValue value,
                                Steinberg::int32& index) override;

    std::uint32_t id = 0;
    struct Point {
        std::int32_t offset = 0;
        double value = 0.0;
    };
    Point points[kPoints]{};
    std::int32_t count = 0;
};

class VST3PluginInstance::SimpleParameterChanges final : public Steinberg::Vst::IParameterChanges {
public:
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }
    Steinberg::int32 getParameterCount() override { return used; }
    Steinberg::Vst::IParamValueQueue* getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* addParameterData(const Steinberg::Vst::ParamID& id,
                                                       Steinberg::int32& index) override;
    // Control thread: room for `capacity` parameters, none used.
    void resize(std::size_t capacity);
    // Forgets the used queues (the thread that fills them; no allocation).
    void clear();
    // Each used queue down to its last value at offset 0: what a call
    // without samples took, kept for the next block, where everything of
    // that block is newer than it (the thread that fills them).
    void keep_last_values_at_start();

    std::vector<SimpleParamValueQueue> queues;
    std::int32_t used = 0;
    // Ids refused (no free queue, or past the search bound) and the slots the
    // last search passed, both for the thread that fills the list.
    std::atomic<std::uint64_t> refused{0};
    std::size_t last_probes = 0;

private:
    // A queue found by its id in a few steps, however many parameters a
    // block moves: queue index + 1 by hash slot (0 free), and each used
    // queue's slot so `clear` empties only what was used.
    std::vector<std::int32_t> lookup_;
    std::vector<std::uint32_t> slot_of_;
    std::size_t mask_ = 0;
};

class VST3PluginInstance::BasicComponentHandler final : public Steinberg::Vst::IComponentHandler {
public:
    explicit BasicComponentHandler(VST3PluginInstance* owner) : instance(owner) {}
    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }
    Steinberg::tresult beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult restartComponent(Steinberg::int32 flags) override;

    VST3PluginInstance* instance;
};

}  // namespace zendri
