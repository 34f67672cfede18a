// The amp's capture library: the user's folders of amp captures (".nam") and
// cabinet impulse responses (".wav") plus the installed factory content,
// scanned incrementally (one unit of work per worker_poll) into sorted,
// generation-stamped snapshots; and the read side over the published
// snapshot: filtered pages, stepping, gain groups, and the edits that turn
// an entry into a slot's new device state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "amp/core/amp_runtime.h"
#include "amp/core/library_config.h"
#include "amp/core/state.h"

namespace zendri::amp {

struct LibraryProgress {
  std::uint64_t requested = 0;
  std::uint64_t generation = 0;
  std::uint64_t visited = 0;
  std::uint64_t entries = 0;
  std::uint64_t metadata_bytes = 0;
  bool scanning = false;
  bool truncated = false;
  std::string error;
};

struct LibraryFilter {
  std::optional<LibraryKind> kind;
  std::optional<std::uint32_t> status;
  std::optional<bool> factory;
  bool favorites = false;
  std::string search;
  std::string amp;
};

struct LibraryPage {
  std::uint64_t generation = 0;
  std::uint64_t total = 0;
  std::uint64_t next = 0;
  std::uint64_t metadata_bytes = 0;
  bool stale = false;
  bool truncated = false;
  std::vector<LibraryEntry> entries;
};

struct GainControl {
  std::string id;
  std::string name;
  std::string error;
  std::vector<double> values;
  std::optional<double> applied;
  bool available = false;
};

struct LibraryEdit {
  StateDocument before;
  StateDocument after;
  std::string description;

  std::uint64_t request(AmpRuntime& runtime, std::uint32_t slot, const AssetRoots& roots) const;
  std::uint64_t undo(AmpRuntime& runtime, std::uint32_t slot, const AssetRoots& roots) const;
};

class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::uint64_t configure(const LibraryConfig& config);
  std::uint64_t refresh();
  void cancel();
  LibraryProgress progress() const;
  LibraryConfig configuration() const;
  // 0 nothing to do, 1 one step done, 2 scan published, 3 request abandoned.
  int worker_poll();
  bool favorite(std::string_view identity, bool enabled);

  LibraryPage query(const LibraryFilter& filter, std::uint64_t offset, std::uint64_t limit,
                    std::uint64_t generation) const;
  std::optional<LibraryEntry> step(const LibraryFilter& filter, std::string_view current, int direction,
                                   std::uint64_t generation) const;
  GainControl gain_control(std::string_view group, const Digest& applied) const;
  LibraryEdit select(std::string_view identity, std::uint64_t generation, const StateDocument& document) const;
  LibraryEdit gain(std::string_view group, double value, std::uint64_t generation,
                   const StateDocument& document) const;
  LibraryEdit load_file(const std::filesystem::path& path, LibraryKind kind, const StateDocument& document) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

namespace library_detail {

inline constexpr std::size_t kMaxSnapshotEntries = 8192;
inline constexpr std::uint64_t kMaxSnapshotCharge = 6291456;
inline constexpr std::uint64_t kMaxVisited = 131072;
inline constexpr int kMaxWalkDepth = 32;

// Never throws: every problem is recorded in the entry's status and error.
LibraryEntry inspect(const std::filesystem::path& path, LibraryKind kind, const std::string& root,
                     const LibraryEntry* factory);
// The published entry order: names with ASCII letters folded, then identity,
// location and path.
bool ordered(const LibraryEntry& a, const LibraryEntry& b);

}  // namespace library_detail
}  // namespace zendri::amp
