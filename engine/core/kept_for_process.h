#pragma once
// What a thread we no longer wait for may still reach for the rest of the
// process (a stream abandoned without a close, a JACK client left open or
// not let go in time): kept in one list that lives as long as the process, so
// that a leak checker sees it held rather than lost.
#include <memory>

namespace zendri {

void keep_for_process(std::shared_ptr<void> held);

}  // namespace zendri
