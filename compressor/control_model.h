// The control side's owner of the sound as the user edits it: slots A and B,
// preset preview with Keep and Return, files, host restores and undo. Every
// change is a transaction: the wanted state becomes current only when the
// runtime's receipt says the audio thread applied it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "compressor/runtime.h"

namespace zendri::compressor {

struct HistoryDelegate;

struct ControlStatus {
  Receipt receipt;
  std::uint32_t slot = 0;
  bool preview = false;
  bool dirty = false;
  bool pending = false;
  std::string preset;
};

class ControlModel {
 public:
  struct Slot {
    SoundState sound;
    SoundState baseline;
    std::string preset = "zendri.init";
  };
  struct State {
    Slot slots[2];
    std::uint32_t slot = 0;
    bool preview = false;
    Slot before_preview;
  };
  enum class History : std::uint32_t { none = 0, record = 1, undo = 2, redo = 3 };
  struct Transition {
    State target;
    State previous;
    History history = History::none;
    std::uint64_t ticket = 0;
  };

  struct Delegate {
    void* context = nullptr;
    void (*record)(void* context, const Slot& before, const Slot& after, std::uint64_t ticket) = nullptr;
    int (*step)(void* context, bool redo) = nullptr;
  };

  ControlModel(Runtime& runtime, bool host_history, Delegate delegate);
  ControlModel(const ControlModel&) = delete;
  ControlModel& operator=(const ControlModel&) = delete;

  int edit(std::span<const Edit> edits);
  int lookahead(double ms);
  int preset(std::uint32_t index, bool preview);
  int keep_preview();
  int return_preview();
  int select_slot(std::uint32_t slot);
  int copy_to_other();
  int undo();
  int redo();
  // `ticket`, when given, names the transaction of a restore left pending.
  int restore(const SoundState& sound, bool force, std::uint64_t* ticket = nullptr);
  int import_file(std::string_view path);
  // The file-less halves of import and save, for a side that may not touch
  // files: loads a preset's sound, or records that `saved` went to a file.
  int import_sound(const SoundState& sound);
  int mark_saved(const SoundState& saved);
  int save_file(std::string_view path);
  int export_file(std::string_view path);
  int poll();
  int status(ControlStatus& out);

  static bool equal(const SoundState& a, const SoundState& b);

  // Read-only views for tests and diagnostics (take no lock: callers on the
  // control thread only).
  const State& state() const noexcept { return state_; }
  std::size_t undo_depth() const noexcept { return undo_.size(); }
  std::size_t redo_depth() const noexcept { return redo_.size(); }

  static std::size_t estimate(const State& s) noexcept;

 private:
  int poll_locked();
  int refresh();
  int send(State target, History step, const State* previous, std::span<const Edit> edits, bool force);
  int history(bool redo);
  int import_locked(SoundState sound);
  void trim_history();

  Runtime& runtime_;
  std::mutex mutex_;
  State state_;
  std::optional<Transition> transition_;
  std::deque<State> undo_;
  std::deque<State> redo_;
  std::uint64_t generation_ = 0;
  Receipt receipt_;
  bool host_history_;
  Delegate delegate_;
};

// The outside history keeper's functions, under the name callers know.
struct HistoryDelegate : ControlModel::Delegate {};

inline constexpr std::size_t kMaxHistoryStates = 32;
inline constexpr std::size_t kMaxHistoryBytes = 2097152;

}  // namespace zendri::compressor
