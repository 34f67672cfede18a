/*
 * Bridges the synth UI's C-style host record to the C++ Processor. The record's free functions
 * recover the Editor from the context pointer; attach() hands the record to a new UI controller
 * and builds the view on that controller. Commands then arrive in Editor::command(), which works
 * on the Processor and informs the plug-in format through callbacks that may be null. Sound edits
 * are kept as pairs of encoded patches, before and after, and undo and redo move these pairs
 * between two deques.
 */
#include "adapters/synth/editor.h"

#include <algorithm>
#include <cstring>

namespace zendri_synth::formats {
namespace {

constexpr const char* kDefaultText = "The host could not apply this change. Your previous sound is retained.";

// These numbers are compared with the kind field of incoming commands, so they must stay in step
// with whoever fills it in.
enum Kind : uint32_t {
  kGestureBegin = 0, kGestureValue = 1, kGestureEnd = 2, kLoad = 3, kPattern = 4, kRemember = 5, kUndo = 6,
  kRedo = 7, kAuditionOn = 8, kAuditionOff = 9, kPanic = 10, kBypass = 11, kClose = 12, kMapA = 13, kMapB = 14,
};

Editor* self(void* context) { return static_cast<Editor*>(context); }

uint32_t host_patch(void* context, uint8_t* buffer, uint64_t capacity, uint64_t* size, uint64_t* generation) {
  // A null buffer is accepted with capacity 0, which lets a caller ask for the size alone.
  if (size == nullptr || generation == nullptr || (buffer == nullptr && capacity > 0)) return ZS_STATUS_BAD_ARGUMENT;
  try {
    Processor& p = self(context)->processor;
    p.service();
    const std::vector<uint8_t> blob = p.patch();
    *size = blob.size();
    // The size is already written here, so the caller can allocate that much and call again; the
    // generation is left untouched.
    if (blob.size() > capacity) return ZS_STATUS_TOO_MANY;
    std::memcpy(buffer, blob.data(), blob.size());
    *generation = p.accepted_generation.load(std::memory_order_acquire);
    return ZS_STATUS_OK;
  } catch (...) {
    // Any exception ends up as this one status, because none may leave through the C-style
    // function pointer.
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t host_command(void* context, const ZS_UIHostCommand* command, uint64_t* out) {
  if (command == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  try {
    return self(context)->command(*command, *out);
  } catch (...) {
    return ZS_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t host_flags(void* context) { return self(context)->flags(); }

void host_message(void* context, char* buffer, uint64_t capacity) {
  if (buffer == nullptr || capacity == 0) return;
  const std::string& text = self(context)->message;
  // One byte is kept for the terminator: a capacity of 8 yields at most 7 characters.
  const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// The record stores this object's address and is itself passed on by address, so the Editor must
// stay in place while a controller exists.
Editor::Editor(Processor& p, const EditorCallbacks& c) : processor(p), callbacks(c) {
  host.size = sizeof host;
  host.version = 2;
  host.context = this;
  host.patch = host_patch;
  host.command = host_command;
  host.flags = host_flags;
  host.message = host_message;
}

Editor::~Editor() { remove(); }

bool Editor::attach(void* parent) {
  // A second attach is refused until remove() has run, and both the runtime and its bridge must
  // already exist.
  if (view != nullptr || ui != nullptr || processor.runtime == nullptr || processor.bridge == nullptr) return false;
  const std::string folder = user_sounds_directory();
  if (zs_ui_create(processor.bridge, &host, folder.c_str(), &ui) != 0) {
    ui = nullptr;
    return false;
  }
  if (zs_view_create(ui, parent, 0, &view, 1.0) != 0) {
    view = nullptr;
    // Without a view the controller is taken down too, so a failed attach leaves both pointers
    // null and can be repeated.
    zs_ui_destroy(ui);
    ui = nullptr;
    return false;
  }
  return true;
}

void Editor::show(bool visible) {
  if (view != nullptr) zs_view_show(view, visible ? 1 : 0);
}

void Editor::resize(uint32_t width, uint32_t height) {
  if (view != nullptr) zs_view_resize(view, width, height);
}

void Editor::refresh() {
  if (ui != nullptr) zs_ui_refresh(ui);
  if (view != nullptr) zs_view_wake(view);
}

void* Editor::native() const { return view != nullptr ? zs_view_native(view) : nullptr; }

// Destroys the view before the controller it was created on. Nulling both pointers makes repeated
// calls harmless, and the undo history is kept for the next attach.
void Editor::remove() {
  if (view != nullptr) zs_view_destroy(view);
  view = nullptr;
  if (ui != nullptr) zs_ui_destroy(ui);
  ui = nullptr;
}

uint32_t Editor::flags() const {
  uint32_t bits = 0;
  if (!undo.empty()) bits |= ZS_UI_UNDO_AVAILABLE;
  if (!redo.empty()) bits |= ZS_UI_REDO_AVAILABLE;
  if (processor.value(kBypassId) != 0.0) bits |= ZS_UI_BYPASSED;
  return bits;
}

void Editor::notify() const {
  if (callbacks.notify != nullptr) callbacks.notify(callbacks.context);
}

void Editor::changed() const {
  if (callbacks.changed != nullptr) callbacks.changed(callbacks.context);
}

void Editor::gesture(uint32_t phase, uint32_t id, double value) const {
  if (callbacks.gesture != nullptr) callbacks.gesture(callbacks.context, phase, id, value);
}

// Records one undo step. Equal blobs add nothing, a 65th step pushes out the oldest, and redo is
// emptied because its steps no longer follow from the current sound.
void Editor::remember(Blob b, Blob a) {
  if (b == a) return;
  undo.emplace_back(std::move(b), std::move(a));
  if (undo.size() > kHistory) undo.pop_front();
  redo.clear();
  changed();
}

bool Editor::load(const Blob& blob) { return processor.load_patch(blob, nullptr, nullptr); }

uint32_t Editor::command(const ZS_UIHostCommand& c, uint64_t& out) {
  out = 0;
  // Set before anything can fail, so a failure that supplies no text of its own still leaves a
  // fitting message.
  message = kDefaultText;
  // These kinds report parameter changes to the host, so admission is asked before any state
  // changes. Bypass is asked under its own parameter id, not the command's index; without an admit
  // callback everything passes.
  if (c.kind == kGestureBegin || c.kind == kGestureValue || c.kind == kGestureEnd || c.kind == kBypass) {
    const uint32_t id = c.kind == kBypass ? kBypassId : c.index;
    if (callbacks.admit != nullptr && !callbacks.admit(callbacks.context, c.kind, id)) {
      message = "The host's automation queue is full. Let the host process pending edits, then try again.";
      notify();
      return ZS_STATUS_BUSY;
    }
  }
  switch (c.kind) {
    case kGestureBegin:
      // Kept until the gesture ends, so the whole movement becomes one undo step however many
      // values arrive between.
      before = processor.patch();
      gesture(0, c.index, 0.0);
      return ZS_STATUS_OK;
    case kGestureValue:
      // A refused value returns before the host hears of it.
      if (!processor.control_parameter(c.index, c.value, &out)) return ZS_STATUS_BAD_VALUE;
      gesture(1, c.index, c.value);
      notify();
      return ZS_STATUS_OK;
    case kGestureEnd:
      gesture(2, c.index, 0.0);
      // An end without a begin finds no snapshot and records nothing.
      if (!before.empty()) remember(std::move(before), processor.patch());
      before.clear();
      return ZS_STATUS_OK;
    case kLoad: {
      const std::span<const uint8_t> blob(c.data, c.data == nullptr ? 0 : c.data_size);
      // Loading leaves the history alone; kRemember delivers the before and after blobs for it
      // separately.
      if (!processor.load_patch(blob, &out, nullptr)) return ZS_STATUS_BUSY;
      changed();
      notify();
      return ZS_STATUS_OK;
    }
    case kPattern: {
      // The size must match exactly, and the bytes are then copied into a local struct, so the
      // caller's data needs no particular alignment.
      if (c.data_size != sizeof(ZS_RuntimePattern) || c.data == nullptr) return ZS_STATUS_BAD_ARGUMENT;
      ZS_RuntimePattern pattern;
      std::memcpy(&pattern, c.data, sizeof pattern);
      if (!processor.pattern(pattern, c.tag, &out)) return ZS_STATUS_BUSY;
      changed();
      notify();
      return ZS_STATUS_OK;
    }
    case kRemember:
      // A null pointer gives an empty blob, whatever size is stated beside it.
      remember(Blob(c.previous, c.previous + (c.previous == nullptr ? 0 : c.previous_size)),
               Blob(c.data, c.data + (c.data == nullptr ? 0 : c.data_size)));
      return ZS_STATUS_OK;
    case kUndo:
    case kRedo: {
      // Undo loads the first half of a pair and redo the second. For an edit from -6 to -12, undo
      // restores -6 and redo brings back -12.
      auto& from = c.kind == kUndo ? undo : redo;
      auto& to = c.kind == kUndo ? redo : undo;
      if (from.empty()) return ZS_STATUS_OK;
      // The pair moves only after the load succeeded, so a busy processor leaves both deques as
      // they were and the request can be repeated.
      if (!load(c.kind == kUndo ? from.back().first : from.back().second)) return ZS_STATUS_BUSY;
      to.push_back(std::move(from.back()));
      from.pop_back();
      changed();
      notify();
      return ZS_STATUS_OK;
    }
    case kAuditionOn:
    case kAuditionOff: {
      if (!processor.active) {
        message = "Start the host audio engine to audition this sound.";
        notify();
        // Releasing a note while the engine is stopped counts as done; only starting one is an
        // error.
        return c.kind == kAuditionOn ? ZS_STATUS_WRONG_STATE : ZS_STATUS_OK;
      }
      ZS_Event e;
      std::memset(&e, 0, sizeof e);
      e.size = sizeof e;
      e.kind = c.kind == kAuditionOn ? ZS_EVENT_NOTE_ON : ZS_EVENT_NOTE_OFF;
      e.note.address.source_key = kEditorSource;
      // On and off build the address from the same fields, so a release has to repeat the tag and
      // note of its start.
      e.note.address.note_serial = c.tag;
      e.note.address.note = c.index;
      e.note.velocity = c.kind == kAuditionOn ? 0.75 : 0.0;
      const uint32_t status = zs_editor_send(processor.bridge, &e, 1, &out);
      notify();
      return status;
    }
    case kPanic:
      zs_editor_panic(processor.bridge);
      notify();
      return ZS_STATUS_OK;
    case kBypass:
      gesture(0, kBypassId, 0.0);
      if (!processor.control_parameter(kBypassId, c.value, nullptr)) return ZS_STATUS_BAD_VALUE;
      gesture(1, kBypassId, c.value);
      gesture(2, kBypassId, 0.0);
      notify();
      return ZS_STATUS_OK;
    case kClose:
      // Nothing of this editor is touched once the host was asked: it may
      // have destroyed it.
      if (callbacks.close != nullptr && callbacks.close(callbacks.close_context != nullptr ? callbacks.close_context
                                                                                           : callbacks.context))
        return ZS_STATUS_OK;
      message = "Close this editor using the host window's close button.";
      return ZS_STATUS_BAD_EXTENSION;
    case kMapA:
    case kMapB:
      if (callbacks.map_parameter != nullptr && callbacks.map_parameter(callbacks.context, c.index))
        return ZS_STATUS_OK;
      // Reached both when no mapping callback is set and when the callback declines.
      message = "Use the host's automation or MIDI mapping for this parameter.";
      return ZS_STATUS_BAD_EXTENSION;
    default:
      return ZS_STATUS_BAD_ARGUMENT;
  }
}

}  // namespace zendri_synth::formats
