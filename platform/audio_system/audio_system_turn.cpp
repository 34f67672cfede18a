#include "platform/audio_system/audio_system_turn.h"

#include <portaudio.h>

#include "platform/audio_system/jack_server_process.h"
#include "platform/process/process_identity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// A client call (set-up, take-down, stream) is given up on a server that has
// had no processor time for this long: a frozen one (stopped, or gone). One
// given up strands the audio system for the rest of the process, so a server
// that runs is not given up so soon, however slowly a busy machine lets it
// answer.
constexpr auto kClientLimit = std::chrono::seconds(10);
// A server that runs and still does not answer, or one whose process cannot
// be seen, is given up after this long.
constexpr auto kRunningServerLimit = std::chrono::seconds(60);
// How long a stream call waits for its server once the process is ending:
// nothing plays through the stream again, so a server silent that long is
// not waited for further.
constexpr auto kHurriedStreamLimit = std::chrono::seconds(2);

// The JACK server the audio system was last set up on in this process, and
// the one turn at setting it up or taking it down: two users set up at once
// both found it down and set it up twice, which crashed. A turn is held only
// around those calls, never a lock: the set-up may wait for a server.
struct AudioSystemServer {
    std::mutex mutex;
    // A turn ended, a set-up or take-down returned, or the process is ending.
    std::condition_variable changed;
    bool turn_taken = false;
    std::string name;
    // A user abandoned a stream (or found the server gone) on it: it is never
    // taken down in this process, so it never moves to another server.
    bool stranded = false;
    // Its set-up or take-down did not return in time (a frozen server): that
    // call is left to its thread, in whatever state it comes to, and nothing
    // calls into the audio system again in this process.
    bool stuck = false;
    // The counts given and not given back: one that is not the last touches
    // no server.
    int users = 0;
    // Of them, brief looks (device queries): they pin no server.
    int brief = 0;
    ZendriAudioSystemHooks hooks{};
    ZendriAudioSystemTestSeam seam{};
    // The process is ending: no set-up begins from now on, and the one under
    // way is waited for by the rule every call is, but given up at once on a
    // server seen stopped. One given up on a server that runs would end the
    // process inside the JACK library's client open, whose machine-wide
    // metadata store a holder that dies leaves locked for good.
    bool hurried = false;
    // Set-ups begun and not yet back or given up: the hurry waits for them.
    int set_ups_under_way = 0;
    // Set-ups the hurry found under way and saw come back or given up before
    // the process went on: what the end of the process waited for.
    int set_ups_waited_at_end = 0;
    // Where it was set up: a forked child's copy of it is its parent's (its
    // JACK client shares the parent's sockets), and the child calls nothing
    // of it, nor takes it down.
    zendri::StartedInProcess set_up_in;
    // Where the turn was taken: one a parent's thread held at a fork is never
    // given back in the child, which has no such thread.
    zendri::StartedInProcess turn_taken_in;
};

AudioSystemServer& audio_system_server() {
    static auto* server = new AudioSystemServer;  // for the process: users may outlive statics
    return *server;
}

struct Limits {
    std::chrono::milliseconds no_progress;
    std::chrono::milliseconds running;
    // How long a user waits for another's turn: past the longest the other's
    // set-up or take-down is waited for, when it is given up and its turn
    // comes back.
    std::chrono::milliseconds turn_wait() const { return running + no_progress; }
};

Limits limits(const ZendriAudioSystemTestSeam& seam) {
    return {seam.no_progress_limit_ms > 0 ? std::chrono::milliseconds(seam.no_progress_limit_ms) : kClientLimit,
            seam.running_server_limit_ms > 0 ? std::chrono::milliseconds(seam.running_server_limit_ms)
                                             : kRunningServerLimit};
}

ZendriAudioSystemTestSeam test_seam() {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.seam;
}

ZendriAudioSystemHooks hooks() {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.hooks;
}

// A wait on a server or on another user, for the length of a scope.
class Waiting {
public:
    Waiting() : hooks_(hooks()), token_(hooks_.wait_begins ? hooks_.wait_begins() : nullptr) {}
    ~Waiting() {
        if (hooks_.wait_ends) hooks_.wait_ends(token_);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

private:
    ZendriAudioSystemHooks hooks_;
    void* token_;
};

// Declared after the caller's Waiting: the turn goes back before the wait's
// end takes the interpreter lock back (or parks the thread for good at exit),
// so a caller holding that lock and waiting for the turn's mutex cannot keep
// it, and a parked thread holds no turn.
class Turn {
public:
    // Waits for another user's turn until `deadline`; `taken` says whether
    // this one has the turn then.
    explicit Turn(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                                   limits(test_seam()).turn_wait()) {
        AudioSystemServer& server = audio_system_server();
        std::unique_lock<std::mutex> lock(server.mutex);
        if (server.turn_taken && !server.turn_taken_in.here()) {
            parents = true;
            return;
        }
        if (!server.changed.wait_until(lock, deadline, [&] { return !server.turn_taken; })) return;
        server.turn_taken = true;
        server.turn_taken_in.record();
        taken = true;
    }
    ~Turn() {
        if (!taken) return;
        AudioSystemServer& server = audio_system_server();
        std::lock_guard<std::mutex> lock(server.mutex);
        server.turn_taken = false;
        server.changed.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool taken = false;
    // Not taken because a thread of the parent process holds it.
    bool parents = false;
};

enum class Call { SetUp, TakeDown, Stream };

// A set-up or take-down runs on a thread of its own, waited for as long as
// any client call: a frozen server holds it for as long as it stays frozen,
// and the turn with it. One not back in time (or a set-up still waiting when
// the process ends) is given up and the audio system stuck for the process;
// the turn goes back. The thread owns all the call touches; `call` marks its
// library call (audio_system::parked_on_abort), and only that.
// In time means: while the JACK server `on` gets processor time, up to
// kRunningServerLimit; once it has had none for kClientLimit, no longer.
bool call_returned(Call kind, const std::string& on, std::function<void()> call) {
    AudioSystemServer& server = audio_system_server();
    auto returned = std::make_shared<bool>(false);  // guarded by server.mutex
    const ZendriAudioSystemTestSeam seam = test_seam();
    const Limits limit = limits(seam);
    // Looked for before the call: a frozen server's process is found as
    // well as a running one's.
    const pid_t process = zendri::audio_system::jack_server_process(on);
    std::optional<std::int64_t> time_had = zendri::audio_system::processor_time(process);
    const bool seen = time_had.has_value();
    std::thread([call = std::move(call), returned, begins = seam.call_begins] {
        if (begins) begins();
        call();  // its library call marked by the call itself
        AudioSystemServer& server = audio_system_server();
        std::lock_guard<std::mutex> lock(server.mutex);
        *returned = true;
        server.changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(server.mutex);
    const auto began = std::chrono::steady_clock::now();
    // A stream call waits its first seconds whether or not the process is
    // ending; past them it is given up as soon as the process ends. A set-up
    // is looked at again when the process ends: its server may be stopped.
    server.changed.wait_until(lock, began + std::min<std::chrono::milliseconds>(kHurriedStreamLimit, limit.no_progress),
                              [&] { return *returned || (kind == Call::SetUp && server.hurried); });
    bool hurried_seen = false;
    const auto woken = [&] { return *returned || (kind != Call::TakeDown && server.hurried != hurried_seen); };
    const auto look_every = std::max<std::chrono::milliseconds>(limit.no_progress / 10, std::chrono::milliseconds(10));
    auto progressed = began;
    bool kept = false;
    while (!*returned) {
        if (kind == Call::Stream && server.hurried) break;
        hurried_seen = server.hurried;
        const auto now = std::chrono::steady_clock::now();
        bool stopped = false;
        if (seen) {
            lock.unlock();
            const auto time = zendri::audio_system::processor_time(process);
            const bool may_run = zendri::audio_system::may_run(process);
            lock.lock();
            // A stopped process's time may still grow by what its last
            // threads had as they ended: only one that may run progresses.
            if (time && *time != *time_had && may_run) {
                time_had = time;
                progressed = now;
            }
            stopped = !may_run;
        }
        if (*returned) break;
        // At the end of the process a server seen stopped is not waited for
        // its limit: the set-up waiting on it is past the store's open.
        if (kind == Call::SetUp && server.hurried && stopped) break;
        if ((seen && now - progressed >= limit.no_progress) || now - began >= limit.running) break;
        if (!kept && now - began >= limit.no_progress) {
            kept = true;
            if (seam.kept_waiting) {
                lock.unlock();
                seam.kept_waiting();
                lock.lock();
            }
        }
        server.changed.wait_until(lock, std::min(now + look_every, began + limit.running), woken);
    }
    if (*returned) return true;
    server.stranded = true;
    // A stream call given up leaves the audio system up where it is, for the
    // users that hold it; a set-up or take-down, nothing to call into.
    if (kind != Call::Stream) server.stuck = true;
    return false;
}

// The server the audio system is up on.
std::string up_on() {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.name;
}

std::string server_name(const char* server) {
    if (server && *server) return server;
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    return named && *named ? named : "default";
}

void copy_out(const std::string& text, char* out, size_t capacity) {
    if (!out || capacity == 0) return;
    const size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

}  // namespace

extern "C" {

void zendri_audio_system_set_hooks(const ZendriAudioSystemHooks* chosen) {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    server.hooks = chosen ? *chosen : ZendriAudioSystemHooks{};
}

void zendri_audio_system_set_test_seam(const ZendriAudioSystemTestSeam* seam) {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    server.seam = seam ? *seam : ZendriAudioSystemTestSeam{};
}

void zendri_audio_system_server_name(const char* server, char* out, size_t capacity) {
    copy_out(server_name(server), out, capacity);
}

// Whether it is up and its set-up are one step: no other user's set-up or
// tear-down comes between. Set up already for another user, the audio system
// only counts one more, and its JACK client (libjack with it) stays on the
// server it is on.
int zendri_audio_system_count(int joins, char* in_use_out, size_t capacity) {
    const std::string named = server_name(nullptr);
    AudioSystemServer& server = audio_system_server();
    std::string in_use;
    const auto answer = [&](int code) {
        copy_out(in_use, in_use_out, capacity);
        return code;
    };
    const Waiting waiting;
    const auto deadline = std::chrono::steady_clock::now() + limits(test_seam()).turn_wait();
    const bool brief = joins == ZENDRI_AUDIO_SYSTEM_BRIEF;
    std::optional<Turn> turn;
    bool first = false;
    for (;;) {
        turn.emplace(deadline);
        if (!turn->taken) return answer(turn->parents ? ZENDRI_AUDIO_SYSTEM_PARENTS : ZENDRI_AUDIO_SYSTEM_BUSY);
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            if (server.stuck) {
                in_use = server.name;
                return answer(ZENDRI_AUDIO_SYSTEM_STUCK);
            }
        }
        first = Pa_GetDeviceCount() == paNotInitialized;
        if (first) break;
        std::unique_lock<std::mutex> lock(server.mutex);
        in_use = server.name;
        if (!server.set_up_in.here()) return answer(ZENDRI_AUDIO_SYSTEM_PARENTS);
        // Stranded, its JACK client may be one the server dropped (or whose
        // server went): a user set up there would call into it. Only one
        // that just counts itself (a query, an engine already there) joins.
        if (!joins && server.stranded) return answer(ZENDRI_AUDIO_SYSTEM_STUCK);
        if (joins || in_use == named) break;
        // Held elsewhere by brief looks alone: they let it go in a moment,
        // the last taking it down, and this set-up comes after them.
        const auto only_looks = [&] { return server.users > 0 && server.users == server.brief && !server.hurried; };
        if (!only_looks()) return answer(ZENDRI_AUDIO_SYSTEM_ELSEWHERE);
        lock.unlock();
        turn.reset();
        lock.lock();
        if (!server.changed.wait_until(lock, deadline, [&] { return !only_looks(); }))
            return answer(ZENDRI_AUDIO_SYSTEM_ELSEWHERE);
    }
    // Begun at the end of the process, a set-up would enter the JACK library
    // as the process goes: none begins then. Counted under the same lock as
    // the hurry's mark, so the hurry waits for every one that began.
    struct UnderWay {
        explicit UnderWay(AudioSystemServer& counted) : server(counted) {}
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        AudioSystemServer& server;
        ~UnderWay() {
            std::lock_guard<std::mutex> lock(server.mutex);
            --server.set_ups_under_way;
            server.changed.notify_all();
        }
    };
    std::optional<UnderWay> under_way;
    if (first) {
        const auto ending = [&] {
            std::fprintf(stderr, "AudioEngine: the process is ending; the audio system is not set up on the JACK "
                                 "server \"%s\"\n", named.c_str());
            return answer(ZENDRI_AUDIO_SYSTEM_BUSY);
        };
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            if (server.hurried) return ending();
        }
        // Counted only once the hook is back: it may wait on a lock of its
        // own layer, which the hurry must not wait for (in a forked child,
        // one a parent's thread held may never come back); the set-up's own
        // call into the audio system is what the hurry waits for.
        const auto before = hooks().before_first_set_up;
        if (before) {
            const int moved = before(named.c_str());
            if (moved == ZENDRI_AUDIO_SYSTEM_PARENTS) return answer(ZENDRI_AUDIO_SYSTEM_PARENTS);
            if (!moved) return answer(ZENDRI_AUDIO_SYSTEM_OLD_SERVER_SILENT);
        }
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            if (server.hurried) return ending();
            ++server.set_ups_under_way;
        }
        under_way.emplace(server);
    }
    // Up already, a set-up only counts one more user and touches no server:
    // no thread of its own, so a query beside a running engine stays cheap.
    if (!first) {
        const PaError err = Pa_Initialize();
        std::lock_guard<std::mutex> lock(server.mutex);
        if (err == paNoError) {
            ++server.users;
            if (brief) ++server.brief;
        }
        return answer(err);
    }
    auto result = std::make_shared<std::atomic<PaError>>(paNoError);
    if (!call_returned(Call::SetUp, named, [result] {
            result->store(zendri::audio_system::parked_on_abort(Pa_Initialize), std::memory_order_release);
        })) {
        bool hurried = false;
        {
            std::lock_guard<std::mutex> lock(server.mutex);
            server.name = named;  // where it is stuck, for those told so
            hurried = server.hurried;
        }
        if (hurried)
            std::fprintf(stderr, "AudioEngine: the process is ending; the audio system's set-up on the JACK server "
                                 "\"%s\" is left unfinished\n", named.c_str());
        else
            std::fprintf(stderr, "AudioEngine: the audio system's set-up on the JACK server \"%s\" did not return "
                                 "within seconds; it cannot be set up again in this process\n", named.c_str());
        return answer(ZENDRI_AUDIO_SYSTEM_SET_UP_HUNG);
    }
    const PaError err = result->load(std::memory_order_acquire);
    if (err != paNoError) return answer(err);
    std::lock_guard<std::mutex> lock(server.mutex);
    server.name = named;
    server.set_up_in.record();
    server.users = 1;
    server.brief = brief ? 1 : 0;
    return answer(err);
}

}  // extern "C"

namespace {

// A forked child's copy, set up in its parent, whose take-down would close
// the parent's client: asked nothing, nor waited for (its turn may be one a
// parent's thread held at the fork).
bool set_up_elsewhere() {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return !server.set_up_in.here();
}

void release(bool brief) {
    if (set_up_elsewhere()) return;
    const Waiting waiting;
    const Turn turn;
    if (!turn.taken) {
        std::fprintf(stderr, "AudioEngine: another user's set-up of the audio system has not ended within "
                             "seconds; the audio system is kept up\n");
        return;
    }
    bool last = true;
    {
        AudioSystemServer& server = audio_system_server();
        std::lock_guard<std::mutex> lock(server.mutex);
        if (server.stuck) return;
        last = server.users <= 1;
        if (last && server.stranded) return;
        if (server.users > 0) --server.users;
        if (brief && server.brief > 0) --server.brief;
    }
    // Not the last, the take-down only counts one user less; the last of a
    // stranded audio system keeps it up: its take-down would close a client
    // the server may have dropped.
    if (!last) {
        Pa_Terminate();
        return;
    }
    if (!call_returned(Call::TakeDown, up_on(), [] { zendri::audio_system::parked_on_abort(Pa_Terminate); }))
        std::fprintf(stderr, "AudioEngine: the audio system's take-down did not return within seconds; it cannot be "
                             "set up again in this process\n");
}

}  // namespace

extern "C" {

void zendri_audio_system_release(void) { release(false); }

void zendri_audio_system_release_brief(void) { release(true); }

void zendri_audio_system_strand(void) {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    server.stranded = true;
}

int zendri_audio_system_stranded(void) {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.stranded ? 1 : 0;
}

namespace {

// `call` into a stream, bounded; false when it was given up.
bool stream_call_returned(const char* what, std::function<void()> call) {
    const Waiting waiting;
    if (call_returned(Call::Stream, up_on(), std::move(call))) return true;
    std::fprintf(stderr, "AudioEngine: the audio device did not %s a stream within seconds; the stream is given up, "
                         "and the audio system is kept up where it is for the rest of the process\n", what);
    return false;
}

}  // namespace

int zendri_audio_system_open_stream(PaStream** stream, const PaStreamParameters* input,
                                    const PaStreamParameters* output, double rate, unsigned long frames,
                                    PaStreamFlags flags, PaStreamCallback* callback, void* user) {
    if (stream) *stream = nullptr;
    if (zendri_audio_system_stranded() || set_up_elsewhere()) return ZENDRI_AUDIO_SYSTEM_STUCK;
    // The call's thread owns all it reads: a call given up may still read
    // them after this returns.
    struct Opening {
        std::optional<PaStreamParameters> input, output;
        PaStream* stream = nullptr;
        std::atomic<PaError> err{paNoError};
    };
    auto opening = std::make_shared<Opening>();
    if (input) opening->input = *input;
    if (output) opening->output = *output;
    const bool returned = stream_call_returned("open", [opening, rate, frames, flags, callback, user] {
        const PaError err = zendri::audio_system::parked_on_abort([&] {
            return Pa_OpenStream(&opening->stream, opening->input ? &*opening->input : nullptr,
                                 opening->output ? &*opening->output : nullptr, rate, frames, flags, callback, user);
        });
        opening->err.store(err, std::memory_order_release);
    });
    if (!returned) return ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP;
    const PaError err = opening->err.load(std::memory_order_acquire);
    if (err == paNoError && stream) *stream = opening->stream;
    return err;
}

int zendri_audio_system_start_stream(PaStream* stream) {
    if (zendri_audio_system_stranded() || set_up_elsewhere()) return ZENDRI_AUDIO_SYSTEM_STUCK;
    auto err = std::make_shared<std::atomic<PaError>>(paNoError);
    if (!stream_call_returned("start", [stream, err] {
            err->store(zendri::audio_system::parked_on_abort([stream] { return Pa_StartStream(stream); }));
        }))
        return ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP;
    return err->load();
}

int zendri_audio_system_close_stream(PaStream* stream) {
    if (zendri_audio_system_stranded() || set_up_elsewhere()) return ZENDRI_AUDIO_SYSTEM_STUCK;
    auto err = std::make_shared<std::atomic<PaError>>(paNoError);
    const bool returned = stream_call_returned("close", [stream, err] {
        err->store(zendri::audio_system::parked_on_abort([stream] {
            const PaError stopped = Pa_IsStreamStopped(stream) == 1 ? paNoError : Pa_StopStream(stream);
            const PaError closed = Pa_CloseStream(stream);
            return stopped != paNoError ? stopped : closed;
        }));
    });
    if (!returned) return ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP;
    return err->load();
}

void zendri_audio_system_before_fork(void) { audio_system_server().mutex.lock(); }

void zendri_audio_system_after_fork(void) { audio_system_server().mutex.unlock(); }

void zendri_audio_system_hurry(void) {
    AudioSystemServer& server = audio_system_server();
    std::unique_lock<std::mutex> lock(server.mutex);
    server.hurried = true;
    // Counted before anything can let them go on.
    const int under_way = server.set_ups_under_way;
    server.changed.notify_all();
    const auto hurried = server.seam.hurried;
    lock.unlock();
    if (hurried) hurried();
    lock.lock();
    // Each is bounded by its own wait; a forked child's count is its
    // parent's, whose threads it does not have.
    server.changed.wait(lock, [&] { return server.set_ups_under_way == 0 || !server.turn_taken_in.here(); });
    if (server.set_ups_under_way == 0) server.set_ups_waited_at_end += under_way;
}

int zendri_audio_system_set_ups_waited_at_end(void) {
    AudioSystemServer& server = audio_system_server();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.set_ups_waited_at_end;
}

int zendri_audio_system_jack_server_process(const char* server) {
    return zendri::audio_system::jack_server_process(server_name(server));
}

int zendri_audio_system_process_may_run(int process) { return zendri::audio_system::may_run(process) ? 1 : 0; }

}  // extern "C"
