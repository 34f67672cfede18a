// The flat C interface over zendri::sfz::Synth. No exception crosses it.
#include "sfz/sfz.h"

#include <initializer_list>
#include <new>

#include "sfz/diag.h"
#include "sfz/shared_cache.h"
#include "sfz/synth.h"

// The complete type behind the C header's opaque handle. The sampler is held by value, so creating
// or deleting the handle creates or destroys the sampler with it.
struct sfizz_synth_t {
    zendri::sfz::Synth synth;
};

// Gives C++ code the sampler inside a handle, and null for a null handle. The pointer owns nothing
// and takes no reference, so it is good only while the handle lives.
zendri::sfz::Synth* zendri::sfz::synth_of(sfizz_synth_t* handle) { return handle ? &handle->synth : nullptr; }

namespace {
// Runs f on the sampler, or does nothing when the handle is null. The result of f is dropped, so
// calls that return a value test the handle themselves.
template <typename F>
void guarded(sfizz_synth_t* s, F&& f) {
    if (s) f(s->synth);
}
}  // namespace

extern "C" {

// A failed allocation or a throwing constructor comes back as null, which the other calls here
// accept as a handle.
sfizz_synth_t* sfizz_create_synth(void) {
    try {
        return new sfizz_synth_t{};
    } catch (...) {
        return nullptr;
    }
}

// Relaxed order is enough because the caller must already hold a reference, so the count cannot
// reach zero meanwhile.
void sfizz_add_ref(sfizz_synth_t* s) {
    if (s) s->synth.refs.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the decrement, so 1 marks the last owner: with two references
// the first call sees 2 and keeps the sampler, the second sees 1 and deletes it. The
// acquire-release order makes what other owners did before their release visible to the thread
// that deletes.
void sfizz_free(sfizz_synth_t* s) {
    if (s && s->synth.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// A null handle or path is refused silently. A standard exception from the loader is reported with
// its reason, then with the fixed "Loading failed" line, and becomes false.
bool sfizz_load_file(sfizz_synth_t* s, const char* path) {
    if (!s || !path) return false;
    try {
        return s->synth.load_file(path);
    } catch (const std::exception& e) {
        zendri::sfz::diag(std::string("error while loading: ") + e.what());
        zendri::sfz::diag("Loading failed");
        return false;
    }
}

void sfizz_set_samples_per_block(sfizz_synth_t* s, int n) {
    guarded(s, [&](auto& y) { y.set_samples_per_block(n); });
}
void sfizz_set_sample_rate(sfizz_synth_t* s, float rate) {
    guarded(s, [&](auto& y) { y.set_sample_rate(rate); });
}
// Written out instead of using guarded, because an exception has to be reported here; the caller
// gets no result that shows the failure.
void sfizz_set_preload_size(sfizz_synth_t* s, unsigned int frames) {
    if (!s) return;
    try {
        s->synth.set_preload_size(frames);
    } catch (const std::exception& e) {
        zendri::sfz::diag(std::string("cannot change the preload size: ") + e.what());
    }
}
void sfizz_send_note_on(sfizz_synth_t* s, int delay, int note, int velocity) {
    guarded(s, [&](auto& y) { y.note_on(delay, note, velocity); });
}
void sfizz_send_note_off(sfizz_synth_t* s, int delay, int note, int velocity) {
    guarded(s, [&](auto& y) { y.note_off(delay, note, velocity); });
}
void sfizz_send_cc(sfizz_synth_t* s, int delay, int cc, int value) {
    guarded(s, [&](auto& y) { y.cc(delay, cc, value); });
}
void sfizz_send_program_change(sfizz_synth_t* s, int delay, int program) {
    guarded(s, [&](auto& y) { y.program_change(delay, program); });
}
void sfizz_send_pitch_wheel(sfizz_synth_t* s, int delay, int pitch) {
    guarded(s, [&](auto& y) { y.pitch_wheel(delay, pitch); });
}
void sfizz_send_channel_aftertouch(sfizz_synth_t* s, int delay, int value) {
    guarded(s, [&](auto& y) { y.channel_aftertouch(delay, value); });
}
void sfizz_send_poly_aftertouch(sfizz_synth_t* s, int delay, int note, int value) {
    guarded(s, [&](auto& y) { y.poly_aftertouch(delay, note, value); });
}
int sfizz_get_num_active_voices(sfizz_synth_t* s) { return s ? s->synth.active_voices() : 0; }

uint64_t sfizz_get_voices_started(sfizz_synth_t* s) { return s ? s->synth.voices_started() : 0; }
void sfizz_render_block(sfizz_synth_t* s, float** channels, int num_channels, int num_frames) {
    guarded(s, [&](auto& y) { y.render(channels, num_channels, num_frames); });
}
void sfizz_all_sound_off(sfizz_synth_t* s) {
    guarded(s, [&](auto& y) { y.all_sound_off(); });
}

void sfizz_send_note_on_with_id(sfizz_synth_t* s, int delay, int note, int velocity, int id) {
    guarded(s, [&](auto& y) { y.note_on_with_id(delay, note, velocity, id); });
}

// The handle is tested first, so a null handle reports false, just like a note that is not
// sounding.
bool sfizz_send_note_off_with_id(sfizz_synth_t* s, int delay, int note, int velocity, int id) {
    return s && s->synth.note_off_with_id(delay, note, velocity, id);
}

bool sfizz_has_identified_notes(sfizz_synth_t* s) { return s && s->synth.has_identified_notes(); }

// A null handle counts as quiescent, so a caller that skips rendering on true skips it for a
// missing sampler too.
bool sfizz_is_quiescent(sfizz_synth_t* s) { return !s || s->synth.is_quiescent(); }

void sfizz_skip_block(sfizz_synth_t* s, int frames) {
    guarded(s, [&](auto& y) { y.skip_block(frames); });
}

void sfizz_reset_round_robin(sfizz_synth_t* s) {
    guarded(s, [](auto& y) { y.reset_round_robin(); });
}

void sfizz_wait_for_background_loading(sfizz_synth_t* s) {
    guarded(s, [](auto& y) { y.wait_for_background_loading(); });
}

void sfizz_set_ram_loading(sfizz_synth_t* s, bool enabled) {
    guarded(s, [&](auto& y) { y.set_ram_loading(enabled); });
}

void sfizz_set_bank_residency(sfizz_synth_t* s, bool enabled) {
    guarded(s, [&](auto& y) { y.set_bank_residency(enabled); });
}

uint64_t sfizz_get_unread_samples(sfizz_synth_t* s) { return s ? s->synth.pool().unread_samples() : 0; }

// A null handle yields an empty string, not a null pointer, so callers can print the result
// without testing the handle.
const char* sfizz_get_last_unread_sample(sfizz_synth_t* s) { return s ? s->synth.pool().last_unread_sample() : ""; }

// The numbers are taken as one local copy before any output is written, so if stats throws, the
// caller's variables keep their old values. The first call may also create the registry and
// thereby fix its mode.
void sfizz_get_shared_preload_stats(int* mode, uint64_t* hits, uint64_t* misses, uint64_t* unkeyed,
                                    uint64_t* overflows, uint64_t* entries, uint64_t* live_entries,
                                    uint64_t* live_bytes, uint64_t* shared_bytes, uint64_t* duplicate_bytes) {
    try {
        const auto s = zendri::sfz::SharedPreloadRegistry::instance().stats();
        if (mode) *mode = s.mode;
        const std::pair<uint64_t*, uint64_t> out[] = {
            {hits, s.hits},       {misses, s.misses},     {unkeyed, s.unkeyed},           {overflows, s.overflows},
            {entries, s.entries}, {live_entries, s.live_entries}, {live_bytes, s.live_bytes},
            {shared_bytes, s.shared_bytes}, {duplicate_bytes, s.duplicate_bytes}};
        // Any subset of the outputs may be requested; mode is handled apart because it is an int
        // and does not fit the table's pointer type.
        for (auto [p, v] : out)
            if (p) *p = v;
    } catch (...) {
    }
}

// Works like the preload statistics. Here entries and bytes cover only idle buffers kept for
// reuse, not those being played.
void sfizz_get_stream_buffer_cache_stats(int* mode, uint64_t* hits, uint64_t* misses, uint64_t* releases,
                                         uint64_t* evictions, uint64_t* duplicate_drops, uint64_t* unkeyed,
                                         uint64_t* oversize, uint64_t* entries, uint64_t* bytes,
                                         uint64_t* high_water_bytes, uint64_t* capacity_bytes) {
    try {
        const auto s = zendri::sfz::StreamBufferCache::instance().stats();
        if (mode) *mode = s.mode;
        const std::pair<uint64_t*, uint64_t> out[] = {
            {hits, s.hits},         {misses, s.misses},     {releases, s.releases},
            {evictions, s.evictions}, {duplicate_drops, s.duplicate_drops}, {unkeyed, s.unkeyed},
            {oversize, s.oversize}, {entries, s.entries},   {bytes, s.bytes},
            {high_water_bytes, s.high_water_bytes}, {capacity_bytes, s.capacity_bytes}};
        for (auto [p, v] : out)
            if (p) *p = v;
    } catch (...) {
    }
}

}  // extern "C"
