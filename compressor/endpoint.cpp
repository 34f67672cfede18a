/*
 * Carries an editor's commands to the control model or the runtime and gathers their state into
 * one frame. A command passes the version check, the owner's chance to take edits, the busy check
 * and the path check, in that order, before it is dispatched. Reading collects the sound, status
 * and history in a local frame and hands it over only when complete, so a failed read leaves the
 * caller's frame as it was.
 */
#include "compressor/endpoint.h"

#include <cstring>
#include <string_view>

namespace zendri::compressor::editor {

Command Command::of(std::uint32_t kind) noexcept {
  Command c;
  // Runs after construction so that any padding is cleared as well, since the record is copied as
  // raw bytes. It also wipes the member defaults, so the version is set again below.
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  c.version = 1;
  c.kind = kind;
  return c;
}

Frame Frame::initial() noexcept {
  Frame f;
  std::memset(static_cast<void*>(&f), 0, sizeof f);
  f.version = 1;
  f.sound.values = defaults();
  f.sound.configuration.requested = f.sound.configuration.applied = BusConfiguration{};
  for (HistoryPoint& p : f.history.points) p.rate = 48000;
  return f;
}

int LocalEndpoint::send(const Command& c) {
  if (c.version != 1 || c.edit_count > kMaxEdits) return 1;
  // Must come before the busy check: an owner holding a host state can take the edits while the
  // model has a change pending.
  if (c.kind == Command::kEdit && before_edit && before_edit(std::span<const Edit>(c.edits, c.edit_count)))
    return kPending;
  // While a change is pending only polling and closing the monitor go through. Opening the monitor
  // is refused too.
  if (model_.poll() == kPending && c.kind != Command::kPoll && c.kind != Command::kCloseMonitor) return kBusy;
  std::string_view path;
  // The range test relies on the three file kinds being adjacent. The path must be non-empty and
  // end within its 1024 bytes, and the view made from it points into the command, so it is valid
  // only during this call.
  if (c.kind >= Command::kImportFile && c.kind <= Command::kExportFile) {
    const void* end = std::memchr(c.path, 0, sizeof c.path);
    if (c.path[0] == 0 || end == nullptr) return 1;
    path = std::string_view(c.path, static_cast<const char*>(end) - c.path);
  }
  switch (c.kind) {
    case Command::kPoll: return model_.poll();
    case Command::kEdit: {
      const std::span<const Edit> edits(c.edits, c.edit_count);
      const int r = model_.edit(edits);
      if ((r == 0 || r == kPending) && edit_taken) edit_taken(edits);
      return r;
    }
    case Command::kLookahead: return model_.lookahead(c.lookahead_ms);
    case Command::kLoadPreset: return model_.preset(c.index, false);
    case Command::kPreviewPreset: return model_.preset(c.index, true);
    case Command::kKeepPreview: return model_.keep_preview();
    case Command::kReturnPreview: return model_.return_preview();
    case Command::kSelectSlot: return model_.select_slot(c.index);
    case Command::kCopyToOther: return model_.copy_to_other();
    case Command::kUndo: return model_.undo();
    case Command::kRedo: return model_.redo();
    case Command::kImportFile: return model_.import_file(path);
    case Command::kSaveFile: return model_.save_file(path);
    case Command::kExportFile: return model_.export_file(path);
    case Command::kMonitor: {
      std::uint64_t ticket = 0;
      return runtime_.monitor(c.index, ticket);
    }
    case Command::kCloseMonitor: runtime_.close_monitor(); return 0;
    default: return kUnsupported;
  }
}

bool LocalEndpoint::read(Frame& out) {
  Frame f = Frame::initial();
  f.result = model_.poll();
  if (runtime_.read_snapshot(f.sound) != 0) return false;
  ControlStatus status;
  if (model_.status(status) != 0) return false;
  runtime_.history().read(f.history);
  f.slot = status.slot;
  f.preview = status.preview;
  f.dirty = status.dirty;
  f.pending = status.pending;
  f.can_undo = can_undo_;
  // Copies at most 63 bytes, so the zeroed frame keeps its terminator and a longer name is cut.
  std::memcpy(f.preset, status.preset.data(), std::min<std::size_t>(status.preset.size(), sizeof f.preset - 1));
  out = f;
  return true;
}

}  // namespace zendri::compressor::editor
