// Differential fuzzing of the EQ engine: one session of sounds, edits,
// auditions and audio (with non-finite, huge and tiny samples) runs on the
// block path and on the sample by sample path; both must give the same bits
// and the same fault count, and every output sample must be finite.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "eq/runtime/dsp.h"

namespace {

using namespace zendri::eq;

// Reads past the end give 0 and leave at where it is, so a short input still decodes into complete
// operations and no caller has to check the length. A run of zeros is therefore a meaningful tail,
// not an error.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u16() { return byte() | (uint32_t(byte()) << 8); }
    bool done() const { return at >= size; }
};

// A value for a parameter from one byte, through the parameter's own scale.
double value_for(uint32_t id, uint8_t b) { return denormalize(id, b / 255.0).value_or(0); }

// Changes only the local sound. The engines hear of it when a later operation hands the sound
// over, so several edits can pile up into one change. The fields that depend on each other go into
// one patch, because apply_patch judges it as a whole.
void edit(Sound& sound, Reader& in) {
    const uint32_t band = in.byte() % kBandCount;
    const uint32_t field = in.byte() % kBandFieldCount;
    std::vector<Value> patch;
    if (field == kType) {
        // A type with a slope it accepts, so that most edits are valid.
        const uint32_t type = in.byte() % 8;
        patch.push_back({band_id(band, kType), double(type)});
        // Only types 3 and 4 take a slope of 0 to 4 here. The others get slope 1, and no input
        // byte is spent on it.
        patch.push_back({band_id(band, kSlope), type == 3 || type == 4 ? double(in.byte() % 5) : 1.0});
        if (type >= 3) patch.push_back({band_id(band, kDynamicEnabled), 0});
        // The shelves accept a narrower range of Q than the bell, so a high Q left by an earlier
        // edit would get the new type refused.
        if (type == 1 || type == 2) patch.push_back({band_id(band, kQ), 0.7});
    } else if (in.byte() < 16) {
        // Reached when the byte is below 16, which is one value in sixteen, so most edits of this
        // kind go to a band.
        const uint32_t id = in.byte() % 2 ? kOutputId : kBypassId;
        patch.push_back({id, value_for(id, in.byte())});
    } else {
        patch.push_back({band_id(band, field), value_for(band_id(band, field), in.byte())});
    }
    apply_patch(sound, patch);  // a refused patch leaves the sound as it was
}

// Gives one sample whose kind is chosen by one input byte. The seed moves on for each sample, even
// when the noise is not used. Shifting by 11 leaves 53 bits, and dividing by 2^52 and subtracting
// 1 gives a range from -1 up to just below 1. Once the input has run out the byte is 0, so the
// rest of a block is NaN.
double sample(Reader& in, uint64_t& seed) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const double noise = static_cast<double>(seed >> 11) / 4503599627370496.0 - 1.0;
    switch (in.byte() % 16) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        // Still finite as a float, whose maximum is about 3.4e38, but close enough that a boost
        // can overflow it.
        case 2: return noise * 1e38;
        // Below the smallest normal double, about 2.2e-308, so the filters get denormal input. As
        // a float it rounds to zero.
        case 3: return noise * 1e-310;
        case 4: return 0.0;
        default: return noise;
    }
}

// Stops the process in every build type, unlike assert, so that the fuzzer records the input as a
// crash.
[[noreturn]] void mismatch() { __builtin_trap(); }

}  // namespace

// The first bytes choose the kernel and the configuration, and the rest are operations. Each
// operation is applied to both engines with the same arguments, so any difference in status, fault
// count or output comes from the path that ran.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    // Which block kernel to hold against the sample by sample path.
    static const dsp::Kernel kKernels[] = {dsp::Kernel::Portable, dsp::Kernel::Avx2, dsp::Kernel::Avx512};
    dsp::Kernel kernel = kKernels[in.byte() % 3];
    // A kernel that cannot be forced falls back to the automatic choice, so the input is still put
    // to use.
    if (!dsp::force_kernel(kernel)) kernel = dsp::Kernel::Automatic;
    static const double kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    ZEQ_Config config{};
    config.size = sizeof config;
    config.version = 1;
    config.sample_rate = kRates[in.byte() % 6];
    config.input_channels = config.output_channels = 1 + in.byte() % 2;
    config.sidechain_channels = in.byte() % 3;
    config.sample_bits = in.byte() % 2 ? 64 : 32;
    config.max_frames = 300;
    auto reference = std::make_unique<dsp::Engine>();
    auto engine = std::make_unique<dsp::Engine>();
    if (reference->prepare(config) != 0 || engine->prepare(config) != 0) return 0;
    Sound sound = Sound::defaults();
    dsp::AuditionControl audition;
    uint64_t seed = 1;
    const uint32_t channels = config.input_channels;
    // The limit of 64 operations bounds the time for one input. Stopping at the end of the data
    // keeps the zeros that follow from being run as edits.
    for (int ops = 0; ops < 64 && !in.done(); ++ops) {
        // Values 0 to 5 are control operations, while 6 and 7 both render audio, so a quarter of
        // the byte values produce sound.
        switch (in.byte() % 8) {
            case 0:
                edit(sound, in);
                break;
            case 1:
                if (reference->restore(sound) != engine->restore(sound)) mismatch();
                break;
            case 2: {
                const uint32_t kind = in.byte() % 2;
                // Kind 0 must come with a length of 0, or the change is refused. Kind 1 gets 0 to
                // 1999 frames.
                const uint32_t frames = kind ? in.u16() % 2000 : 0;
                if (reference->change(sound, kind, frames) != engine->change(sound, kind, frames)) mismatch();
                break;
            }
            case 3:
                if (reference->transition_to(sound) != engine->transition_to(sound)) mismatch();
                break;
            case 4: {
                const uint32_t changed = in.u16() | (uint32_t(in.byte()) << 16);
                const uint32_t forced = in.u16();
                const bool output = in.byte() % 2;
                // No status from this call is compared, so the sound is validated first and an
                // invalid one is not applied.
                if (validate_sound(sound) == 0) {
                    reference->apply_coordinates(sound, changed, output, forced);
                    engine->apply_coordinates(sound, changed, output, forced);
                }
                break;
            }
            case 5: {
                const uint32_t band = in.byte() % 24, mode = in.byte() % 3;
                // Starts from the live control, so the request meets whatever audition is already
                // running. Both engines then receive the same copy.
                audition = engine->monitor.control;
                audition.request(band, mode, 1, 5, 1 + in.byte(), 1 + in.u16());
                reference->audition(audition);
                engine->audition(audition);
                break;
            }
            default: {
                // Gives 0 to 300 frames, so a block never exceeds max_frames, and empty blocks are
                // covered too.
                const uint32_t frames = in.u16() % 301;
                std::vector<double> buffers[4];
                for (auto& b : buffers) {
                    // All four buffers are filled whatever the channel counts are, so the layout
                    // of the input does not depend on the configuration.
                    b.resize(frames);
                    for (auto& v : b) v = sample(in, seed);
                }
                std::vector<double> out_a[2], out_b[2];
                std::vector<float> fin[4], fout_a[2], fout_b[2];
                const double* ip[2] = {buffers[0].data(), buffers[1].data()};
                const double* sp[2] = {buffers[2].data(), buffers[3].data()};
                for (uint32_t c = 0; c < 2; ++c) {
                    // The sample format that is not in use keeps these zeros on both sides, so the
                    // comparisons below can cover both formats without a branch.
                    out_a[c].assign(frames, 0), out_b[c].assign(frames, 0);
                    fout_a[c].assign(frames, 0), fout_b[c].assign(frames, 0);
                }
                for (uint32_t c = 0; c < 4; ++c) fin[c].assign(buffers[c].begin(), buffers[c].end());
                const uint32_t sc = config.sidechain_channels;
                // The kernel must be switched before each process call. Without the second switch
                // both engines would take the sample by sample path and the comparison would prove
                // nothing.
                dsp::force_kernel(dsp::Kernel::SampleBySample);
                uint32_t status_a, status_b;
                if (config.sample_bits == 64) {
                    double* oa[2] = {out_a[0].data(), out_a[1].data()};
                    double* ob[2] = {out_b[0].data(), out_b[1].data()};
                    status_a = reference->process(ip, oa, frames, sp, sc);
                    dsp::force_kernel(kernel);
                    status_b = engine->process(ip, ob, frames, sp, sc);
                } else {
                    const float* fi[2] = {fin[0].data(), fin[1].data()};
                    const float* fs[2] = {fin[2].data(), fin[3].data()};
                    float* oa[2] = {fout_a[0].data(), fout_a[1].data()};
                    float* ob[2] = {fout_b[0].data(), fout_b[1].data()};
                    status_a = reference->process(fi, oa, frames, fs, sc);
                    dsp::force_kernel(kernel);
                    status_b = engine->process(fi, ob, frames, fs, sc);
                }
                if (status_a != status_b || reference->faults != engine->faults) mismatch();
                for (uint32_t c = 0; c < channels; ++c) {
                    // Comparing bytes also tells 0.0 from -0.0, which == would not.
                    if (std::memcmp(out_a[c].data(), out_b[c].data(), frames * sizeof(double)) != 0) mismatch();
                    if (std::memcmp(fout_a[c].data(), fout_b[c].data(), frames * sizeof(float)) != 0) mismatch();
                    // Only one engine needs this check, since the bits have just been found equal.
                    for (uint32_t i = 0; i < frames; ++i)
                        if (!std::isfinite(out_b[c][i]) || !std::isfinite(fout_b[c][i])) mismatch();
                }
                break;
            }
        }
    }
    return 0;
}
