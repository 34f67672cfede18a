/*
 * Puts native instrument and effect runtimes behind the backend interface of a PluginNode. The
 * loaders create a runtime, load it and attach a backend that shares its ownership; from then on
 * the node's events, parameter edits, state calls and blocks go through that backend, which
 * reports faults and, for instruments, the tail to the node. The free functions after the loaders
 * find the backend again by dynamic_cast. On a node with another kind of backend they return null,
 * false or an empty result, except for the snapshot, which throws.
 */
#include "engine/control/native_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "engine/graph/audio_buffer.h"
#include "engine/hosting/plugin_node.h"

namespace zendri {

namespace {

// A runtime's readback says 0xFFFFFFFF when it cannot tell how long it will
// ring (notes held, a sequencer running): that is the unknown, endless tail
// the other formats report as -1, never a tail of 2^32 frames.
std::int64_t reported_tail(std::uint32_t frames) { return frames == 0xFFFFFFFFu ? -1 : std::int64_t(frames); }

// Indexed by the unit number of an instrument parameter, so the order is part of the contract: 3
// reads as Hz. A number past the end gives an empty unit.
const char* const kUnits[] = {"", "dB", "ms", "Hz", "semitones", "cents", "%", "turns", "Q", "BPM"};

// What a native runtime answers for the parts of a plug-in that it does not have.
class NativeBackendBase : public PluginBackend {
public:
    const std::string& name() const override { return name_; }
    const std::string& vendor() const override { return vendor_; }
    PluginFormat format() const override { return PluginFormat::Native; }
    // Nothing is announced as changed by default; the effect backend overrides the latency answer.
    bool latency_changed(bool) override { return false; }
    bool io_changed(bool) override { return false; }
    bool param_values_changed(bool) override { return false; }
    bool param_titles_changed(bool) override { return false; }
    // The queue calls are deliberately empty: an instrument gets its notes and controllers through
    // take_event() and take_end_of_notes().
    void queue_note_on(std::int16_t, std::int16_t, float, std::int32_t, std::int32_t) override {}
    void queue_note_off(std::int16_t, std::int16_t, float, std::int32_t, std::int32_t) override {}
    void queue_cc(std::int16_t, std::uint8_t, std::uint8_t, std::int32_t) override {}
    void queue_pitch_bend(std::int16_t, std::uint8_t, std::uint8_t, std::int32_t) override {}
    void queue_channel_aftertouch(std::int16_t, std::uint8_t, std::int32_t) override {}
    void queue_poly_pressure(std::int16_t, std::int16_t, std::uint8_t, std::int32_t) override {}
    void queue_note_expression(std::int32_t, std::uint32_t, double, std::uint8_t, std::int32_t) override {}
    // Not the way a native block is rendered: runs_own_block() answers true, and the work is done
    // in run_block().
    bool process(float**, float**, std::int32_t, float**, std::int32_t) override { return false; }
    bool normalized_for_display(std::uint32_t, const std::string&, double&) override { return false; }
    std::string negotiated_arrangement() const override { return "stereo"; }
    PluginBusLayout bus_layout() const override { return {}; }
    bool has_aux_input() const override { return false; }
    const char* note_form() const override { return "native"; }
    bool runs_own_block() const override { return true; }
    // The device state (an effect's, else an instrument's), pumping the
    // runtime itself when `pump`; throws when the runtime cannot give it.
    virtual std::vector<std::uint8_t> snapshot(bool pump) const = 0;

protected:
    // Turns the throw of snapshot() into false. Because the assignment comes after the snapshot
    // has succeeded, a failure leaves `out` as it was.
    bool save(std::vector<std::uint8_t>& out, bool pump) const {
        try {
            out = snapshot(pump);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Filled by the derived constructors; an instrument sets only the name, so its vendor stays
    // empty.
    std::string name_, vendor_;
};

ParameterInfoResult empty_descriptor() { return ParameterInfoResult{}; }

class NativeInstrumentBackend final : public NativeBackendBase {
public:
    explicit NativeInstrumentBackend(std::shared_ptr<NativeRuntime> r) : runtime(std::move(r)) {
        name_ = runtime->display_name();
    }
    bool is_instrument() const override { return true; }
    bool activate(double rate, std::int32_t frames) override {
        // Tested before the cast, which would turn -1 into 4294967295 frames.
        if (frames <= 0 || !runtime->activate(rate, static_cast<std::uint32_t>(frames))) return false;
        // Takes the present count as the baseline. With 3 failures standing now, the first block
        // reports a refused event only if it finds a number other than 3.
        settled_.store(runtime->own_failures(), std::memory_order_relaxed);
        return true;
    }
    void deactivate() override { runtime->deactivate(); }
    bool is_active() const override { return runtime->loaded(); }
    bool set_offline_processing(bool offline) override {
        runtime->set_offline(offline);
        return true;
    }
    std::int64_t latency() override { return 0; }
    std::int64_t tail() override { return reported_tail(runtime->tail_frames()); }
    // Either kind of waiting work asks for a flush: a live release still outstanding, or parameter
    // changes not yet taken.
    bool params_flush_pending() const override {
        return runtime->live_release_pending() || runtime->changes_pending();
    }
    bool control_edits_full() const override { return runtime->ring_full(); }
    // parameters() writes the row count into n; the table it returns is not needed here.
    std::int64_t parameter_count() override {
        std::uint32_t n = 0;
        runtime->parameters(n);
        return std::int64_t{n};
    }
    bool parameter_info(std::int32_t row, ParameterInfoResult& out) override {
        std::uint32_t n = 0;
        const ZS_ParameterInfo* table = runtime->parameters(n);
        // The sign is tested before the cast to unsigned. A bad row also empties `out`, so the
        // caller cannot go on with the values of an earlier row.
        if (!table || row < 0 || static_cast<std::uint32_t>(row) >= n) {
            out = empty_descriptor();
            return false;
        }
        const ZS_ParameterInfo& p = table[row];
        out = ParameterInfoResult{};
        out.id = p.id;
        // A std::string must not be built from a null pointer, hence the tests here and on the
        // next line.
        out.title = p.name ? p.name : "";
        out.short_title = p.key ? p.key : "";
        out.units = p.unit < std::size(kUnits) ? kUnits[p.unit] : "";
        // Kind 2 moves in whole steps: a range from 0 to 4 gives 4 steps, so five values. Every
        // other kind reports 0, meaning continuous.
        out.step_count = p.kind == 2 ? static_cast<std::int32_t>(p.maximum - p.minimum) : 0;
        // The table keeps the default as a plain value, while the descriptor wants it normalized.
        out.default_normalized_value = runtime->to_normalized(p.id, p.default_value);
        out.flags = static_cast<std::int32_t>(p.flags & 1);
        out.min = p.minimum;
        out.max = p.maximum;
        // Read once, so the plain value and the display text below describe the same moment even
        // if the parameter is moving.
        const double normalized = runtime->parameter(p.id);
        out.plain_value = runtime->to_plain(p.id, normalized);
        out.display_string = runtime->display(p.id, normalized);
        return true;
    }
    double parameter(std::uint32_t id) override { return runtime->parameter(id); }
    bool set_parameter(std::uint32_t id, double value, bool, std::int32_t offset) override {
        // An offset before the block counts as its start: -5 becomes 0, where the bare cast would
        // give a huge one.
        return runtime->set_parameter(id, static_cast<std::uint32_t>(std::max(offset, 0)), value);
    }
    double normalized_to_plain(std::uint32_t id, double v) override { return runtime->to_plain(id, v); }
    double plain_to_normalized(std::uint32_t id, double v) override { return runtime->to_normalized(id, v); }
    std::string display_for_normalized(std::uint32_t id, double v) override { return runtime->display(id, v); }
    bool supports_note_expression() override { return true; }
    bool editor_exists() const override { return runtime->editor() != nullptr; }
    std::string own_diagnostics() override { return runtime->diagnostics(); }
    bool flush_parameters(bool) override { return runtime->flush(); }
    bool save_component_state(std::vector<std::uint8_t>& out) override { return save(out, false); }
    // Tells the host that a save may need the runtime to be driven: the plain save does not pump
    // it, the driven one does.
    bool save_needs_block() const override { return true; }
    bool save_component_state_driven(std::vector<std::uint8_t>& out) override { return save(out, true); }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override { return runtime->restore(bytes); }
    bool has_controller_state() const override { return false; }
    // There is no controller state to restore, so only an empty one is accepted.
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override { return bytes.empty(); }

    bool take_event(const ScheduledEvent& event, std::int64_t offset, bool song) override {
        // The live flag is the inverse of `song`. The answer is true whatever becomes of the
        // event; a refusal shows in the failure count that run_block() compares.
        runtime->enqueue(event, static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)), !song);
        return true;
    }
    bool take_end_of_notes(std::int32_t offset, std::uint8_t kind) override {
        // Any other kind is claimed as handled without anything being sent to the runtime.
        if (kind != static_cast<std::uint8_t>(PluginNode::EndNotes::Panic)) return true;
        ScheduledEvent e;
        e.type = EventType::CC;
        // A panic sends controllers 120 (all sound off) and 123 (all notes off) on each of the 16
        // channels: 32 events, all at the same offset and none marked live.
        for (std::uint8_t ch = 0; ch < 16; ++ch) {
            e.channel = ch;
            for (std::uint8_t cc : {std::uint8_t{120}, std::uint8_t{123}}) {
                e.data1 = cc;
                runtime->enqueue(e, static_cast<std::uint64_t>(std::max(offset, 0)), false);
            }
        }
        return true;
    }
    // An instrument has no dry signal: a crossfade fades against silence.
    bool run_block(PluginNode& node, AudioBuffer& buffer, std::size_t frames) override {
        // The bypass state is read once at the start, so a change from the control side cannot
        // split the decisions within this block.
        const bool auto_bypassed = node.is_auto_bypassed.load(std::memory_order_acquire);
        const bool bypassed = node.is_bypassed.load(std::memory_order_acquire);
        const bool ramp = node.bypass_ramp_left.load(std::memory_order_acquire) > 0;
        // The crossfade mixes against the dry copy, which could still hold old samples; zeros make
        // it a fade to or from silence.
        if (ramp && !auto_bypassed && node.dry_copy.size() >= 2 * frames)
            std::fill(node.dry_copy.begin(), node.dry_copy.begin() + static_cast<std::ptrdiff_t>(2 * frames), 0.0f);
        // An automatic bypass silences at once, while the user's bypass waits for its ramp: with
        // 128 frames of ramp left the runtime still renders, so there is something to fade.
        const bool silent = auto_bypassed || (bypassed && !ramp);
        // An event refused since the last block (the block's own, handed in
        // before it runs) resets the runtime in this one and cuts its notes.
        const std::uint64_t before = runtime->own_failures();
        if (before != settled_.load(std::memory_order_relaxed)) node.report_render_fault(PlugInFault::EventRefused);
        bool ran = false;
        if (buffer.channels == 2) {
            // Called even when silent, so the runtime still sees the block and its events.
            runtime->process(buffer.data, static_cast<std::uint32_t>(frames), node.transport, silent);
            ran = runtime->own_failures() == before;
            if (!ran) node.report_render_fault(PlugInFault::ProcessFailed);
        } else {
            // Only stereo can be rendered; any other width gets silence. A negative channel count
            // is taken as 0, which leaves nothing to fill.
            std::fill(buffer.data, buffer.data + frames * static_cast<std::size_t>(std::max(buffer.channels, 0)), 0.0f);
            node.report_render_fault(PlugInFault::StereoOnly);
        }
        if (ramp && !auto_bypassed) node.apply_bypass_crossfade(buffer, frames);
        node.publish_tail(reported_tail(runtime->tail_frames()));
        // Failures of this block are settled here, so the next one does not report them again as
        // refused events.
        settled_.store(runtime->own_failures(), std::memory_order_relaxed);
        return ran;
    }
    // Bypassed, an instrument is silent.
    void run_held_off_block(PluginNode&, AudioBuffer& buffer, std::size_t frames) override {
        std::fill(buffer.data, buffer.data + frames * static_cast<std::size_t>(std::max(buffer.channels, 0)), 0.0f);
    }

    // Asks for the device state, where the editor's patch snapshot asks the same runtime for
    // kStatePatch.
    std::vector<std::uint8_t> snapshot(bool pump) const override {
        return runtime->state(pump, NativeRuntime::kStateDevice);
    }

    std::shared_ptr<NativeRuntime> runtime;

private:
    // The runtime's own failure count when its last block ended, or when it
    // was activated (a render pass restarts it before its first events).
    std::atomic<std::uint64_t> settled_{0};
};

class NativeEffectBackend final : public NativeBackendBase {
public:
    explicit NativeEffectBackend(std::shared_ptr<NativeEffectRuntime> e) : effect(std::move(e)) {
        name_ = effect->display_name();
        vendor_ = "Zendri";
    }
    bool is_instrument() const override { return false; }
    bool activate(double rate, std::int32_t frames) override {
        if (frames <= 0 || !effect->activate(rate, static_cast<std::uint32_t>(frames))) return false;
        // The latency at activation counts as taken, so latency_changed() stays false until the
        // runtime reports another one.
        taken_latency_.store(effect->latency(), std::memory_order_release);
        // Sized here so that holding a block on the audio thread needs no allocation. Clearing the
        // frame count drops input kept from before this activation.
        held_input_.assign(2 * static_cast<std::size_t>(frames), 0.0f);
        held_frames_ = 0;
        return true;
    }
    void deactivate() override { effect->deactivate(); }
    bool is_active() const override { return effect->loaded(); }
    // The mode itself is ignored: switching in either direction only resets the runtime.
    bool set_offline_processing(bool) override {
        effect->reset();
        return true;
    }
    std::int64_t latency() override { return effect->latency(); }
    // The runtime announces nothing: its readback after each block is the
    // announcement, so a latency other than the one the node last took is a
    // change (a look-ahead the automation moved), live and in a render alike.
    bool latency_changed(bool clear) override {
        const std::uint32_t now = effect->latency();
        const bool changed = now != taken_latency_.load(std::memory_order_acquire);
        // Without `clear` the change goes on being reported. If 256 was taken and the effect now
        // says 512, each call answers true until one with `clear` takes the 512.
        if (clear) taken_latency_.store(now, std::memory_order_release);
        return changed;
    }
    std::int64_t tail() override { return reported_tail(effect->tail()); }
    bool params_flush_pending() const override { return effect->changes_pending(); }
    bool control_edits_full() const override { return effect->ring_full(); }
    // Asks for one row after another until the runtime has none, so the rows must be numbered from
    // 0 without gaps.
    std::int64_t parameter_count() override {
        std::int32_t n = 0;
        while (effect->parameter_info(n)) ++n;
        return n;
    }
    bool parameter_info(std::int32_t row, ParameterInfoResult& out) override {
        const ZL_Parameter* p = effect->parameter_info(row);
        // Reset before the row is tested, so an unknown row leaves an empty descriptor.
        out = ParameterInfoResult{};
        if (!p) return false;
        out.id = p->id;
        out.title = out.short_title = p->name;
        out.units = p->unit;
        out.min = p->minimum;
        out.max = p->maximum;
        // Bit 1 of the effect's flags becomes bit 0 of the descriptor: 2 gives 1, and 1 gives 0.
        // Instruments keep the same meaning in bit 0 already, so the two tables must not be read
        // alike.
        out.flags = (p->flags & 2) ? 1 : 0;
        out.step_count = p->kind == 2 ? static_cast<std::int32_t>(p->maximum - p->minimum) : 0;
        out.default_normalized_value = effect->to_normalized(p->id, p->default_value);
        const double normalized = effect->parameter(p->id);
        out.plain_value = effect->to_plain(p->id, normalized);
        out.display_string = effect->display(p->id, normalized);
        return true;
    }
    double parameter(std::uint32_t id) override { return effect->parameter(id); }
    bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) override {
        // An edit that arrives this way counts as not automated; set_parameter_from() lets the
        // caller say which it is.
        return set_parameter_from(id, value, in_block, offset, false);
    }
    bool set_parameter_from(std::uint32_t id, double value, bool, std::int32_t offset, bool automation) override {
        return effect->set_parameter(id, value, static_cast<std::uint32_t>(std::max(offset, 0)), automation);
    }
    double normalized_to_plain(std::uint32_t id, double v) override { return effect->to_plain(id, v); }
    double plain_to_normalized(std::uint32_t id, double v) override { return effect->to_normalized(id, v); }
    std::string display_for_normalized(std::uint32_t id, double v) override { return effect->display(id, v); }
    bool supports_note_expression() override { return effect->has_editor(); }
    std::string own_diagnostics() override { return effect->diagnostics(); }
    bool flush_parameters(bool) override { return effect->flush(); }
    bool save_component_state(std::vector<std::uint8_t>& out) override { return save(out, false); }
    bool save_needs_block() const override { return true; }
    bool save_component_state_driven(std::vector<std::uint8_t>& out) override { return save(out, true); }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override { return effect->restore(bytes); }
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override { return bytes.empty(); }

    bool run_block(PluginNode& node, AudioBuffer& buffer, std::size_t frames) override {
        // Counts the buffer's real width, unlike the dry copy, which holds two channels per frame
        // whatever the buffer has.
        const std::size_t samples = frames * static_cast<std::size_t>(std::max(buffer.channels, 0));
        const bool auto_bypassed = node.is_auto_bypassed.load(std::memory_order_acquire);
        const bool bypassed = node.is_bypassed.load(std::memory_order_acquire);
        const bool ramp = node.bypass_ramp_left.load(std::memory_order_acquire) > 0;
        // Both the delayed dry signal and the crossfade need room for 2 * frames samples, 1024 for
        // a block of 512. Growing the copy on the audio thread is no option, so the block is
        // silenced and reported as skipped.
        if (node.dry_copy.size() < 2 * frames) {
            std::fill(buffer.data, buffer.data + samples, 0.0f);
            node.report_render_fault(PlugInFault::SkippedBlock);
            return false;
        }
        const auto n = static_cast<std::uint32_t>(frames);
        if (buffer.channels != 2) {
            // Bypassed, it passes any width through, late by the latency it
            // keeps for the mix; playing, it has only two channels to give.
            // A crossfade into the bypass still pending (begun while no block
            // ran the node) cannot run at this width: it ends here.
            if (auto_bypassed || bypassed) {
                if (ramp) {
                    // The final mix is stored before the ramp count falls to 0, so a thread that
                    // acquires that 0 also sees the finished mix.
                    node.bypass_mix.store(node.bypass_mix_target.load(std::memory_order_acquire),
                                          std::memory_order_release);
                    node.bypass_ramp_left.store(0, std::memory_order_release);
                }
                pass_through_in_time(node, buffer, n);
            } else {
                std::fill(buffer.data, buffer.data + samples, 0.0f);
                node.report_render_fault(PlugInFault::StereoOnly);
            }
            // False because the runtime did not run, even where the input was passed through
            // correctly.
            return false;
        }
        // The input of a block held off reaches the runtime first, its output
        // unheard: a bypassed effect hears every block, so its look-ahead is
        // current when the bypass is lifted.
        if (held_frames_ > 0) {
            if (!effect->process(held_input_.data(), held_frames_)) node.report_render_fault(PlugInFault::ProcessFailed);
            // Cleared after a failure too, so the held input is offered to the runtime only once.
            held_frames_ = 0;
        }
        // Has to come before process(), which overwrites the input in place. It runs on every
        // stereo block, bypassed or not, so the delay line already holds the recent past when a
        // bypass begins.
        effect->delay_dry(buffer.data, node.dry_copy.data(), n, taken_latency(node));
        const bool ran = effect->process(buffer.data, n);
        if (!ran) node.report_render_fault(PlugInFault::ProcessFailed);
        // The effect has processed the block in any case; once the bypass is complete, its output
        // is replaced by the delayed input. During a ramp the two are blended instead.
        if (auto_bypassed || (bypassed && !ramp))
            std::copy(node.dry_copy.begin(), node.dry_copy.begin() + static_cast<std::ptrdiff_t>(2 * frames),
                      buffer.data);
        else if (ramp)
            node.apply_bypass_crossfade(buffer, frames);
        return ran;
    }

    // Bypassed, the effect passes its input as late as its latency: the dry
    // line is the host's, outside the runtime library, and the control side's
    // take of the ring never touches it. The runtime hears the input at the
    // next block; of a run of held blocks, the last one, which fills the
    // look-ahead.
    void run_held_off_block(PluginNode& node, AudioBuffer& buffer, std::size_t frames) override {
        if (node.dry_copy.size() < 2 * frames) {
            std::fill(buffer.data, buffer.data + frames * static_cast<std::size_t>(std::max(buffer.channels, 0)), 0.0f);
            node.report_render_fault(PlugInFault::SkippedBlock);
            return;
        }
        // The copy is taken before pass_through_in_time() overwrites the buffer with delayed
        // samples. A block of another width, or longer than the activation size, is passed on
        // without being kept, and an input held earlier stays in place.
        if (buffer.channels == 2 && held_input_.size() >= 2 * frames) {
            std::copy(buffer.data, buffer.data + 2 * frames, held_input_.begin());
            held_frames_ = static_cast<std::uint32_t>(frames);
        }
        pass_through_in_time(node, buffer, static_cast<std::uint32_t>(frames));
    }

    std::vector<std::uint8_t> snapshot(bool pump) const override { return effect->state(pump); }

    std::shared_ptr<NativeEffectRuntime> effect;

private:
    // The latency the node last took (read with a clear, or at activation).
    std::atomic<std::uint32_t> taken_latency_{0};
    // The input of the last block held off that the runtime has not heard
    // yet (audio thread only; sized at activation, one block at most).
    std::vector<float> held_input_;
    // 0 means that no input is waiting; otherwise the frames of held_input_ that the next stereo
    // block must play to the runtime first.
    std::uint32_t held_frames_ = 0;

    // The dry copy is as late as the latency the mix compensates this node
    // for, the one it last published, not the one it was activated with.
    static std::uint32_t taken_latency(const PluginNode& node) {
        // A negative latency is taken as 0, since the cast would otherwise ask for an enormous
        // delay.
        return static_cast<std::uint32_t>(std::max(node.latency_samples(), 0));
    }

    // The effect's stereo dry line carries the first two channels (a single
    // one as both); a channel past them has no line and passes undelayed.
    void pass_through_in_time(PluginNode& node, AudioBuffer& buffer, std::uint32_t frames) {
        const auto width = static_cast<std::size_t>(std::max(buffer.channels, 0));
        if (width == 0) return;
        // The node's dry copy serves as stereo scratch space. Both callers have already made sure
        // that it holds 2 * frames samples.
        float* pair = node.dry_copy.data();
        for (std::size_t i = 0; i < frames; ++i) {
            pair[2 * i] = buffer.data[i * width];
            // For a width of 6, the first two samples of each frame go into the pair and the other
            // four stay as they are. For mono, the one sample goes to both sides.
            pair[2 * i + 1] = buffer.data[i * width + (width > 1 ? 1 : 0)];
        }
        // Delays in place: the pair is both input and output.
        effect->delay_dry(pair, pair, frames, taken_latency(node));
        // Writes back no more channels than the buffer has, so mono takes only the left side of
        // the pair.
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t c = 0; c < std::min<std::size_t>(width, 2); ++c) buffer.data[i * width + c] = pair[2 * i + c];
    }
};

}  // namespace

bool load_native_effect(PluginNode& node, const std::string& path, const std::string& capability_id,
                        const std::string& instance_uuid) {
    auto effect = std::make_shared<NativeEffectRuntime>();
    // A failed load leaves only its error text on the node; no backend is attached and no field is
    // changed.
    if (!effect->load(path, capability_id, instance_uuid)) {
        node.last_error = effect->error();
        return false;
    }
    node.attach_backend(std::make_unique<NativeEffectBackend>(effect));
    node.module_path = path;
    node.uid_string = capability_id;
    node.native_effect = true;
    node.is_instrument = false;
    return true;
}

bool load_native(PluginNode& node, const std::string& path, const std::string& capability_id,
                 const std::string& instance_uuid) {
    // This one capability is an effect; every other id is loaded as an instrument. The test comes
    // first, so no instrument runtime is created for it.
    if (capability_id == kLimiterCapability) return load_native_effect(node, path, capability_id, instance_uuid);
    auto runtime = std::make_shared<NativeRuntime>();
    if (!runtime->load(path, capability_id, instance_uuid)) {
        node.last_error = runtime->error();
        return false;
    }
    node.attach_backend(std::make_unique<NativeInstrumentBackend>(runtime));
    node.module_path = path;
    node.uid_string = capability_id;
    node.is_instrument = true;
    return true;
}

// Returns shared ownership, so the runtime stays valid for the caller after the node has dropped
// its backend. A node without an instrument backend, an effect included, gives null.
std::shared_ptr<NativeRuntime> native_runtime(const PluginNode& node) {
    const auto* b = dynamic_cast<const NativeInstrumentBackend*>(node.backend_ptr());
    return b ? b->runtime : nullptr;
}

std::shared_ptr<NativeEffectRuntime> native_effect(const PluginNode& node) {
    const auto* b = dynamic_cast<const NativeEffectBackend*>(node.backend_ptr());
    return b ? b->effect : nullptr;
}

// The success flag is dropped: a bad row and a node that is no native instrument both give an
// empty descriptor.
ParameterInfoResult native_parameter_info(const PluginNode& node, std::int32_t row) {
    ParameterInfoResult out;
    if (auto* b = dynamic_cast<NativeInstrumentBackend*>(node.backend_ptr())) b->parameter_info(row, out);
    return out;
}

ParameterInfoResult effect_parameter_info(const PluginNode& node, std::int32_t row) {
    ParameterInfoResult out;
    if (auto* b = dynamic_cast<NativeEffectBackend*>(node.backend_ptr())) b->parameter_info(row, out);
    return out;
}

bool native_monitor_active(PluginNode& node, bool active) {
    auto* b = dynamic_cast<NativeInstrumentBackend*>(node.backend_ptr());
    if (!b) return false;
    // A bypassed node is not monitored even when asked to be. The call still goes through with
    // false, so monitoring that was on is switched off.
    const bool on = active && !node.is_bypassed.load(std::memory_order_acquire) &&
                    !node.is_auto_bypassed.load(std::memory_order_acquire);
    return b->runtime->monitor_active(on);
}

void native_release_source(PluginNode& node, std::uint64_t source_key) {
    if (auto* b = dynamic_cast<NativeInstrumentBackend*>(node.backend_ptr())) b->runtime->release_source(source_key);
}

// False means either that the node has no instrument backend or that the runtime did not take the
// event.
bool native_midi(PluginNode& node, const MidiInEvent& event, std::uint64_t offset) {
    auto* b = dynamic_cast<NativeInstrumentBackend*>(node.backend_ptr());
    return b && b->runtime->enqueue_midi(event, offset);
}

std::vector<ZS_RuntimeVoice> native_voices(const PluginNode& node) {
    const auto runtime = native_runtime(node);
    return runtime ? runtime->voices() : std::vector<ZS_RuntimeVoice>{};
}

// The cast to the common base serves instruments and effects alike. Unlike the backends' save
// calls, this lets an exception from the runtime reach the caller.
std::vector<std::uint8_t> native_snapshot(const PluginNode& node, bool pump) {
    if (const auto* b = dynamic_cast<const NativeBackendBase*>(node.backend_ptr())) return b->snapshot(pump);
    throw std::runtime_error("device has no native runtime");
}

}  // namespace zendri
