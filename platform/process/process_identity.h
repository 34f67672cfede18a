#pragma once
// Which process started a thing. A fork copies memory but only the forking
// thread: in the child, an engine's or the audio system's copies have none of
// their threads (a join of one crashes), and their JACK clients share the
// parent's sockets (a close there closes the parent's). Whatever the child
// tears down of them is left alone, so every teardown asks this first.
#include <unistd.h>

namespace zendri {

class StartedInProcess {
public:
    // Whether this is the process that recorded the identity (the one that
    // constructed it, or last called `record`).
    bool here() const { return pid_ == ::getpid(); }
    void record() { pid_ = ::getpid(); }

private:
    pid_t pid_ = ::getpid();
};

}  // namespace zendri
