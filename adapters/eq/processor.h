// The EQ plug-in's audio component: buses, set-up, state, and process, which
// turns the host's parameter queues into sorted runtime events. It owns the
// instance's services (with the controller and any view) and registers them
// for its controller to find.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "adapters/eq/services.h"
#include "engine/control/control_tables.h"
#include "eq/runtime/parameters.h"
#include "platform/plugin_io/host_state.h"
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
    friend struct ProcessorTestSeam;  // tests: the hold's retry thread kept still

    // The runtime as the host-state hold sees it: a state restore that may be
    // queued for the audio side, and what became of it.
    class Restorer final : public plugin_io::HostStateTarget {
    public:
        explicit Restorer(adapter::Runtime& runtime) : rt_(runtime) {}
        Progress progress() override;
        bool make_way() override { return true; }
        Sent send(std::span<const uint8_t> bytes, int& failure) override;
        plugin_io::HostStateOrder::Mark queued_at() override { return {epoch, serial}; }
        uint64_t epoch = 0, serial = 0;  // of the restore last queued

    private:
        adapter::Runtime& rt_;
    };

    Steinberg::tresult render(Steinberg::Vst::ProcessData& data);
    // The block's answer; a block refused as busy, or one whose automation
    // waits behind a held host state, keeps its events for the next.
    Steinberg::tresult handed(ZEQ_Status status, uint32_t count,
                              const plugin_io::AutomationBehindHostState::Verdict& order);
    // The first `count` events become the next block's first, at frame 0 and
    // in their order; `latest` keeps one per parameter, its last.
    void carry(uint32_t count, bool latest);
    // A host save or deactivation, or a change passing the runtime's gate
    // (any thread but the audio side's), while audio does not run: the
    // values a busy block carried go in first, as a block of no frames would
    // put them in, since no block may come before the runtime stores or
    // loses its state or takes the newer change. False while a block holds the turn or the runtime is
    // busy: the caller refuses rather than store the older sound or let the
    // older values land later. Values waiting behind a held host state stay
    // with it; `later` (room for each parameter made) gets the flushed
    // values among them (flushed_waiting).
    // Takes the carried values' turn (false while another holds it) and
    // judges them against the host states given since; the caller gives the
    // turn back.
    bool take_carried(plugin_io::AutomationBehindHostState::Verdict& order) noexcept;
    bool put_carried(std::vector<Value>* later = nullptr) noexcept;
    // A change passing the runtime's gate: what a busy block carried goes in
    // first where it can (put_carried). What must still wait for a block
    // (audio runs, or a held host state keeps it back) is older than the
    // change: it is kept still, the turn held (`kept`), until the runtime
    // judged the change, and settle_carried then drops the values of the
    // parameters an accepted change moves (every one with `whole`). False
    // while a block holds the turn with values still carried, or while a
    // carried value of a band the change moves but does not name waits:
    // the change would be judged without it.
    bool yield_carried(std::span<const ZEQ_Value> moved, bool whole, bool& kept) noexcept;
    void settle_carried(std::span<const ZEQ_Value> moved, bool whole, bool accepted) noexcept;
    // The values the host flushed (a block of no frames writes the stored
    // sound) that still wait, behind a held host state or for the block
    // after a busy one, each parameter's last: a save holds them on top of
    // the state it stores, as they land on it, rather than answer the state
    // without values the host counts as taken. Puts them in first where it
    // can (put_carried). False while they cannot be told (a block holds the
    // turn) or put in (the runtime busy while audio does not run).
    bool flushed_waiting(std::vector<Value>& later);
    // The carried flush values, each parameter's last, in their order. Turn held.
    void carried_flushes(std::vector<Value>& later) const noexcept;
    // The holder of the turn puts the changes of the blocks that came while
    // the main thread held it, up to `late` (`late_count_`), behind the
    // carried ones.
    void take_late(uint32_t late) noexcept;
    // The main thread's take of both lists, in their order.
    void take_kept() noexcept;
    // A host state accepted since the last look replaces the carried values
    // given before it; those given under it (or a later one) stay.
    void drop_given_before(uint64_t state) noexcept;
    // The mark of the host states a value was given under (see `carried_`)
    // set on the first `count` events, or taken off before the runtime
    // sees them.
    void mark(uint32_t count, uint64_t state) noexcept;
    static void unmark(ZEQ_Event* list, uint32_t count) noexcept;
    // Whether a block left anything for the turn's holder to take.
    bool blocks_kept() const noexcept;
    // Puts `n` values behind the carried ones, keeping only what can still
    // matter (each parameter's last base value and last value) if they
    // would not fit.
    void append_carried(const ZEQ_Event* from, uint32_t n) noexcept;
    void report_restore();

    std::shared_ptr<Services> services_;
    std::unique_ptr<Restorer> restorer_;
    std::unique_ptr<plugin_io::HostStateHold> host_state_;  // reset first: its thread calls the restorer
    int64_t token_ = 0;
    ZEQ_Event events_[kMaxEvents];
    // The first events_ of the next block: what a block the runtime refused
    // as busy carried, or the automation waiting behind a held host state,
    // at frame 0 and in their order. Each carries in `gesture` (host
    // automation has none of its own) the count of host states accepted
    // when the host gave it, as do those in `late_` and `spill_`: a block
    // without the turn cannot judge them against the states, and its holder
    // later drops only those older than the newest state.
    // Owned by the holder of `turn_`: the audio side for each block, or the
    // main thread while it puts them in.
    uint32_t carried_ = 0;
    // Who holds `carried_`, `events_` and `automation_`; neither side waits
    // for the other. A block meeting the main thread's turn keeps its
    // changes in `late_` (the audio side's alone), for the next block.
    std::atomic<bool> turn_{false};
    std::atomic<bool> carrying_{false};  // carried_ != 0 when the turn was last given back
    // The blocks without the turn write `late_` from `late_count_` on and
    // then publish the count; the holder of the turn takes those before it
    // (up to `late_taken_`), and a block holding it starts them again.
    ZEQ_Event late_[kMaxEvents];
    std::atomic<uint32_t> late_count_{0};
    uint32_t late_taken_ = 0;
    // Where blocks without the turn keep their changes once `late_` is full
    // (the turn's holder may be reading it, so it is never rewritten while
    // held). Once it holds anything, later blocks without the turn write
    // here too, so it is always newer than all of `late_`. Blocks append
    // and publish the count as with `late_`; the holder of the turn takes
    // from `spill_taken_` on, right behind `late_`, and a block holding it
    // starts both again. The one rewrite of what a holder may be reading (a
    // block making room in a full spill) and the main thread's take exclude
    // each other (`spill_reading_`, `spill_rewriting_`): the main thread
    // waits out a rewrite; a block never waits, it gives the room up.
    ZEQ_Event spill_[kMaxEvents];
    std::atomic<uint32_t> spill_count_{0};
    std::atomic<uint32_t> spill_taken_{0};
    std::atomic<bool> spill_reading_{false};
    std::atomic<bool> spill_rewriting_{false};
    plugin_io::AutomationBehindHostState automation_;  // the audio thread's
    // Bumped by every process call: a save waits for the next block while
    // they come (plugin_io::BlockWatch).
    std::atomic<uint32_t> blocks_{0};
    uint8_t seen_[ZEQ_PARAMETER_COUNT];
};

}  // namespace zendri::eq::vst3
