#pragma once
// The audio system (PortAudio) is one per process, shared by every library
// of ours that loads it: the engine, and the synth editor's audition output
// that the engine's editor channel opens beside it. Setting it up and taking
// it down are safe against no other such call, and a set-up on a frozen JACK
// server may never return; so every set-up and take-down of the process goes
// through this one library, one turn at a time, each waited for a bounded
// time. Nothing else calls Pa_Initialize or Pa_Terminate.
//
// A plain C interface: the library is shared by builds that may not share a
// C++ runtime's layout.
#include <portaudio.h>
#include <stddef.h>

#define ZENDRI_AUDIO_SYSTEM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// What a count answers besides PortAudio's own errors (negative).
enum {
    ZENDRI_AUDIO_SYSTEM_OLD_SERVER_SILENT = 1,  // the MIDI layer's old server does not answer
    ZENDRI_AUDIO_SYSTEM_ELSEWHERE = 2,          // up on another server for other users
    ZENDRI_AUDIO_SYSTEM_BUSY = 3,               // another user's turn did not end in time
    ZENDRI_AUDIO_SYSTEM_STUCK = 4,              // stranded on a server for the process
    ZENDRI_AUDIO_SYSTEM_SET_UP_HUNG = 5,        // this set-up did not return in time
    ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP = 6,    // this stream call did not return in time
    ZENDRI_AUDIO_SYSTEM_PARENTS = 7,            // set up (or being set up) by the process this one forked from
};

// What a user refused for a stranded audio system tells its caller.
#define ZENDRI_AUDIO_SYSTEM_STRANDED_TEXT \
    "Device unavailable: the audio system lost its server or device and cannot reconnect in this process"

// What a user refused in a forked child for its parent's audio system tells its caller.
#define ZENDRI_AUDIO_SYSTEM_PARENTS_TEXT \
    "Device unavailable: the audio system was set up in the parent process; a forked child cannot use it"

// What the engine adds to every turn: the move of its MIDI layer to the
// server the audio system is first set up on (false keeps it down;
// ZENDRI_AUDIO_SYSTEM_PARENTS too, its user told so: in a forked child whose
// parent was inside the JACK library at the fork, which no open of the
// child's then leaves), and how a
// wait steps out of (and back into) the interpreter. Any may be null.
typedef struct ZendriAudioSystemHooks {
    int (*before_first_set_up)(const char* server);
    void* (*wait_begins)(void);
    void (*wait_ends)(void* token);
} ZendriAudioSystemHooks;

ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_set_hooks(const ZendriAudioSystemHooks* hooks);

// Around a fork, for whoever keeps the process's mutexes across one in their
// nesting order: the audio system's own mutex, which a forked child's exit
// takes, is taken before the fork and given back after it, in both
// processes. Held only around brief bookkeeping, it nests inside any other.
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_before_fork(void);
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_after_fork(void);

// For tests: the limits a set-up, take-down or stream call is waited for
// (milliseconds, 0 keeping the product's: the one on a server that makes no
// progress, and the one on a server seen running, or not seen at all), a
// call each such call's own thread makes just before it calls into the
// audio system, one made (on the waiting thread) when a call outlasts
// the first limit and is waited for further, and one made by the hurry (on
// its thread) once the process is marked ending, before it waits for the
// set-ups under way. Any may be null.
typedef struct ZendriAudioSystemTestSeam {
    int no_progress_limit_ms;
    int running_server_limit_ms;
    void (*call_begins)(void);
    void (*kept_waiting)(void);
    void (*hurried)(void);
} ZendriAudioSystemTestSeam;

ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_set_test_seam(const ZendriAudioSystemTestSeam* seam);

// The JACK server `server` names: itself, or the environment's, or
// "default". Written to `out` (cut to `capacity`).
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_server_name(const char* server, char* out, size_t capacity);

// One user more, on the server the audio system is up on, or set up on the
// one the environment names when it is the first. 0 when counted; else
// PortAudio's error or one of the codes above, with the server the audio
// system is on in `in_use`. A user that does not `join` (0) is refused a
// server other than the one the environment names, unless only brief looks
// hold the audio system there: it waits for them to let it go (within the
// turn's wait) and sets it up anew. One that joins (1) counts itself on the
// server it is on; a brief look (ZENDRI_AUDIO_SYSTEM_BRIEF, a device query)
// too, and it pins no server.
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_count(int joins, char* in_use, size_t capacity);
#define ZENDRI_AUDIO_SYSTEM_BRIEF 2

// A count given back; the last one takes the audio system down. A count whose
// turn does not come in time is kept (so is the audio system, for the
// process): that is better than racing another user's set-up.
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_release(void);
// A brief look's count given back.
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_release_brief(void);

// A user lost its server (or device) with a stream open: the audio system
// stays up for the process, and never moves to another server.
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_strand(void);

// A device call its caller may give up runs on a thread of its own, and
// that thread marks each call into the library while it lasts (entered as
// the library call starts, left as it returns: the C++ `parked_on_abort`
// below does both, around the library call alone). A library that aborts
// inside it (an assertion a late or failed answer of a frozen server trips)
// parks this thread for good instead of ending the process: the call never
// returns, as the caller already allows for. Only a SIGABRT raised on the
// marked thread from this process (abort(), raise()) is parked; the thread's
// own code outside the mark (its book-keeping around the library call, an
// exception escaping it), a SIGABRT sent with kill() (from this process or
// another) or by another process to the thread, and an abort on any other
// thread end the process as before, or go to the program's own SIGABRT
// action, if it had one when ours came, delivered as the kernel would have
// delivered it (a one-shot action, SA_RESETHAND, is reset to the default
// before it runs, so its raise of its own ends the process; an abort raised
// inside the action is never parked, nor one inside a call the action makes).
// An action or a call left by siglongjmp is judged left only where its frame
// is certainly gone (a call entered, or an abort raised, on the thread's own
// stack above that frame, on a thread whose stack a call made outside the
// action has learnt; an alternate signal stack armed on the thread is not
// that stack, wherever it lies): elsewhere an abort inside a later call is
// the program's, delivered to its action. What the stack cannot tell, and
// parks the thread for good: after a signal's handler jumps out of a call,
// an abort the thread raises outside any call from the frame that made the
// call or one deeper (before a later call is entered above that frame); and
// a library's abort inside a call the program's SIGABRT action makes on a
// fiber (a context of its own) whose stack lies inside the thread's own
// stack.
// Ours stays in place when an action that is not one-shot returns, and
// carries its SA_RESTART and SA_ONSTACK (over an ignored SIGABRT it restarts
// what SA_RESTART restarts; a poll or a sleep a SIGABRT from outside cuts
// short comes back with EINTR); it takes about half a kilobyte of an
// alternate stack before the action runs.
// A SIGABRT that another thread of this process sends to the marked thread
// (pthread_kill, tgkill: a watchdog's) cannot be told from the library's own
// abort and is parked too: a program that must end the process from another
// thread raises it on its own thread, or sends it with kill().
// The first entry installs the process's one abort handler, once: a SIGABRT
// action the program installs after it is the program's choice and takes
// every SIGABRT from then on, a library's abort inside a call included (it
// ends the process unless that action hands the signal on to the one it
// found).
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_parked_on_abort_enter(void);
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_parked_on_abort_leave(void);
// Threads parked so far by an abort inside their call.
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_parked_calls(void);

// Whether a user stranded it: its JACK client is then never asked anything
// again (the server may have dropped it).
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_stranded(void);

// Every user's stream opens, starts and closes here (arguments as
// PortAudio's). A stranded audio system's client is asked nothing: the call is
// refused (ZENDRI_AUDIO_SYSTEM_STUCK) and a stream it would close is left
// open, abandoned. A call that does not return within a client's time (a
// frozen server) is left to its thread, with the stream, and strands the
// audio system (ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP), as a stream its user
// abandons does. Else PortAudio's answer (the close: its stop's, else its
// close's).
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_open_stream(PaStream** stream, const PaStreamParameters* input,
                                                            const PaStreamParameters* output, double rate,
                                                            unsigned long frames, PaStreamFlags flags,
                                                            PaStreamCallback* callback, void* user);
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_start_stream(PaStream* stream);
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_close_stream(PaStream* stream);

// The process is ending: a set-up asked for from now on is refused without
// touching a server (its user is told busy); one under way is waited for
// here, as long as any set-up is on a server that progresses, and given up
// at once on a server seen stopped (its user told busy): the process must
// not end inside the JACK library's client open. A stream call is given up
// after two seconds (ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP), so that the
// engines' and users' stops at exit wait for none. Take-downs still run.
ZENDRI_AUDIO_SYSTEM_API void zendri_audio_system_hurry(void);
// The set-ups a hurry found under way and saw come back, or given up, before
// it returned: what the end of the process waited for.
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_set_ups_waited_at_end(void);

// The process serving the JACK server `server` names (null or "" for the
// environment's), 0 when none is seen; and whether a process may run (not
// stopped, traced or gone). What tells, for every JACK client call of the
// process, a server that makes no progress from one that is only slow.
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_jack_server_process(const char* server);
ZENDRI_AUDIO_SYSTEM_API int zendri_audio_system_process_may_run(int process);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace zendri::audio_system {

// Runs `call`, a call into a device library its caller may give up, inside
// the mark above, and answers what it answers. Only the library's calls go in
// it: what our own code does around them (a lock, an allocation, what a
// caller runs after the call) is never marked, or its abort would park the
// thread with what it holds. An exception leaving it leaves the mark first:
// with no handler above, std::terminate would otherwise abort inside the
// mark, which no unwinding left.
template <class Call>
decltype(auto) parked_on_abort(Call&& call) {
    struct Leaves {
        ~Leaves() { zendri_audio_system_parked_on_abort_leave(); }
    };
    zendri_audio_system_parked_on_abort_enter();
    try {
        const Leaves leaves;  // as the call returns, or as an exception unwinds to the handler below
        return call();
    } catch (...) {
        throw;  // a handler here is what unwinds the call's frames to it
    }
}

}  // namespace zendri::audio_system
#endif
