// Feeds arbitrary event arrays and transport segments to the block checks and
// the event buffer, and aborts when the two disagree: every array the event
// check accepts must go through the buffer push by push, unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "synth/runtime/event_buffer.h"
#include "synth/runtime/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t frames = 0;
  std::memcpy(&frames, data, 4);
  frames %= 8200;
  const uint8_t mode = data[4];
  const double rates[4] = {44100.0, 48000.0, 96000.0, 22050.0};
  const double rate = rates[data[5] & 3];
  data += 8;
  size -= 8;

  // Low bit of the mode: the first half of the rest is events, else segments.
  const size_t split = (mode & 1) ? size : size / 2;
  const uint32_t event_count = static_cast<uint32_t>(split / sizeof(ZS_Event));
  auto events = std::make_unique<ZS_Event[]>(event_count + 1);
  if (event_count) std::memcpy(events.get(), data, event_count * sizeof(ZS_Event));
  if (mode & 2) {
    // Well-formed headers, so the checks reach the bodies.
    for (uint32_t i = 0; i < event_count; ++i) {
      events[i].size = sizeof(ZS_Event);
      events[i].reserved = 0;
      events[i].kind %= 13;
      if (frames) events[i].frame %= frames;
      if (i && events[i].frame < events[i - 1].frame) events[i].frame = events[i - 1].frame;
    }
  }
  const uint32_t segment_count = static_cast<uint32_t>((size - split) / sizeof(ZS_TransportSegment));
  auto segments = std::make_unique<ZS_TransportSegment[]>(segment_count + 1);
  if (segment_count)
    std::memcpy(segments.get(), data + split, segment_count * sizeof(ZS_TransportSegment));

  const uint32_t status = zs_v1_validate_events(events.get(), event_count, frames);
  (void)zs_v1_validate_transport(segments.get(), segment_count, frames, rate);

  auto buffer = std::make_unique<zendri_synth::contract::EventBuffer>();
  uint32_t pushed = 0;
  for (uint32_t i = 0; i < event_count && i < 1100; ++i)
    if (buffer->push(events[i], frames) == 0) ++pushed;
  if (status == 0 && event_count <= 1024) {
    if (pushed != event_count || buffer->count() != event_count || buffer->error() != 0) std::abort();
    if (event_count && std::memcmp(buffer->events(), events.get(), event_count * sizeof(ZS_Event)) != 0)
      std::abort();
  }
  if (buffer->error() != 0 && buffer->count() != 0) std::abort();
  return 0;
}
