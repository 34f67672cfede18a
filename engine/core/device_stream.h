#pragma once
// The engine's device stream: the open stream and its configuration, the
// flags its callback, the device watch and the control side exchange, and
// the events reported to the host. Owned by the engine, whose device code
// (device_stream.cpp, the block sequence) drives it.
//
// Who calls what: "control" is the engine's control side (its guarded entry
// points, one thread at a time); "audio" is the device callback or a block
// driven in its place, which never allocates, locks or blocks; "watch" is
// the device watch's thread or the audio system's own notification thread,
// which only store flags. Members not marked otherwise are control-side.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cut_link.h"
#include "engine/core/device_types.h"
#include "engine/core/device_watch.h"

namespace zendri {

class AudioEngine;
class BoundedCall;
class ControlMutex;
class DeviceStream;

// What the audio system holds as the open stream's user data, in place of
// the engine: its callbacks reach the engine only through `engine`, which the
// engine cuts when it lets the stream go (a close, a device call given up),
// so that a call the device makes later touches nothing freed. Cut, a block
// is silence on the stream's `output_channels`.
struct StreamLink {
    StreamLink(AudioEngine* target, int outputs) : engine(target), output_channels(outputs) {}
    CutLink<AudioEngine> engine;
    const int output_channels;
};

// For a device member, with `mutex` held, before it touches the audio
// system: another thread's call into it ends first (waited for with the
// mutex free). Throws when that call has not returned within seconds.
void await_device_calls(ControlMutex& mutex, DeviceStream& device);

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

class DeviceStream {
public:
    DeviceStream() = default;
    ~DeviceStream();
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    // --- configuration (control writes with no block running; any thread reads) ---
    const DeviceConfig& config() const { return config_; }
    // A new processing rate and block size; the callback's copy of the rate
    // (read by the watch) follows.
    void set_processing(double rate, int frames) {
        config_.sample_rate = rate;
        callback_sample_rate_.store(rate, std::memory_order_release);
        config_.block_frames = frames;
    }
    // The shape of a stream being opened: input off until a device opened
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
    // The rate a device's reported rate is compared with (any thread).
    double callback_sample_rate() const { return callback_sample_rate_.load(std::memory_order_acquire); }
    // Seconds per tick of the host clock the callback's times count in.
    double host_tick_seconds() const { return host_tick_seconds_; }
    void set_host_tick_seconds(double seconds) { host_tick_seconds_ = seconds; }

    // --- output mapping -----------------------------------------------------------
    // Whether blocks go through the output mapping: set by the control side
    // or, for an output-pair command, by the audio thread; read by the audio thread.
    bool output_mapping_active() const { return output_mapping_active_.load(std::memory_order_acquire); }
    void set_output_mapping_active(bool on) { output_mapping_active_.store(on, std::memory_order_release); }
    // Audio: the graph's stereo scratch for a mapped block of `frames`, or
    // null when the scratch is too short for it.
    float* mapping_scratch(std::size_t frames) {
        return output_scratch_.size() >= 2 * frames ? output_scratch_.data() : nullptr;
    }
    // Control: room for blocks of `frames` (never shrinks).
    void reserve_output_scratch(std::size_t frames) {
        if (output_scratch_.size() < 2 * frames) output_scratch_.resize(2 * frames, 0.0f);
    }
    void release_output_scratch() { output_scratch_.clear(); }

    // --- the audio system and the open stream ---------------------------------------
    bool initialized() const { return initialized_.load(std::memory_order_acquire); }
    // Initialises the audio system once; throws with its own text when it cannot.
    void initialize_audio_system();
    // Terminates it, unless a stream of this process was abandoned (that
    // would close it).
    void terminate_audio_system();
    // Enumerates the devices afresh by initialising the audio system again:
    // false with a stream open, after a stream was abandoned, or when the
    // audio system does not come back.
    bool refresh_device_list();
    bool has_stream() const { return stream_ != nullptr; }
    bool stream_abandoned() const { return stream_abandoned_.load(std::memory_order_acquire); }
    // Whether the audio system can open nothing more in this process: a
    // stream was abandoned, or the JACK server it connected to went (one of
    // the same name started since would be reached through the dead client).
    bool stranded();
    // A call into the audio system that may wait for its server (a frozen
    // one answers nothing) is made with the control mutex free, so that it
    // holds no other member. It is marked under the mutex for its whole
    // member (`DeviceCall`); a device member of another thread waits for it
    // to end first (`wait_for_device_call`, no lock held, longer than a call
    // waits before it is given up), since it may rebuild the audio tables.
    class DeviceCall {
    public:
        explicit DeviceCall(DeviceStream& device);
        ~DeviceCall();
        DeviceCall(const DeviceCall&) = delete;
        DeviceCall& operator=(const DeviceCall&) = delete;

    private:
        DeviceStream& device_;
        bool marked_ = false;
    };
    bool device_call_elsewhere();
    bool wait_for_device_call();
    // The audio system's indices of the devices the stream opens (-1: none).
    void set_stream_devices(int output_device, int input_device) {
        stream_output_device_ = output_device;
        stream_input_device_ = input_device;
    }
    // The user data of a stream about to be opened for `engine`, kept until
    // its close (or for the process, when the stream is abandoned);
    // `forget_stream_link` when the audio system did not take it.
    StreamLink* link_stream(AudioEngine* engine, int output_channels);
    void forget_stream_link() { stream_link_.reset(); }
    // An open given up: the stream its call may still open holds the link,
    // and the audio system is stranded (this engine never terminates it).
    void give_up_open();
    // Takes the stream just opened (under the stream mutex: a liveness poll
    // may look at it from the watch).
    void adopt_stream(void* stream);
    // The next three need a stream open. Starts it, with `mutex` (held by
    // this thread, its device call marked) free while the device answers; a
    // device that is unavailable is reported gone and the failure thrown,
    // and one that does not answer within seconds is given up as by a stop.
    void start_stream(ControlMutex& mutex);
    // A stop in three steps, so that no lock is held while the device plays
    // its buffers out: `begin_stop` (control mutex held) marks the stream
    // stopping and asks the device to stop on a thread of its own, or
    // returns the stop already under way (null: nothing runs); `wait_for_stop`
    // (no lock held) waits for the device, a few seconds at most;
    // `end_stop` (control mutex held) takes the result: a device that did
    // not stop in time is given up as dead (`stream_died`), and its stream is
    // abandoned when it closes.
    std::shared_ptr<BoundedCall> begin_stop();
    std::shared_ptr<BoundedCall> stop_under_way() const { return stop_under_way_; }
    bool wait_for_stop(const BoundedCall& stop) const;
    void end_stop(const std::shared_ptr<BoundedCall>& stop, bool stopped);
    // A stream whose stop, start or abort was given up is dead: that call's
    // thread may still be inside it, so nothing but a close (which abandons
    // it) touches it.
    bool call_given_up() const { return call_given_up_; }
    // Ends the stream of a device that was lost: a dead device never plays
    // the buffers a stop would wait for. `begin_abort` (control mutex held)
    // marks it not running and tells whether the device is to be asked;
    // `abort_stream` asks it with `mutex` (held by this thread, its device
    // call marked) free, and gives the stream up as by a stop when the
    // device does not answer within seconds.
    bool begin_abort();
    void abort_stream(ControlMutex& mutex);
    // Closes the open stream and its device watch, with `mutex` (held by
    // this thread, its device call marked) free while the device answers;
    // the stream is taken out under it first. A stream whose JACK server
    // died or whose stop (start, abort) was given up is abandoned instead (closing would
    // wait for a server thread that never answers), and so is one whose
    // close does not return within seconds: it is reported dead and the
    // audio system stranded.
    void close_stream(ControlMutex& mutex);
    bool on_jack() const;

    // --- run state (control writes; audio and watch read) -------------------------
    // A report: the stream was started and no stop or loss has been seen
    // since. It goes false before the device has played its last block.
    bool is_running() const { return running_.load(std::memory_order_acquire); }
    // The one answer to "may a device block run now": the stream runs, or a
    // start, stop or abort is still with the device, which delivers blocks
    // until it returns. Whatever the control side does only because no block
    // runs (draining the command ring, freeing retired nodes, editing what a
    // block reads without the graph lock) asks this, never `is_running`.
    // Any thread; `running_` is read first, and every device call raises the
    // count before it clears `running_`, so a stop is never missed between.
    bool blocks_may_run() const;
    bool is_stopping() const { return stopping_.load(std::memory_order_acquire); }
    void set_stopping(bool on) { stopping_.store(on, std::memory_order_release); }
    // A stream just opened: not stopping, no events, not lost.
    void reset_for_open() {
        stopping_.store(false, std::memory_order_release);
        clear_events();
        stream_lost_.store(false, std::memory_order_release);
    }
    // The open stream lost its device, whoever cleared the reported events
    // since: decides whether the stream can still be closed.
    bool stream_lost() const { return stream_lost_.load(std::memory_order_acquire); }

    // --- events (set by any thread; the host reads and clears them) ----------------
    DeviceEvents events() const {
        DeviceEvents e;
        e.stream_died = stream_died_.load(std::memory_order_acquire);
        e.device_gone = device_gone_.load(std::memory_order_acquire);
        e.default_output_changed = default_output_changed_.load(std::memory_order_acquire);
        e.sample_rate_changed = sample_rate_changed_.load(std::memory_order_acquire);
        e.new_sample_rate = new_sample_rate_.load(std::memory_order_acquire);
        return e;
    }
    void clear_events() {
        stream_died_.store(false, std::memory_order_release);
        device_gone_.store(false, std::memory_order_release);
        default_output_changed_.store(false, std::memory_order_release);
        sample_rate_changed_.store(false, std::memory_order_release);
        new_sample_rate_.store(0.0, std::memory_order_release);
    }
    // A running stream's callback that never came back.
    void report_stream_died() { stream_died_.store(true, std::memory_order_release); }
    // An event as the device would report it (kinds as DeviceEvents names
    // them; a rate of 0 or less stands for 96 kHz); throws
    // std::invalid_argument for any other kind.
    void inject_event(const std::string& kind, double value);
    // Control or watch: a stream that stopped being active while it should
    // run died, whether or not its callback said so. Never waits for the
    // stream mutex.
    void poll_alive();
    // The audio system's thread: the stream ended by itself (unless stopping).
    void on_stream_finished();
    // Watch: what the device watch reports; only stores the event flags.
    void on_property(DeviceProperty property, bool read_ok, double value);

    // --- device watch -------------------------------------------------------------
    // Watches the open stream's devices (once per stream); close_stream ends
    // the watch.
    void register_listeners();

    // --- the block under way (audio writes; what it runs reads) ---------------------
    void set_realtime_block(bool on) { realtime_block_ = on; }
    bool realtime_block() const { return realtime_block_; }
    // The flag itself, for nodes that ask it from inside the block.
    const bool* realtime_block_flag() const { return &realtime_block_; }

    // --- driven blocks (control) -----------------------------------------------------
    // Directly driven blocks count as real-time ones (as a device's would).
    bool test_blocks_realtime() const { return test_blocks_realtime_; }
    void set_test_blocks_realtime(bool on) { test_blocks_realtime_ = on; }
    // A caller's block injected as the device input of the next device-free
    // render, with its channel count.
    bool test_input_active() const { return test_input_active_; }
    int test_input_channels() const { return test_input_channels_; }
    void set_test_input(int channels) {
        test_input_channels_ = channels;
        test_input_active_ = true;
    }

private:
    friend class EngineTestSeam;

    DeviceConfig config_;
    int wanted_output_channels_ = 2;
    std::atomic<double> callback_sample_rate_{44100.0};
    double host_tick_seconds_ = 0.0;
    std::atomic<bool> output_mapping_active_{false};
    std::vector<float> output_scratch_;

    void* stream_ = nullptr;
    std::mutex stream_mutex_;        // keeps a liveness poll off a stream being taken out
    // A dead device's stream that could not be closed, or a JACK server gone
    // under the audio system: it is never terminated again in this process.
    std::atomic<bool> stream_abandoned_{false};
    // Sets it, and tells every engine of the process that the audio system
    // stays where it is.
    void abandon_audio_system();
    bool may_terminate_audio_system();
    // Why the audio system's JACK client may no longer be asked anything (its
    // server went, froze, or dropped it), or null while it may be.
    const char* audio_system_client_lost();
    // One look at whether the JACK server accepts a client and still has the
    // audio system's (tests give their own).
    std::function<bool(const std::string&, const std::string&)> server_answers_ = jack_server_answers;
    // `call` on a thread of its own: the caller waits for it with no lock
    // held, `limit` at most (`wait_for_device`), and a call not back by then
    // is left to its thread, so it must touch nothing of the engine's.
    static std::shared_ptr<BoundedCall> call_on_own_thread(std::function<void()> call);
    static bool wait_for_device(const BoundedCall& call, std::chrono::milliseconds limit);
    // `call` into the open stream on a thread of its own, waited for with
    // `mutex` (held by this thread) free, the client limit at most; false
    // when it was not back in time: the stream is then given up.
    bool call_stream(ControlMutex& mutex, const char* what, std::function<void(void*)> call);
    // A device call not back in time: the device is taken for dead, its
    // stream never reaches the engine again and is abandoned when it closes.
    void give_up_stream(const char* what);
    // When the audio system is stranded: the stream is parted from as a
    // given-up one is, its device asked nothing; true then.
    bool part_if_stranded(const char* what);
    // The stream reaches the engine no more and is abandoned, not closed.
    void part_from_stream();
    // That look within the device's limit: no value when the server did not
    // answer in time (its look is left to its thread).
    std::optional<bool> look_at_server(std::chrono::milliseconds limit);
    std::atomic<bool> initialized_{false};
    // The thread whose call into the audio system is under way (none: no call).
    std::mutex device_call_mutex_;
    std::condition_variable device_call_ended_;
    std::thread::id device_caller_{};
    int stream_output_device_ = -1;  // the audio system's indices of the open stream's devices
    int stream_input_device_ = -1;
    std::string jack_server_;  // the JACK server the audio system was initialised on
    std::string jack_client_name_;  // the audio system's own client on it ("": none known)
    // Hears that server go (none when the audio system has no JACK client).
    JackServerPresence jack_presence_;
    void watch_jack_server();

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    // Device calls under way that may leave blocks coming (a start, a stop
    // not yet ended, an abort): see blocks_may_run.
    std::atomic<int> device_calls_{0};
    struct BlocksCall;
    // Tests only: runs on the stopping thread as its wait for the device
    // begins (no lock held), so that a test keeps a stop in that window.
    std::function<void()> before_stop_wait_;
    // Under the control mutex: the stop waiting for the device, and whether
    // a call into the stream was given up on (the stream then is never closed).
    std::shared_ptr<BoundedCall> stop_under_way_;
    bool call_given_up_ = false;
    std::atomic<bool> stream_lost_{false};
    std::atomic<bool> stream_died_{false};
    std::atomic<bool> device_gone_{false};
    std::atomic<bool> default_output_changed_{false};
    std::atomic<bool> sample_rate_changed_{false};
    std::atomic<double> new_sample_rate_{0.0};

    bool realtime_block_ = false;
    bool test_blocks_realtime_ = false;
    bool test_input_active_ = false;
    int test_input_channels_ = 0;

    DeviceListSource device_list_source_;  // null: the system's list; tests give their own
    // Whether the open stream runs on a JACK server (set with its watch): a
    // loss the watch reports is then its server's, and the stream is dead.
    std::atomic<bool> stream_on_jack_{false};
    // Tests only: answers in place of the audio system whether the stream is
    // active (one that keeps calling it active, as the audio system does until
    // its own client hears its server go).
    std::function<int(void*)> stream_active_;
    std::chrono::milliseconds device_poll_period_{250};
    // Where the watch's reports go: cut (under its mutex) when the stream is
    // taken out, so that a watch whose close is left to its own thread never
    // reaches the engine again.
    using WatchLink = CutLink<DeviceStream>;
    std::shared_ptr<WatchLink> watch_link_;
    std::shared_ptr<StreamLink> stream_link_;
    // Last: its thread reports into the flags above, so it is joined first.
    std::unique_ptr<DeviceWatch> device_watch_;
};

}  // namespace zendri
