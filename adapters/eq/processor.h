// The EQ plug-in's audio component: buses, set-up, state, and process, which
// turns the host's parameter queues into sorted runtime events. It owns the
// instance's services (with the controller and any view) and registers them
// for its controller to find.
#pragma once

#include <atomic>
#include <memory>

#include "adapters/eq/services.h"
#include "engine/control/control_tables.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::eq::vst3 {

class Processor final : public Steinberg::Vst::AudioEffect, public IHostControl {
public:
    static constexpr uint32_t kMaxEvents = 32768;
    static constexpr uint32_t kInfiniteTail = 0xFFFFFFFFu;

    Processor();
    ~Processor() override;

    // The factory's create function: null when construction fails.
    static Steinberg::FUnknown* create(void* context);

    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return AudioEffect::addRef(); }
    Steinberg::uint32 release() override { return AudioEffect::release(); }

    Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;
    Steinberg::tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                          Steinberg::Vst::SpeakerArrangement* outputs,
                                          Steinberg::int32 numOuts) override;
    Steinberg::tresult canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    Steinberg::tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult setActive(Steinberg::TBool state) override;
    Steinberg::tresult setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::tresult setState(Steinberg::IBStream* state) override;
    Steinberg::tresult getState(Steinberg::IBStream* state) override;
    Steinberg::uint32 getLatencySamples() override { return 0; }
    Steinberg::uint32 getTailSamples() override;

    const ZEQ_Control* hostControl(uint32_t version, uint32_t size) override;

    const std::shared_ptr<Services>& services() const { return services_; }
    int64_t token() const { return token_; }

private:
    Steinberg::tresult render(Steinberg::Vst::ProcessData& data);
    // Whether the restore kept in `restored_` still waits for a block.
    bool restore_pending();

    std::shared_ptr<Services> services_;
    int64_t token_ = 0;
    // A restore made while processing waits for the next block; until then a
    // save answers with the restored bytes (control thread only).
    std::unique_ptr<adapter::Blob> restored_;
    uint64_t restored_serial_ = 0, restored_epoch_ = 0, restored_at_block_ = 0;
    std::atomic<uint64_t> blocks_{0};  // blocks with audio, counted by the audio thread
    ZEQ_Event events_[kMaxEvents];
    uint8_t seen_[ZEQ_PARAMETER_COUNT];
};

}  // namespace zendri::eq::vst3
