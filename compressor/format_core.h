// The compressor as any plug-in format sees it: one object per instance that
// owns the runtime, the control model and the editor endpoint, guards the
// lifecycle, splits long host blocks into pieces the runtime accepts, and
// turns preset loads into texts a user can act on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compressor/endpoint.h"
#include "platform/plugin_io/host_state.h"

namespace zendri::compressor::format {

struct Layout {
  std::uint32_t channels = 2;
  std::uint32_t sidechain_channels = 2;
};

struct HostPreset {
  std::string name;
  std::string path;     // personal presets only
  std::int32_t factory = -1;
};

struct LoadOutcome {
  bool accepted = false;
  double lookahead_ms = 0;
  std::string message;
};

inline constexpr std::uint32_t kMaxHostFrames = 65536;

class Core : private plugin_io::HostStateTarget {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  int prepare(double sample_rate, std::uint32_t frames, Layout layout);
  std::uint32_t latency() const noexcept;
  int activate();
  int start();
  int reset_audio();
  int deactivate();
  void stop() noexcept { started_ = false; }
  // Audio thread.
  int process(const AudioBlock& block, std::span<const Event> events, std::uint32_t constant_mask,
              std::uint32_t sidechain_constant_mask) noexcept;
  int flush(std::span<const Event> events) noexcept;
  // Control side.
  int load(std::span<const std::uint8_t> bytes);
  // Puts an edit into the host state held, if one is; false otherwise.
  bool edit_held(std::span<const Edit> edits);
  // The host's values of the edited parameters waiting behind a held state
  // go: an editor's edit taken is the later word.
  void drop_waiting(std::span<const Edit> edits) noexcept;
  bool save(std::vector<std::uint8_t>& bytes);
  // Applies a host state that could not be applied when it arrived; every
  // control-side entry calls it first, and the hold's own retry thread calls
  // it until the state lands without another call. 0 nothing left, 5 still
  // waiting.
  int settle();

  bool active() const noexcept { return active_.load(std::memory_order_acquire); }
  bool started() const noexcept { return started_; }
  std::uint32_t max_frames() const noexcept { return max_frames_; }
  const float* silence() const noexcept { return silence_.data(); }
  Runtime& runtime() noexcept { return runtime_; }
  ControlModel& model() noexcept { return model_; }
  editor::LocalEndpoint& endpoint() noexcept { return endpoint_; }
  std::uint32_t cached_latency() const noexcept { return latency_.load(std::memory_order_acquire); }

 private:
  Runtime runtime_;
  ControlModel model_;
  editor::LocalEndpoint endpoint_;
  void cancel_waiting();
  Progress progress() override;
  bool make_way() override;
  Sent send(std::span<const std::uint8_t> bytes, int& failure) override;
  plugin_io::HostStateOrder::Mark queued_at() override { return queued_; }
  // A block's or flush's host values, after the checks: the values that
  // waited behind a held host state go first once it is in (`released`:
  // they are to be cleared once the runtime took the events returned);
  // while one is held, the host's values wait behind it (none returned).
  std::span<const Event> behind_host_state(std::span<const Event> events, std::uint32_t& released) noexcept;
  void taken(std::uint32_t released) noexcept { waiting_.fetch_and(~released, std::memory_order_acq_rel); }
  int run(const AudioBlock& block, std::span<const Event> events, std::uint32_t constant_mask,
          std::uint32_t sidechain_constant_mask) noexcept;
  // The waiting values (their bits; 0 for none) when they wait behind the
  // state the host restored last: the later word, and what plays once it is
  // in, so a save holds them.
  std::uint32_t waiting_values(Values& values) const noexcept;
  std::atomic<bool> active_{false};
  bool started_ = false;
  std::uint32_t max_frames_ = kMaxBlockFrames;
  std::uint32_t channels_ = 2;
  std::uint32_t sidechain_channels_ = 2;
  std::atomic<std::uint32_t> latency_{0};
  std::array<float, kMaxBlockFrames> silence_{};
  std::array<Event, kMaxEvents> chunk_events_{};
  std::array<std::array<float, kMaxBlockFrames>, 4> constants_{};
  // The host's values given after a host state still held: the last of each
  // parameter (a bit each in `waiting_`), written by the audio side and
  // read by a save, which holds them as the later word. `waiting_under_`:
  // the host states accepted when they were given; a newer state drops them.
  // An editor edit of a parameter is newer than its waiting value, which
  // then goes.
  plugin_io::AutomationBehindHostState automation_;
  std::array<std::atomic<double>, parameter_count> waiting_values_{};
  std::atomic<std::uint32_t> waiting_{0};
  std::atomic<std::uint64_t> waiting_under_{0};
  std::array<Event, kMaxEvents> given_{};
  // The restore last sent as queued: epoch 1 and its ticket (the hold's lock).
  plugin_io::HostStateOrder::Mark queued_;
  // Last: its retry thread stops before the parts it calls into go. Its lock
  // is taken before the model's mutex, never after it.
  plugin_io::HostStateHold host_state_{*this};
};

std::vector<HostPreset> host_presets();
LoadOutcome load_factory(Core& core, std::uint32_t index);
LoadOutcome load_factory(Core& core, std::string_view id);
LoadOutcome load_file(Core& core, std::string_view path);
// A preset's ZCMP bytes, read from a file by a side that may open files.
LoadOutcome load_preset_bytes(Core& core, std::span<const std::uint8_t> bytes);
std::string file_refusal(int result);

}  // namespace zendri::compressor::format
