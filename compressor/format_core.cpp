/*
 * Connects a plug-in host to the compressor's runtime: its lifecycle, audio blocks, parameter
 * events, saved states and presets. Calls go prepare, activate, start, then process; prepare is
 * refused until deactivate succeeds. Host values that arrive behind a state still on its way are
 * parked, one per parameter with a bit in a shared mask, and go in ahead of a later block's
 * events. Saving and editor edits consult the same mask, so a saved state includes parked values
 * and a newer edit discards them. The preset loaders at the end turn result codes into messages
 * for the user.
 */
#include "compressor/format_core.h"

#include <sched.h>

#include <cstring>
#include <new>

#include "compressor/presets.h"

namespace zendri::compressor::format {
namespace {

constexpr int kSaveAttempts = 128;

// True when two buffers of this many floats overlap, equal addresses included. For 64 frames the
// starts must be at least 256 bytes apart. The addresses are compared as integers because ordering
// pointers into different arrays is not defined by the language.
bool near(const void* a, const void* b, std::uint32_t frames) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return (x > y ? x - y : y - x) < static_cast<std::uintptr_t>(frames) * sizeof(float);
}

}  // namespace

Core::Core() : model_(runtime_, true, {}), endpoint_(runtime_, model_, false) {
  // Both hooks capture this, so the object must stay at one address for as long as the endpoint
  // can call them.
  endpoint_.before_edit = [this](std::span<const Edit> edits) { return edit_held(edits); };
  endpoint_.edit_taken = [this](std::span<const Edit> edits) { drop_waiting(edits); };
  BusConfiguration b;
  b.main = Configuration{48000, 2, kMaxBlockFrames};
  b.sidechain_channels = 2;
  b.lookahead_ms = 0;
  // A first configuration is prepared here so that snapshots and latency can be read before the
  // host has called prepare.
  if (runtime_.prepare(b) != 0) throw std::bad_alloc();
  model_.poll();
  latency_.store(latency(), std::memory_order_release);
}

Core::~Core() {
  if (active()) deactivate();
}

std::uint32_t Core::latency() const noexcept {
  RuntimeSnapshot s;
  // If no snapshot can be read, the last latency stored is the answer.
  if (runtime_.read_snapshot(s) != 0) return latency_.load(std::memory_order_acquire);
  return s.latency;
}

int Core::prepare(double sample_rate, std::uint32_t frames, Layout layout) {
  if (active()) return 3;
  if (frames < 1 || frames > kMaxHostFrames || layout.channels < 1 || layout.channels > 2 ||
      layout.sidechain_channels > 2)
    return 2;
  // The host may announce blocks longer than the runtime takes. The runtime is prepared for the
  // smaller size, max_frames_ keeps the host's figure, and run cuts long blocks into pieces.
  const std::uint32_t block = std::min(frames, kMaxBlockFrames);
  const Configuration c{sample_rate, layout.channels, block};
  if (!supported(c)) return 2;
  if (model_.poll() == kPending) return kPending;
  RuntimeSnapshot s;
  if (runtime_.read_snapshot(s) != 0) return kPending;
  BusConfiguration b;
  b.main = c;
  b.sidechain_channels = layout.sidechain_channels;
  // Carries the applied lookahead over, so a new rate or layout does not reset it.
  b.lookahead_ms = s.configuration.applied.lookahead_ms;
  if (const int r = runtime_.prepare(b); r != 0) return r;
  channels_ = layout.channels;
  sidechain_channels_ = layout.sidechain_channels;
  max_frames_ = frames;
  latency_.store(latency(), std::memory_order_release);
  return 0;
}

int Core::activate() {
  const int r = runtime_.activate();
  if (r == 0) active_.store(true, std::memory_order_release);
  return r;
}

int Core::start() {
  if (!active() || started_) return 3;
  started_ = true;
  return 0;
}

int Core::reset_audio() { return active() ? runtime_.reset_audio() : 3; }

int Core::deactivate() {
  started_ = false;
  if (const int r = runtime_.deactivate(); r != 0) return r;
  active_.store(false, std::memory_order_release);
  RuntimeSnapshot s;
  // With the runtime inactive, a change that was waiting for a restart can be adopted now.
  if (runtime_.read_snapshot(s) == 0 && s.configuration.status == ConfigurationSnapshot::kWaiting) {
    // A host state that arrived meanwhile supersedes the waiting change.
    const int r = host_state_.held() ? runtime_.cancel_pending() : runtime_.adopt_pending();
    if (r != 0) return r;
  }
  model_.poll();
  // Comes after the waiting change has been adopted or cancelled, so that change no longer stands
  // in a held state's way. The latency is read last to include what landed.
  host_state_.settle();
  if (runtime_.read_snapshot(s) == 0) latency_.store(s.latency, std::memory_order_release);
  return 0;
}

// Decides what a block may hand to the runtime. While a host state is still on its way, the events
// are parked and the block gets none. Otherwise parked values go first and the block's own events
// follow. The bits of the values handed out are returned in released but stay set in the mask, so
// a block that fails does not lose them.
std::span<const Event> Core::behind_host_state(std::span<const Event> events, std::uint32_t& released) noexcept {
  released = 0;
  const plugin_io::AutomationBehindHostState::Verdict order = automation_.begin(
      host_state_.order(),
      [this](const plugin_io::HostStateOrder::Mark& m) { return runtime_.sound_landed() >= m.transaction; });
  if (order.drop) waiting_.store(0, std::memory_order_release);
  const std::uint32_t waiting = waiting_.load(std::memory_order_acquire);
  std::size_t count = 0;
  for (std::uint32_t k = 0; k < parameter_count; ++k) count += (waiting >> k) & 1u;
  // The usual case: nothing is parked and nothing has to wait, so the host's list passes through
  // without a copy.
  if (!order.wait && waiting == 0) return events;
  // A merged list that would exceed kMaxEvents is parked as well. The block's events then lose
  // their timing, but the last value of each parameter is kept.
  if (order.wait || count + events.size() > kMaxEvents) {
    // In their order: the last value of each parameter is the one kept.
    std::uint32_t kept = 0;
    for (const Event& e : events) {
      double value = e.value;
      // Only a value can wait, not a ramp's length or position. A ramp's value is converted by
      // plain_value first, and one it refuses is skipped.
      if (e.ramp_frames > 0 && plain_value(e.parameter, e.value, value) != 0) continue;
      waiting_values_[e.parameter - 1].store(value, std::memory_order_relaxed);
      kept |= 1u << (e.parameter - 1);
    }
    // Records which host state these values follow, so waiting_values can ignore them once another
    // state has come in.
    waiting_under_.store(order.state, std::memory_order_relaxed);
    // The bits are set after the values and the state number. A reader that loads the mask with
    // acquire and sees a bit therefore also sees the value stored for it.
    waiting_.fetch_or(kept, std::memory_order_acq_rel);
    return {};
  }
  // At the block's first frame, before its own.
  std::size_t n = 0;
  for (std::uint32_t k = 0; k < parameter_count; ++k) {
    if (!((waiting >> k) & 1u)) continue;
    Event e;
    e.parameter = k + 1;
    e.value = waiting_values_[k].load(std::memory_order_relaxed);
    // Orders are renumbered from 1 across the merged list. With two parked values, the block's
    // first event becomes number 3.
    e.order = n + 1;
    given_[n++] = e;
  }
  for (const Event& e : events) {
    given_[n] = e;
    given_[n].order = n + 1;
    ++n;
  }
  released = waiting;
  // The span points into a member buffer that the next merge overwrites, so it must be used before
  // then.
  return std::span<const Event>(given_.data(), n);
}

int Core::process(const AudioBlock& block, std::span<const Event> events, std::uint32_t constant_mask,
                  std::uint32_t sidechain_constant_mask) noexcept {
  if (block.frames > 0 && !started_) return 3;
  if (block.frames > max_frames_) return 4;
  // Checked before anything can be parked, so a refused list leaves no values behind.
  if (const int r = validate_events(events, block.frames, kMaxHostFrames); r != 0) return r;
  std::uint32_t released = 0;
  const std::span<const Event> given = behind_host_state(events, released);
  const int r = run(block, given, constant_mask, sidechain_constant_mask);
  // Released values count as taken only when the runtime accepted the block. After a failure they
  // stay parked and are offered again.
  if (r == 0) taken(released);
  return r;
}

int Core::run(const AudioBlock& block, std::span<const Event> events, std::uint32_t constant_mask,
              std::uint32_t sidechain_constant_mask) noexcept {
  if (block.frames > 0 && !started_) return 3;
  if (block.frames > max_frames_) return 4;
  // A flag for a channel that does not exist is refused: with one channel, a mask of 2 shifted
  // right by 1 leaves 1.
  if ((constant_mask >> channels_) != 0 || (sidechain_constant_mask >> sidechain_channels_) != 0) return 1;
  // Without constant channels and within the runtime's block size, the block goes on unsplit and
  // uncopied. The rest of the method prepares the other cases.
  if (constant_mask == 0 && sidechain_constant_mask == 0 && block.frames <= kMaxBlockFrames)
    return runtime_.process(block, events);
  if (const int r = validate_events(events, block.frames, kMaxHostFrames); r != 0) return r;

  const std::uint32_t frames = block.frames;
  // Buffers are checked for the whole block before the first piece runs, so a block refused here
  // has had no output written.
  for (std::uint32_t c = 0; c < channels_; ++c)
    if (block.inputs[c] == nullptr || block.outputs[c] == nullptr) return 1;
  if (channels_ == 2 && near(block.outputs[0], block.outputs[1], frames)) return 1;
  // An input may be the very buffer of its output, but a partial overlap is refused, because
  // writing output would overwrite input samples not yet read.
  auto input_ok = [&](const float* in, const float* out) {
    return in == nullptr || in == out || in == silence_.data() || !near(in, out, frames);
  };
  // Constant channels skip the overlap test, since their one sample is read before any output is
  // written.
  for (std::uint32_t c = 0; c < channels_; ++c)
    if (!(constant_mask & (1u << c)) && !input_ok(block.inputs[c], block.outputs[c])) return 1;
  if (block.sidechain) {
    if (sidechain_channels_ == 0) return 1;
    for (std::uint32_t c = 0; c < sidechain_channels_; ++c) {
      if (block.sidechains[c] == nullptr) return 1;
      if (sidechain_constant_mask & (1u << c)) continue;
      for (std::uint32_t o = 0; o < channels_; ++o)
        if (!input_ok(block.sidechains[c], block.outputs[o])) return 1;
    }
  }
  // Main channels use slots 0 and 1, sidechain channels 2 and 3. The values are taken before the
  // loop because an output may share a constant input's buffer, and the first piece would
  // overwrite it.
  float value[4] = {0, 0, 0, 0};
  for (std::uint32_t c = 0; c < channels_; ++c)
    if (constant_mask & (1u << c)) value[c] = block.inputs[c][0];
  if (block.sidechain)
    for (std::uint32_t c = 0; c < sidechain_channels_; ++c)
      if (sidechain_constant_mask & (1u << c)) value[2 + c] = block.sidechains[c][0];
  if (frames == 0) return 0;

  // A block of twice kMaxBlockFrames plus 100 frames runs as three pieces, the last of 100.
  for (std::uint32_t start = 0; start < frames; start += kMaxBlockFrames) {
    const std::uint32_t n = std::min(frames - start, kMaxBlockFrames);
    AudioBlock piece;
    piece.frames = n;
    piece.sidechain = block.sidechain;
    auto piece_input = [&](const float* in, bool constant, std::uint32_t k) -> const float* {
      if (constant) {
        // Only the first sample of a constant channel is relied on, so the piece gets a buffer
        // filled with it.
        std::fill_n(constants_[k].data(), n, value[k]);
        return constants_[k].data();
      }
      // Null and the shared silence buffer are passed on as they are, without moving ahead by the
      // piece's start.
      if (in == nullptr || in == silence_.data()) return in;
      return in + start;
    };
    for (std::uint32_t c = 0; c < channels_; ++c) {
      piece.inputs[c] = piece_input(block.inputs[c], constant_mask & (1u << c), c);
      piece.outputs[c] = block.outputs[c] + start;
    }
    if (block.sidechain)
      for (std::uint32_t c = 0; c < sidechain_channels_; ++c)
        piece.sidechains[c] = piece_input(block.sidechains[c], sidechain_constant_mask & (1u << c), 2 + c);

    std::size_t count = 0;
    const std::uint32_t end = start + n;
    for (const Event& e : events) {
      // Stopping at the first later event relies on the list being sorted by offset.
      if (e.offset >= end) break;
      Event copy = e;
      if (e.offset >= start) {
        copy.offset = e.offset - start;
      } else {
        const std::uint32_t distance = start - e.offset;
        // A plain event from an earlier piece has already been applied there. A ramp continues if
        // part of it is left: at a distance of 4000 frames, a ramp of 6000 from position 0 resumes
        // at offset 0 and position 4000, while one of 4000 is over and is left out.
        if (e.ramp_frames == 0 || e.ramp_frames - e.ramp_position <= distance) continue;
        copy.offset = 0;
        copy.ramp_position = e.ramp_position + distance;
      }
      // Skipped events would leave gaps, so each piece numbers its events from 1.
      copy.order = count + 1;
      chunk_events_[count++] = copy;
    }
    if (const int r = runtime_.process(piece, std::span<const Event>(chunk_events_.data(), count)); r != 0) return r;
  }
  return 0;
}

int Core::flush(std::span<const Event> events) noexcept {
  if (const int r = validate_events(events, 0, kMaxHostFrames); r != 0) return r;
  std::uint32_t released = 0;
  int r = runtime_.flush(behind_host_state(events, released));
  if (r == 0) taken(released);
  // A flush brings a restore queued for the audio side in, as a block does:
  // what waited behind it goes in right after, not at some later call.
  if (r == 0 && waiting_.load(std::memory_order_acquire) != 0) {
    // Asks again with no events of its own, so it yields only parked values, and none if the state
    // has still not landed.
    const std::span<const Event> given = behind_host_state({}, released);
    if (released != 0 && (r = runtime_.flush(given)) == 0) taken(released);
  }
  return r;
}

// Touches only a change that waits for a restart; one in any other state is left alone.
void Core::cancel_waiting() {
  if (runtime_.slot_state() == Runtime::kWaiting) runtime_.cancel_pending();
}

int Core::settle() { return host_state_.settle(); }

plugin_io::HostStateTarget::Progress Core::progress() {
  const int p = model_.poll();
  if (p == kPending) return Progress::Waiting;
  return p == 0 ? Progress::Landed : Progress::Refused;
}

bool Core::make_way() {
  if (model_.poll() != kPending) return true;
  cancel_waiting();
  // A change submitted but not yet claimed by a block is taken back, so that
  // the host's state goes now and lands at the next block, the same block for
  // every instance given the same calls, rather than whenever the hold's
  // retry thread next finds the slot free.
  runtime_.withdraw_submitted();
  // Still pending here means neither step could clear the change, so the host's state cannot go in
  // yet.
  return model_.poll() != kPending;
}

// Failure is set only along with Failed. A queued restore leaves its ticket in queued_, and a busy
// or stale answer leaves the bytes to be tried again.
plugin_io::HostStateTarget::Sent Core::send(std::span<const std::uint8_t> bytes, int& failure) {
  SoundState state;
  if (const int r = decode_state(bytes, state); r != 0) {
    failure = r;
    return Sent::Failed;
  }
  std::uint64_t ticket = 0;
  const int r = model_.restore(state, true, &ticket);
  if (r == 0) return Sent::Done;
  if (r == kPending) {
    queued_ = {1, ticket};
    return Sent::Queued;
  }
  if (r == kBusy || r == kStale) return Sent::Retry;  // kept; the hold tries it again
  failure = r;
  return Sent::Failed;
}

// Fills in only the entries whose bits are returned. Values parked behind a state that has since
// been followed by another count as none.
std::uint32_t Core::waiting_values(Values& values) const noexcept {
  const std::uint32_t waiting = waiting_.load(std::memory_order_acquire);
  if (waiting == 0 || waiting_under_.load(std::memory_order_relaxed) != host_state_.order().states()) return 0;
  for (std::uint32_t k = 0; k < parameter_count; ++k)
    if ((waiting >> k) & 1u) values[k] = waiting_values_[k].load(std::memory_order_relaxed);
  return waiting;
}

// An edit made while a host state is held is the later of the two: it goes
// into the held state too, which then lands with it. It is newer than the
// host's values waiting behind that state too: theirs of its parameters go.
// Only an edit taken (into the held state, or by the model) is newer than
// them: a refused one leaves the host's values waiting.
bool Core::edit_held(std::span<const Edit> edits) {
  // The edits go into a decoded copy that replaces the held bytes only after it encodes. One
  // unknown parameter or a failed encoding therefore leaves the held state unchanged.
  const bool held = host_state_.edit_held([&](std::vector<std::uint8_t>& held) {
    SoundState state;
    if (decode_state(held, state) != 0) return false;
    for (const Edit& e : edits) {
      if (e.parameter == 0 || e.parameter > state.values.size()) return false;
      state.values[e.parameter - 1] = e.value;
    }
    EncodedState encoded = encode_state(state);
    if (!encoded.ok()) return false;
    held = std::move(encoded.bytes);
    return true;
  });
  // The endpoint answers pending at once for edits taken here and does not call edit_taken, so the
  // parked values have to be dropped in this place.
  if (held) drop_waiting(edits);
  return held;
}

void Core::drop_waiting(std::span<const Edit> edits) noexcept {
  std::uint32_t edited = 0;
  for (const Edit& e : edits)
    if (e.parameter >= 1 && e.parameter <= parameter_count) edited |= 1u << (e.parameter - 1);
  // Parameter 3, for example, clears bit 2. The update is atomic because a block may be setting
  // other bits at the same time.
  waiting_.fetch_and(~edited, std::memory_order_acq_rel);
}

int Core::load(std::span<const std::uint8_t> bytes) {
  SoundState state;
  // Decoded only to refuse bad bytes at once. The hold receives the bytes themselves, and send
  // decodes them again.
  if (const int r = decode_state(bytes, state); r != 0) return r;
  // The host's state supersedes whatever change is still pending: a change
  // waiting for a restart is withdrawn, one already on its way to the audio
  // thread is overtaken as soon as it lands.
  return host_state_.accept(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

bool Core::save(std::vector<std::uint8_t>& bytes) {
  host_state_.settle();
  // Read before the sound: a block that puts them in clears them only once
  // the runtime has them.
  Values later{};
  const std::uint32_t waiting = waiting_values(later);
  const auto with_later = [&](SoundState& sound) {
    for (std::uint32_t k = 0; k < parameter_count; ++k)
      if ((waiting >> k) & 1u) sound.values[k] = later[k];
  };
  if (auto held = host_state_.held()) {
    // Accepted but not yet playing: the host gets back what it gave, with
    // the values it gave after it.
    SoundState sound;
    // With nothing parked, the host gets its held bytes back exactly, without re-encoding. The
    // same goes for held bytes that do not decode.
    if (waiting == 0 || decode_state(*held, sound) != 0) {
      bytes = std::move(*held);
      return true;
    }
    with_later(sound);
    EncodedState e = encode_state(sound);
    if (!e.ok()) return false;
    bytes = std::move(e.bytes);
    return true;
  }
  model_.poll();
  // The runtime can answer pending while its sound is changing. Yielding and trying again is
  // limited, so a save reports failure rather than blocking the host for good.
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    SoundState sound;
    std::uint64_t generation = 0;
    const int r = runtime_.sound(sound, generation);
    if (r == kPending) {
      sched_yield();
      continue;
    }
    if (r != 0) return false;
    with_later(sound);
    EncodedState e = encode_state(sound);
    if (!e.ok()) return false;
    bytes = std::move(e.bytes);
    return true;
  }
  return false;
}

// Factory presets come first, with their table index and no path. Personal ones follow with a path
// and index -1, which tells the two kinds apart.
std::vector<HostPreset> host_presets() {
  std::vector<HostPreset> list;
  const auto table = factory_presets();
  for (std::size_t i = 0; i < table.size(); ++i)
    list.push_back({std::string(table[i].name), {}, static_cast<std::int32_t>(i)});
  for (PersonalPreset& p : personal_presets()) list.push_back({std::move(p.name), std::move(p.path), -1});
  return list;
}

std::string file_refusal(int result) {
  switch (result) {
    case 2: return "The preset was saved by a newer Zendri Compressor";
    case 4: return "The file is too large to be a Zendri Compressor preset";
    default: return "The file is missing, unreadable or not a Zendri Compressor preset";
  }
}

namespace {

LoadOutcome outcome(Core& core, int status, bool file, double lookahead_ms) {
  LoadOutcome out;
  out.lookahead_ms = lookahead_ms;
  // Pending counts as accepted, because the change has been queued.
  if (status == 0 || status == kPending) {
    out.accepted = true;
    return out;
  }
  switch (status) {
    case kStale:
      out.message = "Host automation changed the sound at the same moment. Try again; the current sound is kept";
      break;
    case kNotAllowed:
      out.message =
          "Zendri Compressor is previewing a preset in its editor. Choose Keep or Return there first; the current "
          "sound is kept";
      break;
    case kBusy: {
      // Busy has two causes that ask different things of the user: waiting for a host restart, or
      // simply trying again.
      RuntimeSnapshot s;
      if (core.runtime().read_snapshot(s) == 0 && s.configuration.status == ConfigurationSnapshot::kWaiting)
        out.message = "Zendri Compressor is waiting for the host to restart it for a lookahead change; the current sound is kept";
      else
        out.message = "Zendri Compressor is still applying an earlier change. Try again; the current sound is kept";
      break;
    }
    default:
      if (file && status == kUnsupported)
        out.message = "The preset was saved by a newer Zendri Compressor";
      else if (file)
        out.message = "The file is missing, unreadable or not a Zendri Compressor preset";
      else
        out.message = "Zendri Compressor could not load that preset; the current sound is kept";
  }
  return out;
}

LoadOutcome run(Core& core, const editor::Command& command, double lookahead_ms) {
  // A held host state gets its chance first, so that the preset is the later change.
  core.settle();
  const int status = core.endpoint().send(command);
  return outcome(core, status, command.kind == editor::Command::kImportFile, lookahead_ms);
}

LoadOutcome refusal(std::string message) {
  LoadOutcome out;
  out.message = std::move(message);
  return out;
}

}  // namespace

LoadOutcome load_factory(Core& core, std::uint32_t index) {
  const auto table = factory_presets();
  if (index >= table.size()) return refusal("Not a Zendri Compressor factory preset");
  editor::Command c = editor::Command::of(editor::Command::kLoadPreset);
  c.index = index;
  // The lookahead comes from the table, so it is known even if the change is only queued.
  return run(core, c, table[index].sound.lookahead_ms);
}

LoadOutcome load_factory(Core& core, std::string_view id) {
  const auto table = factory_presets();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].id == id) return load_factory(core, static_cast<std::uint32_t>(i));
  return refusal("Not a Zendri Compressor factory preset");
}

LoadOutcome load_file(Core& core, std::string_view path) {
  editor::Command c = editor::Command::of(editor::Command::kImportFile);
  // The path must leave room for the terminator that the zeroed command supplies. An embedded zero
  // byte would make the endpoint see a shorter path.
  if (path.empty() || path.size() >= sizeof c.path || path.find('\0') != std::string_view::npos)
    return refusal("The preset's path is empty or too long");
  SoundState sound;
  // Read here first for an exact refusal message and the preset's lookahead; the import command
  // then carries only the path.
  if (const int r = read_sound_file(path, sound); r != 0) return refusal(file_refusal(r));
  std::memcpy(c.path, path.data(), path.size());
  return run(core, c, sound.lookahead_ms);
}

}  // namespace zendri::compressor::format

namespace zendri::compressor::format {

// Loads a preset held in memory. It goes to the model directly, without the endpoint's busy check,
// so it polls for a pending change itself.
LoadOutcome load_preset_bytes(Core& core, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kStateMaxBytes) return refusal(file_refusal(kBusy));
  SoundState sound;
  if (const int r = decode_state(bytes, sound); r != 0) return refusal(file_refusal(r));
  core.settle();
  // The same refusal as the editor's busy answer while a change is in flight.
  const int status = core.model().poll() == kPending ? kBusy : core.model().import_sound(sound);
  return outcome(core, status, true, sound.lookahead_ms);
}

}  // namespace zendri::compressor::format
