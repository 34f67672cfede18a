// The preset session's state and internal operations, shared by its
// history side (preset_session.cpp) and its file side
// (preset_session_files.cpp).
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "amp/core/preset_session.h"

namespace zendri::amp {

// A point the session can return to. The document alone is not enough, since its relative asset
// paths need the roots, and `sound` is the baseline to compare with there.
struct SessionSnapshot {
  StateDocument document;
  AssetRoots roots;
  Digest sound{};
};

struct SessionEdit {
  SessionSnapshot before;
  SessionSnapshot after;
  // In bytes; callers pass 0 and remember fills it in.
  std::uint64_t cost = 0;
};

// The one request in flight. `before` may still change while it waits, when control receipts
// arrive.
struct SessionPending {
  std::uint64_t generation = 0;
  SessionSnapshot before;
  SessionSnapshot after;
  PresetSession::Action action = PresetSession::Action::open;
};

struct PresetSession::Impl {
  Impl(AmpRuntime& r, std::uint32_t s) : runtime(r), slot(s) {}

  AmpRuntime& runtime;
  std::uint32_t slot;
  AssetRoots roots;
  // Digests of the last saved or opened document and of the reference sound; status compares
  // against them for dirty and modified.
  Digest document_baseline{};
  Digest sound_baseline{};
  // Newest applied generation already reconciled; a different one without a matching request means
  // an outside change.
  std::uint64_t seen_generation = 0;
  std::uint64_t recorded_sequence = 0;
  std::optional<SessionPending> pending;
  std::optional<SessionSnapshot> preview;
  // The newest step is at the back in both lists; the budget drops from the front of undo.
  std::deque<SessionEdit> undo;
  std::deque<SessionEdit> redo;
  std::string message;

  StateDocument read() const;
  SessionSnapshot current() const;
  std::uint64_t request(SessionSnapshot next, Action action, RestorePolicy policy);
  void sync(const EventEffects* effects = nullptr, const AppliedParameters* applied = nullptr);
  void remember(SessionEdit edit);
  bool matches(const StateDocument& document) const;
  void require_idle() const;
  std::uint64_t travel(bool backward);
  std::uint64_t edit(const StateDocument& document, const AssetRoots& roots, std::string_view description);
};

namespace session_detail {

[[noreturn]] void fail(const char* text);
bool editable(const StateDocument& document);
void require_editable(const StateDocument& document);

}  // namespace session_detail
}  // namespace zendri::amp
