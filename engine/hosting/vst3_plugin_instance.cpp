// Lifecycle, bus negotiation and the per-block process call of a hosted VST3
// plug-in.
#include "engine/hosting/vst3_plugin_instance.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/graph/mix_kernels.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/vst3_instance_objects.h"
#include "engine/hosting/vst3_load_trace.h"

namespace zendri {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Presence alone counts: a variable set to "0" or to nothing is still set.
bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

// The comparison is exact and case-sensitive, so "TRUE" or "on" leaves the factory host context
// enabled.
bool factory_host_context_disabled() {
    const char* v = std::getenv("ZENDRI_VST3_DISABLE_FACTORY_HOST_CONTEXT");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0);
}

// Nothing wider than stereo is offered: a bus declared with 6 channels is offered 2. What the
// plug-in settles on is read back in setup_processing.
SpeakerArrangement offer_for(std::int32_t channels) {
    return channels < 2 ? SpeakerArr::kMono : SpeakerArr::kStereo;
}

// Counts of 2 and 1 give "2,1", and an empty list gives an empty string.
std::string join_counts(const std::vector<std::int32_t>& counts) {
    std::string s;
    for (std::size_t i = 0; i < counts.size(); ++i) s += (i ? "," : "") + std::to_string(counts[i]);
    return s;
}

}  // namespace

// Reads at most 128 units, so a name that fills its array without a terminator ends there. A unit
// outside ASCII becomes one '?', so a character stored as a surrogate pair becomes two. Null gives
// an empty string.
std::string VST3PluginInstance::string128_to_string(const TChar* text) {
    std::string s;
    if (!text) return s;
    for (int i = 0; i < 128 && text[i] != 0; ++i) s.push_back(text[i] < 128 ? static_cast<char>(text[i]) : '?');
    return s;
}

VST3PluginInstance::VST3PluginInstance()
    : handler_(new BasicComponentHandler(this)),
      events_(new SimpleEventList()),
      input_changes_(new SimpleParameterChanges()),
      output_changes_(new SimpleParameterChanges()) {
    midi_map.fill(-1);
}

// The order matters: deactivate still calls the processor and component and delivers pending
// values to the controller, so it runs before release_all drops them. The handler, event list and
// change lists go last, once the plug-in's interfaces have been released.
VST3PluginInstance::~VST3PluginInstance() {
    sidechain_link.close();
    deactivate();
    release_all();
    delete output_changes_;
    delete input_changes_;
    delete events_;
    delete handler_;
}

// Lets go of the controller first, then the processor, then the component. The pointers are
// cleared on the way, so a second call finds nothing left to release.
void VST3PluginInstance::release_all() {
    if (const ControllerHold c = edit_controller()) {
        // A controller that is the component itself is terminated once, through the component
        // below; its extra reference is still released here.
        if (!controller_is_component) c->terminate();
        c->release();
        controller_ = nullptr;
    }
    if (component) {
        component->terminate();
        if (processor) processor->release();
        processor = nullptr;
        component->release();
        component = nullptr;
    }
}

// Creates the component and takes its processor interface, without initializing either. On failure
// component and processor are left null, so initialize and setup_processing refuse. Trace lines
// stand before and after the calls into the plug-in: if one never returns, the last line in the
// trace tells which.
bool VST3PluginInstance::create(IPluginFactory* factory, const char class_id[16]) {
    if (!factory) return false;
    vst3_trace("instance.create enter");
    if (!factory_host_context_disabled()) {
        vst3_trace("instance.setHostContext query IPluginFactory3");
        // A factory without the newer interface is not an error; creation goes on without a host
        // context.
        if (auto f3 = query<IPluginFactory3>(factory)) {
            vst3_trace("instance.setHostContext call");
            f3->setHostContext(shared_host_context()->unknown());
            vst3_trace("instance.setHostContext done");
        } else {
            vst3_trace("instance.setHostContext no IPluginFactory3");
        }
    }
    vst3_trace("instance.createInstance call");
    void* obj = nullptr;
    const tresult r = factory->createInstance(class_id, IComponent::iid, &obj);
    vst3_trace("instance.createInstance returned");
    // A success code with a null object is treated as a failure as well.
    if (r != kResultOk || !obj) return false;
    component = static_cast<IComponent*>(obj);
    vst3_trace("instance.queryInterface IAudioProcessor");
    void* p = nullptr;
    // A component that cannot process audio is of no use here. It is released without terminate,
    // because initialize has not run on it yet. On success the query's reference is kept and given
    // back in release_all.
    if (component->queryInterface(IAudioProcessor::iid, &p) != kResultOk || !p) {
        component->release();
        component = nullptr;
        return false;
    }
    processor = static_cast<IAudioProcessor*>(p);
    vst3_trace("instance.create ok");
    return true;
}

// Initializes the component and records its buses: the channel count of each, which input is the
// main one and which carries the key. The later steps work from these lists. When a limit is
// exceeded it returns false with the reason in refusal.
bool VST3PluginInstance::initialize() {
    if (!component) return false;
    vst3_trace("instance.initialize component->initialize call");
    const tresult r = component->initialize(shared_host_context()->unknown());
    vst3_trace("instance.initialize component->initialize returned");
    if (r != kResultOk) return false;

    // A negative count from the plug-in is read as no buses.
    const int32 n_in = std::max(component->getBusCount(kAudio, kInput), 0);
    const int32 n_out = std::max(component->getBusCount(kAudio, kOutput), 0);
    // Counts size the bus lists: nothing past the limits is taken.
    refusal.clear();
    for (const int32 n : {n_in, n_out})
        if (!plugin_limits::within(plugin_limits::Kind::AudioBuses, n)) {
            refusal = plugin_limits::refusal_text(plugin_limits::Kind::AudioBuses, n);
            return false;
        }
    // Each bus is asked once: its answer is checked and kept, so a plug-in
    // answering differently later never sizes a buffer.
    has_main_output = n_out > 0;
    input_channels.clear();
    output_channels.clear();
    // Minus one stands for "no such bus" in both indices.
    aux_input_bus = -1;
    main_input_bus = -1;
    for (const BusDirection dir : {kInput, kOutput})
        for (int32 i = 0, n = dir == kInput ? n_in : n_out; i < n; ++i) {
            BusInfo info{};
            const bool ok = component->getBusInfo(kAudio, dir, i, info) == kResultOk;
            // A bus that gives no information, or claims fewer than one channel, is taken as
            // stereo, so a stored count is at least 1.
            const std::int32_t channels = !ok || info.channelCount < 1 ? 2 : info.channelCount;
            if (!plugin_limits::within(plugin_limits::Kind::BusChannels, channels)) {
                refusal = plugin_limits::refusal_text(plugin_limits::Kind::BusChannels, channels);
                return false;
            }
            if (dir == kOutput) {
                output_channels.push_back(channels);
                continue;
            }
            input_channels.push_back(channels);
            // The main bus is the one declared main, wherever it stands: some
            // plug-ins list their key bus first.
            if (ok && info.busType == kAux && aux_input_bus < 0) aux_input_bus = i;
            // The first bus of each kind wins. With inputs declared aux, main the key is bus 0 and
            // the main bus 1; later aux buses are not given the key signal.
            if (ok && info.busType == kMain && main_input_bus < 0) main_input_bus = i;
        }
    // With two or more inputs and none declared aux, one is picked for the key: two buses both
    // declared main give main 0 and key 1, while a main bus found only at 1 gives key 0.
    if (aux_input_bus < 0 && n_in >= 2) aux_input_bus = main_input_bus == 0 ? 1 : 0;
    // A single input that gave no information becomes the main bus 0. A single input declared aux
    // keeps index 0 as the key, and the instance then has no main input.
    if (main_input_bus < 0) main_input_bus = n_in == 0 || aux_input_bus == 0 ? -1 : 0;
    if (main_input_bus == aux_input_bus) main_input_bus = -1;
    has_main_input = main_input_bus >= 0;
    // A first answer from the declared buses; setup_processing decides again once the channel
    // counts are negotiated.
    multi_bus = n_in > 1 || n_out > 1 || (n_in >= 1 && main_input_bus == -1);
    has_event_input = component->getBusCount(kEvent, kInput) > 0;
    return true;
}

// Announces rate, block size and mode, then negotiates the bus widths. The instance must be
// inactive, which is why set_process_mode deactivates first. A refused arrangement is no failure:
// the plug-in's own layout is taken and the host adapts to it. False means there is no processor
// or it rejected the setup itself.
bool VST3PluginInstance::setup_processing(double rate, std::int32_t block, std::int32_t mode) {
    if (!processor) return false;
    sample_rate = rate;
    max_block = block;
    ProcessSetup setup{mode, kSample32, block, rate};
    if (processor->setupProcessing(setup) != kResultOk) return false;
    // Stored only after the plug-in accepted the setup, so process_mode keeps naming the last
    // accepted mode after a refusal.
    process_mode = mode;
    // The prepared record carries the process mode and the bus widths, both of which may change
    // here.
    record_stale_ = true;
    const auto n_in = static_cast<int32>(input_channels.size());
    const auto n_out = static_cast<int32>(output_channels.size());
    if (n_in == 0 && n_out == 0) {
        bus_summary = "no audio buses";
        return true;
    }
    std::vector<SpeakerArrangement> ins(static_cast<std::size_t>(n_in)), outs(static_cast<std::size_t>(n_out));
    for (int32 i = 0; i < n_in; ++i) ins[static_cast<std::size_t>(i)] = offer_for(input_channels[static_cast<std::size_t>(i)]);
    for (int32 i = 0; i < n_out; ++i) outs[static_cast<std::size_t>(i)] = offer_for(output_channels[static_cast<std::size_t>(i)]);
    // The main buses are offered as stereo whatever they declared, as the caller passes two
    // channels. Inputs declared 1 and 1, with the main bus first, are offered as stereo and mono.
    if (has_main_input) ins[static_cast<std::size_t>(main_input_bus)] = SpeakerArr::kStereo;
    if (n_out > 0) outs[0] = SpeakerArr::kStereo;
    const tresult first = processor->setBusArrangements(n_in ? ins.data() : nullptr, n_in,
                                                        n_out ? outs.data() : nullptr, n_out);
    // After a refusal the plug-in's present arrangements replace the offer, bus by bus, and go
    // back to it as a proposal it should know. A bus that gives no arrangement, or an empty one,
    // keeps what was offered. The second result is not needed: the counts are read back below
    // either way.
    if (first != kResultOk) {
        for (int32 i = 0; i < n_in; ++i) {
            SpeakerArrangement a = 0;
            if (processor->getBusArrangement(kInput, i, a) == kResultOk && a != 0) ins[static_cast<std::size_t>(i)] = a;
        }
        for (int32 i = 0; i < n_out; ++i) {
            SpeakerArrangement a = 0;
            if (processor->getBusArrangement(kOutput, i, a) == kResultOk && a != 0) outs[static_cast<std::size_t>(i)] = a;
        }
        processor->setBusArrangements(n_in ? ins.data() : nullptr, n_in, n_out ? outs.data() : nullptr, n_out);
    }
    // What the plug-in reports now replaces the declared counts, since activate sizes its pointer
    // tables and buffers from these lists. A bus that reports nothing keeps its earlier count.
    for (int32 i = 0; i < n_in; ++i) {
        SpeakerArrangement a = 0;
        if (processor->getBusArrangement(kInput, i, a) == kResultOk && a != 0)
            input_channels[static_cast<std::size_t>(i)] = SpeakerArr::getChannelCount(a);
    }
    for (int32 i = 0; i < n_out; ++i) {
        SpeakerArrangement a = 0;
        if (processor->getBusArrangement(kOutput, i, a) == kResultOk && a != 0)
            output_channels[static_cast<std::size_t>(i)] = SpeakerArr::getChannelCount(a);
    }
    // A stereo main input, a mono key and a stereo output that were accepted read "in:[2,1]
    // out:[2] accepted".
    bus_summary = "in:[" + join_counts(input_channels) + "] out:[" + join_counts(output_channels) +
                  (first == kResultOk ? "] accepted" : "] adapted (offer rejected)");

    // Without a main input the width counts as 2, so a plug-in with outputs alone is not reported
    // as non-stereo for its input side.
    const std::int32_t main_in = has_main_input ? input_channels[static_cast<std::size_t>(main_input_bus)] : 2;
    // The plain route hands the caller's two channels over as one stereo bus. Any other shape
    // needs the bus tables: one stereo input and output give false, a mono main input gives true,
    // and so does a lone mono output or a lone key input.
    if (n_in > 1 || n_out > 1)
        multi_bus = true;
    else if (main_input_bus > 0 || (has_main_input && main_in != 2))
        multi_bus = true;
    else if (n_in >= 1 && main_input_bus < 0)
        multi_bus = true;
    else
        multi_bus = n_out == 1 && output_channels[0] != 2;
    if (main_in != 2 || (n_out > 0 && output_channels[0] != 2))
        std::fprintf(stderr,
                     "VST3: non-stereo main bus negotiated (%s) \xE2\x80\x94 host adapts (mono: downmix in / "
                     "duplicated out; wider: first 2 channels)\n",
                     bus_summary.c_str());
    // The plug-in is asked for its arrangements again here for printing only; nothing from these
    // answers is stored.
    if (env_is_set("ZENDRI_DEBUG_PLUGIN_RT")) {
        std::fprintf(stderr, "[vst3-bus] %s setBusArrangements -> 0x%x\n", first != kResultOk ? "adapted" : "offered",
                     static_cast<unsigned>(first));
        for (int dir = 0; dir < 2; ++dir) {
            const int32 n = dir == 0 ? n_in : n_out;
            for (int32 i = 0; i < n; ++i) {
                SpeakerArrangement a = 0;
                const tresult gr = processor->getBusArrangement(dir, i, a);
                BusInfo info{};
                component->getBusInfo(kAudio, dir, i, info);
                std::fprintf(stderr,
                             "[vst3-bus]   %s bus %d: getBusArrangement=0x%x arr=0x%llx (ch=%d busType=%d flags=%u "
                             "declared_ch=%d)\n",
                             dir == 0 ? "in " : "out", i, static_cast<unsigned>(gr),
                             static_cast<unsigned long long>(a), SpeakerArr::getChannelCount(a), info.busType,
                             info.flags, info.channelCount);
            }
        }
    }
    return true;
}

// Switches between realtime and offline by a full restart, because VST3 takes a new setup only
// while inactive. An inactive instance stays inactive. If the new mode fails, the previous one is
// set up again and, where needed, activated; the result is still false, as the requested mode is
// not in force.
bool VST3PluginInstance::set_process_mode(std::int32_t mode) {
    if (mode != kRealtime && mode != kOffline) return false;
    if (!processor) return false;
    // Asking for the current mode costs no restart, so the plug-in's internal state is not
    // disturbed.
    if (mode == process_mode) return true;
    const std::int32_t previous = process_mode;
    const bool was_active = active;
    deactivate();
    bool ok = setup_processing(sample_rate, max_block, mode);
    if (ok && was_active) ok = activate();
    if (ok) return true;
    deactivate();
    bool back = setup_processing(sample_rate, max_block, previous);
    if (back && was_active) back = activate();
    if (!back) std::fprintf(stderr, "VST3: failed to roll back process mode from %d to %d\n", mode, previous);
    return false;
}

// Activates the buses, sizes the buffers, starts the component and then rebuilds the parameter
// tables. setup_processing must have run before, as max_block and the negotiated widths size
// everything here. The active flag is set last, so process and flush_parameters refuse until the
// tables stand.
bool VST3PluginInstance::activate() {
    if (!component || !processor) return false;
    // The buses and buffers below may move: the first block rebuilds the record.
    record_stale_ = true;
    if (has_main_input) component->activateBus(kAudio, kInput, main_input_bus, 1);
    sidechain_active = false;
    // Inputs other than the main one are switched together by sidechain_wanted. Only aux_input_bus
    // receives the key signal in process; further ones are fed silence.
    if (aux_input_bus >= 0) {
        for (std::size_t i = 0; i < input_channels.size(); ++i)
            if (static_cast<std::int32_t>(i) != main_input_bus)
                component->activateBus(kAudio, kInput, static_cast<int32>(i), sidechain_wanted ? 1 : 0);
        // process looks at this copy and not at the wish, so a key is passed only if its bus was
        // activated for it.
        sidechain_active = sidechain_wanted;
    }
    if (has_main_output) component->activateBus(kAudio, kOutput, 0, 1);
    // A max_block below 1 still gives buffers of one frame.
    const std::size_t frames = static_cast<std::size_t>(std::max(max_block, 1));
    aux_outputs.clear();
    // The main output is bus 0 and has no entry, so output bus k belongs to aux_outputs[k - 1]:
    // with three output buses, entries 0 and 1 hold buses 1 and 2.
    if (multi_out_enabled && output_channels.size() > 1) {
        for (std::size_t k = 1; k < output_channels.size(); ++k) {
            component->activateBus(kAudio, kOutput, static_cast<int32>(k), 1);
            aux_outputs.emplace_back(static_cast<std::size_t>(std::max(output_channels[k], 1)),
                                     std::vector<float>(frames, 0.0f));
        }
    } else {
        for (std::size_t k = 1; k < output_channels.size(); ++k)
            component->activateBus(kAudio, kOutput, static_cast<int32>(k), 0);
    }
    // Tables and helper buffers are needed only when the caller's channels cannot be passed
    // straight through. The record stores addresses inside these vectors, so resizing them calls
    // for a new record; record_stale_ was set above for that.
    if (multi_bus) {
        in_buses_.assign(input_channels.size(), AudioBusBuffers{});
        in_ptrs_.clear();
        for (std::int32_t n : input_channels) in_ptrs_.emplace_back(static_cast<std::size_t>(std::max(n, 1)), nullptr);
        silence_.assign(frames, 0.0f);
        out_buses_.assign(output_channels.size(), AudioBusBuffers{});
        out_ptrs_.clear();
        for (std::int32_t n : output_channels) out_ptrs_.emplace_back(static_cast<std::size_t>(std::max(n, 1)), nullptr);
        discard_.assign(frames, 0.0f);
        // Mono buses need a buffer of their own: the inputs are mixed down into it, and a mono
        // output is copied from it to both of the caller's channels.
        if (has_main_input && input_channels[static_cast<std::size_t>(main_input_bus)] == 1)
            main_in_mix_.assign(frames, 0.0f);
        // An empty mix buffer fails the size check in process, which then skips the downmix.
        if (aux_input_bus >= 0 && input_channels[static_cast<std::size_t>(aux_input_bus)] == 1)
            sidechain_mix_.assign(frames, 0.0f);
        else
            sidechain_mix_.clear();
        if (!output_channels.empty() && output_channels[0] == 1) main_out_mono_.assign(frames, 0.0f);
    }
    // An optional interface: a plug-in without it leaves both members as they were.
    if (auto req = query<IProcessContextRequirements>(processor)) {
        context_requirements = req->getProcessContextRequirements();
        context_requirements_known = true;
    }
    if (has_event_input) component->activateBus(kEvent, kInput, 0, 1);
    // The component becomes active before processing is switched on, the order VST3 prescribes;
    // deactivate undoes the two in reverse.
    if (component->setActive(1) != kResultOk) return false;
    const tresult p = processor->setProcessing(1);
    // Some plug-ins do not implement setProcessing, and that answer is accepted. On a real refusal
    // the component is made inactive again, so it does not stay running while the active flag is
    // false.
    if (p != kResultOk && p != kNotImplemented) {
        component->setActive(0);
        return false;
    }
    // The node refused a count past the limit before activating; the bound
    // here keeps the sizing safe whoever calls.
    const auto params = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        get_parameter_count(), 0, static_cast<std::int64_t>(plugin_limits::kMaxParameters)));
    // Values waiting for the next block (a flush kept them, or a change was
    // placed for it) are the newest the plug-in was given: a restart (a
    // process-mode switch, a render's pass) must not lose them.
    const std::vector<std::pair<std::uint32_t, double>> waiting = waiting_values();
    input_changes_->resize(static_cast<std::size_t>(params) + 64);
    output_changes_->resize(static_cast<std::size_t>(params));
    {
        // What blocks changed before goes to the controller first; no block
        // runs while the table is rebuilt.
        const ControllerHold c = edit_controller();
        deliver_controller_changes();
        std::vector<std::uint32_t> ids;
        ids.reserve(static_cast<std::size_t>(params));
        param_rows_.clear();
        for (std::int32_t i = 0; i < params; ++i) {
            Steinberg::Vst::ParameterInfo info{};
            // A parameter that gives no information is left out, so the list may hold fewer ids
            // than params, and edits for that id are refused in drain_edit_ring.
            if (c->getParameterInfo(i, info) == kResultOk) {
                ids.push_back(info.id);
                param_rows_.emplace(info.id, i);
            }
        }
        // Only listed ids: an id the controller does not list is refused in
        // a block rather than handed to the processor alone.
        controller_changes_.reserve(ids.size(), ids.data(), ids.size());
        listed_ids_reserved_ = true;
    }
    // This has to wait for the reserved id list above, as it drops values whose id that list does
    // not hold.
    restore_waiting_values(waiting);
    // Unlike parameter values, events left from before the restart are dropped. The reserved room
    // lets up to 512 events be added without an allocation.
    events_->events.clear();
    events_->events.reserve(512);
    active = true;
    return true;
}

// Does nothing on an inactive instance, so the destructor and set_process_mode may call it
// regardless of the state.
void VST3PluginInstance::deactivate() {
    if (!active) return;
    if (processor) processor->setProcessing(0);
    if (component) component->setActive(0);
    active = false;
    // No block runs now: the controller gets every value its blocks took.
    deliver_controller_changes();
}

// Moves waiting control edits into this block's parameter changes and returns the ring position it
// reached. The callers publish that position in edits_processed_to_ only after the plug-in has
// run, which keeps "taken from the ring" apart from "seen by the plug-in".
std::uint64_t VST3PluginInstance::drain_edit_ring() {
    // This comes first because it may clear the whole change list; edits added before it would be
    // lost along with the values a restore cancelled.
    claim_input_changes();
    std::uint64_t at = edit_read.load(std::memory_order_relaxed);
    // Taken before the end is read: the mark lies between the reader and
    // that end, as no drain can pass a write position it has not seen. Read
    // first, so a block with no mark spends no locked exchange.
    if (edit_skip_to.load(std::memory_order_acquire) != kNoEditSkip)
        if (const std::uint64_t skip = edit_skip_to.exchange(kNoEditSkip, std::memory_order_acq_rel);
            skip != kNoEditSkip)
            at = skip;
    // The end is read once, so edits written during the loop wait for the next drain. Equal
    // positions mean an empty ring, and the position after the last slot is 0 again.
    const std::uint64_t end = edit_write.load(std::memory_order_acquire);
    for (; at != end; at = (at + 1) % kEditRingSize) {
        const Edit& e = edit_ring[at];
        // An id the controller does not list (an editor may perform one)
        // never takes a queue a listed parameter needs in this block.
        if (!controller_changes_.holds(e.id)) {
            controller_misses_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        int32 index = 0;
        // The point goes to the offset of the block's last placed change and not to 0, so it does
        // not land ahead of changes already placed for this block.
        if (IParamValueQueue* q = input_changes_->addParameterData(e.id, index))
            q->addPoint(block_last_offset_, e.value, index);
    }
    // Published after the loop has copied the values out, as moving the read position gives the
    // slots back to the writer.
    edit_read.store(at, std::memory_order_release);
    return at;
}

// Starts from a zeroed context for the call in flush_parameters. process refreshes the existing
// one instead, which build_process_record zeroed.
ProcessContext* VST3PluginInstance::build_process_context() {
    process_context_ = ProcessContext{};
    refresh_process_context();
    return &process_context_;
}

void VST3PluginInstance::refresh_process_context() {
    // Writes every field the context ever carries, so a block without a
    // valid transport leaves none of an earlier block's values behind.
    ProcessContext& c = process_context_;
    c.sampleRate = sample_rate;
    const HostTransportBlock* t = transport;
    if (t && t->valid) {
        c.projectTimeSamples = t->position_samples;
        c.projectTimeMusic = t->ppq_position;
        c.tempo = t->tempo_bpm;
        c.timeSigNumerator = t->time_sig_numerator;
        c.timeSigDenominator = t->time_sig_denominator;
        // A valid transport marks musical position, tempo and time signature as valid; the playing
        // and cycle flags are added only when they apply.
        std::uint32_t state = ProcessContext::kProjectTimeMusicValid | ProcessContext::kTempoValid |
                              ProcessContext::kTimeSigValid;
        if (t->playing) state |= ProcessContext::kPlaying;
        if (t->loop_active) {
            c.cycleStartMusic = t->loop_start_ppq;
            c.cycleEndMusic = t->loop_end_ppq;
            state |= ProcessContext::kCycleActive | ProcessContext::kCycleValid;
        } else {
            // Without a loop the old borders are cleared, as the context is reused from block to
            // block.
            c.cycleStartMusic = c.cycleEndMusic = 0.0;
        }
        c.state = state;
    } else if (c.state != 0) {
        // Reached only when an earlier block left a state behind. A state of 0 means the fields
        // are already zero, so a host without a transport skips these writes.
        c.projectTimeSamples = 0;
        c.projectTimeMusic = c.tempo = c.cycleStartMusic = c.cycleEndMusic = 0.0;
        c.timeSigNumerator = c.timeSigDenominator = 0;
        c.state = 0;
    }
}

// process calls this when record_stale_ is set, so a restart costs one rebuild and later blocks
// only patch the record. It keeps raw addresses into the bus tables, silence_, discard_ and
// aux_outputs, which must therefore not be resized while the record is in use.
void VST3PluginInstance::build_process_record() {
    // What stays the same from block to block while the instance is active:
    // the buses, their channel counts and every channel pointer that is not
    // the caller's, the output change list and the context's zeroed fields.
    // `process` fills in the block's frames, the caller's channels, the key,
    // the events and changes and the transport.
    main_in_ = AudioBusBuffers{};
    main_in_.numChannels = has_main_input ? 2 : 0;
    main_out_ = AudioBusBuffers{};
    main_out_.numChannels = 2;
    data_ = ProcessData{};
    data_.processMode = process_mode;
    data_.symbolicSampleSize = kSample32;
    data_.numInputs = has_main_input ? 1 : 0;
    data_.inputs = has_main_input ? &main_in_ : nullptr;
    data_.numOutputs = 1;
    data_.outputs = &main_out_;
    data_.outputParameterChanges = output_changes_;
    data_.outputEvents = nullptr;
    process_context_ = ProcessContext{};
    data_.processContext = &process_context_;

    // The tables are trusted only when their sizes match the bus lists; otherwise the record stays
    // with the single stereo bus set up above. Inputs and outputs are judged separately.
    record_multi_in_ =
        multi_bus && in_buses_.size() == input_channels.size() && in_ptrs_.size() == input_channels.size();
    record_multi_out_ =
        multi_bus && out_buses_.size() == output_channels.size() && out_ptrs_.size() == output_channels.size();
    if (record_multi_in_) {
        for (std::size_t i = 0; i < input_channels.size(); ++i) {
            const std::int32_t n = input_channels[i];
            std::vector<float*>& ptrs = in_ptrs_[i];
            AudioBusBuffers& bus = in_buses_[i];
            bus = AudioBusBuffers{};
            bus.numChannels = n;
            bus.channelBuffers32 = ptrs.data();
            // Channels past the caller's two, and buses with no signal of
            // their own (a key bus without a key this block is set per block).
            std::fill(ptrs.begin(), ptrs.end(), silence_.data());
            // The flags hold one bit per channel, so 2 channels give (1 << 2) - 1 = 3. From 64
            // channels on the mask is written as all ones, because shifting a 64-bit value by 64
            // is undefined.
            if (static_cast<std::int32_t>(i) != main_input_bus)
                bus.silenceFlags = n >= 64 ? ~0ull : ((1ull << n) - 1);
        }
        data_.numInputs = static_cast<int32>(in_buses_.size());
        data_.inputs = in_buses_.empty() ? nullptr : in_buses_.data();
    }
    if (record_multi_out_) {
        for (std::size_t k = 0; k < output_channels.size(); ++k) {
            const std::int32_t n = output_channels[k];
            std::vector<float*>& ptrs = out_ptrs_[k];
            AudioBusBuffers& bus = out_buses_[k];
            bus = AudioBusBuffers{};
            bus.numChannels = n;
            bus.channelBuffers32 = ptrs.data();
            if (k == 0) {
                // process replaces the first pointers with real targets for the block. Channels
                // beyond those keep pointing at discard_, so a wide main output has somewhere to
                // write and the extra sound is dropped.
                std::fill(ptrs.begin(), ptrs.end(), discard_.data());
            } else if (k - 1 < aux_outputs.size()) {
                // Channels the buffer entry does not have are sent to discard_, so the plug-in
                // gets a valid pointer for each of the n channels.
                const auto& entry = aux_outputs[k - 1];
                for (std::int32_t c = 0; c < n; ++c)
                    ptrs[static_cast<std::size_t>(c)] = static_cast<std::size_t>(c) < entry.size()
                                                            ? const_cast<float*>(entry[static_cast<std::size_t>(c)].data())
                                                            : discard_.data();
            } else {
                // These output buses have no buffer; activate switched them off when it left
                // aux_outputs empty.
                std::fill(ptrs.begin(), ptrs.end(), nullptr);
            }
        }
        data_.numOutputs = static_cast<int32>(out_buses_.size());
        data_.outputs = out_buses_.empty() ? nullptr : out_buses_.data();
    }
    record_stale_ = false;
}

// Runs one block. inputs and outputs must have two channels, and frames must not exceed max_block,
// the length of the silence, discard and extra output buffers. A null sidechain means no key for
// this block. Waiting edits and events are used up even if the plug-in reports an error; on an
// inactive instance nothing is touched and the result is false.
bool VST3PluginInstance::process(float** inputs, float** outputs, std::int32_t frames, float** sidechain,
                                 std::int32_t sidechain_channels) {
    if (!processor || !active) return false;
    // The edits have to be in the list before the check further down decides whether the plug-in
    // gets any input changes at all.
    const std::uint64_t drained = drain_edit_ring();
    if (record_stale_) build_process_record();

    data_.numSamples = frames;
    main_in_.channelBuffers32 = inputs;
    main_out_.channelBuffers32 = outputs;
    // A plug-in may mark its outputs silent: each block starts unmarked.
    main_in_.silenceFlags = main_out_.silenceFlags = 0;

    bool mono_out = false;
    const auto need = static_cast<std::size_t>(std::max(frames, 0));
    if (record_multi_in_) {
        if (has_main_input) {
            const auto i = static_cast<std::size_t>(main_input_bus);
            float** ptrs = in_ptrs_[i].data();
            if (input_channels[i] == 1) {
                // If the mix buffer is shorter than the block, the left channel alone is passed
                // rather than writing past its end.
                if (main_in_mix_.size() >= need) {
                    for (std::size_t f = 0; f < need; ++f) main_in_mix_[f] = half_sum(inputs[0][f], inputs[1][f]);
                    ptrs[0] = main_in_mix_.data();
                } else {
                    ptrs[0] = inputs[0];
                }
            } else {
                ptrs[0] = inputs[0];
                if (input_channels[i] > 1) ptrs[1] = inputs[1];
            }
        }
        if (aux_input_bus >= 0) {
            const auto i = static_cast<std::size_t>(aux_input_bus);
            const std::int32_t n = input_channels[i];
            float** ptrs = in_ptrs_[i].data();
            AudioBusBuffers& bus = in_buses_[i];
            if (sidechain && sidechain_channels > 0 && sidechain_active) {
                // A stereo key for a mono bus is mixed down. Otherwise the last key channel is
                // repeated: one key channel on a two-channel bus gives min(0, 0) = 0 and min(1, 0)
                // = 0, so both read channel 0.
                if (n == 1 && sidechain_channels >= 2 && sidechain_mix_.size() >= need) {
                    for (std::size_t f = 0; f < need; ++f) sidechain_mix_[f] = half_sum(sidechain[0][f], sidechain[1][f]);
                    ptrs[0] = sidechain_mix_.data();
                } else {
                    for (std::int32_t c = 0; c < n; ++c) ptrs[c] = sidechain[std::min(c, sidechain_channels - 1)];
                }
                // The record, or an earlier block without a key, marked this bus silent; left in
                // place, the mark would let the plug-in ignore the key.
                bus.silenceFlags = 0;
            } else {
                // The pointers may still lead to the key of an earlier block, whose memory belongs
                // to the caller, so they are set back to silence.
                for (std::int32_t c = 0; c < std::max(n, 1); ++c) ptrs[c] = silence_.data();
                bus.silenceFlags = n >= 64 ? ~0ull : ((1ull << n) - 1);
            }
        }
    }
    if (record_multi_out_) {
        for (AudioBusBuffers& bus : out_buses_) bus.silenceFlags = 0;
        if (!output_channels.empty()) {
            const std::int32_t n = output_channels[0];
            float** ptrs = out_ptrs_[0].data();
            if (n == 1 && main_out_mono_.size() >= need) {
                // Cleared first, so frames the plug-in does not write come out as silence and not
                // as the previous block's sound.
                std::fill(main_out_mono_.begin(), main_out_mono_.begin() + static_cast<std::ptrdiff_t>(need), 0.0f);
                ptrs[0] = main_out_mono_.data();
                mono_out = true;
            } else {
                ptrs[0] = outputs[0];
                if (n > 1) ptrs[1] = outputs[1];
            }
        }
    }

    // With nothing to report the plug-in gets a null list instead of an empty one; the events
    // below are handled the same way.
    data_.inputParameterChanges = input_changes_->used ? input_changes_ : nullptr;
    // Cleared before the call and not after it, so the plug-in's changes from this block stay
    // readable until the next one.
    output_changes_->clear();
    data_.inputEvents = events_->events.empty() ? nullptr : events_;
    refresh_process_context();

    const tresult r = processor->process(data_);
    // Stored only after the call and with release order: whoever sees the new position with an
    // acquiring load also sees what was written before it. The marks below say in the same way
    // that no placed value is still waiting for the plug-in.
    edits_processed_to_.store(drained, std::memory_order_release);
    block_values_unprocessed_.store(false, std::memory_order_release);
    pass_values_unprocessed_.store(false, std::memory_order_release);
    // The single channel goes to both caller channels. After an error or with no frames the
    // caller's buffers are left as they were.
    if (mono_out && r == kResultOk && frames > 0) {
        std::memcpy(outputs[0], main_out_mono_.data(), need * sizeof(float));
        std::memcpy(outputs[1], main_out_mono_.data(), need * sizeof(float));
    }
    // prime turns this on for its own blocks.
    if (forward_output_changes) forward_output_changes_to_controller();
    // The next block starts with no events or changes and with its offsets reset, so nothing from
    // this block is played twice.
    events_->events.clear();
    input_changes_->clear();
    block_last_offset_ = 0;
    last_event_offset = -1;
    return r == kResultOk;
}

// Hands waiting parameter values to the plug-in through a process call without audio. Without
// force, and with nothing waiting, the call is skipped and counts as success. Like process it
// drains the ring and changes the input list, so the two must not run at the same time.
bool VST3PluginInstance::flush_parameters(bool force) {
    if (!active || !processor) return false;
    // Read before the drain so that a restore arriving during this call is not missed. If 3 is
    // read here and a restore raises the count to 4, kept_restores_ becomes 3 at the end and the
    // next claim_input_changes sees the difference and drops the kept values.
    const std::uint64_t restores = restores_.load(std::memory_order_acquire);
    const std::uint64_t drained = drain_edit_ring();
    // Whatever the next block places comes after what this call took (the
    // block's points and the control edits drained among them).
    block_last_offset_ = 0;
    if (!force && input_changes_->used == 0) {
        edits_processed_to_.store(drained, std::memory_order_release);
        // Nothing placed waits (a restore dropped it): no save waits for it.
        pass_values_unprocessed_.store(false, std::memory_order_release);
        return true;
    }
    // A record of its own with no buses and no samples, so the prepared data_ stays as it is for
    // the next block.
    ProcessData data{};
    data.processMode = process_mode;
    data.symbolicSampleSize = kSample32;
    data.inputParameterChanges = input_changes_;
    output_changes_->clear();
    data.outputParameterChanges = output_changes_;
    data.processContext = build_process_context();
    const tresult r = processor->process(data);
    edits_processed_to_.store(drained, std::memory_order_release);
    block_values_unprocessed_.store(false, std::memory_order_release);
    pass_values_unprocessed_.store(false, std::memory_order_release);
    // Plug-ins may ignore changes in a call without samples, so the same
    // values go again at the start of the next block: each parameter's last
    // one alone, at its start, as they are older than any point of that
    // block (at their own offsets a newer point placed ahead of them would
    // lose to them).
    input_changes_->keep_last_values_at_start();
    kept_restores_ = restores;
    return r == kResultOk;
}

void VST3PluginInstance::drop_kept_flush() {
    // The values belong to the audio side, which may be in a block now: it
    // drops them itself before the next block's first change. None of them
    // is waited for by a save any more.
    restores_.fetch_add(1, std::memory_order_acq_rel);
    pass_values_unprocessed_.store(false, std::memory_order_release);
}

// Takes the last point of each queue that has any: 0.2 at offset 0 followed by 0.7 at offset 100
// gives 0.7. Offsets are not kept, as they belong to a block that will not run.
std::vector<std::pair<std::uint32_t, double>> VST3PluginInstance::waiting_values() const {
    std::vector<std::pair<std::uint32_t, double>> out;
    for (std::int32_t i = 0; i < input_changes_->used; ++i) {
        const SimpleParamValueQueue& q = input_changes_->queues[static_cast<std::size_t>(i)];
        if (q.count > 0) out.emplace_back(q.id, q.points[q.count - 1].value);
    }
    return out;
}

void VST3PluginInstance::restore_waiting_values(const std::vector<std::pair<std::uint32_t, double>>& values) {
    // Each parameter's last value at the start of the next block, as a flush
    // keeps them: no point of that block is placed yet, and any that comes is
    // newer. Ids the controller no longer lists go, as a block refuses them.
    // They keep the restores counted when they were placed: a restore before
    // the next block still drops them there.
    for (const auto& [id, value] : values) {
        if (!controller_changes_.holds(id)) continue;
        int32 index = 0;
        if (IParamValueQueue* q = input_changes_->addParameterData(id, index)) q->addPoint(0, value, index);
    }
    block_last_offset_ = 0;
}

// Drops kept values when a restore was counted since they were placed. Only the difference
// matters, so several restores between two blocks lead to one clear.
void VST3PluginInstance::claim_input_changes() {
    const std::uint64_t restores = restores_.load(std::memory_order_acquire);
    if (restores == kept_restores_) return;
    kept_restores_ = restores;
    input_changes_->clear();
}

void VST3PluginInstance::forward_output_changes_to_controller() {
    const ControllerHold c = edit_controller();
    if (!c) return;
    for (int32 i = 0; i < output_changes_->used; ++i) {
        const SimpleParamValueQueue& q = output_changes_->queues[static_cast<std::size_t>(i)];
        // Only the newest point of each parameter matters to the controller, which shows a current
        // value and not a curve.
        if (q.count > 0) c->setParamNormalized(q.id, q.points[q.count - 1].value);
    }
}

// Runs silent blocks and passes the plug-in's parameter answers to its controller, then gives the
// controller the component's state so both agree. At least one block runs, even for a count of 0
// or less. The instance must be active and have a controller, otherwise nothing happens.
void VST3PluginInstance::prime(std::int32_t blocks) {
    if (!active || !processor || !has_edit_controller()) return;
    // The node refuses a count past the limit before it primes; nothing is
    // sized for one whoever calls.
    const std::int32_t params = get_parameter_count();
    if (!plugin_limits::within(plugin_limits::Kind::Parameters, params)) return;
    // The list only grows here; one that is already large enough is not resized.
    if (output_changes_->queues.size() < static_cast<std::size_t>(params))
        output_changes_->resize(static_cast<std::size_t>(params));
    const std::int32_t b = max_block < 1 ? 256 : max_block;
    std::vector<float> in0(static_cast<std::size_t>(b), 0.0f), in1(in0), out0(in0), out1(in0);
    float* ins[2] = {in0.data(), in1.data()};
    float* outs[2] = {out0.data(), out1.data()};
    forward_output_changes = true;
    for (std::int32_t i = 0; i < std::max(blocks, 1); ++i) {
        std::fill(out0.begin(), out0.end(), 0.0f);
        std::fill(out1.begin(), out1.end(), 0.0f);
        // These are ordinary blocks, so edits and events already waiting are used up by the first
        // one. No key is passed, so a key bus with tables receives silence.
        process(ins, outs, b, nullptr, 0);
    }
    forward_output_changes = false;
    const std::vector<std::uint8_t> state = get_component_state();
    // An empty state is not passed on, which leaves the controller with the values the blocks gave
    // it.
    if (!state.empty()) {
        IPtr<MemoryStream> stream(new MemoryStream(state), false);
        edit_controller()->setComponentState(stream.get());
    }
}

// Lists inputs first, then outputs. Names and types are asked from the plug-in now, while widths
// come from the negotiated lists where they have an entry. When a limit is exceeded the result
// carries only the refusal text and no buses, even if some were already listed.
PluginBusLayout VST3PluginInstance::bus_layout() const {
    PluginBusLayout layout;
    if (!component) return layout;
    // The counts may have changed since the load checked them: both are
    // checked again before the first bus is listed, as the load does.
    const int32 counts[2] = {std::max(component->getBusCount(kAudio, kInput), 0),
                             std::max(component->getBusCount(kAudio, kOutput), 0)};
    for (const int32 n : counts)
        if (!plugin_limits::within(plugin_limits::Kind::AudioBuses, n)) {
            layout.refusal = plugin_limits::refusal_text(plugin_limits::Kind::AudioBuses, n);
            return layout;
        }
    std::vector<PluginBusInfo>& list = layout.buses;
    for (int dir = 0; dir < 2; ++dir) {
        const int32 n = counts[dir];
        const auto& negotiated = dir == 0 ? input_channels : output_channels;
        for (int32 i = 0; i < n; ++i) {
            PluginBusInfo b;
            b.is_input = dir == 0;
            b.index = i;
            BusInfo info{};
            if (component->getBusInfo(kAudio, dir, i, info) == kResultOk) {
                if (!plugin_limits::within(plugin_limits::Kind::BusChannels, std::max(info.channelCount, 0))) {
                    layout = {{}, plugin_limits::refusal_text(plugin_limits::Kind::BusChannels, info.channelCount)};
                    return layout;
                }
                b.name = string128_to_string(info.name);
                b.is_main = info.busType == kMain;
                b.channels = info.channelCount;
            } else {
                // Without information the first bus of a direction counts as main and the width as
                // 2, the same width initialize assumes.
                b.is_main = i == 0;
                b.channels = 2;
            }
            // The negotiated count replaces the declared one: a bus declared mono but arranged as
            // stereo is listed with 2 channels.
            if (static_cast<std::size_t>(i) < negotiated.size()) b.channels = negotiated[static_cast<std::size_t>(i)];
            // Inputs other than the main one share the key's state: what was activated while the
            // instance runs, and what is wanted while it does not. An extra output counts as
            // active only if activate gave it a buffer.
            if (dir == 0)
                b.active = i == main_input_bus ? has_main_input
                                               : aux_input_bus >= 0 && (active ? sidechain_active : sidechain_wanted);
            else
                b.active = i == 0 ? has_main_output
                                  : multi_out_enabled && static_cast<std::size_t>(i - 1) < aux_outputs.size();
            list.push_back(std::move(b));
        }
    }
    return layout;
}

// An inactive instance gives 0 without asking the plug-in, so the value has to be read after
// activate.
std::uint32_t VST3PluginInstance::get_latency_samples() {
    return processor && active ? processor->getLatencySamples() : 0;
}

std::int64_t VST3PluginInstance::get_tail_samples() {
    if (!processor || !active) return 0;
    const std::uint32_t t = processor->getTailSamples();
    // VST3 uses the largest 32-bit value for an endless tail, reported here as -1. Any other value
    // is widened to 64 bits, so even one above the signed 32-bit range stays positive.
    return t == 0xFFFFFFFFu ? -1 : static_cast<std::int64_t>(t);
}

std::uint64_t VST3PluginInstance::dropped_events() const {
    // Relaxed order is enough for a plain count: no other data is read on the strength of it.
    return events_->dropped_events.load(std::memory_order_relaxed);
}

}  // namespace zendri
