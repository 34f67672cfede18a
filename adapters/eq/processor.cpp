#include "adapters/eq/processor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "adapters/eq/ids.h"
#include "eq/runtime/parameters.h"
#include "eq/runtime/state.h"
#include "platform/plugin_io/block_watch.h"

namespace zendri::eq::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr int32 kMaxQueues = int32(ZEQ_PARAMETER_COUNT) + 1;  // the parameters and the preset list

bool mono_or_stereo(SpeakerArrangement a) { return a == SpeakerArr::kMono || a == SpeakerArr::kStereo; }
uint32_t channels_of(SpeakerArrangement a) { return a == SpeakerArr::kMono ? 1 : 2; }

uint32_t sample_bits(int32 symbolic) {
    return symbolic == kSample32 ? 32 : symbolic == kSample64 ? 64 : 0;
}

// A block that was refused or failed still leaves defined outputs: the dry
// input where the main input has the channel, silence elsewhere, never what
// the buffers held before.
template <typename T>
void write_dry(ProcessData& data, T** (*buffers)(AudioBusBuffers&)) {
    const size_t frames = size_t(data.numSamples);
    for (int32 b = 0; b < data.numOutputs; ++b) {
        AudioBusBuffers& out = data.outputs[b];
        T** outs = buffers(out);
        if (!outs) continue;
        uint64 silent = 0;
        for (int32 c = 0; c < out.numChannels; ++c) {
            if (!outs[c]) continue;
            T* const* ins = b == 0 && data.numInputs > 0 && data.inputs ? buffers(data.inputs[0]) : nullptr;
            const T* in = ins && c < data.inputs[0].numChannels ? ins[c] : nullptr;
            if (in) {
                std::memmove(outs[c], in, frames * sizeof(T));
            } else {
                std::memset(outs[c], 0, frames * sizeof(T));
                if (c < 64) silent |= uint64(1) << c;
            }
        }
        out.silenceFlags = silent;
    }
}

// A change as a block that could not take it carries it into the next: at
// frame 0, a ramp as the value it was heading for. False for a ramp whose
// target does not read.
bool as_carried(ZEQ_Event& e) {
    if (e.kind == 1) {
        const auto target = denormalize(e.id, e.value);
        if (!target) return false;
        e.kind = 0;
        e.value = *target;
        e.start = 0;
        e.frames = 0;
    }
    e.frame = 0;
    return true;
}

// Carried values all land together at frame 0, judged as one step, so of a
// parameter's run only two can matter: its last value that writes the base
// and its last value after that. Keeps those in their order and drops the
// rest, which bounds a list of carried values by the parameter count
// however many blocks fed it.
void compact_carried(ZEQ_Event* list, uint32_t& n) noexcept {
    constexpr uint32_t kNone = UINT32_MAX;
    uint32_t last[kParameterCount], last_base[kParameterCount];
    std::fill(std::begin(last), std::end(last), kNone);
    std::fill(std::begin(last_base), std::end(last_base), kNone);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = index_of(list[i].id);
        if (index >= kParameterCount) continue;
        last[index] = i;
        if (list[i].flags & 1u) last_base[index] = i;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = index_of(list[i].id);
        if (index < kParameterCount && last[index] != i && last_base[index] != i) continue;
        list[kept++] = list[i];
    }
    n = kept;
}

void write_dry(ProcessData& data) {
    if (data.numSamples <= 0 || data.numOutputs <= 0 || !data.outputs) return;
    if (data.symbolicSampleSize == kSample32)
        write_dry<float>(data, [](AudioBusBuffers& b) { return b.channelBuffers32; });
    else if (data.symbolicSampleSize == kSample64)
        write_dry<double>(data, [](AudioBusBuffers& b) { return b.channelBuffers64; });
}

const void* channel(AudioBusBuffers& bus, uint32_t bits, uint32_t c) {
    if (bits == 32) return bus.channelBuffers32 ? bus.channelBuffers32[c] : nullptr;
    return bus.channelBuffers64 ? bus.channelBuffers64[c] : nullptr;
}

}  // namespace

Processor::Processor() {
    setControllerClass(kControllerId);
    services_ = std::make_shared<Services>();
    restorer_ = std::make_unique<Restorer>(services_->runtime);
    host_state_ = std::make_unique<plugin_io::HostStateHold>(*restorer_);
    services_->runtime.follow_host_states(
        [this] { return host_state_->settle() == plugin_io::HostStateHold::kHeld; },
        [this](const adapter::Runtime::DeviceEdit& edit) {
            return host_state_->edit_held([&](std::vector<uint8_t>& held) {
                state::Device device;
                state::Bytes edited;
                if (state::decode(held, device) != 0 || !edit(device) || state::encode(device, edited) != 0)
                    return false;
                held = std::move(edited);
                return true;
            });
        },
        [this](std::vector<uint8_t> bytes) { return host_state_->accept(std::move(bytes)); },
        adapter::Runtime::CarriedIn{
            [this](std::span<const ZEQ_Value> moved, bool whole, bool& kept) {
                return yield_carried(moved, whole, kept);
            },
            [this](std::span<const ZEQ_Value> moved, bool whole, bool accepted) {
                settle_carried(moved, whole, accepted);
            }});
    token_ = register_service(services_);
    std::memset(events_, 0, sizeof events_);
    std::memset(seen_, 0, sizeof seen_);
}

Processor::~Processor() {
    services_->runtime.follow_host_states(nullptr);  // the controller may keep the services
    host_state_.reset();
    unregister_service(token_);
    services_.reset();
}

FUnknown* Processor::create(void*) {
    try {
        return static_cast<IAudioProcessor*>(new Processor());
    } catch (...) {
        return nullptr;
    }
}

tresult Processor::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (uid_equal(iid, IHostControl::iid)) {
        addRef();
        *obj = static_cast<IHostControl*>(this);
        return kResultOk;
    }
    return AudioEffect::queryInterface(iid, obj);
}

const ZEQ_Control* Processor::hostControl(uint32_t version, uint32_t size) {
    if (version != 1 || size > sizeof(ZEQ_Control)) return nullptr;
    return services_->control.table();
}

tresult Processor::initialize(FUnknown* context) {
    const tresult r = AudioEffect::initialize(context);
    if (r != kResultOk) return r;
    addAudioInput(u"Input", SpeakerArr::kStereo);
    addAudioInput(u"Sidechain", SpeakerArr::kStereo, kAux, 0);
    addAudioOutput(u"Output", SpeakerArr::kStereo);
    return kResultOk;
}

tresult Processor::notify(IMessage* message) {
    if (!message || !message->getMessageID()) return kInvalidArgument;
    if (std::strcmp(message->getMessageID(), kRequestMessage) != 0) return AudioEffect::notify(message);
    IPtr<IMessage> reply(allocateMessage(), false);
    if (!reply) return kOutOfMemory;
    reply->setMessageID(kReplyMessage);
    if (IAttributeList* attributes = reply->getAttributes()) attributes->setInt(kTokenAttribute, token_);
    return sendMessage(reply.get());
}

tresult Processor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                      int32 numOuts) {
    adapter::Runtime& rt = services_->runtime;
    if (numOuts != 1 || numIns < 1 || numIns > 2 || !inputs || !outputs || rt.active.load()) return kResultFalse;
    if (!mono_or_stereo(inputs[0]) || outputs[0] != inputs[0]) return kResultFalse;
    if (numIns == 2 && !mono_or_stereo(inputs[1])) return kResultFalse;
    ZEQ_Config config = rt.config;
    config.input_channels = config.output_channels = channels_of(inputs[0]);
    config.sidechain_channels = numIns == 2 ? channels_of(inputs[1]) : 0;
    if (rt.api->prepare(rt.instance, &config) != ZEQ_STATUS_APPLIED) return kResultFalse;
    rt.config = config;
    rt.refresh();
    getAudioInput(0)->setArrangement(inputs[0]);
    getAudioOutput(0)->setArrangement(inputs[0]);
    if (AudioBus* sidechain = getAudioInput(1))
        sidechain->setArrangement(numIns == 2 ? inputs[1] : SpeakerArr::kStereo);
    return kResultOk;
}

tresult Processor::canProcessSampleSize(int32 symbolicSampleSize) {
    return sample_bits(symbolicSampleSize) ? kResultTrue : kResultFalse;
}

tresult Processor::setupProcessing(ProcessSetup& setup) {
    adapter::Runtime& rt = services_->runtime;
    // A held state's fate is read while its epoch still stands (see setActive).
    host_state_->settle();
    if (setup.maxSamplesPerBlock < 1 || setup.maxSamplesPerBlock > 65536 || !sample_bits(setup.symbolicSampleSize) ||
        setup.processMode < kRealtime || setup.processMode > kOffline || rt.active.load())
        return kResultFalse;
    ZEQ_Config config = rt.config;
    config.max_frames = uint32_t(setup.maxSamplesPerBlock);
    config.sample_rate = setup.sampleRate;
    config.sample_bits = sample_bits(setup.symbolicSampleSize);
    if (rt.api->prepare(rt.instance, &config) != ZEQ_STATUS_APPLIED) return kResultFalse;
    rt.config = config;
    rt.refresh();
    return AudioEffect::setupProcessing(setup);
}

tresult Processor::setActive(TBool state) {
    adapter::Runtime& rt = services_->runtime;
    const bool active = rt.active.load() != 0;
    // A held state is settled here, in the host's call, not whenever the
    // hold's retry thread next looks: whether it landed is read before a new
    // epoch makes it unreadable (a state that landed would otherwise be taken
    // for dropped and sent again over what came after it), and one the new
    // epoch dropped goes again at once, so that it lands at the first block.
    host_state_->settle();
    if (state && !active) {
        if (rt.api->activate(rt.instance) != ZEQ_STATUS_APPLIED) return kResultFalse;
        rt.active.store(1);
        rt.refresh();
    } else if (!state && active) {
        // Carried across, they would land over what is changed while
        // inactive (still processing, a block puts them in; else the first
        // change at the gate does).
        if (!put_carried()) return kResultFalse;
        if (rt.api->deactivate(rt.instance) != ZEQ_STATUS_APPLIED) return kResultFalse;
        rt.active.store(0);
        rt.processing.store(0, std::memory_order_release);
        rt.refresh();
    }
    host_state_->settle();
    return AudioEffect::setActive(state);
}

tresult Processor::setProcessing(TBool state) {
    adapter::Runtime& rt = services_->runtime;
    if (state) {
        if (!rt.active.load()) return kResultFalse;
        rt.processing.store(1, std::memory_order_release);
        return kResultOk;
    }
    rt.processing.store(0, std::memory_order_release);
    rt.api->flush(rt.instance, rt.current_epoch());
    host_state_->settle();
    return kResultOk;
}

tresult Processor::process(ProcessData& data) {
    blocks_.fetch_add(1, std::memory_order_acq_rel);
    // The control side never runs the runtime's blocks in a block's place,
    // so every block renders; one the runtime still refuses (another thread
    // holds it) is counted in its refused blocks.
    const tresult result = render(data);
    if (result != kResultOk) write_dry(data);
    return result;
}

tresult Processor::render(ProcessData& data) {
    adapter::Runtime& rt = services_->runtime;
    adapter::EditorBridge& bridge = services_->bridge;
    struct Turn {
        Processor& p;
        const bool held;
        ~Turn() {
            if (!held) return;
            p.carrying_.store(p.carried_ != 0, std::memory_order_release);
            p.turn_.store(false, std::memory_order_release);
        }
    } turn{*this, !turn_.exchange(true, std::memory_order_acq_rel)};
    const uint32_t bits = sample_bits(data.symbolicSampleSize);
    const int32 frames = data.numSamples;
    if (frames < 0 || uint32_t(frames) > rt.config.max_frames || bits != rt.config.sample_bits)
        return kInvalidArgument;
    if (data.inputEvents && data.inputEvents->getEventCount() > 0) return kInvalidArgument;
    if (frames != 0) {
        if (!rt.active.load(std::memory_order_relaxed) || !rt.processing.load(std::memory_order_acquire) ||
            !data.inputs || !data.outputs || data.numInputs < 1 || data.numInputs > 2 || data.numOutputs != 1 ||
            data.inputs[0].numChannels != int32(rt.config.input_channels) ||
            data.outputs[0].numChannels != int32(rt.config.output_channels))
            return kInvalidArgument;
    }
    bridge.audio_begin();
    // The applied sound is needed only where a host ramp starts: read it at
    // the first such queue, not on every block.
    bool snapshot_read = false;

    // Another thread is putting the carried values in (a save, a
    // deactivation, a change at the gate): this block's changes wait
    // behind them, as a busy block's do, judged with the next block's.
    // Without the turn they go to `late_` for its holder to see, or, once
    // that is full, to `spill_`, which its holder takes right behind it.
    ZEQ_Event* list = turn.held                                               ? events_
                      : spill_count_.load(std::memory_order_relaxed) != 0 ? spill_
                                                                          : late_;
    plugin_io::AutomationBehindHostState::Verdict order;
    if (turn.held) {
        take_late(late_count_.load(std::memory_order_relaxed));
        late_count_.store(0, std::memory_order_relaxed);
        late_taken_ = 0;
        const uint32_t spilled = spill_count_.load(std::memory_order_relaxed);
        const uint32_t taken = spill_taken_.load(std::memory_order_relaxed);
        append_carried(spill_ + taken, spilled - taken);
        spill_taken_.store(0, std::memory_order_relaxed);
        spill_count_.store(0, std::memory_order_relaxed);
        // The host's automation given after a host state still held waits
        // behind it; what waited behind an older state goes with that state.
        order = automation_.begin(host_state_->order(), [&](const plugin_io::HostStateOrder::Mark& m) {
            return rt.restore_landed(m.epoch, m.transaction);
        });
        if (order.drop) drop_given_before(order.state);
    }

    std::memset(seen_, 0, sizeof seen_);
    uint32_t before = turn.held        ? carried_
                      : list == spill_ ? spill_count_.load(std::memory_order_relaxed)
                                       : late_count_.load(std::memory_order_relaxed);
    uint32_t count = before, points = before;
    // The values kept before this block's take room from it: a block that
    // would not fit makes room by moving to `spill_` (without the turn) or
    // by keeping only what the kept values can still change. Only a block
    // too large by itself is refused.
    const auto make_room = [&]() noexcept {
        const uint32_t own = count - before;
        if (list == late_) {
            std::memcpy(spill_, late_ + before, own * sizeof(ZEQ_Event));
            list = spill_;
            points -= before;
            before = 0;
            count = own;
            return true;
        }
        if (turn.held) {
            uint32_t kept = before;
            compact_carried(list, kept);
            if (kept == before) return false;
            std::memmove(list + kept, list + before, own * sizeof(ZEQ_Event));
            points -= before - kept;
            before = kept;
            count = kept + own;
            carried_ = kept;
            return true;
        }
        // A full spill: what the turn's holder took goes, and the rest is
        // cut down, unless the main thread is taking it right now.
        spill_rewriting_.store(true, std::memory_order_seq_cst);
        if (spill_reading_.load(std::memory_order_seq_cst)) {
            spill_rewriting_.store(false, std::memory_order_release);
            return false;
        }
        const uint32_t taken = spill_taken_.load(std::memory_order_relaxed);
        uint32_t kept = before - taken;
        std::memmove(spill_, spill_ + taken, kept * sizeof(ZEQ_Event));
        if (taken == 0) compact_carried(spill_, kept);
        std::memmove(spill_ + kept, spill_ + before, own * sizeof(ZEQ_Event));
        const bool room = kept != before;
        points -= before - kept;
        before = kept;
        count = kept + own;
        spill_taken_.store(0, std::memory_order_relaxed);
        spill_count_.store(kept, std::memory_order_release);
        spill_rewriting_.store(false, std::memory_order_release);
        return room;
    };
    const auto fits = [&](uint32_t n) noexcept {
        while (n > kMaxEvents - points)
            if (!make_room()) return false;
        return true;
    };
    if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 queues = changes->getParameterCount();
        if (queues > kMaxQueues) return kInvalidArgument;
        for (int32 qi = 0; qi < queues; ++qi) {
            IParamValueQueue* queue = changes->getParameterData(qi);
            if (!queue) return kInvalidArgument;
            const ParamID id = queue->getParameterId();
            if (id == kPresetParameter) continue;
            const auto d = descriptor(id);
            if (!d) return kInvalidArgument;
            const uint32_t index = index_of(id);
            if (seen_[index]) return kInvalidArgument;
            seen_[index] = 1;
            const int32 n = queue->getPointCount();
            if (n < 0 || !fits(uint32_t(n))) return kInvalidArgument;
            points += uint32_t(n);
            const bool stepped = d->scale == uint32_t(Scale::Stepped);
            if (!snapshot_read && n > 0 && frames != 0 && !stepped) {
                rt.snapshot.size = sizeof(ZEQ_AudioSnapshot);
                rt.snapshot.version = 1;
                if (rt.api->audio_snapshot(rt.instance, &rt.snapshot) != ZEQ_STATUS_APPLIED) return kResultFalse;
                snapshot_read = true;
            }
            double from = snapshot_read ? normalize(id, rt.snapshot.applied[index]).value_or(0.0) : 0.0;
            int32 previous = -1;
            for (int32 p = 0; p < n;) {
                int32 offset = 0;
                ParamValue value = 0;
                if (queue->getPoint(p, offset, value) != kResultOk) return kInvalidArgument;
                if (offset < 0 || offset < previous || (frames == 0 ? offset != 0 : offset >= frames))
                    return kInvalidArgument;
                auto plain = denormalize(id, value);
                if (!plain) return kInvalidArgument;
                int32 next = p + 1;
                for (; next < n; ++next) {
                    int32 other = 0;
                    ParamValue later = 0;
                    if (queue->getPoint(next, other, later) != kResultOk) return kInvalidArgument;
                    if (other != offset) break;
                    const auto later_plain = denormalize(id, later);
                    if (!later_plain) return kInvalidArgument;
                    value = later;
                    plain = later_plain;
                }
                if (!bridge.echo(id, *plain)) {
                    ZEQ_Event& e = list[count++];
                    e = ZEQ_Event{};
                    e.size = sizeof(ZEQ_Event);
                    e.id = id;
                    if (frames == 0 || stepped) {
                        e.frame = uint32_t(offset);
                        e.kind = 0;
                        e.flags = frames == 0 ? 1 : 0;
                        e.value = *plain;
                    } else {
                        e.frame = uint32_t(previous + 1);
                        e.kind = 1;
                        e.value = value;
                        e.start = from;
                        e.frames = uint32_t(offset - previous);
                    }
                }
                from = value;
                previous = offset;
                p = next;
            }
        }
    }
    if (!turn.held) {
        // Kept for the next block; this one still renders, without them.
        // Their holder judges them later against the host states accepted
        // by then, so they keep the count they were given under.
        const uint64_t given_under = host_state_->order().states();
        uint32_t late = before;
        for (uint32_t i = before; i < count; ++i)
            if (ZEQ_Event e = list[i]; as_carried(e)) {
                e.gesture = given_under;
                list[late++] = e;
            }
        if (list == late_) late_count_.store(late, std::memory_order_release);
        else spill_count_.store(late, std::memory_order_release);
        count = 0;
    }
    const uint32_t carried = turn.held ? carried_ : 0;
    // A ramp is meant for the band as the host has it where the ramp ends: a
    // change of the band's structure inside the ramp's span starts the rest
    // of the ramp with it, so the two meet the band rules together.
    for (uint32_t i = 0; i < count; ++i) {
        ZEQ_Event& r = events_[i];
        const uint32_t index = index_of(r.id);
        if (r.kind != 1 || index < 2 || r.frames == 0) continue;
        const uint32_t band = (index - 2) / kBandFieldCount, end = r.frame + r.frames - 1;
        uint32_t from = r.frame;
        for (uint32_t j = 0; j < count; ++j) {
            const ZEQ_Event& s = events_[j];
            const uint32_t other = index_of(s.id);
            if (s.kind != 0 || other < 2 || (other - 2) / kBandFieldCount != band) continue;
            const uint32_t field = (other - 2) % kBandFieldCount;
            const bool structural = field == kEnabled || field == kType || field == kSlope || field == kPlacement;
            if (structural && s.frame > from && s.frame <= end) from = s.frame;
        }
        if (from == r.frame) continue;
        const uint32_t passed = from - r.frame;
        r.start += (r.value - r.start) * double(passed) / double(r.frames);
        r.frames -= passed;
        r.frame = from;
    }
    // What a refused block carried keeps its place before this block's own.
    for (uint32_t i = carried; i < count; ++i) {
        events_[i].sequence = UINT64_MAX;
        events_[i].gesture = order.state;
    }
    std::sort(events_, events_ + count, [](const ZEQ_Event& a, const ZEQ_Event& b) {
        if (a.frame != b.frame) return a.frame < b.frame;
        const bool a_carried = a.sequence != UINT64_MAX, b_carried = b.sequence != UINT64_MAX;
        if (a_carried || b_carried) return a_carried && (!b_carried || a.sequence < b.sequence);
        return a.id < b.id;
    });
    if (count != 0 && count > UINT64_MAX - rt.last_serial) return kResultFalse;
    for (uint32_t i = 0; i < count; ++i) events_[i].sequence = ++rt.last_serial;

    ZEQ_Audio audio{};
    audio.size = sizeof(ZEQ_Audio);
    audio.version = 1;
    audio.frames = uint32_t(frames);
    audio.channels = rt.config.input_channels;
    audio.sample_bits = bits;
    audio.offline = data.processMode == kOffline ? 1 : 0;
    // Behind a held host state the block plays without its automation,
    // which goes in at the first block after a block took the state.
    const uint32_t given = order.wait ? 0 : count;
    const auto answer = [&](ZEQ_Status status) -> tresult {
        if (turn.held) return handed(status, count, order);
        return status == ZEQ_STATUS_APPLIED ? kResultOk : kResultFalse;
    };
    if (frames == 0) {
        unmark(list, given);
        return answer(rt.api->process(rt.instance, &audio, list, given, rt.current_epoch()));
    }
    for (uint32_t c = 0; c < rt.config.input_channels; ++c) {
        audio.inputs[c] = channel(data.inputs[0], bits, c);
        audio.outputs[c] = const_cast<void*>(channel(data.outputs[0], bits, c));
        if (!audio.inputs[c] || !audio.outputs[c]) return kInvalidArgument;
    }
    AudioBus* sidechain_bus = getAudioInput(1);
    if (data.numInputs == 2 && sidechain_bus && sidechain_bus->isActive()) {
        AudioBusBuffers& sidechain = data.inputs[1];
        if (sidechain.numChannels != int32(rt.config.sidechain_channels)) return kInvalidArgument;
        audio.sidechain_channels = uint32_t(sidechain.numChannels);
        for (uint32_t c = 0; c < audio.sidechain_channels; ++c)
            if (!(audio.sidechain[c] = channel(sidechain, bits, c))) return kInvalidArgument;
    }
    unmark(list, given);
    const ZEQ_Status status = rt.api->process(rt.instance, &audio, list, given, rt.current_epoch());
    data.outputs[0].silenceFlags = 0;
    return answer(status);
}

Steinberg::tresult Processor::handed(ZEQ_Status status, uint32_t count,
                                     const plugin_io::AutomationBehindHostState::Verdict& order) {
    carried_ = 0;
    if (status != ZEQ_STATUS_APPLIED && status != ZEQ_STATUS_BUSY) return kResultFalse;
    // Another thread held the runtime (the block is counted there), or the
    // automation waits behind a held host state: what the block carried
    // opens the next. A wait may last many blocks, so only each parameter's
    // last value is kept then: all of them land at one moment.
    if (status == ZEQ_STATUS_BUSY || order.wait) {
        // Handed to the runtime, they lost their marks; all were then given
        // under the state the block looked at (what waited from before it
        // went first).
        if (!order.wait) mark(count, order.state);
        carry(count, order.wait);
    }
    return status == ZEQ_STATUS_APPLIED ? kResultOk : kResultFalse;
}

void Processor::carry(uint32_t count, bool latest) {
    // Written in place: the kept events never pass the one being read.
    for (uint32_t i = 0; i < count; ++i) {
        ZEQ_Event e = events_[i];
        if (!as_carried(e)) continue;
        if (latest) {
            uint32_t kept = 0;
            for (uint32_t k = 0; k < carried_; ++k)
                if (events_[k].id != e.id) events_[kept++] = events_[k];
            carried_ = kept;
        }
        events_[carried_++] = e;
    }
}

void Processor::take_late(uint32_t late) noexcept {
    if (late <= late_taken_) return;
    append_carried(late_ + late_taken_, late - late_taken_);
    late_taken_ = late;
}

void Processor::take_kept() noexcept {
    spill_reading_.store(true, std::memory_order_seq_cst);
    while (spill_rewriting_.load(std::memory_order_seq_cst)) std::this_thread::yield();
    // A spill that holds anything closed `late_` before it began.
    const uint32_t spilled = spill_count_.load(std::memory_order_acquire);
    take_late(late_count_.load(std::memory_order_acquire));
    const uint32_t taken = spill_taken_.load(std::memory_order_relaxed);
    if (spilled > taken) {
        append_carried(spill_ + taken, spilled - taken);
        spill_taken_.store(spilled, std::memory_order_relaxed);
    }
    spill_reading_.store(false, std::memory_order_release);
}

void Processor::drop_given_before(uint64_t state) noexcept {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < carried_; ++i)
        if (events_[i].gesture >= state) events_[kept++] = events_[i];
    carried_ = kept;
}

void Processor::mark(uint32_t count, uint64_t state) noexcept {
    for (uint32_t i = 0; i < count; ++i) events_[i].gesture = state;
}

void Processor::unmark(ZEQ_Event* list, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i) list[i].gesture = 0;
}

bool Processor::blocks_kept() const noexcept {
    return late_count_.load(std::memory_order_acquire) != 0 || spill_count_.load(std::memory_order_acquire) != 0;
}

void Processor::append_carried(const ZEQ_Event* from, uint32_t n) noexcept {
    if (n == 0) return;
    while (n != 0) {
        if (carried_ == kMaxEvents) compact_carried(events_, carried_);
        const uint32_t part = std::min(n, kMaxEvents - carried_);
        if (part == 0) break;  // cannot be: compacted, they fit in the parameter count twice
        std::memcpy(events_ + carried_, from, part * sizeof(ZEQ_Event));
        carried_ += part;
        from += part;
        n -= part;
    }
    // The carried keep their order before the block's own by their serials.
    for (uint32_t i = 0; i < carried_; ++i) events_[i].sequence = i + 1;
}

bool Processor::take_carried(plugin_io::AutomationBehindHostState::Verdict& order) noexcept {
    if (turn_.exchange(true, std::memory_order_acq_rel)) return false;
    take_kept();
    // Judged as a block (of no frames, or the next) judges them: older than a
    // host state accepted since, they go; behind one still held, they wait
    // with it.
    adapter::Runtime& rt = services_->runtime;
    order = automation_.begin(host_state_->order(), [&](const plugin_io::HostStateOrder::Mark& m) {
        return rt.restore_landed(m.epoch, m.transaction);
    });
    if (order.drop) drop_given_before(order.state);
    return true;
}

bool Processor::put_carried(std::vector<Value>* later) noexcept {
    adapter::Runtime& rt = services_->runtime;
    // While audio runs the next block puts them in, and only blocks run the
    // runtime's blocks.
    if (rt.audio_runs()) return true;
    if (!carrying_.load(std::memory_order_acquire) && !blocks_kept()) return true;
    plugin_io::AutomationBehindHostState::Verdict order{};
    if (!take_carried(order)) return false;
    bool in = true;
    if (carried_ != 0 && !order.wait && carried_ <= UINT64_MAX - rt.last_serial) {
        for (uint32_t i = 0; i < carried_; ++i) events_[i].sequence = ++rt.last_serial;
        unmark(events_, carried_);
        ZEQ_Audio audio{};
        audio.size = sizeof(ZEQ_Audio);
        audio.version = 1;
        audio.channels = rt.config.input_channels;
        audio.sample_bits = rt.config.sample_bits;
        const ZEQ_Status status = rt.api->process(rt.instance, &audio, events_, carried_, rt.current_epoch());
        // Refused otherwise, they are lost as a block's would be.
        if (status == ZEQ_STATUS_BUSY) {
            in = false;
            mark(carried_, order.state);
        } else {
            carried_ = 0;
        }
    }
    if (later && order.wait) carried_flushes(*later);
    carrying_.store(carried_ != 0, std::memory_order_release);
    turn_.store(false, std::memory_order_release);
    return in;
}

bool Processor::yield_carried(std::span<const ZEQ_Value> moved, bool whole, bool& kept) noexcept {
    adapter::Runtime& rt = services_->runtime;
    kept = false;
    if (!rt.audio_runs() && !put_carried()) return false;
    if (!carrying_.load(std::memory_order_acquire) && !blocks_kept()) return true;
    if (turn_.exchange(true, std::memory_order_acq_rel)) return false;
    take_kept();
    if (!whole) {
        // The runtime judges a band's fields together: a carried value of a
        // band the change moves, but not named by it, would be missing from
        // that judgement and land after the change.
        const auto band = [](uint32_t id) {
            const uint32_t index = index_of(id);
            return index >= 2 && index < ZEQ_PARAMETER_COUNT ? (index - 2) / kBandFieldCount : UINT32_MAX;
        };
        for (uint32_t i = 0; i < carried_; ++i) {
            const uint32_t id = events_[i].id, b = band(id);
            bool named = false, same_band = false;
            for (size_t k = 0; k < moved.size() && !named; ++k) {
                named = moved[k].id == id;
                same_band = same_band || (b != UINT32_MAX && band(moved[k].id) == b);
            }
            if (!named && same_band) {
                carrying_.store(carried_ != 0, std::memory_order_release);
                turn_.store(false, std::memory_order_release);
                return false;
            }
        }
    }
    // Kept still (no block puts them in while the turn is held here) until
    // the change is judged: settle_carried gives the turn back.
    kept = true;
    return true;
}

void Processor::settle_carried(std::span<const ZEQ_Value> moved, bool whole, bool accepted) noexcept {
    // The change is newer than the values carried for the parameters it
    // moves: they go once it is accepted, rather than land after it; a
    // refused change leaves them all to land.
    if (accepted) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < carried_; ++i) {
            const ZEQ_Event& e = events_[i];
            bool older = whole;
            for (size_t k = 0; k < moved.size() && !older; ++k) older = moved[k].id == e.id;
            if (!older) events_[kept++] = e;
        }
        carried_ = kept;
    }
    carrying_.store(carried_ != 0, std::memory_order_release);
    turn_.store(false, std::memory_order_release);
}

bool Processor::flushed_waiting(std::vector<Value>& later) {
    later.clear();
    later.reserve(ZEQ_PARAMETER_COUNT);
    adapter::Runtime& rt = services_->runtime;
    // Without audio they go in here, unless a held host state keeps them
    // back; a flush meanwhile (while the runtime takes them) came after
    // this save.
    if (!rt.audio_runs()) return put_carried(&later);
    if (!carrying_.load(std::memory_order_acquire) && !blocks_kept()) return true;
    plugin_io::AutomationBehindHostState::Verdict order{};
    if (!take_carried(order)) return false;
    carried_flushes(later);
    carrying_.store(carried_ != 0, std::memory_order_release);
    turn_.store(false, std::memory_order_release);
    return true;
}

void Processor::carried_flushes(std::vector<Value>& later) const noexcept {
    // Automation (a block's ramps and points) moves what plays, never the
    // stored values: only a flush's base values are the save's.
    for (uint32_t i = 0; i < carried_; ++i) {
        const ZEQ_Event& e = events_[i];
        if (!(e.flags & 1u)) continue;
        const auto same = std::find_if(later.begin(), later.end(), [&](const Value& v) { return v.id == e.id; });
        if (same != later.end()) later.erase(same);
        if (later.size() < later.capacity()) later.push_back(Value{e.id, e.value});
    }
}

plugin_io::HostStateTarget::Progress Processor::Restorer::progress() {
    if (epoch != rt_.current_epoch()) return Progress::Refused;  // a new epoch dropped it
    ZEQ_Receipt receipt{};
    receipt.size = sizeof receipt;
    const ZEQ_Status status = rt_.api->receipt(rt_.instance, epoch, serial, &receipt);
    // No receipt yet: the audio side has not run a block since. One that newer
    // receipts pushed out reads as landed once a restore at or after it did.
    if (status == ZEQ_STATUS_UNAVAILABLE) return Progress::Waiting;
    if (status != ZEQ_STATUS_APPLIED) return Progress::Refused;
    if (receipt.applied_generation != 0) return Progress::Landed;
    return receipt.status == ZEQ_STATUS_QUEUED ? Progress::Waiting : Progress::Refused;
}

plugin_io::HostStateTarget::Sent Processor::Restorer::send(std::span<const uint8_t> bytes, int& failure) {
    ZEQ_Receipt receipt{};
    receipt.size = sizeof receipt;
    const uint64_t e = rt_.current_epoch();
    ZEQ_Status status = rt_.api->restore_dispatch(rt_.instance, bytes.data(), uint32_t(bytes.size()), e, &receipt);
    // A change or an earlier restore still waiting for a block does not
    // stand in the way while audio runs: the runtime queues this restore
    // behind the change (cancelling an earlier restore no block took), and
    // the next block brings both in, in order. Without audio the restore
    // applies at once, so what waits is applied first, as a block would.
    // Busy remains while a block is taking a restore or a capture runs: the
    // hold tries again.
    if (status == ZEQ_STATUS_BUSY && !rt_.audio_runs()) {
        rt_.flush_unless_audio_runs();
        receipt = ZEQ_Receipt{};
        receipt.size = sizeof receipt;
        status = rt_.api->restore_dispatch(rt_.instance, bytes.data(), uint32_t(bytes.size()), e, &receipt);
    }
    // A capture whose barrier a block already passed holds nothing the
    // audio side still owes: the instance keeps its result for the client's
    // save or read, as a preparation does, and it no longer stands in the
    // state's way. The engine's control table can ask for a capture but not
    // take one, so otherwise the host's states (and its automation behind
    // them) could wait for ever.
    uint32_t captured = 0;
    if (status == ZEQ_STATUS_BUSY && rt_.api->get_state(rt_.instance, nullptr, 0, &captured) == ZEQ_STATUS_APPLIED) {
        receipt = ZEQ_Receipt{};
        receipt.size = sizeof receipt;
        status = rt_.api->restore_dispatch(rt_.instance, bytes.data(), uint32_t(bytes.size()), e, &receipt);
    }
    if (status == ZEQ_STATUS_APPLIED) {
        // The bridge learns of every restore sent, from whichever thread:
        // the values it brings are the host's, never edits to report.
        if (receipt.transaction != 0) rt_.set_pending({receipt.transaction, e, adapter::Runtime::sound_of(bytes)});
        return Sent::Done;
    }
    if (status == ZEQ_STATUS_BUSY || status == ZEQ_STATUS_STALE) return Sent::Retry;
    if (status != ZEQ_STATUS_QUEUED) {
        failure = int(status);
        return Sent::Failed;
    }
    epoch = e;
    serial = receipt.transaction;
    rt_.set_pending({serial, e, adapter::Runtime::sound_of(bytes)});
    // Without audio nothing else would take the queued restore.
    rt_.flush_unless_audio_runs();
    return progress() == Progress::Landed ? Sent::Done : Sent::Queued;
}

void Processor::report_restore() {
    adapter::Runtime& rt = services_->runtime;
    const adapter::Runtime::Pending pending = rt.pending();
    services_->bridge.mark_restore(pending.serial, pending.epoch);
    auto observation = std::make_unique<ZEQ_Observation>();
    std::memset(observation.get(), 0, sizeof(ZEQ_Observation));
    observation->size = sizeof(ZEQ_Observation);
    observation->version = 1;
    if (rt.api->observe(rt.instance, observation.get()) == ZEQ_STATUS_APPLIED) services_->bridge.changed(*observation);
}

tresult Processor::setState(IBStream* state) {
    try {
        std::vector<uint8_t> bytes;
        if (!read(state, bytes)) return kResultFalse;
        // Restored now, or held: a save meanwhile returns these bytes, a newer
        // restore replaces them, and the hold brings them in once the audio
        // side has room.
        const int r = host_state_->accept(std::move(bytes));
        if (r != 0 && r != plugin_io::HostStateHold::kHeld) return kResultFalse;
        report_restore();
        return kResultOk;
    } catch (...) {
        return kResultFalse;
    }
}

tresult Processor::getState(IBStream* state) {
    adapter::Runtime& rt = services_->runtime;
    if (!state) return kResultFalse;
    try {
        host_state_->settle();
        // Only blocks put the values in while the host plays: one holding
        // the turn is waited for a bounded while.
        std::vector<Value> later;
        if (!plugin_io::wait_for_blocks(
                blocks_, [&] { return rt.audio_runs(); }, [&] { return flushed_waiting(later); }))
            return kResultFalse;
        std::vector<uint8_t> bytes;
        if (auto held = host_state_->held()) {
            bytes = std::move(*held);
        } else {
            auto blob = std::make_unique<adapter::Blob>();
            std::memset(blob->bytes, 0, sizeof blob->bytes);
            uint32_t size = 0;
            if (rt.api->current_state(rt.instance, blob->bytes, adapter::Blob::kCapacity, &size) != ZEQ_STATUS_APPLIED ||
                size > adapter::Blob::kCapacity)
                return kResultFalse;
            bytes.assign(blob->bytes, blob->bytes + size);
        }
        if (!later.empty()) {
            // As they will land: values the sound's rules refuse are left
            // out, there as here, a band at a time.
            state::Device device;
            state::Bytes edited;
            if (state::decode(bytes, device) == 0) {
                Sound& sound = device.slots[device.active < 2 ? device.active : 0].sound;
                land_values(sound, later);
                if (validate_sound(sound) == 0 && state::encode(device, edited) == 0)
                    bytes.assign(edited.begin(), edited.end());
            }
        }
        return write(state, bytes.data(), bytes.size()) ? kResultOk : kResultFalse;
    } catch (...) {
        return kResultFalse;
    }
}

uint32 Processor::getTailSamples() {
    adapter::Runtime& rt = services_->runtime;
    ZEQ_AudioSnapshot snapshot{};
    snapshot.size = sizeof snapshot;
    snapshot.version = 1;
    if (rt.api->audio_snapshot(rt.instance, &snapshot) == ZEQ_STATUS_APPLIED && snapshot.tail_valid != 0)
        return uint32(std::min<uint64_t>(snapshot.tail_frames, 4294967294u));
    return kInfiniteTail;
}

}  // namespace zendri::eq::vst3
