/*
 * Carries one audio block from the device to its finished output. The PortAudio callback reaches
 * the engine through a link it merely tries, then device_callback checks the graph lock, takes
 * over pending hand-offs, opens the live objects and has process_audio run commands, events, the
 * graph and the transport. Afterwards the mix is mapped to the device channels, the live player
 * joins, and a last guard covers the sum. A locked block skips the graph and acknowledges the lock
 * instead. render_device_block follows the same path on a stopped stream, so tests exercise the
 * real sequence.
 */
#include <portaudio.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/graph/mix_kernels.h"
#include "engine/hosting/plugin_node.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "engine/media/input_node.h"
#include "engine/midi/midi_input.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// PortAudio's four underflow and overflow bits, input and output. Its priming bit lies above them,
// so priming blocks are not counted as xruns.
constexpr std::uint64_t kXrunMask = 0xF;
constexpr std::uint64_t kInputXrunMask = 0x3;  // input underflow, input overflow
// Flush-to-zero and denormals-are-zero: denormal arithmetic in a decaying tail
// can cost a hundred times a normal operation.
constexpr unsigned kFlushDenormals = 0x8040;

// A null buffer or an empty count is skipped, so callers need not test for a missing output first.
void zero(float* data, std::size_t samples) {
    if (data && samples) std::memset(data, 0, samples * sizeof(float));
}

}  // namespace

// The link is only tried, never waited for: while the engine cuts it (or
// after, the stream given up) the block is silence.
int AudioEngine::pa_callback(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* time_info, unsigned long status_flags, void* user) {
    auto* link = static_cast<StreamLink*>(user);
    int result = paContinue;
    const bool ran = link->engine.try_with([&](AudioEngine& engine) {
        result = engine.device_block(input, output, frames, time_info, status_flags);
    });
    // The channel count comes from the link itself, as the engine cannot be asked once the try has
    // failed. The result stays paContinue, so the stream goes on calling.
    if (!ran) zero(static_cast<float*>(output), frames * static_cast<std::size_t>(link->output_channels));
    return result;
}

int AudioEngine::device_block(const void* input, void* output, unsigned long frames,
                              const PaStreamCallbackTimeInfo* time_info, unsigned long status_flags) {
    // The copy lives on this stack frame, so the pointer passed on is good for this call only.
    // Without device times a null goes on, and the readers below fall back to the callback's start
    // or to 0.
    DeviceTimeInfo times;
    const DeviceTimeInfo* times_ptr = nullptr;
    if (time_info) {
        times.input_buffer_adc_time = time_info->inputBufferAdcTime;
        times.current_time = time_info->currentTime;
        times.output_buffer_dac_time = time_info->outputBufferDacTime;
        times_ptr = &times;
    }
    return device_callback(static_cast<const float*>(input), static_cast<float*>(output), frames, times_ptr,
                           status_flags);
}

// Moves the callback's start on by the time until its first frame is heard. An output time of
// 12.010 s at a stream time of 12.000 s adds 10,000,000 ns. A negative distance counts as 0, since
// converting a negative double to an unsigned integer is undefined.
std::uint64_t AudioEngine::live_host_time(std::uint64_t start_ns, const DeviceTimeInfo* time_info) const {
    if (!time_info) return start_ns;
    const double ahead = std::max(time_info->output_buffer_dac_time - time_info->current_time, 0.0);
    return start_ns + static_cast<std::uint64_t>(ahead * 1e9);
}

int AudioEngine::device_callback(const float* input, float* output, std::size_t frames,
                                 const DeviceTimeInfo* time_info, std::uint64_t status_flags) {
    // The control register belongs to the thread, so it is set on whichever thread the callback
    // arrives, at every block.
    _mm_setcsr(_mm_getcsr() | kFlushDenormals);
    const std::uint64_t start_ns = now_host_ticks();
    const bool profiling = (graph->profile_control.armed.load(std::memory_order_acquire) & 1) != 0;

    // Raised before the lock is read: a control thread that finds it clear
    // knows this callback either is not in a block or will see the lock.
    callback_in_block.store(true, std::memory_order_seq_cst);
    // Read ahead of the depth and acknowledged exactly as read: a lock request raised later is
    // left for a later callback to answer.
    const std::uint64_t requested = graph_.lock_state().generation.load(std::memory_order_seq_cst);
    const std::int32_t depth = graph_.lock_state().depth.load(std::memory_order_seq_cst);
    const bool locked = depth >= 1;

    // Stays 0 with telemetry off; the continuity captures below are given the same number.
    std::uint64_t seq = 0;
    if (telemetry.enabled.load(std::memory_order_acquire))
        seq = telemetry.record(start_ns, frames, device_.callback_sample_rate(), time_info, status_flags, locked,
                               graph_.lock_state().window_seq.load(std::memory_order_relaxed) + 1,
                               graph_.lock_state().operation_id.load(std::memory_order_relaxed));
    const bool router_active = midi_.out_router().is_active();
    // Counted ahead of the lock test, so the router sees a live callback during locked blocks as
    // well.
    if (router_active) midi_.out_router().heartbeat.fetch_add(1, std::memory_order_relaxed);
    if (status_flags & kXrunMask) stats.xrun_count.fetch_add(1, std::memory_order_relaxed);

    // Also ahead of the lock test, so locked blocks hand over their input too. The last argument
    // tells whether the device reported an input underflow or overflow.
    live_.capture_input(input, frames, input_channels(), (status_flags & kInputXrunMask) != 0);

    const std::size_t device_samples = frames * static_cast<std::size_t>(std::max(output_channels(), 0));
    const bool capturing = continuity_capture_active();

    // A locked block stays away from the graph, the command queue and the transport: the song
    // position does not move, and pending hand-offs wait for the next unlocked block.
    if (locked) {
        zero(output, device_samples);
        // The show keeps playing while the graph is locked; the rig's instruments fall silent.
        if (live_.show_published())
            locked_live_block(output, frames, input, input_channels(),
                              static_cast<std::int64_t>(live_host_time(start_ns, time_info)));
        silence_callback_count.fetch_add(1, std::memory_order_relaxed);
        silence_frame_count.fetch_add(frames, std::memory_order_relaxed);
        // The gate is only looked at here, not entered: no probe signal is rendered, and its frame
        // count stays where it was.
        const bool probing = probe.render_gate.is_open() || capturing;
        capture_continuity_block(input, output, frames, probing ? probe.frame : 0, seq);
        // Acknowledged once the block's work is done, so a control thread that sees its generation
        // here knows this block is finished with the engine's state. The epoch moves last.
        graph_.lock_state().ack_generation.store(requested, std::memory_order_release);
        callback_in_block.store(false, std::memory_order_seq_cst);
        callback_epoch.fetch_add(1, std::memory_order_release);
        return 0;
    }

    // From here on the graph is not locked, and the lists and objects prepared by control threads
    // can be taken over before anything in the block uses them.
    claim_handoffs();
    if (input && input_enabled() && input_node) input_node->write_input(input, frames);

    // Fixes the player and the rig for the whole block. Both ways out from here on have to call
    // end_live.
    live_.begin_block();
    LivePlayer* const player = live_.block_player();
    LiveRig* const rig = live_.block_rig();
    std::int64_t live_time = 0;
    if (player || rig) {
        live_time = static_cast<std::int64_t>(live_host_time(start_ns, time_info));
        if (rig) rig->begin(input, frames, input_channels(), player, live_time);
    }
    const auto end_live = [&] { live_.end_block(); };

    float* target = nullptr;
    // With output mapping the mix goes to a scratch buffer and is spread over the device channels
    // later. Without it a stereo device is rendered into directly. With neither, the block is
    // silent and process_audio is not run, so the transport stands still.
    float* const scratch = device_.output_mapping_active() ? device_.mapping_scratch(frames) : nullptr;
    if (scratch) {
        target = scratch;
    } else if (output_channels() == 2) {
        target = output;
    } else {
        zero(output, device_samples);
        end_live();
        callback_in_block.store(false, std::memory_order_seq_cst);
        callback_epoch.fetch_add(1, std::memory_order_release);
        return 0;
    }

    AudioBuffer block{target, frames, device_.config().processing_channels};
    device_.set_realtime_block(true);
    if (router_active) {
        // The device's output time on the host clock (PortAudio's stream clock is its own).
        midi_.out_router().begin_block(
            time_info ? static_cast<double>(live_host_time(start_ns, time_info)) * 1e-9 : 0.0, sample_rate());
        process_audio(block);
        // The block's time is put back to 0.0, the value also used when the device gives no times.
        midi_.out_router().begin_block(0.0, sample_rate());
    } else {
        process_audio(block);
    }
    if (target != output) write_device_outputs(output, frames, target);
    // Comes after the mapping, so the player renders onto the device's own channels and not into
    // the stereo mix.
    if (player || rig)
        finish_live_block(output, frames, output_channels(), input, input_channels(), live_time);
    end_live();
    close_device_block(output, frames, output_channels(), target != output);
    device_.set_realtime_block(false);
    // Lowered before the probe and the capture: from here the probe's state is held by its own
    // gate, which a control thread has to respect separately.
    callback_in_block.store(false, std::memory_order_seq_cst);

    const bool probing = probe.render_gate.enter();
    // render_probe advances the frame, so the value from before it is kept; the capture is stamped
    // with the frame its block began at.
    const std::uint64_t probe_before = probe.frame;
    if (probing) {
        if (frames != 0) render_probe(output, frames);
        probe.render_gate.leave();
    }
    capture_continuity_block(input, output, frames, probing || capturing ? probe_before : 0, seq);

    const std::uint64_t end_ns = now_host_ticks();
    if (profiling) callback_scope.record(end_ns - start_ns, graph->profile_control.epoch.load(std::memory_order_acquire));
    // Nanoseconds become microseconds: 2,500,000 ns is recorded as 2500.0.
    record_callback_stats(static_cast<double>(end_ns - start_ns) / 1000.0, frames);
    callback_epoch.fetch_add(1, std::memory_order_release);
    return 0;
}

// Overwrites the finished mix with a tone plus clicks, the same sample on all channels. Phase and
// frame carry over from block to block, so the signal runs on without a seam.
void AudioEngine::render_probe(float* output, std::size_t frames) {
    const int channels = output_channels();
    const double step = kTwoPi * probe.tone_hz / sample_rate();
    // With nowhere to write, phase and frame still move on by the block, which keeps the probe's
    // timeline in step with the device.
    if (channels <= 0 || !output) {
        probe.phase = std::fmod(probe.phase + step * static_cast<double>(frames), kTwoPi);
        probe.frame += frames;
        return;
    }
    const std::uint32_t interval = probe.click_interval_frames;
    const std::uint32_t width = probe.click_width_frames;
    for (std::size_t f = 0; f < frames; ++f) {
        // An interval of 0 gives a single click at the probe's start; otherwise one begins every
        // interval frames.
        const std::uint64_t x = interval == 0 ? probe.frame : probe.frame % interval;
        float click = 0.0f;
        // The click falls off linearly with alternating sign: width 4 and amplitude 0.8 give 0.8,
        // -0.6, 0.4, -0.2. A width of 0 gives no click and keeps the division out of reach.
        if (x < width) {
            click = (1.0f - static_cast<float>(x) / static_cast<float>(width)) * probe.click_amplitude;
            if (x & 1) click = -click;
        }
        const float sample = probe.tone_amplitude * static_cast<float>(std::sin(probe.phase)) + click;
        for (int c = 0; c < channels; ++c) output[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = sample;
        probe.phase += step;
        if (probe.phase >= kTwoPi) probe.phase = std::fmod(probe.phase, kTwoPi);
        ++probe.frame;
    }
}

void AudioEngine::render_test_tone(AudioBuffer& block) {
    // The scripting layer sets the frequency and level and resets the phase
    // from its own thread, through the same relaxed atomic views.
    const float frequency = std::atomic_ref<float>(sine.frequency).load(std::memory_order_relaxed);
    const float amplitude = std::atomic_ref<float>(sine.amplitude).load(std::memory_order_relaxed);
    std::atomic_ref<double> phase_ref(sine.phase);
    // The loop works on a local copy, so the shared phase costs one load and one store per block.
    double phase = phase_ref.load(std::memory_order_relaxed);
    const double step = kTwoPi * static_cast<double>(frequency) / sample_rate();
    const auto channels = static_cast<std::size_t>(std::max(block.channels, 0));
    for (std::size_t f = 0; f < block.frames; ++f) {
        const auto v = static_cast<float>(static_cast<double>(amplitude) * std::sin(phase));
        for (std::size_t c = 0; c < channels; ++c) block.data[f * channels + c] = v;
        phase += step;
    }
    // Wrapped once per block, which keeps the phase small enough for sin to stay accurate over
    // long runs.
    phase_ref.store(std::fmod(phase, kTwoPi), std::memory_order_relaxed);
}

// The order matters: commands first, then the host's view of the block, MIDI input, timeline
// events, the graph, and the transport last, so everything before it sees the position at the
// block's start.
void AudioEngine::process_audio(AudioBuffer& block) {
    const std::size_t frames = block.frames;
    zero(block.data, frames * static_cast<std::size_t>(std::max(block.channels, 0)));

    // While the count-in renders a part of the block, commands are not drained again, the output
    // taps keep what they hold, and the count-in cannot be started from inside itself.
    const bool count_in_part = count_in.in_count_in() || count_in.after_count_in();
    if (!count_in_part) {
        drain_commands(false);
        if (device_.output_mapping_active()) begin_output_taps();
    }
    // The count-in takes over the whole block here, and the rest of this function is skipped for
    // this call.
    if (count_in.remaining_frames() > 0 && transport->is_playing && !count_in_part) {
        count_in.process(*this, block);
        return;
    }

    Transport& t = *transport;
    const bool holding = t.count_in_hold;
    // During a count-in hold the transport is on but the song does not move, so plug-ins are told
    // neither playing nor stopped.
    const bool playing = t.is_playing && !holding;
    host_block.tempo_map = tempo_map.get();
    host_block.valid = true;
    host_block.playing = playing;
    host_block.offline = false;
    host_block.stopped = !t.is_playing;
    host_block.loop_active = t.loop_enabled;
    host_block.sample_rate = sample_rate();
    host_block.position_samples = t.position_samples;
    host_block.ppq_position = t.position_beats;
    host_block.tempo_bpm = tempo_map->bpm_at_beat(t.position_beats);
    host_block.time_sig_numerator = t.time_sig_numerator;
    host_block.time_sig_denominator = t.time_sig_denominator;
    host_block.loop_start_ppq = t.loop_start_beat;
    host_block.loop_end_ppq = t.loop_end_beat;

    process_midi_input(frames);
    if (sine_enabled.load(std::memory_order_acquire)) render_test_tone(block);

    if (playing) {
        const std::int64_t start = t.position_samples;
        // Events are sent up to the loop end at most. From 47,900 with 256 frames and a loop end
        // of 48,000 the range is 47,900 to 48,000, not 48,156. A negative loop end means none
        // falls in this block.
        std::int64_t end = start + static_cast<std::int64_t>(frames);
        const std::int64_t loop_end = t.loop_end_within(frames);
        if (loop_end >= 0 && loop_end < end) end = loop_end;
        scheduler->dispatch(start, end, dispatch_callback);
    }

    // Sorting is left to calls from outside a device callback, such as render_device_block; inside
    // one, a dirty graph is not sorted here.
    if (!callback_in_block.load(std::memory_order_relaxed) && graph->is_dirty()) graph->sort();

    const bool profiling = (graph->profile_control.armed.load(std::memory_order_acquire) & 1) != 0;
    std::uint64_t graph_start = 0;
    if (profiling) {
        // Raised again after the graph has run. Profiling was read once above, so both steps
        // happen or neither does; from an even count, an odd value means a graph pass is under
        // way.
        graph->profile_control.block_seq.fetch_add(1, std::memory_order_release);
        graph_start = now_host_ticks();
    }
    // The time the block lasts, in microseconds: 480 frames at 48,000 Hz give 10,000. Without a
    // valid rate it is 0 and nothing is divided.
    const double budget_us =
        sample_rate() > 0.0 ? static_cast<double>(frames) / sample_rate() * 1000000.0 : 0.0;
    graph->process(block, frames, device_.config().processing_channels, false, budget_us);
    if (profiling) {
        graph_scope.record(now_host_ticks() - graph_start, graph->profile_control.epoch.load(std::memory_order_acquire));
        graph->profile_control.block_seq.fetch_add(1, std::memory_order_release);
    }

    const bool router_active = midi_.out_router().is_active();
    // Fed before the transport advances, while its position is still that of the frames just
    // rendered.
    if (!t.count_in_hold) feed_recordings(frames);
    if (!t.count_in_hold && t.is_playing) {
        const std::int64_t before = t.position_samples;
        // The position alone can miss a wrap: a loop from 0 to 256 played in blocks of 256 goes
        // from 0 back to 0, and just the iteration count changes.
        const std::uint64_t iteration = t.loop_iteration.load(std::memory_order_relaxed);
        t.advance(frames);
        // A wrap back to the block's own start position is a wrap too (a loop
        // no longer than the block that starts at the loop start).
        if (t.position_samples < before || t.loop_iteration.load(std::memory_order_relaxed) != iteration) {
            // After a wrap the scheduler has to restart from the new position. Events past the
            // loop end were not dispatched, so a note ending there would hang; external notes,
            // song notes and open takes are therefore closed or told here.
            scheduler->seek(t.position_samples);
            if (router_active) midi_.out_router().release_all(frames);
            end_song_notes_at_loop_wrap();
            midi_.takes().loop_wrapped();
        }
    }
    // Follows the loop's release_all, so those note-offs still belong to this block.
    if (router_active) midi_.out_router().end_block(frames);
}

void AudioEngine::write_device_outputs(float* device, std::size_t frames, const float* rendered) {
    const int channels = output_channels();
    // Has to come before every source below, since each of them adds onto the device buffer.
    device_outputs_.begin(device, frames, channels);
    const int pair = device_outputs_.master_output_pair.load(std::memory_order_acquire);
    const int channel = device_outputs_.master_output_channel.load(std::memory_order_acquire);
    if (channels == 1 && pair == 0) {
        // A mono device: the master folds down onto its only channel.
        for (std::size_t f = 0; f < frames; ++f) device[f] += half_sum(rendered[2 * f], rendered[2 * f + 1]);
    } else {
        device_outputs_.add(device, frames, channels, rendered, pair, channel);
    }
    // A bus with a negative output pair has no device outputs of its own and adds nothing here.
    // The pair is loaded once, so the test and the use see the same value even if a control thread
    // changes it.
    for (const auto& bus : mixer_.buses()) {
        if (!bus) continue;
        const int bus_pair = bus->output_tap.output_pair.load(std::memory_order_acquire);
        if (bus_pair < 0) continue;
        device_outputs_.add(device, frames, channels,
                           align_output(bus->output_tap, *bus, frames), bus_pair,
                           bus->output_tap.channel.load(std::memory_order_acquire));
    }
    if (metronome) {
        const int click_pair = metronome->output_tap.output_pair.load(std::memory_order_acquire);
        if (click_pair >= 0)
            device_outputs_.add(device, frames, channels,
                               align_output(metronome->output_tap, *metronome, frames),
                               click_pair,
                               metronome->output_tap.channel.load(std::memory_order_acquire));
    }
}

void AudioEngine::close_device_block(float* device, std::size_t frames, int channels, bool mapped) {
    // Joined before the guard, so the returned signal is covered by the same check as the rest.
    live_.return_output(device, frames, channels);
    // Every source has joined the block: the main mix, the buses and the
    // metronome on pairs of their own, the live player, the show's return.
    // Each may be finite and still sum past float range, and only the main
    // mix passed the master's guard; no such sample reaches the device, and
    // each one replaced counts with the master's.
    const std::size_t samples = frames * static_cast<std::size_t>(std::max(channels, 0));
    if (master_strip)
        master_strip->guard_output(device, samples);
    else
        zero_non_finite(device, samples);
    // Closes what write_device_outputs began. Unmapped and locked blocks never opened it and pass
    // false.
    if (mapped) device_outputs_.end(device, frames, channels);
}

// Done once per device block and left out for the count-in's parts, so all parts of a block share
// one reset.
void AudioEngine::begin_output_taps() {
    for (const auto& bus : mixer_.buses())
        if (bus) bus->output_tap.fill = 0;
    if (metronome) metronome->output_tap.fill = 0;
}

void AudioEngine::end_song_notes_at_loop_wrap() {
    if (preview_sampler) preview_sampler->end_song_notes();
    // Goes by the active track count, while the sampler lists can be shorter; hence the size test
    // before each is indexed.
    const int tracks = mixer_.active_track_count();
    for (int i = 0; i < tracks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (plugins_.track_instrument(index))
            plugins_.track_instrument(index)->end_sounding_notes(0, PluginNode::EndNotes::SongNotes);
        if (index < track_samplers.size() && track_samplers[index]) track_samplers[index]->end_song_notes();
        if (index < effect_samplers.size() && effect_samplers[index]) effect_samplers[index]->end_song_notes();
    }
}

void AudioEngine::finish_live_block(float* output, std::size_t frames, int output_channel_count, const float* input,
                                    int input_channel_count, std::int64_t live_time) {
    // A muted rig clears everything rendered so far, and the player is added after that: it stays
    // audible while the mix is silent.
    LiveRig* const rig = live_.block_rig();
    if (rig && rig->muted.load(std::memory_order_acquire))
        zero(output, frames * static_cast<std::size_t>(std::max(output_channel_count, 0)));
    if (LivePlayer* player = live_.block_player())
        player->render(output, frames, output_channel_count, sample_rate(), input, input_channel_count,
                       rig != nullptr, live_time);
}

void AudioEngine::locked_live_block(float* output, std::size_t frames, const float* input, int input_channel_count,
                                    std::int64_t live_time) {
    // Locked blocks do not call begin_block, so there is no block player to use; the published one
    // is reached for the length of this call. The output was zeroed by the caller beforehand.
    live_.with_published_player([&](LivePlayer& player) {
        player.render(output, frames, output_channels(), sample_rate(), input, input_channel_count, false,
                      live_time);
    });
    close_device_block(output, frames, output_channels(), false);
}

// A request for 0 frames becomes 1. The limit is the engine block but at least 512: with a block
// of 256, 512 frames pass and 513 throw.
std::size_t AudioEngine::printable_block_frames(const char* caller, std::size_t frames) const {
    if (frames == 0) return 1;
    const auto limit = static_cast<std::size_t>(std::max(block_frames(), 512));
    if (frames > limit)
        throw std::invalid_argument(std::string(caller) + ": " + std::to_string(frames) +
                                    " frames exceeds the prepared engine block of " + std::to_string(limit) +
                                    " (use reconfigure_processing with a larger frames_per_buffer)");
    return frames;
}

void AudioEngine::prepare_test_input(std::size_t frames, const std::vector<float>& samples, int channels) {
    // Tested before the input node is touched, which a running callback would be writing to as
    // well.
    if (blocks_may_run()) throw std::logic_error("render_test_block requires a stopped audio stream");
    if (samples.empty()) return;
    // The samples are interleaved: 64 frames of 2 channels need exactly 128 values.
    if (channels < 1 || channels > 128 || samples.size() != frames * static_cast<std::size_t>(channels))
        throw std::invalid_argument("Test input must contain frames * channels samples");
    // The input node is prepared again just for the first test input or a new channel count, and
    // not during a recording, whose channels would change under it.
    if (!device_.test_input_active() || channels != device_.test_input_channels()) {
        if (recording_active()) throw std::logic_error("Cannot change test input channels during recording");
        input_node->prepare(static_cast<std::size_t>(std::max(block_frames(), 512)), channels);
        device_.set_test_input(channels);
    }
    input_node->write_input(samples.data(), frames);
}

std::vector<float> AudioEngine::render_device_block(std::size_t frames, const std::vector<float>& input,
                                                    int input_channel_count, std::uint64_t host_time_ns) {
    OfflineRenderGuard guard(*this, "render_test_block", OfflineRenderGuard::Mode::Rejecting);
    frames = printable_block_frames("render_test_block", frames);
    prepare_test_input(frames, input, input_channel_count);
    const float* in = input.empty() ? nullptr : input.data();
    live_.capture_input(in, frames, input_channel_count, false);
    live_.begin_block();
    const auto live_time = static_cast<std::int64_t>(host_time_ns);
    if (LiveRig* rig = live_.block_rig()) rig->begin(in, frames, input_channel_count, live_.block_player(), live_time);
    // Ends the live block on each return below and also when a later step throws.
    struct EndLive {
        LiveObjects& live;
        ~EndLive() { live.end_block(); }
    } end_live{live_};

    const int width = device_.config().processing_channels;
    std::vector<float> rendered(frames * static_cast<std::size_t>(width), 0.0f);
    AudioBuffer block{rendered.data(), frames, width};
    // Tests choose whether the block counts as realtime; the device callback sets it to true.
    device_.set_realtime_block(device_.test_blocks_realtime());
    process_audio(block);
    device_.set_realtime_block(false);

    const bool live = live_.block_player() || live_.block_rig();
    // With mapping the result has the device's channel count, otherwise the processing width, so a
    // caller has to read the vector accordingly.
    if (device_.output_mapping_active()) {
        std::vector<float> device(frames * static_cast<std::size_t>(output_channels()), 0.0f);
        write_device_outputs(device.data(), frames, rendered.data());
        if (live) finish_live_block(device.data(), frames, output_channels(), in, input_channel_count, live_time);
        close_device_block(device.data(), frames, output_channels(), true);
        return device;
    }
    if (live) finish_live_block(rendered.data(), frames, width, in, input_channel_count, live_time);
    close_device_block(rendered.data(), frames, width, false);
    return rendered;
}

std::vector<float> AudioEngine::render_test_block(std::size_t frames, const std::vector<float>& input,
                                                  int input_channel_count) {
    // A host time of 0 places the live objects at the clock's origin, which makes repeated test
    // blocks independent of the real clock.
    return render_device_block(frames, input, input_channel_count, 0);
}

}  // namespace zendri
