/* Flat C interface of the SFZ sampler library: one opaque handle per sampler
   instance. All calls on one handle come from the thread that renders it;
   only the reference count may be touched from other threads. */
#ifndef ZENDRI_SFZ_SFZ_H
#define ZENDRI_SFZ_SFZ_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sfizz_synth_t sfizz_synth_t;

/* A new sampler with a reference count of 1. */
sfizz_synth_t* sfizz_create_synth(void);
/* Takes one more reference. */
void sfizz_add_ref(sfizz_synth_t* synth);
/* Drops one reference; the sampler is destroyed when none is left. */
void sfizz_free(sfizz_synth_t* synth);

/* Clears the sampler (waiting for its background loads) and loads an SFZ
   file. False, with "[sfizz] Loading failed" on standard error, when the file
   yields no playable region. */
bool sfizz_load_file(sfizz_synth_t* synth, const char* path);

/* Largest render call handled in one piece (1..8192; larger render calls are
   split internally). */
void sfizz_set_samples_per_block(sfizz_synth_t* synth, int samples_per_block);
void sfizz_set_sample_rate(sfizz_synth_t* synth, float sample_rate);
/* Frames of every sample held in memory ahead of streaming. */
void sfizz_set_preload_size(sfizz_synth_t* synth, unsigned int preload_frames);

/* Events; delay is the frame offset inside the next render call. A note-off
   without id ends only the voices of notes started without id; controllers
   120 and 123 also forget every identified note. */
void sfizz_send_note_on(sfizz_synth_t* synth, int delay, int note_number, int velocity);
void sfizz_send_note_off(sfizz_synth_t* synth, int delay, int note_number, int velocity);
void sfizz_send_cc(sfizz_synth_t* synth, int delay, int cc_number, int cc_value);
void sfizz_send_program_change(sfizz_synth_t* synth, int delay, int program);
/* pitch: -8192..8191 */
void sfizz_send_pitch_wheel(sfizz_synth_t* synth, int delay, int pitch);
void sfizz_send_channel_aftertouch(sfizz_synth_t* synth, int delay, int aftertouch);
void sfizz_send_poly_aftertouch(sfizz_synth_t* synth, int delay, int note_number, int aftertouch);

int sfizz_get_num_active_voices(sfizz_synth_t* synth);
/* Voices started since the synth was created, including those that have
   already ended. */
uint64_t sfizz_get_voices_started(sfizz_synth_t* synth);

/* Renders num_frames into up to 32 non-interleaved channels (stereo in 0 and
   1; further channels are silent; a single channel gets the mono sum). */
void sfizz_render_block(sfizz_synth_t* synth, float** channels, int num_channels, int num_frames);

/* Silences every voice at once and forgets every identified note. */
void sfizz_all_sound_off(sfizz_synth_t* synth);

/* Note identity: a note started with a note id (>= 0) is ended by that id.
   At most 1024 identified notes sound at once; further ones are dropped. */
void sfizz_send_note_on_with_id(sfizz_synth_t* synth, int delay, int note_number, int velocity, int note_id);
/* False when note_number > 127, note_id < 0 or no such note sounds. */
bool sfizz_send_note_off_with_id(sfizz_synth_t* synth, int delay, int note_number, int velocity, int note_id);
bool sfizz_has_identified_notes(sfizz_synth_t* synth);
/* True when rendering would only produce silence and change nothing: no
   voice sounds and no event waits. */
bool sfizz_is_quiescent(sfizz_synth_t* synth);
/* The housekeeping of a render call of num_frames, without rendering:
   garbage collection on its period and the MIDI clock; voices are left
   alone. Nothing for num_frames < 1. */
void sfizz_skip_block(sfizz_synth_t* synth, int num_frames);
void sfizz_reset_round_robin(sfizz_synth_t* synth);
void sfizz_wait_for_background_loading(sfizz_synth_t* synth);
/* RAM loading holds every sample whole instead of its first frames;
   loading an instrument switches it off. */
void sfizz_set_ram_loading(sfizz_synth_t* synth, bool enabled);
/* Bank residency (offline renders): a sample becomes whole in memory when a
   voice first plays it; off puts the first-frames data back. Kept across
   instrument loads. */
void sfizz_set_bank_residency(sfizz_synth_t* synth, bool enabled);
/* Samples that could not be read whole where a render needs them whole
   (bank residency, RAM loading): the file was cut short since the instrument
   was loaded, and its voices play only the frames held before. Counted from
   the sampler's creation; the name (relative to the instrument) is the last
   one's, empty when none. */
uint64_t sfizz_get_unread_samples(sfizz_synth_t* synth);
const char* sfizz_get_last_unread_sample(sfizz_synth_t* synth);

/* Statistics of the process-wide sample caches; null pointers are skipped. */
void sfizz_get_shared_preload_stats(int* mode, uint64_t* hits, uint64_t* misses, uint64_t* unkeyed,
                                    uint64_t* overflows, uint64_t* entries, uint64_t* live_entries,
                                    uint64_t* live_bytes, uint64_t* shared_bytes, uint64_t* duplicate_bytes);
void sfizz_get_stream_buffer_cache_stats(int* mode, uint64_t* hits, uint64_t* misses, uint64_t* releases,
                                         uint64_t* evictions, uint64_t* duplicate_drops, uint64_t* unkeyed,
                                         uint64_t* oversize, uint64_t* entries, uint64_t* bytes,
                                         uint64_t* high_water_bytes, uint64_t* capacity_bytes);

#ifdef __cplusplus
}
#endif

#endif
