/*
 * Checks the blob codec from three sides: round trips of patches and device states, deliberate
 * damage that must give one exact status code, and comparison with zlib and a Python tool. The
 * record tests split an encoded blob into records, change them and reassemble the blob with a
 * fresh length and CRC, so that the record parsers and not the checksum give the verdict. The
 * envelope tests edit raw bytes instead, because there the header checks are the subject. Failed
 * calls are also expected to leave their output argument as it was.
 */
#include "synth/state/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tests/support/source_dir.h"

using namespace zendri_synth;
using namespace zendri_synth::state;

namespace {

using Bytes = std::vector<uint8_t>;

// One record taken out of its blob. The length is not kept, since assemble() derives it from
// content, so a test can resize content freely.
struct Rec {
  uint16_t tag, flags;
  Bytes content;
};

// The top byte is cast before the shift because a uint8_t promotes to int, where 0x80 << 24 would
// not fit. The caller guarantees at + 3 is inside the buffer.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// Overwrites four existing bytes and never grows the buffer. It leaves the CRC alone, so raw blob
// edits need a second call for offset 16.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Splits a well-formed blob into its records.
std::vector<Rec> records_of(const Bytes& blob) {
  std::vector<Rec> out;
  // Starts behind the 24-byte envelope header. There are no bounds checks, so a damaged blob must
  // not be passed in.
  for (size_t at = 24; at < blob.size();) {
    const uint32_t length = le32(blob, at + 4);
    out.push_back({uint16_t(blob[at] | (blob[at + 1] << 8)), uint16_t(blob[at + 2] | (blob[at + 3] << 8)),
                   Bytes(blob.begin() + at + 8, blob.begin() + at + 8 + length)});
    // Skips the 8-byte record header plus the content: a 4-byte chunk moves the position by 12.
    at += 8 + length;
  }
  return out;
}

// Uses the real envelope() so that length and CRC match whatever the records now hold. Tags, flags
// and order are written exactly as given, including invalid ones.
Bytes assemble(uint16_t kind, const std::vector<Rec>& records) {
  Writer payload;
  for (const Rec& r : records) {
    Writer content;
    content.bytes(r.content.data(), r.content.size());
    payload.record(r.tag, r.flags, content);
  }
  Bytes blob;
  EXPECT_EQ(envelope(kind, payload.data(), blob), 0);
  return blob;
}

// The pointer refers into the vector, so adding or removing records invalidates it.
Rec* find(std::vector<Rec>& records, uint16_t tag) {
  for (Rec& r : records)
    if (r.tag == tag) return &r;
  return nullptr;
}

Bytes encoded(const Patch& p) {
  Bytes blob;
  EXPECT_EQ(encode_patch(p, blob), 0);
  return blob;
}

// Decodes into a throwaway patch, for tests that only care about the status.
int decode(const Bytes& blob) {
  Patch p;
  return decode_patch(blob, p);
}

// Builds links that differ in port and parameter, which validation needs: two links to the same
// parameter are refused with 9. The step of 7 shares no factor with 16, so the channels run
// through all sixteen values.
LearnLink link_for(unsigned i) {
  LearnLink link;
  set_text(link.source_id, kIdWidth, "src-" + std::to_string(i % 3));
  set_text(link.port_id, kIdWidth, "port:" + std::to_string(i));
  link.protocol = 1 + i % 2;
  link.group = i % 16;
  link.channel = (i * 7) % 16;
  link.controller = 20 + i % 40;
  link.parameter_id = parameters[i].id;
  link.minimum = 0.125;
  link.maximum = 0.875;
  link.invert = i % 3 == 0;
  link.pickup = i % 2 == 0;
  return link;
}

// A device at the link limit of 64, with a seed that uses the high half of its 64 bits, so that a
// truncated field would show up in the comparison.
DeviceState full_device() {
  DeviceState d;
  set_text(d.identity, kIdentityWidth, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  d.patch = init_patch();
  d.patch.seed = 0xFEDCBA9876543210ull;
  d.expression = {2, 7, 7, {1.5, 2, 12, 96}};
  d.link_count = 64;
  for (unsigned i = 0; i < 64; ++i) d.links[i] = link_for(i);
  return d;
}

// A complete extension record in wire form: tag 0x8001, flags 1, length 4, then the four content
// bytes. That makes 12 bytes in all.
const Bytes kChunk = {0x01, 0x80, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd'};

}  // namespace

TEST(Crc32, MatchesZlib) {
  std::mt19937 rng(7);
  // Covers the empty input and 65512, which is the largest payload (65536 - 24).
  for (size_t size : {0, 1, 3, 64, 1000, 65512}) {
    Bytes data(size);
    for (auto& b : data) b = uint8_t(rng());
    EXPECT_EQ(crc32(data), ::crc32(0L, data.data(), uInt(size))) << size;
  }
  // The standard CRC-32 check string, which pins the result without relying on zlib.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc32(check), 0xCBF43926u);
}

TEST(Codec, InitialPatchRoundTripsWithShortOrFullParameterRecord) {
  Patch p = init_patch();
  Bytes blob = encoded(p);
  ASSERT_GE(blob.size(), 24u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "ZSYNSTAT");
  EXPECT_EQ(blob[8] | (blob[9] << 8), 1);
  EXPECT_EQ(blob[10] | (blob[11] << 8), 1);
  EXPECT_EQ(le32(blob, 12), blob.size() - 24);
  EXPECT_EQ(le32(blob, 16), ::crc32(0L, blob.data() + 24, uInt(blob.size() - 24)));
  EXPECT_EQ(le32(blob, 20), 0u);
  auto recs = records_of(blob);
  ASSERT_EQ(recs.size(), 6u);
  for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(recs[i].tag, i + 1);
  // Each entry is a 4-byte id and an 8-byte value, so 73 entries take 4 + 73 * 12 = 880 bytes.
  EXPECT_EQ(le32(recs[1].content, 0), 73u);
  EXPECT_EQ(recs[1].content.size(), 4u + 73 * 12);
  EXPECT_EQ(recs[3].content.size(), 320u);
  Patch back;
  ASSERT_EQ(decode_patch(blob, back), 0);
  EXPECT_EQ(back, p);

  // Giving 2560 a value of 1 makes the encoder switch from the 73-entry record to the full 78
  // entries.
  ASSERT_EQ(set_parameter(p, 2560, 1.0), 0);
  blob = encoded(p);
  EXPECT_EQ(le32(records_of(blob)[1].content, 0), 78u);
  ASSERT_EQ(decode_patch(blob, back), 0);
  EXPECT_EQ(back, p);
}

// Where two faults are combined, the status shows which check runs first: a wrong format together
// with a wrong CRC gives 5, not 6.
TEST(Codec, EnvelopeChecksInOrder) {
  const Bytes good = encoded(init_patch());
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return decode(b);
  };
  EXPECT_EQ(with([](Bytes& b) { b[30] ^= 0x01; }), 6);                        // payload bit: CRC
  EXPECT_EQ(with([](Bytes& b) { b[16] ^= 0x80; }), 6);                        // CRC field bit
  EXPECT_EQ(with([](Bytes& b) { b[8] = 2; b[16] ^= 1; }), 5);                 // format before CRC
  EXPECT_EQ(with([](Bytes& b) { b[0] = 'z'; b[8] = 2; }), 6);                 // magic before format
  EXPECT_EQ(with([](Bytes& b) { b[10] = 2; }), 6);                            // kind
  EXPECT_EQ(with([](Bytes& b) { b[20] = 1; }), 6);                            // reserved
  EXPECT_EQ(with([](Bytes& b) { put32(b, 12, uint32_t(b.size() - 23)); }), 6);  // length
  EXPECT_EQ(with([](Bytes& b) { b.push_back(0); }), 6);
  EXPECT_EQ(with([](Bytes& b) { b.resize(23); }), 6);
  EXPECT_EQ(with([](Bytes& b) { b.assign(65537, 0); }), 4);                   // size before magic
  // A bare header with length 0 and the matching CRC 0 passes the envelope checks, then fails
  // because the core records are absent.
  Bytes empty(good.begin(), good.begin() + 24);
  put32(empty, 12, 0);
  put32(empty, 16, 0);  // CRC of nothing
  EXPECT_EQ(decode(empty), 6);
  Patch untouched = init_patch();
  set_text(untouched.name, kNameWidth, "Mine");
  const Patch copy = untouched;
  EXPECT_NE(decode_patch(empty, untouched), 0);
  EXPECT_EQ(untouched, copy);
}

// Each case changes one thing in an otherwise valid record list. The statuses seen here are 2 for
// an invalid value, 4 for a limit, 6 for malformed data and 7 for an unknown tag, flag or layout.
TEST(Codec, RecordRules) {
  const Bytes good = encoded(init_patch());
  auto with = [&](auto edit) {
    auto recs = records_of(good);
    edit(recs);
    return decode(assemble(kPatchKind, recs));
  };
  EXPECT_EQ(with([](auto&) {}), 0);
  EXPECT_EQ(with([](auto& r) { std::reverse(r.begin(), r.end()); }), 0);  // any order
  EXPECT_EQ(with([](auto& r) { r.push_back(r[4]); }), 6);                  // repeated record 5
  EXPECT_EQ(with([](auto& r) { r.erase(r.begin() + 3); }), 6);             // no record 4
  EXPECT_EQ(with([](auto& r) { r[0].flags = 1; }), 6);
  EXPECT_EQ(with([](auto& r) { r.push_back({7, 0, {}}); }), 7);
  EXPECT_EQ(with([](auto& r) { r.push_back({0x8001, 0, {1, 2, 3, 4}}); }), 7);
  EXPECT_EQ(with([](auto& r) { r.push_back({0x8001, 2, {}}); }), 7);
  // The stored chunk includes its 8-byte header: 4089 + 8 = 4097 is one byte over the 4096-byte
  // area, while 4088 fills it exactly.
  EXPECT_EQ(with([](auto& r) { r.push_back({0x8001, 1, Bytes(4089)}); }), 4);  // beyond the area
  EXPECT_EQ(with([](auto& r) { r.push_back({0x8001, 1, Bytes(4088)}); }), 0);
  // 64 records are read; the 33 chunks among them then fail validation.
  EXPECT_EQ(with([](auto& r) { for (uint16_t i = 0; i < 58; ++i) r.push_back({uint16_t(0x8000 + i), 1, {}}); }), 6);
  // With the 6 core records this makes 65, one above the record limit, so the status changes to 4.
  EXPECT_EQ(with([](auto& r) { for (uint16_t i = 0; i < 59; ++i) r.push_back({uint16_t(0x8000 + i), 1, {}}); }), 4);
  // Parameters: a missing or misplaced id is a layout error (7), short values malformed (6).
  EXPECT_EQ(with([](auto& r) { r[1].content.resize(3); }), 7);
  EXPECT_EQ(with([](auto& r) { put32(r[1].content, 0, 74); }), 7);
  EXPECT_EQ(with([](auto& r) { put32(r[1].content, 0, 78); }), 7);  // runs out of ids
  // Entry 9 begins at 4 + 9 * 12 = 112. Giving it the id of entry 10 breaks the expected id order.
  EXPECT_EQ(with([](auto& r) { put32(r[1].content, 4 + 9 * 12, parameters[10].id); }), 7);
  EXPECT_EQ(with([](auto& r) { r[1].content.resize(r[1].content.size() - 1); }), 6);
  EXPECT_EQ(with([](auto& r) { r[1].content.push_back(0); }), 6);
  // An invalid value parses, then fails validation.
  EXPECT_EQ(with([](auto& r) { std::memset(&r[1].content[4 + 4], 0xFF, 8); }), 2);
  // Routes.
  EXPECT_EQ(with([](auto& r) { put32(r[2].content, 0, 17); }), 4);
  // The offset skips the count, then source, target and the 8-byte amount of the first route.
  EXPECT_EQ(with([](auto& r) { put32(r[2].content, 4 + 16, 2); }), 6);  // enabled word
  EXPECT_EQ(with([](auto& r) { r[2].content.resize(3); }), 6);
  // A count of 6 runs past the data and 4 leaves some over, so the initial patch carries five
  // routes.
  EXPECT_EQ(with([](auto& r) { put32(r[2].content, 0, 6); }), 6);
  EXPECT_EQ(with([](auto& r) { put32(r[2].content, 0, 4); }), 6);       // bytes left over
  // Texts and fixed layouts.
  EXPECT_EQ(with([](auto& r) { r[0].content[8 + 2] = 0; }), 6);        // NUL inside the id
  EXPECT_EQ(with([](auto& r) { r[0].content.push_back(0); }), 6);
  EXPECT_EQ(with([](auto& r) { r[3].content.pop_back(); }), 6);
  EXPECT_EQ(with([](auto& r) { r[4].content.resize(r[4].content.size() - 2); }), 6);
  EXPECT_EQ(with([](auto& r) { r[5].content = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }), 6);  // empty bank text
  EXPECT_EQ(with([](auto& r) { r[0].content[8] = 65; r[0].content[9] = 0; }), 6);     // id above 64 bytes
}

TEST(Codec, ExtensionChunksAreKeptAndWrittenAfterTheCoreRecords) {
  Bytes blob = encoded(init_patch());
  auto recs = records_of(blob);
  // The chunk goes between core records on purpose; re-encoding must move it to the end.
  recs.insert(recs.begin() + 2, {0x8001, 1, {'a', 'b', 'c', 'd'}});
  Patch p;
  ASSERT_EQ(decode_patch(assemble(kPatchKind, recs), p), 0);
  ASSERT_EQ(p.extensions.size, 12u);
  EXPECT_EQ(Bytes(p.extensions.bytes, p.extensions.bytes + 12), kChunk);
  Bytes again = encoded(p);
  Bytes expected = blob;
  expected.insert(expected.end(), kChunk.begin(), kChunk.end());
  put32(expected, 12, uint32_t(expected.size() - 24));
  put32(expected, 16, ::crc32(0L, expected.data() + 24, uInt(expected.size() - 24)));
  EXPECT_EQ(again, expected);
}

TEST(Codec, LargestPatchStillFits) {
  Patch p = init_patch();
  set_text(p.name, kNameWidth, std::string(96, 'n'));
  set_text(p.id, kIdWidth, std::string(64, 'i'));
  set_text(p.category, kCategoryWidth, std::string(32, 'c'));
  for (auto& label : p.macro_labels) set_text(label, kLabelWidth, std::string(32, 'l'));
  for (uint16_t i = 0; i < 32; ++i) {
    // The last length works out as 4096 - 256 - 3720 = 120, so all 32 chunks take 128 bytes and
    // fill the area.
    const uint32_t length = i == 31 ? 4096 - 32 * 8 - 31 * 120 : 120;
    uint8_t* h = p.extensions.bytes + p.extensions.size;
    h[0] = uint8_t(i);
    h[1] = 0x80;
    h[2] = 1;
    std::memcpy(h + 4, &length, 4);
    p.extensions.size += 8 + length;
  }
  ASSERT_EQ(p.extensions.size, 4096u);
  for (uint32_t i = 0; i < 16; ++i)
    p.routes[i] = {i, 1026, 0.5, true};  // 16 distinct sources to one target
  p.route_count = 16;
  ASSERT_EQ(validate_patch(p), 0);
  Bytes blob = encoded(p);
  EXPECT_LE(blob.size(), kMaxBlob);
  Patch back;
  ASSERT_EQ(decode_patch(blob, back), 0);
  EXPECT_EQ(back, p);
  // The payload limit itself, with the output left alone.
  Bytes out = {1, 2, 3};
  EXPECT_EQ(envelope(kPatchKind, Bytes(kMaxPayload + 1), out), 4);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(envelope(kPatchKind, Bytes(kMaxPayload), out), 0);
  EXPECT_EQ(out.size(), kMaxBlob);
}

TEST(Codec, EncodersValidateFirstAndLeaveOutputAlone) {
  Patch p = init_patch();
  p.values[0] = 7.0;
  Bytes out = {9};
  EXPECT_EQ(encode_patch(p, out), 2);
  EXPECT_EQ(out, Bytes{9});
  DeviceState d = full_device();
  // Two links now drive the same parameter.
  d.links[63].parameter_id = d.links[0].parameter_id;
  EXPECT_EQ(encode_device(d, out), 9);
  EXPECT_EQ(out, Bytes{9});
}

TEST(Codec, DeviceRoundTripAndRules) {
  const DeviceState d = full_device();
  ASSERT_EQ(validate_device(d), 0);
  Bytes blob;
  ASSERT_EQ(encode_device(d, blob), 0);
  DeviceState back;
  ASSERT_EQ(decode_device(blob, back), 0);
  EXPECT_EQ(back, d);
  auto recs = records_of(blob);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].tag, kTagPatch);
  // Three 4-byte words and four doubles: 12 + 32 = 44.
  EXPECT_EQ(recs[3].content.size(), 44u);

  Patch patch;
  EXPECT_EQ(decode_patch(blob, patch), 6);  // kind
  EXPECT_EQ(decode_device(encoded(init_patch()), back), 6);

  auto with = [&](auto edit) {
    auto r = records_of(blob);
    edit(r);
    DeviceState out;
    return decode_device(assemble(kDeviceKind, r), out);
  };
  EXPECT_EQ(with([](auto&) {}), 0);
  EXPECT_EQ(with([](auto& r) { std::reverse(r.begin(), r.end()); }), 0);
  EXPECT_EQ(with([](auto& r) { put32(r[2].content, 0, 65); }), 4);
  EXPECT_EQ(with([](auto& r) { r[2].content.pop_back(); }), 6);
  EXPECT_EQ(with([](auto& r) { r[3].content.push_back(0); }), 6);
  // Sets the length prefix to 37 and adds a byte, so the text is consistent but one above the
  // width of 36.
  EXPECT_EQ(with([](auto& r) { r[1].content.push_back('0'); r[1].content[0] = 37; }), 6);  // identity above 36
  EXPECT_EQ(with([](auto& r) { r[1].content.pop_back(); r[1].content[0] = 35; }), 6);     // parses, fails validation
  EXPECT_EQ(with([](auto& r) { r.push_back({1, 0, {}}); }), 7);  // a patch tag in a device
  EXPECT_EQ(with([](auto& r) { r.push_back({0x8005, 1, {1}}); }), 0);
  EXPECT_EQ(with([](auto& r) { r.erase(r.begin() + 1); }), 6);
  EXPECT_EQ(with([](auto& r) { r[3].flags = 1; }), 6);
  // The nested patch's status is the result of the whole decode.
  EXPECT_EQ(with([](auto& r) {
              // The patch record holds a whole envelope with its own header and CRC, so the same
              // helpers can split and rebuild it.
              auto inner = records_of(r[0].content);
              const std::string bank = "studio.zendri.synth.bank.v7";
              Rec* b = find(inner, kTagBank);
              b->content = {uint8_t(bank.size()), 0};
              b->content.insert(b->content.end(), bank.begin(), bank.end());
              b->content.insert(b->content.end(), 8, 0);
              r[0].content = assemble(kPatchKind, inner);
            }),
            8);
  // Byte 8 is the format field of the nested envelope. The outer CRC is recomputed, so only the
  // inner check can object.
  EXPECT_EQ(with([](auto& r) { r[0].content[8] = 2; }), 5);
}

// An independent writer and reader in Python (struct + zlib) checks both
// directions of the device format.
TEST(Codec, DeviceBlobsAgreeWithPythonCodec) {
  // The process id keeps parallel test runs from sharing files.
  const std::string stem = ::testing::TempDir() + "/synth_device_" + std::to_string(::getpid());
  const std::string ours = stem + "_cpp.zsyn", theirs = stem + "_py.zsyn";
  Bytes blob;
  ASSERT_EQ(encode_device(full_device(), blob), 0);
  // The temporary stream closes at the end of this statement, so the data is on disk before the
  // command reads it.
  std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
  const std::string command = "/usr/bin/python3 " + zendri::test::shell_source_path("tools/zsynstat.py") + " repack-device " + ours + " " + theirs;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(theirs, std::ios::binary);
  const Bytes repacked((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Python reverses the record order, appends an extension chunk and moves the
  // first link to the end.
  DeviceState back;
  ASSERT_EQ(decode_device(repacked, back), 0);
  DeviceState expected = full_device();
  // Rotating left by one puts link 0 last, as the tool does.
  std::rotate(expected.links, expected.links + 1, expected.links + 64);
  std::memcpy(expected.extensions.bytes, kChunk.data(), kChunk.size());
  expected.extensions.size = uint32_t(kChunk.size());
  EXPECT_EQ(back, expected);
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
}
