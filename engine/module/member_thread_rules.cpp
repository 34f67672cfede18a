// The thread rule of every member of the engine and of what it hands out, and
// the one table of the lock-free ones.
#include "engine/module/member_thread_rules.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/bindings/interpreter_lock.h"

#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/hosting/plugin_node.h"
#include "engine/live/live_launcher.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/stage_sync.h"
#include "engine/media/offline_renderer.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace py = pybind11;

namespace zendri {

ControlMutex* thread_rule_owner(const AudioEngine& engine) {
    return &const_cast<AudioEngine&>(engine).control_mutex();
}
ControlMutex* thread_rule_owner(const AudioGraph& graph) {
    return graph.host_mutex ? graph.host_mutex : &graph.own_mutex.mutex;
}
ControlMutex* thread_rule_owner(const EventScheduler& scheduler) {
    return scheduler.engine ? &scheduler.engine->control_mutex() : &scheduler.own_mutex.mutex;
}
ControlMutex* thread_rule_owner(const AudioNode& node) {
    // A plug-in node keeps the engine it renders for; any other node the
    // engine or host graph that took it, else its own.
    if (const auto* plugin = dynamic_cast<const PluginNode*>(&node))
        if (plugin->render_guard_mutex) return plugin->render_guard_mutex;
    return node.host_mutex ? node.host_mutex : &node.own_mutex.mutex;
}
ControlMutex* thread_rule_owner(const LiveLauncher& launcher) { return &launcher.control_mutex(); }
ControlMutex* thread_rule_owner(const LivePlayer& player) { return &player.control_mutex(); }
ControlMutex* thread_rule_owner(const LiveRig& rig) { return &rig.control_mutex(); }
ControlMutex* thread_rule_owner(const PluginNode& node) {
    return thread_rule_owner(static_cast<const AudioNode&>(node));
}
ControlMutex* thread_rule_owner(const OfflineRenderer& renderer) {
    return renderer.engine_mutex ? renderer.engine_mutex : &renderer.own_mutex.mutex;
}
ControlMutex* thread_rule_owner(const StageSync& sync) { return &sync.control_mutex(); }
ControlMutex* thread_rule_owner(const TempoMap& map) {
    return map.engine ? &map.engine->control_mutex() : &map.own_mutex.mutex;
}
ControlMutex* thread_rule_owner(const Transport& transport) {
    // A host's transport reads its map on every step: the map's hold covers both.
    if (transport.engine) return &transport.engine->control_mutex();
    return transport.tempo_map ? thread_rule_owner(*transport.tempo_map) : &transport.own_mutex.mutex;
}

}  // namespace zendri

namespace zendri::module {

namespace {

// The rule `member` ("Class.member") declares: its own, else its class's; null for none.
const ThreadRule* rule_of(const std::map<std::string, ThreadRule>& declared, const std::string& member) {
    auto at = declared.find(member);
    if (at == declared.end()) at = declared.find(member.substr(0, member.rfind('.')) + ".*");
    return at == declared.end() ? nullptr : &at->second;
}

// The engine's own command that makes the same change, queued past a render.
const char* engine_command_for(const std::string& member) {
    static const std::map<std::string, const char*> commands{
        {"ChannelStrip.gain", "cmd_set_channel_gain"},        {"ChannelStrip.pan", "cmd_set_channel_pan"},
        {"ChannelStrip.muted", "cmd_set_channel_mute"},       {"ChannelStrip.solo", "cmd_set_channel_solo"},
        {"SfizzNode.load_sfz", "cmd_load_sfz_bank"},          {"MasterStrip.set_width_state", "cmd_set_master_width_state"},
        {"MasterStrip.set_width_value", "cmd_set_master_width_state"},
        {"MasterStrip.set_mid_gain_db", "cmd_set_master_width_state"},
        {"MasterStrip.set_side_gain_db", "cmd_set_master_width_state"},
        {"MasterStrip.set_mono_maker_hz", "cmd_set_master_width_state"},
        {"TempoMap.add_tempo_change", "cmd_set_tempo_map"},   {"TempoMap.clear", "cmd_set_tempo_map"},
        {"TempoMap.set_default_bpm", "cmd_set_tempo_map"},    {"TempoMap.set_changes", "cmd_set_tempo_map"},
        {"TempoMap.set_meter_changes", "cmd_set_tempo_map"},  {"Transport.play", "cmd_play"},
        {"Transport.stop", "cmd_stop"},                       {"Transport.pause", "cmd_pause"},
        {"Transport.seek_to_beat", "cmd_seek"},               {"Transport.seek_to_measure", "cmd_seek"},
        {"Transport.set_loop", "cmd_set_loop"},               {"Transport.set_time_signature", "cmd_set_time_signature"},
        {"EventScheduler.add_event", "cmd_set_scheduled_events"},
        {"EventScheduler.add_events", "cmd_set_scheduled_events"},
        {"EventScheduler.clear", "cmd_set_scheduled_events"},
    };
    const auto at = commands.find(member);
    return at == commands.end() ? nullptr : at->second;
}

}  // namespace

void refuse_held_change(ControlMutex* owner, const char* member, MemberAccess access) {
    // An object no engine owns is played by no stream and read by no render:
    // its own mutex is all it needs.
    AudioEngine* engine = AudioEngine::owning(owner);
    if (!engine) return;
    const char* why = engine->held_change_refusal(access == MemberAccess::Change);
    if (!why) return;
    std::string text = std::string(member) + " rejected: " + why;
    if (const char* command = engine_command_for(member))
        text += std::string("; AudioEngine.") + command + " queues the same change";
    throw std::runtime_error(text);
}

void refuse_unconstructed_argument(const void* object, const std::type_info& type, const char* name, int index) {
    // The body may run without the interpreter lock: take it to look.
    bindings::HeldLock held;
    if (!held) throw std::runtime_error("the interpreter is shutting down");
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (!info) return;  // no module class: nothing pybind11 could hand over unconstructed
    // Every object a constructor made, or the module handed out, is
    // registered under its address (a derived class's object too) while
    // Python holds it; storage that `cls.__new__(cls)` left is not.
    if (py::detail::get_internals().registered_instances.count(object)) return;
    refuse_never_constructed_argument(type, name, index);
}

void refuse_never_constructed_argument(const std::type_info& type, const char* name, int index) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    throw py::type_error(std::string(name) + ": argument " + std::to_string(index) + " (" +
                         (info ? info->type->tp_name : type.name()) +
                         ") was never constructed (made by __new__ without __init__)");
}

// Every lock-free member. A new object's constructor is one: no other thread
// can reach the object before it exists.
const std::vector<LockFreeEntry>& lock_free_members() {
    static const std::vector<LockFreeEntry> table{
        {"AudioEngine.__init__", "none: a new engine"},
        {"AudioEngine.is_running", "DeviceStream::running_ load acquire"},
        {"AudioEngine.callback_epoch", "AudioEngine::callback_epoch load acquire"},
        {"AudioEngine.inject_device_event_for_test",
         "DeviceStream::stream_died_, device_gone_, default_output_changed_, sample_rate_changed_, new_sample_rate_ "
         "store release"},
        {"AudioEngine.max_tracks", "none: a constant"},
        {"AudioEngine.get_device_events",
         "DeviceStream::stream_died_, device_gone_, default_output_changed_, sample_rate_changed_, new_sample_rate_, "
         "running_, stopping_ load acquire; stream_mutex_ try_lock only"},
        {"AudioEngine.midi_out_host_time_ns", "none: the host clock"},
        {"AudioEngine.graph_lock_acquire_count", "GraphLockState::acquire_count load seq_cst"},
        {"AudioEngine.graph_lock_generation", "GraphLockState::generation load acquire"},
        {"AudioEngine.graph_lock_ack_generation", "GraphLockState::ack_generation load acquire"},
        {"AudioEngine.graph_lock_window_count", "GraphLockState::window_count load seq_cst"},
        {"AudioEngine.deadline_miss_count", "CallbackStats::deadline_miss_count load seq_cst"},
        {"AudioEngine.command_queue_depth_watermark", "CallbackStats::command_queue_depth_watermark load seq_cst"},
        {"AudioEngine.silence_callback_count", "AudioEngine::silence_callback_count load acquire"},
        {"AudioEngine.silence_frame_count", "AudioEngine::silence_frame_count load acquire"},
        {"AudioEngine.last_callback_frame_count", "TelemetryRing::last_frame_count load acquire"},
        {"AudioEngine.graph_plan_generation", "AudioGraph::plan_generation load acquire"},
        {"AudioEngine.graph_process_refusal_count", "AudioGraph::process_refusals load seq_cst"},
        {"AudioEngine.graph_capacity_refusal_count", "AudioGraph::capacity_refusals load seq_cst"},
        // The scope's own hold: holding the engine first would wait on it.
        {"AudioEngine.DeviceEditScope.__enter__", "none: the hold was taken when the scope opened"},
        {"AudioEngine.DeviceEditScope.__exit__",
         "none of its own: releases the scope's hold of the engine's control mutex (ControlMutex unlock, or adopt "
         "on another thread)"},
        {"AudioGraph.__init__", "none: a new graph"},
        {"AudioGraph.plan_generation", "AudioGraph::plan_generation load acquire"},
        {"AudioGraph.process_refusal_count", "AudioGraph::process_refusals load seq_cst"},
        {"AudioGraph.capacity_refusal_count", "AudioGraph::capacity_refusals load seq_cst"},
        // The engine's nodes: mixer fields the audio thread reads each block
        // are atomics, so a host read is one access (a write is locked: a
        // render refuses it).
        {"BusNode.__init__", "none: a new node"},
        {"ChannelStrip.__init__", "none: a new node"},
        {"LatencyTestNode.__init__", "none: a new node"},
        {"MasterStrip.__init__", "none: a new node"},
        {"Metronome.__init__", "none: a new node"},
        {"SfizzNode.__init__", "none: a new node"},
        {"BusNode.peak_left", "BusNode::meter.peak_left load relaxed"},
        {"BusNode.peak_right", "BusNode::meter.peak_right load relaxed"},
        {"BusNode.rms_left", "BusNode::meter.rms_left load relaxed"},
        {"BusNode.rms_right", "BusNode::meter.rms_right load relaxed"},
        {"ChannelStrip.peak_left", "ChannelStrip::meter.peak_left load relaxed"},
        {"ChannelStrip.peak_right", "ChannelStrip::meter.peak_right load relaxed"},
        {"ChannelStrip.rms_left", "ChannelStrip::meter.rms_left load relaxed"},
        {"ChannelStrip.rms_right", "ChannelStrip::meter.rms_right load relaxed"},
        {"InputNode.peak_left", "InputNode::left_peak load relaxed"},
        {"InputNode.peak_right", "InputNode::right_peak load relaxed"},
        {"InputNode.reset_peaks", "InputNode::left_peak, right_peak store relaxed"},
        {"MasterStrip.guarded_samples", "MasterStrip::guarded_samples load relaxed (the audio thread adds, relaxed)"},
        {"MasterStrip.peak_left", "MasterStrip::meter.peak_left load relaxed"},
        {"MasterStrip.peak_right", "MasterStrip::meter.peak_right load relaxed"},
        {"MasterStrip.rms_left", "MasterStrip::meter.rms_left load relaxed"},
        {"MasterStrip.rms_right", "MasterStrip::meter.rms_right load relaxed"},
        {"MasterStrip.loudness_enabled", "MasterStrip::loudness_enabled load relaxed, exchange acq_rel; loudness_reset_requested store release (the readings have one writer, the processing side)"},
        {"MasterStrip.request_loudness_reset", "MasterStrip::loudness_reset_requested store release"},
        {"MasterStrip.momentary_lufs", "MasterStrip::loudness_enabled, loudness_reset_requested load acquire; momentary_lufs load relaxed"},
        {"MasterStrip.short_term_lufs", "MasterStrip::loudness_enabled, loudness_reset_requested load acquire; short_term_lufs load relaxed"},
        {"MasterStrip.integrated_lufs", "MasterStrip::loudness_enabled, loudness_reset_requested load acquire; integrated_lufs load relaxed"},
        {"MasterStrip.true_peak", "MasterStrip::loudness_enabled, loudness_reset_requested load acquire; true_peak load relaxed"},
        {"MasterStrip.width_anchor_slot", "MasterStrip::width_anchor_slot load relaxed"},
        {"AudioFileNode.warp_inline_primes", "AudioFileNode::warp_inline_primes load relaxed"},
        {"AudioFileNode.warp_spare_primes_used", "AudioFileNode::warp_spare_primes_used load relaxed"},
        {"AudioFileNode.warp_publication_primes_used", "AudioFileNode::warp_publication_primes_used load relaxed"},
        {"EventScheduler.__init__", "none: a new scheduler"},
        {"LiveLauncher.__init__", "none: a new launcher"},
        // Holding the launcher across the stretching would queue a clip
        // behind it instead of refusing it: it takes only its own
        // preparation mutex, and the bank mutex for the short steps (the
        // clip count read and `preparing_` raised, room made, the bank
        // published), against which add_clip refuses.
        {"LiveLauncher.prepare_tempo",
         "LiveLauncher::prepared_count_ load/fetch_add seq_cst, published_ store (ReaderCount order); the clip "
         "list, banks and budget under preparation_mutex_ and bank_mutex_"},
        {"LiveLauncher.state", "Seqlocked snapshot_: sequence load acquire, values load relaxed"},
        {"LiveLauncher.lost_events", "LiveLauncher::lost_events load seq_cst"},
        {"LiveLauncher.monitor", "LiveLauncher::monitor store seq_cst"},
        {"LiveInstrumentRig.__init__", "none: a new rig"},
        {"LiveInstrumentRig.suspend_section_cues", "LiveRig::follow_cues store seq_cst"},
        {"LiveInstrumentRig.release_notes", "LiveRig::muted, release_request store seq_cst"},
        {"LiveInstrumentRig.active", "LiveRig::active load acquire"},
        {"LiveInstrumentRig.muted", "LiveRig::muted load seq_cst"},
        {"LiveInstrumentRig.dropped", "LiveRig::dropped load seq_cst"},
        {"LiveInstrumentRig.attacks", "LiveRig::attacks_ load relaxed (counters)"},
        {"LiveInstrumentRig.releases", "LiveRig::releases_ load relaxed (counters)"},
        {"LiveProgram.__init__", "none: a new program (built on a launcher: the launcher's own mutex seals it)"},
        {"LiveProgram.waiting_for_print", "LivePlayer::waiting_for_print load seq_cst"},
        {"LiveProgram.print_misses", "LivePlayer::print_misses load seq_cst"},
        {"LiveProgram.cue_levels", "LivePlayer::cue_levels load seq_cst"},
        {"LiveProgram.pair_time", "LivePlayer::pair_time load seq_cst"},
        {"LiveProgram.pedal_requests", "LivePlayer::pedal_requests load seq_cst"},
        {"LiveProgram.host_ns", "none: the host clock"},
        {"PluginNode.__init__", "none: a new node"},
        {"PluginNode.is_offline_placeholder", "PluginNode::is_offline_placeholder load acquire"},
        {"PluginNode.sounding_note_count", "PluginNode::sounding_note_count load acquire"},
        {"PluginNode.events_carried", "PluginNode::events_carried load acquire"},
        {"PluginNode.is_bypassed", "PluginNode::is_bypassed load acquire"},
        {"PluginNode.is_auto_bypassed", "PluginNode::is_auto_bypassed load acquire"},
        {"PluginNode.has_sidechain_input", "PluginNode::has_sidechain_input load acquire"},
        {"SineGenerator.__init__", "none: a new generator"},
        // The engine's test tone: the audio thread reads its fields each block.
        {"SineGenerator.frequency", "SineGenerator::frequency atomic_ref load/store relaxed"},
        {"SineGenerator.amplitude", "SineGenerator::amplitude atomic_ref load/store relaxed"},
        {"SineGenerator.reset", "SineGenerator::phase atomic_ref store relaxed"},
        // No constructor or member hands a writer to Python; its reads are the
        // recording thread's atomics and the path fixed when it started.
        {"RecordWriter.is_recording", "RecordWriter::recording load acquire"},
        {"RecordWriter.frames_written", "RecordWriter::frames_written load relaxed"},
        {"RecordWriter.error", "RecordWriter::error_code load acquire"},
        {"RecordWriter.file_path", "none: RecordWriter::path, set by start before the writer runs"},
        {"NativeEditorLease.status",
         "NativeEditorRuntime accepted generation, parameter changes, render activity load acquire"},
        {"NativeEffectLease.status", "NativeEffectRuntime delivered and write indices, failures load acquire"},
        // A render runs from a copy of its settings and claims the engine
        // through its own guard; holding the engine across it would queue
        // every engine member behind the render instead of refusing it.
        {"OfflineRenderer.__init__", "none: a new renderer (the engine's lists copied under its control mutex)"},
        {"OfflineRenderer.render",
         "OfflineRenderer::rendering compare_exchange acq_rel (one render at a time); the engine's offline claim"},
        {"OfflineRenderer.cancel", "OfflineRenderer::cancel_requested store seq_cst"},
        {"OfflineRenderer.is_rendering", "OfflineRenderer::rendering load acquire"},
        // The stage objects the audio thread shares: each member keeps the
        // interpreter lock, so the rings' host ends have one user at a time.
        {"StageSync.__init__", "none: a new sync"},
        {"StageSync.authority", "StageSync::authority store seq_cst"},
        {"StageSync.cue_deadline", "StageSync::cue_deadline store seq_cst"},
        {"StageSync.receive", "StageSync::received store seq_cst"},
        {"StageSync.can_emit", "StageSync::authority, cue_deadline load acquire"},
        {"StageSync.label", "none: a static conversion"},
        {"StageSync.number", "none: a static conversion"},
        {"StageSync.position", "StageSync::position load seq_cst"},
        {"StageSync.locked", "StageSync::lock_state load seq_cst"},
        {"StageSync.drops", "StageSync::drops load seq_cst"},
        {"StageSync.drain", "StageSync::event_write_ load acquire, event_read_ store release (the ring's consumer)"},
        {"ShowCapture.__init__", "none: a new capture"},
        {"ShowCapture.stop",
         "ShowCapture::held, stop_requested_ store release; joins its threads under stop_mutex_ (interpreter lock "
         "released)"},
        {"ShowCapture.state", "ShowCapture counters and status load acquire/relaxed"},
        {"ShowCapture.hold", "ShowCapture::held store seq_cst"},
        {"ShowCapture.input",
         "ShowCapture::installed_ load acquire; producing_ exchange acquire (one producer, a second refused), the "
         "ring's producer end"},
        {"ShowReturn.__init__", "none: a new return"},
        {"ShowReturn.played", "ShowReturn::played_frames load seq_cst"},
        {"ShowReturn.error", "ShowReturn::error load seq_cst"},
        {"ShowReturn.eof", "ShowReturn::finished load acquire, the ring's read count"},
        // The MIDI layer's read procedure fills the ring; the port's handles
        // are the Python object's own.
        {"ControlMidiPort.__init__", "none: a new port"},
        {"ControlMidiPort.read", "ControlPacketRing: the consumer end (pop)"},
        {"ControlMidiPort.close",
         "ControlPort::handles_mutex (interpreter lock released); disposing the client ends the read procedure"},
        {"ControlMidiPort.dropped", "ControlPacketRing::dropped_ load relaxed"},
        {"ControlMidiPort.send", "ControlPort::handles_mutex (interpreter lock released)"},
        {"TempoMap.__init__", "none: a new map"},
        {"Transport.__init__", "none: a new transport"},
        {"Transport.loop_iteration", "Transport::loop_iteration load acquire"},
        {"Transport.discontinuity", "Transport::discontinuity load acquire"},
    };
    return table;
}

std::vector<std::string> thread_rule_faults(const std::vector<std::string>& exposed,
                                            const std::map<std::string, ThreadRule>& declared,
                                            const std::vector<LockFreeEntry>& table) {
    std::set<std::string> listed;
    for (const LockFreeEntry& entry : table) listed.insert(entry.member);
    std::vector<std::string> faults;
    std::set<std::string> lock_free;
    for (const std::string& member : exposed) {
        const ThreadRule* rule = rule_of(declared, member);
        if (!rule) {
            faults.push_back(member + " declares no thread rule (locked or lock-free)");
        } else if (*rule == ThreadRule::LockFree) {
            lock_free.insert(member);
            if (!listed.count(member))
                faults.push_back(member + " is declared lock-free but the lock-free table does not list it");
        }
    }
    for (const std::string& member : listed)
        if (!lock_free.count(member))
            faults.push_back("the lock-free table lists " + member + ", which is no lock-free member");
    return faults;
}

namespace {

// The members `cls` registers itself, as "<prefix>.member".
void own_members(const py::handle cls, const std::string& prefix, std::set<std::string>& seen,
                 std::vector<std::string>& out) {
    const py::dict members = cls.attr("__dict__");
    for (auto [key, value] : members) {
        const std::string member = py::str(key);
        // Python's own entries, nested classes and slots pybind11 fills
        // with the interpreter's defaults are not members the module
        // registered.
        if (member == "__doc__" || member == "__module__" || member == "__dict__" || member == "__weakref__")
            continue;
        if (py::isinstance<py::type>(value)) continue;
        const std::string kind = py::str(py::type::handle_of(value).attr("__name__"));
        if (kind == "wrapper_descriptor" || kind == "member_descriptor" || kind == "getset_descriptor") continue;
        // One a nearer class overrides is not reached through this class.
        if (!seen.insert(member).second) continue;
        out.push_back(prefix + "." + member);
    }
}

}  // namespace

namespace {

void nested_classes(const py::handle scope, const std::string& prefix, const std::string& module,
                    std::vector<std::string>& out) {
    const py::dict members = scope.attr("__dict__");
    for (auto [key, value] : members) {
        if (!py::isinstance<py::type>(value)) continue;
        // A class of the module's own, registered through pybind11 and
        // defined here (not one reached through an attribute of another).
        if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()))) continue;
        const std::string name = prefix + std::string(py::str(key));
        if (std::string(py::str(value.attr("__module__"))) != module ||
            std::string(py::str(value.attr("__qualname__"))) != name)
            continue;
        out.push_back(name);
        nested_classes(value, name + ".", module, out);
    }
}

}  // namespace

std::vector<std::string> registered_classes(py::module_& m) {
    std::vector<std::string> out;
    nested_classes(m, "", py::str(m.attr("__name__")), out);
    return out;
}

std::vector<std::string> exposed_members(py::module_& m, const std::vector<std::string>& classes) {
    std::vector<std::string> out;
    std::set<std::string> listed;
    for (const std::string& name : classes) {
        py::object cls = m;
        for (std::size_t at = 0; at <= name.size();) {
            const std::size_t dot = std::min(name.find('.', at), name.size());
            cls = cls.attr(name.substr(at, dot - at).c_str());
            at = dot + 1;
        }
        // A member a registered base class gives (a node's `id` on a plug-in
        // node) is reached through this class too: named by the base that
        // declares it.
        std::set<std::string> seen;
        for (const py::handle base : cls.attr("__mro__")) {
            if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(base.ptr()))) continue;
            std::vector<std::string> found;
            const std::string prefix = base.is(cls) ? name : std::string(py::str(base.attr("__qualname__")));
            own_members(base, prefix, seen, found);
            for (std::string& member : found)
                if (listed.insert(member).second) out.push_back(std::move(member));
        }
    }
    return out;
}

void check_member_thread_rules(py::module_& m) { check_member_thread_rules(m, lock_free_members()); }

void check_member_thread_rules(py::module_& m, const std::vector<LockFreeEntry>& table) {
    check_member_thread_rules(m, registered_classes(m), table);
}

namespace {

// The module classes named in the parameters of `doc`'s signature lines
// ("name(self: mod.C, x: mod.D) -> mod.E" gives C and D).
std::vector<std::string> parameter_classes(const std::string& doc, const std::string& module) {
    std::vector<std::string> out;
    const std::string prefix = module + ".";
    std::size_t line_at = 0;
    while (line_at < doc.size()) {
        const std::size_t end = std::min(doc.find('\n', line_at), doc.size());
        const std::string line = doc.substr(line_at, end - line_at);
        line_at = end + 1;
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(") -> ");
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        const std::string params = line.substr(open + 1, close - open - 1);
        for (std::size_t at = params.find(prefix); at != std::string::npos; at = params.find(prefix, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(params[at - 1])) || params[at - 1] == '_'))
                continue;
            std::size_t stop = at + prefix.size();
            while (stop < params.size() &&
                   (std::isalnum(static_cast<unsigned char>(params[stop])) || params[stop] == '_' || params[stop] == '.'))
                ++stop;
            out.push_back(params.substr(at + prefix.size(), stop - at - prefix.size()));
        }
    }
    return out;
}

std::string doc_of(const py::handle object) {
    const py::object doc = py::getattr(object, "__doc__", py::none());
    return doc.is_none() ? std::string() : std::string(py::str(doc));
}

}  // namespace

// A value class's member runs with no owner held: handed a module object an
// engine may own (its tempo map), it would read what another thread replaces.
// Such a member declares that it holds that object's owner (its own rule).
std::vector<std::string> value_argument_faults(py::module_& m, const std::vector<std::string>& exposed,
                                               const std::map<std::string, ThreadRule>& declared) {
    std::vector<std::string> faults;
    const std::string module = py::str(m.attr("__name__"));
    for (const std::string& member : exposed) {
        const std::size_t dot = member.rfind('.');
        const std::string cls_name = member.substr(0, dot);
        if (declared.count(member)) continue;  // its own rule, not its class's
        const auto cls_rule = declared.find(cls_name + ".*");
        if (cls_rule == declared.end() || cls_rule->second != ThreadRule::Value) continue;
        py::object cls = m;
        for (std::size_t at = 0; at <= cls_name.size();) {
            const std::size_t next = std::min(cls_name.find('.', at), cls_name.size());
            cls = cls.attr(cls_name.substr(at, next - at).c_str());
            at = next + 1;
        }
        const py::object object = cls.attr("__dict__")[py::str(member.substr(dot + 1))];
        std::string doc;
        if (py::isinstance(object, py::module_::import("builtins").attr("property"))) {
            for (const char* accessor : {"fget", "fset"}) doc += doc_of(object.attr(accessor)) + "\n";
        } else {
            doc = doc_of(object);
        }
        std::set<std::string> named;
        for (const std::string& taken : parameter_classes(doc, module)) {
            const auto rule = declared.find(taken + ".*");
            if ((rule != declared.end() && rule->second == ThreadRule::Value) || !named.insert(taken).second) continue;
            faults.push_back(member + " is a value class's member handed a " + taken +
                             ", which an engine may own, without holding its owner (holds_argument_owner)");
        }
    }
    return faults;
}

void check_member_thread_rules(py::module_& m, const std::vector<std::string>& classes,
                               const std::vector<LockFreeEntry>& table) {
    const auto exposed = exposed_members(m, classes);
    auto faults = thread_rule_faults(exposed, declared_thread_rules(), table);
    for (std::string& fault : value_argument_faults(m, exposed, declared_thread_rules()))
        faults.push_back(std::move(fault));
    if (faults.empty()) return;
    std::string text = "zendri_engine members without a true thread rule: ";
    for (std::size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
    throw std::logic_error(text);
}

void register_member_thread_rules(py::module_& m) {
    const py::handle module = m;
    def_checked(m, "_member_thread_rules", [module]() {
        auto registered = py::reinterpret_borrow<py::module_>(module);
        py::dict out;
        const auto& declared = declared_thread_rules();
        for (const std::string& member : exposed_members(registered, registered_classes(registered))) {
            if (const ThreadRule* rule = rule_of(declared, member))
                out[py::str(member)] = *rule == ThreadRule::Locked     ? "locked"
                                       : *rule == ThreadRule::LockFree ? "lock-free"
                                                                       : "value";
        }
        return out;
    });
}

}  // namespace zendri::module
