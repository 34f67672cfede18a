// Loading, activation, latency and the offline-render guard of a plug-in node.
#include "engine/hosting/plugin_node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "engine/hosting/call_clock.h"
#include "engine/hosting/clap_backend.h"
#include "engine/hosting/plugin_sandbox_backend.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/hosting/vst3_editor.h"
#include "engine/hosting/vst3_backend.h"

namespace zendri {

// Runs one hosted plug-in behind a backend, in process or in a sandbox worker, and keeps what the
// engine reads from it: latency, tail, auxiliary outputs and the offline state. A load clears the
// old backend, then attach_backend copies the new one's identity; activate sizes the buffers and
// reads the reports. Latency and tail read from the backend pass the accept_ checks before they
// are stored, and one past its limit leads to go_offline. An offline node stays usable as a
// placeholder: activation still succeeds and sizes its buffers. Later latency changes are seen as
// pending, then taken for adopt_latency or publish_latency to apply.
PluginNode::PluginNode() {
    num_inputs = 2;
    num_outputs = 2;
    clock_ = call_clock();  // measured here, not in the first block
    if (std::getenv("ZENDRI_DEBUG_PLUGIN_RT")) {
        rt_trace.resize(kTraceRecords);
        rt_trace_enabled = true;
    }
}

PluginNode::~PluginNode() {
    // The engine closes editors first; a view still held goes before the
    // plug-in that made it.
    if (editor_view) {
        // A destructor must not let an exception out, which would end the process, so a failed
        // close is only logged and the teardown goes on.
        try {
            close_vst3_editor(editor_view, editor_frame, editor_attached);
            note_editor_view();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "PluginNode: '%s' editor left open: %s\n", plugin_name.c_str(), e.what());
        }
    }
    // The frame is released after the view that used it has been closed, and before the backend
    // goes.
    if (editor_frame) editor_frame->release();
    clear_backend();
}

// Besides dropping the backend, this resets what was derived from it, so that a latency accepted
// from one plug-in is not kept for the next one if that goes offline.
void PluginNode::clear_backend() {
    own_block_ = false;
    accepted_latency_ = 0;
    offline_keeps_latency_ = false;
    reported_controller_misses_ = 0;
    backend.reset();
    native_effect = false;
}

// Takes ownership of a loaded backend; a null one leaves the node empty. The name, vendor, format
// and instrument flag are copied into the node, so they can still be read after the backend is
// gone.
void PluginNode::attach_backend(std::unique_ptr<PluginBackend> next) {
    clear_backend();
    backend = std::move(next);
    if (!backend) return;
    own_block_ = backend->runs_own_block();
    format = backend->format();
    plugin_name = backend->name();
    plugin_vendor = backend->vendor();
    is_instrument = backend->is_instrument();
    // The ids moves are ordered by: the worker's own list for a sandboxed
    // plug-in, else the plug-in's (no block runs the node yet).
    std::vector<std::uint32_t> ids;
    // A worker that has no list yet leaves ids empty, as does an in-process count that is negative
    // or past the limit. An index whose info cannot be read is skipped, so the list may be shorter
    // than the count.
    if (const PluginSandboxHost* host = backend->sandbox_host()) {
        if (const std::vector<std::uint32_t>* listed = host->listed_ids()) ids = *listed;
    } else if (const std::int64_t count = backend->parameter_count();
               plugin_limits::within(plugin_limits::Kind::Parameters, count)) {
        // The count has passed the parameter limit, 65536, so neither this reservation nor the
        // 32-bit loop index can overflow.
        ids.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i)
            if (ParameterInfoResult info; backend->parameter_info(i, info)) ids.push_back(info.id);
    }
    // Called with an empty list as well, so that the ids of an earlier plug-in do not stay behind.
    parameter_moves_.list(std::move(ids));
    // The instance gets a pointer to a member of this node. That holds because the node owns the
    // backend and the destructor clears it before the members are destroyed.
    if (VST3PluginInstance* vst3 = backend->vst3_instance()) vst3->editor_edits_to = &parameter_moves_;
}

std::uint32_t PluginNode::clap_note_dialects() const { return backend ? backend->note_dialects() : 0; }

// The path alone decides the format. The path and uid are stored before the attempt, so a failed
// load still tells which plug-in was wanted.
bool PluginNode::load_plugin(const std::string& path, const std::string& uid) {
    module_path = path;
    uid_string = uid;
    last_error.clear();
    const bool clap = is_clap_path(path);
    const bool ok = clap ? load_clap(path, uid) : load_vst3(path, uid);
    // The loaders copy the backend's error into last_error; this fallback covers one that failed
    // without giving a text, so a failed load leaves a reason.
    if (!ok && last_error.empty()) {
        last_error = "Unknown load failure";
        std::fprintf(stderr, "PluginNode: load_plugin failed for '%s' id='%s'\n", path.c_str(), uid.c_str());
    }
    return ok;
}

bool PluginNode::load_vst3(const std::string& bundle_path, const std::string& uid) {
    // Set before loading so that a failed load still reports the format that was tried; on success
    // attach_backend overwrites it with the backend's own.
    format = PluginFormat::VST3;
    // The old plug-in is gone before the new one loads, so a failed load leaves the node without a
    // backend and does not bring the old one back.
    clear_backend();
    std::string error;
    // The lambda reads the node's id when it is called, not when it is made, so an id assigned
    // after loading is the one it returns.
    auto b = VST3Backend::load(bundle_path, uid, sidechain_extension, [this] { return id; }, error);
    if (!b) {
        last_error = error;
        return false;
    }
    attach_backend(std::move(b));
    return true;
}

bool PluginNode::load_clap(const std::string& path, const std::string& plugin_id) {
    format = PluginFormat::CLAP;
    clear_backend();
    std::string error;
    auto b = ClapBackend::load(path, plugin_id, sidechain_extension, [this] { return id; }, error);
    if (!b) {
        last_error = error;
        return false;
    }
    attach_backend(std::move(b));
    return true;
}

// Starts the plug-in in a worker process and makes the first query before reporting success. Both
// failure exits set is_sandboxed back to false, since other methods use that flag to choose
// between worker and in-process handling.
bool PluginNode::load_plugin_sandboxed(const std::string& path, const std::string& uid, int max_frames,
                                       const std::string& python_executable, const std::string& project_root) {
    clear_backend();
    module_path = path;
    uid_string = uid;
    last_error.clear();
    const bool clap = is_clap_path(path);
    format = clap ? PluginFormat::CLAP : PluginFormat::VST3;
    is_sandboxed = true;
    std::string error;
    auto b = PluginSandboxBackend::start(path, uid, max_frames, python_executable, project_root, 30.0, error);
    if (!b) {
        last_error = error.empty() ? "Failed to start sandboxed plugin host" : error;
        is_sandboxed = false;
        return false;
    }
    attach_backend(std::move(b));
    // attach_backend has just replaced the format with the one the backend gives; the format
    // derived from the path is put back.
    format = clap ? PluginFormat::CLAP : PluginFormat::VST3;
    bool latency_changed = false, tail_changed = false;
    // The two change flags are not needed here. The call is made for its effect: it stores the
    // first latency and tail, and brings out a fault in the worker's answer.
    take_sandbox_latency_tail(latency_changed, tail_changed);
    if (const PluginSandboxHost* host = sandbox_host(); host && host->faulted()) {
        // A worker that answered its first query with nonsense is not loaded.
        last_error = host->fault_text();
        clear_backend();
        is_sandboxed = false;
        return false;
    }
    return true;
}

// Asks the worker for fresh reports and stores both values, or returns false with neither stored
// from the reply. It does not resize the quarantine delay; refresh_reported_latency_and_tail does
// that when latency_changed comes back true.
bool PluginNode::take_sandbox_latency_tail(bool& latency_changed, bool& tail_changed) {
    if (!sandbox_host() || !backend->refresh_reports()) return false;
    // The host refuses a reply past the limits (the worker is a fault then);
    // the checks here are the same ones every node passes.
    std::int32_t latency = 0;
    if (!accept_reported_latency(backend->latency(), latency) || !accept_reported_tail(backend->tail())) return false;
    // A negative tail means infinite and is stored as 0, since the stored tail is a length.
    const std::int64_t tail = std::max<std::int64_t>(backend->tail(), 0);
    // Both comparisons come before the setters, which overwrite the values compared against.
    latency_changed = latency != latency_samples();
    tail_changed = tail != tail_samples();
    set_latency(latency);
    set_tail(tail);
    return true;
}

// Stores only the tail. A new latency is checked but not set, so it still differs from
// latency_samples() and sandbox_latency_moved goes on reporting it until it is taken and applied.
void PluginNode::ask_sandbox_reports() {
    if (!sandbox_host() || !backend->refresh_reports()) return;
    std::int32_t latency = 0;
    if (!accept_reported_latency(backend->latency(), latency) || !accept_reported_tail(backend->tail())) return;
    set_tail(std::max<std::int64_t>(backend->tail(), 0));
}

// Stands in for a plug-in that is not being loaded, keeping its path, id, format and name. It does
// not raise fault_flag, unlike the methods that take a running node offline.
bool PluginNode::load_offline_placeholder(const std::string& path, const std::string& uid,
                                          const std::string& format_text, const std::string& display_name,
                                          const std::string& reason, bool was_sandboxed, bool instrument) {
    clear_backend();
    module_path = path;
    uid_string = uid;
    const bool clap_path = is_clap_path(path);
    // The text "native" wins over the path; otherwise either the text "clap" or a CLAP path gives
    // CLAP, and the rest is VST3.
    format = format_text == "native" ? PluginFormat::Native
             : format_text == "clap" || clap_path ? PluginFormat::CLAP
                                                  : PluginFormat::VST3;
    is_sandboxed = was_sandboxed;
    is_instrument = instrument;
    // The name falls back in steps: the display name, then the file name without its extension
    // ("Echo.vst3" gives "Echo"), then a fixed text.
    if (!display_name.empty())
        plugin_name = display_name;
    else if (const std::string stem = std::filesystem::path(path).stem().string(); !stem.empty())
        plugin_name = stem;
    else
        plugin_name = "Offline Plugin";
    offline_reason = reason.empty() ? "Plugin is offline" : reason;
    last_error = offline_reason;
    is_offline_placeholder.store(true, std::memory_order_release);
    is_auto_bypassed.store(true, std::memory_order_release);
    set_latency(0);
    set_tail(0);
    aux_output_count = 0;
    aux_outputs_valid_.store(false, std::memory_order_release);
    return true;
}

// Takes the node offline by a code instead of a text, so no string is built or assigned here;
// offline_reason_text turns the code into words later.
void PluginNode::go_offline_in_block(std::uint8_t code) {
    std::uint8_t none = 0;
    // Only the first failure is kept, because the exchange succeeds only while the stored code is
    // 0. As 0 means no fault, a failure with code 0 is stored as 255, which is later given the
    // general text.
    offline_fault.compare_exchange_strong(none, code ? code : 255, std::memory_order_acq_rel);
    // An offline node has no tail (the delayed dry signal ends with the latency).
    set_tail(0);
    aux_outputs_valid_.store(false, std::memory_order_release);
    is_auto_bypassed.store(true, std::memory_order_release);
    // Reported once, whichever side found the failure first.
    if (!is_offline_placeholder.exchange(true, std::memory_order_acq_rel))
        fault_flag.store(true, std::memory_order_release);
    if (render_failures)
        render_failures->report(RenderSourceKind::PlugIn, static_cast<std::uint8_t>(PlugInFault::Stopped), this, -1);
}

namespace {
constexpr const char* kSandboxFailed = "Sandboxed plugin host failed";
}

// A reason already written as text wins over a code. Code 255, a missing backend and a code
// without words all end in the general sentence.
std::string PluginNode::offline_reason_text() const {
    const std::uint8_t code = offline_fault.load(std::memory_order_acquire);
    if (!offline_reason.empty() || code == 0) return offline_reason;
    std::string text = code != 255 && backend ? backend->failure_text(code) : std::string();
    return text.empty() ? kSandboxFailed : text;
}

std::string PluginNode::last_error_text() const {
    // A failure found in a block writes no text, so last_error may still be empty or describe
    // something older; the code's words are given instead.
    if (offline_fault.load(std::memory_order_acquire) != 0 && offline_reason.empty()) return offline_reason_text();
    return last_error;
}

void PluginNode::go_offline_past_limit(plugin_limits::Kind kind, std::int64_t reported) {
    go_offline(plugin_limits::refusal_text(kind, reported));
}

// Takes the node offline with a reason while keeping its place in the latency compensation. A
// plug-in accepted at 512 frames that later reports 16385 goes on counting as 512, so the paths
// beside it stay aligned.
void PluginNode::go_offline(const std::string& reason) {
    last_error = offline_reason = reason;
    // activate reads this flag, so the kept latency also survives a later activation instead of
    // falling to 0.
    offline_keeps_latency_ = true;
    set_latency(accepted_latency_);
    set_tail(0);
    infinite_tail_.store(false, std::memory_order_release);
    is_auto_bypassed.store(true, std::memory_order_release);
    aux_outputs_valid_.store(false, std::memory_order_release);
    // exchange returns the earlier value, so fault_flag is raised only on the step from running to
    // offline, not on a second failure.
    if (!is_offline_placeholder.exchange(true, std::memory_order_acq_rel))
        fault_flag.store(true, std::memory_order_release);
    if (render_failures)
        render_failures->report(RenderSourceKind::PlugIn, static_cast<std::uint8_t>(PlugInFault::Stopped), this, -1);
}

// Accepts 0 to 16384 frames; a negative latency is refused, unlike a negative tail. On refusal the
// output is left untouched and accepted_latency_ keeps the last good value, which go_offline then
// restores.
bool PluginNode::accept_reported_latency(std::int64_t reported, std::int32_t& latency) {
    if (!plugin_limits::within(plugin_limits::Kind::Latency, reported)) {
        go_offline_past_limit(plugin_limits::Kind::Latency, reported);
        return false;
    }
    // The narrowing comes after the check, so it cannot change the value.
    latency = static_cast<std::int32_t>(reported);
    accepted_latency_ = latency;
    return true;
}

bool PluginNode::take_reported_latency(std::int32_t& latency) {
    // A plug-in may throw from its report; the engine asks for it where
    // nothing may escape (inside a state read, under the graph lock).
    std::int64_t reported = 0;
    if (!run_or_go_offline("reading its latency", [&] { reported = backend->latency(); })) return false;
    return accept_reported_latency(reported, latency);
}

bool PluginNode::accept_reported_tail(std::int64_t reported) {
    // A negative tail is the formats' word for an infinite one.
    if (reported < 0 || plugin_limits::within(plugin_limits::Kind::Tail, reported)) return true;
    // Reached only by a finite tail: 46080000 samples pass, 46080001 take the node offline.
    go_offline_past_limit(plugin_limits::Kind::Tail, reported);
    return false;
}

// Used when the worker itself has failed. Unlike go_offline it does not touch the latency, and it
// sets the auxiliary output count to 0.
void PluginNode::mark_sandbox_offline(const std::string& reason) {
    last_error = offline_reason = reason.empty() ? kSandboxFailed : reason;
    is_auto_bypassed.store(true, std::memory_order_release);
    set_tail(0);
    aux_output_count.store(0, std::memory_order_release);
    aux_outputs_valid_.store(false, std::memory_order_release);
    if (!is_offline_placeholder.exchange(true, std::memory_order_acq_rel))
        fault_flag.store(true, std::memory_order_release);
    if (render_failures)
        render_failures->report(RenderSourceKind::PlugIn, static_cast<std::uint8_t>(PlugInFault::Stopped), this, -1);
}

// Has three ways through: a node already offline, a parameter count past the limit, and a normal
// start. The first two still return true, because an offline node needs its buffers sized like a
// running one.
bool PluginNode::activate(int max_frames, double sample_rate) {
    gate.poke();
    bool ok;
    if (is_offline_placeholder.load(std::memory_order_acquire)) {
        // The negative case is clamped first; cast directly to size_t it would ask for an enormous
        // buffer.
        prepare(static_cast<std::size_t>(std::max(max_frames, 0)));
        activated_max_frames = max_frames;
        // A node taken offline by go_offline keeps its accepted latency; a placeholder that never
        // had a plug-in running reports 0.
        set_latency(offline_keeps_latency_ ? accepted_latency_ : 0);
        set_tail(0);
        aux_output_count = 0;
        ok = true;
    } else if (const std::int64_t params = backend ? backend->parameter_count() : 0;
               !plugin_limits::within(plugin_limits::Kind::Parameters, params)) {
        // Nothing is sized for a count past the limit: the node runs offline.
        go_offline_past_limit(plugin_limits::Kind::Parameters, params);
        prepare(static_cast<std::size_t>(std::max(max_frames, 0)));
        activated_max_frames = max_frames;
        ok = true;
    } else {
        // From here a missing backend or a refused start makes the activation fail, and nothing is
        // sized.
        ok = backend && backend->activate(sample_rate, max_frames);
        if (!ok && is_sandboxed) {
            const PluginSandboxHost* host = sandbox_host();
            last_error = host && !host->fault_text().empty() ? host->fault_text() : "Failed to start sandboxed plugin host";
        }
        if (ok) {
            prepare(static_cast<std::size_t>(std::max(max_frames, 0)));
            activated_max_frames = max_frames;
            // The reports are read after the backend is active and before the delay is prepared
            // below, which is sized from the latency stored here.
            refresh_reported_latency_and_tail();
            prepare_aux_output_taps(max_frames);
        }
    }
    if (ok) {
        activated_rate_ = sample_rate;
        // Done for offline nodes too, since a kept latency still needs a delay of that length.
        prepare_quarantine_delay();
    }
    return ok;
}

void PluginNode::deactivate() {
    // The call is made for in-process backends only; for a sandboxed one just the node's own
    // values are reset.
    if (backend && !is_sandboxed) backend->deactivate();
    set_latency(0);
    set_tail(0);
    aux_output_count = 0;
    aux_outputs_valid_.store(false, std::memory_order_release);
}

void PluginNode::prepare(std::size_t max_frames) {
    // resize keeps the samples already there and fills only new room with zeros, while assign
    // below clears the whole output buffers.
    for (auto* v : {&input_left, &input_right, &sidechain_left, &sidechain_right}) v->resize(max_frames, 0.0f);
    // The block keeps these all zero between its calls.
    for (auto* v : {&output_left, &output_right}) v->assign(max_frames, 0.0f);
    // Holds two channels in one buffer, hence twice the frames.
    dry_copy.resize(max_frames * 2, 0.0f);
    prepared_max_frames = max_frames;
}

void PluginNode::prepare_aux_output_taps(int max_frames) {
    const std::int32_t buses = backend ? backend->aux_output_buses() : 0;
    // The count is checked before it sizes the taps. A negative count is refused as well, which
    // matters because it is cast to size_t below.
    if (!plugin_limits::within(plugin_limits::Kind::AudioBuses, buses)) {
        go_offline_past_limit(plugin_limits::Kind::AudioBuses, buses);
        aux_output_count.store(0, std::memory_order_release);
        aux_taps.clear();
        return;
    }
    aux_output_count.store(buses, std::memory_order_release);
    // The new taps hold silence, so they are marked not valid and aux_output returns null until
    // the flag is set again.
    aux_outputs_valid_.store(false, std::memory_order_release);
    aux_taps.resize(static_cast<std::size_t>(buses));
    // Each tap has room for two channels: 512 frames give 1024 floats. At least one frame is
    // allotted, so data() has something to point to.
    for (auto& tap : aux_taps) tap.assign(2 * static_cast<std::size_t>(std::max(max_frames, 1)), 0.0f);
}

// Returns null for an index out of range or while no valid block is there. The pointer goes into
// the tap's own storage, so it does not outlive the next resizing of the taps.
const float* PluginNode::aux_output(int index) {
    if (!aux_outputs_valid_.load(std::memory_order_acquire) || index < 0 || index >= aux_output_count ||
        static_cast<std::size_t>(index) >= aux_taps.size())
        return nullptr;
    return aux_taps[static_cast<std::size_t>(index)].data();
}

// The choice is stored even without a backend.
void PluginNode::set_multi_out_enabled(bool on) {
    multi_out_enabled = on;
    if (backend) backend->set_multi_out_enabled(on);
}

// Switches between live and offline processing and takes over the latency and tail that come with
// the new mode. False means the switch failed; an offline, empty or inactive node has nothing to
// switch and returns true.
bool PluginNode::set_offline_render_mode(bool offline) {
    offline_render_mode_.store(offline, std::memory_order_release);
    gate.poke();
    if (is_offline_placeholder.load(std::memory_order_acquire) || !backend) return true;
    if (PluginSandboxHost* host = sandbox_host()) {
        // Both start from the current values, and the host is handed them to update.
        std::int32_t latency = latency_samples();
        std::int64_t tail = tail_samples();
        if (!host->set_offline_render_mode(offline, latency, tail)) {
            mark_sandbox_offline(host->fault_text());
            return false;
        }
        set_latency(latency);
        set_tail(std::max<std::int64_t>(tail, 0));
        // The latency may differ between the modes, so the delay is set to the new length and its
        // old contents are no longer counted as primed.
        prepare_quarantine_delay();
        return true;
    }
    if (!backend->is_active()) return true;
    if (!backend->set_offline_processing(offline)) return false;
    refresh_reported_latency_and_tail();
    return true;
}

void PluginNode::prime(int blocks) {
    // Declared here so that the guard's mutex, when there is one, stays locked until priming has
    // finished, not just during the check.
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "prime");
    // Priming runs the plug-in's own process on this thread, over the edit
    // ring and process record the audio thread's block uses.
    if (graph_hold && graph_hold->blocks_may_run())
        throw std::runtime_error("PluginNode::prime rejected: the running stream plays it (stop the stream first)");
    if (!backend || !backend->is_active() || backend->format() != PluginFormat::VST3) return;
    // A controller may list more parameters than it did at activation;
    // priming sizes the output changes from the count it reports now.
    if (const std::int64_t params = backend->parameter_count();
        !plugin_limits::within(plugin_limits::Kind::Parameters, params)) {
        go_offline_past_limit(plugin_limits::Kind::Parameters, params);
        return;
    }
    backend->prime(blocks);
}

void PluginNode::set_host_transport(const HostTransportBlock* block) {
    transport = block;
    if (backend) backend->set_transport(block);
}

// An offline node counts as not loaded even when its backend still exists.
bool PluginNode::is_loaded() const {
    if (is_offline_placeholder.load(std::memory_order_acquire)) return false;
    return backend_ready();
}

SidechainHostLink* PluginNode::sidechain_link() const { return backend ? backend->sidechain_link() : nullptr; }

bool PluginNode::sidechain_extension_offered() const {
    const SidechainHostLink* link = sidechain_link();
    return link && link->offered();
}

bool PluginNode::sidechain_extension_listening() const {
    const SidechainHostLink* link = sidechain_link();
    return link && link->listening();
}

std::string PluginNode::note_form() const {
    if (format == PluginFormat::Native) return "native";
    if (backend) return backend->note_form();
    return format == PluginFormat::CLAP ? "clap" : "vst3";
}

bool PluginNode::has_aux_input() const { return backend && backend->has_aux_input(); }
std::string PluginNode::negotiated_arrangement() const { return backend ? backend->negotiated_arrangement() : ""; }
std::vector<PluginBusInfo> PluginNode::bus_layout() {
    if (!backend || is_sandboxed) return {};
    PluginBusLayout layout = backend->bus_layout();
    if (layout.refusal.empty()) return std::move(layout.buses);
    // A refused layout takes the node offline, so what looks like a plain query can change its
    // state. The check keeps a node that is already offline from having its first reason replaced.
    if (!is_offline_placeholder.load(std::memory_order_acquire)) go_offline(layout.refusal);
    return {};
}

// ---------------------------------------------------------------------------
// Latency and tail.

void PluginNode::grow_quarantine(std::int32_t latency) {
    // Spare room of half the latency plus 1,024 frames lets a later increase
    // be published on the audio thread without reallocating. Nothing past the
    // latency limit reaches here; the bound keeps it so.
    const std::size_t l = static_cast<std::size_t>(
        std::clamp<std::int64_t>(latency, 0, static_cast<std::int64_t>(plugin_limits::kMaxLatencyFrames)));
    // The buffer holds two channels and only grows. For 1000 frames, if fewer than 2000 floats are
    // there, it becomes 3000 + 2048 = 5048 floats, or 2524 frames: 1000, half of that, and 1024
    // more. Dividing by 2 before multiplying keeps the size even.
    if (quarantine_delay.size() < 2 * l) quarantine_delay.assign((3 * l) / 2 * 2 + 2048, 0.0f);
}

// Tells whether publish_latency can take this latency in full. With room for 2524 frames, 2000
// fits and 3000 does not.
bool PluginNode::quarantine_fits(std::int32_t latency) const {
    return native_effect || quarantine_delay.size() / 2 >= static_cast<std::size_t>(std::max(latency, 0));
}

// A sandboxed worker reports its latency with every block it plays: one that
// differs from the latency the compensation was solved from is its
// announcement, taken as an in-process plug-in's is.
bool PluginNode::sandbox_latency_moved() const {
    // The stored latency is what makes this go quiet: once the new value has been set the two are
    // equal and nothing is pending.
    return is_sandboxed && backend && sandbox_host() && !is_offline_placeholder.load(std::memory_order_acquire) &&
           backend->latency() != latency_samples();
}

// Only looks, without clearing latency_dirty; take_latency_change is the call that clears it.
bool PluginNode::latency_change_pending() const {
    if (is_sandboxed) return sandbox_latency_moved();
    return latency_dirty.load(std::memory_order_acquire) || (backend && backend->latency_changed(false));
}

bool PluginNode::take_latency_change(std::int32_t& latency) {
    // Past the limit the node goes offline keeping the latency it had.
    if (is_sandboxed) return sandbox_latency_moved() && take_reported_latency(latency);
    // With latency_dirty set, the latency is taken from the node's stored value and the backend is
    // not asked.
    if (latency_dirty.exchange(false, std::memory_order_acq_rel)) {
        latency = latency_samples();
        return true;
    }
    // A latency past the limit is no change: the node went offline keeping
    // the latency it had.
    if (backend && backend->latency_changed(true)) return take_reported_latency(latency);
    return false;
}

// Sets the delay to the stored latency, so set_latency has to come first. It may allocate, which
// is what separates it from publish_latency.
void PluginNode::prepare_quarantine_delay() {
    if (native_effect) {
        quarantine_length = 0;
        return;
    }
    const std::int32_t latency = latency_samples();
    grow_quarantine(latency);
    quarantine_length = std::max(latency, 0);
    // The contents belong to the earlier length, so the delay has to be primed again before they
    // count.
    quarantine_primed = false;
}

void PluginNode::adopt_latency(std::int32_t latency) {
    set_latency(latency);
    prepare_quarantine_delay();
}

// The counterpart of adopt_latency that does not allocate: it works within the room
// grow_quarantine left. A latency beyond that room is still published in full, but the delay is
// cut to its capacity, which is why quarantine_fits exists.
void PluginNode::publish_latency(std::int32_t latency) {
    set_latency(latency);
    if (native_effect) return;
    const auto capacity = static_cast<std::int32_t>(quarantine_delay.size() / 2);
    quarantine_length = std::min(capacity, std::max(latency, 0));
    quarantine_primed = false;
}

void PluginNode::refresh_announcements() {
    // A sandboxed worker's reports come with its blocks: asking it again is
    // a round trip no poll should make.
    if (!is_sandboxed && backend) backend->refresh_reports();
}

// Answers whether an announced latency really differs from the stored one, without storing it. It
// can still take the node offline, and then returns false.
bool PluginNode::read_announced_latency() {
    if (is_sandboxed) return sandbox_latency_moved();
    if (!backend) return false;
    refresh_announcements();
    if (!backend->latency_changed(false)) return false;
    std::int32_t latency = 0;
    // Goes offline past the limit.
    return take_reported_latency(latency) && latency != latency_samples();
}

// Returns true also when the new latency was refused, because the node has then gone offline and
// the caller has a change to deal with either way.
bool PluginNode::poll_latency_dirty() {
    if (is_sandboxed) return false;
    if (latency_dirty.exchange(false, std::memory_order_acq_rel)) return true;
    if (backend && backend->latency_changed(true)) {
        std::int32_t latency = 0;
        if (take_reported_latency(latency)) adopt_latency(latency);
        return true;
    }
    return false;
}

bool PluginNode::refresh_reported_latency_and_tail() {
    if (is_sandboxed) {
        bool latency_changed = false, tail_changed = false;
        if (!take_sandbox_latency_tail(latency_changed, tail_changed)) return false;
        // take_sandbox_latency_tail has already stored the latency, so only the delay still has to
        // follow it.
        if (latency_changed) prepare_quarantine_delay();
        return latency_changed || tail_changed;
    }
    bool changed = false;
    if (backend) {
        // The announcement is taken before the latency is read, so it is not handled a second time
        // after this read.
        backend->latency_changed(true);
        std::int32_t latency = 0;
        // A refusal has just taken the node offline, which counts as a change for the caller.
        if (!take_reported_latency(latency)) return true;
        if (latency != latency_samples()) {
            adopt_latency(latency);
            changed = true;
        }
    }
    // The tail is refreshed first and the flag tested second; the other way round, a latency
    // change would skip the tail.
    return refresh_tail_samples() || changed;
}

bool PluginNode::refresh_tail_samples() {
    if (is_sandboxed) {
        // The worker's query stores both values, so the latency is remembered here and put back
        // afterwards. A moved latency then stays pending for take_latency_change.
        const std::int32_t latency = latency_samples();
        bool latency_changed = false, tail_changed = false;
        const bool answered = take_sandbox_latency_tail(latency_changed, tail_changed);
        set_latency(latency);  // only the tail is refreshed here
        return answered && tail_changed;
    }
    if (!backend) return false;
    const std::int64_t tail = backend->tail();
    if (!accept_reported_tail(tail)) return true;
    // An infinite tail is kept as a flag beside a stored length of 0: a report of -1 sets the flag
    // and stores 0, while 4800 clears it and stores 4800.
    infinite_tail_.store(tail < 0, std::memory_order_release);
    const std::int64_t stored = std::max<std::int64_t>(tail, 0);
    const bool changed = stored != tail_samples();
    set_tail(stored);
    return changed;
}

bool PluginNode::io_change_pending() const {
    // During the waiting time set by note_restart_result a request is held back, not dropped: the
    // backend is not asked, so its request is still there afterwards.
    if (is_sandboxed || std::chrono::steady_clock::now() < restart_not_before) return false;
    return backend && backend->io_changed(false);
}

bool PluginNode::poll_io_changed() {
    if (std::chrono::steady_clock::now() < restart_not_before) return false;
    return backend && backend->io_changed(true);
}

// Slows down a plug-in that keeps asking for restarts that change nothing. One restart that did
// change something ends the streak.
void PluginNode::note_restart_result(bool changed) {
    if (changed) {
        restart_streak = 0;
        return;
    }
    const std::int32_t previous = restart_streak++;
    // The first fruitless restart costs nothing; waiting begins with the second.
    if (restart_streak < 2) return;
    // The wait doubles with each further one: the second in a row gives 1000 ms, the third 2000
    // ms, the seventh 32000 ms. The eighth would give 64000 ms and is held to 60000, as are those
    // after it; the shift stops at 6, so it cannot overflow.
    const long long wait = std::min(1000LL << std::min(previous - 1, 6), 60000LL);
    restart_not_before = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    std::fprintf(stderr, "PluginNode: '%s' asked for %d restarts in a row that changed nothing; the next one waits %lld ms\n",
                 plugin_name.c_str(), restart_streak, wait);
}

bool PluginNode::params_flush_pending() const {
    // An offline node may still have its backend, so it is ruled out before the backend is asked.
    if (is_offline_placeholder.load(std::memory_order_acquire)) return false;
    return backend && backend->params_flush_pending();
}

bool PluginNode::consume_param_values_changed() {
    return backend && !is_sandboxed && backend->format() == PluginFormat::VST3 && backend->param_values_changed(true);
}

bool PluginNode::consume_param_titles_changed() {
    return backend && !is_sandboxed && backend->format() == PluginFormat::VST3 && backend->param_titles_changed(true);
}

// True only while a render runs on another thread. The rendering thread itself is let through, as
// it would otherwise be refused by its own render.
bool PluginNode::render_runs_elsewhere() const {
    return render_in_progress && render_in_progress->load(std::memory_order_acquire) &&
           !(render_thread && render_thread->load(std::memory_order_acquire) == std::this_thread::get_id());
}

// Returns false when the edit may go on, with the lock held in the caller's variable so that it
// covers the whole edit. Without a guard mutex it locks nothing and blocks nothing.
bool PluginNode::render_blocks_edit(std::unique_lock<ControlMutex>& lock, const char* operation) {
    if (!render_guard_mutex) return false;
    // The lock is taken before the render state is read, so code that holds the same mutex cannot
    // change that state between the check and the edit.
    lock = std::unique_lock<ControlMutex>(*render_guard_mutex);
    if (render_runs_elsewhere()) {
        if (render_rejections) render_rejections->fetch_add(1, std::memory_order_relaxed);
        std::fprintf(stderr, "PluginNode: %s rejected \xE2\x80\x94 %s\n", operation, render_refusal());
        return true;
    }
    return false;
}

const char* PluginNode::render_refusal() const {
    // A render's own callback runs on the thread that must finish it: say so,
    // as the engine's members do.
    const bool callout =
        callout_thread && callout_thread->load(std::memory_order_acquire) == std::this_thread::get_id();
    return callout ? "called from an offline render's callback" : "offline render in progress";
}

// For operations that have no return value to refuse with; the lock passes to the caller just as
// in render_blocks_edit.
void PluginNode::render_guard_or_throw(std::unique_lock<ControlMutex>& lock, const char* operation) {
    if (render_blocks_edit(lock, operation))
        throw std::runtime_error(std::string("PluginNode::") + operation + " rejected: " + render_refusal());
}

}  // namespace zendri
