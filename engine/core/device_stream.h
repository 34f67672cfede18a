#pragma once
// The engine's device stream: the open stream and its configuration, the
// flags its callback, the device watch and the control side exchange, and
// the events reported to the host. Owned by the engine, whose device code
// (device_stream.cpp, the block sequence) is the only user.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/device_types.h"
#include "engine/core/device_watch.h"

namespace zendri {

// The processing configuration and the open stream's shape: one value the
// control side sets while no block runs (stream stopped or closed) and the
// callback only reads.
struct DeviceConfig {
    double sample_rate = 44100.0;
    int block_frames = 256;
    int processing_channels = 2;  // the graph's width: the device's outputs are mapped from it
    int output_channels = 2;
    bool input_enabled = false;
    int input_channels = 2;
    StreamLatency latency;
};

struct DeviceStream {
    // --- configuration (control side writes, no block running; any thread reads) ---
    const DeviceConfig& config() const { return config_; }
    // A new processing rate and block size; the callback's copy of the rate
    // (read by the device watch's thread) follows.
    void set_processing(double rate, int frames) {
        config_.sample_rate = rate;
        callback_sample_rate.store(rate, std::memory_order_release);
        config_.block_frames = frames;
    }
    // The shape of a stream being opened: input off until the device opened
    // with it, the graph's width stereo.
    void begin_open_shape() {
        config_.processing_channels = 2;
        config_.input_enabled = false;
        config_.input_channels = 0;
    }
    void set_stream_shape(int outputs, bool with_input, int inputs) {
        config_.input_enabled = with_input;
        config_.input_channels = with_input ? inputs : 0;
        config_.output_channels = outputs;
    }
    void disable_input() { config_.input_enabled = false; }
    void set_output_channels(int channels) { config_.output_channels = channels; }
    void set_latency(const StreamLatency& latency) { config_.latency = latency; }
    // The output channel count asked for at the next open (2 below 3).
    int wanted_output_channels() const { return wanted_output_channels_; }
    void set_wanted_output_channels(int channels) { wanted_output_channels_ = channels < 3 ? 2 : channels; }


    // The reported events as they stand.
    DeviceEvents events() const {
        DeviceEvents e;
        e.stream_died = stream_died.load(std::memory_order_acquire);
        e.device_gone = device_gone.load(std::memory_order_acquire);
        e.default_output_changed = default_output_changed.load(std::memory_order_acquire);
        e.sample_rate_changed = sample_rate_changed.load(std::memory_order_acquire);
        e.new_sample_rate = new_sample_rate.load(std::memory_order_acquire);
        return e;
    }
    void clear_events() {
        stream_died.store(false, std::memory_order_release);
        device_gone.store(false, std::memory_order_release);
        default_output_changed.store(false, std::memory_order_release);
        sample_rate_changed.store(false, std::memory_order_release);
        new_sample_rate.store(0.0, std::memory_order_release);
    }
    bool is_running() const { return running.load(std::memory_order_acquire); }

    void* stream = nullptr;
    std::mutex stream_mutex;        // keeps a liveness poll off a stream being closed
    bool stream_abandoned = false;  // a dead device's stream that could not be closed
    bool initialized = false;
    std::atomic<bool> running{false};
    std::atomic<double> callback_sample_rate{44100.0};
    std::atomic<bool> output_mapping_active{false};
    std::vector<float> output_scratch;
    std::atomic<bool> stopping{false};
    std::atomic<bool> stream_died{false};
    std::atomic<bool> device_gone{false};
    std::atomic<bool> default_output_changed{false};
    std::atomic<bool> sample_rate_changed{false};
    std::atomic<double> new_sample_rate{0.0};
    // Device ids are PortAudio indices plus one, so that 0 stays "none".
    int listener_output_device = 0;
    int listener_input_device = 0;
    bool default_output_listener = false;
    int stream_output_device = -1;  // PortAudio indices of the open stream's devices
    int stream_input_device = -1;
    std::unique_ptr<DeviceWatch> device_watch;
    std::string jack_server;              // the JACK server the audio system was initialised on
    DeviceListSource device_list_source;  // null: the system's list; tests give their own
    std::chrono::milliseconds device_poll_period{250};
    // The open stream lost its device, whoever cleared the reported events since:
    // decides whether the stream can still be closed. Cleared by open_stream.
    std::atomic<bool> stream_lost{false};
    double host_tick_seconds = 0.0;
    bool realtime_block = false;
    bool test_blocks_realtime = false;
    bool test_input_active = false;
    int test_input_channels = 0;

private:
    friend class EngineTestSeam;
    DeviceConfig config_;
    int wanted_output_channels_ = 2;
};

}  // namespace zendri
