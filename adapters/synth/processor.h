// The synth plug-in's format-neutral core: it owns one synth runtime and the
// editor bridge attached to it, assembles each audio block from the host's
// timed parameter changes, events and transport, carries parameter values
// between the host's threads, the audio thread and the editor without locks,
// and keeps the sound the plug-in reports and saves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/plugin_io/host_state.h"
#include "synth/editor/editor_api.h"
#include "synth/runtime/records.h"
#include "synth/runtime/runtime_api.h"
#include "synth/state/codec.h"
#include "synth/state/patch.h"

namespace zendri_synth::formats {

// Two parameters that exist only in the plug-in, not in the runtime's table.
inline constexpr uint32_t kBypassId = 0x7fff0000u;
inline constexpr uint32_t kDuckingGainId = 2816u;
inline constexpr unsigned kSynthParameters = 78;
inline constexpr unsigned kPluginParameters = 80;  // the synth's rows, bypass, ducking gain
inline constexpr unsigned kMaxQueued = 1024;       // events and bypass changes of one block together
inline constexpr unsigned kMaxSegments = 32;
inline constexpr std::size_t kMaxSoundBytes = 65536;

// Eight ASCII characters as a big-endian character constant.
constexpr uint64_t tag(const char (&text)[9]) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(text[i]);
  return value;
}
inline constexpr uint64_t kPublicSource = tag("ZSPUBLIC");
inline constexpr uint64_t kMidi1Source = tag("ZSMIDI01");
inline constexpr uint64_t kMidi2Source = tag("ZSMIDI02");
inline constexpr uint64_t kEditorSource = tag("ZSEDITOR");

// Rows 0..77 of the synth's table, then the bypass and ducking-gain rows;
// null for any other index.
const ZS_ParameterInfo* parameter_info(unsigned index);
// The row of a plug-in parameter id (bypass and ducking gain included), or null.
const ZS_ParameterInfo* parameter_row(uint32_t id);
// The host's text entry: a choice label or a number with the row's unit.
bool parse_parameter(unsigned id, const char* text, double& value);
// Unit text of a row's unit number; empty for none and for unknown units.
const char* unit_text(uint32_t unit);

// Appends `value` as four bytes, least significant first.
void put32(std::vector<uint8_t>& out, uint32_t value);
// Checks a plug-in state record and returns its sound and bypass flag.
bool unwrap_state(std::span<const uint8_t> bytes, std::span<const uint8_t>& sound, bool& bypass);
// The plug-in state record of a sound and a bypass flag.
std::vector<uint8_t> wrap_state(std::span<const uint8_t> sound, bool bypass);
// The personal sounds folder, or empty text when there is none.
std::string user_sounds_directory();

// The control side (host, editor, and the retry of a held host state) is
// serialised by one lock the audio thread never takes.
class Processor : private zendri::plugin_io::HostStateTarget {
  friend struct ProcessorTestSeam;  // tests: the control side holding the runtime

 public:
  struct Item {
    ZS_Event event;
    uint32_t arrival;
  };
  struct BypassChange {
    uint32_t frame;
    bool on;
  };

  Processor();
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Host side.
  bool activate(double rate, unsigned max_frames);
  void deactivate();
  void service();
  std::vector<uint8_t> patch() const;
  std::array<double, kSynthParameters> snapshot_values() const;
  bool cache(unsigned id, double value);
  bool set_display_value(unsigned id, double value) { return cache(id, value); }
  bool control_parameter(unsigned id, double value, uint64_t* serial);
  // A sound (program change, editor load, undo) or pattern of the plug-in's
  // own. While a host state is held it goes into that state, which lands
  // with it (generation or serial 0: nothing of its own to wait for);
  // otherwise it goes to the runtime. Outside the control lock.
  bool load_patch(std::span<const uint8_t> blob, uint64_t* generation, unsigned* status);
  bool pattern(const ZS_RuntimePattern& pattern, uint64_t generation, uint64_t* serial);
  // The held host state when one waits to land, else the current sound;
  // with the values the host gave after that state on top.
  std::vector<uint8_t> save();
  // A state record the runtime cannot take yet (a sound still on its way to
  // the audio thread) is held: a save returns it, a later load replaces it,
  // and it lands without another call. False for a record refused for good.
  bool load(std::span<const uint8_t> bytes);

  // Any side.
  double value(unsigned id) const;
  void reset();

  // Audio side.
  bool flush_parameter(unsigned id, double value);
  void publish_values(uint64_t generation, uint64_t serial);
  void begin(unsigned frames);
  bool parameter(unsigned frame, unsigned id, double value);
  bool event(const ZS_Event& e);
  bool transport(const ZS_TransportSegment& segment);
  uint32_t process(float* left, float* right, ZS_RuntimeReadback* readback, const float* side_left,
                   const float* side_right);
  // The last block was refused (silent, counted in `refused_blocks`) and
  // what it carried waits for the next block: its caller keeps its notes.
  bool handed_on() const { return carry_; }
  // Host values that wait behind a held host state after the last block,
  // and how many that waited went because a newer state came first.
  uint32_t values_waiting() const { return waiting_count_; }
  uint64_t values_superseded() const { return superseded_; }

  const ZS_RuntimeApi* api = nullptr;
  ZS_Runtime* runtime = nullptr;
  ZS_Editor* bridge = nullptr;
  state::Patch public_patch{};
  std::array<std::atomic<double>, kSynthParameters + 1> host_values{};
  std::array<double, kSynthParameters> audio_values{};
  // Written by the audio thread under publish_sequence; atomics only so that
  // a reader racing a publication is well defined (the counter decides).
  std::array<std::atomic<double>, kSynthParameters> published_values{};
  std::atomic<uint64_t> publish_sequence{0};
  std::atomic<uint64_t> published_generation{0};
  std::atomic<uint64_t> published_serial{0};
  std::array<uint64_t, kSynthParameters> edit_serial{};
  std::array<uint64_t, kSynthParameters> write_sequence{};
  uint64_t core_generation = 0;
  uint64_t audio_generation = 0;
  uint64_t audio_serial = 0;
  std::array<double, kSynthParameters + 1> pending_values{};
  std::array<uint8_t, kSynthParameters + 1> pending_flags{};
  std::atomic<uint64_t> accepted_generation{0};
  std::atomic<double> ducking_display{1.0};
  std::atomic<uint32_t> last_status{0};
  // Blocks left silent because a host state was cutting a sound change short
  // at that moment; their events and changes are handed on to the next block.
  std::atomic<uint64_t> refused_blocks{0};
  // Room for a block's own events and bypass changes, and before them the
  // values that open it (flushed, or carried from a refused block): one per
  // parameter and one bypass change, never counted against the block.
  std::array<Item, kMaxQueued + kSynthParameters> queue{};
  std::array<ZS_Event, kMaxQueued + kSynthParameters> events{};
  std::array<ZS_TransportSegment, kMaxSegments> segments{};
  std::array<BypassChange, kMaxQueued + 2> bypass_changes{};
  uint32_t block_frames = 0;
  uint32_t max_frames = 0;
  uint32_t event_count = 0, segment_count = 0, bypass_count = 0;
  // Set by the caller before a block: the block then lists the note serials
  // of the host's notes still sounding, read inside the block, where nothing
  // else runs the runtime.
  bool collect_voices = false;
  std::array<uint64_t, 64> playing_serials{};
  uint32_t playing_count = 0;
  bool values_touched = false;
  bool active = false;
  bool invalid = false;
  bool unordered = false;
  bool bypassed = false;
  float bypass_gain = 1.0f;

 private:
  const ZS_RuntimeSidechainApi* side_api = nullptr;
  // A refused block's notes and other events, kept in the queue for the
  // next block, and its transport one-shot flags (start, stop, jump). Its
  // parameter values and bypass go to the waiting values instead
  // (carry_values), where one rule orders them against a sound loaded since.
  bool carry_ = false;
  uint32_t carried_transport_ = 0;
  // The waiting values this block opens with: queue arrivals from
  // `opening_first_` on, `opening_values_` of them, plus a bypass change
  // when `opening_` is one more. `opened_`: they were put in at begin, and
  // they stop waiting once the block reaches the runtime.
  uint32_t opening_first_ = 0, opening_values_ = 0, opening_ = 0;
  bool opened_ = false;
  // The host's values given after a host state still held (the last per
  // parameter, the bypass last): they play once the state is in, as the
  // later word, and go if a newer state comes first.
  zendri::plugin_io::AutomationBehindHostState automation_;
  std::array<double, kSynthParameters + 1> waiting_values_{};
  std::array<uint8_t, kSynthParameters + 1> waiting_{};
  uint32_t waiting_count_ = 0;
  uint64_t superseded_ = 0;
  // Keeps this block's host values back while a host state is held, or,
  // once it is in, hands on those that waited (the values for the caller to
  // put first, the bypass change at frame 0); they wait on while the block
  // has no room for them.
  void order_behind_host_state();
  void sort_queue();
  void sort_bypass_changes();
  void take_carried();
  // A refused block's host values (its parameters and bypass, the last of
  // each): the host was answered as if they played, so they wait as a
  // flush's values do, for the next block that reaches the runtime, and
  // show in what the plug-in reports and saves meanwhile. Its notes stay in
  // the queue.
  void carry_values();
  // A refused block's notes when no block is to take them (a reset or a
  // deactivation comes first): they go with the reset.
  void flush_carried();
  // The values that open the block when the runtime's event limit leaves
  // no room for them beside the block's own: those the block moves again
  // go, the others wait for the next block.
  void make_room();
  // A flushed or carried value waits for the next block; a sound loaded
  // meanwhile (a host state, a preset) is the later word, and the values
  // that waited from before it go. Sounds loaded or accepted so far
  // (control side) against the count when the waiting values were given
  // (audio side).
  std::atomic<uint64_t> sounds_loaded_{0};
  uint64_t pending_sounds_ = 0;
  // Forgets the flushed values a sound loaded since has made older.
  void drop_outdated_pending();
  // Row i's value (the bypass last) waits for the next block that reaches
  // the runtime: flushed, or carried from a refused block. Audio side.
  void pend(unsigned i, double value) noexcept;
  // Index of a synth parameter id in the table, or -1.
  static int index_of(unsigned id);
  bool bypass_host() const { return host_values[kSynthParameters].load(std::memory_order_acquire) != 0.0; }
  void store_values(const double* values);
  void apply_bypass_fade(float* left, float* right);
  // The one gate for the control side's changes: while a host state is
  // held, a later change (a value, a sound, a pattern) goes into the held
  // state, which would otherwise be refused behind it or overwrite it when it
  // lands. `edit` changes the held sound blob and bypass. False when nothing
  // is held or the edit failed. Outside the control lock (the hold's lock
  // comes first, as on its retry thread).
  // `sets`: the rows the change sets, [first, last) (none for a pattern):
  // the host values noted for them before it are older and go, so a save
  // holds the change, as the blocks play it.
  struct Rows {
    unsigned first = 0, last = 0;
  };
  bool into_held(const std::function<bool(std::vector<uint8_t>& sound, bool& bypass)>& edit, Rows sets);
  bool edit_held(unsigned id, double value);
  // Hands a sound straight to the runtime: the hold's sender, and the gate's
  // way when nothing is held.
  bool submit_sound(std::span<const uint8_t> blob, uint64_t* generation, unsigned* status);
  uint32_t process_block(float* left, float* right, ZS_RuntimeReadback* readback, const float* side_left,
                         const float* side_right);
  // The host value of row i: no lock, as the host's edits may come from
  // any thread; a retry thread that could write beside it runs only while
  // `holding_` is set.
  void store_cached(unsigned i, double value);
  // The hold's target. An active runtime takes a state as its next sound,
  // which a block adopts once any crossfade under way ended: the state has
  // landed when a block plays that sound or a later one, as the blocks
  // themselves publish it (never when the hold next looks).
  Progress progress() override;
  bool make_way() override { return true; }
  Sent send(std::span<const std::uint8_t> bytes, int& failure) override;
  zendri::plugin_io::HostStateOrder::Mark queued_at() override { return queued_; }
  // Whether the blocks of this activation play the sound given at `mark`
  // or a later one (no lock: the audio side asks it too).
  bool plays(const zendri::plugin_io::HostStateOrder::Mark& mark) const {
    return mark.epoch == epoch_.load(std::memory_order_acquire) &&
           accepted_generation.load(std::memory_order_acquire) >= mark.transaction;
  }
  // Ends a sound change still under way (prepared or crossfading) so that a
  // host state can land at the next block, the same block for every instance
  // given the same calls, rather than whenever a retry finds the runtime
  // free. It silences the runtime as a reset does. False while a block runs.
  bool cut_sound_change();

  // Who is inside the runtime's block calls: the audio thread for a block or
  // a reset, or the control side cutting a sound change short. Neither side
  // waits: an audio block that finds the control side inside is silent,
  // counted, and hands its events to the next block; a control side that
  // finds a block inside retries later.
  static constexpr uint32_t kGateFree = 0, kGateAudio = 1, kGateControl = 2;
  std::atomic<uint32_t> runtime_gate_{kGateFree};

  // Recursive: the control entries call each other (a save reads the
  // values, an activation the sound).
  mutable std::recursive_mutex control_;
  // Set while a host state may be held (a stale true only costs a look).
  std::atomic<bool> holding_{false};
  // The host states accepted when the audio side took the values in
  // `later_` (flushed, or a block's kept waiting) while one may have been
  // held, until a block put them in (0): they are newer than that state and
  // wait behind it, so neither the state's bytes nor the sound the block
  // that takes the state publishes holds them yet, and a save puts them on
  // top. A newer state makes them older than that one (the counts differ).
  // Written by the audio side.
  std::atomic<uint64_t> later_under_{0};
  std::array<std::atomic<uint8_t>, kSynthParameters + 1> later_{};
  std::array<std::atomic<double>, kSynthParameters + 1> later_values_{};
  // Counts the times the values in `later_` were put in or started afresh
  // (odd while they start afresh): a save that saw it change reads again.
  std::atomic<uint64_t> later_round_{0};
  static constexpr int kSaveTries = 100;
  // Keeps a host value (row i; the bypass last) for the saves while a host
  // state may be held.
  void note_later(unsigned i, double value) noexcept;
  // The values in `later_` are in (a block put them in, or a deactivation).
  void let_later_go() noexcept;
  // A change put into the held state sets these rows after the values
  // noted for them: they no longer go on top (under the hold's lock).
  void forget_later(Rows rows) noexcept;
  // One read of the state, the later values on top (see save).
  std::vector<uint8_t> save_once();
  // Activations and deactivations so far: a sound given to one activation's
  // runtime is not played by the next. Written under the control lock.
  std::atomic<uint64_t> epoch_{1};
  // The state last sent as the runtime's next sound: the epoch and its
  // generation (the hold's lock).
  zendri::plugin_io::HostStateOrder::Mark queued_;
  // Last, and stopped first by the destructor: its retry thread calls send.
  zendri::plugin_io::HostStateHold host_state_{*this};
};

}  // namespace zendri_synth::formats
