// Writers of finished offline renders: WAV (PCM 16/24 or float 32) and FLAC
// (16/24 bits, every frame verbatim), and the naming of stem files. The
// writers keep no state; the offline renderer derives from RenderFileWriters
// so these are its own static members.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zendri {

struct RenderConfig;

// The files one render has written, each as it landed (device and inode), so
// that no later file of the render lands on one of them: a path can come to
// lead to an earlier file (a link made meanwhile) after the render began.
// The files the render reads are put in before the first write, each with
// the path it is read by, so no file of the render lands on them either.
struct RenderLandings {
    struct File {
        dev_t device = 0;
        ino_t inode = 0;
        std::string source;  // a file the render reads: its path; empty for one it wrote
    };
    std::vector<File> files;
    // The index in `files` of the file a refused write's path led to.
    std::size_t clash = SIZE_MAX;
};

struct RenderFileWriters {
    // Writes `samples` (interleaved by frame) with the configuration's format
    // and bit depth: one channel when it folds to mono, else its channel count.
    // Each writer puts the file at its path only once it is complete: a
    // failure leaves what the path held and no temporary. On a failure or a
    // refusal `why` receives its reason (the one stderr gets; a folder that
    // takes no temporary is named). A `stop` flag set before the file lands
    // (a render cancelled while another program holds the file it copies
    // into) ends the write with false, the path as it was, and `why` and
    // stderr left alone: it is no failure. With `landings`, a path that
    // leads to one of its files is refused before a byte is written (that
    // file keeps its bytes, `clash` names it), and the file written joins it.
    static bool write_output(const std::string& path, const std::vector<float>& samples, const RenderConfig& config,
                             double sample_rate, std::string* why = nullptr,
                             const std::atomic<bool>* stop = nullptr, RenderLandings* landings = nullptr);

    // The rate is stored truncated to whole Hz. Integer depths clamp to
    // [-1, 1] (NaN to +1) and truncate toward zero; 32 bits writes the floats
    // as they are. A trailing incomplete frame is not written. False, with one
    // line on stderr, when the file cannot be created or written completely,
    // or when the format cannot hold the request (depth other than 16/24/32,
    // no channel, rate below 1 Hz, data past the 4 GiB RIFF limit).
    static bool write_wav(const std::string& path, const std::vector<float>& samples, int channels,
                          double sample_rate, int bit_depth, std::string* why = nullptr,
                          const std::atomic<bool>* stop = nullptr, RenderLandings* landings = nullptr);

    // FLAC in fixed blocks of 4096 frames of verbatim subframes, no MD5; a
    // 32-bit render becomes 24-bit FLAC. Refuses what a FLAC stream cannot
    // declare (1 to 8 channels, 1 Hz to 1048575 Hz, 16 or 24 bits) and
    // reports write failures like write_wav.
    static bool write_flac(const std::string& path, const std::vector<float>& samples, int channels,
                           double sample_rate, int bit_depth, std::string* why = nullptr,
                           const std::atomic<bool>* stop = nullptr, RenderLandings* landings = nullptr);

    // "dir/name.ext" + stem "S" -> "dir/name_S.ext"; '/' and '\' both end the
    // directory part, and a dot inside it is not an extension. A stem name is
    // a track's name, not a path: '/', '\', NUL and other control characters
    // become '_', so the file stays in the base's folder under the base's own
    // name; the stem part is cut at a character boundary so that the file
    // name fits in 255 bytes. `copy` above 1 adds " (copy)" after the stem.
    // Empty when the name cannot keep one character of the stem's own name
    // (or, for a stem of no name, cannot fit at all).
    static std::string stem_output_path(const std::string& base_path, const std::string& stem_name, int copy = 1);

    // One path per stem, in order; a stem whose file another stem of the same
    // render already takes gets the next numbered copy instead of overwriting it.
    // A stem without room for its name (see stem_output_path) gets an empty path.
    static std::vector<std::string> stem_output_paths(const std::string& base_path,
                                                      const std::vector<std::string>& stem_names);
};

}  // namespace zendri
