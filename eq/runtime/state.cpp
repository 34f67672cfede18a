// Containers: a 32-byte header, then records {u32 id, u32 length, data} with
// strictly rising ids, CRC-32 over everything with the CRC field as zero.
#include "eq/runtime/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "eq/runtime/status_guard.h"
#include "platform/plugin_io/atomic_file.h"
#include "platform/plugin_io/regular_file.h"
#include "platform/plugin_io/utf8.h"

namespace zendri::eq::state {
namespace {

// Each kind of container starts with its own eight bytes, which unpack compares before it looks at
// any record, so a preset is never read as a device or a bare sound.
constexpr char kSoundMagic[8] = {'Z', 'D', 'E', 'Q', 'S', 'T', 0, 0};
constexpr char kDeviceMagic[8] = {'Z', 'D', 'E', 'Q', 'D', 'V', 0, 0};
constexpr char kPresetMagic[8] = {'Z', 'D', 'E', 'Q', 'P', 'R', 0, 0};
constexpr uint32_t kTopBit = 0x80000000u;
constexpr uint32_t kMaxSoundExtensions = 102;

// A view of one record. The bytes belong to the input buffer when unpacking, and to local buffers
// or the caller's state when packing; they must outlive each use of the record.
struct Record {
    uint32_t id;
    std::span<const uint8_t> data;
};

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Least significant byte first on any host: 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift. A plain uint8_t would become a signed int, and a high
    // byte shifted by 24 would run into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Stores the bit pattern of the double, so a value comes back from get_f64 bit for bit.
void append_f64(Bytes& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(bits >> (8 * i)));
}
double get_f64(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(p[i]) << (8 * i);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Appends the extensions to a list of known records, checking their order.
uint32_t merge_extensions(std::vector<Record>& records, const std::vector<Extension>& extensions) {
    if (records.size() + extensions.size() > kMaxRecords) return ZEQ_STATUS_CAPACITY;
    // Counts the header and the known records, each with 8 bytes for id and length. The loop tests
    // each size before adding it, so the sum cannot overflow.
    uint64_t total = kHeaderSize;
    for (const Record& r : records) total += 8 + r.data.size();
    uint32_t previous = 0;
    for (const Extension& e : extensions) {
        // Extension ids must have the top bit set, so a valid one is never 0 and previous is 0
        // only before the first. That bit also sorts them behind known ids without it.
        if ((e.id & kTopBit) == 0 || (previous != 0 && e.id <= previous)) return ZEQ_STATUS_INVALID;
        if (e.bytes.size() > kMaxContainer) return ZEQ_STATUS_CAPACITY;
        total += 8 + e.bytes.size();
        if (total > kMaxContainer) return ZEQ_STATUS_CAPACITY;
        previous = e.id;
        records.push_back({e.id, e.bytes});
    }
    return ZEQ_STATUS_APPLIED;
}

// Works in two passes: the first checks order and total size, the second fills a buffer of exactly
// that size. out is swapped in at the end, so a failure leaves it as it was.
uint32_t pack(const char (&magic)[8], const std::vector<Record>& records, Bytes& out) {
    if (records.size() > kMaxRecords) return ZEQ_STATUS_CAPACITY;
    uint64_t total = kHeaderSize;
    bool first = true;
    uint32_t previous = 0;
    for (const Record& r : records) {
        // The flag, not previous, marks the start, so an id of 0 is allowed in first place.
        if (!first && r.id <= previous) return ZEQ_STATUS_INVALID;
        if (r.data.size() > kMaxContainer) return ZEQ_STATUS_INVALID;
        total += 8 + r.data.size();
        if (total > kMaxContainer) return ZEQ_STATUS_CAPACITY;
        first = false;
        previous = r.id;
    }
    // Bytes 22, 23 and 28 to 31 are not written below and keep the zero they get here, which
    // unpack looks for.
    Bytes bytes(total);
    std::memcpy(bytes.data(), magic, 8);
    put16(&bytes[8], 1);
    put16(&bytes[10], 1);
    put32(&bytes[12], kHeaderSize);
    put32(&bytes[16], uint32_t(total - kHeaderSize));
    put16(&bytes[20], uint16_t(records.size()));
    size_t at = kHeaderSize;
    for (const Record& r : records) {
        put32(&bytes[at], r.id);
        put32(&bytes[at + 4], uint32_t(r.data.size()));
        if (!r.data.empty()) std::memcpy(&bytes[at + 8], r.data.data(), r.data.size());
        at += 8 + r.data.size();
    }
    // Comes last, because the CRC covers the lengths, the count and all record data.
    put32(&bytes[24], container_crc(bytes));
    out.swap(bytes);
    return ZEQ_STATUS_APPLIED;
}

// Splits a container into records that view b, so b must stay alive while they are used. On
// failure records may be partly filled, and the callers drop it.
uint32_t unpack(std::span<const uint8_t> b, const char (&magic)[8], std::vector<Record>& records) {
    // The size test stands first because the header reads after it need a full header.
    if (b.size() < kHeaderSize || b.size() > kMaxContainer || std::memcmp(b.data(), magic, 8) != 0 ||
        get32(&b[12]) != kHeaderSize || get32(&b[16]) != b.size() - kHeaderSize)
        return ZEQ_STATUS_INVALID;
    // Reads the 16-bit count together with the two bytes behind it, so a nonzero byte 22 makes the
    // number at least 65536 instead of being overlooked.
    if (get32(&b[20]) > kMaxRecords || get32(&b[28]) != 0) return ZEQ_STATUS_INVALID;
    if (get32(&b[24]) != container_crc(b)) return ZEQ_STATUS_INVALID;
    // Tested after the CRC, so an intact container with other version numbers answers UNAVAILABLE,
    // while a damaged one answers INVALID.
    if (get16(&b[8]) != 1 || get16(&b[10]) != 1) return ZEQ_STATUS_UNAVAILABLE;
    const uint32_t count = get16(&b[20]);
    size_t at = kHeaderSize;
    records.clear();
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes the end, so the subtraction cannot wrap. Comparing length with the bytes
        // left also holds for huge lengths: with 44 bytes in all and at = 32, the record may carry
        // at most 4.
        if (b.size() - at < 8) return ZEQ_STATUS_INVALID;
        const uint32_t id = get32(&b[at]);
        const uint32_t length = get32(&b[at + 4]);
        if ((i != 0 && id <= records.back().id) || length > b.size() - at - 8) return ZEQ_STATUS_INVALID;
        records.push_back({id, b.subspan(at + 8, length)});
        at += 8 + length;
    }
    // Bytes left over after the last record are refused, so the count and the payload length must
    // agree.
    if (at != b.size()) return ZEQ_STATUS_INVALID;
    return ZEQ_STATUS_APPLIED;
}

// An unknown record: an extension when its top bit is set, a newer format otherwise.
uint32_t take_unknown(const Record& r, std::vector<Extension>& extensions) {
    if ((r.id & kTopBit) == 0) return ZEQ_STATUS_UNAVAILABLE;
    // Copied, because the record only views the input, while the extension stays with the decoded
    // state and is written again by the next encode.
    extensions.push_back({r.id, Bytes(r.data.begin(), r.data.end())});
    return ZEQ_STATUS_APPLIED;
}

// The limit counts bytes, not characters: 65 letters of two bytes each make 130 and are refused.
// So are the control characters below 0x20 and 0x7F.
bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= 128 &&
           plugin_io::valid_utf8(name, [](char32_t code) { return code >= 0x20 && code != 0x7F; });
}

bool all_zero(const std::array<uint8_t, 16>& id) {
    for (uint8_t b : id)
        if (b) return false;
    return true;
}

uint32_t encode_sound(const SoundState& s, Bytes& out) {
    if (const uint32_t status = validate_sound(s.sound)) return status;
    if (s.extensions.size() > kMaxSoundExtensions) return ZEQ_STATUS_CAPACITY;
    Bytes values;
    values.reserve(kParameterCount * 8);
    // All values are in place before the first record views them; growing the buffer later could
    // leave the records pointing at freed memory.
    for (double v : s.sound.values) append_f64(values, v);
    std::vector<Record> records;
    records.reserve(kParameterCount + s.extensions.size());
    // Record i views bytes 8i to 8i + 7, so the third parameter has bytes 16 to 23. id_at must
    // rise with i, or pack answers INVALID.
    for (uint32_t i = 0; i < kParameterCount; ++i)
        records.push_back({id_at(i), std::span<const uint8_t>(values).subspan(i * 8, 8)});
    if (const uint32_t status = merge_extensions(records, s.extensions)) return status;
    return pack(kSoundMagic, records, out);
}

// Decodes into a local state and moves it to out only when everything has passed, so a failure
// leaves out as it was. The device and preset decoders do the same.
uint32_t decode_sound(std::span<const uint8_t> bytes, SoundState& out) {
    std::vector<Record> records;
    if (const uint32_t status = unpack(bytes, kSoundMagic, records)) return status;
    SoundState s;
    std::array<bool, kParameterCount> seen{};
    uint32_t present = 0;
    for (const Record& r : records) {
        const uint32_t index = index_of(r.id);
        if (index < kParameterCount) {
            if (r.data.size() != 8) return ZEQ_STATUS_INVALID;
            s.sound.values[index] = get_f64(r.data.data());
            if (!seen[index]) ++present;
            seen[index] = true;
        } else if (const uint32_t status = take_unknown(r, s.extensions)) {
            return status;
        }
    }
    // A missing parameter is an error and is not filled in with its default.
    if (present != kParameterCount) return ZEQ_STATUS_INVALID;
    if (const uint32_t status = validate_sound(s.sound)) return status;
    out = std::move(s);
    return ZEQ_STATUS_APPLIED;
}

uint32_t encode_device(const Device& d, Bytes& out) {
    if (d.active > 1) return ZEQ_STATUS_INVALID;
    Bytes a, b;
    if (const uint32_t status = encode_sound(d.slots[0], a)) return status;
    if (const uint32_t status = encode_sound(d.slots[1], b)) return status;
    uint8_t active[4];
    put32(active, d.active);
    // The records view a, b and active, so these must live until pack returns. Each slot is a
    // complete sound container with a header and CRC of its own.
    std::vector<Record> records{{1, a}, {2, b}, {3, active}};
    if (const uint32_t status = merge_extensions(records, d.extensions)) return status;
    return pack(kDeviceMagic, records, out);
}

uint32_t decode_device(std::span<const uint8_t> bytes, Device& out) {
    std::vector<Record> records;
    if (const uint32_t status = unpack(bytes, kDeviceMagic, records)) return status;
    Device d;
    bool seen[3] = {};
    for (const Record& r : records) {
        if (r.id == 1 || r.id == 2) {
            // The slot's status is passed up as it is, so a newer sound format inside an intact
            // device still answers UNAVAILABLE.
            if (const uint32_t status = decode_sound(r.data, d.slots[r.id - 1])) return status;
        } else if (r.id == 3) {
            if (r.data.size() != 4) return ZEQ_STATUS_INVALID;
            d.active = get32(r.data.data());
            if (d.active > 1) return ZEQ_STATUS_INVALID;
        } else if (const uint32_t status = take_unknown(r, d.extensions)) {
            return status;
        }
        if (r.id >= 1 && r.id <= 3) seen[r.id - 1] = true;
    }
    // Both slots and the active index are required; their rising ids already rule out duplicates.
    if (!seen[0] || !seen[1] || !seen[2]) return ZEQ_STATUS_INVALID;
    out = std::move(d);
    return ZEQ_STATUS_APPLIED;
}

uint32_t encode_preset(const Preset& p, Bytes& out) {
    // decode_preset applies the same rules to name and identity, so a preset written here is not
    // refused for them when read back.
    if (!valid_name(p.name) || all_zero(p.identity)) return ZEQ_STATUS_INVALID;
    Bytes sound;
    if (const uint32_t status = encode_sound(p.sound, sound)) return status;
    const auto name = std::span(reinterpret_cast<const uint8_t*>(p.name.data()), p.name.size());
    std::vector<Record> records{{1, sound}, {2, name}, {3, p.identity}};
    if (const uint32_t status = merge_extensions(records, p.extensions)) return status;
    return pack(kPresetMagic, records, out);
}

uint32_t decode_preset(std::span<const uint8_t> bytes, Preset& out) {
    std::vector<Record> records;
    if (const uint32_t status = unpack(bytes, kPresetMagic, records)) return status;
    if (records.empty()) return ZEQ_STATUS_INVALID;
    Preset p;
    bool seen[3] = {};
    for (const Record& r : records) {
        if (r.id == 1) {
            if (const uint32_t status = decode_sound(r.data, p.sound)) return status;
        } else if (r.id == 2) {
            p.name.assign(reinterpret_cast<const char*>(r.data.data()), r.data.size());
            if (!valid_name(p.name)) return ZEQ_STATUS_INVALID;
        } else if (r.id == 3) {
            if (r.data.size() != 16) return ZEQ_STATUS_INVALID;
            std::memcpy(p.identity.data(), r.data.data(), 16);
            if (all_zero(p.identity)) return ZEQ_STATUS_INVALID;
        } else if (const uint32_t status = take_unknown(r, p.extensions)) {
            return status;
        }
        if (r.id >= 1 && r.id <= 3) seen[r.id - 1] = true;
    }
    if (!seen[0] || !seen[1] || !seen[2]) return ZEQ_STATUS_INVALID;
    out = std::move(p);
    return ZEQ_STATUS_APPLIED;
}

}  // namespace

// Feeds four zero bytes in place of bytes 24 to 27, so the result is the same before the CRC is
// stored, as in pack, and after, as in unpack. b needs at least 28 bytes, or the last length would
// wrap; both callers have a full header.
uint32_t container_crc(std::span<const uint8_t> b) noexcept {
    static constexpr uint8_t kZero[4] = {};
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, b.data(), 24);
    crc = crc32(crc, kZero, 4);
    crc = crc32(crc, b.data() + 28, uInt(b.size() - 28));
    return uint32_t(crc);
}

// An exception leaving a noexcept function ends the process, so the work, which allocates, runs
// inside guarded_status here and in the overloads below.
uint32_t encode(const SoundState& s, Bytes& out) noexcept {
    return guarded_status([&] { return encode_sound(s, out); });
}
uint32_t encode(const Device& d, Bytes& out) noexcept {
    return guarded_status([&] { return encode_device(d, out); });
}
uint32_t encode(const Preset& p, Bytes& out) noexcept {
    return guarded_status([&] { return encode_preset(p, out); });
}
uint32_t decode(std::span<const uint8_t> b, SoundState& out) noexcept {
    return guarded_status([&] { return decode_sound(b, out); });
}
uint32_t decode(std::span<const uint8_t> b, Device& out) noexcept {
    return guarded_status([&] { return decode_device(b, out); });
}
uint32_t decode(std::span<const uint8_t> b, Preset& out) noexcept {
    return guarded_status([&] { return decode_preset(b, out); });
}

// Checks only the size; the contents are left to decode. A file too large or shorter than a header
// answers INVALID, other read errors IO_FAILURE, and out changes only on success.
uint32_t read_file(const std::filesystem::path& path, Bytes& out) noexcept {
    Bytes bytes;
    const int r = plugin_io::read_regular_file(path, kMaxContainer, bytes);
    if (r == EFBIG) return ZEQ_STATUS_INVALID;
    if (r != 0) return ZEQ_STATUS_IO_FAILURE;
    if (bytes.size() < kHeaderSize) return ZEQ_STATUS_INVALID;
    out.swap(bytes);
    return ZEQ_STATUS_APPLIED;
}

uint32_t write_file_atomic(std::span<const uint8_t> bytes, const std::filesystem::path& path) noexcept {
    try {
        // Refuses sizes that read_file would not accept, and a path without a file name, before
        // anything is written.
        if (bytes.size() < kHeaderSize || bytes.size() > kMaxContainer || !path.has_filename())
            return ZEQ_STATUS_INVALID;
        return plugin_io::write_file_atomically(path, bytes, "zendri_eq") == 0 ? ZEQ_STATUS_APPLIED
                                                                               : ZEQ_STATUS_IO_FAILURE;
    } catch (...) {
        return ZEQ_STATUS_IO_FAILURE;
    }
}

// Gives the folder as an absolute path without creating it. With only HOME set to /home/u the
// result is /home/u/.local/share/Zendri EQ/Presets. An empty path means that none could be worked
// out, and callers must test for it.
std::filesystem::path personal_preset_directory() {
    try {
        // The application-support folder is $XDG_DATA_HOME here (by
        // default ~/.local/share), with the same sub-folder.
        std::filesystem::path base;
        const char* own = std::getenv("ZENDRI_EQ_USER_DATA_DIR");
        const char* data = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        // The program's own variable wins and is used as it stands, without the Zendri EQ
        // sub-folder. A variable that is set but empty counts as unset.
        if (own && *own) {
            base = own;
        } else if (data && *data) {
            base = std::filesystem::path(data) / "Zendri EQ";
        } else if (home && *home) {
            base = std::filesystem::path(home) / ".local/share/Zendri EQ";
        } else {
            return {};
        }
        std::error_code error;
        auto absolute = std::filesystem::absolute(base / "Presets", error);
        if (error) return {};
        return absolute.lexically_normal();
    } catch (...) {
        return {};
    }
}

uint32_t factory_preset(uint32_t index, Preset& out) noexcept {
    struct Row {
        const char* name;
        double enabled, type, frequency, gain, q, slope;
        std::array<uint8_t, 16> identity;
    };
    // Name-based (version 5) UUIDs, fixed for good: a preset's identity is
    // stored with it.
    static const Row kRows[kFactoryPresetCount] = {
        {"Flat", 0, 0, 1000, 0, kDefaultQ, 1,
         {0x3b, 0x0c, 0x5e, 0x1a, 0x7d, 0x42, 0x5c, 0x1e, 0x8a, 0x51, 0x2f, 0x6e, 0x90, 0x14, 0xc3, 0x01}},
        {"Gentle low cut", 1, double(FilterType::HighPass), 80, 0, kDefaultQ, 1,
         {0x9f, 0x61, 0x0a, 0x3c, 0x2e, 0x18, 0x5b, 0x47, 0x93, 0x0d, 0x4a, 0x72, 0x1c, 0xe5, 0x08, 0x02}},
        {"Broad presence", 1, double(FilterType::Bell), 2500, 2, kDefaultQ, 1,
         {0x46, 0xd2, 0x7b, 0x05, 0xc1, 0x93, 0x5f, 0x2a, 0xa7, 0x38, 0x6c, 0x0e, 0x55, 0x91, 0x2d, 0x03}},
        {"Low-mid space", 1, double(FilterType::Bell), 300, -3, 1.2, 1,
         {0xe1, 0x27, 0x94, 0x6b, 0x08, 0x5d, 0x53, 0x9c, 0xb2, 0x16, 0x7f, 0x40, 0x3a, 0x6d, 0x81, 0x04}},
        {"Air shelf", 1, double(FilterType::HighShelf), 10000, 2, kDefaultQ, 1,
         {0x72, 0x4e, 0x19, 0xd8, 0x63, 0x0a, 0x5e, 0x85, 0x8f, 0x24, 0x51, 0x9b, 0x07, 0xca, 0x36, 0x05}},
    };
    // Must come before the lambda, which uses index on kRows without a further test.
    if (index >= kFactoryPresetCount) return ZEQ_STATUS_UNAVAILABLE;
    return guarded_status([&] {
        const Row& row = kRows[index];
        Preset p;
        // The first preset keeps the default sound untouched. The others set band 0 only, so the
        // row's values for index 0 are not used.
        if (index != 0) {
            Sound& s = p.sound.sound;
            s.band(0, kEnabled) = row.enabled;
            s.band(0, kType) = row.type;
            s.band(0, kFrequency) = row.frequency;
            s.band(0, kGain) = row.gain;
            s.band(0, kQ) = row.q;
            s.band(0, kSlope) = row.slope;
        }
        p.name = row.name;
        p.identity = row.identity;
        out = std::move(p);
        return uint32_t(ZEQ_STATUS_APPLIED);
    });
}

}  // namespace zendri::eq::state
