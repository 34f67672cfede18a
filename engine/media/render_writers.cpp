#include "engine/media/render_writers.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "engine/media/offline_renderer.h"
#include "platform/plugin_io/atomic_file.h"

namespace zendri {

namespace {

// Frames converted and written per call, so an integer render never holds a
// second copy of the whole buffer.
constexpr std::size_t kChunkFrames = 8192;
constexpr std::size_t kFlacBlock = 4096;
constexpr int kFlacMaxChannels = 8;
constexpr double kFlacMaxRate = 1048575.0;  // 20-bit STREAMINFO field
constexpr uint64_t kFlacMaxTotal = (uint64_t{1} << 36) - 1;
// Room kept below the 32-bit RIFF sizes for the chunks before the data.
constexpr uint64_t kRiffLimit = 0xFFFFFFFFull - 256;

// A path in one line of text: control characters would break it.
std::string shown(std::string path) {
    for (char& ch : path)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    return path;
}

// Every refusal and failure of a writer passes here: the first one is also
// the reason the render reports (`why`), not a line on stderr alone.
void report(const std::string& path, const std::string& what, std::string* why) {
    std::fprintf(stderr, "OfflineRenderer: %s: %s\n", shown(path).c_str(), what.c_str());
    if (why && why->empty()) *why = what;
}

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// The file a writer fills: a temporary beside the path, renamed over it
// only once every byte reached it, so a failed render leaves the file that
// was there as it was. Every write is checked and completed (short and
// interrupted writes are resumed); the first failure is kept and ends all
// later writes, so a render that did not reach the disk is never reported as
// written. A path that names a device rather than a file is written in place:
// there is no file to keep and nothing to rename over; so is a file with
// other hard links, which all get the render.
class RenderFile {
public:
    RenderFile(std::string* why, const std::atomic<bool>* stop, RenderLandings* landings)
        : why_(why), stop_(stop), landings_(landings) {}
    RenderFile(const RenderFile&) = delete;
    RenderFile& operator=(const RenderFile&) = delete;
    ~RenderFile() {
        if (in_place_ >= 0) ::close(in_place_);
    }

    bool open(const std::string& path) {
        path_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            // Never waits: a FIFO without a reader is refused (ENXIO), not waited on.
            in_place_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            fd_ = in_place_;
            if (fd_ < 0) {
                report(path, "cannot open the file: " + reason(errno), why_);
                return false;
            }
            return true;
        }
        // Every link to the file gets the render, as a write in place gives it.
        // A path ending in a slash names a folder whether one is there or
        // not (as the system's own open says), not a file in a folder of no name.
        const int err = std::filesystem::path(path).has_filename()
                            ? file_.open(path, plugin_io::AtomicReplacement::Access::Shared,
                                         plugin_io::AtomicReplacement::HardLinks::InPlace)
                            : EISDIR;
        if (err == EISDIR) {
            report(path, "cannot create the file: " + reason(err), why_);
            return false;
        }
        if (err != 0 && file_.file_refused()) {
            // The file the path leads to (its links followed where they end).
            const std::string file = file_.target().empty() ? path : file_.target().string();
            report(path, "cannot write the file '" + shown(file) + "': " + reason(err), why_);
            return false;
        }
        if (err != 0) {
            report(path, "cannot create a temporary file in the folder '" + shown(file_.folder().string()) + "': " +
                             reason(err),
                   why_);
            return false;
        }
        // The file this write lands on, as the open found it (the one a
        // commit renames over or copies into, and no other): one the render
        // already wrote keeps its bytes.
        if (landings_ && (file_.target_device() != 0 || file_.target_inode() != 0))
            for (std::size_t i = 0; i < landings_->files.size(); ++i)
                if (landings_->files[i].device == file_.target_device() &&
                    landings_->files[i].inode == file_.target_inode()) {
                    landings_->clash = i;
                    file_.abandon();
                    report(path,
                           "it leads to '" + shown(file_.target().string()) +
                               (landings_->files[i].source.empty()
                                    ? std::string("', a file this render has already written")
                                    : "', the file '" + shown(landings_->files[i].source) + "' this render plays"),
                           why_);
                    return false;
                }
        fd_ = file_.fd();
        return true;
    }

    bool write(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        // A stop ends the write at once: the file is not to land, and a
        // process ending waits for it.
        if (error_ == 0 && stop_ && stop_->load(std::memory_order_seq_cst)) error_ = ECANCELED;
        while (bytes > 0 && error_ == 0) {
            const ssize_t n = ::write(fd_, p, bytes);
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            if (n == 0) error_ = EIO;
            p += n;
            bytes -= static_cast<std::size_t>(n);
        }
        return error_ == 0;
    }

    int64_t seek(int64_t offset, int whence) {
        const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
        if (at < 0 && error_ == 0) error_ = errno;
        return at;
    }

    int64_t length() const {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

    bool failed() const { return error_ != 0; }

    // Flushes, closes and puts the file at its path, and says whether
    // everything written reached it; the flush or close can be the first to
    // report a failed write (network and quota-limited file systems). On a
    // failure the temporary goes and the path keeps what it held. A stop
    // that came before the file landed is no failure: it is not reported.
    bool finish() {
        if (in_place_ >= 0) {
            if (::close(in_place_) != 0 && error_ == 0) error_ = errno;
            in_place_ = -1;
        } else if (error_ != 0) {
            file_.abandon();
        } else if (fd_ >= 0) {
            // Where the bytes end up: the file copied into, or the
            // temporary renamed over the target.
            struct stat st {};
            RenderLandings::File landed{file_.target_device(), file_.target_inode(), {}};
            if (!file_.in_place() && ::fstat(fd_, &st) == 0) landed = {st.st_dev, st.st_ino, {}};
            error_ = file_.commit("OfflineRenderer", stop_);
            if (error_ == 0 && landings_) landings_->files.push_back(landed);
            if (error_ == plugin_io::kFolderReplaced) {
                report(path_,
                       "cannot write the file '" + shown(file_.target().string()) +
                           "': its folder was moved or replaced while the render was written",
                       why_);
                fd_ = -1;
                return false;
            }
        }
        fd_ = -1;
        if (error_ == ECANCELED && stop_ && stop_->load(std::memory_order_seq_cst)) return false;
        if (error_ == plugin_io::kTargetReplaced)
            report(path_,
                   "writing the file failed: another program replaced the file at the path while the render was "
                   "written; the file it replaced keeps its bytes",
                   why_);
        else if (error_ == plugin_io::kHolesUnseen)
            report(path_,
                   "writing the file failed: the file has holes this process cannot find to fill before overwriting "
                   "it (it may be written but not read)",
                   why_);
        else if (error_ != 0)
            report(path_, "writing the file failed: " + reason(error_), why_);
        return error_ == 0;
    }

private:

    plugin_io::AtomicReplacement file_;
    int in_place_ = -1;
    int fd_ = -1;
    int error_ = 0;
    std::string path_;
    std::string* why_;
    const std::atomic<bool>* stop_;
    RenderLandings* landings_;
};

// libsndfile writes through the RenderFile, so its failures are the file's.
sf_count_t vio_length(void* file) { return static_cast<RenderFile*>(file)->length(); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* file) {
    return static_cast<RenderFile*>(file)->seek(offset, whence);
}
sf_count_t vio_read(void*, sf_count_t, void*) { return 0; }  // a writer never reads back
sf_count_t vio_write(const void* data, sf_count_t bytes, void* file) {
    return static_cast<RenderFile*>(file)->write(data, static_cast<std::size_t>(bytes)) ? bytes : 0;
}
sf_count_t vio_tell(void* file) { return static_cast<RenderFile*>(file)->seek(0, SEEK_CUR); }

// Clamped with IEEE minimum and maximum, so a NaN becomes +1. The product is
// exact in double (at most 24 x 24 bits), so truncation acts on the true
// value.
int32_t to_integer(float sample, double full_scale) {
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, sample));
    return static_cast<int32_t>(static_cast<double>(clamped) * full_scale);
}

double full_scale(int bits) { return bits == 16 ? 32767.0 : 8388607.0; }

// The rate as a whole number of Hz within [1, limit]; 0 when it is not.
uint32_t truncated_rate(double rate, double limit) {
    if (!(rate >= 1.0) || !(rate < limit + 1.0)) return 0;
    return static_cast<uint32_t>(rate);
}

// Converts `count` samples to `bits`-wide two's-complement integers, packed
// little-endian (WAV) or big-endian (FLAC).
void pack(const float* samples, std::size_t count, int bits, bool big_endian, unsigned char* out) {
    const double scale = full_scale(bits);
    const int bytes = bits / 8;
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<uint32_t>(to_integer(samples[i], scale));
        for (int b = 0; b < bytes; ++b) {
            const int shift = big_endian ? 8 * (bytes - 1 - b) : 8 * b;
            out[i * static_cast<std::size_t>(bytes) + static_cast<std::size_t>(b)] =
                static_cast<unsigned char>(v >> shift);
        }
    }
}

// --- FLAC --------------------------------------------------------------------

template <int Poly, int Width>
constexpr std::array<uint16_t, 256> crc_table() {
    std::array<uint16_t, 256> t{};
    constexpr uint32_t top = 1u << (Width - 1);
    constexpr uint32_t mask = (Width == 16) ? 0xFFFFu : 0xFFu;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << (Width - 8);
        for (int b = 0; b < 8; ++b) c = (c & top) ? ((c << 1) ^ static_cast<uint32_t>(Poly)) : (c << 1);
        t[i] = static_cast<uint16_t>(c & mask);
    }
    return t;
}

constexpr auto kCrc8 = crc_table<0x07, 8>();
constexpr auto kCrc16 = crc_table<0x8005, 16>();

uint8_t crc8(const unsigned char* p, std::size_t n) {
    uint8_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c = static_cast<uint8_t>(kCrc8[c ^ p[i]]);
    return c;
}

uint16_t crc16(const unsigned char* p, std::size_t n) {
    uint16_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c = static_cast<uint16_t>((c << 8) ^ kCrc16[(c >> 8) ^ p[i]]);
    return c;
}

unsigned flac_rate_code(uint32_t rate) {
    switch (rate) {
        case 8000: return 0x4;
        case 16000: return 0x5;
        case 22050: return 0x6;
        case 24000: return 0x7;
        case 32000: return 0x8;
        case 44100: return 0x9;
        case 48000: return 0xA;
        case 88200: return 0x1;
        case 96000: return 0xB;
        case 176400: return 0x2;
        case 192000: return 0x3;
        default: return 0x0;  // taken from STREAMINFO
    }
}

// FLAC's variable-length frame number (the UTF-8 pattern widened to 36 bits).
void append_frame_number(std::vector<unsigned char>& out, uint64_t k) {
    if (k < 0x80) {
        out.push_back(static_cast<unsigned char>(k));
        return;
    }
    int bytes = 2;
    while (bytes < 6 && k >= (uint64_t{1} << (5 * bytes + 1))) ++bytes;
    const auto lead_mask = static_cast<unsigned char>(0xFF00u >> bytes);
    out.push_back(static_cast<unsigned char>(lead_mask | (k >> (6 * (bytes - 1)))));
    for (int i = bytes - 2; i >= 0; --i) out.push_back(static_cast<unsigned char>(0x80 | ((k >> (6 * i)) & 0x3F)));
}

void append_be(std::vector<unsigned char>& out, uint64_t v, int bytes) {
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<unsigned char>(v >> (8 * b)));
}

}  // namespace

bool RenderFileWriters::write_output(const std::string& path, const std::vector<float>& samples,
                                     const RenderConfig& config, double sample_rate, std::string* why,
                                     const std::atomic<bool>* stop, RenderLandings* landings) {
    const int channels = config.mono ? 1 : config.channels;
    const int bits = static_cast<int>(config.bit_depth);
    switch (config.format) {
        case RenderFormat::WAV: return write_wav(path, samples, channels, sample_rate, bits, why, stop, landings);
        case RenderFormat::FLAC: return write_flac(path, samples, channels, sample_rate, bits, why, stop, landings);
    }
    report(path, "unknown render format " + std::to_string(static_cast<int>(config.format)), why);
    return false;
}

bool RenderFileWriters::write_wav(const std::string& path, const std::vector<float>& samples, int channels,
                                  double sample_rate, int bit_depth, std::string* why,
                                  const std::atomic<bool>* stop, RenderLandings* landings) {
    int subtype = 0;
    switch (bit_depth) {
        case 16: subtype = SF_FORMAT_PCM_16; break;
        case 24: subtype = SF_FORMAT_PCM_24; break;
        case 32: subtype = SF_FORMAT_FLOAT; break;
        default:
            report(path, "WAV files are written with 16, 24 or 32 bits, not " + std::to_string(bit_depth), why);
            return false;
    }
    const uint32_t rate = truncated_rate(sample_rate, 2147483647.0);
    if (channels < 1 || rate == 0) {
        report(path, "a WAV file needs at least one channel and a rate of at least 1 Hz", why);
        return false;
    }
    const auto stride = static_cast<std::size_t>(channels);
    const std::size_t frames = samples.size() / stride;
    const uint64_t data_bytes = uint64_t{frames} * stride * static_cast<uint64_t>(bit_depth / 8);
    if (data_bytes > kRiffLimit) {
        report(path, "the render is too long for a WAV file (over 4 GiB of audio); FLAC holds it", why);
        return false;
    }

    RenderFile file(why, stop, landings);
    if (!file.open(path)) return false;
    SF_VIRTUAL_IO io{vio_length, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
    if (sf == nullptr) {
        if (!file.finish()) return false;
        report(path, std::string("cannot start the WAV file: ") + sf_strerror(nullptr), why);
        return false;
    }
    // A plain header: format chunk and data, no peak chunk.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

    bool complete = true;
    std::vector<unsigned char> packed;
    std::vector<short> shorts;
    for (std::size_t f = 0; f < frames && complete; f += kChunkFrames) {
        const std::size_t n = std::min(kChunkFrames, frames - f);
        const float* src = samples.data() + f * stride;
        const std::size_t count = n * stride;
        if (bit_depth == 32) {
            complete = sf_writef_float(sf, src, static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
        } else if (bit_depth == 16) {
            shorts.resize(count);
            for (std::size_t i = 0; i < count; ++i) shorts[i] = static_cast<short>(to_integer(src[i], 32767.0));
            complete = sf_writef_short(sf, shorts.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
        } else {
            packed.resize(count * 3);
            pack(src, count, 24, false, packed.data());
            complete = sf_write_raw(sf, packed.data(), static_cast<sf_count_t>(packed.size())) ==
                       static_cast<sf_count_t>(packed.size());
        }
    }
    // Closing completes the RIFF and data sizes.
    const int closed = sf_close(sf);
    const bool written = file.finish();
    if (written && (!complete || closed != 0)) {
        report(path, "the WAV file was not completed", why);
        return false;
    }
    return written;
}

bool RenderFileWriters::write_flac(const std::string& path, const std::vector<float>& samples, int channels,
                                   double sample_rate, int bit_depth, std::string* why,
                                   const std::atomic<bool>* stop, RenderLandings* landings) {
    const int bits = bit_depth == 32 ? 24 : bit_depth;
    if (bits != 16 && bits != 24) {
        report(path, "FLAC files are written with 16 or 24 bits, not " + std::to_string(bit_depth), why);
        return false;
    }
    const uint32_t rate = truncated_rate(sample_rate, kFlacMaxRate);
    if (channels < 1 || channels > kFlacMaxChannels || rate == 0) {
        report(path, "a FLAC file holds 1 to 8 channels at 1 Hz to 1048575 Hz", why);
        return false;
    }
    const auto stride = static_cast<std::size_t>(channels);
    const uint64_t total = samples.size() / stride;
    if (total > kFlacMaxTotal) {
        report(path, "the render is too long for a FLAC file", why);
        return false;
    }

    RenderFile file(why, stop, landings);
    if (!file.open(path)) return false;

    std::vector<unsigned char> out;
    const std::size_t bytes = static_cast<std::size_t>(bits / 8);
    out.reserve(std::max<std::size_t>(42, 18 + stride * (1 + kFlacBlock * bytes) + 2));
    out.insert(out.end(), {'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22});
    append_be(out, kFlacBlock, 2);
    append_be(out, kFlacBlock, 2);
    append_be(out, 0, 3);
    append_be(out, 0, 3);
    append_be(out,
              (uint64_t{rate} << 44) | (uint64_t(channels - 1) << 41) | (uint64_t(bits - 1) << 36) | total, 8);
    out.insert(out.end(), 16, 0);  // MD5 not computed
    file.write(out.data(), out.size());

    const unsigned char size_code = bits == 16 ? 0x08 : 0x0C;
    std::vector<unsigned char> plane(kFlacBlock * bytes);
    std::vector<float> channel_samples(kFlacBlock);
    for (uint64_t k = 0; k * kFlacBlock < total && !file.failed(); ++k) {
        const uint64_t first = k * kFlacBlock;
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(kFlacBlock, total - first));
        out.clear();
        out.push_back(0xFF);
        out.push_back(0xF8);
        out.push_back(static_cast<unsigned char>(0x70 | flac_rate_code(rate)));
        out.push_back(static_cast<unsigned char>(((channels - 1) << 4) | size_code));
        append_frame_number(out, k);
        append_be(out, n - 1, 2);
        out.push_back(crc8(out.data(), out.size()));
        for (std::size_t c = 0; c < stride; ++c) {
            out.push_back(0x02);  // verbatim subframe, no wasted bits
            for (std::size_t i = 0; i < n; ++i) channel_samples[i] = samples[(first + i) * stride + c];
            pack(channel_samples.data(), n, bits, true, plane.data());
            out.insert(out.end(), plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(n * bytes));
        }
        append_be(out, crc16(out.data(), out.size()), 2);
        file.write(out.data(), out.size());
    }
    return file.finish();
}

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

// Where a UTF-8 text of `limit` bytes or fewer may end without splitting a
// character (continuation bytes are 10xxxxxx).
std::size_t character_boundary(const std::string& text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
}

}  // namespace

std::string RenderFileWriters::stem_output_path(const std::string& base_path, const std::string& stem_name, int copy) {
    const std::size_t slash = base_path.find_last_of("/\\");
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = base_path.find_last_of('.');
    const std::size_t ext = (dot == std::string::npos || dot < name_start) ? base_path.size() : dot;
    std::string stem = stem_name;
    for (char& c : stem) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) c = '_';
    }
    const std::string suffix = copy > 1 ? " (" + std::to_string(copy) + ")" : std::string();
    // The name is split as the project names files, at either slash, but the
    // file system's name is everything after the last '/': a backslash is
    // part of it here, and its bytes count.
    const std::size_t folder_end = base_path.find_last_of('/');
    const std::size_t file_name_bytes = base_path.size() - (folder_end == std::string::npos ? 0 : folder_end + 1);
    // The copy's suffix is kept whole and the stem's own name is cut to what
    // is left. A name with nothing of it left would tell its stem apart only
    // by a number, and one past 255 bytes would fail once the stems before
    // it were written: neither is planned, so the render is refused first.
    const std::size_t fixed = file_name_bytes + 1 + suffix.size();
    if (fixed > kMaxFileNameBytes) return {};
    stem.resize(character_boundary(stem, kMaxFileNameBytes - fixed));
    if (stem.empty() && !stem_name.empty()) return {};
    return base_path.substr(0, ext) + "_" + stem + suffix + base_path.substr(ext);
}

std::vector<std::string> RenderFileWriters::stem_output_paths(const std::string& base_path,
                                                              const std::vector<std::string>& stem_names) {
    std::vector<std::string> paths;
    paths.reserve(stem_names.size());
    // Paths taken so far, and per name the copy number to try next: every
    // lower copy of that name was taken when it was tried and stays taken,
    // so many stems of one name cost one lookup each, not a walk per copy.
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, int> next_copy;
    for (const std::string& name : stem_names) {
        int& copy = next_copy.try_emplace(name, 1).first->second;
        std::string path = stem_output_path(base_path, name, copy);
        while (!path.empty() && !taken.insert(path).second) path = stem_output_path(base_path, name, ++copy);
        ++copy;
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace zendri
