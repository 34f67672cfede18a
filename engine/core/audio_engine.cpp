#include "engine/core/audio_engine.h"
#include "engine/core/prepared_records.h"
#include "engine/core/engine_exit.h"
#include "engine/graph/fork_kept_mutexes.h"

#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/resample/rate_kernel.h"
#include "engine/media/media_pins.h"
#include "engine/media/warp_spare.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "engine/graph/control_mutex_released.h"
#include "engine/hosting/plugin_sandbox_host.h"
#include "platform/midi/bounded_call.h"
#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/midi_client.h"
#include "engine/graph/profile_report.h"
#include "engine/graph/sleep_report.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "engine/media/input_node.h"
#include "engine/media/offline_renderer.h"
#include "engine/midi/midi_input.h"
#include "engine/midi/midi_output.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "platform/audio_system/audio_system_turn.h"

namespace zendri {

namespace {

bool streaming_requested() {
    const char* value = std::getenv("ZENDRI_AUDIO_STREAMING");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

namespace {

std::mutex& engines_alive_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<AudioEngine*>& engines_alive() {
    static std::vector<AudioEngine*> engines;
    return engines;
}
// Held across stop_threads_of_every_engine, which cannot hold
// engines_alive_mutex while it stops: a locked member of the engine being
// stopped may look itself up (`owning`) while holding the mutex the stop waits
// for.
std::mutex& engines_stopping_mutex() {
    static std::mutex mutex;
    return mutex;
}
const bool g_engine_lists_kept = (keep_across_fork(ForkKeptMutex::EnginesStopping, engines_stopping_mutex()),
                                  keep_across_fork(ForkKeptMutex::EnginesAlive, engines_alive_mutex()),
                                  keep_across_fork(ForkKeptMutex::AudioSystem, zendri_audio_system_before_fork,
                                                   zendri_audio_system_after_fork),
                                  keep_across_fork(ForkKeptMutex::MidiLayer, midi::before_fork,
                                                   midi::after_fork_in_parent, midi::after_fork_in_child),
                                  keep_across_fork(ForkKeptMutex::JackClientCalls, jack_client_calls_before_fork,
                                                   jack_client_calls_after_fork),
                                  keep_across_fork(ForkKeptMutex::JackSilentServers, jack_silent_servers_before_fork,
                                                   jack_silent_servers_after_fork),
                                  keep_across_fork(ForkKeptMutex::RateKernels, rate_kernels_before_fork,
                                                   rate_kernels_after_fork),
                                  true);

}  // namespace

AudioEngine::AudioEngine() {
    build();
    std::lock_guard<std::mutex> lock(engines_alive_mutex());
    engines_alive().push_back(this);
}

AudioEngine* AudioEngine::owning(const ControlMutex* mutex) {
    std::lock_guard<std::mutex> lock(engines_alive_mutex());
    for (AudioEngine* engine : engines_alive())
        if (&engine->control_mutex_ == mutex) return engine;
    return nullptr;
}

const char* AudioEngine::held_change_refusal(bool beside_stream) {
    const bool callout = graph_.in_render_callout();
    if (graph_.refuse_foreign_caller())
        return callout ? "called from an offline render's callback"
                       : "offline render in progress (cancel or wait for the render, then retry)";
    if (beside_stream && device_.blocks_may_run()) return "the running stream plays it (stop the stream first)";
    return nullptr;
}

void AudioEngine::build() {
    // Plain members already hold their defaults; the command ring and the
    // hand-off bytes start empty.
    pending_tempo_map = std::make_unique<TempoMap>(120.0);
    // Unbound: only the live scheduler points the channel strips at its
    // curves, when a timeline is swapped in at a block boundary.
    pending_scheduler = std::make_unique<EventScheduler>();
    recording_.reserve_tracks(kMaxTracks);
    sidechain_host_ = std::make_shared<SidechainHostExtension>();
    device_.set_processing(sample_rate(), block_frames());

    tempo_map = std::make_unique<TempoMap>(120.0);
    transport = std::make_unique<Transport>(tempo_map.get(), sample_rate());
    tempo_map->engine = this;
    transport->engine = this;
    graph = std::make_unique<AudioGraph>();
    media_.open(streaming_requested());

    graph->set_executor(&executor);
    graph->host_mutex = &control_mutex_;
    // A host's change of the engine's graph (its edges, solo taps or plan):
    // never during a render, never under a running block.
    graph->host_edit = [this](const char* name, const std::function<void()>& change) {
        OfflineRenderGuard guard(*this, name, OfflineRenderGuard::Mode::Rejecting);
        GraphLockScope hold(*this, GraphLockReason::ControlExplicit, std::string("python.") + name);
        change();
    };
    const auto block_floats = static_cast<size_t>(std::max(block_frames(), 512) * device_.config().processing_channels);
    graph->reserve_block(block_floats);
    device_.reserve_output_scratch(static_cast<size_t>(std::max(block_frames(), 512)));
    reserve_graph_executor();
    // A parallel run needs every node's slice to itself: reuse arena slices
    // exactly when parallel execution is not in effect.
    graph->arena_reuse = !executor.parallel_effective();

    scheduler = std::make_unique<EventScheduler>(this);
    set_track_mix_binder([](AudioEngine& engine, const TrackMixTimeline& timeline, bool on) {
        engine.bind_track_mix_curves(timeline, on);
    });
    dispatch_callback = [this](const ScheduledEvent& event, std::size_t offset) {
        dispatch_scheduled_event(event, offset);
    };
    if (profiler_default_armed()) set_profiling(graph->profile_control, true);
    set_idle_gate(graph->sleep_control, sleep_policy_default_armed());

    mixer_.reserve(kMaxTracks, kMaxBuses);
    plugins_.reserve(256, kMaxTracks);
    track_samplers.reserve(kMaxTracks);
    effect_samplers.reserve(kMaxTracks);
    midi_.controller_links().clear();

    // The host clock counts nanoseconds of CLOCK_MONOTONIC.
    device_.set_host_tick_seconds(1e-9);
    midi_.out_router().seconds_per_tick = device_.host_tick_seconds();

    metronome_owner = std::make_unique<Metronome>();
    metronome = metronome_owner.get();
    metronome->id = kMetronomeId;
    graph->add_node(metronome);
    ensure_global_sfizz_node();
    master_strip_owner = std::make_unique<MasterStrip>();
    master_strip = master_strip_owner.get();
    master_strip->id = kMasterId;
    master_strip->set_sample_rate(sample_rate());
    graph->sum_guard = master_strip->output_guard();
    graph->add_node(master_strip);
    graph->set_output_node_ids({kMasterId});
    input_node_owner = std::make_unique<InputNode>();
    input_node = input_node_owner.get();
    input_node->id = kInputId;
    graph->add_node(input_node);
    midi_.open_ports();

    graph->connect(kMetronomeId, kMasterId);
    graph->connect(kPreviewSamplerId, kMasterId);
    graph->connect(kInputId, kMasterId);
    wire_master_strip_chain();
}

AudioEngine::~AudioEngine() {
    {
        std::lock_guard<std::mutex> stopping(engines_stopping_mutex());
        std::lock_guard<std::mutex> lock(engines_alive_mutex());
        std::erase(engines_alive(), this);
    }
    // A record this engine prepared and nobody published is no engine's now.
    orphan_prepared_records(*this);
    // Holds of other threads stay with them (their mutex cannot be unlocked here).
    release_orphaned_holds();
    teardown();
}

void AudioEngine::teardown() {
    if (sidechain_host_) sidechain_host_->set_answer({}, {});
    stop_multitrack_recording();
    if (device_.blocks_may_run()) stop_stream_running();
    if (device_.has_stream()) close_stream();
    if (device_.initialized()) shutdown();

    // Reverse of construction; nodes go before the graph that points to them
    // is destroyed, but nothing renders any more.
    // Nothing renders any more: the live objects go without hand-over.
    if (live_.rig())
        for (const auto& tap : live_.rig()->taps()) graph->remove_node(tap->id);
    live_.clear_rig();
    live_.retire_player();
    midi_.close_ports();
    graph->remove_node(kInputId);
    input_node = nullptr;
    input_node_owner.reset();
    // Buses still travelling in unapplied commands die with the engine.
    for (const Command* c = commands_.front(); c; c = commands_.front()) {
        if (c->code == kCmdCreateBus) delete c->as<CreateBusOperands>().node;
        commands_.pop();
    }
    for (const auto& node : nodes_.owned())
        if (node) graph->remove_node(node->id);
    mixer_.clear_buses();
    effect_samplers.clear();
    track_samplers.clear();
    plugins_.clear_track_instruments();
    mixer_.clear_tracks();
    plugins_.clear();
    media_.clear();
    nodes_.clear();
    master_strip = nullptr;
    master_strip_owner.reset();
    preview_sampler = nullptr;
    preview_sampler_owner.reset();
    metronome = nullptr;
    metronome_owner.reset();
    pending_scheduler.reset();
    pending_tempo_map.reset();
    scheduler.reset();
    executor.close();
    graph.reset();
    transport.reset();
    tempo_map.reset();
    live_.retire_return();
    set_show_capture(nullptr);
    device_.release_output_scratch();
}

// The audio system is set up and torn down with the control mutex free: its
// server may not answer (frozen), and every locked member would wait as long.
void AudioEngine::initialize() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (device_.initialized()) return;
    DeviceStream::DeviceCall call(device_);
    ControlMutexReleased free(control_mutex_);
    device_.initialize_audio_system();
}

void AudioEngine::shutdown() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    DeviceStream::DeviceCall call(device_);
    midi_.close_input();
    if (!device_.initialized()) {
        midi_.out_router().close();
        return;
    }
    stop_multitrack_recording();
    // The stop frees the mutex around the device's wait: a stream opened
    // again meanwhile goes the same way.
    while (device_.has_stream()) close_stream();
    midi_.out_router().close();
    ControlMutexReleased free(control_mutex_);
    device_.terminate_audio_system();
}

namespace {
std::atomic<bool> g_engine_threads_stopped_for_exit{false};
}  // namespace

bool engine_threads_stopped_for_exit() { return g_engine_threads_stopped_for_exit.load(std::memory_order_acquire); }

void stop_threads_of_every_engine() {
    std::lock_guard<std::mutex> stopping(engines_stopping_mutex());
    g_engine_threads_stopped_for_exit.store(true, std::memory_order_release);
    // A set-up still waiting for a server (a frozen one) would keep its
    // engine's stop waiting until the set-up's own limit: nothing will play
    // through it now.
    zendri_audio_system_hurry();
    // Nor is a look, stop or close a server does not answer waited for long:
    // one given up strands the audio system, and its server is not asked
    // again.
    BoundedCall::hurry();
    // A sandboxed plug-in still starting waits without the interpreter, so
    // the exit does not wait for it: its worker is ended here, or it would
    // outlive the process.
    end_starting_sandbox_workers();
    std::vector<AudioEngine*> engines;
    {
        std::lock_guard<std::mutex> lock(engines_alive_mutex());
        engines = engines_alive();
    }
    // A thread now in Python may hold an engine for good (an edit scope it
    // never leaves): the exit goes on without that engine rather than wait
    // for it. One wait for all of them, so that the exit does not grow with
    // the number of engines held.
    // A render's file being written goes first: the process must not end
    // inside it (a torn file, a temporary left in the user's folder). The
    // render's thread holds no engine meanwhile. A take's files are settled
    // the same way: an engine given up below is never stopped, and its take
    // would keep a header that claims no audio.
    for (AudioEngine* engine : engines) {
        if (!engine->started_in_this_process()) continue;
        engine->settle_offline_render_files_for_exit();
        engine->settle_recording_files_for_exit();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (AudioEngine* engine : engines) {
        // A forked child's copy of its parent's engine: its threads and
        // clients are the parent's.
        if (!engine->started_in_this_process()) continue;
        // A hold that comes free is given back at once: the stops take it
        // themselves, and a stop waits for its device holding nothing.
        ControlMutex& mutex = engine->control_mutex();
        bool held = mutex.try_lock();
        while (!held && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            held = mutex.try_lock();
        }
        if (!held) {
            mutex.given_up_at_exit_here();
            continue;
        }
        mutex.unlock();
        try {
            engine->stop_multitrack_recording();
            engine->stop_midi_capture();
            engine->shutdown();  // the stream with its watch and executor, MIDI in and out
            engine->close_graph_executor();
        } catch (const std::exception&) {
            // One engine whose device does not answer keeps the others' stops.
        }
    }
    // The looks, stops and closes above were cut short: a JACK client open
    // or close one left inside the JACK library on a server that runs is
    // waited for, so that the process does not end inside it.
    await_jack_client_calls_for_exit();
}

std::size_t AudioEngine::sfizz_node_block_frames() const {
    return static_cast<std::size_t>(std::max(block_frames(), 512));
}

void AudioEngine::wire_master_strip_chain() {
    if (!master_strip) return;
    master_strip->master_inserts = mixer_.master_chain_list();
    master_strip->insert_lookup = [this](std::uint32_t id) -> AudioNode* {
        for (const auto& node : plugins_.nodes())
            if (node && node->id == id) return node.get();
        return nullptr;
    };
    for (const auto& node : plugins_.nodes()) {
        if (!node) continue;
        const bool listed = std::any_of(mixer_.master_chain().begin(), mixer_.master_chain().end(),
                                        [&](const PluginSlot& slot) { return slot.node_id == node->id; });
        if (!listed) continue;
        node->insert_track.store(-1, std::memory_order_relaxed);
        node->inline_insert |= 1;
    }
    const std::vector<std::uint32_t> outputs = graph->output_ids;
    graph->set_output_node_ids(outputs);  // marks the plan stale
}

bool AudioEngine::ensure_global_sfizz_node() {
    if (preview_sampler) return true;
    auto node = std::make_unique<SfizzNode>();
    node->id = kPreviewSamplerId;
    node->prepare(sfizz_node_block_frames(), sample_rate());
    graph->add_node(node.get());
    preview_sampler = node.get();
    preview_sampler_owner = std::move(node);
    return true;
}

void AudioEngine::retire_global_sfizz_node() {
    if (!preview_sampler) return;
    graph->disconnect_all(kPreviewSamplerId);
    graph->remove_node(kPreviewSamplerId);
    preview_sampler = nullptr;
    // Python may hold the sampler (e.sfizz_node): it is kept, not freed.
    retire_node(std::unique_ptr<AudioNode>(preview_sampler_owner.release()));
}

void AudioEngine::begin_state_read() {
    const auto busy = [&] {
        return draining_commands.load(ReaderCount::kOrder) || applying_sfz_replacements.load(ReaderCount::kOrder);
    };
    for (;;) {
        state_readers.enter();
        if (!busy()) return;
        // A drain or a swap in the audio thread's hands: short, and it takes
        // no lock. Waited for counted out: a thread its host keeps for good
        // at the end of the wait (exit) must not stay counted in, which would
        // stop the audio thread's drains and a writer's wait for readers.
        state_readers.leave();
        BlockingWait waiting(BlockingWait::Peer::RealTimeThread);
        while (busy()) sched_yield();
    }
}

void AudioEngine::end_state_read() { state_readers.leave(); }

void AudioEngine::service_graph_plan_quiesced() {
    if (graph->is_dirty()) graph->sort();
}

std::uint64_t AudioEngine::now_host_ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void AudioEngine::reserve_graph_executor() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    const auto tasks = static_cast<std::uint32_t>(std::max<size_t>(256, 4 * graph->node_count()));
    executor.reserve(tasks, static_cast<size_t>(graph->reserved_block_floats));
}

bool AudioEngine::open_graph_executor(std::uint32_t workers) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (executor.is_open()) return false;
    reserve_graph_executor();
    return executor.open(workers, graph_executor_workgroup());
}

void AudioEngine::close_graph_executor() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    executor.close();
}

// ---------------------------------------------------------------------------
// Offline-render claim and guard.

bool AudioEngine::begin_offline_render() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (!graph_.claim_render()) return false;
    keep_ring_room_for_held_fields();
    // A render reads every page it needs before it uses it: a streamed clip
    // that meets a page not yet loaded loads it on the rendering thread.
    if (AudioStreamReader* reader = media_.open_stream_reader())
        reader->blocking_loads_allowed.store(true, std::memory_order_release);
    if (preview_sampler) preview_sampler->reset_space();
    for (auto& s : track_samplers)
        if (s) s->reset_space();
    for (auto& s : effect_samplers)
        if (s) s->reset_space();
    return true;
}

void AudioEngine::end_offline_render(bool file_to_come) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (AudioStreamReader* reader = media_.open_stream_reader())
        reader->blocking_loads_allowed.store(false, std::memory_order_release);
    graph_.release_render(file_to_come);
    // The render has put its own master settings back: the moves it held
    // land now, after every command queued before them.
    land_held_field_commands();
}

// Without the control mutex: the engine was given back before the write, so
// another thread may hold it (an edit scope) while waiting for this render.
// A claim checks the mark under the mutex; a clear seen late only refuses a
// claim made before the file landed.
void AudioEngine::end_offline_render_write() { graph_.end_render_write(); }

bool AudioEngine::begin_offline_render_file() { return graph_.begin_file_write(); }

void AudioEngine::end_offline_render_file() { graph_.end_file_write(); }

void AudioEngine::settle_offline_render_files_for_exit() { graph_.settle_file_writes_for_exit(); }

void AudioEngine::settle_recording_files_for_exit() { recording_.settle_writers(); }

void AudioEngine::begin_render_callout() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    graph_.begin_callout();
}

void AudioEngine::end_render_callout() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    graph_.end_callout();
}

void AudioEngine::register_renderer(OfflineRenderer* renderer) { graph_.register_renderer(renderer); }

void AudioEngine::unregister_renderer(OfflineRenderer* renderer) { graph_.unregister_renderer(renderer); }

void AudioEngine::cancel_active_renders() { graph_.cancel_renderers(); }

OfflineRenderGuard::OfflineRenderGuard(AudioEngine& engine, const char* name, Mode mode) : lock(engine.control_mutex_) {
    if (engine.graph_.has_orphans()) engine.release_orphaned_holds();
    if (!engine.graph_.refuse_foreign_caller()) return;
    const bool rejecting = mode == Mode::Rejecting;
    // Refused, never waited for: a callback runs on the thread that must
    // finish the render.
    const bool callout = engine.graph_.in_render_callout();
    const char* why = callout ? "called from an offline render's callback" : "offline render in progress";
    std::fprintf(stderr, "AudioEngine: %s %s \xE2\x80\x94 %s\n", name, rejecting ? "rejected" : "deferred", why);
    proceed = false;
    if (rejecting) {
        lock.unlock();
        throw std::runtime_error(std::string("AudioEngine::") + name + " rejected: " +
                                 (callout ? why : "offline render in progress (cancel or wait for the render, then "
                                                  "retry)"));
    }
}

OfflineRenderGuard::~OfflineRenderGuard() = default;

namespace {

// A control object's guarded operation: the engine's rejecting guard.
struct GuardedOperation final : ControlEngine::Operation {
    GuardedOperation(AudioEngine& engine, const char* name)
        : guard(engine, name, OfflineRenderGuard::Mode::Rejecting) {}
    OfflineRenderGuard guard;
};

}  // namespace

std::unique_ptr<ControlEngine::Operation> AudioEngine::open_operation(const char* name) {
    return std::make_unique<GuardedOperation>(*this, name);
}

bool AudioEngine::hand_over_operation(std::thread::id owner, std::unique_ptr<Operation> operation,
                                      bool graph_locked) {
    // The hold is released where it was dropped: the control mutex the
    // operation holds moves to this thread first. Only a hold its owner
    // still has is left for the owner to release at its next guarded call;
    // once the owner's thread has ended, its hold moves here as it is.
    if (control_mutex_.adopt(owner)) {
        if (graph_locked) unlock_audio_graph();
        operation.reset();
        return true;
    }
    std::lock_guard<std::mutex> ended(ended_holds_mutex_);
    if (control_mutex_.take_ended(owner)) {
        if (graph_locked) unlock_audio_graph();
        operation.reset();
        control_mutex_.return_ended(owner);
        return true;
    }
    graph_.hand_over({owner, operation.release(), graph_locked});
    return false;
}

void AudioEngine::owner_ended(std::thread::id owner) {
    if (owner == std::this_thread::get_id()) release_orphaned_holds();
    std::lock_guard<std::mutex> ended(ended_holds_mutex_);
    if (owner == std::this_thread::get_id()) control_mutex_.end_hold_here();
    std::vector<GraphLockClaim::OrphanedHold> orphans = graph_.take_orphans_of(owner);
    if (orphans.empty()) return;
    if (!control_mutex_.take_ended(owner)) {
        // Not an ended hold: they stay its owner's.
        for (const GraphLockClaim::OrphanedHold& hold : orphans) graph_.hand_over(hold);
        return;
    }
    // Graph lock first, then the guard, as the scope itself would have.
    for (const GraphLockClaim::OrphanedHold& hold : orphans) {
        if (hold.graph_locked) unlock_audio_graph();
        delete hold.operation;
    }
    control_mutex_.return_ended(owner);
}

bool AudioEngine::try_visit_plugin_nodes(const std::function<void(PluginNode&)>& visit) {
    // The node list changes under the engine mutex (nodes published and
    // destroyed from other threads): the walk holds it, so neither the list
    // nor a node goes away under it. The caller never waits for it.
    std::unique_lock<ControlMutex> lock(control_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (const auto& node : plugins_.nodes())
        if (node) visit(*node);
    return true;
}

void AudioEngine::release_orphaned_holds() {
    // Graph lock first, then the guard, as the scope itself would have.
    for (const GraphLockClaim::OrphanedHold& hold : graph_.take_orphans_of(std::this_thread::get_id())) {
        if (hold.graph_locked) unlock_audio_graph();
        delete hold.operation;
    }
}

}  // namespace zendri
