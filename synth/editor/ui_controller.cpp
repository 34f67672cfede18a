// The editor's model. Every user edit becomes host commands (gestures,
// values, sound loads, patterns, undo steps, audition notes, bypass); the
// controller keeps the flat form of the current sound, the catalog, the
// preview and the held notes, and mirrors the runtime through the bridge.
// Main thread only; failures travel as Failure up to the flat entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "synth/editor/catalog.h"
#include "synth/editor/ui_controller.h"

using namespace zendri_synth;
using namespace zendri_synth::ui;

namespace {

// Turns editor commands into host commands and keeps a local copy of the sound in step with the
// host. A request enters through zs_ui_command, where guarded turns exceptions into a status and a
// message. command() serves the kinds that must work during a pending change, and brings the model
// up to date before passing the others to run(). Sounds and patterns go to the host first and are
// adopted locally once accepted; their serials then block further edits until refresh() or poll()
// sees them reached. A preview keeps the earlier sound aside until keep(), revert() or an undoable
// load ends it.
constexpr uint32_t kNoGesture = 0;
// Has two uses: the level reported for connections that fit no table row, and the index in command
// 28 that leaves the variation as it is.
constexpr uint32_t kCustomVariation = 0xFFFFFFFFu;
constexpr std::size_t kBlobCapacity = 65536;
constexpr const char* kReady = "Ready to play";
constexpr const char* kPreviewing = "Previewing sound · editing keeps it; Revert restores your previous sound";
constexpr const char* kFinishControl = "Finish the current control first.";
constexpr const char* kKeepOrRevert = "Keep or revert the preview first.";
constexpr const char* kNoVariationRoom = "There is no room for three variation connections. Remove a connection first.";

// Amounts of the three round-robin connections per variation level, to
// filter.cutoff, osc1.fine and osc2.fine.
constexpr uint32_t kVariationTargets[3] = {1026, 260, 516};
// The row is the level minus one, because level 0 has no connections. Columns follow
// kVariationTargets, so level 2 puts 0.025 on 1026 and 0.015 on both 260 and 516.
constexpr double kVariationAmounts[3][3] = {{0.01, 0.005, 0.005}, {0.025, 0.015, 0.015}, {0.05, 0.025, 0.025}};
// Route source that marks a connection as belonging to the variation setting.
constexpr uint32_t kRoundRobin = 15;

}  // namespace

// An edit copies state.patch, changes the copy and encodes it over current, so current supplies
// whatever the flat form does not carry.
struct ZS_UIController {
  ZS_Editor* bridge = nullptr;
  ZS_UIHost host{};
  std::unique_ptr<Catalog> catalog;
  ZS_UIState state{};
  // current is the sound shown and kept is the reference that command 14 loads back. pre_preview
  // and saved_kept hold the values of those two from before a preview, so that revert can restore
  // both.
  Blob current, kept, pre_preview, saved_kept;
  // Serial of the audition note sounding at each note number, or 0 when none is held. The release
  // must carry the same serial.
  uint64_t held[128] = {};
  uint64_t note_serials = 0;
  // Serial of a load the runtime has not yet reached, or 0. While this or pending_pattern is set,
  // run() is not entered.
  uint64_t pending_sound = 0;
  uint64_t pending_pattern = 0;
  // Parameter id of the gesture opened by command 1, until command 2 or release() ends it.
  uint32_t gesture = kNoGesture;
  int32_t sequence_step = -1;
  bool sounding = false;
  // The last service call found the runtime inactive: no readback will come.
  bool runtime_inactive = false;

  // There is no separate preview flag: a non-empty pre_preview is the preview state, so clearing
  // it ends the preview.
  bool previewing() const { return !pre_preview.empty(); }

  void set_message(const std::string& text) {
    // Clearing first and copying at most 255 bytes keeps the text terminated and leaves nothing of
    // a longer earlier message.
    std::memset(state.message, 0, sizeof state.message);
    std::memcpy(state.message, text.data(), std::min(text.size(), sizeof state.message - 1));
  }

  [[noreturn]] void host_failure(uint32_t status, const char* fallback) {
    char buffer[256] = {};
    // The fallback goes in before the host is asked, so it survives a host that writes nothing.
    // The terminator is set again afterwards in case the host filled the buffer.
    std::strncpy(buffer, fallback, sizeof buffer - 1);
    if (host.message != nullptr) host.message(host.context, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    throw Failure{status, buffer};
  }

  // Sends one host command and throws if it is refused, so code after a call runs only on success.
  // For kinds 3 and 4 the result is the serial to wait for.
  uint64_t call(uint32_t kind, uint32_t index = 0, double value = 0.0, const void* data = nullptr,
                uint64_t data_size = 0, const Blob* previous = nullptr, uint64_t tag = 0) {
    ZS_UIHostCommand command{};
    command.kind = kind;
    command.index = index;
    command.value = value;
    command.data = static_cast<const uint8_t*>(data);
    command.data_size = data_size;
    if (previous != nullptr) {
      command.previous = previous->data();
      command.previous_size = previous->size();
    }
    command.tag = tag;
    uint64_t result = 0;
    const uint32_t status = host.command(host.context, &command, &result);
    if (status != 0) host_failure(status, "The host could not apply this change.");
    return result;
  }
  void undo_step(const Blob& now, const Blob& before) { call(5, 0, 0.0, now.data(), now.size(), &before); }

  void update_flags() {
    uint32_t flags = host.flags != nullptr ? host.flags(host.context) & 7u : 0u;
    if (previewing()) flags |= ZS_UI_PREVIEWING;
    if (pending_sound != 0 || pending_pattern != 0) flags |= ZS_UI_CHANGE_PENDING;
    if (sounding) flags |= ZS_UI_SOUNDING;
    state.flags = flags;
  }

  void end_preview() {
    pre_preview.clear();
    saved_kept.clear();
  }

  // Makes the blob the current sound and everything shown from it.
  void synchronize(const Blob& blob) {
    // Everything that can reject the blob runs before the first assignment, so an invalid sound
    // leaves the current one in place. Mode 0 reads the variation level without changing the form.
    ZS_EditorPatch form = decode(blob);
    const ZS_PresetInfo info = inspect(blob);
    uint32_t level = 0;
    check(zs_ui_variation(&form, 0, &level), "Invalid movement connections.");
    current = blob;
    state.patch = form;
    state.info = info;
    state.variation = level;
    state.catalog_index = static_cast<int32_t>(catalog->find(info.id));
  }

  // Reads the host's sound and adopts it. It may also end a preview or move the kept reference,
  // when the host now holds a different sound.
  void refresh() {
    Blob blob(kBlobCapacity);
    uint64_t size = 0, serial = 0;
    const uint32_t status = host.patch(host.context, blob.data(), blob.size(), &size, &serial);
    if (status != 0) host_failure(status, "The current sound could not be read.");
    // The host reports its own size, so it is checked before resize could stretch the blob past
    // what was read.
    if (size > kBlobCapacity) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Host state is too large."};
    blob.resize(size);
    const ZS_PresetInfo info = inspect(blob);
    // With no load of ours pending, a newer serial or a different identity means the sound was
    // replaced from outside. The preview then ends, since reverting would overwrite the newcomer.
    // A patch_serial of 0 means there is no load to compare with.
    if (previewing() && pending_sound == 0 && !current.empty()) {
      const ZS_PresetInfo shown = inspect(current);
      const bool replaced = (state.patch_serial != 0 && serial > state.patch_serial) ||
                            std::strcmp(info.id, shown.id) != 0 || std::strcmp(info.name, shown.name) != 0 ||
                            info.origin != shown.origin || info.revision != shown.revision;
      if (replaced) {
        end_preview();
        set_message(kReady);
      }
    }
    // Outside a preview the reference follows the sound's id. The catalog's copy is preferred; if
    // it is missing or fails to load, the host's blob serves instead.
    if (!previewing() && pending_sound == 0 && !kept.empty() && std::strcmp(inspect(kept).id, info.id) != 0) {
      Blob reference = blob;
      if (const int64_t index = catalog->find(info.id); index >= 0) {
        try {
          reference = catalog->load(static_cast<std::size_t>(index));
        } catch (const Failure&) {
        }
      }
      kept = std::move(reference);
    }
    synchronize(blob);
    state.generation = serial;
    // Reaching or passing the serial is enough: a pending 7 is cleared by generation 7 or 8.
    if (pending_sound != 0 && state.generation >= pending_sound) pending_sound = 0;
  }

  // Services the runtime, takes the latest observed copy and asks for the next one. Without a
  // bridge it can only reread the host's sound.
  void poll() {
    if (bridge == nullptr) return refresh();
    const uint32_t service = zs_editor_service(bridge);
    if (service == ZS_STATUS_WRONG_STATE) {
      runtime_inactive = true;
      // No readback will report the pattern adopted: the host's success is
      // all there is to go by.
      pending_pattern = 0;
      sounding = false;
      state.peak_left = state.peak_right = 0.0f;
      return refresh();
    }
    if (service != 0) throw Failure{service, "The sound runtime is unavailable."};
    runtime_inactive = false;
    ZS_EditorPoll copy;
    std::memset(&copy, 0, sizeof copy);
    const uint32_t status = zs_editor_poll(bridge, &copy);
    // Not ready is no failure: the last observed values stay, and another copy is requested below.
    if (status != ZS_STATUS_NOT_READY) {
      if (status != 0) throw Failure{status, "The sound could not be observed."};
      if (copy.status != 0) {
        // Ask for the next copy first, so that one failed block does not
        // stop the live display.
        zs_editor_observe(bridge);
        throw Failure{copy.status, "The sound could not update. Try the edit again."};
      }
      const ZS_RuntimeReadback& r = copy.readback;
      // A generation we do not know means the sound changed, so the full blob is reread. This
      // waits while a gesture is open, so the sound is not swapped in the middle of a drag.
      if (r.playing_generation != state.generation && gesture == kNoGesture) refresh();
      // During a gesture or a pending load the readback may still describe older values, which
      // would overwrite the edit on display.
      if (gesture == kNoGesture && pending_sound == 0)
        for (unsigned i = 0; i < kParameterCount; ++i) state.patch.values[i] = copy.parameters[i].base;
      state.generation = r.playing_generation;
      state.pattern_generation = r.pattern_generation;
      if (pending_sound != 0 && state.generation >= pending_sound) pending_sound = 0;
      // A pattern sent at generation 5 with serial 9 stops pending once pattern generation 9 is
      // reported, or once the sound generation is no longer 5, because the pattern's base sound
      // has then gone.
      if (pending_pattern != 0 && (state.generation != state.pattern_base_generation ||
                                   state.pattern_generation >= pending_pattern))
        pending_pattern = 0;
      sounding = r.render_state != 0;
      state.peak_left = copy.peak_left;
      state.peak_right = copy.peak_right;
      state.ducking = copy.ducking;
      sequence_step = r.sequence_running != 0 ? static_cast<int32_t>(r.sequence_step) : -1;
    }
    update_flags();
    zs_editor_observe(bridge);
  }

  void load(const Blob& blob, bool undo) {
    // The result is dropped; decoding here rejects a bad blob before the host hears of it.
    decode(blob);
    // Copied because synchronize replaces current, while the undo steps below need the earlier
    // sound.
    const Blob old = current;
    const uint64_t serial = call(3, 0, 0.0, blob.data(), blob.size());
    pending_sound = serial;
    state.patch_serial = serial;
    // A whole new sound brings its own pattern, so an earlier pattern is no longer waited for.
    pending_pattern = 0;
    state.pattern_serial = 0;
    if (undo) {
      // An undoable load during a preview records two steps. With A before the preview, B
      // previewed and C loaded, the host gets A to B and then B to C, so undo passes back through
      // both.
      if (previewing()) {
        if (old != pre_preview) undo_step(old, pre_preview);
        end_preview();
      }
      if (blob != old) undo_step(blob, old);
    }
    synchronize(blob);
  }

  // Ends a preview by accepting it, with one undo step from the sound before it to the given blob.
  // No step is recorded if the two are equal.
  void keep(const Blob& blob) {
    if (previewing() && blob != pre_preview) undo_step(blob, pre_preview);
    end_preview();
  }

  void revert() {
    if (!previewing()) return;
    const Blob before = pre_preview;
    // Loading comes first: if the host refuses, the exception leaves the preview intact and revert
    // can be tried again. No undo step is recorded.
    load(before, false);
    // Copied before end_preview clears saved_kept.
    const Blob reference = saved_kept;
    end_preview();
    kept = reference;
  }

  // Ends the held notes and any open gesture. It calls the host directly because call() would
  // throw at the first refusal and leave later notes sounding.
  void release() {
    uint32_t first_failure = 0;
    for (uint32_t note = 0; note < 128; ++note) {
      if (held[note] == 0) continue;
      ZS_UIHostCommand command{};
      command.kind = 9;
      command.index = note;
      command.tag = held[note];
      uint64_t result = 0;
      const uint32_t status = host.command(host.context, &command, &result);
      if (status == 0) {
        // Cleared on success alone, so a refused note keeps its serial for another attempt.
        held[note] = 0;
      } else if (first_failure == 0) {
        first_failure = status;
      }
    }
    if (gesture != kNoGesture) {
      const uint32_t open = gesture;
      // Forgotten before the host is told, so a failing end does not leave the controller stuck in
      // a gesture.
      gesture = kNoGesture;
      call(2, open);
    }
    if (first_failure != 0)
      throw Failure{first_failure, "Some audition notes could not be released. Use Stop before closing."};
  }

  void close() {
    // Notes and gesture end before the preview is reverted; if that fails, the exception skips the
    // revert.
    release();
    revert();
    update_flags();
  }

  // Outside a gesture the value is wrapped in its own begin and end, so the host sees kinds 0, 1,
  // 2. Inside an open gesture on the same id it sees kind 1 alone.
  void set_value(uint32_t id, double value) {
    check(static_cast<uint32_t>(zs_v1_validate_parameter(id, value)), "This value is outside the control's range.");
    if (gesture != kNoGesture && gesture != id) throw Failure{ZS_STATUS_BAD_ARGUMENT, kFinishControl};
    const unsigned row = parameter_row(id);
    const Blob before = current;
    const bool wrap = gesture == kNoGesture;
    if (wrap) call(0, id);
    try {
      call(1, id, value);
      // A real change accepts the preview; setting the value already shown does not. The undo step
      // ends at the sound before this edit, as the gesture covers the edit itself.
      if (value != state.patch.values[row]) keep(before);
      if (wrap) call(2, id);
    } catch (...) {
      if (wrap) {
        // Tries to close the gesture opened above. A second failure is swallowed so that the first
        // one reaches the user.
        try {
          call(2, id);
        } catch (...) {
        }
      }
      throw;
    }
    ZS_EditorPatch form = state.patch;
    form.values[row] = value;
    current = encode(current, form);
    state.patch = form;
  }

  // Sends the sixteen steps alone instead of reloading the sound, tagged with the generation they
  // were made for.
  void set_pattern(const ZS_RuntimeStep (&steps)[16]) {
    ZS_EditorPatch form = state.patch;
    std::memcpy(form.steps, steps, sizeof form.steps);
    // Encoded before the host call, so an encoding failure leaves the host untouched.
    const Blob blob = encode(current, form);
    const Blob old = current;
    ZS_RuntimePattern pattern;
    std::memcpy(pattern.steps, form.steps, sizeof pattern.steps);
    const uint64_t serial = call(4, 0, 0.0, &pattern, sizeof pattern, nullptr, state.generation);
    state.pattern_serial = serial;
    state.pattern_base_generation = state.generation;
    // Without a readback nothing would ever report the pattern adopted.
    if (bridge != nullptr && !runtime_inactive) pending_pattern = serial;
    // The preview's step must come before the pattern's own step, so that undo runs back in order.
    keep(old);
    undo_step(blob, old);
    synchronize(blob);
  }

  void load_edited(const ZS_EditorPatch& form) { load(encode(current, form), true); }

  void run(const ZS_UICommand& c);
  uint32_t command(const ZS_UICommand& c);
};

void ZS_UIController::run(const ZS_UICommand& c) {
  switch (c.kind) {
    case 0:
      set_value(c.index, c.value);
      break;
    case 1:
      if (gesture != kNoGesture) throw Failure{ZS_STATUS_BAD_ARGUMENT, kFinishControl};
      if (zs_v1_parameter(c.index) == nullptr) throw Failure{ZS_STATUS_BAD_VALUE, "Unknown sound control."};
      call(0, c.index);
      // Recorded after the host accepts, so a refused begin leaves no gesture open.
      gesture = c.index;
      break;
    case 3: {
      // An index equal to the count appends. With three connections, 0 to 2 replace, 3 adds a
      // fourth and 4 is refused.
      if (c.index >= 16 || c.index > state.patch.route_count)
        throw Failure{ZS_STATUS_BAD_ARGUMENT, "Choose one of the sixteen connections."};
      ZS_EditorPatch form = state.patch;
      form.routes[c.index] = c.route;
      form.route_count = std::max(form.route_count, c.index + 1);
      load_edited(form);
      break;
    }
    case 4: {
      if (c.index >= state.patch.route_count) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Select an existing connection."};
      ZS_EditorPatch form = state.patch;
      // Closes the gap and keeps the order: removing 1 of four moves 2 to 1 and 3 to 2, then
      // clears slot 3.
      for (uint32_t i = c.index; i + 1 < form.route_count; ++i) form.routes[i] = form.routes[i + 1];
      form.routes[form.route_count - 1] = ZS_EditorRoute{};
      --form.route_count;
      load_edited(form);
      break;
    }
    case 5: {
      if (c.index >= 16) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Choose a step from 1 to 16."};
      ZS_RuntimeStep steps[16];
      std::memcpy(steps, state.patch.steps, sizeof steps);
      steps[c.index] = c.step;
      set_pattern(steps);
      break;
    }
    case 6: {
      ZS_EditorPatch form = state.patch;
      uint32_t level = c.index;
      if (zs_ui_variation(&form, 1, &level) != 0) throw Failure{ZS_STATUS_BAD_ARGUMENT, kNoVariationRoom};
      load_edited(form);
      break;
    }
    case 7: {
      if (gesture != kNoGesture) throw Failure{ZS_STATUS_BAD_ARGUMENT, kFinishControl};
      const Blob blob = catalog->load(c.index);
      const Blob old = current;
      load(blob, false);
      // Only the first preview saves the earlier sound. Going from A to B and then C still reverts
      // to A. Saving after the load means a refused load starts no preview.
      if (!previewing()) {
        pre_preview = old;
        saved_kept = kept;
      }
      kept = blob;
      break;
    }
    case 8:
      keep(current);
      break;
    case 9:
      revert();
      break;
    case 10:
    case 11: {
      if (previewing()) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Keep or revert the sound before saving."};
      // Loads the blob the catalog returns, not the one passed in, so the current sound and the
      // reference both match what was saved.
      const Blob blob = catalog->save(current, c.text, c.category, c.kind == 11);
      load(blob, true);
      kept = blob;
      break;
    }
    case 12: {
      if (previewing()) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Keep or revert the sound before importing."};
      const Blob blob = catalog->import(c.text);
      const Blob old = current, reference = kept;
      // An import is shown as a preview, so it is loaded without an undo step; keep() records one
      // later.
      load(blob, false);
      pre_preview = old;
      saved_kept = reference;
      kept = blob;
      break;
    }
    case 13:
      catalog->write(c.text, current);
      break;
    case 14:
      if (previewing()) throw Failure{ZS_STATUS_BAD_ARGUMENT, kKeepOrRevert};
      load(Blob(kept), true);
      break;
    case 15: {
      Blob out(kBlobCapacity);
      size_t length = 0;
      check(static_cast<uint32_t>(
                zs_presets_current_level(current.data(), current.size(), out.data(), out.size(), &length)),
            "The output level could not be updated.");
      out.resize(length);
      // An unchanged result is not loaded, which avoids an empty undo step.
      if (out != current) load(out, true);
      break;
    }
    case 16:
    case 17:
      if (previewing()) throw Failure{ZS_STATUS_BAD_ARGUMENT, kKeepOrRevert};
      call(c.kind == 16 ? 6 : 7);
      // The host picks the sound here, so it must be read back rather than taken from a local
      // blob.
      refresh();
      break;
    case 18:
      if (c.index >= 128) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Invalid note."};
      // A note already held is not started again. Serials start at 1, so 0 stays free to mean not
      // held.
      if (held[c.index] == 0) {
        const uint64_t serial = ++note_serials;
        call(8, c.index, 0.75, nullptr, 0, nullptr, serial);
        held[c.index] = serial;
      }
      break;
    case 21:
      if (c.value != 0.0 && c.value != 1.0) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Bypass must be on or off."};
      // Held notes and any open gesture end before the bypass changes; a failure there stops the
      // command.
      release();
      call(11, 0, c.value);
      break;
    case 23:
    case 24:
      if (zs_v1_parameter(c.index) == nullptr) throw Failure{ZS_STATUS_BAD_VALUE, "Unknown sound control."};
      call(c.kind == 23 ? 13 : 14, c.index);
      break;
    case 26:
      if (c.data == nullptr || c.data_size > kBlobCapacity) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Invalid patch."};
      // The bytes are copied, and the decode inside load() rejects malformed ones.
      load(Blob(c.data, c.data + c.data_size), true);
      break;
    case 27: {
      if (c.data == nullptr || c.data_size != sizeof(ZS_RuntimePattern))
        throw Failure{ZS_STATUS_BAD_ARGUMENT, "Invalid pattern."};
      ZS_RuntimeStep steps[16];
      std::memcpy(steps, c.data, sizeof steps);
      set_pattern(steps);
      break;
    }
    // Both parts are optional: NaN leaves the velocity response alone and 0xFFFFFFFF the
    // variation. They are merged into one form and sent as a single load.
    case 28: {
      ZS_EditorPatch form = state.patch;
      if (!std::isnan(c.value)) {
        if (zs_v1_validate_parameter(1284, c.value) != 0)
          throw Failure{ZS_STATUS_BAD_ARGUMENT, "Velocity response must be between 0 and 1."};
        form.values[parameter_row(1284)] = c.value;
      }
      if (c.index != kCustomVariation) {
        uint32_t level = c.index;
        if (zs_ui_variation(&form, 1, &level) != 0)
          throw Failure{ZS_STATUS_BAD_ARGUMENT, "There is no room for three variation connections."};
      }
      const Blob blob = encode(current, form);
      if (blob != current) load(blob, true);
      break;
    }
    case 29: {
      const Blob blob = catalog->load(c.index);
      // Unlike command 7 this is a committed change: undo is recorded and a running preview is
      // ended.
      load(blob, true);
      kept = blob;
      break;
    }
    default:
      throw Failure{ZS_STATUS_BAD_ARGUMENT, "Unknown editor command."};
  }
}

uint32_t ZS_UIController::command(const ZS_UICommand& c) {
  // These kinds skip the pending check below, so a gesture can end, notes can stop and the editor
  // can close while a change is still on its way.
  switch (c.kind) {
    case 2:
      if (gesture != kNoGesture) {
        const uint32_t open = gesture;
        gesture = kNoGesture;
        call(2, open);
      }
      update_flags();
      return 0;
    case 19:
      if (c.index > 127) throw Failure{ZS_STATUS_BAD_ARGUMENT, "Invalid note."};
      if (held[c.index] != 0) {
        call(9, c.index, 0.0, nullptr, 0, nullptr, held[c.index]);
        // Cleared after the host accepts, so a refused release can be repeated with the same
        // serial.
        held[c.index] = 0;
      }
      return 0;
    case 20:
      call(10);
      std::memset(held, 0, sizeof held);
      set_message("All notes stopped");
      return 0;
    case 22:
      close();
      call(12);
      return 0;
    case 25:
      catalog->scan();
      // A scan can move entries, so the current sound is found again by id.
      state.catalog_index = static_cast<int32_t>(catalog->find(state.info.id));
      set_message(catalog->message().empty() ? std::string("Sound list refreshed") : catalog->message());
      return 0;
    default:
      break;
  }
  // Polling comes first because refresh() can clear a pending sound but not a pending pattern.
  if (pending_pattern != 0 && bridge != nullptr) poll();
  // Starts the edit from the host's latest sound, except in an open gesture, where rereading could
  // replace the values being dragged.
  if (gesture == kNoGesture) refresh();
  if (pending_sound != 0 || pending_pattern != 0)
    throw Failure{ZS_STATUS_BUSY, "Wait for the current sound change to finish."};
  run(c);
  update_flags();
  set_message(previewing() ? kPreviewing : kReady);
  return 0;
}

namespace {

// Keeps exceptions from crossing the C interface. The controller must not be null, as the failure
// text is stored in it.
template <typename F>
uint32_t guarded(ZS_UIController* controller, F&& body) {
  try {
    body();
    return 0;
  } catch (const Failure& failure) {
    controller->set_message(failure.text);
    return failure.status;
  } catch (const std::bad_alloc&) {
    controller->set_message("Not enough memory to change the sound.");
    return ZS_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    controller->set_message("The operation could not complete. Your sound has been kept.");
    return ZS_STATUS_IO_FAILURE;
  }
}

// The tolerance is far below 0.01, the smallest difference between levels for one target.
bool close_enough(double a, double b) { return std::fabs(a - b) <= 1e-12; }

}  // namespace

namespace zendri_synth::ui {

int32_t sequence_step(const ZS_UIController* controller) {
  return controller != nullptr ? controller->sequence_step : -1;
}

uint32_t open_gesture(const ZS_UIController* controller) {
  return controller != nullptr ? controller->gesture : kNoGesture;
}

ZS_Editor* bridge_of(const ZS_UIController* controller) {
  return controller != nullptr ? controller->bridge : nullptr;
}

uint32_t release_all(ZS_UIController* controller) {
  if (controller == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded(controller, [&] {
    controller->release();
    controller->update_flags();
  });
}

uint32_t close_controller(ZS_UIController* controller) {
  if (controller == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded(controller, [&] { controller->close(); });
}

}  // namespace zendri_synth::ui

extern "C" {

uint32_t zs_ui_create(ZS_Editor* bridge, const ZS_UIHost* host, const char* folder, ZS_UIController** out) {
  if (host == nullptr || out == nullptr || host->size != sizeof(ZS_UIHost) || host->version != 2 ||
      host->patch == nullptr || host->command == nullptr)
    return ZS_STATUS_BAD_ARGUMENT;
  auto* controller = new (std::nothrow) ZS_UIController;
  if (controller == nullptr) return ZS_STATUS_OUT_OF_MEMORY;
  // Borrowed and allowed to be null; destroying the controller does not free it.
  controller->bridge = bridge;
  controller->host = *host;
  controller->state.size = sizeof(ZS_UIState);
  const uint32_t status = guarded(controller, [&] {
    // The catalog must exist before refresh(), which looks the sound up in it. The first sound
    // read then becomes the reference.
    controller->catalog = std::make_unique<Catalog>(folder);
    controller->refresh();
    controller->kept = controller->current;
    controller->update_flags();
    controller->set_message(kReady);
  });
  if (status != 0) {
    // The failure text goes with the controller, so the caller gets just the status, and out is
    // left unwritten.
    delete controller;
    return status;
  }
  *out = controller;
  return 0;
}

void zs_ui_destroy(ZS_UIController* controller) {
  if (controller == nullptr) return;
  try {
    // Closing is best effort: a host that refuses must not prevent the delete.
    controller->close();
  } catch (...) {
  }
  delete controller;
}

uint32_t zs_ui_command(ZS_UIController* controller, const ZS_UICommand* command) {
  if (controller == nullptr || command == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded(controller, [&] { controller->command(*command); });
}

uint32_t zs_ui_read(ZS_UIController* controller, ZS_UIState* out) {
  if (controller == nullptr || out == nullptr || out->size != sizeof(ZS_UIState)) return ZS_STATUS_BAD_ARGUMENT;
  // Asks the host for its flags at each read, so they are fresh even without a poll.
  controller->update_flags();
  std::memcpy(out, &controller->state, sizeof(ZS_UIState));
  return 0;
}

uint32_t zs_ui_refresh(ZS_UIController* controller) {
  if (controller == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded(controller, [&] {
    controller->refresh();
    controller->update_flags();
  });
}

uint32_t zs_ui_poll(ZS_UIController* controller) {
  if (controller == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  return guarded(controller, [&] {
    controller->poll();
    controller->update_flags();
  });
}

uint32_t zs_ui_sound_count(ZS_UIController* controller) {
  return controller == nullptr ? 0 : static_cast<uint32_t>(controller->catalog->sounds().size());
}

// The index refers to the present catalog order, so one obtained before a rescan may name a
// different sound.
uint32_t zs_ui_sound(ZS_UIController* controller, uint32_t index, ZS_UISound* out) {
  if (controller == nullptr || out == nullptr || index >= controller->catalog->sounds().size())
    return ZS_STATUS_BAD_ARGUMENT;
  const Sound& sound = controller->catalog->sounds()[index];
  std::memset(out, 0, sizeof *out);
  out->info = sound.info;
  std::memcpy(out->path, sound.path.data(), std::min(sound.path.size(), sizeof out->path - 1));
  return 0;
}

// Mode 1 replaces the round-robin connections with those of the given level, and mode 0 works out
// the level from the connections.
uint32_t zs_ui_variation(ZS_EditorPatch* patch, uint32_t mode, uint32_t* level) {
  if (patch == nullptr || level == nullptr || mode > 1 || patch->route_count > 16) return ZS_STATUS_BAD_ARGUMENT;
  if (mode == 1) {
    if (*level > 3) return ZS_STATUS_BAD_ARGUMENT;
    // Built aside so that a failure leaves the patch untouched. Round-robin connections are
    // dropped even if disabled or aimed elsewhere.
    ZS_EditorRoute routes[16] = {};
    uint32_t count = 0;
    for (uint32_t i = 0; i < patch->route_count; ++i)
      if (patch->routes[i].source != kRoundRobin) routes[count++] = patch->routes[i];
    if (*level >= 1) {
      // Thirteen others plus three make sixteen, the full table; fourteen would not fit.
      if (count > 13) return ZS_STATUS_TOO_MANY;
      for (uint32_t k = 0; k < 3; ++k)
        routes[count++] = {kRoundRobin, kVariationTargets[k], kVariationAmounts[*level - 1][k], 1, 0};
    }
    // Copies all sixteen slots, so the unused ones end up zero.
    std::memcpy(patch->routes, routes, sizeof routes);
    patch->route_count = count;
    return 0;
  }
  const ZS_EditorRoute* mine[16];
  uint32_t found = 0;
  for (uint32_t i = 0; i < patch->route_count; ++i) {
    const ZS_EditorRoute& r = patch->routes[i];
    // A disabled connection or a zero amount has no effect, so it does not count towards the
    // level.
    if (r.source == kRoundRobin && r.enabled != 0 && r.amount != 0.0) mine[found++] = &r;
  }
  if (found == 0) {
    *level = 0;
    return 0;
  }
  *level = kCustomVariation;
  // Anything but three active connections stays custom.
  if (found != 3) return 0;
  for (uint32_t l = 0; l < 3; ++l) {
    bool all = true;
    for (uint32_t k = 0; k < 3 && all; ++k) {
      bool matched = false;
      // Order does not matter: 0.015 on 516, 0.025 on 1026 and 0.015 on 260 still give level 2.
      for (uint32_t t = 0; t < 3; ++t)
        if (mine[k]->destination == kVariationTargets[t] && close_enough(mine[k]->amount, kVariationAmounts[l][t]))
          matched = true;
      all = matched;
    }
    if (all) {
      *level = l + 1;
      return 0;
    }
  }
  return 0;
}

}  // extern "C"
