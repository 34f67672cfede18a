// The flat C interface over zendri::sfz::Synth. No exception crosses it.
#include "sfz/sfz.h"

#include <new>

#include "sfz/diag.h"
#include "sfz/synth.h"

struct sfizz_synth_t {
    zendri::sfz::Synth synth;
    // Notes started with a note id, unordered; removal moves the last entry in.
    struct IdentifiedNote {
        int note_id;
        int note;
    };
    static constexpr int kMaxIdentified = 1024;
    IdentifiedNote identified[kMaxIdentified];
    int identified_count = 0;
    bool ram_loading = false;
    bool bank_residency = false;
};

zendri::sfz::Synth* zendri::sfz::synth_of(sfizz_synth_t* handle) { return handle ? &handle->synth : nullptr; }

namespace {
template <typename F>
void guarded(sfizz_synth_t* s, F&& f) {
    if (s) f(s->synth);
}
}  // namespace

extern "C" {

sfizz_synth_t* sfizz_create_synth(void) {
    try {
        return new sfizz_synth_t{};
    } catch (...) {
        return nullptr;
    }
}

void sfizz_add_ref(sfizz_synth_t* s) {
    if (s) s->synth.refs.fetch_add(1, std::memory_order_relaxed);
}

void sfizz_free(sfizz_synth_t* s) {
    if (s && s->synth.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

bool sfizz_load_file(sfizz_synth_t* s, const char* path) {
    if (!s || !path) return false;
    try {
        s->identified_count = 0;
        s->ram_loading = false;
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
    if (s && (cc == 120 || cc == 123)) s->identified_count = 0;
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
void sfizz_render_block(sfizz_synth_t* s, float** channels, int num_channels, int num_frames) {
    guarded(s, [&](auto& y) { y.render(channels, num_channels, num_frames); });
}
void sfizz_all_sound_off(sfizz_synth_t* s) {
    if (s) s->identified_count = 0;
    guarded(s, [&](auto& y) { y.all_sound_off(); });
}

// Note identity is kept beside the voices: a key is released once no
// identified note holds it any more.
void sfizz_send_note_on_with_id(sfizz_synth_t* s, int delay, int note, int velocity, int id) {
    if (!s || note < 0 || note > 127) return;
    if (id >= 0) {
        if (s->identified_count >= sfizz_synth_t::kMaxIdentified) return;
        s->identified[s->identified_count++] = {id, note};
    }
    s->synth.note_on(delay, note, velocity);
}

bool sfizz_send_note_off_with_id(sfizz_synth_t* s, int delay, int note, int velocity, int id) {
    if (!s || note < 0 || note > 127 || id < 0) return false;
    int found = -1;
    for (int i = 0; i < s->identified_count; ++i)
        if (s->identified[i].note_id == id && s->identified[i].note == note) {
            found = i;
            break;
        }
    if (found < 0) return false;
    s->identified[found] = s->identified[--s->identified_count];
    for (int i = 0; i < s->identified_count; ++i)
        if (s->identified[i].note == note) return true;  // the key stays held
    s->synth.note_off(delay, note, velocity);
    return true;
}

bool sfizz_has_identified_notes(sfizz_synth_t* s) { return s && s->identified_count > 0; }

bool sfizz_is_quiescent(sfizz_synth_t* s) { return !s || s->synth.active_voices() == 0; }

void sfizz_skip_block(sfizz_synth_t* s, int frames) {
    if (!s || frames < 1) return;
}

void sfizz_reset_round_robin(sfizz_synth_t* s) {
    guarded(s, [](auto& y) { y.reset_round_robin(); });
}

void sfizz_wait_for_background_loading(sfizz_synth_t* s) {
    guarded(s, [](auto& y) { y.pool().wait_for_background_loading(); });
}

void sfizz_set_ram_loading(sfizz_synth_t* s, bool enabled) {
    if (s) s->ram_loading = enabled;
}

void sfizz_set_bank_residency(sfizz_synth_t* s, bool enabled) {
    if (s) s->bank_residency = enabled;
}

}  // extern "C"
