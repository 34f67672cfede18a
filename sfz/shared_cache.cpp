/*
 * Lets samplers in one process share sample memory, keyed by canonical path, file size,
 * modification time and read parameters, so a file whose size or time changed gets a new key. For
 * preloads, read finds or makes a slot, holds its mutex while the file is read, and leaves a weak
 * reference for later readers. For streaming, take hands out a live, idle or fresh buffer;
 * give_back then takes the caller's own reference, so that a complete buffer can wait in a bounded
 * idle list. One mutex guards the buffer map, idle list and idle totals together.
 */
#include "sfz/shared_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zendri::sfz {
namespace {

// The shifted seed makes the result depend on the order of the calls, so equal values in different
// fields do not simply cancel out.
void combine(size_t& seed, uint64_t v) { seed ^= v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

// Canonical path, size and modification time; false on any file-system error.
bool file_identity(const std::string& path, std::string& canonical, uint64_t& size, int64_t& mtime) {
    // The error_code overloads report file-system failures through ec instead of throwing. The
    // outputs are written only after all three queries have succeeded.
    std::error_code ec;
    auto c = std::filesystem::canonical(path, ec);
    if (ec) return false;
    auto sz = std::filesystem::file_size(c, ec);
    if (ec) return false;
    auto t = std::filesystem::last_write_time(c, ec);
    if (ec) return false;
    canonical = c.string();
    size = sz;
    // Raw clock ticks are enough, since the value is only compared with other keys and never shown
    // as a date.
    mtime = int64_t(t.time_since_epoch().count());
    return !canonical.empty();
}

// The comparison is exact and case-sensitive: "off" matches, "OFF" does not.
bool is_one_of(const char* v, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (std::strcmp(v, w) == 0) return true;
    return false;
}

}  // namespace

// Covers the same five fields as the key's equality. Equal keys must hash equally, so a field left
// out of the comparison must not be mixed in here.
size_t SharedPreloadKeyHash::operator()(const SharedPreloadKey& k) const {
    size_t seed = std::hash<std::string>{}(k.path);
    combine(seed, k.size);
    combine(seed, uint64_t(k.mtime));
    combine(seed, k.frames);
    combine(seed, k.reverse ? 1 : 0);
    return seed;
}

// On failure the returned key has an empty path, which valid() rejects. The length is part of the
// key, so pools with different preload sizes do not share data.
SharedPreloadKey make_preload_key(const std::string& path, bool reverse, uint32_t frames) {
    SharedPreloadKey k;
    if (!file_identity(path, k.path, k.size, k.mtime)) return {};
    k.frames = frames;
    k.reverse = reverse;
    return k;
}

// Four bytes per float plus a flat 512 per channel; zero channels count as one. For 8192 stereo
// frames: (32768 + 512) * 2 = 66560. The registry uses the figure only for statistics.
uint64_t preload_bytes_estimate(uint64_t frames, uint32_t channels) {
    return (frames * 4 + 512) * (channels > 0 ? channels : 1);
}

int SharedPreloadRegistry::parse_mode(const char* v) {
    if (!v || !*v) return On;
    if (is_one_of(v, {"0", "off", "false", "no"})) return Off;
    if (is_one_of(v, {"observe", "measure"})) return Observe;
    if (is_one_of(v, {"on", "1", "true", "yes"})) return On;
    std::fprintf(stderr, "[sfizz] ignoring invalid ZENDRI_SFIZZ_SHARED_PRELOAD=%s (want on|observe|off)\n", v);
    return On;
}

// Created on first use, when the environment is read once. It is never destroyed, so threads still
// running at process exit can go on using it.
SharedPreloadRegistry& SharedPreloadRegistry::instance() {
    static SharedPreloadRegistry* r = new SharedPreloadRegistry(parse_mode(std::getenv("ZENDRI_SFIZZ_SHARED_PRELOAD")));
    return *r;
}

// Null means the caller must read without sharing. A returned pointer stays good for the
// registry's life: slots are never erased, and the unique_ptr keeps their address fixed when the
// table grows.
PreloadSlot* SharedPreloadRegistry::slot_for(const SharedPreloadKey& key) {
    if (!key.valid()) {
        unkeyed_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end()) return it->second.get();
    // Known keys were found above, so a full table turns away only new ones.
    if (slots_.size() >= max_keys_) {
        overflows_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return slots_.emplace(key, std::make_unique<PreloadSlot>()).first->second.get();
}

// In observe mode this counts the request and then always misses, which measures possible sharing
// without doing it.
std::shared_ptr<const PreloadData> SharedPreloadRegistry::lookup(PreloadSlot& slot, uint64_t bytes) {
    slot.requests.fetch_add(1, std::memory_order_relaxed);
    if (slot.bytes == 0) slot.bytes = bytes;
    if (mode_ == On) {
        if (auto d = slot.data.lock()) {
            hits_.fetch_add(1, std::memory_order_relaxed);
            return d;
        }
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// Only a weak reference is kept, so the data goes when its last pool drops it. In observe mode
// none is stored, and the live figures stay zero.
void SharedPreloadRegistry::publish(PreloadSlot& slot, const std::shared_ptr<const PreloadData>& data,
                                    uint64_t bytes) {
    slot.bytes = bytes;
    if (mode_ == On) slot.data = data;
}

std::shared_ptr<const PreloadData> SharedPreloadRegistry::read(
    const std::string& path, bool reverse, uint32_t frames, uint32_t channels,
    const std::function<std::shared_ptr<const PreloadData>()>& read_file) {
    if (mode_ == Off) return read_file();
    PreloadSlot* slot = slot_for(make_preload_key(path, reverse, frames));
    if (!slot) return read_file();
    // A second reader of the same key waits here, then finds the first one's data in lookup. Other
    // keys go on in parallel, because slot_for has already released the registry's mutex.
    // read_file must not read the same key through this registry, as it would wait for itself.
    std::lock_guard lock(slot->mutex);
    const uint64_t bytes = preload_bytes_estimate(frames, channels);
    if (auto d = lookup(*slot, bytes)) return d;
    auto d = read_file();
    // A failed read publishes nothing: the next pool tries the file again.
    if (d) publish(*slot, d, bytes);
    return d;
}

SharedPreloadStats SharedPreloadRegistry::stats() {
    SharedPreloadStats s;
    s.mode = mode_;
    s.hits = hits_.load();
    s.misses = misses_.load();
    s.unkeyed = unkeyed_.load();
    s.overflows = overflows_.load();
    std::lock_guard lock(mutex_);
    s.entries = slots_.size();
    for (auto& [key, slot] : slots_) {
        // Taken inside the registry's mutex; read never holds both, so the order cannot deadlock.
        // A read in progress on this slot is waited for.
        std::lock_guard slot_lock(slot->mutex);
        const uint64_t requests = slot->requests.load();
        // Counts each request after the first as a repeat: three requests for 1000 bytes add 2000,
        // whether or not they were served from memory.
        if (requests > 1) s.duplicate_bytes += slot->bytes * (requests - 1);
        // Each owner beyond the first is a copy saved: three owners of 1000 bytes give 1000 live
        // and 2000 shared.
        const long owners = slot->data.use_count();
        if (owners > 0) {
            s.live_entries += 1;
            s.live_bytes += slot->bytes;
            s.shared_bytes += slot->bytes * uint64_t(owners - 1);
        }
    }
    return s;
}

// An empty sample gets an invalid key before the file system is asked.
StreamBufferKey make_stream_key(const std::string& path, bool reverse, uint64_t frames, uint32_t channels) {
    StreamBufferKey k;
    if (frames == 0 || channels == 0) return {};
    if (!file_identity(path, k.path, k.size, k.mtime)) return {};
    k.frames = frames;
    k.channels = channels;
    k.reverse = reverse;
    return k;
}

// Sizes are in floats: 1000 stereo frames need 2 * 1128 = 2256, of which the last 256 are zeroed.
// The body reads key, since k has been moved from.
StreamBuffer::StreamBuffer(StreamBufferKey k) : key(std::move(k)) {
    const uint64_t ch = key.channels ? key.channels : 1;
    const uint64_t n = ch * (key.frames + kPadFrames);
    // The frames are streamed over; only the padding past the end must read
    // as silence.
    samples.reset(new float[n]);
    std::fill(samples.get() + ch * key.frames, samples.get() + n, 0.0f);
}

int StreamBufferCache::parse_mode(const char* v) {
    if (!v || !*v) return 1;
    if (is_one_of(v, {"0", "off", "false", "no"})) return 0;
    if (is_one_of(v, {"1", "on", "true", "yes"})) return 1;
    std::fprintf(stderr, "[sfizz] ignoring invalid ZENDRI_SFIZZ_STREAM_BUFFER_CACHE=%s (want on|off)\n", v);
    return 1;
}

StreamBufferCache& StreamBufferCache::instance() {
    static StreamBufferCache* c = new StreamBufferCache(parse_mode(std::getenv("ZENDRI_SFIZZ_STREAM_BUFFER_CACHE")));
    return *c;
}

// Needs mutex_ held and a non-empty idle list. The front was given back longest ago. The local
// reference keeps the buffer, and so the key passed to erase, alive until the map entry is gone.
void StreamBufferCache::evict_oldest_locked() {
    auto victim = std::move(idle_.front());
    idle_.pop_front();
    idle_bytes_ -= victim->size_bytes();
    idle_count_ -= 1;
    map_.erase(victim->key);
    evictions_.fetch_add(1, std::memory_order_relaxed);
}

// fresh tells the caller that the buffer is new and holds no samples yet. Otherwise it is shared,
// and may still be filling if someone else is streaming it.
StreamBufferCache::Taken StreamBufferCache::take(const StreamBufferKey& key) {
    if (mode_ == 0) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        return {std::make_shared<StreamBuffer>(key), true};
    }
    if (!key.valid()) {
        unkeyed_.fetch_add(1, std::memory_order_relaxed);
        misses_.fetch_add(1, std::memory_order_relaxed);
        return {std::make_shared<StreamBuffer>(key), true};
    }
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) {
        if (auto b = it->second.buffer.lock()) {
            // An idle buffer is in use again, so it leaves the list and the totals and cannot be
            // evicted. The reference in b keeps it alive through the erase.
            if (it->second.idle) {
                idle_.erase(it->second.idle_pos);
                it->second.idle = false;
                idle_count_ -= 1;
                idle_bytes_ -= b->size_bytes();
            }
            hits_.fetch_add(1, std::memory_order_relaxed);
            return {std::move(b), false};
        }
        map_.erase(it);
    }
    // Dead entries are cleared first; only if that frees nothing is an idle buffer given up. If
    // the map is still full, the new buffer stays unrecorded and is simply freed after use.
    if (map_.size() >= kMaxKeys) {
        std::erase_if(map_, [](const auto& e) { return e.second.buffer.expired(); });
        if (map_.size() >= kMaxKeys && !idle_.empty()) evict_oldest_locked();
    }
    auto b = std::make_shared<StreamBuffer>(key);
    if (map_.size() < kMaxKeys) map_.emplace(key, Entry{b, false, {}});
    misses_.fetch_add(1, std::memory_order_relaxed);
    return {std::move(b), true};
}

// Later takes of this key get a new buffer, while present holders keep theirs. The entry is
// removed only if it still refers to this buffer, not to a successor.
void StreamBufferCache::forget(const std::shared_ptr<StreamBuffer>& buffer) {
    if (!buffer) return;
    std::lock_guard lock(mutex_);
    auto it = map_.find(buffer->key);
    if (it == map_.end()) return;
    auto current = it->second.buffer.lock();
    if (current == buffer) {
        if (it->second.idle) {
            idle_.erase(it->second.idle_pos);
            idle_count_ -= 1;
            idle_bytes_ -= buffer->size_bytes();
        }
        map_.erase(it);
    }
}

void StreamBufferCache::give_back(std::shared_ptr<StreamBuffer> buffer) {
    releases_.fetch_add(1, std::memory_order_relaxed);
    if (!buffer || mode_ == 0) return;
    if (!buffer->key.valid()) {
        unkeyed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard lock(mutex_);
    // Callers must move their reference in; a copy left behind would count as another owner, and
    // the buffer would not be kept.
    if (buffer.use_count() > 1) {
        // Another owner still reads it. Let go under the lock, so that of two
        // owners giving back at once, the second sees itself the last.
        buffer.reset();
        return;
    }
    auto it = map_.find(buffer->key);
    if (it == map_.end()) return;
    // After forget, the key may belong to a newer buffer. That one keeps the entry and this one is
    // dropped.
    if (it->second.buffer.lock() != buffer) {
        duplicate_drops_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t s = buffer->size_bytes();
    // An incomplete buffer is not kept: the next take would report it as not fresh, though nobody
    // would be filling it.
    const bool complete = buffer->available.load(std::memory_order_acquire) >= int64_t(buffer->key.frames);
    // Evicts until the buffer fits, at worst emptying the list. The iterator it survives, since
    // map erasure affects only the erased entry and this buffer is not idle. The largest stereo
    // sample that fits has 1048448 frames.
    if (complete && s > 0 && s <= kCapacityBytes) {
        while (idle_bytes_ + s > kCapacityBytes && !idle_.empty()) evict_oldest_locked();
        idle_.push_back(std::move(buffer));
        it->second.idle = true;
        it->second.idle_pos = std::prev(idle_.end());
        idle_count_ += 1;
        idle_bytes_ += s;
        // A separate load and store suffice because writers hold the mutex.
        if (idle_bytes_ > high_water_.load(std::memory_order_relaxed)) high_water_.store(idle_bytes_);
        return;
    }
    if (s > kCapacityBytes) oversize_.fetch_add(1, std::memory_order_relaxed);
    map_.erase(it);
}

StreamBufferStats StreamBufferCache::stats() {
    StreamBufferStats s;
    s.mode = mode_;
    s.hits = hits_.load();
    s.misses = misses_.load();
    s.releases = releases_.load();
    s.evictions = evictions_.load();
    s.duplicate_drops = duplicate_drops_.load();
    s.unkeyed = unkeyed_.load();
    s.oversize = oversize_.load();
    {
        // Count and bytes are read together so that they agree; the atomic counters may be from
        // slightly different moments.
        std::lock_guard lock(mutex_);
        s.entries = idle_count_;
        s.bytes = idle_bytes_;
    }
    s.high_water_bytes = high_water_.load();
    s.capacity_bytes = kCapacityBytes;
    return s;
}

}  // namespace zendri::sfz
