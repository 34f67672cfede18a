// Container parsers against arbitrary bytes: every input decodes or is
// refused, and whatever decodes encodes again to a container that decodes to
// the same value.
#include <cstdlib>

#include "eq/runtime/state.h"

using namespace zendri::eq::state;

namespace {

template <typename T>
void round_trip(std::span<const uint8_t> bytes) {
    T value;
    if (decode(bytes, value) != 0) return;
    Bytes again;
    if (encode(value, again) != 0) std::abort();
    T back;
    if (decode(again, back) != 0) std::abort();
    Bytes third;
    if (encode(back, third) != 0 || third != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    round_trip<SoundState>(bytes);
    round_trip<Device>(bytes);
    round_trip<Preset>(bytes);
    return 0;
}
