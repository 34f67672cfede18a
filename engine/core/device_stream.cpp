#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/media/audio_file_node.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/input_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace zendri {

namespace {

std::runtime_error pa_error(const char* what, PaError code) {
    return std::runtime_error(std::string(what) + Pa_GetErrorText(code));
}

bool valid_processing(double rate, int frames) { return std::isfinite(rate) && rate > 0.0 && frames >= 1; }

constexpr const char* kBadProcessing = "Processing configuration requires a positive sample rate and block size";

}  // namespace

std::vector<AudioDeviceInfo> enumerate_devices() {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw pa_error("PortAudio error enumerating devices: ", count);
    const PaDeviceIndex default_in = Pa_GetDefaultInputDevice();
    const PaDeviceIndex default_out = Pa_GetDefaultOutputDevice();
    std::vector<AudioDeviceInfo> list;
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        AudioDeviceInfo entry;
        entry.index = i;
        entry.name = info->name ? info->name : "";
        entry.max_input_channels = info->maxInputChannels;
        entry.max_output_channels = info->maxOutputChannels;
        entry.default_sample_rate = info->defaultSampleRate;
        entry.is_default_input = i == default_in;
        entry.is_default_output = i == default_out;
        list.push_back(std::move(entry));
    }
    return list;
}

int default_output_device() {
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice) throw std::runtime_error("No default output device available");
    return index;
}

int default_input_device() {
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) throw std::runtime_error("No default input device available");
    return index;
}

int stream_output_channels(int requested, int device_channels) {
    int count = 2;
    if (requested >= 3) {
        count = std::min({requested, AudioEngine::kMaxOutputChannels, device_channels});
        count -= count % 2;
        if (count <= 2) count = 2;
    }
    // A mono device cannot open two outputs.
    if (device_channels >= 1) count = std::min(count, device_channels);
    return count;
}

void AudioEngine::open_stream(int device_index, double rate, int frames_per_buffer, int input_device_index,
                              bool enable_input, int requested_input_channels, int requested_output_channels) {
    if (!device_.initialized) throw std::runtime_error("Engine not initialized");
    if (device_.stream) throw std::runtime_error("Stream already open");
    OfflineRenderGuard guard(*this, "open_stream", OfflineRenderGuard::Mode::Rejecting);
    // Checked before the device is touched, so a bad request leaves no stream.
    if (!valid_processing(rate, frames_per_buffer)) throw std::invalid_argument(kBadProcessing);

    PaDeviceIndex out_device = device_index;
    if (out_device < 0) {
        out_device = Pa_GetDefaultOutputDevice();
        if (out_device == paNoDevice) throw std::runtime_error("No output device available");
    }
    const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out_device);
    if (!out_info) throw std::runtime_error("Invalid device index");

    device_.processing_channels = 2;
    const int requested = requested_output_channels > 0 ? requested_output_channels : device_.default_output_channels;
    const int out_count = stream_output_channels(requested, out_info->maxOutputChannels);
    PaStreamParameters out_params{};
    out_params.device = out_device;
    out_params.channelCount = out_count;
    out_params.sampleFormat = paFloat32;
    out_params.suggestedLatency = out_info->defaultLowOutputLatency;

    device_.input_enabled = false;
    device_.input_channels = 0;
    PaStreamParameters in_params{};
    bool with_input = false;
    int in_count = 0;
    device_.stream_output_device = out_device;
    device_.stream_input_device = -1;
    if (enable_input) {
        PaDeviceIndex in_device = input_device_index;
        if (in_device < 0) {
            in_device = Pa_GetDefaultInputDevice();
            if (in_device == paNoDevice) {
                const PaDeviceIndex count = Pa_GetDeviceCount();
                for (PaDeviceIndex i = 0; i < count; ++i) {
                    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
                    if (info && info->maxInputChannels > 0) {
                        in_device = i;
                        break;
                    }
                }
            }
        }
        const PaDeviceInfo* in_info = in_device == paNoDevice ? nullptr : Pa_GetDeviceInfo(in_device);
        if (in_info && in_info->maxInputChannels > 0) {
            if (in_info->maxInputChannels < requested_input_channels)
                throw std::runtime_error("Requested " + std::to_string(requested_input_channels) +
                                         " input channels, but device only has " +
                                         std::to_string(in_info->maxInputChannels));
            in_count = requested_input_channels > 0 ? requested_input_channels
                                                    : (in_info->maxInputChannels == 1 ? 1 : 2);
            in_params.device = in_device;
            in_params.channelCount = in_count;
            in_params.sampleFormat = paFloat32;
            in_params.suggestedLatency = in_info->defaultLowInputLatency;
            with_input = true;
            device_.stream_input_device = in_device;
        }
    }

    PaStream* opened = nullptr;
    const PaError err = Pa_OpenStream(&opened, with_input ? &in_params : nullptr, &out_params, rate,
                                      static_cast<unsigned long>(frames_per_buffer), paClipOff,
                                      &AudioEngine::pa_callback, this);
    if (err != paNoError) {
        device_.stream = nullptr;
        throw pa_error("Pa_OpenStream failed: ", err);
    }
    {
        std::lock_guard<std::mutex> lock(device_.stream_mutex);
        device_.stream = opened;
    }

    try {
        device_.input_enabled = with_input;
        device_.input_channels = with_input ? in_count : 0;
        device_.output_channels = out_count;
        refresh_output_mapping();
        if (const PaStreamInfo* info = Pa_GetStreamInfo(opened)) {
            device_.stream_latency.input_seconds = info->inputLatency;
            device_.stream_latency.output_seconds = info->outputLatency;
        }
        device_.stopping.store(false, std::memory_order_release);
        device_.clear_events();
        device_.stream_lost.store(false, std::memory_order_release);
        Pa_SetStreamFinishedCallback(opened, &AudioEngine::pa_stream_finished);
        register_device_listeners();
        reconfigure_processing(rate, frames_per_buffer);
        open_graph_executor(graph_executor_default_workers());
    } catch (...) {
        // Never leave a half-open stream behind: the engine ends without one.
        executor.close();
        unregister_device_listeners();
        std::lock_guard<std::mutex> lock(device_.stream_mutex);
        Pa_CloseStream(opened);
        device_.stream = nullptr;
        device_.input_enabled = false;
        throw;
    }
}

void AudioEngine::start() {
    if (!device_.stream) throw std::runtime_error("No stream open");
    if (device_.running.load(std::memory_order_acquire)) return;
    device_.stopping.store(false, std::memory_order_release);
    telemetry.forget_previous();
    if (graph->is_dirty()) graph->sort();
    const PaError err = Pa_StartStream(device_.stream);
    if (err != paNoError) {
        if (err == paDeviceUnavailable) device_.device_gone.store(true, std::memory_order_release);
        throw pa_error("Pa_StartStream failed: ", err);
    }
    device_.running.store(true, std::memory_order_release);
}

void AudioEngine::stop_stream_running() {
    device_.stopping.store(true, std::memory_order_release);
    device_.running.store(false, std::memory_order_release);
    if (device_.stream) Pa_StopStream(device_.stream);
    midi_.out_router().release();
}

void AudioEngine::stop() {
    if (!device_.running.load(std::memory_order_acquire)) return;
    stop_stream_running();
}

void AudioEngine::close_stream() {
    if (!device_.stream) return;
    stop_multitrack_recording();
    device_.stopping.store(true, std::memory_order_release);
    if (device_.running.load(std::memory_order_acquire)) stop_stream_running();
    close_graph_executor();
    unregister_device_listeners();
    std::lock_guard<std::mutex> lock(device_.stream_mutex);
    if (device_.stream_lost.load(std::memory_order_acquire) && stream_on_jack() &&
        Pa_IsStreamActive(device_.stream) == 0) {
        // Closing a stream whose JACK server died waits forever for the
        // server's thread; the handle is given up instead, and the audio system
        // is not terminated in this process any more (that would close it).
        device_.stream_abandoned = true;
        std::fprintf(stderr, "AudioEngine: the audio device died; its stream is abandoned, not closed\n");
    } else {
        Pa_CloseStream(device_.stream);
    }
    device_.stream = nullptr;
}

void AudioEngine::halt_stream_after_device_loss() {
    if (!device_.stream) return;
    device_.stopping.store(true, std::memory_order_release);
    stop_multitrack_recording();
    device_.running.store(false, std::memory_order_release);
    // A dead device never plays the buffers a stop would wait for, so abort;
    // and a stream that is no longer active has nothing left to abort (asking
    // the audio system to would wait for a device thread that is gone).
    if (Pa_IsStreamActive(device_.stream) == 1) Pa_AbortStream(device_.stream);
    midi_.out_router().release();
}

void AudioEngine::pa_stream_finished(void* user) {
    auto* engine = static_cast<AudioEngine*>(user);
    if (engine->device_.stopping.load(std::memory_order_acquire)) return;
    engine->device_.stream_lost.store(true, std::memory_order_release);
    engine->device_.stream_died.store(true, std::memory_order_release);
    engine->device_.running.store(false, std::memory_order_release);
}

void AudioEngine::device_property_listener(DeviceProperty property, bool read_ok, double value) {
    switch (property) {
    case DeviceProperty::DefaultOutput:
        device_.default_output_changed.store(true, std::memory_order_release);
        break;
    case DeviceProperty::NominalSampleRate:
        // The engine's own rate, read atomically: this runs off the control thread.
        if (read_ok && value > 0.0 &&
            std::fabs(value - device_.callback_sample_rate.load(std::memory_order_acquire)) > 0.5) {
            device_.new_sample_rate.store(value, std::memory_order_release);
            device_.sample_rate_changed.store(true, std::memory_order_release);
        }
        break;
    case DeviceProperty::Alive:
        if (!read_ok || value == 0.0) {
            device_.stream_lost.store(true, std::memory_order_release);
            device_.device_gone.store(true, std::memory_order_release);
        }
        break;
    }
}

bool AudioEngine::stream_on_jack() const {
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaDeviceInfo* info =
        device_.stream_output_device >= 0 ? Pa_GetDeviceInfo(device_.stream_output_device) : nullptr;
    return jack >= 0 && info && info->hostApi == jack;
}

void AudioEngine::register_device_listeners() {
    if (!device_.stream || device_.device_watch) return;
    DeviceWatch::Config config;
    config.source = device_.device_list_source;
    config.period = device_.device_poll_period;
    config.jack = stream_on_jack();
    config.jack_server = device_.jack_server;
    // A device of the list that vanishes reports itself gone; JACK's server is
    // watched by its own client instead.
    const auto key_of = [](int device) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        return info && info->name && alsa >= 0 && info->hostApi == alsa ? alsa_device_key(info->name) : std::string();
    };
    device_.listener_output_device = device_.stream_output_device + 1;
    config.watched_keys.push_back(key_of(device_.stream_output_device));
    if (device_.input_enabled && device_.stream_input_device >= 0 &&
        device_.stream_input_device != device_.stream_output_device) {
        device_.listener_input_device = device_.stream_input_device + 1;
        config.watched_keys.push_back(key_of(device_.stream_input_device));
    }
    device_.default_output_listener = true;
    device_.device_watch = std::make_unique<DeviceWatch>(
        std::move(config),
        [this](DeviceProperty property, bool read_ok, double value) {
            device_property_listener(property, read_ok, value);
        },
        [this] { poll_device_alive(); });
}

void AudioEngine::unregister_device_listeners() {
    device_.device_watch.reset();  // joins the watch's thread: no report comes after this
    device_.listener_output_device = 0;
    device_.listener_input_device = 0;
    device_.default_output_listener = false;
}

// The one rule for whether blocks go through the output routing: the stream
// opening, the channel-count setters and the output-pair commands (on the
// audio thread) all recompute it here.
void AudioEngine::refresh_output_mapping() {
    bool active = device_.output_channels != 2 ||
                  device_outputs_.master_output_pair.load(std::memory_order_acquire) != 0 ||
                  device_outputs_.master_output_channel.load(std::memory_order_acquire) >= 0 ||
                  (metronome && metronome->output_tap.on());
    for (const auto& bus : mixer_.buses())
        if (bus && bus->output_tap.on()) active = true;
    device_.output_mapping_active.store(active, std::memory_order_release);
}

void AudioEngine::poll_device_alive() {
    if (!device_.running.load(std::memory_order_acquire) || device_.stopping.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(device_.stream_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !device_.stream) return;
    if (Pa_IsStreamActive(device_.stream) == 0 && device_.running.load(std::memory_order_acquire) &&
        !device_.stopping.load(std::memory_order_acquire)) {
        device_.stream_lost.store(true, std::memory_order_release);
        device_.stream_died.store(true, std::memory_order_release);
        device_.running.store(false, std::memory_order_release);
    }
}

DeviceEvents AudioEngine::get_device_events() {
    poll_device_alive();
    return device_.events();
}

void AudioEngine::clear_device_events() { device_.clear_events(); }

void AudioEngine::inject_device_event_for_test(const std::string& kind, double value) {
    if (kind == "stream_died") {
        device_.stream_died.store(true, std::memory_order_release);
    } else if (kind == "device_gone") {
        device_.device_gone.store(true, std::memory_order_release);
    } else if (kind == "default_output_changed") {
        device_.default_output_changed.store(true, std::memory_order_release);
    } else if (kind == "sample_rate_changed") {
        device_.new_sample_rate.store(value > 0.0 ? value : 96000.0, std::memory_order_release);
        device_.sample_rate_changed.store(true, std::memory_order_release);
    } else {
        throw std::invalid_argument("unknown device event kind: " + kind);
    }
}

bool AudioEngine::refresh_device_list() {
    if (device_.stream) return false;
    // After a stream was abandoned the audio system is never terminated again
    // in this process, and initialising it once more only counts a reference:
    // nothing would be enumerated afresh, so the answer is no (the engine is
    // still left initialised, on the list it has).
    if (device_.stream_abandoned) {
        if (!device_.initialized && Pa_Initialize() == paNoError) device_.initialized = true;
        return false;
    }
    if (device_.initialized) {
        Pa_Terminate();
        device_.initialized = false;
    }
    if (Pa_Initialize() != paNoError) return false;
    device_.jack_server = jack_server_in_environment();
    device_.initialized = true;
    return true;
}

bool AudioEngine::reconfigure_processing(double rate, int frames_per_buffer) {
    if (!valid_processing(rate, frames_per_buffer)) throw std::invalid_argument(kBadProcessing);
    if (device_.running.load(std::memory_order_acquire))
        throw std::runtime_error("Processing configuration requires the realtime stream to be stopped");
    OfflineRenderGuard guard(*this, "reconfigure_processing", OfflineRenderGuard::Mode::Rejecting);
    lock_audio_graph(GraphLockReason::DeviceReconfig, "reconfigure_processing");
    struct Unlock {
        AudioEngine& e;
        ~Unlock() { e.unlock_audio_graph(); }
    } unlock{*this};

    for (auto& node : plugins_.nodes())
        if (node) node->deactivate();

    device_.sample_rate = rate;
    device_.callback_sample_rate.store(rate, std::memory_order_release);
    device_.block_frames = frames_per_buffer;
    stats.command_queue_depth_watermark.store(0, std::memory_order_relaxed);
    transport->sample_rate = rate;
    transport->update_derived_positions();

    const auto max_frames = static_cast<size_t>(std::max(device_.block_frames, 512));
    graph->reserve_block(max_frames * static_cast<size_t>(device_.processing_channels));
    if (device_.output_scratch.size() < 2 * max_frames) device_.output_scratch.resize(2 * max_frames, 0.0f);
    reserve_graph_executor();

    if (device_.input_enabled && input_node)
        input_node->prepare(static_cast<size_t>(device_.block_frames), device_.input_channels);
    if (preview_sampler) preview_sampler->prepare(static_cast<size_t>(device_.block_frames), rate);
    for (auto& s : track_samplers)
        if (s) s->prepare(max_frames, rate);
    for (auto& s : effect_samplers)
        if (s) s->prepare(max_frames, rate);
    if (master_strip) master_strip->set_sample_rate(rate);
    for (auto& bus : mixer_.buses())
        if (bus) bus->sample_rate = rate;
    for (auto& strip : mixer_.strips())
        if (strip) strip->sample_rate = rate;
    for (auto& clip : media_.clips())
        if (clip) clip->prepare_rate(rate);

    bool all_active = true;
    for (auto& node : plugins_.nodes()) {
        if (!node) continue;
        node->set_callback_budget(static_cast<double>(device_.block_frames) / rate * 1000000.0,
                                  &stats.last_callback_us);
        if (!node->activate(static_cast<int>(max_frames), rate)) {
            std::fprintf(stderr,
                         "AudioEngine: '%s' failed to reactivate after audio configuration change \xE2\x80\x94 left "
                         "inactive (dry passthrough)\n",
                         node->plugin_name.c_str());
            all_active = false;
        }
    }
    // Compensation delay rings start over empty at the new rate.
    constexpr std::uint64_t kDelayRingFrames = 16384;
    for (auto& fx : mixer_.fx_nodes()) {
        if (!fx) continue;
        fx->prepare_delay_ring(kDelayRingFrames);
        fx->compensation_delay = 0;
        fx->delay_write_index = 0;
    }
    for (auto& bus : mixer_.buses()) {
        if (!bus) continue;
        bus->prepare_delay_ring(kDelayRingFrames);
        bus->compensation_delay = 0;
        bus->delay_write_index = 0;
    }
    solve_and_apply_pdc();
    reset_audio_stats();
    return all_active;
}

}  // namespace zendri
