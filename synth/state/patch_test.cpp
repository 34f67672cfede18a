/*
 * Exercises the patch and device validators, mostly by starting from a valid record, breaking one
 * rule and comparing the status number. The helpers build those records: make_device wraps the
 * initial sound, while make_link, add_route and put_chunk add parts without checking them, so that
 * invalid input can be made. Statuses are written as plain numbers, so the tests also pin the
 * numeric values. Several cases put a second error behind the first to show which check comes
 * first or what is skipped.
 */
#include "synth/state/patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace zendri_synth;
using namespace zendri_synth::state;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends without looking for duplicates or a full table; the caller keeps route_count below 16.
void add_route(Patch& p, uint32_t source, uint32_t target, double amount = 0.3, bool enabled = true) {
  p.routes[p.route_count++] = {source, target, amount, enabled};
}

// `length` goes into the header, while `declared_size`, if not 0, sets how many payload bytes the
// area really grows by. Letting the two differ makes a chunk that claims more than is there. The
// payload itself is not written and keeps its zeros.
void put_chunk(Extensions& e, uint16_t id, uint16_t version, uint32_t length, uint32_t declared_size = 0) {
  uint8_t* p = e.bytes + e.size;
  const uint8_t header[8] = {uint8_t(id), uint8_t(id >> 8), uint8_t(version), uint8_t(version >> 8),
                             uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
  std::memcpy(p, header, 8);
  e.size += 8 + (declared_size ? declared_size : length);
}

// The remaining fields keep their defaults: protocol 1, kind 0, mode 0, range 0 to 1, pickup on
// and no override. An ordinary controller such as 20 is therefore valid at once.
LearnLink make_link(uint32_t controller, uint32_t parameter) {
  LearnLink link;
  set_text(link.source_id, kIdWidth, "alsa:20");
  set_text(link.port_id, kIdWidth, "port_0");
  link.controller = controller;
  link.parameter_id = parameter;
  return link;
}

// Has no links and the default expression settings, so a test that changes one field knows where a
// failure comes from.
DeviceState make_device() {
  DeviceState d;
  set_text(d.identity, kIdentityWidth, "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  d.patch = init_patch();
  return d;
}

}  // namespace

TEST(PatchModel, InitialPatch) {
  Patch p = init_patch();
  EXPECT_EQ(validate_patch(p), 0);
  EXPECT_EQ(field_text(p.id, kIdWidth), "studio.zendri.synth.init");
  EXPECT_EQ(field_text(p.bank, kIdWidth), "studio.zendri.synth.bank.v1");
  EXPECT_EQ(field_text(p.macro_labels[3], kLabelWidth), "Release");
  ASSERT_EQ(p.route_count, 5u);
  EXPECT_EQ(p.routes[1], (Route{kMacro2, 1542, 1.0, true}));
  EXPECT_EQ(p.routes[4], (Route{kLfo1, 1026, 0.15, true}));
  for (unsigned row = 0; row < kParameterCount; ++row) EXPECT_EQ(p.values[row], parameters[row].default_value);
  EXPECT_EQ(p.pattern.steps[15], (Step{1, 0, 100, 0, 0.5}));
  // Parameter 2560 takes 1.0 but not 0.5, which serves as the bad value further down.
  EXPECT_EQ(set_parameter(p, 2560, 1.0), 0);
  EXPECT_EQ(validate_patch(p), 0);
  double v = 0;
  EXPECT_EQ(parameter_value(p, 2560, v), 0);
  EXPECT_EQ(v, 1.0);
  // The snapshot is compared as a whole record at the end, proving that both refused calls left
  // every field alone.
  const Patch before = p;
  EXPECT_EQ(set_parameter(p, 2560, 0.5), 2);
  EXPECT_EQ(set_parameter(p, 3, 0.0), 2);
  EXPECT_EQ(parameter_value(p, 2565, v), 2);
  EXPECT_EQ(p, before);
}

TEST(PatchModel, RouteRules) {
  // Columns are source, target, amount and the expected status. The unmodulatable target, the
  // unknown target, source 16 and the bad amounts each reach a different check, but all report 2.
  struct Case { uint32_t source, target; double amount; int status; } cases[] = {
      {kMacro1, 1, 0.3, 2},          // output.level is not modulatable
      {kLfo1, 1280, 0.3, 2},         // LFO to an envelope time
      {kVolumeEnvelope, 1299, 0.3, 2},
      {kMacro2, 1280, 0.3, 0},
      {kVelocity, 1542, 0.3, 2},     // LFO depth only from macros
      {kMacro4, 1558, 0.3, 0},
      {16, 1026, 0.3, 2},
      {kRoundRobin, 1026, 1.0, 0},
      {kRoundRobin, 1026, -1.0000001, 2},
      {kRoundRobin, 1026, kNaN, 2},
      {kMacro1, 9999, 0.3, 2},
  };
  for (const Case& c : cases) {
    Patch p = init_patch();
    // Drops the five base routes, so the status comes from the added route alone and not from a
    // clash with a default one.
    p.route_count = 0;
    add_route(p, c.source, c.target, c.amount);
    EXPECT_EQ(validate_patch(p), c.status) << c.source << "->" << c.target;
  }
  Patch dup = init_patch();
  add_route(dup, kLfo1, 1026, 0.2, false);  // same as a base route, though disabled
  EXPECT_EQ(validate_patch(dup), 2);
  Patch many = init_patch();
  // One more than the 16 slots. Route 0 would give status 2 if it were examined, so the 4 shows
  // that the count is tested first.
  many.route_count = 17;
  many.routes[0].target = 1;  // never looked at
  EXPECT_EQ(validate_patch(many), 4);
}

TEST(PatchModel, StepsAreCheckedWhateverThePatternLength) {
  // Fields are kind, semitones, velocity, reserved and gate. Each entry breaks a single limit by
  // the smallest step used here, such as 25 semitones against 24 or gate 0.96 against 0.95.
  const Step bad[] = {{1, 0, 100, 0, 0.96}, {1, 0, 0, 0, 0.5}, {1, 25, 100, 0, 0.5}, {3, 0, 100, 0, 0.5},
                      {1, -25, 100, 0, 0.5}, {1, 0, 128, 0, 0.5}, {1, 0, 100, 0, 0.04}};
  for (const Step& s : bad) {
    Patch p = init_patch();
    ASSERT_EQ(set_parameter(p, 2050, 1.0), 0);
    // The last slot is used because all 16 steps are validated, whatever the parameters say.
    p.pattern.steps[15] = s;
    EXPECT_EQ(validate_patch(p), 2);
  }
}

TEST(PatchModel, TextRules) {
  Patch p = init_patch();
  // 96 bytes are the most that a 97-byte field can hold; index 96 is the only NUL left, and the
  // next step overwrites it.
  set_text(p.name, kNameWidth, std::string(96, 'n'));
  EXPECT_EQ(validate_patch(p), 0);
  p.name[96] = 'x';  // no NUL in the field
  EXPECT_EQ(validate_patch(p), 6);
  set_text(p.name, kNameWidth, "Init");
  // "Init" ends at index 4, so byte 50 lies in the part that must be zero. A plain C string read
  // would never notice it.
  p.name[50] = 1;  // garbage behind the NUL
  EXPECT_EQ(validate_patch(p), 6);

  // The first literal is split because a hex escape takes all hex digits that follow, and the 'e'
  // would become part of it.
  struct Case { const char* bytes; bool valid; } cases[] = {
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xB9", true},
      {"\xC2\xA0", true},            // first allowed code point above the C1 range
      {"a\xC2\x85", false},          // U+0085
      {"\x7F", false},
      {"tab\there", false},
      {"\xC0\x80", false},           // overlong NUL
      {"\xE0\x80\xAF", false},       // overlong
      {"\xF0\x8F\xBF\xBF", false},   // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},
      {"\xE2\x82", false},           // incomplete
      {"\xBF", false},               // stray continuation
      {"\xF5\x80\x80\x80", false},
      {"", false},
  };
  for (const Case& c : cases) {
    char field[kNameWidth] = {};
    // Copies raw bytes into a zeroed field, so only the text rule under test can fail, not the
    // termination rule.
    std::memcpy(field, c.bytes, std::strlen(c.bytes));
    EXPECT_EQ(text_valid(field, kNameWidth), c.valid) << c.bytes;
  }
  // The last id is valid UTF-8 and would pass as a name, but identifiers allow ASCII characters
  // only.
  for (const char* id : {"has blank", "a/b", "", "\xC3\xBC"}) {
    Patch q = init_patch();
    set_text(q.id, kIdWidth, id);
    EXPECT_EQ(validate_patch(q), 6) << id;
  }
  Patch q = init_patch();
  set_text(q.id, kIdWidth, std::string(64, 'a'));
  EXPECT_EQ(validate_patch(q), 0);
  set_text(q.macro_labels[2], kLabelWidth, std::string(32, 'm'));
  EXPECT_EQ(validate_patch(q), 0);
  // Clears just the first byte, which leaves 31 letters behind the new NUL.
  q.macro_labels[2][0] = '\0';
  EXPECT_EQ(validate_patch(q), 6);
}

TEST(PatchModel, Banks) {
  const std::string d = "studio.zendri.synth.bank.";
  // Status 8 means a well-formed id that is not listed; the trailing blank gives 6 because the
  // identifier check runs before the bank lookup.
  struct Case { std::string bank; bool driven, musical; int status; } cases[] = {
      {d + "v1", false, false, 0},        {d + "v2", false, true, 0},        {d + "v3", false, true, 0},
      {d + "kick.v1", true, false, 0},    {d + "kick.v2", true, true, 0},    {d + "kick.v3", true, true, 0},
      {d + "driven.v1", true, false, 0},  {d + "driven.v3", true, true, 0},  {d + "v4", false, false, 8},
      {d + "kick.v0", false, false, 8},   {d + "other.v2", false, false, 8}, {"studio.zendri.synth.v2", false, false, 8},
      {d + "v1 ", false, false, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driven_bank(c.bank), c.driven) << c.bank;
    EXPECT_EQ(musical_bank(c.bank), c.musical) << c.bank;
    Patch p = init_patch();
    set_text(p.bank, kIdWidth, c.bank);
    EXPECT_EQ(validate_patch(p), c.status) << c.bank;
  }
  Patch p = init_patch();
  p.origin = 3;
  EXPECT_EQ(validate_patch(p), 6);
  // Origin is made valid again so that the zero revision is the only error left.
  p.origin = 2;
  p.revision = 0;
  EXPECT_EQ(validate_patch(p), 6);
}

TEST(PatchModel, Extensions) {
  Extensions e;
  EXPECT_EQ(extensions_valid(e), 0);
  // The two chunks take 12 and 8 bytes, 20 in all. Each variant below copies this valid area and
  // appends one faulty piece.
  put_chunk(e, 0x8001, 1, 4);
  put_chunk(e, 0x8002, 1, 0);
  EXPECT_EQ(extensions_valid(e), 0);
  Extensions dup = e;
  put_chunk(dup, 0x8001, 1, 0);
  EXPECT_EQ(extensions_valid(dup), 6);
  Extensions v2 = e;
  put_chunk(v2, 0x8003, 2, 0);
  EXPECT_EQ(extensions_valid(v2), 7);
  Extensions low = e;
  put_chunk(low, 0x0003, 1, 0);
  EXPECT_EQ(extensions_valid(low), 7);
  Extensions overrun = e;
  // Its header claims 10 bytes, but only 4 follow it in the area.
  put_chunk(overrun, 0x8003, 1, 10, 4);
  EXPECT_EQ(extensions_valid(overrun), 7);
  Extensions torn = e;
  // Five stray bytes are too few for an 8-byte header, so trailing data is not silently ignored.
  torn.size += 5;
  EXPECT_EQ(extensions_valid(torn), 6);
  Extensions big;
  // One byte over the capacity; the size is refused before any chunk is read.
  big.size = 4097;
  EXPECT_EQ(extensions_valid(big), 4);
  Extensions full;
  // 32 empty chunks use only 256 bytes, so the next one fails on the chunk count and not on space.
  for (uint16_t i = 0; i < 32; ++i) put_chunk(full, uint16_t(0x8000 + i), 1, 0);
  EXPECT_EQ(extensions_valid(full), 0);
  put_chunk(full, 0x9000, 1, 0);
  EXPECT_EQ(extensions_valid(full), 6);
  Patch p = init_patch();
  p.extensions = dup;
  EXPECT_EQ(validate_patch(p), 6);
}

TEST(DeviceModel, IdentityAndExpression) {
  EXPECT_EQ(validate_device(make_device()), 0);
  // In order: uppercase digits, all zeros, one character short, an underscore in place of the
  // first dash, a non-hex last character and an empty text.
  for (const char* identity : {"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B", "00000000-0000-0000-0000-000000000000",
                               "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5", "0f8e2c4a_1b3d-4e5f-8a9b-0c1d2e3f4a5b",
                               "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5g", ""}) {
    DeviceState d = make_device();
    set_text(d.identity, kIdentityWidth, identity);
    EXPECT_EQ(validate_device(d), 6) << identity;
  }
  // The row with mode 0, 7 and 8 shows that the shared limit of 14 members holds outside MPE too,
  // while the demand for at least one member applies to mode 2 only.
  struct Case { uint32_t mode, lower, upper; int status; } cases[] = {
      {2, 0, 0, 9}, {0, 7, 8, 9}, {2, 15, 0, 0}, {2, 0, 15, 0}, {2, 7, 7, 0}, {3, 15, 0, 9}, {0, 16, 0, 9}};
  for (const Case& c : cases) {
    DeviceState d = make_device();
    d.expression.mode = c.mode;
    d.expression.lower_members = c.lower;
    d.expression.upper_members = c.upper;
    EXPECT_EQ(validate_device(d), c.status) << c.mode << " " << c.lower << " " << c.upper;
  }
  for (double range : {kNaN, -1.0, 96.5, std::numeric_limits<double>::infinity()}) {
    DeviceState d = make_device();
    d.expression.bend_ranges[3] = range;
    EXPECT_EQ(validate_device(d), 9);
  }
  DeviceState d = make_device();
  // Negative zero equals 0.0 and so meets the lower bound; 96.0 is the inclusive upper bound.
  d.expression.bend_ranges[0] = -0.0;
  d.expression.bend_ranges[1] = 96.0;
  EXPECT_EQ(validate_device(d), 0);
  set_text(d.patch.bank, kIdWidth, "studio.zendri.synth.bank.v9");
  EXPECT_EQ(validate_device(d), 8);  // the patch's own status passes through
}

TEST(DeviceModel, LearnLinks) {
  // Each call edits a fresh valid link, so no change carries over to the next expectation.
  auto check = [](auto edit) {
    LearnLink link = make_link(20, 1026);
    edit(link);
    return validate_link(link);
  };
  EXPECT_EQ(check([](LearnLink&) {}), 0);
  EXPECT_EQ(check([](LearnLink& l) { l.controller = 64; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller = 120; l.override_performance = true; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller = 1; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller = 74; l.override_performance = true; }), 0);
  EXPECT_EQ(check([](LearnLink& l) { l.mode = 1; }), 9);  // pickup still set
  EXPECT_EQ(check([](LearnLink& l) { l.mode = 1; l.pickup = false; }), 0);
  EXPECT_EQ(check([](LearnLink& l) { l.mode = 2; l.pickup = false; l.protocol = 2; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.mode = 4; l.pickup = false; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller_kind = 1; l.controller = 0; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller_kind = 1; l.controller = 0; l.override_performance = true; }), 0);
  // The override is set here, so the refusal comes from the nonzero controller, which kinds 1 and
  // 2 do not allow.
  EXPECT_EQ(check([](LearnLink& l) { l.controller_kind = 2; l.controller = 5; l.override_performance = true; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller_kind = 3; l.controller = 0; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.controller = 128; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.parameter_id = 3; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.protocol = 0; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.group = 16; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.channel = 16; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.minimum = -0.0; l.maximum = 0.5; }), 0);
  // An empty range is refused: the maximum has to be strictly above the minimum.
  EXPECT_EQ(check([](LearnLink& l) { l.minimum = 0.5; l.maximum = 0.5; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.minimum = kNaN; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { l.maximum = 1.5; }), 9);
  EXPECT_EQ(check([](LearnLink& l) { set_text(l.port_id, kIdWidth, ""); }), 9);
  EXPECT_EQ(check([](LearnLink& l) { set_text(l.source_id, kIdWidth, "a b"); }), 9);

  DeviceState d = make_device();
  d.links[0] = make_link(20, 1026);
  d.links[1] = make_link(21, 1026);  // same parameter
  d.link_count = 2;
  EXPECT_EQ(validate_device(d), 9);
  d.links[1] = make_link(20, 1027);  // same controller address
  EXPECT_EQ(validate_device(d), 9);
  // The channel belongs to the address, so the same controller number on another channel is a
  // separate link.
  d.links[1].channel = 1;
  EXPECT_EQ(validate_device(d), 0);
  d.links[2] = make_link(30, 3);  // outside link_count: not looked at
  EXPECT_EQ(validate_device(d), 0);
  d.link_count = 65;
  EXPECT_EQ(validate_device(d), 4);
}

TEST(PatchModel, Utf8SafeCut) {
  // Seven bytes: 61 62 C3 BC E2 82 AC. Limit 6 lands on AC, steps back over 82 and stops at E2,
  // index 4. Limit 4 already sits on that lead byte and needs no step.
  const std::string text = "ab\xC3\xBC\xE2\x82\xAC";  // a b ü €
  EXPECT_EQ(utf8_prefix(text, 10), text.size());
  EXPECT_EQ(utf8_prefix(text, 4), 4u);
  EXPECT_EQ(utf8_prefix(text, 3), 2u);
  EXPECT_EQ(utf8_prefix(text, 6), 4u);
  EXPECT_EQ(utf8_prefix(text, 0), 0u);
}
