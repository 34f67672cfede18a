// Texts a host's user types into a parameter field reach fromString as they
// are: any UTF-16 units, with or without an end. Whatever is read must be a
// normalised value in [0, 1] whose text reads back to a value of the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "platform/vst3/plugin_base.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

void check(const Parameter& parameter, const TChar* text) {
    ParamValue value = 0;
    if (!parameter.fromString(text, value)) return;
    if (!std::isfinite(value) || value < 0.0 || value > 1.0) std::abort();
    String128 shown{}, again_shown{};
    parameter.toString(value, shown);
    ParamValue again = -1;
    if (!parameter.fromString(shown, again)) std::abort();
    parameter.toString(again, again_shown);
    if (std::u16string(shown) != std::u16string(again_shown)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Parameter level(u"Level", 1);
    static const Parameter power(u"Power", 2, nullptr, 0.0, 1);
    static StringListParameter* const list = [] {
        auto* made = new StringListParameter(u"Mode", 3);
        for (const char16_t* s : {u"One", u"Two", u"Three"}) made->appendString(s);
        return made;
    }();
    // The first byte chooses whether the text has its terminating zero within
    // the field's 128 units; fromString must stop at the field's end either way.
    if (size == 0) return 0;
    String128 text{};
    const bool terminated = data[0] & 1;
    const std::size_t units = std::min<std::size_t>((size - 1) / 2, terminated ? 127 : 128);
    for (std::size_t i = 0; i < units; ++i)
        text[i] = static_cast<TChar>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
    check(level, text);
    check(power, text);
    check(*list, text);
    return 0;
}
