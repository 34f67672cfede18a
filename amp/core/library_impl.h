// The capture library's internal state, shared by its scan (library.cpp)
// and its queries and edits (library_query.cpp).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "amp/core/library.h"

namespace zendri::amp {

struct LibrarySnapshot {
  std::vector<LibraryEntry> entries;
  std::uint64_t metadata_bytes = 0;
  bool truncated = false;

  // False when the snapshot is full (entry count or charge); it is then
  // marked truncated.
  bool add(LibraryEntry entry);
  void clear();
};

struct Library::Impl {
  mutable std::mutex mutex;
  LibraryConfig config;
  LibraryConfig scan_config;
  LibrarySnapshot published;
  LibrarySnapshot working;
  std::atomic<std::uint64_t> requests{0};
  std::uint64_t worker_request = 0;
  std::uint64_t revisions = 0;
  LibraryProgress progress;
  std::uint64_t root_index = 0;
  std::uint64_t factory_index = 0;
  std::uint64_t visited = 0;
  std::optional<std::filesystem::recursive_directory_iterator> walker;
  std::filesystem::path current_root;
  std::string message;
  bool roots_done = false;

  // Locators (location and path) of the working snapshot, and the digests
  // the published snapshot recorded per locator: the scan's lookups.
  std::unordered_set<std::string> working_locators;
  std::unordered_map<std::string, Digest> published_digests;

  void append(LibraryEntry entry);
  int finish();
  void step();
  // Under the mutex: makes every generation handed out before stale.
  void advance_generation();
  // Under the mutex: throws when the request counter cannot rise further.
  void check_requests() const;
};

namespace library_detail {

// A key naming where an entry was found (location and path).
std::string locator(const LibraryEntry& entry);

}  // namespace library_detail
}  // namespace zendri::amp
