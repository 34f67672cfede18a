/*
 * Turns patches and device states into byte blobs and back. A blob is an envelope (magic, version,
 * kind, length, checksum) around a run of tagged records, and a device blob carries its patch as a
 * complete nested envelope. Encoding validates first, fills a Writer per record and wraps the
 * result; decoding checks the envelope, walks the records into a local object, validates that and
 * then assigns it to the caller's. Unrecognised extension records are kept as raw bytes in the
 * decoded object and appended again on encoding. The read and write functions must agree on field
 * order, since fields carry no names or types.
 */
#include "synth/state/codec.h"

#include <cstring>

#include "synth/state/little_endian.h"

namespace zendri_synth::state {

namespace {

constexpr char kMagic[8] = {'Z', 'S', 'Y', 'N', 'S', 'T', 'A', 'T'};
// Rows from here to the end of the table may be left out of a stored patch, so the table order is
// part of the format.
constexpr unsigned kDuckingFirstRow = kShortParameterCount;


// Bounded little-endian reader over one record's content; every read fails
// once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Cannot wrap: the reads advance pos_ after checking that the bytes are there, so it stays at or
  // below the size.
  std::size_t left() const { return bytes_.size() - pos_; }
  bool done() const { return pos_ == bytes_.size(); }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = load32(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = load64(bytes_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool f64(double& v) {
    uint64_t bits;
    if (!u64(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool flag(bool& v) {
    uint32_t word;
    // Words other than 0 and 1 are refused, not treated as true, so a flag has one stored form per
    // value.
    if (!u32(word) || word > 1) return false;
    v = word == 1;
    return true;
  }
  // A text field of 1..limit bytes without NUL, stored zero-filled in `field`.
  bool text(char* field, std::size_t width, std::size_t limit) {
    if (left() < 2) return false;
    const std::size_t length = load16(bytes_.data() + pos_);
    // The subtraction is safe because two bytes were checked above. With 10 bytes left, the
    // longest text that passes is 8 bytes, whatever the limit allows.
    if (length == 0 || length > limit || left() - 2 < length) return false;
    const char* start = reinterpret_cast<const char*>(bytes_.data() + pos_ + 2);
    // The field is padded with zeros, so a NUL inside the text could not be told from the padding.
    if (std::memchr(start, 0, length)) return false;
    set_text(field, width, std::string_view(start, length));
    pos_ += 2 + length;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Checks the envelope header and hands out the payload.
int open_envelope(std::span<const uint8_t> blob, uint16_t kind, std::span<const uint8_t>& payload) {
  // Size is tested first, before the checksum has to run over the whole input.
  if (blob.size() > kMaxBlob) return kTooLarge;
  if (blob.size() < kEnvelopeHeaderSize || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return kMalformed;
  const uint8_t* h = blob.data();
  // Tested before kind, length and checksum, so a blob with another version number is reported as
  // unsupported even if the rest of its header would not fit this layout.
  if (load16(h + 8) != 1) return kUnsupportedVersion;
  if (load16(h + 10) != kind) return kMalformed;
  if (load32(h + 20) != 0) return kMalformed;
  // The length must match exactly; extra bytes after the payload are refused just like missing
  // ones.
  if (load32(h + 12) != blob.size() - kEnvelopeHeaderSize) return kMalformed;
  payload = blob.subspan(kEnvelopeHeaderSize);
  // payload is already set at this point, so a caller must ignore it unless the result is kOk.
  if (load32(h + 16) != crc32(payload)) return kMalformed;
  if (payload.empty()) return kMalformed;
  return kOk;
}

// Walks the records of a payload, at most kMaxRecords of them.
class Records {
 public:
  explicit Records(std::span<const uint8_t> payload) : payload_(payload) {}
  bool more() const { return pos_ < payload_.size(); }
  int next(RecordHeader& header, std::span<const uint8_t>& content, std::span<const uint8_t>& whole) {
    // The limit counts core and extension records together; the record after number kMaxRecords
    // gives kTooLarge.
    if (count_ == kMaxRecords) return kTooLarge;
    const std::size_t left = payload_.size() - pos_;
    // more() is true for even one leftover byte, so a tail too short for a header ends up here as
    // an error instead of being skipped.
    if (left < sizeof(RecordHeader)) return kMalformed;
    const uint8_t* p = payload_.data() + pos_;
    header = {load16(p), load16(p + 2), load32(p + 4)};
    // Compares against what is left after the header rather than adding to header.length, which
    // could wrap on a 32-bit size. With 20 bytes left and an 8-byte header, 12 passes and 13
    // fails.
    if (header.length > left - sizeof(RecordHeader)) return kMalformed;
    content = payload_.subspan(pos_ + sizeof(RecordHeader), header.length);
    whole = payload_.subspan(pos_, sizeof(RecordHeader) + header.length);
    pos_ += sizeof(RecordHeader) + header.length;
    ++count_;
    return kOk;
  }

 private:
  std::span<const uint8_t> payload_;
  std::size_t pos_ = 0;
  unsigned count_ = 0;
};

// A record that is not a core record of the envelope's kind: kept verbatim
// when it is a version-1 extension chunk.
int keep_chunk(const RecordHeader& header, std::span<const uint8_t> whole, Extensions& area) {
  // Tag 0x8003 with flags 1 is kept; tag 0x0003 outside the core range, or 0x8003 with flags 0, is
  // refused.
  if (!(header.tag & 0x8000) || header.flags != 1) return kBadExtension;
  // Relies on area.size not exceeding the capacity, which this test preserves after each append.
  // The size includes the record header, because that is stored too.
  if (whole.size() > kExtensionCapacity - area.size) return kTooLarge;
  std::memcpy(area.bytes + area.size, whole.data(), whole.size());
  area.size += static_cast<uint32_t>(whole.size());
  return kOk;
}

// Rows must come in table order, and the count must be one of the two known lengths. A list with a
// reordered, unknown or repeated id therefore fails at the first row that differs from the table.
int read_parameters(std::span<const uint8_t> content, Patch& patch) {
  Reader in(content);
  uint32_t count;
  if (!in.u32(count)) return kBadExtension;
  if (count != kShortParameterCount && count != kParameterCount) return kBadExtension;
  for (unsigned row = 0; row < count; ++row) {
    uint32_t id = 0;
    // A list cut off before an id continues with 0 and normally fails the comparison below as
    // kBadExtension, while one cut off inside a value gives kMalformed.
    if (!in.u32(id)) id = 0;
    if (id != parameters[row].id) return kBadExtension;
    if (!in.f64(patch.values[row])) return kMalformed;
  }
  if (!in.done()) return kMalformed;
  // A short list gets table defaults for the rows it omits; for a full list the loop does not run.
  // This undoes the shortening in write_patch_records.
  for (unsigned row = count; row < kParameterCount; ++row) patch.values[row] = parameters[row].default_value;
  return kOk;
}

int read_routes(std::span<const uint8_t> content, Patch& patch) {
  Reader in(content);
  uint32_t count;
  if (!in.u32(count)) return kMalformed;
  // Must come before the loop, as count is taken from the input and indexes the fixed routes
  // array.
  if (count > kMaxRoutes) return kTooLarge;
  for (unsigned i = 0; i < count; ++i) {
    Route& r = patch.routes[i];
    if (!in.u32(r.source) || !in.u32(r.target) || !in.f64(r.amount) || !in.flag(r.enabled)) return kMalformed;
  }
  if (!in.done()) return kMalformed;
  // Set last, after the exact length check. Field values are merely parsed here; validate_patch
  // judges them once all records are in.
  patch.route_count = count;
  return kOk;
}

// The && chain fixes the read order and stops at the first failure. The order has to match the
// header record in write_patch_records.
bool read_header(Reader& in, Patch& patch) {
  return in.u32(patch.origin) && in.u32(patch.revision) && in.text(patch.id, kIdWidth, 64) &&
         in.text(patch.name, kNameWidth, 96) && in.text(patch.category, kCategoryWidth, 32);
}

// No step count is stored: the array size sets it, and the done() check in read_patch_record
// rejects surplus bytes.
bool read_pattern(Reader& in, Patch& patch) {
  for (Step& step : patch.pattern.steps)
    if (!in.u32(step.kind) || !in.i32(step.semitones) || !in.u32(step.velocity) || !in.f64(step.gate))
      return false;
  return true;
}

bool read_labels(Reader& in, Patch& patch) {
  for (auto& label : patch.macro_labels)
    if (!in.text(label, kLabelWidth, 32)) return false;
  return true;
}

int read_patch_record(uint16_t tag, std::span<const uint8_t> content, Patch& patch) {
  // These two return directly because they report more than one kind of error; the tags below
  // share a plain success or kMalformed result.
  if (tag == kTagParameters) return read_parameters(content, patch);
  if (tag == kTagRoutes) return read_routes(content, patch);
  Reader in(content);
  bool ok = false;
  switch (tag) {
    case kTagHeader: ok = read_header(in, patch); break;
    case kTagPattern: ok = read_pattern(in, patch); break;
    case kTagMacroLabels: ok = read_labels(in, patch); break;
    case kTagBank: ok = in.text(patch.bank, kIdWidth, 64) && in.u64(patch.seed); break;
  }
  return ok && in.done() ? kOk : kMalformed;
}

int read_links(std::span<const uint8_t> content, DeviceState& device) {
  Reader in(content);
  uint32_t count;
  if (!in.u32(count)) return kMalformed;
  if (count > kMaxLinks) return kTooLarge;
  for (unsigned i = 0; i < count; ++i) {
    LearnLink& l = device.links[i];
    if (!in.text(l.source_id, kIdWidth, 64) || !in.text(l.port_id, kIdWidth, 64) || !in.u32(l.protocol) ||
        !in.u32(l.group) || !in.u32(l.channel) || !in.u32(l.controller_kind) || !in.u32(l.controller) ||
        !in.u32(l.parameter_id) || !in.u32(l.mode) || !in.f64(l.minimum) || !in.f64(l.maximum) ||
        !in.flag(l.invert) || !in.flag(l.pickup) || !in.flag(l.override_performance))
      return kMalformed;
  }
  if (!in.done()) return kMalformed;
  device.link_count = count;
  return kOk;
}

int read_expression(std::span<const uint8_t> content, DeviceState& device) {
  // 44 is three 4-byte words plus four 8-byte doubles. The exact check lets the reads below ignore
  // their results, so it must change together with the fields or the size of bend_ranges.
  if (content.size() != 44) return kMalformed;
  Reader in(content);
  ExpressionPreferences& e = device.expression;
  in.u32(e.mode);
  in.u32(e.lower_members);
  in.u32(e.upper_members);
  for (double& range : e.bend_ranges) in.f64(range);
  return kOk;
}

int read_device_record(uint16_t tag, std::span<const uint8_t> content, DeviceState& device) {
  switch (tag) {
    // The content is a whole patch envelope with its own magic and checksum, and it is validated
    // there before device.patch is assigned.
    case kTagPatch: return decode_patch(content, device.patch);
    case kTagIdentity: {
      Reader in(content);
      return in.text(device.identity, kIdentityWidth, 36) && in.done() ? kOk : kMalformed;
    }
    case kTagLinks: return read_links(content, device);
    // Stands for kTagExpression. A new core tag within the range would also land here until it
    // gets its own case.
    default: return read_expression(content, device);
  }
}

// Reads every record of a payload: core tags first..last go to `read_core`
// once each, everything else must be an extension chunk kept in `area`.
template <typename Record, typename ReadCore>
int read_records(std::span<const uint8_t> payload, uint16_t first, uint16_t last, Record& record,
                 Extensions& area, ReadCore read_core) {
  Records records(payload);
  // One slot per core tag, indexed from first, so a range can span at most eight tags.
  bool seen[8] = {};
  while (records.more()) {
    RecordHeader header;
    std::span<const uint8_t> content, whole;
    // This form treats any nonzero status as failure, so kOk has to stay zero.
    if (const int status = records.next(header, content, whole)) return status;
    if (header.tag >= first && header.tag <= last) {
      bool& was_seen = seen[header.tag - first];
      // Core records may arrive in any order and between extensions, but a repeat is refused
      // rather than overwriting the earlier one.
      if (header.flags != 0 || was_seen) return kMalformed;
      was_seen = true;
      if (const int status = read_core(header.tag, content, record)) return status;
    } else if (const int status = keep_chunk(header, whole, area)) {
      return status;
    }
  }
  // Every core tag is mandatory, so a payload holding nothing but extensions fails here.
  for (uint16_t tag = first; tag <= last; ++tag)
    if (!seen[tag - first]) return kMalformed;
  return kOk;
}

// Expects a validated patch, since route_count and the extension size are used as they are. Core
// records come first and extensions last, so a blob that mixed them is re-encoded in a different
// order.
void write_patch_records(const Patch& patch, Writer& payload) {
  Writer r;
  r.u32(patch.origin);
  r.u32(patch.revision);
  r.text(field_text(patch.id, kIdWidth));
  r.text(field_text(patch.name, kNameWidth));
  r.text(field_text(patch.category, kCategoryWidth));
  payload.record(kTagHeader, 0, r);

  // The trailing rows are dropped only when all of them equal their defaults; one changed row
  // brings back the full table.
  bool ducking_default = true;
  for (unsigned row = kDuckingFirstRow; row < kParameterCount; ++row)
    ducking_default = ducking_default && patch.values[row] == parameters[row].default_value;
  const unsigned count = ducking_default ? kShortParameterCount : kParameterCount;
  // A fresh Writer drops the bytes of the previous record, which payload has already copied.
  r = Writer();
  r.u32(count);
  for (unsigned row = 0; row < count; ++row) {
    r.u32(parameters[row].id);
    r.f64(patch.values[row]);
  }
  payload.record(kTagParameters, 0, r);

  r = Writer();
  r.u32(patch.route_count);
  for (unsigned i = 0; i < patch.route_count; ++i) {
    const Route& route = patch.routes[i];
    r.u32(route.source);
    r.u32(route.target);
    r.f64(route.amount);
    r.u32(route.enabled ? 1 : 0);
  }
  payload.record(kTagRoutes, 0, r);

  r = Writer();
  for (const Step& step : patch.pattern.steps) {
    r.u32(step.kind);
    r.u32(static_cast<uint32_t>(step.semitones));
    r.u32(step.velocity);
    r.f64(step.gate);
  }
  payload.record(kTagPattern, 0, r);

  r = Writer();
  for (const auto& label : patch.macro_labels) r.text(field_text(label, kLabelWidth));
  payload.record(kTagMacroLabels, 0, r);

  r = Writer();
  r.text(field_text(patch.bank, kIdWidth));
  r.u64(patch.seed);
  payload.record(kTagBank, 0, r);

  // Appended raw, not through record(), because the kept bytes already contain their record
  // headers.
  payload.bytes(patch.extensions.bytes, patch.extensions.size);
}

}  // namespace

// The common reflected CRC-32, computed bit by bit: "123456789" gives 0xCBF43926 and empty input
// gives 0.
uint32_t crc32(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    // Subtracting the low bit from zero makes a mask: 1 becomes 0xFFFFFFFF and applies the
    // polynomial, 0 leaves just the shift.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first regardless of the host: 0x1234 is stored as 34 12.
void Writer::u16(uint16_t v) {
  data_.push_back(static_cast<uint8_t>(v));
  data_.push_back(static_cast<uint8_t>(v >> 8));
}
void Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Writer::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}
void Writer::bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  data_.insert(data_.end(), p, p + size);
}
// The prefix has 16 bits, so value must not exceed 65535 bytes. An empty value can be written, but
// Reader::text refuses length 0.
void Writer::text(std::string_view value) {
  u16(static_cast<uint16_t>(value.size()));
  bytes(value.data(), value.size());
}
void Writer::record(uint16_t tag, uint16_t flags, const Writer& content) {
  u16(tag);
  u16(flags);
  u32(static_cast<uint32_t>(content.data_.size()));
  bytes(content.data_.data(), content.data_.size());
}

// Builds the blob in a separate buffer and swaps it in at the end, so out is unchanged on failure
// and payload may even refer to out's old bytes.
int envelope(uint16_t kind, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (payload.size() > kMaxPayload) return kTooLarge;
  Writer blob;
  blob.bytes(kMagic, sizeof kMagic);
  blob.u16(1);
  blob.u16(kind);
  blob.u32(static_cast<uint32_t>(payload.size()));
  blob.u32(crc32(payload));
  blob.u32(0);
  blob.bytes(payload.data(), payload.size());
  out.swap(blob.data());
  return kOk;
}

int encode_patch(const Patch& patch, std::vector<uint8_t>& out) {
  if (const int status = validate_patch(patch)) return status;
  Writer payload;
  write_patch_records(patch, payload);
  return envelope(kPatchKind, payload.data(), out);
}

int encode_device(const DeviceState& device, std::vector<uint8_t>& out) {
  if (const int status = validate_device(device)) return status;
  Writer patch_blob;
  // Fills the Writer's own buffer through data(), so the finished patch envelope can be passed to
  // record() as content.
  if (const int status = encode_patch(device.patch, patch_blob.data())) return status;
  Writer payload;
  payload.record(kTagPatch, 0, patch_blob);

  Writer r;
  r.text(field_text(device.identity, kIdentityWidth));
  payload.record(kTagIdentity, 0, r);

  r = Writer();
  r.u32(device.link_count);
  for (unsigned i = 0; i < device.link_count; ++i) {
    const LearnLink& l = device.links[i];
    r.text(field_text(l.source_id, kIdWidth));
    r.text(field_text(l.port_id, kIdWidth));
    // The list order is the stored order and must match the reads in read_links.
    for (uint32_t word : {l.protocol, l.group, l.channel, l.controller_kind, l.controller, l.parameter_id, l.mode})
      r.u32(word);
    r.f64(l.minimum);
    r.f64(l.maximum);
    for (bool flag : {l.invert, l.pickup, l.override_performance}) r.u32(flag ? 1 : 0);
  }
  payload.record(kTagLinks, 0, r);

  r = Writer();
  r.u32(device.expression.mode);
  r.u32(device.expression.lower_members);
  r.u32(device.expression.upper_members);
  for (double range : device.expression.bend_ranges) r.f64(range);
  payload.record(kTagExpression, 0, r);

  payload.bytes(device.extensions.bytes, device.extensions.size);
  // The nested patch envelope counts towards the payload limit here, so a patch that encodes alone
  // can still make the device too large.
  return envelope(kDeviceKind, payload.data(), out);
}

int decode_patch(std::span<const uint8_t> blob, Patch& out) {
  std::span<const uint8_t> payload;
  if (const int status = open_envelope(blob, kPatchKind, payload)) return status;
  // The record readers write fields as they go, so they work on a local copy; out changes only
  // after validation succeeds.
  Patch patch;
  if (const int status = read_records(payload, kTagHeader, kTagBank, patch, patch.extensions, read_patch_record))
    return status;
  if (const int status = validate_patch(patch)) return status;
  out = patch;
  return kOk;
}

int decode_device(std::span<const uint8_t> blob, DeviceState& out) {
  std::span<const uint8_t> payload;
  if (const int status = open_envelope(blob, kDeviceKind, payload)) return status;
  DeviceState device;
  if (const int status =
          read_records(payload, kTagPatch, kTagExpression, device, device.extensions, read_device_record))
    return status;
  // Runs after all records are read, because they may arrive in any order and the device is
  // incomplete until then.
  if (const int status = validate_device(device)) return status;
  out = device;
  return kOk;
}

}  // namespace zendri_synth::state
