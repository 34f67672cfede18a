// The engine's side of a plug-in running in a worker process: a shared region
// file that carries audio blocks and control commands through sequence
// counters, a JSON work file that tells the worker what to load, and the
// worker's standard output, which reports whether start-up succeeded.
//
// Every wait has a fixed time-out. A worker that dies, hangs or reports values
// out of range is killed and the host enters a fault state for good; the
// owning node then goes offline. This is crash isolation, not a security
// boundary: the worker runs with the engine's rights.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/control_mutex.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/timeline/transport.h"
#include "platform/process/process_thread.h"

namespace zendri {

namespace sandbox_layout {
inline constexpr std::uint64_t kHeaderBytes = 64;
inline constexpr std::uint64_t kControlBytes = 256;
inline constexpr std::uint64_t kPayloadBytes = 1048576;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kChannels = 2;
// Header fields.
inline constexpr std::size_t kMagic = 0, kLayoutVersion = 4, kMaxFrames = 8, kChannelCount = 12, kAudioRequest = 16,
                             kAudioDone = 24, kFrameCount = 32, kRequestKind = 36;
// Control block fields, relative to the block.
inline constexpr std::size_t kCtlRequest = 0, kCtlDone = 8, kCtlCode = 16, kCtlHandled = 20, kCtlA = 24, kCtlB = 28,
                             kCtlPayloadLength = 32, kCtlSuccess = 36, kCtlC = 40, kCtlD = 48, kCtlValue = 64,
                             kCtlBeats = 72, kCtlTempo = 80, kCtlLoopStart = 88, kCtlLoopEnd = 96;
inline constexpr std::uint32_t kKindProcess = 1, kKindQuit = 2;
// Parameter points of an audio request: their count in the header's first
// reserved word, the points at the start of the payload area, in the order
// they were set, each {u32 id, u32 sample offset, f64 value}. The worker
// applies them at their offsets within the block it is asked to process.
inline constexpr std::size_t kPointCount = 40;
inline constexpr std::size_t kPointBytes = 16, kPointId = 0, kPointOffset = 4, kPointValue = 8;
inline constexpr std::uint32_t kMaxBlockPoints = 1024;
static_assert(kMaxBlockPoints * kPointBytes <= kPayloadBytes);
enum Command : std::uint32_t {
    SetParameter = 1,
    GetParameter = 2,
    GetComponentState = 3,
    SetComponentState = 4,
    GetControllerState = 5,
    SetControllerState = 6,
    FlushParameters = 7,
    QueryLatencyTail = 8,
    Reconfigure = 9,
    SetOfflineMode = 10,
    NegotiatedArrangement = 11,
    SendTransport = 12,
};
inline constexpr std::uint64_t control_offset(std::uint64_t frames) { return kHeaderBytes + 8 * frames; }
inline constexpr std::uint64_t payload_offset(std::uint64_t frames) {
    return control_offset(frames) + kControlBytes;
}
inline constexpr std::uint64_t region_length(std::uint64_t frames) { return payload_offset(frames) + kPayloadBytes; }
static_assert(region_length(0) == 1048896);
// Fields are read and written whole, at any alignment.
template <class T>
void put(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
template <class T>
T get(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace sandbox_layout

// The JSON string escape of the work file: backslash, double quote and every
// control character are escaped, so no value can end its string or the line.
std::string sandbox_json_escape(const std::string& text);
// The value of the string member `name` in one compact JSON line, unescaped;
// empty when the member is missing.
std::string sandbox_line_member(const std::string& line, const std::string& name);
// The array member `name` of one compact JSON line as unsigned 32-bit
// numbers, sorted and without repeats. False, with `out` empty, when the
// member is missing, is not such an array, or holds more than `most`.
bool sandbox_line_ids(const std::string& line, const std::string& name, std::size_t most,
                      std::vector<std::uint32_t>& out);

// Why a sandbox stopped serving. The audio thread records one of these
// (never text: that would allocate); the control side turns it into words.
enum class SandboxFault : std::uint8_t {
    None = 0,
    RegionCreate,
    RegionSize,
    RegionMap,
    WorkFileCreate,
    WorkFileWrite,
    Pipe,
    Fork,
    ExitedDuringStartup,
    Fatal,
    StartupTimedOut,
    ExitedDuringAudio,
    HungDuringAudio,
    ExitedDuringControl,
    HungDuringControl,
    ReconfigureTooLarge,
    InvalidLatency,
    InvalidTail,
    ExitedBetweenBlocks,
    Other,
};

// What the calling thread has asked of sandbox channels so far: waits for a
// host's request channel and control commands sent through it. A test reads
// its own thread's counts to see that the audio side's parameter hand-over
// does neither and that its block never waits for the channel. (Only the
// control side touches these: a first touch of thread storage may allocate.)
struct SandboxChannelUse {
    std::uint64_t waits = 0, commands = 0;
};
SandboxChannelUse sandbox_channel_use_on_this_thread();

// The process is ending: every worker still starting is killed now, and one
// whose start comes later is killed as it registers (its start then fails).
void end_starting_sandbox_workers();

class PluginSandboxHost {
public:
    // How often a start's wait looks up from the worker's output: for Ctrl-C
    // and for the process's exit.
    static constexpr double kStartLookSeconds = 0.05;

    // The control side's hold of the request channel, from its wait for the
    // channel to the channel's release; every control-side wait on the
    // worker runs inside one (see the constructor).
    class ControlChannel {
    public:
        explicit ControlChannel(PluginSandboxHost& host);
        ControlChannel(const ControlChannel&) = delete;
        ControlChannel& operator=(const ControlChannel&) = delete;

    private:
        // Declared first: stepped aside before the channel is waited for,
        // and back only once it is released.
        BlockingWait waiting_;
        std::unique_lock<std::mutex> channel_;
    };

    PluginSandboxHost() = default;
    ~PluginSandboxHost();
    PluginSandboxHost(const PluginSandboxHost&) = delete;
    PluginSandboxHost& operator=(const PluginSandboxHost&) = delete;

    bool start(const std::string& plugin_path, const std::string& uid, std::int32_t max_frames,
               const std::string& python_executable, const std::string& project_root, double timeout_seconds);
    void shutdown();

    // The worker's latency and tail as a block asked for them; `taken` when it answered.
    struct Reports {
        std::int32_t latency = 0;
        std::int64_t tail = 0;
        bool taken = false;
    };
    // Audio thread: one block of interleaved stereo frames, in place, with its
    // parameter points; first the block's transport when given, after it the
    // worker's reports when asked for. The audio side never waits for the
    // channel: while a control request holds it (and the worker, which serves
    // one request at a time) the block is not sent and false comes back with
    // `last_block_missed`; the samples are untouched and the points go with
    // the next block, at its start. A render's block is not real time: in
    // offline render mode it waits for the request in flight, up to the
    // block's time-out, and the control requests after it wait for the block.
    bool run_block(float* samples, std::int32_t frames, double timeout_seconds,
                   const HostTransportBlock* transport = nullptr, Reports* reports = nullptr);
    bool process(float* samples, std::int32_t frames, double timeout_seconds) {
        return frames > 0 && run_block(samples, frames, timeout_seconds);
    }
    // Audio thread, after a block that handed its points to no worker (not
    // sent, or not run at all by its node): they were for that block, so
    // they go with the next one at its start, where of each parameter only
    // the last counts.
    void pass_points_by();

    // Control side: the value is the last one set for `id`, so the points of
    // `id` the audio side queued before it no longer go with the next block.
    // A component state loaded does the same for the points queued before it
    // and those left from blocks not sent (late: their time passed before
    // the state).
    bool set_parameter(std::uint32_t id, double value, std::int32_t sample_offset);
    // Audio thread, between blocks: a parameter point for the next block's
    // audio request. Sends nothing and takes no lock; false when the block
    // already carries kMaxBlockPoints, once points left late by blocks not
    // sent are down to the last of each parameter and none of them is of
    // `id` (counted in `block_points_refused`, which the node reports).
    bool queue_block_point(std::uint32_t id, double value, std::int32_t sample_offset);
    std::uint64_t block_points_refused() const { return block_points_refused_.load(std::memory_order_relaxed); }
    // Whether the worker's plug-in lists `id`: the ids its ready line gave
    // ("params"), searched by bisection. A worker that gave none (no
    // plug-in of a listing kind) lists every id. Any thread; never allocates.
    bool lists_parameter(std::uint32_t id) const {
        return !ids_listed_ || std::binary_search(listed_ids_.begin(), listed_ids_.end(), id);
    }
    // Changes of ids the plug-in does not list, refused before they took a
    // point or reached the worker (the node reports them as its controller
    // misses).
    std::uint64_t unlisted_refused() const { return unlisted_refused_.load(std::memory_order_relaxed); }
    // The ids the worker listed, sorted; null when it listed none.
    const std::vector<std::uint32_t>* listed_ids() const { return ids_listed_ ? &listed_ids_ : nullptr; }
    // Control side: those refused since the last call, for the node's report.
    std::uint64_t take_block_points_refused() {
        const std::uint64_t refused = block_points_refused();
        return refused - std::exchange(block_points_reported_, refused);
    }
    // Blocks not sent because a control request held the channel, and whether
    // the audio side's last block was one of them.
    std::uint64_t blocks_missed() const { return blocks_missed_.load(std::memory_order_relaxed); }
    // Control side: those missed since the last call, for the node's report.
    std::uint64_t take_blocks_missed() {
        const std::uint64_t missed = blocks_missed();
        return missed - std::exchange(blocks_missed_reported_, missed);
    }
    bool last_block_missed() const { return last_block_missed_; }
    // A test's stand-in for a control request in flight: the channel, held
    // until the lock is released (on the thread that took it).
    ControlChannel hold_channel_for_test() { return wait_for_channel(); }
    // Control requests sent since the start (a test's count of round trips).
    std::uint64_t control_requests() const { return control_requests_.load(std::memory_order_relaxed); }
    double get_parameter(std::uint32_t id);
    // Points queued so far, and whether a block has handed the worker (or a
    // state dropped) every one of the first `queued`.
    std::uint64_t points_queued() const { return points_numbered_.load(std::memory_order_acquire); }
    bool points_taken(std::uint64_t queued) const {
        return points_handed_below_.load(std::memory_order_acquire) >= queued;
    }
    // A save. Handing over, the points of the first `queued` that still wait
    // for a block go to the worker first (with any control-side set still
    // pending), so the state holds them: the caller passes the number queued
    // when its save began.
    std::vector<std::uint8_t> get_component_state(bool hand_over = false, std::uint64_t queued = 0);
    std::vector<std::uint8_t> get_controller_state();
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);
    bool flush_parameters();
    bool query_latency_tail(std::int32_t& latency, std::int64_t& tail);
    bool reconfigure(double sample_rate, std::int32_t max_frames, std::int32_t& latency, std::int64_t& tail);
    bool set_offline_render_mode(bool offline, std::int32_t& latency, std::int64_t& tail);
    std::string negotiated_arrangement();
    bool send_transport(const HostTransportBlock& block);

    // The worker process has one owner: a thread of this host that alone
    // signals and reaps it, through a descriptor of that very process (never a
    // number that could name another one once reaped). Every other thread only
    // reads whether it is gone, so the audio thread never waits on it.
    bool alive() const { return worker_pid_ >= 1 && !worker_gone_.load(std::memory_order_acquire); }
    // Gone (or never started); the wait status once the owner reaped it.
    bool child_exited(int* wait_status = nullptr) const;
    // Control side: has the owner kill the worker and waits until it is reaped.
    void kill_child();
    // Any thread, never blocking: asks the owner to kill the worker.
    void request_kill();
    // Control side: a bare request without operands, under the channel.
    bool control_request(std::uint32_t code, double timeout_seconds);
    // The first fault wins. Lock-free and allocation-free: the audio thread
    // records faults. `value` goes into the text of the reporting faults.
    void record_fault(SandboxFault fault, std::int64_t value = 0);
    // Control side only (it allocates): a fault with a text of its own.
    void record_fault(const std::string& text);
    void cleanup_files();

    const std::string& plugin_name() const { return plugin_name_; }
    // Empty until the host has faulted; from then on it never changes.
    std::string fault_text() const;
    SandboxFault fault() const { return static_cast<SandboxFault>(fault_code_.load(std::memory_order_acquire)); }
    bool faulted() const { return fault() != SandboxFault::None; }
    // The size of the state the worker last offered past what the payload
    // area carries, once (0: none); that request failed.
    std::uint64_t take_state_refusal() { return std::exchange(state_refused_bytes_, 0); }
    // Whether the last state asked for could not be read: what came back is no state.
    bool take_state_failure() { return std::exchange(state_failed_, false); }
    // Whether the last save had the worker's plug-in flush values it held:
    // what they announce (a latency) is the processor's only from then on.
    bool take_save_flushed() { return std::exchange(save_flushed_, false); }
    bool flush_pending() const { return flush_pending_.load(); }
    std::int32_t max_frames() const { return max_frames_; }
    // Set once when the worker starts and never changed.
    pid_t worker_pid() const { return worker_pid_; }
    // Bytes of worker output read and dropped after the ready line.
    std::uint64_t drained_bytes() const { return drained_.load(std::memory_order_relaxed); }

private:
    enum class Wait { Audio, Control };
    bool create_region();
    bool write_work_file(const std::string& plugin_path, const std::string& uid);
    bool spawn_worker(const std::string& python_executable, const std::string& project_root);
    bool wait_for_ready(double timeout_seconds);
    // Stops early, false, once `give_up` says so: asked when a short poll
    // finds nothing, and at most every kStartLookSeconds while output comes.
    bool read_line(std::string& line, double deadline, const std::function<bool()>& give_up = {});
    void start_drain();
    void stop_drain();
    // Starts the owner thread, which starts the worker (`path` with `argv`,
    // its output to `out`, its errors to `err`) and watches it.
    bool start_owner(const char* path, char* const* argv, int out, int err);
    void stop_owner();
    void own_worker();
    // The request channel, waited for (control side only).
    ControlChannel wait_for_channel() { return ControlChannel(*this); }
    // The channel for a block: tried once, or in offline render mode waited
    // for up to the time-out.
    std::unique_lock<std::mutex> take_channel_for_block(double timeout_seconds);
    // A control-side request's answer is waited for inside a ControlChannel;
    // the block's (its audio request and the control requests it sends with
    // it) on the audio thread, which calls no hooks.
    bool wait_done(std::size_t done_offset, std::uint64_t expected, double timeout_seconds, Wait kind);
    // A full control exchange under the request mutex; `write` fills the
    // operands, `read` takes the reply when the worker answered successfully.
    template <class Write, class Read>
    bool command(std::uint32_t code, Write&& write, Read&& read);
    bool send_control_locked(std::uint32_t code, double timeout_seconds);
    void write_transport(const HostTransportBlock& block);
    // The queued points into the block's request, in order, leaving out those
    // a later control-side value replaced; the caller holds the channel.
    void hand_over_points(std::int32_t frames);
    // Control side, holding the channel: marks the queued points
    // `replaced(point, late)` picks, so they no longer go to the worker.
    template <class Picks>
    void replace_queued_points(Picks&& replaced);
    // Control side, holding the channel: of the points numbered below
    // `below` still queued, each parameter's last one goes to the worker now
    // as a set, and they all leave the list (handed over, as a block's are);
    // the worker flushes them with any control-side set still pending. False
    // when the worker refused one or failed.
    bool send_waiting_points_locked(std::uint64_t below);
    // Holding the channel: one control-side set, after a flush when the
    // worker's plug-in holds as many unflushed sets as its edit ring takes
    // (past them it refuses the set).
    bool send_set_locked(std::uint32_t id, std::uint32_t offset, double value);
    // Holding the channel: the worker's plug-in takes the sets it holds.
    bool flush_sets_locked();
    // Holding the channel, after the worker's plug-in took every set sent so
    // far (a flush, or a processed block).
    void sets_taken_locked() { sets_unflushed_ = 0; }
    // Holding the channel: every point numbered below `below` has left the
    // list (handed over or dropped), so no save waits for a block for it.
    void points_gone_below_locked(std::uint64_t below) {
        if (points_handed_below_.load(std::memory_order_relaxed) < below)
            points_handed_below_.store(below, std::memory_order_release);
    }
    // Audio side: drops replaced points, and late ones but the last of each
    // parameter, keeping the order; false when nothing could be dropped.
    bool collapse_late_points();
    // Audio side, the list full: drops the late point of `id` and queues this
    // one at the end; false when there is none (or the list is being marked).
    bool supersede_late_point(std::uint32_t id, std::uint32_t offset, double value);
    // Audio side, the list full and `id` without a late point: drops the late
    // points of parameters that have a newer point queued; true when it made room.
    bool drop_superseded_late_points();
    bool take_latency_tail(std::int32_t& latency, std::int64_t& tail);
    std::vector<std::uint8_t> get_state(std::uint32_t code, bool hand_over = false, std::uint64_t queued = 0);
    bool set_state(std::uint32_t code, const std::vector<std::uint8_t>& bytes);

    unsigned char* at(std::uint64_t offset) const { return region_ + offset; }
    unsigned char* control(std::size_t field) const { return region_ + control_offset_ + field; }
    std::atomic_ref<std::uint64_t> sequence(std::uint64_t offset) const;

    unsigned char* region_ = nullptr;
    std::uint64_t region_length_ = 0;
    int region_fd_ = -1;
    int worker_output_fd_ = -1;
    // The worker's output read before its ready line, from `output_taken_`
    // on not yet handed out as a line; when the start next looks for Ctrl-C
    // and the exit.
    std::string output_read_;
    std::size_t output_taken_ = 0;
    double next_start_look_ = 0.0;
    pid_t worker_pid_ = -1;
    std::int32_t max_frames_ = 0;
    std::uint64_t audio_sequence_ = 0;
    std::uint64_t control_sequence_ = 0;
    std::uint64_t control_offset_ = 0;
    std::uint64_t payload_offset_ = 0;
    std::string region_path_, work_path_;
    std::string plugin_name_;
    // The fault: claimed once, its detail written, then the code published.
    std::atomic<std::uint8_t> fault_code_{0};
    std::atomic<bool> fault_claimed_{false};
    std::int64_t fault_value_ = 0;
    std::string fault_detail_;  // the worker's own reason, or a control-side text
    std::mutex request_mutex_;
    std::atomic<bool> flush_pending_{false};
    // Control-side sets the worker's plug-in holds in its edit ring for a
    // process or flush call; only a holder of the channel reads or writes it.
    std::uint64_t sets_unflushed_ = 0;
    // A save whose state could not be read (a refused hand-over, a failed
    // request), taken by the node's save.
    bool state_failed_ = false;
    bool save_flushed_ = false;

    // After the ready line the worker's output is read and dropped on its own
    // thread, so a chatty plug-in never fills the pipe and blocks.
    ProcessThread drain_;
    int drain_stop_fd_ = -1;
    std::atomic<std::uint64_t> drained_{0};

    // The worker's owner thread, its process descriptor and its request
    // descriptor (an eventfd the other threads write a kill request to).
    ProcessThread owner_;
    int pidfd_ = -1;
    int kill_request_fd_ = -1;
    std::atomic<bool> worker_gone_{false};
    int wait_status_ = 0;  // written by the owner before it raises worker_gone_
    // Set before a last kill request when the worker outlived its kill: the
    // owner stops watching it instead of waiting for ever to reap it.
    std::atomic<bool> abandon_worker_{false};
    std::uint64_t state_refused_bytes_ = 0;

    // The next block's parameter points. The audio side alone appends (the
    // thread that sets them runs the blocks, or hands the block to the
    // executor after them) and publishes each with the count; it empties the
    // list only while it holds the channel. A control-side set, holding the
    // channel, reads the published points and marks those it replaces.
    struct BlockPoint {
        std::uint32_t id = 0;
        std::uint32_t offset = 0;
        double value = 0.0;
        std::atomic<bool> replaced{false};
        // Its place among every point ever queued: a control request that
        // read the count first knows the points queued before it.
        std::uint64_t number = 0;
    };
    std::array<BlockPoint, sandbox_layout::kMaxBlockPoints> block_points_{};
    std::atomic<std::uint32_t> block_point_count_{0};
    // Points queued so far (audio side; published after the point and the
    // count that holds it), and how many of them a block had handed over
    // when it last emptied the list.
    std::atomic<std::uint64_t> points_numbered_{0};
    std::atomic<std::uint64_t> points_handed_below_{0};
    // Points queued for blocks that were not sent: they go at the next block's start.
    // Written by the audio side; the control side reads it to drop them.
    std::atomic<std::uint32_t> late_points_{0};
    // Held while the audio side moves points (collapsing late ones) or the
    // control side marks them; the audio side only tries for it.
    std::atomic<bool> points_busy_{false};
    // Points turned late or were replaced since the last collapse (written
    // by either side, under points_busy_ on the control side).
    std::atomic<bool> collapse_due_{false};
    // Audio side only. After a collapse, until more points turn late or are
    // replaced (collapse_due_), the first late_by_id_count_ entries of
    // collapse_order_ are the late points' places sorted by parameter.
    std::array<std::uint16_t, sandbox_layout::kMaxBlockPoints> collapse_order_{};
    std::array<std::uint16_t, sandbox_layout::kMaxBlockPoints> collapse_moved_to_{};
    std::uint32_t late_by_id_count_ = 0;
    bool late_walked_ = false;  // drop_superseded_late_points ran since points last turned late
    static_assert(sandbox_layout::kMaxBlockPoints <= 65536);
    // Set with the worker's offline render mode: blocks then wait for the channel.
    std::atomic<bool> offline_render_{false};
    // Blocks waiting for the channel; control requests let them go first.
    std::atomic<std::uint32_t> blocks_waiting_{0};
    std::atomic<std::uint64_t> block_points_refused_{0};
    std::uint64_t block_points_reported_ = 0;  // control side
    // The plug-in's parameter ids, sorted, as the worker listed them when it
    // started (set before any block or request, never changed after).
    std::vector<std::uint32_t> listed_ids_;
    bool ids_listed_ = false;
    std::atomic<std::uint64_t> unlisted_refused_{0};
    std::atomic<std::uint64_t> control_requests_{0};
    std::atomic<std::uint64_t> blocks_missed_{0};
    std::uint64_t blocks_missed_reported_ = 0;  // control side only
    bool last_block_missed_ = false;
};

}  // namespace zendri
