// Which edit of the editor or a command (not the host's automation) a
// parameter takes while a gesture may be open on it. The runtime's controls
// judge every such event by it, and the VST3 adapter judges by it the edits
// it keeps for an instance with no controls yet: an edit judged one way kept
// and another way live made a saved sound differ from the played one.
// Header-only: the adapter is built apart from the runtime.
#pragma once

#include <cstdint>

namespace zendri::amp {

// `open`: the gesture open on the parameter (0 for none), `owner` the source
// that opened it; the event's `source`, `phase` (0 value, 1 begin, 2 end,
// 3 cancel) and `gesture`. A plain value (gesture 0) goes in only while no
// gesture is open; a gesture begins only on a parameter no gesture holds;
// its values, end and cancel belong to the open one.
constexpr bool edit_admitted(std::uint64_t open, std::uint32_t owner, std::uint32_t source, std::uint32_t phase,
                             std::uint64_t gesture) {
  if (phase == 1) return gesture != 0 && open == 0;
  if (phase == 0 && gesture == 0) return open == 0;
  return gesture != 0 && gesture == open && source == owner;
}

}  // namespace zendri::amp
