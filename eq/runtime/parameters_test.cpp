/*
 * Checks the parameter functions against literal ids, indexes and status numbers, so a changed
 * layout or rule shows up as a failed case. Several tests start from a valid base (the default
 * Sound, a config builder or the event() helper), change one thing and compare the result. The
 * status numbers mean 0 applied, 2 invalid, 3 unsupported and 4 capacity. The tests share only
 * kNaN and event(), keep no state between them and can run in any order.
 */
#include "eq/runtime/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zendri::eq {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EqParameters, IdsAndIndexesRoundTripOverTheWholeRange) {
    for (uint64_t i = 0; i < kParameterCount; ++i) EXPECT_EQ(index_of(id_at(i)), i);
    // The literals sit on the edges: 0x10010 is the last field of the first band (2 + 16 = 18),
    // 0x10011 the first unused id after it, 0x11710 the very last parameter and 0x11800 the id
    // where a 25th band would start. 410 is kParameterCount, the answer for an unknown id.
    const struct {
        uint32_t id, index;
    } cases[] = {{1, 0},           {2, 1},       {0, 410},         {3, 410},       {0xFFFF, 410},
                 {0x10000, 2},     {0x10010, 18}, {0x10011, 410},  {0x100FF, 410}, {0x10100, 19},
                 {0x11710, 409},   {0x11800, 410}, {0xFFFFFFFF, 410}};
    for (const auto& c : cases) EXPECT_EQ(index_of(c.id), c.index) << std::hex << c.id;
    EXPECT_EQ(id_at(409), 0x11710u);
    EXPECT_EQ(id_at(410), 0u);
    EXPECT_EQ(id_at(UINT64_MAX), 0u);
}

TEST(EqParameters, KeysAndDescriptors) {
    EXPECT_EQ(key_for(0x10000), "band.01.enabled");
    EXPECT_EQ(key_for(0x10808), "band.09.threshold_dbfs");
    EXPECT_EQ(key_for(0x10902), "band.10.frequency_hz");
    EXPECT_EQ(key_for(0x11710), "band.24.detector_q");
    EXPECT_EQ(key_for(1), "output_db");
    EXPECT_EQ(key_for(2), "bypass");
    EXPECT_EQ(key_for(0x10011), "");

    const auto out = descriptor(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->label, "Output");
    EXPECT_EQ(out->unit, "dB");
    EXPECT_EQ(out->minimum, -24);
    EXPECT_EQ(out->maximum, 24);
    // The last band shows that descriptor() puts the full id on its copy, since the shared row
    // holds only the field number 4.
    const auto q = descriptor(band_id(23, kQ));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, band_id(23, kQ));
    EXPECT_EQ(q->default_value, std::sqrt(0.5));  // the double nearest to 1/sqrt(2)
    EXPECT_EQ(q->scale, 1u);
    EXPECT_EQ(q->flags, 1);
    EXPECT_EQ(descriptor(band_id(0, kSlope))->unit, "dB/oct");
    EXPECT_FALSE(descriptor(0x11800));
}

TEST(EqParameters, NormalizeAndDenormalize) {
    const uint32_t freq = band_id(0, kFrequency), slope = band_id(0, kSlope), type = band_id(0, kType);
    // 1000 Hz is 100 times the minimum of 10, and the whole range spans a factor of 2000.
    EXPECT_DOUBLE_EQ(*normalize(freq, 1000), std::log(100.0) / std::log(2000.0));
    EXPECT_NEAR(*denormalize(freq, *normalize(freq, 1000)), 1000, 1e-9);
    EXPECT_EQ(*normalize(freq, 10), 0.0);
    EXPECT_EQ(*normalize(freq, 20000), 1.0);
    EXPECT_EQ(*normalize(1, 0), 0.5);
    // Slope runs from 0 to 4, so 0.5 maps to 2 exactly and 0.625 to 2.5, which has to be rounded.
    EXPECT_EQ(*denormalize(slope, 0.5), 2);
    EXPECT_EQ(*denormalize(slope, 0.625), 3);  // 2.5 rounds up
    EXPECT_EQ(*denormalize(freq, -0.0), 10);
    EXPECT_EQ(*denormalize(freq, 1.0), 20000);
    // Values just outside 0 to 1 are refused, not clamped.
    EXPECT_FALSE(denormalize(slope, 1.0000001));
    EXPECT_FALSE(denormalize(slope, -0.001));
    EXPECT_FALSE(denormalize(slope, kNaN));
    EXPECT_FALSE(denormalize(0x10011, 0.5));
    EXPECT_FALSE(normalize(type, 2.5));
    EXPECT_FALSE(normalize(freq, kNaN));
    EXPECT_FALSE(normalize(freq, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(normalize(freq, 9.99));
    EXPECT_FALSE(normalize(0, 0));
}

TEST(EqParameters, DefaultsMatchTheDescriptors) {
    const Sound s = Sound::defaults();
    for (uint64_t i = 0; i < kParameterCount; ++i) EXPECT_EQ(s.values[i], descriptor(id_at(i))->default_value) << i;
    EXPECT_EQ(validate_sound(s), 0u);
    EXPECT_EQ(dsp::validate_static_sound(s), 0u);
}

TEST(EqParameters, SoundValidationByBandType) {
    struct Case {
        FilterType type;
        uint32_t field;
        double value;
        uint32_t status;
    };
    // Each row sets the type, then one field, so a nonzero status comes from that pair. The Q rows
    // sit on both sides of the shelf limit of 2, the slope rows show that only pass types may
    // leave 1, and the dynamics rows cover types that refuse it and types that take it.
    const Case cases[] = {
        {FilterType::LowShelf, kQ, 2, 0},           {FilterType::LowShelf, kQ, 2.01, 2},
        {FilterType::HighShelf, kQ, 2.01, 2},       {FilterType::Bell, kQ, 30, 0},
        {FilterType::HighPass, kSlope, 4, 0},       {FilterType::LowPass, kSlope, 0, 0},
        {FilterType::Bell, kSlope, 0, 2},           {FilterType::Tilt, kSlope, 2, 2},
        {FilterType::Notch, kDynamicEnabled, 1, 2}, {FilterType::BandPass, kDynamicEnabled, 1, 2},
        {FilterType::Tilt, kDynamicEnabled, 1, 2},  {FilterType::HighPass, kDynamicEnabled, 1, 2},
        {FilterType::Bell, kDynamicEnabled, 1, 0},  {FilterType::HighShelf, kDynamicEnabled, 1, 0},
        {FilterType::Bell, kFrequency, 20000.5, 2}, {FilterType::Bell, kPlacement, 1.5, 2},
        {FilterType::Bell, kGain, kNaN, 2},
    };
    for (const Case& c : cases) {
        Sound s = Sound::defaults();  // band stays disabled: the rules hold anyway
        // The default slope of 1, Q of about 0.707 and dynamics off suit every type, so setting
        // the type alone keeps the band valid.
        s.band(5, kType) = static_cast<double>(c.type);
        s.band(5, c.field) = c.value;
        EXPECT_EQ(validate_sound(s), c.status) << int(c.type) << " field " << c.field;
    }
    Sound dynamic = Sound::defaults();
    dynamic.band(3, kDynamicEnabled) = 1;
    EXPECT_EQ(validate_sound(dynamic), 0u);
    EXPECT_EQ(dsp::validate_static_sound(dynamic), 3u);
    Sound loud = Sound::defaults();
    loud.output_db() = 24.5;
    EXPECT_EQ(validate_sound(loud), 2u);
    Sound bypass = Sound::defaults();
    bypass.bypass() = 0.5;
    EXPECT_EQ(validate_sound(bypass), 2u);
}

TEST(EqParameters, PatchesCommitOnlyWhenTheWholeSoundValidates) {
    Sound s = Sound::defaults();
    const Sound before = s;
    const Value twice[] = {{band_id(0, kGain), 3}, {band_id(0, kGain), 4}};
    EXPECT_EQ(apply_patch(s, twice), 2u);
    EXPECT_EQ(s, before);
    // The first entry is good, so an unchanged s shows that nothing is stored before the whole
    // patch passes.
    const Value unknown[] = {{band_id(0, kGain), 3}, {0x10011, 1}};
    EXPECT_EQ(apply_patch(s, unknown), 2u);
    EXPECT_EQ(s, before);
    // Slope 3 is in range, but a band of the default type, bell, must keep slope 1.
    const Value bad_slope[] = {{band_id(1, kSlope), 3}};
    EXPECT_EQ(apply_patch(s, bad_slope), 2u);
    EXPECT_EQ(s, before);
    // One more than the limit of 512. These entries would give 2 if they were read, so 4 shows
    // that the size is tested first.
    std::vector<Value> many(513, Value{0x10011, kNaN});  // refused before any is read
    EXPECT_EQ(apply_patch(s, many), 4u);
    // Type 3 is high pass, which allows slope 4; the two values are judged together once both are
    // stored.
    const Value good[] = {{band_id(2, kType), 3}, {band_id(2, kSlope), 4}, {1, -3}};
    EXPECT_EQ(apply_patch(s, good), 0u);
    EXPECT_EQ(s.band(2, kSlope), 4);
    EXPECT_EQ(s.output_db(), -3);
    EXPECT_EQ(apply_patch(s, {}), 0u);
}

TEST(EqParameters, ConfigValidation) {
    // Each case edits a fresh config, so cases cannot affect each other. The size of 40 must equal
    // sizeof(ZEQ_Config).
    auto config = [] {
        ZEQ_Config c{};
        c.size = 40;
        c.version = 1;
        c.sample_rate = 48000;
        c.max_frames = 512;
        c.input_channels = c.output_channels = 2;
        c.sample_bits = 32;
        return c;
    };
    EXPECT_EQ(validate_config(config()), 0u);
    struct Case {
        void (*edit)(ZEQ_Config&);
        uint32_t status;
    };
    // Malformed records and bad block sizes answer 2, while a format that is not supported answers
    // 3. The last two rows are accepted edges: the largest block at the highest rate, and mono
    // with a stereo sidechain.
    const Case cases[] = {
        {[](ZEQ_Config& c) { c.size = 48; }, 2},
        {[](ZEQ_Config& c) { c.version = 2; }, 2},
        {[](ZEQ_Config& c) { c.reserved = 1; }, 2},
        {[](ZEQ_Config& c) { c.sample_rate = 22050; }, 3},
        {[](ZEQ_Config& c) { c.sample_rate = 48000.5; }, 3},
        {[](ZEQ_Config& c) { c.sample_rate = kNaN; }, 3},
        {[](ZEQ_Config& c) { c.output_channels = 1; }, 3},
        {[](ZEQ_Config& c) { c.input_channels = c.output_channels = 3; }, 3},
        {[](ZEQ_Config& c) { c.sidechain_channels = 3; }, 3},
        {[](ZEQ_Config& c) { c.sample_bits = 16; }, 3},
        {[](ZEQ_Config& c) { c.max_frames = 0; }, 2},
        {[](ZEQ_Config& c) { c.max_frames = 65537; }, 2},
        {[](ZEQ_Config& c) { c.max_frames = 65536, c.sample_rate = 192000, c.sample_bits = 64; }, 0},
        {[](ZEQ_Config& c) { c.input_channels = c.output_channels = 1, c.sidechain_channels = 2; }, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZEQ_Config c = config();
        cases[i].edit(c);
        EXPECT_EQ(validate_config(c), cases[i].status) << "case " << i;
    }
}

// Builds a valid immediate event. By default it targets id 1, the output in dB, whose range of -24
// to 24 decides the value cases below. Size 64 must equal sizeof(ZEQ_Event).
ZEQ_Event event(uint32_t frame, uint64_t sequence, uint32_t id = 1, double value = 0) {
    ZEQ_Event e{};
    e.size = 64;
    e.frame = frame;
    e.id = id;
    e.sequence = sequence;
    e.value = value;
    return e;
}

TEST(EqParameters, EventSyntax) {
    EXPECT_EQ(validate_event_syntax({}, 0), 0u);
    EXPECT_EQ(validate_event_syntax({}, 65537), 2u);
    const ZEQ_Event single[] = {event(0, 1)};
    EXPECT_EQ(validate_event_syntax(single, 0), 0u);
    // Frame 1 needs a block of at least 2 frames: n = 0 and n = 1 refuse it, n = 2 takes it.
    const ZEQ_Event late[] = {event(1, 1)};
    EXPECT_EQ(validate_event_syntax(late, 0), 2u);
    EXPECT_EQ(validate_event_syntax(late, 2), 0u);
    EXPECT_EQ(validate_event_syntax(late, 1), 2u);
    // Equal frames are fine as long as sequences rise; going back from 5 to 3 is not. The
    // shortened span below drops that last event.
    const ZEQ_Event backwards[] = {event(5, 1), event(5, 2), event(3, 3)};
    EXPECT_EQ(validate_event_syntax(backwards, 16), 2u);
    EXPECT_EQ(validate_event_syntax(std::span(backwards, 2), 16), 0u);
    const ZEQ_Event same_sequence[] = {event(0, 4), event(1, 4)};
    EXPECT_EQ(validate_event_syntax(same_sequence, 16), 2u);
    const ZEQ_Event zero_sequence[] = {event(0, 0)};
    EXPECT_EQ(validate_event_syntax(zero_sequence, 16), 2u);
    std::vector<ZEQ_Event> flood(32769, event(0, 1));
    EXPECT_EQ(validate_event_syntax(flood, 16), 4u);

    struct Case {
        void (*edit)(ZEQ_Event&);
        uint32_t status;
    };
    // Each edit starts from a valid event at frame 0 in a block of 8. A flag of 1 passes on kind 0
    // but not on a ramp, and markers of kinds 2 to 4 need a gesture and no value.
    const Case cases[] = {
        {[](ZEQ_Event& e) { e.size = 60; }, 2},
        {[](ZEQ_Event& e) { e.id = 0x10011; }, 2},
        {[](ZEQ_Event& e) { e.flags = 1; }, 0},
        {[](ZEQ_Event& e) { e.flags = 2; }, 2},
        {[](ZEQ_Event& e) { e.reserved = 1; }, 2},
        {[](ZEQ_Event& e) { e.origin = 3; }, 2},
        {[](ZEQ_Event& e) { e.kind = 5; }, 2},
        {[](ZEQ_Event& e) { e.value = 24.5; }, 2},
        {[](ZEQ_Event& e) { e.frames = 1; }, 2},
        {[](ZEQ_Event& e) { e.start = kNaN; }, 2},
        {[](ZEQ_Event& e) { e.id = band_id(0, kType), e.value = 2.5; }, 2},
        // ramps: normalized, never on stepped parameters
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 480, e.value = 0.75, e.start = 0.5; }, 0},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 480, e.flags = 1; }, 2},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 0; }, 2},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 11520001; }, 2},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 11520000, e.value = 1; }, 0},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 4, e.value = 1.5; }, 2},
        {[](ZEQ_Event& e) { e.kind = 1, e.frames = 4, e.id = band_id(3, kType); }, 2},
        // gesture markers
        {[](ZEQ_Event& e) { e.kind = 2, e.gesture = 9; }, 0},
        {[](ZEQ_Event& e) { e.kind = 4, e.gesture = 0; }, 2},
        {[](ZEQ_Event& e) { e.kind = 3, e.gesture = 9, e.value = 1; }, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZEQ_Event e = event(0, 1);
        cases[i].edit(e);
        EXPECT_EQ(validate_event_syntax({&e, 1}, 8), cases[i].status) << "case " << i;
    }
}

TEST(EqParameters, PlacementAndLifecycle) {
    for (uint32_t p = 0; p <= 5; ++p) {
        EXPECT_EQ(placement_available(p, 2), p <= 4);
        EXPECT_EQ(placement_available(p, 1), p == 0);
        EXPECT_FALSE(placement_available(p, 0));
        EXPECT_FALSE(placement_available(p, 3));
    }
    using L = Life;
    const std::optional<Life> _;
    // Rows are states and columns operations, both in enum order; an empty optional marks a
    // forbidden step. The last row is empty because nothing leaves Destroyed.
    const std::optional<Life> table[4][6] = {
        {L::Prepared, _, _, _, L::Created, L::Destroyed},
        {L::Prepared, L::Active, _, _, L::Prepared, L::Destroyed},
        {_, _, L::Active, L::Prepared, L::Active, _},
        {_, _, _, _, _, _},
    };
    for (uint32_t l = 0; l < 4; ++l) {
        for (uint32_t o = 0; o < 6; ++o)
            EXPECT_EQ(lifecycle_transition(Life(l), Operation(o)), table[l][o]) << l << "," << o;
        EXPECT_FALSE(lifecycle_transition(Life(l), Operation(6)));
    }
}

}  // namespace
}  // namespace zendri::eq
