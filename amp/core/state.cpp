/*
 * Turns a device state into one sealed byte block and back: a 16-byte header (magic, schema,
 * payload length), the payload, then the SHA-256 of everything before it. decode_state checks
 * frame and digest, pulls fields through Reader into a local document and runs valid_state;
 * encode_state runs valid_state first, then appends through Writer. Both leave the output alone
 * when they refuse. The field order on the two sides must stay equal, since the bytes do not name
 * their fields. States of schema 3 or later are kept as raw bytes and handed back unchanged.
 */
#include "amp/core/state.h"

#include "platform/plugin_io/utf8.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace zendri::amp {
namespace {

constexpr std::uint8_t kMagic[8] = {'Z', 'A', 'M', 'P', 'S', 'T', 0x00, 0x01};
constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kTrailerBytes = 32;
// A payload this long makes the whole state exceed the current-schema cap.
constexpr std::size_t kMaxCurrentPayload = kMaxCurrentStateBytes - kHeaderBytes - kTrailerBytes;

constexpr std::size_t kNameLimit = 512;
constexpr std::size_t kPathLimit = 4096;
constexpr std::size_t kFormatLimit = 64;
constexpr std::size_t kLongTextLimit = 2048;
constexpr std::size_t kSchemaOneParameters = 15;

// Assembles the value byte by byte, so neither host byte order nor alignment matters. The caller
// must have checked that four bytes are there.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Reads the payload front to back. Every bounds test compares against the
// bytes left (a subtraction), so no length field can wrap a sum past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Failure is sticky: after the first one, reads return 0 or leave their target as it was and
  // move no further. decode_state can thus read a run of fields and test once, but must test
  // before it acts on a value.
  bool ok() const { return ok_; }
  std::size_t left() const { return bytes_.size() - position_; }

  std::uint32_t u32() {
    if (!ok_ || left() < 4) return fail(), 0;
    const std::uint32_t value = load_u32(bytes_.data() + position_);
    position_ += 4;
    return value;
  }

  void raw(std::span<std::uint8_t> out) {
    if (!ok_ || left() < out.size()) return fail();
    std::memcpy(out.data(), bytes_.data() + position_, out.size());
    position_ += out.size();
  }

  // A 32-bit byte count, then the bytes without a terminator. The count is checked before the view
  // is formed: 600 fails under a limit of 512 even if 600 bytes follow.
  void text(std::string& out, std::size_t limit) {
    const std::uint32_t length = u32();
    if (!ok_ || length > limit || length > left()) return fail();
    std::string_view view(reinterpret_cast<const char*>(bytes_.data() + position_), length);
    if (!valid_utf8(view, limit)) return fail();
    out.assign(view);
    position_ += length;
  }

 private:
  void fail() { ok_ = false; }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void text(const std::string& text) {
    u32(static_cast<std::uint32_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

void read_asset(Reader& r, AssetReference& a) {
  a.location = r.u32();
  r.raw(a.sha256);
  // The 64-bit size is stored low half first: 5 then 1 means 0x100000005. Separate statements fix
  // the read order, which the operands of one | expression would leave open.
  const std::uint64_t low = r.u32();
  const std::uint64_t high = r.u32();
  a.bytes = low | high << 32;
  a.sample_rate = r.u32();
  a.channels = r.u32();
  a.frames = r.u32();
  a.copy_rights = r.u32();
  r.text(a.name, kNameLimit);
  r.text(a.path, kPathLimit);
  r.text(a.source_path, kPathLimit);
  r.text(a.format, kFormatLimit);
  r.text(a.attribution, kLongTextLimit);
  r.text(a.license, kNameLimit);
  r.text(a.permission, kLongTextLimit);
}

void write_asset(Writer& w, const AssetReference& a) {
  w.u32(a.location);
  w.raw(a.sha256);
  w.u32(static_cast<std::uint32_t>(a.bytes));
  w.u32(static_cast<std::uint32_t>(a.bytes >> 32));
  w.u32(a.sample_rate);
  w.u32(a.channels);
  w.u32(a.frames);
  w.u32(a.copy_rights);
  w.text(a.name);
  w.text(a.path);
  w.text(a.source_path);
  w.text(a.format);
  w.text(a.attribution);
  w.text(a.license);
  w.text(a.permission);
}

bool reference_is_empty(const AssetReference& a) {
  return a.sha256 == Digest{} && a.bytes == 0 && a.sample_rate == 0 && a.channels == 0 &&
         a.frames == 0 && a.copy_rights == 0 && a.name.empty() && a.path.empty() &&
         a.source_path.empty() && a.format.empty() && a.attribution.empty() &&
         a.license.empty() && a.permission.empty();
}

}  // namespace

std::string listed_path(std::string_view path) {
  return valid_utf8(path, 4096) ? std::string(path) : "Unavailable: invalid or oversized path";
}

std::string listed_name(std::string_view name) {
  return valid_utf8(name, 512) ? std::string(name) : "Unavailable: invalid or oversized file name";
}

bool valid_utf8(std::string_view text, std::size_t maximum) {
  return text.size() <= maximum && plugin_io::valid_utf8(text, [](char32_t code) { return code != 0; });
}

bool relative_locator(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // Each pass checks one component. "irs/" gives "irs", then start is at the end and the rest is
  // empty, so a trailing slash is refused just as "a//b" is.
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool valid_reference(const AssetReference& a, bool model) {
  if (a.location > 3) return false;
  // Location 0 means no asset, so leftovers such as a name or a digest make the reference invalid.
  if (a.location == 0) return reference_is_empty(a);
  const std::uint64_t limit = model ? kMaxModelBytes : kMaxIrBytes;
  // The path must be a relative locator except at location 3, which takes any nonempty valid text:
  // "/x/a.wav" passes there and fails at 1 or 2.
  return !empty_digest(a.sha256) && a.bytes >= 1 && a.bytes <= limit && a.sample_rate <= 768000 &&
         a.channels <= 64 && valid_utf8(a.name, kNameLimit) && valid_utf8(a.path, kPathLimit) &&
         !a.path.empty() && (a.location == 3 || relative_locator(a.path)) &&
         valid_utf8(a.source_path, kPathLimit) && valid_utf8(a.format, kFormatLimit) &&
         !a.format.empty() && valid_utf8(a.attribution, kLongTextLimit) &&
         valid_utf8(a.license, kNameLimit) && valid_utf8(a.permission, kLongTextLimit) &&
         a.copy_rights <= 3;
}

bool valid_state(const DeviceState& s) {
  return !all_zero(s.instance) && valid_parameters(s.values) && s.channel <= 2 && s.quality <= 1 &&
         s.cabinet_origin <= 2 && s.calibration_origin <= 2 && s.collected <= 1 &&
         valid_utf8(s.preset_id, kNameLimit) && valid_utf8(s.name, kNameLimit) &&
         valid_utf8(s.cabinet_provenance, kLongTextLimit) && valid_reference(s.model, true) &&
         valid_reference(s.ir, false);
}

DeviceState new_instance(const InstanceId& id, std::uint32_t source_channels) {
  if ((source_channels != 1 && source_channels != 2) || all_zero(id)) {
    throw std::invalid_argument("new instance needs a nonzero ID and mono/stereo source");
  }
  DeviceState state;
  state.instance = id;
  state.channel = source_channels == 1 ? 0 : 2;
  return state;
}

StateStatus decode_state(std::span<const std::uint8_t> bytes, StateDocument& out) {
  const std::size_t size = bytes.size();
  if (size > kMaxStateBytes) return StateStatus::too_large;
  // The minimum of 48 bytes must be settled first: the magic compare, both header loads and the
  // subtraction below depend on it.
  if (size < kHeaderBytes + kTrailerBytes || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    return StateStatus::malformed;
  }
  const std::uint32_t schema = load_u32(bytes.data() + 8);
  const std::uint32_t payload_length = load_u32(bytes.data() + 12);
  if (size - (kHeaderBytes + kTrailerBytes) != payload_length) return StateStatus::malformed;
  if (size > kMaxCurrentStateBytes && schema < 3) return StateStatus::too_large;
  // The digest covers the header as well, and it is checked before the schema selects a path, so a
  // damaged state whose schema reads 9 is malformed and not taken for a future one.
  const Digest digest = sha256(bytes.first(size - kTrailerBytes));
  if (std::memcmp(digest.data(), bytes.data() + size - kTrailerBytes, kTrailerBytes) != 0) {
    return StateStatus::malformed;
  }
  if (schema == 0) return StateStatus::unsupported;
  if (schema >= 3) {
    // The reset drops any older content of out, so bytes must not be a view into out.future.
    out = StateDocument{};
    out.future.assign(bytes.begin(), bytes.end());
    return StateStatus::future;
  }

  Reader r(bytes.subspan(kHeaderBytes, payload_length));
  StateDocument document;
  DeviceState& s = document.state;
  std::string identifier;
  r.text(identifier, kFormatLimit);
  if (r.ok() && identifier != kStateFormatIdentifier) return StateStatus::malformed;
  r.raw(s.instance);
  r.text(s.preset_id, kNameLimit);
  r.text(s.name, kNameLimit);
  r.text(s.cabinet_provenance, kLongTextLimit);
  s.channel = r.u32();
  s.quality = r.u32();
  s.cabinet_origin = r.u32();
  s.calibration_origin = r.u32();
  s.collected = r.u32();
  const std::uint32_t cabinet_explicit = r.u32();
  if (r.ok() && cabinet_explicit > 1) return StateStatus::malformed;
  s.cabinet_explicit = cabinet_explicit == 1;
  const std::uint32_t count = r.u32();
  const std::uint32_t expected = schema == 1 ? kSchemaOneParameters : kParameterCount;
  if (!r.ok() || count != expected) return StateStatus::malformed;
  // One bit per index, so the parameter count may not exceed 32.
  std::uint32_t seen = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id = r.u32();
    const std::uint32_t bits = r.u32();
    if (!r.ok()) return StateStatus::malformed;
    const int index = parameter_index(id);
    // Unknown, out-of-range and repeated IDs are refused. With the exact count, indices 0 to count
    // - 1 must each appear once, in any order. In schema 1 that is 0 to 14, and later parameters
    // keep the values of a fresh DeviceState.
    if (index < 0 || static_cast<std::uint32_t>(index) >= count || (seen >> index & 1u)) {
      return StateStatus::malformed;
    }
    seen |= 1u << index;
    s.values[static_cast<std::size_t>(index)] = std::bit_cast<float>(bits);
  }
  read_asset(r, s.model);
  read_asset(r, s.ir);
  // Malformed means that the bytes could not be read as fields; invalid, below, means they could
  // but left bytes over or hold values out of range.
  if (!r.ok()) return StateStatus::malformed;
  if (r.left() != 0 || !valid_state(s)) return StateStatus::invalid;
  out = std::move(document);
  return StateStatus::ok;
}

StateStatus encode_state(const StateDocument& document, std::vector<std::uint8_t>& out) {
  if (!document.future.empty()) {
    StateDocument decoded;
    const StateStatus status = decode_state(document.future, decoded);
    // The raw bytes are checked again before they go out. This path reports future, not ok,
    // although out is filled. Bytes that decode under a current schema do not belong in this field
    // and give invalid.
    if (status == StateStatus::future) {
      out = document.future;
      return status;
    }
    return status == StateStatus::ok ? StateStatus::invalid : status;
  }
  const DeviceState& s = document.state;
  if (!valid_state(s)) return StateStatus::invalid;

  std::vector<std::uint8_t> bytes(kMagic, kMagic + 8);
  Writer w(bytes);
  // The schema is not carried over from the input: a state read from schema 1 is written back
  // under this one with kParameterCount parameters.
  w.u32(kStateSchema);
  w.u32(0);  // payload length, patched below
  w.text(std::string(kStateFormatIdentifier));
  w.raw(s.instance);
  w.text(s.preset_id);
  w.text(s.name);
  w.text(s.cabinet_provenance);
  w.u32(s.channel);
  w.u32(s.quality);
  w.u32(s.cabinet_origin);
  w.u32(s.calibration_origin);
  w.u32(s.collected);
  w.u32(s.cabinet_explicit ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(kParameterCount));
  const ParameterInfo* table = parameters();
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    // Slot i of values belongs to row i of the table, and parameter_index must map the ID back to
    // i for the round trip to hold.
    w.u32(table[i].id);
    w.u32(std::bit_cast<std::uint32_t>(s.values[i]));
  }
  write_asset(w, s.model);
  write_asset(w, s.ir);

  const std::size_t payload = bytes.size() - kHeaderBytes;
  if (payload > kMaxCurrentPayload) return StateStatus::too_large;
  // The length goes in before hashing, because the digest covers it. A payload of 300 bytes
  // becomes 2c 01 00 00.
  for (int k = 0; k < 4; ++k) bytes[12 + k] = static_cast<std::uint8_t>(payload >> (8 * k));
  const Digest digest = sha256(bytes);
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  out = std::move(bytes);
  return StateStatus::ok;
}

}  // namespace zendri::amp
