/*
 * Appends a block's events one at a time: each is normalised, validated on its own and checked
 * against the last stored frame before it is kept.
 */
#include "synth/runtime/event_buffer.h"

namespace zendri_synth::contract {

uint32_t EventBuffer::push(const ZS_Event& event, uint32_t frames) {
  if (error_ != 0) return error_;
  if (count_ == kCapacity) return fail(ZS_STATUS_TOO_MANY);
  ZS_Event stored = event;
  // A note on at velocity 0 is MIDI's note off.
  if (stored.kind == ZS_EVENT_NOTE_ON && stored.note.velocity == 0.0) stored.kind = ZS_EVENT_NOTE_OFF;
  if (const uint32_t status = zs_v1_validate_events(&stored, 1, frames)) return fail(status);
  // Equal frames pass, so simultaneous events keep their push order.
  if (count_ > 0 && stored.frame < events_[count_ - 1].frame) return fail(ZS_STATUS_REFUSED);
  events_[count_++] = stored;
  return ZS_STATUS_OK;
}

}  // namespace zendri_synth::contract
