#pragma once
// The process that serves a JACK server on this machine, and how much
// processor time it has had: what tells a server that is frozen (stopped, or
// gone) from one that is only slow because its machine is busy.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zendri::audio_system {

// The process listening on the JACK server `name`'s socket; 0 when none can
// be seen (no server of that name, or one outside this process's view).
pid_t jack_server_process(const std::string& name);

// The processor time `process` has had so far, in nanoseconds; none when it
// is gone or its time cannot be read.
std::optional<std::int64_t> processor_time(pid_t process);

// Whether `process` may run: not stopped (a frozen server), traced, or ended.
bool may_run(pid_t process);

}  // namespace zendri::audio_system
