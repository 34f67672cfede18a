#include <pa_jack.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/audio_system_users.h"
#include "engine/core/engine_exit.h"
#include "engine/graph/control_mutex_released.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_call.h"
#include "platform/midi/bounded_jack_client.h"
#include "engine/media/audio_file_node.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/input_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/timeline/rate_limit.h"
#include "platform/midi/midi_client.h"

namespace zendri {

namespace {

std::runtime_error pa_error(const char* what, PaError code) {
    return std::runtime_error(std::string(what) + Pa_GetErrorText(code));
}

// Past this block size the buffers sized from it would be gigabytes: refused
// with the other malformed requests.
constexpr int kMaxProcessingFrames = 32768;
// Every part of the engine sizes from the rate: it meets the bound every
// caller's rate meets.
bool valid_processing(double rate, int frames) {
    return sample_rate_within(rate) && frames >= 1 && frames <= kMaxProcessingFrames;
}

constexpr const char* kBadProcessing = "Processing configuration requires a positive sample rate and block size (a "
                                       "rate of 1..768000 Hz, a block of 1..32768 frames)";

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

// --- the device stream's own operations -------------------------------------------

namespace {
// The audio system kept a client whose server (or device) went: anything
// opened through it would call into the dead client.
constexpr const char* kAudioSystemStranded = ZENDRI_AUDIO_SYSTEM_STRANDED_TEXT;
constexpr const char* kStreamDied = "The stream died; close it";
constexpr const char* kDeviceBusy =
    "Device busy: another thread's call into the audio system has not returned within seconds";
// Longer than any device takes to play its buffers out.
constexpr auto kStopLimit = std::chrono::seconds(4);
// Longer than a server that answers takes to set up or tear down a client
// (a loaded one included: a close or a look given up strands the audio
// system for the rest of the process).
constexpr auto kClientLimit = std::chrono::seconds(10);
// How long a member waits for another thread's device call before it answers
// busy: past kClientLimit, at which a start or an abort under way is given
// up. With the same limit, a stop that came just after such a call would be
// refused as busy a moment before the call gives up and lets it through.
constexpr auto kCallWaitLimit = 2 * kClientLimit;
// At the host's exit another thread's device call may never end: a thread
// waiting in one parks for good when it would come back into the exiting
// interpreter. The exit goes on without that engine after as long as it
// waits for an engine's mutex.
constexpr auto kExitCallWaitLimit = std::chrono::seconds(2);

}  // namespace

void await_device_calls(ControlMutex& mutex, DeviceStream& device) {
    while (device.device_call_elsewhere()) {
        bool ended = false;
        {
            ControlMutexReleased free(mutex);
            ended = device.wait_for_device_call();
        }
        if (!ended) throw std::runtime_error(kDeviceBusy);
    }
}

DeviceStream::DeviceCall::DeviceCall(DeviceStream& device) : device_(device) {
    std::lock_guard<std::mutex> lock(device_.device_call_mutex_);
    if (device_.device_caller_ != std::thread::id{}) return;  // this thread's own, further up
    device_.device_caller_ = std::this_thread::get_id();
    marked_ = true;
}

DeviceStream::DeviceCall::~DeviceCall() {
    if (!marked_) return;
    std::lock_guard<std::mutex> lock(device_.device_call_mutex_);
    device_.device_caller_ = std::thread::id{};
    device_.device_call_ended_.notify_all();
}

bool DeviceStream::device_call_elsewhere() {
    std::lock_guard<std::mutex> lock(device_call_mutex_);
    return device_caller_ != std::thread::id{} && device_caller_ != std::this_thread::get_id();
}

bool DeviceStream::wait_for_device_call() {
    std::unique_lock<std::mutex> lock(device_call_mutex_);
    if (device_caller_ == std::thread::id{}) return true;
    lock.unlock();
    BlockingWait waiting;
    lock.lock();
    const std::chrono::seconds limit = engine_threads_stopped_for_exit() ? kExitCallWaitLimit : kCallWaitLimit;
    return device_call_ended_.wait_for(lock, limit, [&] { return device_caller_ == std::thread::id{}; });
}

void DeviceStream::give_up_open() {
    if (stream_link_) {
        stream_link_->engine.cut();
        keep_for_process(std::move(stream_link_));
    }
    abandon_audio_system();
}

void DeviceStream::abandon_audio_system() {
    stream_abandoned_ = true;
    zendri_audio_system_strand();
}

bool DeviceStream::stranded() {
    if (stream_abandoned_) return true;
    if (!jack_presence_.gone()) return false;
    abandon_audio_system();
    return true;
}

namespace {

constexpr PaError kOldJackServerSilent = ZENDRI_AUDIO_SYSTEM_OLD_SERVER_SILENT;
constexpr PaError kAudioSystemElsewhere = ZENDRI_AUDIO_SYSTEM_ELSEWHERE;
constexpr PaError kAudioSystemBusy = ZENDRI_AUDIO_SYSTEM_BUSY;
constexpr PaError kAudioSystemStuck = ZENDRI_AUDIO_SYSTEM_STUCK;
constexpr PaError kAudioSystemParents = ZENDRI_AUDIO_SYSTEM_PARENTS;
constexpr PaError kAudioSystemSetUpHung = ZENDRI_AUDIO_SYSTEM_SET_UP_HUNG;

// libjack serves one server per process: the MIDI layer's JACK client moves
// to the server the audio system is about to join, before PortAudio opens
// its client there. Every first user's set-up comes here (the process-wide
// turn calls back), a device query's too, so the MIDI layer follows the audio
// system wherever it is set up. While the MIDI layer's client of a server
// that does not answer is still closing, libjack would hold the audio
// system's open as long: the audio system is not set up then.
// A forked child whose parent was inside the JACK library at the fork never
// gets out of its copy's lock: it is refused as for the parent's audio system.
int move_midi_layer(const char* server) {
    if (jack_client_calls_left_by_parent()) return ZENDRI_AUDIO_SYSTEM_PARENTS;
    return midi::use_jack_server(server) ? 1 : 0;
}
void* wait_begins() { return new BlockingWait; }
void wait_ends(void* token) { delete static_cast<BlockingWait*>(token); }

// Set up already for another user, the audio system only counts one more, and
// its JACK client stays on the server it is on: the MIDI layer stays there
// too, or the engines playing there would lose its ports. An engine naming
// another server is refused (with that server in `in_use`), unless device
// queries alone hold it there (it waits for them); one that `joins` (a query,
// or an engine counted again beside the others) takes it there.
PaError set_up_on_the_named_server(std::string& in_use, int joins) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        const ZendriAudioSystemHooks hooks{&move_midi_layer, &wait_begins, &wait_ends};
        zendri_audio_system_set_hooks(&hooks);
    });
    char server[256] = "";
    const int err = zendri_audio_system_count(joins, server, sizeof server);
    in_use = server;
    return err;
}

// What a caller is told when the audio system was not set up for it.
std::string audio_system_refusal(PaError err, const std::string& in_use) {
    if (err == kOldJackServerSilent)
        return "the JACK server the MIDI layer leaves does not answer; the audio system is not set up until it does";
    if (err == kAudioSystemBusy || err == kAudioSystemSetUpHung) return kDeviceBusy;
    if (err == kAudioSystemParents) return ZENDRI_AUDIO_SYSTEM_PARENTS_TEXT;
    if (err == kAudioSystemStuck)
        return std::string(kAudioSystemStranded) + " (it stays on the JACK server \"" + in_use + "\")";
    if (err == kAudioSystemElsewhere)
        return "the audio system is up on the JACK server \"" + in_use +
               "\" for other users in this process (engines, or a device query); it joins \"" +
               midi::jack_server_name(jack_server_in_environment()) + "\" once they have all let it go";
    return std::string("Pa_Initialize failed: ") + Pa_GetErrorText(err);
}

}  // namespace

bool count_audio_system_user(std::string* refusal, bool brief) {
    std::string in_use;
    const PaError err = set_up_on_the_named_server(in_use, brief ? ZENDRI_AUDIO_SYSTEM_BRIEF : 1);
    if (err == paNoError) return true;
    if (refusal) *refusal = audio_system_refusal(err, in_use);
    return false;
}

void release_audio_system_user(bool brief) {
    if (brief)
        zendri_audio_system_release_brief();
    else
        zendri_audio_system_release();
}

void DeviceStream::initialize_audio_system() {
    if (initialized_) return;
    if (stream_abandoned_) throw std::runtime_error(kAudioSystemStranded);
    std::string in_use;
    const PaError err = set_up_on_the_named_server(in_use, 0);
    if (err != paNoError) throw std::runtime_error(audio_system_refusal(err, in_use));
    jack_server_ = jack_server_in_environment();
    initialized_ = true;
    watch_jack_server();
}

void DeviceStream::watch_jack_server() {
    jack_presence_.close();
    jack_client_name_.clear();
    // A stranded audio system's client is never asked anything again.
    if (zendri_audio_system_stranded()) return;
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiInfo* info = jack >= 0 ? Pa_GetHostApiInfo(jack) : nullptr;
    if (!info || info->deviceCount <= 0) return;
    const char* name = nullptr;
    if (PaJack_GetClientName(&name) == paNoError && name) jack_client_name_ = name;
    // A server that does not let the presence client in (frozen) leaves the
    // engine without the watch, as one that refuses it does: the audio
    // system is up already, and its take-down still asks the server first.
    jack_presence_.open(jack_server_);
}

// Terminating the audio system closes its JACK client, which aborts the
// process once that client's server has gone. The audio system is then kept
// up for the rest of the process, as after an abandoned stream.
//
// The server is asked about the audio system's own client, not just whether
// it answers: a freeze can make it drop that client alone while every other
// client of ours (the presence client, a probe) answers on.
//
// A loaded server refuses a client now and then although it runs on, and
// the verdict holds for the rest of the process: the server counts as gone
// only when it refuses every one of several looks (a gone server refuses
// each at once, so the looks cost it little).
bool DeviceStream::may_terminate_audio_system() {
    if (stream_abandoned_) return false;
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiInfo* info = jack >= 0 ? Pa_GetHostApiInfo(jack) : nullptr;
    if (!info || info->deviceCount <= 0) return true;
    const char* lost = audio_system_client_lost();
    if (!lost) return true;
    abandon_audio_system();
    std::fprintf(stderr, "AudioEngine: %s; the audio system is kept up, not terminated\n", lost);
    return false;
}

const char* DeviceStream::audio_system_client_lost() {
    // A server that went since the audio system connected is not asked
    // again: one of the same name may have started meanwhile, and would
    // answer for a client that is not the audio system's.
    if (jack_presence_.gone()) return "the JACK server went away since the audio system connected";
    // Stranded by any user (a look, stop or close its server never answered
    // among them), the audio system's client is never asked again: a look
    // given up still holds libjack inside it, so each later look would wait
    // its whole limit too.
    if (zendri_audio_system_stranded()) return "the audio system is stranded on its JACK server";
    // A server that does not answer one look in time (frozen) is not looked
    // at again: each look would wait as long, beside the last one's thread.
    // Nor is one whose probe gave up its open: the probe then says refused,
    // late, and each further look would wait as long again. All the looks
    // share one limit, so the verdict never costs more than one look may.
    constexpr int kServerLooks = 5;
    const auto until = std::chrono::steady_clock::now() + BoundedCall::limit_now(kClientLimit);
    for (int look = 0; look < kServerLooks; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || jack_server_silent(jack_server_)) break;
        const std::optional<bool> answered = look_at_server(left);
        if (answered.value_or(false)) return nullptr;
        if (!answered) break;
    }
    return "the JACK server no longer answers, or dropped the audio system's client";
}

std::optional<bool> DeviceStream::look_at_server(std::chrono::milliseconds limit) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<BoundedCall> look =
        call_on_own_thread([answers = server_answers_, server = jack_server_, client = jack_client_name_, answered] {
            answered->store(answers(server, client), std::memory_order_release);
        });
    if (!wait_for_device(*look, limit)) return std::nullopt;
    return answered->load(std::memory_order_acquire);
}

void DeviceStream::terminate_audio_system() {
    if (initialized_ && may_terminate_audio_system()) release_audio_system_user();
    initialized_ = false;
    // Kept up with the audio system: its server may not answer a close.
    if (stream_abandoned_) jack_presence_.leave_open();
    jack_presence_.close();
}

bool DeviceStream::refresh_device_list() {
    if (stream_) return false;
    if (initialized_ && !stream_abandoned_) may_terminate_audio_system();
    // After a stream was abandoned the audio system is never terminated again
    // in this process, and initialising it once more only counts a reference:
    // nothing would be enumerated afresh, so the answer is no (the engine is
    // still left initialised, on the list it has).
    if (stream_abandoned_) {
        if (!initialized_ && count_audio_system_user()) initialized_ = true;
        return false;
    }
    const bool was_initialized = initialized_;
    if (initialized_) {
        release_audio_system_user();
        initialized_ = false;
    }
    // The presence client is one of the old server's: while it is open,
    // libjack stays on that server whatever the next client names (its server
    // answered the look above, so the close returns).
    jack_presence_.close();
    jack_client_name_.clear();
    std::string in_use;
    const PaError err = set_up_on_the_named_server(in_use, 0);
    if ((err == kAudioSystemElsewhere || err == kAudioSystemStuck) && was_initialized) {
        // Other engines hold the audio system on this engine's server: it
        // stays there with them, on the list it has.
        if (count_audio_system_user()) {
            initialized_ = true;
            watch_jack_server();
        }
        return false;
    }
    if (err != paNoError) return false;
    jack_server_ = jack_server_in_environment();
    initialized_ = true;
    watch_jack_server();
    return true;
}

DeviceStream::~DeviceStream() {
    // A stream the engine could not close (its device never answered) may
    // still call back after the engine is gone.
    if (stream_link_) {
        stream_link_->engine.cut();
        keep_for_process(std::move(stream_link_));
    }
}

StreamLink* DeviceStream::link_stream(AudioEngine* engine, int output_channels) {
    stream_link_ = std::make_shared<StreamLink>(engine, output_channels);
    return stream_link_.get();
}

void DeviceStream::adopt_stream(void* stream) {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    stream_ = stream;
}

bool DeviceStream::blocks_may_run() const {
    return running_.load(std::memory_order_seq_cst) || device_calls_.load(std::memory_order_seq_cst) > 0;
}

// A device call that may deliver blocks before it returns, counted for
// blocks_may_run while it lasts.
struct DeviceStream::BlocksCall {
    explicit BlocksCall(std::atomic<int>& calls) : calls_(calls) { calls_.fetch_add(1, std::memory_order_seq_cst); }
    ~BlocksCall() { calls_.fetch_sub(1, std::memory_order_seq_cst); }
    BlocksCall(const BlocksCall&) = delete;
    BlocksCall& operator=(const BlocksCall&) = delete;

private:
    std::atomic<int>& calls_;
};

void DeviceStream::start_stream(ControlMutex& mutex) {
    // Stranded by any user, the audio system's client may be one its server
    // dropped: this stream is not started through it.
    if (stream_abandoned_ || zendri_audio_system_stranded()) throw std::runtime_error(kAudioSystemStranded);
    // The first block may come before the device answers.
    BlocksCall starting(device_calls_);
    // Every other device member waits for this call's mark, so the stream
    // stays as it is meanwhile.
    auto result = std::make_shared<std::atomic<PaError>>(paNoError);
    if (!call_stream(mutex, "start", [result](void* stream) {
            result->store(audio_system::parked_on_abort([stream] { return Pa_StartStream(stream); }));
        }))
        throw std::runtime_error(kStreamDied);
    const PaError err = result->load();
    if (err != paNoError) {
        if (err == paDeviceUnavailable) device_gone_.store(true, std::memory_order_release);
        throw pa_error("Pa_StartStream failed: ", err);
    }
    running_.store(true, std::memory_order_release);
}

std::shared_ptr<BoundedCall> DeviceStream::call_on_own_thread(std::function<void()> call) {
    return std::make_shared<BoundedCall>(std::move(call));
}

bool DeviceStream::wait_for_device(const BoundedCall& call, std::chrono::milliseconds limit) {
    if (call.done()) return true;
    BlockingWait waiting;
    return call.wait(limit);
}

bool DeviceStream::call_stream(ControlMutex& mutex, const char* what, std::function<void(void*)> call) {
    // The thread holds the stream's link: the device may call through it
    // until the call returns, however late.
    const std::shared_ptr<BoundedCall> pending =
        call_on_own_thread([call = std::move(call), stream = stream_, link = stream_link_] { call(stream); });
    bool answered = false;
    {
        ControlMutexReleased free(mutex);  // the server may not answer
        answered = wait_for_device(*pending, kClientLimit);
    }
    if (!answered) give_up_stream(what);
    return answered;
}

void DeviceStream::give_up_stream(const char* what) {
    part_from_stream();
    std::fprintf(stderr, "AudioEngine: the audio device did not %s within seconds; its stream is given up\n", what);
}

bool DeviceStream::part_if_stranded(const char* what) {
    if (!zendri_audio_system_stranded()) return false;
    part_from_stream();
    std::fprintf(stderr, "AudioEngine: the audio system is stranded; its stream is given up, not asked to %s\n", what);
    return true;
}

void DeviceStream::part_from_stream() {
    call_given_up_ = true;
    stream_lost_.store(true, std::memory_order_release);
    stream_died_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_seq_cst);
    // Whatever the device does with the stream from now on (the call's own
    // return included) reaches the engine no more.
    if (stream_link_) stream_link_->engine.cut();
    // The server that never answered holds the call's thread inside its
    // client: no user of the process may call into that client from now on
    // (another's start would wait the whole client limit on it again).
    abandon_audio_system();
}

std::shared_ptr<BoundedCall> DeviceStream::begin_stop() {
    if (!running_.load(std::memory_order_acquire) || !stream_) return stop_under_way_;
    // Stranded by any user (another engine's stop its frozen server never
    // answered among them), the client is asked nothing more: each stop
    // would wait its whole limit on it.
    if (part_if_stranded("stop")) return nullptr;
    // Counted until end_stop: the device plays its last blocks meanwhile.
    device_calls_.fetch_add(1, std::memory_order_seq_cst);
    stopping_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_seq_cst);
    // A device that never answers (a frozen server) keeps the stop's thread,
    // not the engine.
    stop_under_way_ = call_on_own_thread([stream = stream_, link = stream_link_] {
        audio_system::parked_on_abort([stream] { Pa_StopStream(stream); });
    });
    return stop_under_way_;
}

bool DeviceStream::wait_for_stop(const BoundedCall& stop) const {
    if (before_stop_wait_) before_stop_wait_();
    return wait_for_device(stop, kStopLimit);
}

void DeviceStream::end_stop(const std::shared_ptr<BoundedCall>& stop, bool stopped) {
    if (stop_under_way_ != stop) return;  // another caller took the result already
    stop_under_way_.reset();
    // A device that did not stop in time is taken for dead (it has not
    // called for a block in seconds): no block is waited for any more.
    device_calls_.fetch_sub(1, std::memory_order_seq_cst);
    if (!stopped) give_up_stream("stop");
}

bool DeviceStream::begin_abort() {
    // Counted until abort_stream has the device's answer: the device may
    // play a block meanwhile.
    device_calls_.fetch_add(1, std::memory_order_seq_cst);
    running_.store(false, std::memory_order_seq_cst);
    // A stream whose JACK server died has nothing left to abort: asking the
    // audio system to would wait for a device thread that is gone (it may
    // not have seen the server go, and still call the stream active).
    if (stream_lost_.load(std::memory_order_acquire) && on_jack()) {
        device_calls_.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    // Nor is a stranded audio system's client asked to abort.
    if (part_if_stranded("abort")) {
        device_calls_.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

// Only after begin_abort answered true.
void DeviceStream::abort_stream(ControlMutex& mutex) {
    call_stream(mutex, "abort", [](void* stream) {
        audio_system::parked_on_abort([stream] {
            if (Pa_IsStreamActive(stream) == 1) Pa_AbortStream(stream);
        });
    });
    device_calls_.fetch_sub(1, std::memory_order_seq_cst);
}

void DeviceStream::close_stream(ControlMutex& mutex) {
    // From here on no report of the watch reaches the engine, wherever the
    // watch ends.
    if (watch_link_) watch_link_->cut();
    watch_link_.reset();
    // Nor does anything the audio system calls for the stream, whatever
    // becomes of it: its link goes with the close's thread, or is kept for
    // the process when the stream is abandoned (never closed).
    std::shared_ptr<StreamLink> link = std::move(stream_link_);
    if (link) link->engine.cut();
    std::shared_ptr<DeviceWatch> watch = std::move(device_watch_);
    void* stream = nullptr;
    {
        std::lock_guard<std::mutex> lock(stream_mutex_);
        stream = stream_;
        stream_ = nullptr;
    }
    bool close = stream != nullptr;
    if (call_given_up_) {
        // The device still holds the given-up call's thread inside the stream, and
        // the watch's client is of a server that may no longer answer.
        call_given_up_ = false;
        abandon_audio_system();
        close = false;
        if (watch) watch->leave_jack_client_open();
        if (link) keep_for_process(link);
        std::fprintf(stderr, "AudioEngine: the audio device never answered its stream; it is abandoned, not closed\n");
    } else if (close && on_jack()) {
        // Closing a stream whose JACK server died waits forever for the
        // server's thread, or aborts the process (the client's ports cannot
        // be taken down); the handle is given up instead, and the audio system
        // is not terminated in this process any more (that would close it).
        // The server is looked at as the take-down does: a stream that never
        // ran has no device thread to have seen it go, and the watch's notice
        // may not have come yet.
        const char* lost = stream_lost_.load(std::memory_order_acquire) ? "the audio device died" : nullptr;
        if (!lost) {
            {
                ControlMutexReleased free(mutex);  // the server may not answer
                lost = audio_system_client_lost();
            }
            // As the audio system's own client, the watch's is kept: a server
            // that did not answer the look may not answer its close either.
            if (lost && watch) watch->leave_jack_client_open();
        }
        if (lost) {
            abandon_audio_system();
            close = false;
            if (link) keep_for_process(link);
            std::fprintf(stderr, "AudioEngine: %s; its stream is abandoned, not closed\n", lost);
        }
    }
    if (!watch && !close) return;
    // The watch goes first: its thread polls the stream.
    const std::shared_ptr<BoundedCall> closing =
        call_on_own_thread([watch = std::move(watch), stream, close, link]() mutable {
            watch.reset();
            if (close) audio_system::parked_on_abort([stream] { Pa_CloseStream(stream); });
        });
    bool closed = false;
    {
        ControlMutexReleased free(mutex);  // the server may not answer
        closed = wait_for_device(*closing, kClientLimit);
    }
    if (closed) return;
    // A device that does not answer in seconds is taken for dead, as by a
    // stop. Whatever the close's thread still holds stays with it; the audio
    // system is not terminated in this process any more (that would close it
    // again).
    abandon_audio_system();
    stream_lost_.store(true, std::memory_order_release);
    stream_died_.store(true, std::memory_order_release);
    std::fprintf(stderr, "AudioEngine: the audio device did not close within seconds; its stream is abandoned\n");
}

bool DeviceStream::on_jack() const {
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaDeviceInfo* info = stream_output_device_ >= 0 ? Pa_GetDeviceInfo(stream_output_device_) : nullptr;
    return jack >= 0 && info && info->hostApi == jack;
}

void DeviceStream::on_stream_finished() {
    if (stopping_.load(std::memory_order_acquire)) return;
    stream_lost_.store(true, std::memory_order_release);
    stream_died_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

void DeviceStream::on_property(DeviceProperty property, bool read_ok, double value) {
    switch (property) {
    case DeviceProperty::DefaultOutput:
        default_output_changed_.store(true, std::memory_order_release);
        break;
    case DeviceProperty::NominalSampleRate:
        // The engine's own rate, read atomically: this runs off the control thread.
        if (read_ok && value > 0.0 &&
            std::fabs(value - callback_sample_rate_.load(std::memory_order_acquire)) > 0.5) {
            new_sample_rate_.store(value, std::memory_order_release);
            sample_rate_changed_.store(true, std::memory_order_release);
        }
        break;
    case DeviceProperty::Alive:
        if (!read_ok || value == 0.0) {
            stream_lost_.store(true, std::memory_order_release);
            device_gone_.store(true, std::memory_order_release);
        }
        break;
    }
}

void DeviceStream::poll_alive() {
    if (!running_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(stream_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !stream_) return;
    // A JACK server the watch heard go took the stream with it. The audio
    // system's client hears it on a libjack thread of its own, which on a
    // loaded machine was seen not to within 30 s: until then the audio
    // system calls the stream active, and nothing else would report it dead.
    const bool server_gone =
        stream_on_jack_.load(std::memory_order_acquire) && stream_lost_.load(std::memory_order_acquire);
    const bool inactive = (stream_active_ ? stream_active_(stream_) : Pa_IsStreamActive(stream_)) == 0;
    if ((server_gone || inactive) && running_.load(std::memory_order_acquire) &&
        !stopping_.load(std::memory_order_acquire)) {
        stream_lost_.store(true, std::memory_order_release);
        stream_died_.store(true, std::memory_order_release);
        running_.store(false, std::memory_order_release);
    }
}

void DeviceStream::inject_event(const std::string& kind, double value) {
    if (kind == "stream_died") {
        stream_died_.store(true, std::memory_order_release);
    } else if (kind == "device_gone") {
        device_gone_.store(true, std::memory_order_release);
    } else if (kind == "default_output_changed") {
        default_output_changed_.store(true, std::memory_order_release);
    } else if (kind == "sample_rate_changed") {
        new_sample_rate_.store(value > 0.0 ? value : 96000.0, std::memory_order_release);
        sample_rate_changed_.store(true, std::memory_order_release);
    } else {
        throw std::invalid_argument("unknown device event kind: " + kind);
    }
}

void DeviceStream::register_listeners() {
    if (!stream_ || device_watch_) return;
    DeviceWatch::Config config;
    config.source = device_list_source_;
    config.period = device_poll_period_;
    config.jack = on_jack();
    stream_on_jack_.store(config.jack, std::memory_order_release);
    config.jack_server = jack_server_;
    // A device of the list that vanishes reports itself gone; JACK's server is
    // watched by its own client instead.
    const auto key_of = [](int device) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        return info && info->name && alsa >= 0 && info->hostApi == alsa ? alsa_device_key(info->name) : std::string();
    };
    config.watched_keys.push_back(key_of(stream_output_device_));
    if (config_.input_enabled && stream_input_device_ >= 0 && stream_input_device_ != stream_output_device_)
        config.watched_keys.push_back(key_of(stream_input_device_));
    auto link = std::make_shared<WatchLink>(this);
    watch_link_ = link;
    device_watch_ = std::make_unique<DeviceWatch>(
        std::move(config),
        [link](DeviceProperty property, bool read_ok, double value) {
            link->with([&](DeviceStream& stream) { stream.on_property(property, read_ok, value); });
        },
        [link] { link->with([](DeviceStream& stream) { stream.poll_alive(); }); });
}

// --- the engine's device entry points --------------------------------------------

void AudioEngine::open_stream(int device_index, double rate, int frames_per_buffer, int input_device_index,
                              bool enable_input, int requested_input_channels, int requested_output_channels) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (!device_.initialized()) throw std::runtime_error("Engine not initialized");
    if (device_.stranded()) throw std::runtime_error(kAudioSystemStranded);
    if (device_.has_stream()) throw std::runtime_error("Stream already open");
    DeviceStream::DeviceCall call(device_);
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

    device_.begin_open_shape();
    const int requested = requested_output_channels > 0 ? requested_output_channels : device_.wanted_output_channels();
    const int out_count = stream_output_channels(requested, out_info->maxOutputChannels);
    PaStreamParameters out_params{};
    out_params.device = out_device;
    out_params.channelCount = out_count;
    out_params.sampleFormat = paFloat32;
    out_params.suggestedLatency = out_info->defaultLowOutputLatency;

    PaStreamParameters in_params{};
    bool with_input = false;
    int in_count = 0;
    device_.set_stream_devices(out_device, -1);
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
            device_.set_stream_devices(out_device, in_device);
        }
    }

    PaStream* opened = nullptr;
    PaError err = paNoError;
    StreamLink* link = device_.link_stream(this, out_count);
    {
        ControlMutexReleased free(control_mutex_);  // the server may not answer
        // Through the audio system's one door: a stranded one opens nothing,
        // and an open its server never answers is given up and strands it.
        err = zendri_audio_system_open_stream(&opened, with_input ? &in_params : nullptr, &out_params, rate,
                                              static_cast<unsigned long>(frames_per_buffer), paClipOff,
                                              &AudioEngine::pa_callback, link);
    }
    if (err == ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP) {
        device_.give_up_open();
        throw std::runtime_error(kAudioSystemStranded);
    }
    if (err != paNoError) {
        device_.forget_stream_link();
        if (err == ZENDRI_AUDIO_SYSTEM_STUCK) throw std::runtime_error(kAudioSystemStranded);
        throw pa_error("Pa_OpenStream failed: ", err);
    }
    device_.adopt_stream(opened);

    try {
        device_.set_stream_shape(out_count, with_input, in_count);
        refresh_output_mapping();
        if (const PaStreamInfo* info = Pa_GetStreamInfo(opened))
            device_.set_latency(StreamLatency{info->inputLatency, info->outputLatency});
        device_.reset_for_open();
        Pa_SetStreamFinishedCallback(opened, &AudioEngine::pa_stream_finished);
        {
            ControlMutexReleased free(control_mutex_);  // the watch opens a client of the server
            device_.register_listeners();
        }
        reconfigure_processing(rate, frames_per_buffer);
        open_graph_executor(graph_executor_default_workers());
    } catch (...) {
        // Never leave a half-open stream behind: the engine ends without one.
        executor.close();
        device_.close_stream(control_mutex_);
        device_.disable_input();
        throw;
    }
}

// The stream members hold the control mutex for their whole body but for
// their calls into the device, each made with it free and marked: a start
// sorts the graph other members edit, a refresh restarts the audio system an
// open is using, and while a device call may deliver blocks no hand-off or
// node collection (both under the same mutex) may take "not running" to mean
// that no block runs: they ask blocks_may_run.
void AudioEngine::start() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (!device_.has_stream()) throw std::runtime_error("No stream open");
    if (device_.is_running()) return;
    if (device_.stop_under_way()) throw std::runtime_error("The stream is still stopping");
    if (device_.call_given_up()) throw std::runtime_error(kStreamDied);
    DeviceStream::DeviceCall call(device_);
    device_.set_stopping(false);
    telemetry.forget_previous();
    if (graph->is_dirty()) graph->sort();
    device_.start_stream(control_mutex_);
}

// The device is waited for without the control mutex: a device that does
// not answer (a frozen server) would otherwise hold every locked member of
// every thread for as long. Until the device has answered, blocks_may_run
// stays true: a member that gets the mutex meanwhile is refused, leaves the
// ring and the retired nodes to the block, or takes the graph lock (which
// waits for a block in flight), and one that would touch the stream finds
// the stop under way.
void AudioEngine::stop() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // A start (or abort) under way on another thread ends first: a stop
    // that found the stream not running yet would pass for done while the
    // start may still succeed.
    await_device_calls(control_mutex_, device_);
    std::shared_ptr<BoundedCall> pending = device_.begin_stop();
    if (!pending) return;
    bool stopped = false;
    {
        ControlMutexReleased free(control_mutex_);  // every level this thread holds, a caller's too
        stopped = device_.wait_for_stop(*pending);
    }
    device_.end_stop(pending, stopped);
    midi_.out_router().release();
}

void AudioEngine::stop_stream_running() { stop(); }

void AudioEngine::close_stream() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (!device_.has_stream()) return;
    stop_multitrack_recording();
    for (;;) {
        stop();
        // Another thread's start may have begun while the stop had the mutex free.
        await_device_calls(control_mutex_, device_);
        if (!device_.has_stream()) return;
        // Started again (or a stop under way) while the mutex was free.
        if (device_.is_running() || device_.stop_under_way()) continue;
        break;
    }
    DeviceStream::DeviceCall call(device_);
    device_.set_stopping(true);
    close_graph_executor();
    device_.close_stream(control_mutex_);
}

void AudioEngine::halt_stream_after_device_loss() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (!device_.has_stream()) return;
    DeviceStream::DeviceCall call(device_);
    device_.set_stopping(true);
    stop_multitrack_recording();
    // A stop under way (or one given up) owns the stream until its thread
    // comes back.
    if (!device_.stop_under_way() && !device_.call_given_up() && device_.begin_abort())
        device_.abort_stream(control_mutex_);  // a device that is not dead may still not answer
    midi_.out_router().release();
}

void AudioEngine::pa_stream_finished(void* user) {
    static_cast<StreamLink*>(user)->engine.with([](AudioEngine& engine) { engine.device_.on_stream_finished(); });
}

void AudioEngine::device_property_listener(DeviceProperty property, bool read_ok, double value) {
    device_.on_property(property, read_ok, value);
}

// The one rule for whether blocks go through the output routing: the stream
// opening, the channel-count setters and the output-pair commands (on the
// audio thread) all recompute it here.
void AudioEngine::refresh_output_mapping() {
    bool active = output_channels() != 2 ||
                  device_outputs_.master_output_pair.load(std::memory_order_acquire) != 0 ||
                  device_outputs_.master_output_channel.load(std::memory_order_acquire) >= 0 ||
                  (metronome && metronome->output_tap.on());
    for (const auto& bus : mixer_.buses())
        if (bus && bus->output_tap.on()) active = true;
    device_.set_output_mapping_active(active);
}

DeviceEvents AudioEngine::get_device_events() {
    device_.poll_alive();
    return device_.events();
}

void AudioEngine::clear_device_events() { device_.clear_events(); }

void AudioEngine::inject_device_event_for_test(const std::string& kind, double value) {
    device_.inject_event(kind, value);
}

bool AudioEngine::refresh_device_list() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    await_device_calls(control_mutex_, device_);
    if (device_.has_stream()) return false;
    DeviceStream::DeviceCall call(device_);
    ControlMutexReleased free(control_mutex_);  // the audio system is set up afresh, asking its server
    return device_.refresh_device_list();
}

bool AudioEngine::reconfigure_processing(double rate, int frames_per_buffer) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    if (!valid_processing(rate, frames_per_buffer)) throw std::invalid_argument(kBadProcessing);
    if (device_.blocks_may_run())
        throw std::runtime_error("Processing configuration requires the realtime stream to be stopped");
    OfflineRenderGuard guard(*this, "reconfigure_processing", OfflineRenderGuard::Mode::Rejecting);
    GraphLockHold hold(*this, GraphLockReason::DeviceReconfig, "reconfigure_processing");

    // The block storage grows before anything changes: a request the memory
    // cannot hold fails with the engine as it was (storage only ever grows,
    // so a larger reservation left behind harms nothing).
    const auto max_frames = static_cast<size_t>(std::max(frames_per_buffer, 512));
    graph->reserve_block(max_frames * static_cast<size_t>(device_.config().processing_channels));
    device_.reserve_output_scratch(max_frames);
    reserve_graph_executor();
    // Compensation delay rings start over empty at the new rate; their
    // storage is taken now, their contents change only once the rest holds.
    constexpr std::uint64_t kDelayRingFrames = 16384;
    for (auto& fx : mixer_.fx_nodes())
        if (fx) fx->delay_ring.reserve(2 * kDelayRingFrames);
    for (auto& bus : mixer_.buses())
        if (bus) bus->delay_ring.reserve(2 * kDelayRingFrames);
    // A graph still waiting for its plan (nodes added with no unlock since,
    // or the block storage just grown) gets it now, while a failure changes
    // nothing: the hold's release then has no plan left to build.
    if (graph->is_dirty()) graph->sort();

    const double old_rate = sample_rate();
    const int old_frames = block_frames();
    const auto old_max = static_cast<size_t>(std::max(old_frames, 512));
    bool master_moved = false;
    // Back to the settings the nodes were prepared for, plug-ins active again
    // with the latencies they had: what a failure part way leaves. Storage
    // only grew on the way, so the nodes go back without taking more.
    auto restore = [&] {
        device_.set_processing(old_rate, old_frames);
        transport->sample_rate = old_rate;
        transport->update_derived_positions();
        if (input_enabled() && input_node)
            input_node->prepare(static_cast<size_t>(old_frames), input_channels());
        if (preview_sampler) preview_sampler->prepare(static_cast<size_t>(old_frames), old_rate);
        for (auto& s : track_samplers)
            if (s) s->prepare(old_max, old_rate);
        for (auto& s : effect_samplers)
            if (s) s->prepare(old_max, old_rate);
        if (master_moved && master_strip) master_strip->set_sample_rate(old_rate);
        for (auto& bus : mixer_.buses())
            if (bus) bus->sample_rate = old_rate;
        for (auto& strip : mixer_.strips())
            if (strip) strip->sample_rate = old_rate;
        for (auto& clip : media_.clips())
            if (clip) clip->prepare_rate(old_rate);
        // As the change itself reactivates them: one that throws goes
        // offline, and the caller still learns why the change failed.
        for (auto& node : plugins_.nodes())
            if (node)
                node->run_or_go_offline("reactivating after a refused audio configuration change",
                                        [&] { node->activate(static_cast<int>(old_max), old_rate); });
    };

    for (auto& node : plugins_.nodes())
        if (node) node->deactivate();
    try {
        device_.set_processing(rate, frames_per_buffer);
        transport->sample_rate = rate;
        transport->update_derived_positions();
        if (input_enabled() && input_node)
            input_node->prepare(static_cast<size_t>(block_frames()), input_channels());
        if (preview_sampler) preview_sampler->prepare(static_cast<size_t>(block_frames()), rate);
        for (auto& s : track_samplers)
            if (s) s->prepare(max_frames, rate);
        for (auto& s : effect_samplers)
            if (s) s->prepare(max_frames, rate);
        for (auto& clip : media_.clips())
            if (clip) clip->prepare_rate(rate);
        for (auto& bus : mixer_.buses())
            if (bus) bus->sample_rate = rate;
        for (auto& strip : mixer_.strips())
            if (strip) strip->sample_rate = rate;
    } catch (...) {
        restore();
        throw;
    }
    stats.command_queue_depth_watermark.store(0, std::memory_order_relaxed);

    bool all_active = true;
    for (auto& node : plugins_.nodes()) {
        if (!node) continue;
        node->set_callback_budget(static_cast<double>(block_frames()) / rate * 1000000.0,
                                  &stats.last_callback_us);
        // A plug-in throwing here takes only its node offline: the others
        // still reactivate and the engine takes the new settings.
        bool active = false;
        const bool ran = node->run_or_go_offline("reactivating after an audio configuration change", [&] {
            active = node->activate(static_cast<int>(max_frames), rate);
        });
        if (!ran) continue;
        if (!active) {
            std::fprintf(stderr,
                         "AudioEngine: '%s' failed to reactivate after audio configuration change \xE2\x80\x94 left "
                         "inactive (dry passthrough)\n",
                         node->plugin_name.c_str());
            all_active = false;
        }
    }
    try {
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
        // Last: its meters start over, which a failure before it keeps.
        master_moved = true;
        if (master_strip) master_strip->set_sample_rate(rate);
    } catch (...) {
        // The plug-ins took the new settings: back with the rest, and the
        // compensation solved again for the latencies they report there.
        for (auto& node : plugins_.nodes())
            if (node) node->deactivate();
        restore();
        solve_and_apply_pdc();
        throw;
    }
    reset_audio_stats();
    return all_active;
}

}  // namespace zendri
