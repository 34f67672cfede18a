/*
 * Keeps one record per sender, group and channel in a fixed array whose first count_ entries are
 * in use. An event is checked, finds or creates its record, stores the one value it carries and
 * then recomputes the bend in semitones, so bend position and range may arrive in either order. A
 * pointer from find holds until a removal, which may move another record into its place.
 */
#include "synth/runtime/channel_performance.h"

#include "synth/runtime/scope.h"

namespace zendri_synth::dsp {

namespace {

bool matches(const ChannelPerformance::Channel& c, uint64_t source_key, uint32_t group, uint32_t channel) {
  return scope_contains(source_key, group, channel, c.source_key, c.group, c.channel);
}

// Largest value of a controller, 0 for one outside the rules.
uint64_t controller_maximum(const ZS_EventController& c) {
  if (c.source_key == 0 || (c.resolution != 1 && c.resolution != 2) || c.group > 15 || c.channel > 15 ||
      c.controller > 2)
    return 0;
  // Only controller 0 uses the number, up to 127; for bend (1) and pressure (2) it must be 0.
  if (c.controller == 0 ? c.number > 127 : c.number != 0) return 0;
  if (c.resolution == 2) return 4294967295u;
  return c.controller == 1 ? 16383u : 127u;
}

}  // namespace

const ChannelPerformance::Channel* ChannelPerformance::find(uint64_t source_key, uint32_t group,
                                                            uint32_t channel) const {
  for (uint32_t p = 0; p < count_; ++p) {
    const Channel& c = channels_[p];
    if (c.source_key == source_key && c.group == group && c.channel == channel) return &c;
  }
  return nullptr;
}

uint32_t ChannelPerformance::event(const ZS_Event& e) {
  const bool range = e.kind == ZS_EVENT_BEND_RANGE;
  if (!range && e.kind != ZS_EVENT_CONTROLLER) return kRefused;
  uint64_t maximum = 0;
  // A refused controller must leave the table as it was, so it is checked
  // before a record is created for its channel.
  if (!range) {
    maximum = controller_maximum(e.controller);
    if (maximum == 0 || e.controller.value > maximum) return kRefused;
  }
  const uint64_t key = range ? e.bend_range.source_key : e.controller.source_key;
  const uint32_t group = range ? e.bend_range.group : e.controller.group;
  const uint32_t number = range ? e.bend_range.channel : e.controller.channel;
  Channel* c = const_cast<Channel*>(find(key, group, number));
  if (c == nullptr) {
    if (count_ == kChannels) return kFull;
    c = &channels_[count_++];
    *c = Channel{};
    c->source_key = key;
    c->group = group;
    c->channel = number;
  }
  if (range) {
    c->bend_range = e.bend_range.semitones;
  } else {
    const ZS_EventController& m = e.controller;
    const double v = m.value;
    if (m.controller == 1) {
      const double center = m.resolution == 1 ? 8192.0 : 2147483648.0;
      // The two halves are scaled apart because the centre is not the midpoint: at resolution 1,
      // 16383 gives 8191 / 8191 = 1 and 0 gives -8192 / 8192 = -1.
      c->bend_position = v >= center ? (v - center) / (static_cast<double>(maximum) - center) : (v - center) / center;
    } else {
      // For controller 0, an accepted number other than 1, 74 and 11 still creates the record but
      // sets no value in it.
      const double r = v / static_cast<double>(maximum);
      if (m.controller == 2) c->pressure = r;
      else if (m.number == 1) c->mod_wheel = r;
      else if (m.number == 74) c->timbre = r;
      else if (m.number == 11) c->expression = r;
    }
  }
  c->bend = c->bend_range * c->bend_position;
  return ZS_STATUS_OK;
}

void ChannelPerformance::reset(uint64_t source_key, uint32_t group, uint32_t channel, bool remove) {
  if (remove) {
    if (source_key == 0) {
      count_ = 0;
      return;
    }
    // Walking backwards means that the last record, moved into the gap, has already been tested.
    for (uint32_t p = count_; p-- > 0;)
      if (matches(channels_[p], source_key, group, channel)) channels_[p] = channels_[--count_];
    return;
  }
  for (uint32_t p = 0; p < count_; ++p) {
    Channel& c = channels_[p];
    if (!matches(c, source_key, group, channel)) continue;
    // The key and the bend range outlive the return to defaults; bend itself becomes 0 with its
    // position.
    const double range = c.bend_range;
    const uint64_t key = c.source_key;
    const uint32_t g = c.group, ch = c.channel;
    c = Channel{};
    c.source_key = key;
    c.group = g;
    c.channel = ch;
    c.bend_range = range;
  }
}

}  // namespace zendri_synth::dsp
