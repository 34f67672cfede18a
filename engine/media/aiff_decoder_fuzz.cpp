// Parses arbitrary bytes as AIFF/AIFC, reads every frame, then seeks to a
// frame taken from the input and reads again.
#include <vector>

#include "engine/media/aiff_decoder.h"
#include "engine/media/media_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = zendri::fuzz::input_file(data, size);
    if (path.empty()) return 0;
    zendri::AiffDecoder decoder;
    if (!decoder.open(path)) return 0;
    std::vector<float> out(size_t(decoder.channels) * 257);
    uint64_t total = 0;
    while (uint64_t got = decoder.read_f32(257, out.data())) total += got;
    if (total > decoder.total_frames) __builtin_trap();
    const uint64_t target = size ? data[size - 1] % (decoder.total_frames + 2) : 0;
    if (decoder.seek_to_frame(target)) {
        if (decoder.read_f32(257, out.data()) > decoder.total_frames - target) __builtin_trap();
    } else if (target <= decoder.total_frames) {
        __builtin_trap();
    }
    return 0;
}
