/*
 * Checks the state format in two ways: against files produced by a separate Python writer, and
 * against small hand-built cases. The writer's manifest gives the expected status, digest and
 * fields for each file, which are compared with what decode_state yields and what encode_state
 * writes back. The hand-built cases cover the text, reference and instance rules and the encoder's
 * refusals. Several tests fill the output with a marker first, to prove that a refused call leaves
 * it alone.
 */
#include "amp/core/state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "amp/core/asset_test_support.h"
#include "tests/support/json_file.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

// Copies by the view's length, so embedded zero bytes are kept.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes two hex digits per byte, so "ba78..." gives 0xba and then 0x78. The text needs 64 digits;
// a shorter one makes substr or stoi throw.
Digest from_hex(const std::string& hex) {
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

// hex_digest accepts only a full 32-byte digest. Each byte is therefore placed first in a padded
// one and the first two characters are kept, which lets this print a 16-byte instance ID or a
// short text.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  Digest padded{};
  std::string text;
  for (std::uint8_t b : bytes) {
    padded[0] = b;
    text += hex_digest(padded).substr(0, 2);
  }
  return text;
}

// The Python reference writer's variants, built once for the suite.
class AmpStateReference : public ::testing::Test {
 protected:
  // Runs the writer a single time for all tests of the suite. The tests only read the files, so
  // they can share them in whatever order they run.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ts::TempDir>();
    ts::command_output("/usr/bin/python3 " + (ts::source_root() / "tools/zampst_build.py").string() +
            " cases " + dir_->path().string());
    manifest_ = zendri::test::read_json(dir_->path() / "manifest.json");
  }
  // Releases the folder when the suite ends instead of leaving it to static destruction at exit.
  static void TearDownTestSuite() { dir_.reset(); }

  static Bytes file(const std::string& name) { return ts::read_bytes(*dir_ / (name + ".zampst")); }

  // Static because the suite setup is static, and a pointer so that the folder is made in that
  // setup rather than at program start.
  static inline std::unique_ptr<ts::TempDir> dir_;
  static inline nlohmann::json manifest_;
};

// The checks are non-fatal, so one run lists each differing field; the label tells which file and
// which asset it belongs to.
void expect_asset(const AssetReference& a, const nlohmann::json& j, const std::string& what) {
  EXPECT_EQ(a.location, j["location"]) << what;
  EXPECT_EQ(hex_digest(a.sha256), j["sha256"]) << what;
  EXPECT_EQ(a.bytes, j["bytes"]) << what;
  EXPECT_EQ(a.sample_rate, j["sample_rate"]) << what;
  EXPECT_EQ(a.channels, j["channels"]) << what;
  EXPECT_EQ(a.frames, j["frames"]) << what;
  EXPECT_EQ(a.copy_rights, j["copy_rights"]) << what;
  // Pairs each JSON key with a pointer to its member, so a loop can compare the strings and name
  // the key that differs.
  const std::pair<const char*, std::string AssetReference::*> texts[] = {
      {"name", &AssetReference::name},           {"path", &AssetReference::path},
      {"source_path", &AssetReference::source_path}, {"format", &AssetReference::format},
      {"attribution", &AssetReference::attribution}, {"license", &AssetReference::license},
      {"permission", &AssetReference::permission}};
  for (const auto& [key, member] : texts) {
    EXPECT_EQ(a.*member, j[key].get<std::string>()) << what << " " << key;
  }
}

TEST_F(AmpStateReference, EveryVariantDecodesAsTheReferenceExpects) {
  // Guards against a short or empty manifest, with which the loop below would pass without testing
  // much.
  ASSERT_GT(manifest_.size(), 40u);
  // Its name differs from the default "Clean", so an output that was reset to defaults would be
  // noticed too.
  StateDocument sentinel;
  sentinel.state.name = "sentinel";
  for (const auto& entry : manifest_) {
    const std::string name = entry["name"];
    const Bytes data = file(name);
    // Stops at a size mismatch, since digest and decoding results for a wrong file would only
    // mislead.
    ASSERT_EQ(data.size(), entry["size"].get<std::size_t>()) << name;
    EXPECT_EQ(hex_digest(sha256(data)), entry["sha256"]) << name;  // against hashlib

    StateDocument doc = sentinel;
    // The manifest stores the numeric values of StateStatus, so renumbering that enum would break
    // this comparison.
    const auto status = static_cast<std::uint32_t>(decode_state(data, doc));
    EXPECT_EQ(status, entry["status"].get<std::uint32_t>()) << name;
    // Statuses above 1 are refusals: malformed, too_large, invalid and unsupported.
    if (status > 1) {
      EXPECT_EQ(doc, sentinel) << name << ": a refused decode must not touch the output";
      continue;
    }
    if (status == 1) {
      EXPECT_EQ(doc.future, data) << name;
      // The sentinel's name must be gone: a future result replaces the whole document and leaves
      // the state part at its defaults.
      EXPECT_EQ(doc.state, StateDocument{}.state) << name;
      Bytes again;
      ASSERT_EQ(encode_state(doc, again), StateStatus::future) << name;
      EXPECT_EQ(again, data) << name << ": future bytes must survive byte for byte";
      continue;
    }
    const auto& f = entry["fields"];
    const DeviceState& s = doc.state;
    EXPECT_TRUE(doc.future.empty());
    EXPECT_EQ(hex_of(s.instance), f["instance"]) << name;
    EXPECT_EQ(s.preset_id, f["preset_id"].get<std::string>()) << name;
    EXPECT_EQ(s.name, f["name"].get<std::string>()) << name;
    EXPECT_EQ(s.cabinet_provenance, f["cabinet_provenance"].get<std::string>()) << name;
    EXPECT_EQ(s.channel, f["channel"]) << name;
    EXPECT_EQ(s.quality, f["quality"]) << name;
    EXPECT_EQ(s.cabinet_origin, f["cabinet_origin"]) << name;
    EXPECT_EQ(s.calibration_origin, f["calibration_origin"]) << name;
    EXPECT_EQ(s.collected, f["collected"]) << name;
    // The manifest writes this flag as a number, so it is turned into a bool before comparing.
    EXPECT_EQ(s.cabinet_explicit, f["cabinet_explicit"].get<int>() == 1) << name;
    // Exact float comparison is intended, as decoding must restore the stored value and not one
    // close to it.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(s.values[i], f["values"][i].get<float>()) << name << " value " << i;
    expect_asset(s.model, f["model"], name + " model");
    expect_asset(s.ir, f["ir"], name + " ir");

    // Compares documents rather than bytes, because a file from an older schema decodes well but
    // is encoded again in another form.
    Bytes encoded;
    ASSERT_EQ(encode_state(doc, encoded), StateStatus::ok) << name;
    StateDocument round;
    ASSERT_EQ(decode_state(encoded, round), StateStatus::ok) << name;
    EXPECT_EQ(round, doc) << name;
  }
}

// Stricter than the round trip above: it would also catch an encoder and decoder that agree with
// each other but differ from the reference writer.
TEST_F(AmpStateReference, EncoderWritesTheReferenceBytes) {
  // Schema-2 documents with parameters in table order have exactly one encoding.
  for (const char* name : {"valid_full", "valid_default", "valid_long_text"}) {
    const Bytes data = file(name);
    StateDocument doc;
    ASSERT_EQ(decode_state(data, doc), StateStatus::ok) << name;
    Bytes encoded;
    ASSERT_EQ(encode_state(doc, encoded), StateStatus::ok) << name;
    EXPECT_EQ(encoded, data) << name;
  }
  // A schema-1 state comes back as schema 2: other bytes, other digest.
  const Bytes one = file("valid_schema1");
  StateDocument doc;
  ASSERT_EQ(decode_state(one, doc), StateStatus::ok);
  EXPECT_EQ(doc.state.values[16], 0.5f);  // reverb keeps its defaults
  Bytes encoded;
  ASSERT_EQ(encode_state(doc, encoded), StateStatus::ok);
  // Byte 8 carries the schema number, now 2, although the state was read from a schema 1 file.
  EXPECT_EQ(encoded[8], 2);
  EXPECT_NE(sha256(encoded), sha256(one));
}

TEST_F(AmpStateReference, DigestMatchesSha256sum) {
  // The tool prints one line per file, starting with 64 hex digits. The first digest is therefore
  // at position 0 and the second right after the line break.
  const std::string out = ts::command_output("sha256sum " + (*dir_ / "future_8mib.zampst").string() + " " +
                                  (*dir_ / "valid_full.zampst").string());
  EXPECT_EQ(out.substr(0, 64), hex_digest(sha256(file("future_8mib"))));
  EXPECT_EQ(out.substr(out.find('\n') + 1, 64), hex_digest(sha256(file("valid_full"))));
  EXPECT_EQ(hex_digest(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_digest(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An all-zero digest counts as empty, while the hash of no bytes is an ordinary value and does
  // not.
  EXPECT_TRUE(empty_digest(Digest{}));
  EXPECT_FALSE(empty_digest(from_hex(hex_digest(sha256({})))));
}

// The limit counts bytes, not characters, so the euro sign needs 3. In the malformed cases it is
// 9, more than any of them uses, so only the encoding can cause the refusal.
TEST(AmpState, Utf8Rules) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool valid;
  };
  // Overlong forms spell a character in more bytes than it needs: E0 80 AF would give 0x2F, a
  // plain slash. F4 90 80 80 would give 0x110000, the first value past the Unicode range. The NUL
  // case passes its length because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"", 0, true},
      {"plain", 5, true},
      {"plain", 4, false},
      {"\xC3\xA9", 2, true},                 // é
      {"\xE2\x82\xAC", 3, true},             // €
      {"\xF0\x9F\x8E\xB8", 4, true},         // U+1F3B8
      {"\xF4\x8F\xBF\xBF", 4, true},         // U+10FFFF
      {std::string("a\0b", 3), 9, false},    // NUL
      {"\x80", 9, false},                    // lone continuation
      {"\xC1\xBF", 9, false},                // overlong lead
      {"\xE0\x80\xAF", 9, false},            // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", 9, false},        // overlong 4-byte
      {"\xED\xA0\x80", 9, false},            // U+D800
      {"\xED\xBF\xBF", 9, false},            // U+DFFF
      {"\xF4\x90\x80\x80", 9, false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", 9, false},        // lead F5
      {"\xFF", 9, false},
      {"\xE2\x82", 9, false},                // cut off
      {"\xC3\x28", 9, false},                // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text, c.limit), c.valid) << hex_of(bytes_of(c.text));
}

// Valid both as a model and as an IR, so each case in the next test can change one thing and blame
// the outcome on it.
AssetReference model_reference() {
  AssetReference a;
  a.location = 2;
  a.sha256 = sha256(bytes_of("model"));
  a.bytes = 1000;
  a.sample_rate = 48000;
  a.channels = 1;
  a.path = "assets/a.nam";
  a.format = "NAM";
  return a;
}

TEST(AmpState, ReferenceRules) {
  // A reference with location 0 is valid only while empty; a name alone is enough to spoil it.
  EXPECT_TRUE(valid_reference(AssetReference{}, true));
  AssetReference named_none;
  named_none.name = "x";
  EXPECT_FALSE(valid_reference(named_none, true));

  // The change is a plain function pointer, which lambdas without captures convert to.
  struct Case {
    const char* what;
    void (*change)(AssetReference&);
    bool model_valid;
    bool ir_valid;
  };
  // Size limits are inclusive and depend on the role: 8388608 bytes pass as a model, one more
  // fails, and 4194305 already exceed the IR limit. Component rules such as no ".." apply to
  // relative paths, so the absolute case may contain one while the factory case may not start with
  // a slash.
  const Case cases[] = {
      {"as built", [](AssetReference&) {}, true, true},
      {"8 MiB", [](AssetReference& a) { a.bytes = 8u << 20; }, true, false},
      {"8 MiB + 1", [](AssetReference& a) { a.bytes = (8u << 20) + 1; }, false, false},
      {"4 MiB + 1", [](AssetReference& a) { a.bytes = (4u << 20) + 1; }, true, false},
      {"0 bytes", [](AssetReference& a) { a.bytes = 0; }, false, false},
      {"zero digest", [](AssetReference& a) { a.sha256 = {}; }, false, false},
      {"location 4", [](AssetReference& a) { a.location = 4; }, false, false},
      {"rate 768001", [](AssetReference& a) { a.sample_rate = 768001; }, false, false},
      {"65 channels", [](AssetReference& a) { a.channels = 65; }, false, false},
      {"copy rights 4", [](AssetReference& a) { a.copy_rights = 4; }, false, false},
      {"empty format", [](AssetReference& a) { a.format.clear(); }, false, false},
      {"empty path", [](AssetReference& a) { a.path.clear(); }, false, false},
      {"dotdot", [](AssetReference& a) { a.path = "assets/../x"; }, false, false},
      {"dot", [](AssetReference& a) { a.path = "./x"; }, false, false},
      {"leading slash", [](AssetReference& a) { a.path = "/x"; }, false, false},
      {"doubled slash", [](AssetReference& a) { a.path = "a//x"; }, false, false},
      {"backslash", [](AssetReference& a) { a.path = "a\\x"; }, false, false},
      {"colon", [](AssetReference& a) { a.path = "c:x"; }, false, false},
      {"absolute location", [](AssetReference& a) { a.location = 3; a.path = "/abs/../x.nam"; }, true, true},
      {"factory location", [](AssetReference& a) { a.location = 1; a.path = "/x"; }, false, false},
      {"long name", [](AssetReference& a) { a.name.assign(513, 'n'); }, false, false},
      {"long format", [](AssetReference& a) { a.format.assign(65, 'f'); }, false, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a new reference, so changes do not add up.
    AssetReference a = model_reference();
    c.change(a);
    EXPECT_EQ(valid_reference(a, true), c.model_valid) << c.what;
    EXPECT_EQ(valid_reference(a, false), c.ir_valid) << c.what;
  }
}

TEST(AmpState, DefaultsAndNewInstance) {
  const StateDocument doc;
  EXPECT_EQ(doc.state.preset_id, "factory.clean");
  EXPECT_EQ(doc.state.name, "Clean");
  EXPECT_EQ(doc.state.channel, 2u);
  EXPECT_EQ(doc.state.values, default_parameters());
  // The default instance ID is all zero, so a fresh document cannot be saved until new_instance
  // has supplied one.
  EXPECT_FALSE(valid_state(doc.state));  // no instance yet

  InstanceId id{};
  // Only the last byte is set, so a zero check that stops early would wrongly refuse this ID.
  id[15] = 9;
  // A mono source selects the left channel, 0, and a stereo source the mix, 2.
  EXPECT_EQ(new_instance(id, 1).channel, 0u);
  const DeviceState stereo = new_instance(id, 2);
  EXPECT_EQ(stereo.channel, 2u);
  EXPECT_EQ(stereo.instance, id);
  EXPECT_TRUE(valid_state(stereo));
  // Each pair has one fault: a zero ID with a good channel count, or a good ID with 0 or 3
  // channels.
  for (auto [bad_id, channels] : {std::pair{InstanceId{}, 2u}, std::pair{id, 0u}, std::pair{id, 3u}}) {
    try {
      new_instance(bad_id, channels);
      // Reached only when nothing was thrown, which would otherwise go unnoticed.
      ADD_FAILURE() << "accepted " << channels;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "new instance needs a nonzero ID and mono/stereo source");
    }
  }
}

TEST(AmpState, EncoderRefusals) {
  InstanceId id{};
  id[0] = 1;
  StateDocument doc;
  // A marker value: each refusal below must leave this vector as it is.
  Bytes out = {42};
  EXPECT_EQ(encode_state(doc, out), StateStatus::invalid);  // all-zero instance
  EXPECT_EQ(out, Bytes{42});

  doc.state = new_instance(id, 2);
  doc.state.model = model_reference();
  Bytes current;
  ASSERT_EQ(encode_state(doc, current), StateStatus::ok);
  // The file is a 16-byte header, the payload and a 32-byte digest, which makes the 48. Bytes 12
  // onward hold the payload length, lowest byte first: 0x2C, 0x01, 0x00 would mean 300 and a file
  // of 348 bytes. Three bytes suffice because a current state is at most 1 MiB.
  EXPECT_EQ(current.size(), 48 + (current[12] | current[13] << 8 | current[14] << 16));

  StateDocument holder;
  // Future bytes are checked before they are passed through, so this field cannot be used to write
  // a current state.
  holder.future = current;  // a current state posing as future bytes
  EXPECT_EQ(encode_state(holder, out), StateStatus::invalid);
  // Three bytes cannot even hold the header, so the answer is malformed rather than invalid.
  holder.future = {1, 2, 3};
  EXPECT_EQ(encode_state(holder, out), StateStatus::malformed);
  EXPECT_EQ(out, Bytes{42});
}

}  // namespace
}  // namespace zendri::amp
