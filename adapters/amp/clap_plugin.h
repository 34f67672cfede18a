// The amp as a CLAP plug-in: one object that owns the runtime instance,
// answers the host's audio, parameter, state and editor calls, and is itself
// the editor's client. Host parameter events become runtime events, editor
// edits reach the audio thread through a lock-free ring and come back to the
// host as output events, and runtime state changes become host
// notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/amp/clap_editor_link.h"
#include "adapters/amp/host_control.h"
#include "amp/editor/view_api.h"
#include "amp/native/amp_api.h"
#include "platform/clap/extensions.h"

namespace zendri::amp::clap {

class Screen;

class Plugin {
public:
    static constexpr std::uint32_t kMaxEvents = ZENDRI_AMP_MAX_BLOCK_EVENTS;
    static constexpr std::uint32_t kRingSize = 512;
    // What editor edits made while active may fill: the rest is left for the
    // values kept while inactive, so that all of them enter at the activation.
    // Those kept values count in neither room.
    static constexpr std::uint32_t kEditRoom = 256;
    // Room kept for gesture ends and cancels, so an open gesture can always close.
    static constexpr std::uint32_t kValueRoom = 237;
    static constexpr std::uint32_t kDefaultWidth = 840, kDefaultHeight = 520;
    // Editor commands that may wait for their turn at once; one more is
    // refused at the call.
    static constexpr std::size_t kMaxWaitingRequests = 8;

    static const clap_plugin_descriptor descriptor;

    // Null for a host the plug-in cannot serve, or when memory runs out.
    static const clap_plugin* create(const clap_host* host, const char* id);

    // The extensions the plug-in offers, by id; null for any other.
    static const void* extension(const clap_plugin* plugin, const char* id);

    // First member: the host sees the plug-in through it.
    clap_plugin plugin{};

private:
    friend struct Callbacks;
    friend struct Extensions;
    friend struct Gui;
    friend class EditorLink;

    // The editor's calls (main thread), reaching the plug-in through its link.
    static std::int32_t edit(Plugin& p, std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture);
    static std::int32_t read_view(Plugin& p, zendri_amp_readback* readback);
    static std::int32_t command(Plugin& p, const char* text, std::uint32_t length);
    static std::int32_t reply(Plugin& p, char* buffer, std::uint32_t capacity, std::uint32_t* length);

    explicit Plugin(const clap_host* host);
    ~Plugin();

    // Audio side.
    std::uint32_t translate(const clap_input_events* in, std::uint32_t frames) noexcept;
    // Applies the editor's edits that may go (reporting them to `out`), then
    // the block's `count` host values: through `audio` as a block, else as a
    // flush. Editor values made before `made` (the ring's write position
    // when the host's values came) that still wait yield to them, as do
    // values kept while `inactive`. The runtime's answer; busy owes the
    // host's values (owe_host_values), whichever call carried them.
    std::uint32_t deliver(std::uint32_t count, std::uint32_t made, const clap_output_events* out,
                          zendri_amp_audio* audio, bool inactive = false) noexcept;
    void mark_host_values(std::uint32_t count, std::uint32_t made) noexcept;
    std::uint32_t index_of(std::uint32_t id) const noexcept;
    // Applies the ring's edits in order up to `until`, with the turn held;
    // false when they are not all in. An edit the runtime refuses waits for
    // a later sound, or with `drop` (made before a request now due) is left
    // out, unless the sound it may have been made for is still coming.
    bool apply_edits(std::uint32_t until, bool drop) noexcept;
    void report_edits(const clap_output_events* out) noexcept;
    // A sound the runtime was asked for has neither landed nor failed.
    bool sound_coming() const noexcept;
    bool overtaken(const zendri_amp_event& edit, std::uint32_t position) const noexcept;
    // Counts the block's `count` host values (`events`) as come and answers
    // the block's mark: the ring's write position, taken after the count.
    std::uint32_t mark_host_values_came(std::uint32_t count) noexcept;
    // Whether a host value of its parameter came after the ring's edit at
    // `position`.
    bool host_came_after(const zendri_amp_event& edit, std::uint32_t position) const noexcept;

    // Main thread.
    // Every call into the host passes here: a host that destroyed the
    // plug-in inside a call still running hears nothing more from it (it may
    // have freed what it kept for the instance).
    template <typename Call>
    void to_host(Call&& call) noexcept {
        if (!destroyed) call();
    }
    // A request of the host or the editor that may give the instance another
    // sound: a command, a preset load or a state. It goes to the runtime only
    // once every editor edit made before it is in (applied, or for a state
    // overtaken), and before any edit made after it, so the runtime dates
    // each edit as the user made it. Nobody waits for that: when the audio
    // side holds the edits, an editor command waits here, in order, for the
    // next main-thread turn, and a host's load is answered "not available".
    struct Request {
        // A control-table change is a command the host's engine hears
        // answered at once, as it hears a load.
        enum class Kind { command, preset, state, control } kind = Kind::command;
        std::string text;          // the command
        std::vector<char> bytes;   // the state
        std::uint32_t location_kind = 0;
        std::optional<std::string> location, load_key;
        std::uint32_t made = 0;    // the ring's write position when asked
        std::uint64_t held_before = 0;  // `hold_count` when asked
    };
    // The request's own answer when it went out now; busy, unsent, for a
    // host's load that could not go now; none for an editor command that
    // waits.
    std::optional<std::uint32_t> submit(Request request);
    // Sends the waiting requests whose edits are in, oldest first.
    void run_requests() noexcept;
    std::uint32_t send(Request& request, bool waited) noexcept;
    bool send_preset(const Request& request) noexcept;
    std::uint32_t load_state(const Request& request) noexcept;
    void refresh_counters() noexcept;
    void notify_host(const zendri_amp_readback& readback) noexcept;
    void on_main_thread() noexcept;
    // Follows the preset load the runtime took last: the host hears through
    // its preset-load `on_error` when the request fails after the call.
    void follow_load(const zendri_amp_readback& readback) noexcept;
    // Whether the pending load's outcome is known from `readback`, and if so
    // whether it failed and why (asked of the runtime by its ticket).
    bool judge_load(const zendri_amp_readback& readback, bool& failed, std::string& message) noexcept;
    // The runtime the pending load was asked of may be replaced at the next
    // activation (another rate), its tickets counted anew: the load is judged
    // while that runtime still answers for it, and a failure kept for the
    // next main-thread callback to report.
    void judge_load_before_activation() noexcept;
    // At another rate: a load still undecided is followed into the new
    // runtime when the old one had taken its sound, else reported not loaded.
    void judge_load_before_replacement() noexcept;
    // Reads the new runtime's ticket for a load carried into it, at the
    // activation and again at each main-thread turn until it answers; with
    // `last`, a busy answer ends the load unconfirmed.
    void follow_load_into_replacement(bool last = false) noexcept;
    // A load carried into a replacement runtime takes that runtime's first
    // request as its ticket, read there: until it is read, no request of
    // ours goes out, or the load would take the ticket of ours.
    bool carried_ticket_unread() const noexcept;
    void adopt_replacement_ticket(const zendri_amp_readback& readback) noexcept;
    void report_load_failure() noexcept;
    void preset_error(std::uint32_t kind, const char* location, const char* load_key, const char* message) noexcept;
    void hold(const zendri_amp_event& event) noexcept;
    void release_held() noexcept;
    // Forgets the values kept up to `before` (`hold_count`): a state load overtakes them.
    void overtake_held(std::uint64_t before) noexcept;
    // While inactive, puts the values kept up to `before` (and before any
    // command still waiting) into the runtime, in the order made, after the
    // host values owed and the ring's edits still outstanding, so that what
    // is saved, set or asked for next comes after them; the host rescans
    // them later. A value the runtime refuses for good is left out. Busy
    // when the runtime cannot take them for the moment; what it did not
    // take stays kept, and so does one refused under a gesture the runtime
    // holds open, until the activation (refused). Gesture marks stay kept for the activation. While
    // active, busy as long as one kept up to `before` has found no room in
    // the ring yet.
    std::uint32_t settle_held(std::uint64_t before) noexcept;
    // The host rescans the values at the next main-thread callback.
    void rescan_later() noexcept;
    bool keeps_values() const noexcept;
    const zendri_amp_parameter* descriptor_of(clap_id id) const noexcept;
    void close_editor() noexcept;

    const clap_host* host = nullptr;
    const clap_host_params* host_params = nullptr;
    const clap_host_state* host_state = nullptr;
    const clap_host_timer_support* host_timer = nullptr;
    zendri_amp_api api{};
    zendri_amp_view_api view_api{};
    zendri_amp_instance* instance = nullptr;
    void* editor = nullptr;
    // The editor's way to the plug-in; the only one it has.
    std::shared_ptr<EditorLink> editor_link;
    zendri_amp_parameter descriptors[ZENDRI_AMP_PARAMETER_COUNT] = {};
    zendri_amp_event events[kMaxEvents];
    // Host changes a block had to leave out because the runtime refused them
    // (added to by the audio thread, and by whichever thread puts in a host
    // value owed since a busy flush; read by anyone: the control table's
    // description reports it as its status's "dropped_events").
    std::atomic<std::uint64_t> dropped_events{0};
    zendri_amp_event edit_ring[kRingSize];
    std::atomic<std::uint32_t> ring_write{0};
    std::atomic<std::uint32_t> ring_read{0};
    // Edits before this position are applied or left out (`edit_dropped`).
    std::atomic<std::uint32_t> ring_applied{0};
    bool edit_dropped[kRingSize] = {};
    // Whether each edit is a kept value that entered at an activation, and
    // for one, its parameter's `host_count` when it was kept (written by the
    // main thread before the edit is published).
    std::uint32_t edit_host_count[kRingSize] = {};
    bool edit_kept[kRingSize] = {};
    // Who applies edits: the audio side before its block, or the main thread
    // for a request; each only tries, and the loser leaves it for later.
    // Holding it while a request goes out keeps later edits behind it.
    std::atomic<bool> ring_turn{false};
    // The main thread's hold of the turn: it puts in again the host values
    // marked while it held it.
    bool take_turn() noexcept;
    void give_turn() noexcept;
    std::uint64_t turn_marks[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // Each parameter's last host value that editor values still waiting had
    // to yield to: the ring position it came at (high half) and its bits.
    std::atomic<std::uint64_t> host_values[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // Host values put in again at the turn's hand-back that the runtime
    // refused busy; any turn or block puts them in before it applies edits.
    std::atomic<bool> host_owed[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // The parameter's marked host value met only a busy flush: no block
    // counted it, so the one who puts it in counts it if the sound leaves
    // it out.
    std::atomic<bool> host_uncounted[ZENDRI_AMP_PARAMETER_COUNT] = {};
    // Per parameter, the host values that came (counted before their
    // block's mark, taken or refused) and the mark of the last one's block:
    // an editor value made before the last of them is older than it, and is
    // left out wherever it still waits (the one rule for ring, kept values
    // and values waiting for a sound). A live edit dates by its ring
    // position against the mark; a kept value, with no position yet, by the
    // count when it was kept.
    std::atomic<std::uint32_t> host_count[ZENDRI_AMP_PARAMETER_COUNT] = {};
    std::atomic<std::uint32_t> host_made[ZENDRI_AMP_PARAMETER_COUNT] = {};
    bool owing_host_values() const noexcept;
    // The block's `count` host values, counted as come at `made`, that the
    // runtime could not take now: owed, they go in at the next turn or
    // block before any edit, and every editor value made before them
    // (waiting in the ring, or kept while `inactive`) yields to them.
    void owe_host_values(std::uint32_t count, std::uint32_t made, bool inactive) noexcept;
    bool put_owed_host_values() noexcept;
    std::uint32_t put_host_value(std::uint32_t i, std::uint64_t mark) noexcept;
    // While requests wait, edits at or after the oldest one's position wait
    // for it.
    std::atomic<bool> ring_fenced{false};
    std::atomic<std::uint32_t> ring_fence{0};
    std::deque<Request> requests;
    // The answer a waiting editor command got when it went out and failed.
    std::optional<std::string> command_error;
    // A host state load overtakes the edits made before it: the values of
    // those before this ring position are neither applied nor reported.
    std::atomic<std::uint32_t> ring_overtaken{0};
    std::uint32_t input_channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint32_t gui_width = kDefaultWidth, gui_height = kDefaultHeight;
    bool active = false;
    std::uint64_t last_applied = 0;
    std::uint64_t last_requested = 1;
    // The preset load waiting for its request to play or fail (main thread only).
    struct PendingLoad {
        std::uint64_t ticket = 0;
        std::uint32_t kind = 0;
        std::optional<std::string> location, load_key;
        std::optional<std::string> failure{};  // judged failed, not reported yet
        std::uint32_t inspections = 0;        // refused by the runtime so far
        bool replaced = false;                // its ticket is the new runtime's first request
    };
    // A load whose inspection the runtime keeps refusing (busy) is given up
    // on, reported unconfirmed, after this many main-thread turns.
    static constexpr std::uint32_t kLoadInspections = 64;
    // Readbacks tried, 1 ms apart, when a rate change must tell whether the
    // old runtime had taken a load (main thread, inside activate).
    static constexpr int kReplacementReads = 20;
    std::optional<PendingLoad> pending_load;
    // The runtime accepted the host's start (a stop then stops it).
    std::atomic<bool> running{false};

    // Editor edits made while the instance is inactive (main thread only).
    // No audio thread drains the ring then, and an inactive runtime takes no
    // editor gestures, so they are kept per parameter (the last value and
    // whether a gesture is open or closed) and enter the ring at activation.
    // Should the ring have no room for them then (activations with no block
    // between them), the editor's later edits are kept behind them until it
    // has: nothing made after a kept edit reaches the runtime before it.
    struct Held {
        float value = 0.0f;
        bool has_value = false;
        bool begin = false;
        bool end = false;
        std::uint64_t gesture = 0;        // of the kept begin
        std::uint64_t value_gesture = 0;  // the value's, 0 for a plain edit
        std::uint64_t end_gesture = 0;    // of the kept end or cancel
        std::uint32_t end_phase = 2;
        std::uint64_t made = 0;  // `hold_count` after its value was kept
        std::uint64_t begin_made = 0, end_made = 0;  // likewise for its gesture marks
        std::uint32_t host_count = 0;  // its parameter's `host_count` when its value was kept
    };
    Held held[ZENDRI_AMP_PARAMETER_COUNT];
    // Counts the edits kept while inactive: a state load overtakes those
    // made before it, and a waiting command follows them.
    std::uint64_t hold_count = 0;
    bool holding = false;
    // Values changed inside a host call that goes on afterwards: the host
    // rescans them from the next main-thread callback.
    bool rescan_due = false;

    struct ScreenDeleter {
        void operator()(Screen* screen) const noexcept;
    };
    std::unique_ptr<Screen, ScreenDeleter> screen;
    clap_id timer = CLAP_INVALID_ID;
    // The host destroyed the plug-in (main thread).
    bool destroyed = false;
    host_control::Control control;
};

// The editor's extensions, kept with the editor code.
const clap_plugin_gui* gui_extension();
const clap_plugin_timer_support* timer_extension();

}  // namespace zendri::amp::clap
