// The fixed list of one block's events that every translation (block merge,
// MIDI adapters, note ports) writes into. A push that would break the event
// rules empties the list and leaves a sticky status, so a translation that
// went wrong yields one status and no partial block. Audio thread only; no
// allocation, no lock.
#pragma once

#include <cstdint>

#include "synth/runtime/records.h"

namespace zendri_synth::contract {

class EventBuffer {
 public:
  static constexpr uint32_t kCapacity = ZS_MAX_EVENTS;

  // Appends one event of a block of `frames` frames; a status code. After a
  // failure every push returns the first failure until clear().
  uint32_t push(const ZS_Event& event, uint32_t frames);
  // Empties the list and leaves `status` as its sticky failure.
  void mark_failed(uint32_t status) { fail(status); }
  void clear() {
    count_ = 0;
    error_ = 0;
  }

  const ZS_Event* events() const { return events_; }
  uint32_t count() const { return count_; }
  uint32_t error() const { return error_; }

 private:
  uint32_t fail(uint32_t status) {
    count_ = 0;
    error_ = status;
    return status;
  }

  ZS_Event events_[kCapacity];
  uint32_t count_ = 0;
  uint32_t error_ = 0;
};

}  // namespace zendri_synth::contract
