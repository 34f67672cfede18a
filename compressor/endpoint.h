// How an editor reaches the compressor: fixed-layout commands in, complete
// frames of the visible state out. In the plug-in both records travel as raw
// bytes between the controller and the processor of one instance, which share
// one machine and one build (little-endian, natural alignment).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "compressor/control_model.h"

namespace zendri::compressor::editor {

// The records are copied as they lie in memory; that is their fixed
// little-endian form only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

struct Command {
  enum : std::uint32_t {
    kPoll = 0, kEdit = 1, kLookahead = 2, kLoadPreset = 3, kPreviewPreset = 4, kKeepPreview = 5,
    kReturnPreview = 6, kSelectSlot = 7, kCopyToOther = 8, kUndo = 9, kRedo = 10, kImportFile = 11,
    kSaveFile = 12, kExportFile = 13, kMonitor = 14, kCloseMonitor = 15,
  };
  std::uint32_t version = 1;
  std::uint32_t kind = kPoll;
  std::uint32_t index = 0;
  std::uint32_t edit_count = 0;
  double lookahead_ms = 0;
  Edit edits[kMaxEdits]{};
  char path[1024]{};

  // Version 1 of `kind`, every other byte zero.
  static Command of(std::uint32_t kind) noexcept;
};
static_assert(sizeof(Command) == 1368 && offsetof(Command, lookahead_ms) == 16 && offsetof(Command, edits) == 24 &&
              offsetof(Command, path) == 344);

// Kinds that cannot change the sound.
inline bool changes_sound(std::uint32_t kind) noexcept { return !(kind == Command::kPoll || (kind >= 12 && kind <= 15)); }

struct Frame {
  std::uint32_t version = 1;
  std::int32_t result = 0;
  RuntimeSnapshot sound;
  HistoryFrame history;
  std::uint32_t slot = 0;
  bool preview = false;
  bool dirty = false;
  bool pending = false;
  bool can_undo = false;
  char preset[64]{};

  // Version 1, the catalogue defaults, both configurations at 48000 Hz,
  // 2 channels and 4096 frames, history points at rate 48000, all else zero.
  static Frame initial() noexcept;
};
static_assert(sizeof(Frame) == 12808);
static_assert(offsetof(Frame, sound) == 8 && offsetof(Frame, history) == 440 && offsetof(Frame, slot) == 12736 &&
              offsetof(Frame, preview) == 12740 && offsetof(Frame, can_undo) == 12743 && offsetof(Frame, preset) == 12744);

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int send(const Command& command) = 0;
  virtual bool read(Frame& frame) = 0;
};

class LocalEndpoint final : public Endpoint {
 public:
  LocalEndpoint(Runtime& runtime, ControlModel& model, bool can_undo)
      : runtime_(runtime), model_(model), can_undo_(can_undo) {}
  int send(const Command& command) override;
  bool read(Frame& frame) override;
  // Called with an editor's edits before they go to the model: the owner
  // puts them into a host state it holds, so the later edit is not lost to
  // the earlier state, and answers whether it did. Edits that went into a
  // held state land with it (the answer is "pending"), also while that state
  // is on its way and the model would answer "busy". Not called under the
  // model's lock.
  std::function<bool(std::span<const Edit>)> before_edit;
  // Called with an editor's edits the model took (applied or queued), after
  // it took them; never for refused ones.
  std::function<void(std::span<const Edit>)> edit_taken;

 private:
  Runtime& runtime_;
  ControlModel& model_;
  bool can_undo_;
};

}  // namespace zendri::compressor::editor
