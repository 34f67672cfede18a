#include "engine/media/media_pins.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/plugin_io/regular_file.h"

namespace zendri {

// ------------------------------------------------------------------ pins

AudioFileInfo AudioMediaPins::pin(const std::string& path, const std::string& key) {
    if (key.empty()) throw std::invalid_argument("pin_audio_media: empty media key");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(key);
        if (it != entries_.end()) return it->second.info;
    }
    // Decoding takes seconds for a long file: never under the mutex. A decode
    // that loses the race to another thread is released after unlocking.
    Entry decoded;
    {
        auto samples = std::make_shared<std::vector<float>>();
        if (!AudioFileReader::read(path, *samples, decoded.info))
            throw std::runtime_error("Failed to read audio file: " + path);
        decoded.samples = std::move(samples);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.try_emplace(key, decoded).first->second.info;
}

AudioMediaPins::Samples AudioMediaPins::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.samples;
}

bool AudioMediaPins::unpin(const std::string& key) {
    decltype(entries_)::node_type released;  // freed after the mutex is unlocked
    std::lock_guard<std::mutex> lock(mutex_);
    released = entries_.extract(key);
    return !released.empty();
}

size_t AudioMediaPins::unpin_all() {
    decltype(entries_) released;  // freed after the mutex is unlocked
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(entries_);
    return released.size();
}

size_t AudioMediaPins::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// ------------------------------------------------------------------ can stream

namespace {

// Whether a WAV's samples are stored as integer PCM (format tag 1) or IEEE
// float (format tag 3), the extensible form resolved to its sub-format.
// Companded and ADPCM data cannot be paged by frame offset.
bool wav_is_pcm_or_float(const std::string& path) {
    const int fd = plugin_io::open_regular_file(path);
    if (fd < 0) return false;
    SF_INFO sf{};
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &sf, SF_TRUE);  // closes the descriptor also when it fails
    if (!file) return false;
    sf_close(file);
    switch (sf.format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64: break;
    default: return false;
    }
    switch (sf.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return true;
    default: return false;
    }
}

bool can_stream(const std::string& path, AudioFileInfo& info) {
    if (!AudioFileReader::info(path, info)) return false;
    if (info.channels < 1 || info.sample_rate < 1 || info.total_frames < 1) return false;
    switch (info.format) {
    case AudioFileFormat::WAV: return wav_is_pcm_or_float(path);
    case AudioFileFormat::AIFF: return true;
    default: return false;
    }
}

struct CanStreamEntry {
    uint64_t size = 0;
    timespec modified{};
    bool verdict = false;
    AudioFileInfo info;
};

struct CanStreamCache {
    static constexpr size_t kMaxEntries = 4096;
    std::mutex mutex;
    std::unordered_map<std::string, CanStreamEntry> entries;
};

// Process-wide and never destroyed, so threads still examining files while
// the process exits find it intact.
CanStreamCache& can_stream_cache() {
    static CanStreamCache* cache = new CanStreamCache;
    return *cache;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool audio_file_can_stream(const std::string& path, AudioFileInfo& info) {
    try {
        return can_stream(path, info);
    } catch (...) {
        // Only a machine out of memory gets here; the file is simply not paged.
        return false;
    }
}

bool audio_file_can_stream_cached(const std::string& path, AudioFileInfo& info) {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_size < 0) return false;
        const uint64_t size = uint64_t(st.st_size);
        CanStreamCache& cache = can_stream_cache();
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            const auto it = cache.entries.find(path);
            if (it != cache.entries.end() && it->second.size == size && same_time(it->second.modified, st.st_mtim)) {
                if (it->second.verdict) info = it->second.info;
                return it->second.verdict;
            }
        }
        CanStreamEntry entry{size, st.st_mtim, false, {}};
        entry.verdict = can_stream(path, entry.info);
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            if (cache.entries.size() >= CanStreamCache::kMaxEntries) cache.entries.clear();
            cache.entries.insert_or_assign(path, entry);
        }
        if (entry.verdict) info = entry.info;
        return entry.verdict;
    } catch (...) {
        return false;
    }
}

bool audio_file_long_enough_to_stream(const AudioFileInfo& info) {
    return double(info.total_frames) >= 30.0 * double(info.sample_rate);
}

// ------------------------------------------------------------------ solid state
//
// The volume is named by what it is mounted from (the source column of the
// mount table). Only a volume mounted from a /dev node can be a disk; its
// block device is found in sysfs, a partition is walked up to its whole disk,
// and the disk's queue/rotational flag decides. RAM-backed, network, overlay
// and FUSE volumes, and anything sysfs cannot place, count as not solid-state.

namespace {

struct SolidStateCache {
    std::mutex mutex;
    std::unordered_map<std::string, bool> verdicts;
    // Mount source of each block device already seen, per mount table, so a
    // repeated question costs a stat and hash lookups. A block device keeps
    // its number while it exists; the numbers of RAM, network and multi-device
    // volumes are handed out again after an unmount, so those read the table.
    std::unordered_map<std::string, std::string> sources;
};

SolidStateCache& solid_state_cache() {
    static SolidStateCache* cache = new SolidStateCache;
    return *cache;
}

// The mount table writes space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string device_number_text(unsigned major_number, unsigned minor_number) {
    return std::to_string(major_number) + ":" + std::to_string(minor_number);
}

// The source the device was mounted from; the latest mount wins, as it hides
// earlier ones. A block device missing from the table (a mount namespace that
// cannot see it) is named by its /dev/block link.
std::string mounted_from(dev_t device, const std::string& mountinfo) {
    const std::string wanted = device_number_text(major(device), minor(device));
    std::string source;
    std::ifstream table(mountinfo);
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, number;
        if (!(fields >> id >> parent >> number) || number != wanted) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, from;
        if (tail >> type >> from) source = unescape_mount_field(from);
    }
    if (source.empty() && major(device) != 0) source = "/dev/block/" + wanted;
    return source;
}

std::string real_path(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// The sysfs folder of the block device behind the volume: the file's own
// device number when it is a block device's, else the node the volume was
// mounted from (file systems spanning devices report a number of their own).
std::string sysfs_block_folder(dev_t device, const std::string& source, const std::string& sys_root) {
    if (major(device) != 0) return sys_root + "/dev/block/" + device_number_text(major(device), minor(device));
    const std::string node = real_path(source);
    struct stat st {};
    if (!node.empty() && ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
        return sys_root + "/dev/block/" + device_number_text(major(st.st_rdev), minor(st.st_rdev));
    // /dev/mapper/... and /dev/disk/by-... are links to the kernel's name.
    const std::string name = node.empty() ? source : node;
    return sys_root + "/class/block/" + name.substr(name.rfind('/') + 1);
}

bool probe_solid_state(dev_t device, const std::string& source, const std::string& sys_root) {
    std::string folder = real_path(sysfs_block_folder(device, source, sys_root));
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat((folder + "/partition").c_str(), &st) == 0) folder = folder.substr(0, folder.rfind('/'));
    std::ifstream flag(folder + "/queue/rotational");
    int rotational = -1;
    if (!(flag >> rotational)) return false;
    return rotational == 0;
}

}  // namespace

namespace media_pins_detail {

bool on_solid_state(const std::string& path, const SolidStateTables& tables) {
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return false;
        SolidStateCache& cache = solid_state_cache();
        const bool block_device = major(st.st_dev) != 0;
        const std::string source_key =
            tables.mountinfo + '\n' + device_number_text(major(st.st_dev), minor(st.st_dev));
        std::string source;
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            const auto named = block_device ? cache.sources.find(source_key) : cache.sources.end();
            if (named != cache.sources.end()) source = named->second;
        }
        if (source.empty()) source = mounted_from(st.st_dev, tables.mountinfo);
        {
            std::lock_guard<std::mutex> lock(cache.mutex);
            if (block_device) cache.sources.insert_or_assign(source_key, source);
            const auto it = cache.verdicts.find(source);
            if (it != cache.verdicts.end()) return it->second;
        }
        const bool verdict = source.rfind("/dev/", 0) == 0 && probe_solid_state(st.st_dev, source, tables.sys_root);
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.verdicts.insert_or_assign(source, verdict);
        return verdict;
    } catch (...) {
        return false;
    }
}

size_t can_stream_cache_size() {
    CanStreamCache& cache = can_stream_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.size();
}

}  // namespace media_pins_detail

bool audio_file_on_solid_state(const std::string& path) {
    return media_pins_detail::on_solid_state(path, media_pins_detail::SolidStateTables{});
}

}  // namespace zendri
