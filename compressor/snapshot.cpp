/*
 * Folds processed blocks into level points on the writing thread and rebuilds a recent run of them
 * for readers. A push fills the ring cell first and publishes its serial second, so a reader that
 * sees the serial finds the cell written. Serials keep rising across restarts, while the epoch
 * marks which points belong together.
 */
#include "compressor/snapshot.h"

#include <algorithm>

namespace zendri::compressor {

void MeterHistory::restart() noexcept {
  restart_ = true;
  ++epoch_counter_;
  latest_.store(0, std::memory_order_release);
}

void MeterHistory::push(const MeterSnapshot& m, double rate) noexcept {
  if (m.end_sample <= m.first_sample) return;
  const bool contiguous = last_serial_ != 0 && m.first_sample == current_.end && rate == current_.rate;
  // At a rate of 48000 the limit is 1600 samples: a block starting 1536 samples into the point
  // still joins it, one starting at 2048 opens the next.
  const bool room = static_cast<double>(m.first_sample - current_.first) < rate / 30;
  if (restart_ || !contiguous || !room) {
    // A full point keeps its epoch; a gap in the timeline starts a new one.
    if (!restart_ && !contiguous) ++epoch_counter_;
    current_ = HistoryPoint{};
    current_.serial = ++last_serial_;
    current_.epoch = epoch_counter_;
    current_.first = m.first_sample;
    current_.rate = rate;
    restart_ = false;
  }
  current_.end = m.end_sample;
  current_.input = std::max({current_.input, m.input_peak[0], m.input_peak[1]});
  current_.output = std::max({current_.output, m.output_peak[0], m.output_peak[1]});
  current_.reduction = std::max(current_.reduction, m.maximum_wet_reduction_db);
  points_[current_.serial % kHistoryPoints].write(current_);
  latest_.store(current_.serial, std::memory_order_release);
}

void MeterHistory::read(HistoryFrame& out) const noexcept {
  out.count = 0;
  const std::uint64_t n = latest_.load(std::memory_order_acquire);
  if (n == 0) return;
  HistoryPoint newest;
  if (points_[n % kHistoryPoints].read(newest) != 0 || newest.serial != n) return;
  const std::uint64_t from = n > kHistoryPoints - 1 ? n - (kHistoryPoints - 1) : 1;
  for (std::uint64_t i = std::max<std::uint64_t>(from, 1); i <= n; ++i) {
    HistoryPoint p;
    if (points_[i % kHistoryPoints].read(p) != 0) continue;
    // The cell may already hold the serial 192 higher. Dropping points that end after `newest`
    // keeps the unsigned subtraction below from wrapping.
    if (p.serial != i || p.epoch != newest.epoch || newest.end < p.end) continue;
    if (!(p.rate * 6 > static_cast<double>(newest.end - p.end))) continue;
    out.points[out.count++] = p;
  }
}

}  // namespace zendri::compressor
