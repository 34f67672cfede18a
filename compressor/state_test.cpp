/*
 * Pins the container format down from several sides. The hash is compared with known values, and
 * the encoder with files built by a separate Python writer. Round trips compare bits rather than
 * rounded numbers. The refusal tests start from a good encoding, damage one aspect of it and,
 * where the payload changed, reseal it so that decoding gets past the check value and reaches the
 * rule under test.
 */
#include "compressor/state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compressor/test_reference.h"

namespace zendri::compressor {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  // The bytes promote to int, so the top one is cast first: shifted by 24, a value of 0x80 or more
  // would run into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put_u32_at(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Re-seals the check value after a deliberate edit of the payload.
void reseal(Bytes& b) {
  // The length goes in as well, because some edits insert or erase bytes. The check value does not
  // cover the header, so the order of these two writes is free.
  put_u32_at(b, 16, static_cast<std::uint32_t>(b.size() - 24));
  put_u32_at(b, 20, fnv1a32(std::span(b).subspan(24)));
}

Bytes encoded(const SoundState& s) {
  EncodedState e = encode_state(s);
  EXPECT_TRUE(e.ok()) << e.error;
  return e.bytes;
}

// Offset of fixed record `index` (0 .. 20) in an encoding.
std::size_t record_at(int index) { return 24 + 16 * static_cast<std::size_t>(index); }

TEST(StateFormat, Fnv1aVectors) {
  struct Case {
    const char* text;
    std::uint32_t hash;
  } cases[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
  for (const Case& c : cases)
    EXPECT_EQ(fnv1a32({reinterpret_cast<const std::uint8_t*>(c.text), std::strlen(c.text)}), c.hash) << c.text;
}

TEST(StateFormat, MatchesIndependentWriter) {
  // Python's struct module and its own FNV-1a build the same container.
  testing::TempDir dir;
  // The reference script writes both files, so they must exist before the reads below.
  testing::reference("container " + dir.file("plain.zcmp"));
  testing::reference("container " + dir.file("ext.zcmp") + " 0x80000015 00ff10");
  const Bytes python_plain = testing::read_bytes(dir.file("plain.zcmp"));
  const Bytes python_ext = testing::read_bytes(dir.file("ext.zcmp"));

  SoundState sound;
  const Bytes ours = encoded(sound);
  // 24 header bytes plus 21 records of 16 bytes (8 of header, 8 of data) make 360, which leaves a
  // payload of 336.
  ASSERT_EQ(ours.size(), 360u);
  EXPECT_EQ(u32_at(ours, 12), 21u);
  EXPECT_EQ(u32_at(ours, 16), 336u);
  EXPECT_EQ(ours, python_plain);

  SoundState decoded;
  // Starts away from the expected 0 to show that decoding replaces the field.
  decoded.lookahead_ms = 3;
  ASSERT_EQ(decode_state(python_ext, decoded), 0);
  EXPECT_EQ(decoded.values, defaults());
  EXPECT_EQ(decoded.lookahead_ms, 0);
  ASSERT_EQ(decoded.extensions.size(), 1u);
  EXPECT_EQ(decoded.extensions[0].id, 0x80000015u);
  EXPECT_EQ(decoded.extensions[0].bytes, (Bytes{0x00, 0xff, 0x10}));
  EXPECT_EQ(encoded(decoded), python_ext);
}

TEST(StateFormat, RoundTripKeepsEveryBit) {
  SoundState s;
  s.values = {3, -18.25, 4, 6, 0.1, 2000, 200, 24, -24, 0.3, 24, 0.7, 100, 1, 1, -3, 20, 1000, 0.5, 1};
  s.lookahead_ms = -0.0;  // a negative zero is a valid lookahead and keeps its sign
  // The ids are out of numeric order and one payload is empty; both the order and the empty record
  // must survive.
  s.extensions = {{0x80000002u, {1, 2, 3}}, {0x80000001u, {}}};
  const Bytes b = encoded(s);
  SoundState back;
  ASSERT_EQ(decode_state(b, back), 0);
  EXPECT_EQ(back.values, s.values);
  // Negative zero equals zero, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(back.lookahead_ms));
  EXPECT_EQ(back.extensions, s.extensions);
  EXPECT_EQ(encoded(back), b);
}

TEST(StateFormat, DecodeRefusals) {
  // Edits below offset 24 touch only the header and need no reseal. Of the counts, 43 exceeds the
  // 42 records that 336 bytes can hold, 22 runs out of bytes after the 21st record, and 20 leaves
  // one record unread.
  const Bytes good = encoded(SoundState{});
  struct Case {
    const char* what;
    int result;
    void (*edit)(Bytes&);
  } cases[] = {
      {"payload byte changed, check value stale", 1, [](Bytes& b) { b[100] ^= 1; }},
      {"newer version, check value wrong", 2, [](Bytes& b) { put_u32_at(b, 4, 2); b[100] ^= 1; }},
      {"flags set", 2, [](Bytes& b) { put_u32_at(b, 8, 1); }},
      {"wrong magic", 1, [](Bytes& b) { b[0] = 'X'; }},
      {"too short", 1, [](Bytes& b) { b.resize(23); }},
      {"payload length off", 1, [](Bytes& b) { put_u32_at(b, 16, 335); }},
      {"record count 22", 1, [](Bytes& b) { put_u32_at(b, 12, 22); }},
      {"record count 20", 1, [](Bytes& b) { put_u32_at(b, 12, 20); }},
      {"record count too large", 1, [](Bytes& b) { put_u32_at(b, 12, 43); }},
      {"two records with id 5", 1, [](Bytes& b) { put_u32_at(b, record_at(11), 5); reseal(b); }},
      {"missing id 12", 1, [](Bytes& b) { put_u32_at(b, record_at(11), 0x80000000u); reseal(b); }},
      {"id 5 with length 4", 1,
       [](Bytes& b) {
         // Erasing the last four data bytes along with shortening the length keeps the later
         // records aligned, so the length rule alone is what refuses this input.
         put_u32_at(b, record_at(4) + 4, 4);
         b.erase(b.begin() + static_cast<long>(record_at(4) + 12), b.begin() + static_cast<long>(record_at(5)));
         reseal(b);
       }},
      {"length past the end", 1, [](Bytes& b) { put_u32_at(b, record_at(20) + 4, 9); reseal(b); }},
      {"threshold above 0 dBFS", 1,
       [](Bytes& b) {
         const double v = 1;
         std::memcpy(&b[record_at(1) + 8], &v, 8);
         reseal(b);
       }},
      {"low-pass of 500 Hz", 1,
       [](Bytes& b) {
         const double v = 500;
         std::memcpy(&b[record_at(17) + 8], &v, 8);
         reseal(b);
       }},
      {"lookahead of 11 ms", 1,
       [](Bytes& b) {
         const double v = 11;
         std::memcpy(&b[record_at(20) + 8], &v, 8);
         reseal(b);
       }},
      {"record id 21 from a newer version", 2,
       [](Bytes& b) {
         // Id 21, length 4 and four data bytes form a complete record; it is refused because bit
         // 31 of the id is clear.
         const std::uint8_t rec[12] = {21, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
         b.insert(b.end(), rec, rec + 12);
         put_u32_at(b, 12, 22);
         reseal(b);
       }},
      {"duplicate extension", 1,
       [](Bytes& b) {
         // An empty record with id 0x80000001. Two copies raise the count from 21 to 23.
         const std::uint8_t rec[8] = {1, 0, 0, 0x80, 0, 0, 0, 0};
         b.insert(b.end(), rec, rec + 8);
         b.insert(b.end(), rec, rec + 8);
         put_u32_at(b, 12, 23);
         reseal(b);
       }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.edit(b);
    SoundState out;
    // A marker that a refused decode must leave untouched.
    out.lookahead_ms = 7;
    EXPECT_EQ(decode_state(b, out), c.result) << c.what;
    EXPECT_EQ(out.lookahead_ms, 7) << c.what;
  }
  SoundState out;
  // One byte over the size limit.
  EXPECT_EQ(decode_state(Bytes(65537, 0), out), 1);
}

TEST(StateFormat, UnknownRecordWithBit31IsKeptAfterFixedRecords) {
  Bytes b = encoded(SoundState{});
  // An extension placed before the fixed records still decodes; the next
  // encoding writes it after them.
  const std::uint8_t rec[10] = {21, 0, 0, 0x80, 2, 0, 0, 0, 0xAB, 0xCD};
  // Eight header bytes and two data bytes go in at offset 24, directly ahead of the first fixed
  // record.
  b.insert(b.begin() + 24, rec, rec + 10);
  put_u32_at(b, 12, 22);
  reseal(b);
  SoundState s;
  ASSERT_EQ(decode_state(b, s), 0);
  ASSERT_EQ(s.extensions.size(), 1u);
  const Bytes again = encoded(s);
  // 360 bytes for the fixed part plus the ten of the extension, which must now come last.
  ASSERT_EQ(again.size(), 370u);
  EXPECT_TRUE(std::equal(rec, rec + 10, again.end() - 10));
}

TEST(StateFormat, EncodeRefusals) {
  SoundState bad;
  bad.values[param::threshold_db - 1] = 1;
  EXPECT_EQ(encode_state(bad).error, kInvalidSoundMessage);
  bad = SoundState{};
  bad.lookahead_ms = 11;
  EXPECT_EQ(encode_state(bad).error, kInvalidSoundMessage);
  bad.lookahead_ms = std::nan("");
  EXPECT_EQ(encode_state(bad).error, kInvalidSoundMessage);

  SoundState s;
  // Bit 31 is clear, so the id is not allowed for an extension.
  s.extensions = {{0x00000005u, {}}};
  EXPECT_EQ(encode_state(s).error, kInvalidExtensionMessage);
  s.extensions = {{0x80000005u, {}}, {0x80000005u, {1}}};
  EXPECT_EQ(encode_state(s).error, kDuplicateExtensionMessage);
  EXPECT_TRUE(encode_state(s).bytes.empty());

  // The largest single extension fills the container exactly.
  const std::size_t largest = 65536 - 24 - 336 - 8;
  // `largest` is 65168, so one byte more brings the container to 65537.
  s.extensions = {{0x80000005u, Bytes(largest + 1, 7)}};
  EXPECT_EQ(encode_state(s).error, kInvalidExtensionMessage);
  // 65536 bytes still meet the limit for a single extension; the limit on the whole container
  // refuses them.
  s.extensions = {{0x80000005u, Bytes(65536, 7)}};
  EXPECT_EQ(encode_state(s).error, kInvalidExtensionMessage);
  s.extensions = {{0x80000005u, Bytes(largest, 7)}};
  const Bytes full = encoded(s);
  EXPECT_EQ(full.size(), 65536u);
  SoundState back;
  ASSERT_EQ(decode_state(full, back), 0);
  EXPECT_EQ(back.extensions, s.extensions);
}

}  // namespace
}  // namespace zendri::compressor
