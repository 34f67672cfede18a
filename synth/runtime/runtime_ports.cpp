// The runtime's small tables: MIDI stream rebinding, the control table, and
// note ports that translate host notes and MIDI packets outside the
// runtime's blocks for wrappers that do their own event handling.
#include <new>

#include "synth/runtime/runtime.h"

using namespace zendri_synth;

// Translates notes for a wrapper that handles events itself, and holds the stream and control
// entries that act on an active runtime. A port pairs two adapters, the first under the raw key
// and the second under the semantic key, and both write to one buffer that is cleared for each
// translated event or packet. The wrapper calls begin before a block, feeds events or packets,
// renders, then calls finish so the adapters follow the playing core. The port only borrows the
// runtime, so it must be destroyed first.
struct ZS_NotePort {
  ZS_Runtime* runtime = nullptr;
  uint64_t raw_key = 0;
  uint64_t semantic_key = 0;
  uint64_t last_generation = 0;
  MidiAdapter adapters[2];
  contract::EventBuffer buffer;
};

namespace {

// Shared by both adapters of a port: 100 notes in one and 12 in the other already reach it.
constexpr uint32_t kPortNoteLimit = 112;

// ---- stream table

uint32_t bind(ZS_Runtime* r, uint32_t index, const ZS_MidiStream* binding) {
  if (r == nullptr || binding == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  if (index >= r->config.streams || binding->source_key == 0 || binding->group > 15 ||
      (binding->protocol != 1 && binding->protocol != 2))
    return ZS_STATUS_BAD_ARGUMENT;
  ZS_MidiStream& current = r->config.stream_bindings[index];
  // An unchanged binding succeeds even while notes are held, because it returns before the rebind
  // that would report busy.
  if (current.source_key == binding->source_key && current.group == binding->group &&
      current.protocol == binding->protocol)
    return ZS_STATUS_OK;
  // Key and group together identify a stream, whatever its protocol; two streams with the same
  // pair would make an event's owner ambiguous.
  for (uint32_t i = 0; i < r->config.streams; ++i)
    if (i != index && r->config.stream_bindings[i].source_key == binding->source_key &&
        r->config.stream_bindings[i].group == binding->group)
      return ZS_STATUS_BAD_ARGUMENT;
  // The configuration is written only after the adapter has accepted, so the two agree when the
  // stream is busy.
  if (!r->adapters[index].rebind(binding->source_key, binding->group, binding->protocol)) return ZS_STATUS_BUSY;
  current = *binding;
  return ZS_STATUS_OK;
}

uint32_t stream_idle(ZS_Runtime* r, uint32_t index, uint32_t* out) {
  if (r == nullptr || out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  if (index >= r->config.streams) return ZS_STATUS_BAD_ARGUMENT;
  *out = r->adapters[index].idle() ? 1 : 0;
  return ZS_STATUS_OK;
}

// ---- control table

// Audio thread, between blocks: the source is silenced at once, so that the
// readback taken right after the call no longer shows its voices.
uint32_t panic_source(ZS_Runtime* r, uint64_t key) {
  if (r == nullptr || key == 0) return ZS_STATUS_BAD_ARGUMENT;
  if (!r->active) return ZS_STATUS_WRONG_STATE;
  r->player.panic_source(key);
  // Several streams may share a source key in different groups, so the search goes on after a
  // match.
  for (uint32_t i = 0; i < r->config.streams; ++i)
    if (r->adapters[i].source_key() == key) r->adapters[i].release_notes();
  return ZS_STATUS_OK;
}

uint64_t accepted_generation(ZS_Runtime* r) {
  // Zero stands for no runtime or an inactive one.
  return r != nullptr && r->active ? r->player.accepted_generation() : 0;
}

// ---- note ports

uint32_t port_create(ZS_Runtime* r, uint64_t raw_key, uint64_t semantic_key, ZS_NotePort** out) {
  if (out == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  // Ports exist only on a runtime without streams of its own, and the two keys must differ to keep
  // the adapters' notes apart.
  if (r == nullptr || !r->active || raw_key == semantic_key || raw_key == 0 || semantic_key == 0 ||
      r->config.streams != 0)
    return ZS_STATUS_BAD_ARGUMENT;
  ZS_NotePort* port = new (std::nothrow) ZS_NotePort;
  if (port == nullptr) return ZS_STATUS_OUT_OF_MEMORY;
  port->runtime = r;
  port->raw_key = raw_key;
  port->semantic_key = semantic_key;
  if (!port->adapters[0].prepare(raw_key, 0, 1, r->device.expression) ||
      !port->adapters[1].prepare(semantic_key, 0, 2, r->device.expression)) {
    delete port;
    return ZS_STATUS_OUT_OF_MEMORY;
  }
  // Starting from the playing generation keeps the first begin from dropping notes unless the
  // sound has changed since.
  port->last_generation = r->player.playing_generation();
  *out = port;
  return ZS_STATUS_OK;
}

void port_destroy(ZS_NotePort* port) { delete port; }

uint32_t port_begin(ZS_NotePort* port) {
  if (port == nullptr || !port->runtime->active) return ZS_STATUS_WRONG_STATE;
  const uint64_t g = port->runtime->begin_block();
  // Notes held under the previous generation are forgotten here, since begin_block may have
  // adopted another sound.
  if (g != port->last_generation) {
    port->adapters[0].release_notes();
    port->adapters[1].release_notes();
    port->last_generation = g;
  }
  port->buffer.clear();
  return ZS_STATUS_OK;
}

void port_transport(ZS_NotePort* port, uint32_t flags) {
  if (port == nullptr) return;
  for (MidiAdapter& a : port->adapters) {
    // A jump wins when both flags are set: notes are forgotten rather than merely stopped.
    if (flags & ZS_TRANSPORT_JUMP) a.release_notes();
    else if (flags & ZS_TRANSPORT_STOPPED) a.stop();
  }
}

void port_reset(ZS_NotePort* port) {
  if (port == nullptr) return;
  port->adapters[0].reset();
  port->adapters[1].reset();
  port->buffer.clear();
}

uint32_t adapter_failure(uint32_t result) { return result == kMidiFull ? ZS_STATUS_TOO_MANY : ZS_STATUS_REFUSED; }

// Makes room for a new note when the two adapters together hold 112.
uint32_t make_room(ZS_NotePort& port, uint32_t frame, uint32_t frames) {
  const uint32_t held0 = port.adapters[0].held_notes(), held1 = port.adapters[1].held_notes();
  if (held0 + held1 < kPortNoteLimit) return 0;
  // On a tie the first adapter gives up its note. With 50 and 62 held, the second does.
  MidiAdapter& fullest = held1 > held0 ? port.adapters[1] : port.adapters[0];
  const uint32_t r = fullest.choke_oldest_held(frame, frames, port.buffer);
  return r == 0 ? 0 : adapter_failure(r);
}

uint32_t port_output(ZS_NotePort& port, const ZS_Event** out, uint32_t* count) {
  *out = port.buffer.events();
  *count = port.buffer.count();
  return port.buffer.error();
}

uint32_t port_event(ZS_NotePort* port, const ZS_Event* e, uint32_t frames, const ZS_Event** out, uint32_t* count) {
  if (port == nullptr || e == nullptr || out == nullptr || count == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  // Cleared before room is made, because a choke event goes into the same buffer and must precede
  // the new note.
  port->buffer.clear();
  const bool start = e->kind == ZS_EVENT_NOTE_ON || e->kind == ZS_EVENT_NOTE_ON_ZERO;
  if (start)
    if (const uint32_t s = make_room(*port, e->frame, frames)) return s;
  const ZS_NoteAddress& a = e->note.address;
  // The largest serial value marks a note without a serial of its own and selects the raw
  // translation.
  const bool raw = a.note_serial == UINT64_MAX;
  // Read before translation, since a note-off may end the hold that this asks about.
  const bool held_before = port->adapters[0].contains_host_note(a.note_serial, a.channel, a.note);
  MidiAdapter& first = port->adapters[0];
  uint32_t r = raw ? first.raw_semantic(*e, frames, port->buffer) : first.semantic(*e, frames, port->buffer);
  // An event that starts nothing and matches no note in the first adapter is offered to the second
  // as well, so a release can reach a note begun by a packet there.
  if (r <= 1 && !start && !held_before) {
    // The copy carries the second adapter's key; the caller's event stays as it was.
    ZS_Event copy = *e;
    copy.note.address.source_key = port->semantic_key;
    MidiAdapter& second = port->adapters[1];
    const uint32_t r2 =
        raw ? second.raw_semantic(copy, frames, port->buffer) : second.semantic(copy, frames, port->buffer);
    if (r2 > 1) r = r2;
  }
  if (r > 1) return adapter_failure(r);
  return port_output(*port, out, count);
}

uint32_t port_packet(ZS_NotePort* port, const ZS_MidiPacket* p, uint32_t frames, const ZS_Event** out,
                     uint32_t* count) {
  if (port == nullptr || p == nullptr || out == nullptr || count == nullptr || p->adapter >= 2)
    return ZS_STATUS_BAD_ARGUMENT;
  port->buffer.clear();
  MidiMessage m{};
  MidiStatus decoded;
  // A MIDI 1.0 message has no group field, so the first adapter's group is supplied; a UMP carries
  // its own.
  if (p->protocol == 2) decoded = decode_ump(p->data.words, p->length, m);
  else if (p->protocol == 1) decoded = decode_midi1(p->data.bytes, p->length, port->adapters[0].group(), m);
  else return ZS_STATUS_REFUSED;
  if (p->protocol == 1 && p->adapter == 1) return ZS_STATUS_REFUSED;
  // Only an accepted note-on needs room; other messages must not choke a held note.
  if (decoded == kMidiAccepted && m.kind == kMidiNoteOn)
    if (const uint32_t s = make_room(*port, p->frame, frames)) return s;
  const uint32_t r = port->adapters[p->adapter].accept(decoded, m, p->frame, frames, port->buffer);
  if (r > 1) return adapter_failure(r);
  return port_output(*port, out, count);
}

void port_finish(ZS_NotePort* port) {
  if (port == nullptr) return;
  // Run after rendering, so that adapters can drop notes whose voices have ended in the core.
  for (MidiAdapter& a : port->adapters) a.synchronize(port->runtime->player.playing_core());
}

bool port_contains(ZS_NotePort* port, uint64_t host_note, uint32_t channel, uint32_t note) {
  return port != nullptr && port->adapters[0].contains_host_note(host_note, channel, note);
}

const ZS_RuntimeStreamApi kStreamApi = {sizeof(ZS_RuntimeStreamApi), 1, bind, stream_idle};
const ZS_RuntimeControlApi kControlApi = {sizeof(ZS_RuntimeControlApi), 2, panic_source, accepted_generation};
const ZS_RuntimePortApi kPortApi = {sizeof(ZS_RuntimePortApi), 1, port_create, port_destroy, port_begin,
                                    port_transport, port_reset, port_event, port_packet, port_finish,
                                    port_contains};

}  // namespace

extern "C" {

ZS_EXPORT const ZS_RuntimeStreamApi* zs_runtime_get_stream_api(uint32_t version) {
  return version == 1 ? &kStreamApi : nullptr;
}
ZS_EXPORT const ZS_RuntimeControlApi* zs_runtime_get_control_api(uint32_t version) {
  return version == 1 || version == 2 ? &kControlApi : nullptr;
}
ZS_EXPORT const ZS_RuntimePortApi* zs_runtime_get_port_api(uint32_t version) {
  return version == 1 ? &kPortApi : nullptr;
}

}  // extern "C"
