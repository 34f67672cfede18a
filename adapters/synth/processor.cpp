/*
 * Keeps one synth instance's parameter values, queued events and sound, and moves them between
 * host, editor and runtime. The audio side calls begin, then parameter, event and transport, then
 * process; begin sets the block's length and limits, so it has to come first. Control calls write
 * host_values, the audio side publishes what the runtime plays under a sequence counter, and
 * snapshot_values merges the two. While a host state is held, edits go into its bytes and
 * automation waits behind it. Where both locks are needed, the hold's lock is taken before
 * control_.
 */
#include "adapters/synth/processor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/plugin_io/number_text.h"

namespace zendri_synth::formats {
namespace {

// Every instance presents the same device to the runtime: the plug-in keeps
// no device state of its own beyond the sound.
constexpr const char* kDeviceIdentity = "5a53594e-5448-4d33-8f1a-2b7c0e5d9a41";

// The labels count up from the minimum, so "Off" reads as 0 and "On" as 1.
const ZS_ParameterInfo kBypassRow{kBypassId, 0, kInteger, kAutomatable, 0.0, 1.0, 0.0, 0.0,
                                  "bypass", "Bypass", "Off|On"};
// A display value: value() answers it from ducking_display, which goes back to 1.0 whenever
// nothing was measured.
const ZS_ParameterInfo kDuckingRow{kDuckingGainId, 0, kLinear, 0, 0.0, 1.0, 1.0, 0.0,
                                   "ducking_gain", "Ducking gain", ""};

// A null table always comes with a count of zero, so a loop bounded by the count never touches the
// pointer.
const ZS_ParameterInfo* table(uint32_t& count) {
  count = 0;
  const ZS_ParameterInfo* rows = zs_v1_parameters(&count);
  if (rows == nullptr) count = 0;
  return rows;
}

// Exact comparison on purpose: the bypass is a switch, and 0.5 is refused rather than rounded.
bool bypass_value(double value) { return std::isfinite(value) && (value == 0.0 || value == 1.0); }

// The whole event is zeroed first, so fields not set here hold zero. The source becomes the
// event's origin: host values pass 1, edits from control_parameter pass 0.
ZS_Event parameter_event(uint32_t frame, uint32_t id, uint32_t source, double value) {
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof(ZS_Event);
  e.frame = frame;
  e.kind = ZS_EVENT_PARAMETER;
  e.parameter.parameter_id = id;
  e.parameter.origin = source;
  e.parameter.value = value;
  return e;
}

}  // namespace

// The order is the table's rows, then the bypass, then the ducking gain, then null, which ends a
// caller's loop. The bypass index, kSynthParameters, is also its slot in the value arrays.
const ZS_ParameterInfo* parameter_info(unsigned index) {
  uint32_t count = 0;
  const ZS_ParameterInfo* rows = table(count);
  if (index < count && index < kSynthParameters) return rows + index;
  if (index == kSynthParameters) return &kBypassRow;
  if (index == kSynthParameters + 1) return &kDuckingRow;
  return nullptr;
}

const ZS_ParameterInfo* parameter_row(uint32_t id) {
  if (id == kBypassId) return &kBypassRow;
  if (id == kDuckingGainId) return &kDuckingRow;
  return zs_v1_parameter(id);
}

// An unknown unit gives an empty text and never null, so the result can be compared or shown
// directly.
const char* unit_text(uint32_t unit) {
  static constexpr const char* kUnits[] = {"", "dB", "ms", "Hz", "st", "cents", "%", "turns", "Q", "BPM"};
  return unit < 10 ? kUnits[unit] : "";
}

// Tries the row's labels first, then a number with an optional unit, and writes the result only
// once every check has passed. For the bypass row "On" is label 1 and gives 0 + 1 = 1; "1" matches
// no label and reaches the same value as a number.
bool parse_parameter(unsigned id, const char* text, double& value) {
  if (text == nullptr) return false;
  const ZS_ParameterInfo* row = parameter_row(id);
  if (row == nullptr) return false;
  double parsed = 0.0;
  bool found = false;
  if (row->choices != nullptr && row->choices[0] != '\0') {
    const std::size_t length = std::strlen(text);
    const char* label = row->choices;
    for (unsigned k = 0;; ++k) {
      const char* end = std::strchr(label, '|');
      const std::size_t width = end != nullptr ? static_cast<std::size_t>(end - label) : std::strlen(label);
      // The widths must agree as well, so "O" does not pass for "Off".
      if (width == length && std::memcmp(label, text, width) == 0) {
        parsed = row->minimum + k;
        found = true;
        break;
      }
      if (end == nullptr) break;
      label = end + 1;
    }
  }
  if (!found) {
    // Numbers are read in the classic notation whatever locale the host set.
    const char* first = text;
    while (*first == ' ') ++first;
    if (*first == '+') ++first;
    const char* last = text + std::strlen(text);
    const zendri::number_text::ReadResult read = zendri::number_text::read_number(first, last, parsed);
    if (read.error != zendri::number_text::kParseOk || read.ptr == first || !std::isfinite(parsed)) return false;
    const char* end = read.ptr;
    while (*end == ' ') ++end;
    if (*end != '\0') {
      // What follows the number must be exactly this row's unit; a row without a unit takes no
      // trailing text. On a percent row "50 %" reads 50 and becomes 0.5, while a bare "0.5" is
      // taken as it stands.
      if (row->unit > 9 || row->unit == 0 || std::strcmp(end, unit_text(row->unit)) != 0) return false;
      if (row->unit == 6) parsed /= 100.0;
    }
  }
  // Labels pass through here too, so one that counts past the maximum is refused like a number out
  // of range.
  if (!(parsed >= row->minimum && parsed <= row->maximum)) return false;
  if (row->kind == kInteger && parsed != std::floor(parsed)) return false;
  value = parsed;
  return true;
}

// Lowest byte first on every machine: 65537 is written as 1, 0, 1, 0.
void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reads the new runtime's own state back into public_patch, so values can be shown and saved
// before any sound is loaded. The members runtime and bridge are set only when every step has
// worked; after a failure they stay null, and activate and the sound loaders refuse.
Processor::Processor() {
  api = zs_runtime_get_api(1);
  side_api = zs_runtime_get_sidechain_api(1);
  if (api == nullptr) return;
  ZS_RuntimeBank* bank = nullptr;
  if (api->create_bank(&bank) != 0) return;
  ZS_Runtime* created = nullptr;
  const uint32_t status = api->create(bank, kDeviceIdentity, &created);
  // The bank serves only the create call and is given back whether or not that call worked.
  api->destroy_bank(bank);
  if (status != 0 || created == nullptr) return;
  std::vector<uint8_t> buffer(kMaxSoundBytes);
  uint64_t size = 0;
  ZS_Editor* attached = nullptr;
  if (api->save_state(created, 1, buffer.data(), buffer.size(), &size) != 0 || size > buffer.size() ||
      state::decode_patch(std::span<const uint8_t>(buffer.data(), size), public_patch) != 0 ||
      zs_editor_attach(api, created, &attached) != 0) {
    // The destructor knows only the member, which is not set yet, so the new runtime has to be
    // destroyed here.
    api->destroy(created);
    return;
  }
  runtime = created;
  bridge = attached;
  store_values(public_patch.values);
  host_values[kSynthParameters].store(0.0, std::memory_order_release);
}

// The hold's retry thread calls into this object and its runtime, so it is stopped first. The
// bridge is attached to the runtime and goes before it.
Processor::~Processor() {
  host_state_.stop();
  zs_editor_destroy(bridge);
  if (api != nullptr) api->destroy(runtime);
}

// Gives the slot shared by host_values, audio_values, pending_values and a patch's values, or -1
// when the id is not among the synth's rows. The bypass lives in slot kSynthParameters and is
// handled apart from this search.
int Processor::index_of(unsigned id) {
  uint32_t count = 0;
  const ZS_ParameterInfo* rows = table(count);
  for (uint32_t i = 0; i < count && i < kSynthParameters; ++i)
    if (rows[i].id == id) return static_cast<int>(i);
  return -1;
}

// Writes the sound's rows only; the bypass slot behind them keeps its value.
void Processor::store_values(const double* values) {
  for (unsigned i = 0; i < kSynthParameters; ++i) host_values[i].store(values[i], std::memory_order_release);
}

bool Processor::activate(double rate, unsigned frames) {
  std::lock_guard lock(control_);
  if (runtime == nullptr || bridge == nullptr || active) return false;
  // Values cached while idle exist only in host_values. patch() folds them into the sound, and
  // loading the result gives them to the runtime before it starts. patch() takes control_ again,
  // so that mutex must allow a second lock by the same thread.
  const std::vector<uint8_t> sound = patch();
  if (api->load_state(runtime, 1, sound.data(), sound.size()) != 0) return false;
  ZS_RuntimeConfig config{};
  config.size = sizeof config;
  config.max_frames = frames;
  config.voices = 64;
  config.streams = 2;
  config.sample_rate = rate;
  config.stream_bindings[0] = {kMidi1Source, 0, 1};
  config.stream_bindings[1] = {kMidi2Source, 0, 2};
  const uint32_t status = api->activate(runtime, &config);
  last_status.store(status, std::memory_order_relaxed);
  if (status != 0) return false;
  active = true;
  // The epoch moves at every activation and deactivation, so progress() can tell that a sound
  // queued in an earlier activation is gone.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  max_frames = frames;
  bypassed = bypass_host();
  // Starts at its target, so the first block does not open with a fade.
  bypass_gain = bypassed ? 0.0f : 1.0f;
  pending_flags.fill(0);
  // All three generations start out equal. snapshot_values only believes a publication whose
  // generation matches core_generation, so the one made below counts at once.
  core_generation = api->begin_block(runtime);
  accepted_generation.store(core_generation, std::memory_order_release);
  for (unsigned i = 0; i < kSynthParameters; ++i) audio_values[i] = host_values[i].load(std::memory_order_acquire);
  // With both marks at zero no row has an edit outstanding, and the published values are taken for
  // all of them.
  edit_serial.fill(0);
  write_sequence.fill(0);
  audio_generation = core_generation;
  audio_serial = zs_editor_consumed(bridge);
  publish_values(audio_generation, audio_serial);
  return true;
}

// Sets aside the values given after a held state, keeps what the runtime last published, stops it,
// lets the held state land and then puts those values back on top. The order matters: values put
// back before the state landed would be overwritten by it.
void Processor::deactivate() {
  ducking_display.store(1.0, std::memory_order_relaxed);
  // The host's values given after a held state (waiting behind it, or
  // flushed since the last block): the state lands below, and they go on
  // top of it, as the next block would have put them.
  std::array<double, kSynthParameters + 1> later{};
  std::array<uint8_t, kSynthParameters + 1> has_later{};
  {
    std::lock_guard lock(control_);
    if (!active) return;
    // The parameter values of a refused block were already moved to the pending slots by
    // carry_values, so only its other events are dropped here.
    if (carry_) flush_carried();
    carry_ = false;
    carried_transport_ = 0;
    // No block runs now: the audio side's order is judged here.
    const zendri::plugin_io::AutomationBehindHostState::Verdict order =
        automation_.begin(host_state_.order(), [this](const zendri::plugin_io::HostStateOrder::Mark& m) { return plays(m); });
    // A drop means that a newer state has replaced the waiting values, so they must not come back
    // on top of it.
    if (!order.drop) {
      later = waiting_values_;
      has_later = waiting_;
    }
    waiting_.fill(0);
    waiting_count_ = 0;
    drop_outdated_pending();
    // Read after the waiting values, so that where both hold a row the pending one wins.
    for (unsigned i = 0; i <= kSynthParameters; ++i)
      if (pending_flags[i]) {
        later[i] = pending_values[i];
        has_later[i] = 1;
      }
    // Taken while still active: once active is false, snapshot_values returns host_values alone
    // and what the runtime published would be lost.
    const std::array<double, kSynthParameters> values = snapshot_values();
    api->deactivate(runtime);
    active = false;
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    max_frames = 0;
    store_values(values.data());
    std::memcpy(public_patch.values, values.data(), sizeof public_patch.values);
    pending_flags.fill(0);
  }
  // A held host state lands in the idle runtime at once. Outside the lock:
  // the hold's lock comes first.
  host_state_.settle();
  // Should the state still be held even now, cache() writes into its bytes instead, so the values
  // stay on top either way.
  for (unsigned i = 0; i <= kSynthParameters; ++i)
    if (has_later[i]) cache(i == kSynthParameters ? kBypassId : parameter_info(i)->id, later[i]);
  let_later_go();
}

void Processor::reset() {
  // A control side inside the gate is resetting the runtime itself.
  uint32_t free = kGateFree;
  if (active && runtime_gate_.compare_exchange_strong(free, kGateAudio, std::memory_order_acquire)) {
    api->reset(runtime);
    runtime_gate_.store(kGateFree, std::memory_order_release);
  }
  // Notes carried from a refused block are dropped, but the values carry_values left pending still
  // open the next block.
  if (carry_) flush_carried();
  carry_ = false;
  carried_transport_ = 0;
  ducking_display.store(1.0, std::memory_order_relaxed);
  last_status.store(0, std::memory_order_relaxed);
}

// Pending values belong to the count of loaded sounds they were given under. A value flushed at
// count 3 is dropped once a load makes it 4, so it cannot land on the newer sound. This must run
// before new values are pended, or the next check would drop those with the old ones.
void Processor::drop_outdated_pending() {
  const uint64_t loaded = sounds_loaded_.load(std::memory_order_acquire);
  if (loaded == pending_sounds_) return;
  pending_flags.fill(0);
  pending_sounds_ = loaded;
}

void Processor::carry_values() {
  // Counted against the sounds loaded until now: one loaded after the
  // refusal drops them with the values flushed before it.
  drop_outdated_pending();
  // In the order they were given: the last value of each is the one kept.
  sort_queue();
  bool moved = false;
  uint32_t kept = 0;
  // Parameter events move to the pending slots and the rest closes up in place; kept never runs
  // ahead of k, so no unread event is overwritten. Pending values that begin had already queued
  // pass through again, and a later change of the same row replaces them.
  for (uint32_t k = 0; k < event_count; ++k) {
    const ZS_Event& e = queue[k].event;
    const int i = e.kind == ZS_EVENT_PARAMETER ? index_of(e.parameter.parameter_id) : -1;
    if (i < 0) {
      queue[kept++] = queue[k];
      continue;
    }
    pend(static_cast<unsigned>(i), e.parameter.value);
    moved = true;
  }
  event_count = kept;
  if (bypass_count > 0) {
    sort_bypass_changes();
    // Only the last change counts. Going through flush_parameter also stores it in host_values, so
    // value() shows it before another block runs.
    flush_parameter(kBypassId, bypass_changes[bypass_count - 1].on ? 1.0 : 0.0);
    bypass_count = 0;
  }
  // Lets a save made before the next block read the moved values already.
  if (moved) publish_values(audio_generation, audio_serial);
}

// Empties the queue but leaves the pending flags, so values waiting for a block survive.
void Processor::flush_carried() {
  event_count = bypass_count = 0;
  values_touched = false;
}

void Processor::service() {
  std::lock_guard lock(control_);
  if (active) api->service(runtime);
}

// Lays the current values over the last sound loaded, from which everything that is not a
// parameter, such as the pattern, is taken. Throws when the result cannot be encoded.
std::vector<uint8_t> Processor::patch() const {
  std::lock_guard lock(control_);
  state::Patch copy = public_patch;
  const std::array<double, kSynthParameters> values = snapshot_values();
  std::memcpy(copy.values, values.data(), sizeof copy.values);
  std::vector<uint8_t> out;
  if (state::encode_patch(copy, out) != 0) throw std::runtime_error("Cannot encode public plugin state");
  return out;
}

// The bypass and the ducking gain are read without the lock. A synth row goes through the
// snapshot, which takes control_, and an unknown id reads as 0.0.
double Processor::value(unsigned id) const {
  if (id == kBypassId) return host_values[kSynthParameters].load(std::memory_order_acquire);
  if (id == kDuckingGainId) return ducking_display.load(std::memory_order_relaxed);
  const int i = index_of(id);
  if (i < 0) return 0.0;
  return snapshot_values()[static_cast<unsigned>(i)];
}

// Starts from the values the control side wrote and replaces each row where the audio side has
// caught up. The publication is read as a sequence lock: an odd counter means a write is under
// way, a changed one that the copy may be mixed. After three failed tries the control side's
// values stand, so this never waits for the audio thread.
std::array<double, kSynthParameters> Processor::snapshot_values() const {
  std::lock_guard lock(control_);
  std::array<double, kSynthParameters> values;
  for (unsigned i = 0; i < kSynthParameters; ++i) values[i] = host_values[i].load(std::memory_order_acquire);
  if (!active) return values;
  std::array<double, kSynthParameters> published;
  uint64_t generation = 0, serial = 0, counter = 0;
  bool consistent = false;
  for (int attempt = 0; attempt < 3 && !consistent; ++attempt) {
    counter = publish_sequence.load(std::memory_order_acquire);
    if (counter & 1) continue;
    // Acquire loads keep the second read of the counter after the copy.
    generation = published_generation.load(std::memory_order_acquire);
    serial = published_serial.load(std::memory_order_acquire);
    for (unsigned i = 0; i < kSynthParameters; ++i) published[i] = published_values[i].load(std::memory_order_acquire);
    consistent = publish_sequence.load(std::memory_order_relaxed) == counter;
  }
  // Another generation means the publication still describes an earlier sound; host_values already
  // holds the submitted one.
  if (!consistent || generation != core_generation) return values;
  // Both marks must be passed. An edit with serial 7 keeps its host value while the published
  // serial is 6 and yields at 7. A row cached under sequence 4 waits for a later publication,
  // whose counter is 6.
  for (unsigned i = 0; i < kSynthParameters; ++i)
    if (serial >= edit_serial[i] && counter > write_sequence[i]) values[i] = published[i];
  return values;
}

// Applies an edit to the held state's bytes and returns true only if it went in; on false the
// caller carries on along its usual path. The sets range names the rows this edit decides, whose
// noted later values must no longer be laid on top.
bool Processor::into_held(const std::function<bool(std::vector<uint8_t>& sound, bool& bypass)>& edit, Rows sets) {
  // The common case, nothing held, costs the control side no lock.
  if (!holding_.load(std::memory_order_acquire)) return false;
  // Read, edited and put back in one step under the hold's lock: an edit
  // from another thread meanwhile is never overwritten.
  return host_state_.edit_held([&](std::vector<uint8_t>& held) {
    std::span<const uint8_t> sound;
    bool bypass = false;
    if (!unwrap_state(held, sound, bypass)) return false;
    // A copy, because sound points into the held bytes. An edit that fails halfway therefore
    // leaves them as they were.
    std::vector<uint8_t> blob(sound.begin(), sound.end());
    if (!edit(blob, bypass)) return false;
    // Before the bytes change: a save that read the older values on top
    // reads again (the hold's lock keeps it from the bytes till then).
    forget_later(sets);
    held = wrap_state(blob, bypass);
    return true;
  });
}

bool Processor::edit_held(unsigned id, double value) {
  const int row = id == kBypassId ? int(kSynthParameters) : index_of(id);
  // A half-open range of one row: for row 3 it is 3 to 4, so only that row's noted value is
  // forgotten.
  const Rows sets = row < 0 ? Rows{} : Rows{unsigned(row), unsigned(row) + 1};
  return into_held([&](std::vector<uint8_t>& sound, bool& bypass) {
    if (id == kBypassId) {
      bypass = value != 0.0;
      return true;
    }
    state::Patch patch{};
    const int i = index_of(id);
    if (i < 0 || state::decode_patch(sound, patch) != 0) return false;
    patch.values[i] = value;
    std::vector<uint8_t> blob;
    if (state::encode_patch(patch, blob) != 0) return false;
    sound = std::move(blob);
    return true;
  }, sets);
}

// Stores a value without sending it to the runtime. value() and save() see it at once, and the
// next activation loads it with the sound; while active, a later publication may replace it.
bool Processor::cache(unsigned id, double value) {
  if (id == kBypassId) {
    if (!bypass_value(value)) return false;
    if (edit_held(id, value)) return true;
    host_values[kSynthParameters].store(value, std::memory_order_release);
    return true;
  }
  const int i = index_of(id);
  if (i < 0 || !std::isfinite(value) || zs_v1_validate_parameter(id, value) != 0) return false;
  if (edit_held(id, value)) return true;
  store_cached(static_cast<unsigned>(i), value);
  return true;
}

// Rounding the counter up to even tells which publications are too old. Cached at 4, the mark is 4
// and publication 6 may replace the value. Cached at 5, in the middle of a write, the mark is 6,
// so the write under way does not count and 8 is the first that does.
void Processor::store_cached(unsigned i, double value) {
  host_values[i].store(value, std::memory_order_release);
  // The next publication that starts after this write may override it.
  write_sequence[i] = (publish_sequence.load(std::memory_order_acquire) + 1) & ~uint64_t{1};
  edit_serial[i] = 0;
}

// Sends an edit to the playing runtime as well as storing it. The serial lets the caller tell when
// the audio side has consumed the edit; it is 0 where there is nothing to wait for: the bypass, a
// held state or an idle processor.
bool Processor::control_parameter(unsigned id, double value, uint64_t* serial) {
  if (id == kBypassId) {
    if (!bypass_value(value)) return false;
    if (serial != nullptr) *serial = 0;
    return cache(kBypassId, value);
  }
  const int i = index_of(id);
  if (i < 0 || !std::isfinite(value) || zs_v1_validate_parameter(id, value) != 0) return false;
  if (edit_held(id, value)) {
    if (serial != nullptr) *serial = 0;
    return true;
  }
  uint64_t s = 0;
  std::lock_guard lock(control_);
  if (active) {
    const ZS_Event e = parameter_event(0, id, 0, value);
    const uint32_t status = zs_editor_send_generation(bridge, &e, 1, core_generation, &s);
    last_status.store(status, std::memory_order_relaxed);
    // Returns before anything is stored, so a refused edit does not show as a value the runtime
    // never got.
    if (status != 0) return false;
  }
  if (serial != nullptr) *serial = s;
  // This clears the row's serial and sets its sequence mark, so the serial has to be written
  // afterwards; the other way round it would be lost.
  store_cached(static_cast<unsigned>(i), value);
  if (s != 0) {
    // The runtime's value wins once the audio side has consumed this edit.
    edit_serial[static_cast<unsigned>(i)] = s;
    write_sequence[static_cast<unsigned>(i)] = 0;
  }
  return true;
}

// Records a value that came after the held state, so that save_once can lay it on top. The value
// is written before its flag, and the flag before later_under_, so a save that sees the state's
// number also finds finished entries.
void Processor::note_later(unsigned i, double value) noexcept {
  if (!holding_.load(std::memory_order_acquire)) return;
  const uint64_t states = host_state_.order().states();
  // Those of an earlier state, or already put in, are not this one's: the
  // list starts afresh, odd rounds while it does (a save reads again).
  const bool afresh = later_under_.load(std::memory_order_relaxed) != states;
  if (afresh) {
    // The count goes from 4 to 5 while the old flags are cleared and to 6 at the end. A save that
    // meets an odd count, or a different one afterwards, reads again.
    later_round_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::atomic<uint8_t>& f : later_) f.store(0, std::memory_order_relaxed);
  }
  later_values_[i].store(value, std::memory_order_relaxed);
  later_[i].store(1, std::memory_order_release);
  later_under_.store(states, std::memory_order_release);
  if (afresh) later_round_.fetch_add(1, std::memory_order_release);
}

void Processor::forget_later(Rows rows) noexcept {
  if (rows.first >= rows.last) return;
  for (unsigned i = rows.first; i < rows.last && i <= kSynthParameters; ++i)
    later_[i].store(0, std::memory_order_release);
  // Adding two tells a save that something changed without disturbing the parity, which a fresh
  // start on the audio side may be using at that moment.
  later_round_.fetch_add(2, std::memory_order_release);
}

// Zero means that no state has later values. The flags may stay set, because note_later clears
// them before it writes under another state.
void Processor::let_later_go() noexcept {
  if (later_under_.load(std::memory_order_relaxed) == 0) return;
  later_under_.store(0, std::memory_order_release);
  later_round_.fetch_add(2, std::memory_order_release);
}

// Takes a value outside a block's event queue. It waits in its pending slot until begin opens a
// block with it, but shows at once: the bypass through host_values, the other rows through a
// publication.
bool Processor::flush_parameter(unsigned id, double value) {
  if (id == kBypassId) {
    if (!bypass_value(value)) return false;
    drop_outdated_pending();
    host_values[kSynthParameters].store(value, std::memory_order_release);
    pend(kSynthParameters, value);
    return true;
  }
  const int i = index_of(id);
  if (i < 0 || !std::isfinite(value) || zs_v1_validate_parameter(id, value) != 0) return false;
  drop_outdated_pending();
  pend(static_cast<unsigned>(i), value);
  publish_values(audio_generation, audio_serial);
  return true;
}

void Processor::pend(unsigned i, double value) noexcept {
  pending_values[i] = value;
  pending_flags[i] = 1;
  // Set before the runtime has the value, so that the next publication already shows it. The
  // bypass has no slot in audio_values.
  if (i < kSynthParameters) audio_values[i] = value;
  // Behind a held host state it is the later word a save puts on top.
  note_later(i, value);
}

// The writing side of the sequence lock: the counter is odd from the first add to the second.
// There must be one writer at a time, since two together would make it even in the middle of a
// write.
void Processor::publish_values(uint64_t generation, uint64_t serial) {
  publish_sequence.fetch_add(1, std::memory_order_acq_rel);
  for (unsigned i = 0; i < kSynthParameters; ++i) published_values[i].store(audio_values[i], std::memory_order_relaxed);
  published_generation.store(generation, std::memory_order_relaxed);
  published_serial.store(serial, std::memory_order_relaxed);
  publish_sequence.fetch_add(1, std::memory_order_release);
}

// Opens a block with the events carried from a refused one, then the pending values, then whatever
// the host adds. With zero frames nothing is opened: carried events and pending values stay for
// the next block that has frames. An idle processor or too many frames marks the block invalid
// from the start.
void Processor::begin(unsigned frames) {
  block_frames = frames;
  segment_count = 0;
  unordered = false;
  invalid = !active || max_frames < frames;
  if (!active) {
    carry_ = false;
    carried_transport_ = 0;
  }
  if (carry_ && frames != 0) {
    take_carried();
  } else if (!carry_) {
    event_count = bypass_count = 0;
    values_touched = false;
  }
  // The pending values get the arrival numbers from here on, which is how make_room finds them
  // again after a sort.
  opening_first_ = event_count;
  opening_values_ = opening_ = 0;
  opened_ = false;
  if (frames == 0) return;
  drop_outdated_pending();
  // The values waiting (flushed, or carried from a refused block) open the
  // block in room of their own; they wait on until a block reaches the
  // runtime with them, so a block refused meanwhile loses none.
  opened_ = true;
  uint32_t count = 0;
  const ZS_ParameterInfo* rows = table(count);
  for (unsigned i = 0; i < kSynthParameters && i < count; ++i) {
    if (!pending_flags[i]) continue;
    queue[event_count] = {parameter_event(0, rows[i].id, 1, pending_values[i]), event_count};
    ++event_count;
    values_touched = true;
  }
  opening_values_ = event_count - opening_first_;
  // The limit in parameter() and event() is raised by this count, so three waiting values do not
  // cost the host three of its kMaxQueued places.
  opening_ = opening_values_;
  if (pending_flags[kSynthParameters]) {
    const double v = pending_values[kSynthParameters];
    if (bypass_value(v)) {
      bypass_changes[bypass_count++] = {0, v != 0.0};
      ++opening_;
    } else {
      pending_flags[kSynthParameters] = 0;
      invalid = true;
    }
  }
}

void Processor::sort_queue() {
  // Arrival numbers are unique: an insertion sort by (frame, arrival) is a
  // stable sort by frame, and the queue is nearly sorted already.
  for (uint32_t i = 1; i < event_count; ++i) {
    const Item item = queue[i];
    uint32_t j = i;
    for (; j > 0 && (queue[j - 1].event.frame > item.event.frame ||
                     (queue[j - 1].event.frame == item.event.frame && queue[j - 1].arrival > item.arrival));
         --j)
      queue[j] = queue[j - 1];
    queue[j] = item;
  }
}

// These entries have no arrival number, so the strict comparison is what keeps changes at one
// frame in the order they were given; the last one must win.
void Processor::sort_bypass_changes() {
  for (uint32_t i = 1; i < bypass_count; ++i) {
    const BypassChange c = bypass_changes[i];
    uint32_t j = i;
    for (; j > 0 && bypass_changes[j - 1].frame > c.frame; --j) bypass_changes[j] = bypass_changes[j - 1];
    bypass_changes[j] = c;
  }
}

void Processor::take_carried() {
  // The refused block's events open this block at its first frame, in the
  // order they would have played; this block's own follow them.
  carry_ = false;
  // Sorted while the frames still differ, since afterwards only the arrival number tells the
  // order. A note on at frame 10 and its note off at 100 both move to frame 0, with arrivals 0 and
  // 1.
  sort_queue();
  for (uint32_t i = 0; i < event_count; ++i) {
    queue[i].event.frame = 0;
    queue[i].arrival = i;
  }
  sort_bypass_changes();
  for (uint32_t i = 0; i < bypass_count; ++i) bypass_changes[i].frame = 0;
}

// Bypass changes stay out of the event queue because the fade here handles them, not the runtime.
// They still count against the shared limit.
bool Processor::parameter(unsigned frame, unsigned id, double value) {
  if (id == kBypassId) {
    if (!bypass_value(value) || frame >= block_frames || event_count + bypass_count >= kMaxQueued + opening_) {
      invalid = true;
      return false;
    }
    bypass_changes[bypass_count++] = {frame, value != 0.0};
    return true;
  }
  return event(parameter_event(frame, id, 1, value));
}

// One event refused makes the whole block invalid, since playing the rest could leave a note
// without its end.
bool Processor::event(const ZS_Event& e) {
  if (event_count + bypass_count >= kMaxQueued + opening_ || zs_v1_validate_events(&e, 1, block_frames) != 0) {
    invalid = true;
    return false;
  }
  // Only noted here; the sort waits until process, and a block that arrives in order does without
  // it.
  if (event_count > 0 && e.frame < queue[event_count - 1].event.frame) unordered = true;
  switch (e.kind) {
    case ZS_EVENT_NOTE_ON: case ZS_EVENT_NOTE_OFF: case ZS_EVENT_NOTE_EXPRESSION:
    case ZS_EVENT_NOTE_ON_ZERO: case ZS_EVENT_NOTE_CHOKE:
      break;
    default:
      // Note events move no parameter, so a block with nothing else need not read all values back.
      values_touched = true;
  }
  queue[event_count] = {e, event_count};
  ++event_count;
  return true;
}

bool Processor::transport(const ZS_TransportSegment& given) {
  ZS_TransportSegment s = given;
  if (carried_transport_ != 0 && segment_count == 0) {
    // A refused block's start, stop or jump still happened.
    s.flags |= carried_transport_ & ZS_TRANSPORT_JUMP;
    // A start survives only onto a playing segment and a stop only onto a stopped one, so the
    // flags never contradict the state they arrive with.
    s.flags |= carried_transport_ & ((s.flags & ZS_TRANSPORT_PLAYING) ? ZS_TRANSPORT_STARTED : ZS_TRANSPORT_STOPPED);
    carried_transport_ = 0;
  }
  // Two segments at one frame become one, with the later replacing the earlier, so this takes no
  // further place. A start followed by a stopped segment at the same frame loses its start flag,
  // but a jump is kept.
  if (segment_count > 0 && segments[segment_count - 1].start_frame == s.start_frame) {
    ZS_TransportSegment& last = segments[segment_count - 1];
    // One-shot flags of the replaced segment must not be lost.
    uint32_t kept = last.flags & ZS_TRANSPORT_JUMP;
    kept |= last.flags & ((s.flags & ZS_TRANSPORT_PLAYING) ? ZS_TRANSPORT_STARTED : ZS_TRANSPORT_STOPPED);
    const uint32_t start = last.start_frame;
    last = s;
    last.start_frame = start;
    last.flags = s.flags | kept;
    return true;
  }
  if (segment_count >= kMaxSegments) {
    invalid = true;
    return false;
  }
  segments[segment_count++] = s;
  return true;
}

// The bypass is a fade over the finished output, so the runtime plays on beneath it. Without
// changes in the block the stored bypass applies from the first frame, which is how a restored or
// cached one takes effect.
void Processor::apply_bypass_fade(float* left, float* right) {
  if (bypass_count == 0) {
    bypassed = bypass_host();
  } else {
    sort_bypass_changes();
  }
  // A full fade takes 64 frames. The step is exact in binary, so from 1.0 the gain is 63/64 after
  // the first frame and exactly 0 after the last; the clamps cover a turn halfway.
  constexpr float kStep = 1.0f / 64.0f;
  uint32_t next = 0;
  for (uint32_t f = 0; f < block_frames; ++f) {
    while (next < bypass_count && bypass_changes[next].frame == f) bypassed = bypass_changes[next++].on;
    const float target = bypassed ? 0.0f : 1.0f;
    if (bypass_gain == target) {
      // At full gain the samples stay as they are. At zero the loop goes on multiplying, which
      // keeps the output silent.
      if (target == 1.0f) continue;
    } else if (bypass_gain < target) {
      bypass_gain = bypass_gain + kStep > target ? target : bypass_gain + kStep;
    } else {
      bypass_gain = bypass_gain - kStep < target ? target : bypass_gain - kStep;
    }
    left[f] *= bypass_gain;
    right[f] *= bypass_gain;
  }
  // Written only if this block changed it; otherwise a bypass stored by the control side during
  // the block would be overwritten.
  if (bypass_count > 0) host_values[kSynthParameters].store(bypassed ? 1.0 : 0.0, std::memory_order_release);
}

// Tries the gate once and never waits, so a control call inside it costs the audio thread one
// silent block and no delay. The silence is written out because the host plays the buffers
// whatever the status.
uint32_t Processor::process(float* left, float* right, ZS_RuntimeReadback* readback, const float* side_left,
                            const float* side_right) {
  uint32_t free = kGateFree;
  if (!runtime_gate_.compare_exchange_strong(free, kGateAudio, std::memory_order_acquire)) {
    refused_blocks.fetch_add(1, std::memory_order_relaxed);
    // The notes and values the host sent go to the next block, in their
    // order, rather than being lost with this one. An invalid block is
    // refused as a whole anyway.
    if (!invalid) {
      carry_ = true;
      carry_values();
      // Only the one-shot flags are kept; the segments' positions belong to the refused block.
      for (uint32_t i = 0; i < segment_count; ++i)
        carried_transport_ |= segments[i].flags & (ZS_TRANSPORT_JUMP | ZS_TRANSPORT_STARTED | ZS_TRANSPORT_STOPPED);
    }
    if (left != nullptr && right != nullptr && block_frames >= 1 && block_frames <= ZS_MAX_BLOCK_FRAMES) {
      std::memset(left, 0, block_frames * sizeof(float));
      std::memset(right, 0, block_frames * sizeof(float));
    }
    last_status.store(ZS_STATUS_BUSY, std::memory_order_relaxed);
    return ZS_STATUS_BUSY;
  }
  const uint32_t status = process_block(left, right, readback, side_left, side_right);
  runtime_gate_.store(kGateFree, std::memory_order_release);
  return status;
}

uint32_t Processor::process_block(float* left, float* right, ZS_RuntimeReadback* readback, const float* side_left,
                                  const float* side_right) {
  // The runtime is reset because the events of this block are gone, and a lost note off would
  // leave its note sounding. The pending flags have not been cleared yet, so the waiting values
  // open the next block.
  if (invalid) {
    ducking_display.store(1.0, std::memory_order_relaxed);
    if (active) api->reset(runtime);
    if (left != nullptr && right != nullptr && block_frames >= 1 && block_frames <= ZS_MAX_BLOCK_FRAMES) {
      std::memset(left, 0, block_frames * sizeof(float));
      std::memset(right, 0, block_frames * sizeof(float));
    }
    last_status.store(ZS_STATUS_TOO_MANY, std::memory_order_relaxed);
    return ZS_STATUS_TOO_MANY;
  }
  // Has to come before the steps below, which take the last queued value of a row as the latest.
  if (unordered) sort_queue();
  if (opened_) {
    // The waiting values reach the runtime with this block.
    pending_flags.fill(0);
    opened_ = false;
    if (event_count > ZS_MAX_EVENTS) make_room();
  }
  // order_behind_host_state releases waiting values by setting the count to zero and leaving their
  // flags. A count that was above zero and now is zero therefore means they go in with this block;
  // if they were dropped, the flags are clear too and nothing is added.
  const uint32_t ahead = waiting_count_;
  order_behind_host_state();
  // Values that waited behind a host state open the block, before its own.
  uint32_t given = 0;
  if (waiting_count_ == 0 && ahead > 0) {
    uint32_t count = 0;
    const ZS_ParameterInfo* rows = table(count);
    for (uint32_t i = 0; i < kSynthParameters && i < count; ++i)
      if (waiting_[i]) events[given++] = parameter_event(0, rows[i].id, 1, waiting_values_[i]);
    waiting_.fill(0);
  }
  for (uint32_t i = 0; i < event_count; ++i) events[given + i] = queue[i].event;
  event_count += given;
  ZS_RuntimeBlock block{};
  block.size = sizeof block;
  block.frames = block_frames;
  block.left = left;
  block.right = right;
  block.events = events.data();
  block.event_count = event_count;
  block.segments = segments.data();
  block.segment_count = segment_count;
  ZS_SidechainInput side{};
  side.size = sizeof side;
  side.left = side_left;
  side.right = side_right;
  ZS_RuntimeReadback local{};
  const uint32_t status = zs_editor_process_sidechain(bridge, &block, &side, &local);
  accepted_generation.store(local.playing_generation, std::memory_order_release);
  if (status == 0) {
    const uint64_t consumed = zs_editor_consumed(bridge);
    // Reading back every row is skipped unless something can have moved one: a queued value,
    // another sound or an editor's edit just consumed.
    if (values_touched || local.playing_generation != audio_generation || consumed != audio_serial) {
      uint32_t count = 0;
      const ZS_ParameterInfo* rows = table(count);
      for (uint32_t i = 0; i < kSynthParameters && i < count; ++i) {
        ZS_RuntimeParameterValue v{};
        if (api->parameter_value(runtime, 0, rows[i].id, &v) == 0) audio_values[i] = v.base;
      }
      audio_generation = local.playing_generation;
      audio_serial = consumed;
      publish_values(audio_generation, audio_serial);
    }
    // What waited behind a held state is in, and shows in the values a
    // save reads.
    if (waiting_count_ == 0) let_later_go();
    apply_bypass_fade(left, right);
    playing_count = 0;
    if (collect_voices)
      for (uint32_t v = 0; v < playing_serials.size(); ++v) {
        ZS_RuntimeVoice voice{};
        if (api->voice(runtime, v, &voice) == 0 && voice.active != 0 && voice.address.source_key == kPublicSource)
          playing_serials[playing_count++] = voice.address.note_serial;
      }
    ZS_DuckingReadback ducking{};
    ducking.size = sizeof ducking;
    // Without the sidechain interface, or when the readback fails, the display shows 1.0.
    const bool measured = side_api != nullptr && side_api->readback(runtime, &ducking) == 0;
    ducking_display.store(measured ? ducking.minimum_gain : 1.0, std::memory_order_relaxed);
  } else {
    ducking_display.store(1.0, std::memory_order_relaxed);
  }
  last_status.store(status, std::memory_order_relaxed);
  if (readback != nullptr) *readback = local;
  return status;
}

// Brings the queue down to ZS_MAX_EVENTS by taking out opening values only; the block's own events
// all stay.
void Processor::make_room() {
  // Goes by arrival number because sorting may have moved the items.
  const auto opening = [&](const Item& item) {
    return item.arrival >= opening_first_ && item.arrival < opening_first_ + opening_values_;
  };
  std::array<uint8_t, kSynthParameters> moved{};
  for (uint32_t k = 0; k < event_count; ++k) {
    const ZS_Event& e = queue[k].event;
    const int i = e.kind == ZS_EVENT_PARAMETER && !opening(queue[k]) ? index_of(e.parameter.parameter_id) : -1;
    if (i >= 0) moved[static_cast<unsigned>(i)] = 1;
  }
  // Those the block moves again first (the block's own value is the later
  // word), then as many more as the limit needs, which wait on.
  for (const bool superseded_only : {true, false}) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < event_count; ++k) {
      const Item& item = queue[k];
      const int i = opening(item) ? index_of(item.event.parameter.parameter_id) : -1;
      const bool again = i >= 0 && moved[static_cast<unsigned>(i)] != 0;
      // The subtraction gives the events still left: of 10, with k at 4 and kept at 2, two are out
      // and 8 remain. Removal stops as soon as that fits.
      if (i >= 0 && event_count - (k - kept) > ZS_MAX_EVENTS && (again || !superseded_only)) {
        // process_block has just cleared the flags, so a value that waits on is marked again; its
        // number is still in pending_values. One the block moves again is not, or the older value
        // would come back a block later.
        if (!again) pending_flags[static_cast<unsigned>(i)] = 1;
        continue;
      }
      queue[kept++] = item;
    }
    event_count = kept;
  }
}

// Decides what happens to parameter values while a host state is on its way: waiting ones are
// dropped if a newer state replaced them, released once nothing is ahead of them, or joined by
// this block's values. Notes are never held back.
void Processor::order_behind_host_state() {
  const zendri::plugin_io::AutomationBehindHostState::Verdict order =
      automation_.begin(host_state_.order(), [this](const zendri::plugin_io::HostStateOrder::Mark& m) { return plays(m); });
  if (order.drop) {
    superseded_ += waiting_count_;
    waiting_.fill(0);
    waiting_count_ = 0;
  }
  if (!order.wait) {
    if (waiting_count_ == 0) return;
    const bool bypass = waiting_[kSynthParameters] != 0;
    // A block with no room for them: its own values join them, so that no
    // older value lands after a newer one.
    if (event_count + waiting_count_ <= ZS_MAX_EVENTS && (!bypass || event_count + bypass_count < kMaxQueued)) {
      // The bypass change that waited comes first at frame 0; the values are
      // put first by the caller.
      if (bypass) {
        // Moves the block's own changes up by one, so that one of them at frame 0 still comes
        // after the change that waited and wins.
        for (uint32_t i = bypass_count; i > 0; --i) bypass_changes[i] = bypass_changes[i - 1];
        bypass_changes[0] = {0, waiting_values_[kSynthParameters] != 0.0};
        ++bypass_count;
        waiting_[kSynthParameters] = 0;
      }
      // The flags stay set on purpose: process_block reads them to build the opening events.
      waiting_count_ = 0;
      values_touched = true;
      return;
    }
  }
  // In the order they were given, so the last value of each is kept.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < event_count; ++i) {
    const ZS_Event& e = queue[i].event;
    const int index = e.kind == ZS_EVENT_PARAMETER ? index_of(e.parameter.parameter_id) : -1;
    if (index < 0) {
      queue[kept++] = queue[i];
      continue;
    }
    // Counts rows, not events: three moves of one parameter add one, and its last value is kept.
    if (!waiting_[static_cast<unsigned>(index)]) ++waiting_count_;
    waiting_[static_cast<unsigned>(index)] = 1;
    waiting_values_[static_cast<unsigned>(index)] = e.parameter.value;
    note_later(static_cast<unsigned>(index), e.parameter.value);
  }
  event_count = kept;
  if (bypass_count > 0) {
    sort_bypass_changes();
    if (!waiting_[kSynthParameters]) ++waiting_count_;
    waiting_[kSynthParameters] = 1;
    // Only the block's final bypass is kept, since the changes before it would all land at one
    // frame later on.
    waiting_values_[kSynthParameters] = bypass_changes[bypass_count - 1].on ? 1.0 : 0.0;
    note_later(kSynthParameters, waiting_values_[kSynthParameters]);
    bypass_count = 0;
  }
}

// Fails when idle or when a block is running. While this holds the gate, a block that starts is
// refused as busy and carries its events to the next one, so the runtime is never used from both
// sides.
bool Processor::cut_sound_change() {
  uint32_t free = kGateFree;
  if (!active || !runtime_gate_.compare_exchange_strong(free, kGateControl, std::memory_order_acquire)) return false;
  api->reset(runtime);        // a crossfade ends, its slot is free
  api->begin_block(runtime);  // a sound prepared but not yet playing is adopted
  api->reset(runtime);        // and the crossfade that began ends as well
  runtime_gate_.store(kGateFree, std::memory_order_release);
  return true;
}

bool Processor::load_patch(std::span<const uint8_t> blob, uint64_t* generation, unsigned* status) {
  if (status != nullptr) *status = ZS_STATUS_WRONG_STATE;
  if (runtime == nullptr || bridge == nullptr) return false;
  {
    // Decoded before the hold is touched, so a damaged sound cannot take the place of a good held
    // state.
    state::Patch decoded{};
    if (const int code = state::decode_patch(blob, decoded); code != 0) {
      if (status != nullptr) *status = static_cast<unsigned>(code);
      return false;
    }
  }
  // A host state still held is older than this sound: sent to the runtime
  // now, the sound would be refused as busy or played over when the state
  // lands. It takes the state's place instead (the host's bypass kept) and
  // lands as the later word.
  if (into_held(
          [&](std::vector<uint8_t>& sound, bool&) {
            // The range given below stops before the bypass slot, so a bypass the host gave after
            // the state stays on top.
            sound.assign(blob.begin(), blob.end());
            return true;
          },
          Rows{0, kSynthParameters})) {
    if (generation != nullptr) *generation = 0;
    if (status != nullptr) *status = 0;
    return true;
  }
  return submit_sound(blob, generation, status);
}

// Goes straight to the runtime, past the hold: send() uses it to deliver the held state itself,
// load_patch when there is none to replace. On failure the values and public_patch are left as
// they were.
bool Processor::submit_sound(std::span<const uint8_t> blob, uint64_t* generation, unsigned* status) {
  if (status != nullptr) *status = ZS_STATUS_WRONG_STATE;
  if (runtime == nullptr || bridge == nullptr) return false;
  std::lock_guard lock(control_);
  state::Patch decoded{};
  if (const int code = state::decode_patch(blob, decoded); code != 0) {
    if (status != nullptr) *status = static_cast<unsigned>(code);
    return false;
  }
  uint64_t g = 0;
  uint32_t code = 0;
  if (active) {
    api->service(runtime);
    // An active runtime only queues the sound and returns its generation; an idle one loads it at
    // once, and the generation is 0.
    code = api->submit_patch(runtime, blob.data(), blob.size(), &g);
  } else {
    code = api->load_state(runtime, 1, blob.data(), blob.size());
  }
  last_status.store(code, std::memory_order_relaxed);
  if (status != nullptr) *status = code;
  if (code != 0) return false;
  // Makes values flushed before this sound outdated, so drop_outdated_pending keeps them from
  // landing on it.
  sounds_loaded_.fetch_add(1, std::memory_order_acq_rel);
  public_patch = decoded;
  // From here snapshot_values ignores publications until one carries this generation, so value()
  // shows the new sound before a block has played it.
  core_generation = active ? g : 0;
  store_values(decoded.values);
  // The marks belong to edits of the previous sound and would hold back the new one's published
  // values.
  edit_serial.fill(0);
  write_sequence.fill(0);
  if (generation != nullptr) *generation = active ? g : 0;
  return true;
}

// Writes the steps into a copy and validates the whole patch, so a refused pattern changes
// nothing. It goes into a held state if there is one, otherwise to the runtime and public_patch.
bool Processor::pattern(const ZS_RuntimePattern& p, uint64_t generation, uint64_t* serial) {
  const auto put = [&](state::Patch& patch) {
    for (unsigned i = 0; i < state::kSteps; ++i) {
      const ZS_RuntimeStep& s = p.steps[i];
      if (s.reserved != 0) return false;
      patch.pattern.steps[i].kind = s.kind;
      patch.pattern.steps[i].semitones = s.semitones;
      patch.pattern.steps[i].velocity = s.velocity;
      patch.pattern.steps[i].gate = s.gate;
    }
    return state::validate_patch(patch) == 0;
  };
  // Behind a held host state the pattern goes into it, as a value edit does
  // (the generation the editor saw is older than that state either way).
  if (into_held([&](std::vector<uint8_t>& sound, bool&) {
        state::Patch held{};
        std::vector<uint8_t> blob;
        if (state::decode_patch(sound, held) != 0 || !put(held) || state::encode_patch(held, blob) != 0) return false;
        sound = std::move(blob);
        return true;
      }, Rows{})) {
    if (serial != nullptr) *serial = 0;
    return true;
  }
  std::lock_guard lock(control_);
  state::Patch copy = public_patch;
  if (!put(copy)) return false;
  uint64_t n = 0;
  // The runtime must accept first; only then does public_patch change, so a save never holds a
  // pattern that was refused. Idle, the serial stays 0 and the next activation loads the pattern
  // with the sound.
  if (active && api->submit_pattern(runtime, &p, generation, &n) != 0) return false;
  public_patch.pattern = copy.pattern;
  if (serial != nullptr) *serial = n;
  return true;
}

}  // namespace zendri_synth::formats
