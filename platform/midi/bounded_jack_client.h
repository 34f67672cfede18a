#pragma once
// Every JACK client of ours is opened (and activated) and closed here, each
// call on a thread of its own that the caller waits for a bounded time: a
// server that does not answer (frozen) holds an open, an activation or a
// close for as long as it stays so, and would hold the caller with it.
#include <jack/jack.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace zendri {

// Longer than a server that answers (a loaded one included) takes to let a
// client in or out.
constexpr std::chrono::seconds kJackClientLimit{10};

// A client named `name` on the server `server` names ("" for JACK's
// default), never starting one, nor asking a silent one, with `prepare` run on it (its callbacks, its
// activation) before it is handed over. nullptr when the server refuses it,
// when `prepare` fails, or when the two are not back within
// kJackClientLimit. A client not handed over is closed by the open's own
// thread (a late one once the server answers), and `dropped` runs there
// after the close: what `prepare` gave the client's callbacks is freed only
// when none can come. An open refused at once (its server silent, or a forked child whose parent left a call of ours inside the library) runs
// `dropped` before it returns: it runs once for every open that hands over
// no client. `prepare` runs on the open's thread: its JACK calls go through
// audio_system::parked_on_abort, as the open's and close's own do.
jack_client_t* open_jack_client_within(const char* name, const std::string& server,
                                       std::function<bool(jack_client_t*)> prepare = {},
                                       std::function<void()> dropped = {});

// Whether an open or a request of ours on `server` ("" for JACK's default)
// was given up in this process and is not back yet: that server is silent
// until it is. Asked meanwhile, it would hold each later call as long (its
// given-up calls are still inside it), so no open or request asks it,
// whichever layer makes it; once they are back (the server answers again),
// it is asked as any other.
bool jack_server_silent(const std::string& server);

enum class JackRequest { Answered, Refused, GivenUp };

// A request of an open client of ours to its server `server` (a port
// registered or unregistered, a connection made), made as the opens are:
// Refused, not run, while that server is silent; otherwise `request` runs on
// a thread of its own, waited for up to kJackClientLimit, with no lock of
// the caller's held. One not back by then is GivenUp: the server is silent
// until it is back, and then its thread runs `late`, which owns what the
// request made. Both own (or keep alive) all they touch, the client too.
// `request`'s JACK calls go through audio_system::parked_on_abort, and
// nothing else of it.
JackRequest ask_jack_server_within(const std::string& server, std::function<void()> request,
                                   std::function<void()> late);

// Test seam: the callers waiting now for a request of theirs to be back.
int jack_requests_waited_for();
// Test seam: the opens that asked a server so far, in this process.
int jack_opens_asked();

// Closes `client` on a thread of its own, then runs `after` there (both the
// thread's from here on). False when the close is not back within
// kJackClientLimit; it ends on its own once the server answers.
bool close_jack_client_within(jack_client_t* client, std::function<void()> after = {});

// A JACK client open or close of ours on `server` ("" for JACK's default),
// inside the JACK library for as long as the token lives (the call's own
// thread holds it). The process must not end inside one on a server that
// runs: the library's machine-wide metadata store, held by a process that
// ends, stays locked for every JACK process of the machine.
std::shared_ptr<void> jack_client_call_inside(const std::string& server);

// The process is ending: waits for the opens and closes still inside the
// JACK library while their server is seen running, up to kJackClientLimit;
// not for one on a server seen stopped, or not seen at all (one that cannot
// answer, or cannot be told from one that cannot).
void await_jack_client_calls_for_exit();

// Around a fork, for whoever keeps the process's mutexes across one in their
// nesting order: the list of calls inside the library, which a forked
// child's exit reads, is taken before the fork and given back in both
// processes. Held only around its own bookkeeping, it nests inside any other.
void jack_client_calls_before_fork();
void jack_client_calls_after_fork();
// The same for the list of silent servers, which every open reads.
void jack_silent_servers_before_fork();
void jack_silent_servers_after_fork();

// Whether the process this one forked from had a JACK client open or close
// of ours inside the JACK library at the fork: the child's copy of the
// library holds that call's lock for good, with no thread to give it back,
// so every open of the child's would wait for ever. No open of ours is made
// in such a child.
bool jack_client_calls_left_by_parent();

}  // namespace zendri
