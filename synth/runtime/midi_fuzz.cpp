// Feeds arbitrary byte messages and packets to the MIDI decoders and to two
// adapters (MIDI 1.0 with MPE zones, MIDI 2.0) and aborts when an adapter
// answers success with a block the event check refuses, or reports a
// failure without marking its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "synth/runtime/core.h"
#include "synth/runtime/midi_adapter.h"

using namespace zendri_synth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto adapters = [] {
    auto a = std::make_unique<MidiAdapter[]>(2);
    state::ExpressionPreferences mpe;
    mpe.mode = 2;
    mpe.lower_members = 7;
    mpe.upper_members = 5;
    a[0].prepare(1, 0, 1, mpe);
    a[1].prepare(2, 3, 2, state::ExpressionPreferences{});
    return a;
  }();
  static const auto buffer = std::make_unique<contract::EventBuffer>();
  static const Core empty;
  for (int i = 0; i < 2; ++i) adapters[i].reset();
  buffer->clear();
  uint32_t frame = 0;
  const uint32_t frames = 4096;
  while (size >= 2) {
    const uint8_t head = data[0];
    const uint32_t length = 1 + (head & 3);
    ++data;
    --size;
    const size_t need = (head & 4) ? length * 4 : length;
    if (size < need) break;
    frame += (head >> 3) & 3;
    MidiMessage m;
    uint32_t r;
    if (head & 4) {
      uint32_t words[4];
      std::memcpy(words, data, need);
      decode_ump(words, length, m);
      r = adapters[1].ump(words, length, frame % frames, frames, *buffer);
    } else {
      decode_midi1(data, length, 0, m);
      r = adapters[0].midi1(data, length, frame % frames, frames, *buffer);
    }
    data += need;
    size -= need;
    if (r > 1 && r != kMidiUnprepared && buffer->error() == 0) std::abort();
    if (buffer->error() == 0 && zs_v1_validate_events(buffer->events(), buffer->count(), frames) != 0) std::abort();
    if (buffer->error() != 0 || (head & 0x80)) {
      buffer->clear();
      for (int i = 0; i < 2; ++i) {
        adapters[i].synchronize(empty);
        if (r > 1) adapters[i].reset();
      }
      frame = 0;
    }
  }
  return 0;
}
