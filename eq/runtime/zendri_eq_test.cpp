// The shared library as a host adapter sees it: loaded with dlopen, reached
// only through the table that zeq_runtime_get_api returns.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "eq/runtime/api.h"
#include "eq/runtime/test_support.h"
#include "eq/runtime/zendri_eq_loader.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

namespace {

using zendri::eq::test::api;
using zendri::eq::test::command_output;

// Drives the library's function table call by call and pins the exact status, receipt and output
// of good and bad input. The Instance fixture owns a handle and its buffers, while small builders
// make valid records that a test then spoils in one field. Work on an active instance takes two
// steps: dispatch queues a command and answers 1, and a processed block lets it land, after which
// receipts and observations show it. In the checks below, 0 is done, 1 still pending, 2 a bad
// argument, 4 over a limit, 6 a stale epoch or generation, 7 the wrong lifecycle stage and 8
// nothing available.
constexpr uint32_t kGain0 = 0x10003;

// The 256 frames match the length of the buffers in Instance, so a full block fills them exactly.
ZEQ_Config config(uint32_t bits = 32) {
    return ZEQ_Config{sizeof(ZEQ_Config), 1, 48000, 256, 2, 2, 0, bits, 0};
}

// Builds a command that passes the header checks. Transaction 0 suits dispatch, which assigns its
// own number and refuses another; the table's command call needs a nonzero one. Accepting any
// generation keeps edits from being refused as stale unless a test sets one itself.
ZEQ_Command command(uint32_t kind, uint64_t epoch, uint64_t transaction = 0) {
    ZEQ_Command c{};
    c.size = sizeof(ZEQ_Command);
    c.version = 1;
    c.kind = kind;
    c.origin = ZEQ_ORIGIN_EDITOR;
    c.epoch = epoch;
    c.transaction = transaction;
    c.generation = ZEQ_ANY_GENERATION;
    return c;
}

// The size must be set before the call, so a receipt that is reused across calls is rebuilt here
// where old fields could mislead.
ZEQ_Receipt blank_receipt() {
    ZEQ_Receipt r{};
    r.size = sizeof(ZEQ_Receipt);
    return r;
}

// Owns one handle from create to destroy, along with the float buffers that its audio blocks point
// into. A new Instance is neither prepared nor active; tests that need processing call start
// first.
struct Instance {
    const ZEQ_Api* a = api();
    ZEQ_Instance* h = nullptr;
    std::vector<float> in[2], out[2];

    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // If create leaves the handle null, the destructor has nothing to release.
    Instance() {
        EXPECT_EQ(a->create(&h), 0u);
        for (auto& b : in) b.assign(256, 0.0f);
        for (auto& b : out) b.assign(256, 0.0f);
    }
    // Deactivate must come first, since destroy answers 7 on an active instance. Its own status is
    // dropped because a test may end without having activated at all.
    ~Instance() {
        if (!h) return;
        a->deactivate(h);
        EXPECT_EQ(a->destroy(h), 0u);
    }
    // Takes the epoch from an audio snapshot at the moment of the call. Tests of stale epochs add
    // or subtract one from it.
    uint64_t epoch() {
        ZEQ_AudioSnapshot s{};
        s.size = sizeof s;
        s.version = 1;
        EXPECT_EQ(a->audio_snapshot(h, &s), 0u);
        return s.epoch;
    }
    void start() {
        ASSERT_EQ(a->prepare(h, ptr(config())), 0u);
        ASSERT_EQ(a->activate(h), 0u);
    }
    // Gives a temporary config an address by copying it into one static record. The next call
    // overwrites that record, so the pointer is good for one prepare at a time.
    static const ZEQ_Config* ptr(const ZEQ_Config& c) {
        static ZEQ_Config held;
        held = c;
        return &held;
    }
    // The two pointer arrays are locals, but stereo_block copies their entries into the block, so
    // it stays valid after the return. It points into the vectors, so they must not be reallocated
    // while it is in use.
    ZEQ_Audio audio(uint32_t frames) {
        const float* i[2] = {in[0].data(), in[1].data()};
        float* o[2] = {out[0].data(), out[1].data()};
        return zendri::eq::test::stereo_block(frames, i, o);
    }
    // Reads the epoch anew for each block, so this path does not go stale after another prepare.
    // Tests that need a wrong epoch or a malformed block call the table directly.
    uint32_t process(uint32_t frames, const ZEQ_Event* events = nullptr, uint32_t count = 0) {
        const ZEQ_Audio b = audio(frames);
        return a->process(h, &b, events, count, epoch());
    }
    std::unique_ptr<ZEQ_Observation> observe() { return zendri::eq::test::observe(a, h); }
};

TEST(EqFlatInterface, TheLibraryExportsOnlyItsTableFrontAndLastRestore) {
    const std::string symbols = command_output("nm -D --defined-only '" + std::string(ZENDRI_EQ_LIBRARY) + "'");
    // Equal first and last positions mean that the name occurs at most once. Both would be npos if
    // it were absent, so the dlsym lookup below is what proves the entry exists.
    EXPECT_EQ(symbols.find("zeq_runtime_get_api"), symbols.rfind("zeq_runtime_get_api"));
    EXPECT_EQ(symbols.find("zeq_runtime_set_front"), symbols.rfind("zeq_runtime_set_front"));
    EXPECT_NE(symbols.find("zeq_runtime_last_restore"), std::string::npos);
    size_t lines = 0;
    // Each exported symbol takes one line of the listing, so three newlines leave no room for a
    // further export.
    for (char c : symbols) lines += c == '\n';
    EXPECT_EQ(lines, 3u) << symbols;
    void* handle = ::dlopen(ZENDRI_EQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    const auto get = reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(handle, "zeq_runtime_get_api"));
    ASSERT_NE(get, nullptr);
    // Sizes from 8 to 264 bound what a caller may ask for, and the values just outside, 7 and 265,
    // give null.
    EXPECT_NE(get(1, 8), nullptr);
    EXPECT_NE(get(1, 264), nullptr);
    EXPECT_EQ(get(1, 7), nullptr);
    EXPECT_EQ(get(1, 265), nullptr);
    // The low 32 bits of this size are 264, so a check that cut the value to 32 bits would wrongly
    // accept it.
    EXPECT_EQ(get(1, uint64_t(1) << 32 | 264), nullptr);
    EXPECT_EQ(get(2, 264), nullptr);
    EXPECT_EQ(get(1, 264)->size, 264u);
    EXPECT_EQ(get(1, 264)->version, 1u);
    // The mangled name of an internal C++ function, which must not be reachable from outside the
    // library.
    EXPECT_EQ(::dlsym(handle, "_ZN7zendri2eq5state6encodeERKNS1_10SoundStateERSt6vectorIhSaIhEE"), nullptr);
    ::dlclose(handle);
}

TEST(EqFlatInterface, DescriptionsAndConversions) {
    const ZEQ_Api* a = api();
    ZEQ_Info info{};
    // Fills the record with a marker byte so that a write past the size the caller declared shows
    // up in the identity field.
    std::memset(&info, 0xEE, sizeof info);
    info.size = 16;
    info.version = 1;
    ASSERT_EQ(a->info(&info), 0u);
    // The call replaces the caller's 16 with the full record size, which is why size is set again
    // before each later call.
    EXPECT_EQ(info.size, 96u);
    EXPECT_EQ(info.fixed_word, 63u);
    EXPECT_EQ(info.parameter_count, 410u);
    EXPECT_EQ(uint8_t(info.identity[0]), 0xEE);  // beyond the caller's 16 bytes
    info.size = 4;
    EXPECT_EQ(a->info(&info), 2u);
    EXPECT_EQ(a->info(nullptr), 2u);
    info.size = sizeof info;
    ASSERT_EQ(a->info(&info), 0u);
    EXPECT_STREQ(info.plugin_id, "studio.zendri.eq");
    EXPECT_EQ(info.factory_preset_count, 5u);

    ZEQ_Parameter p{};
    p.size = sizeof p;
    p.version = 1;
    ASSERT_EQ(a->parameter(0, &p), 0u);
    EXPECT_EQ(p.id, 1u);
    EXPECT_STREQ(p.key, "output_db");
    EXPECT_STREQ(p.label, "Output");
    EXPECT_STREQ(p.unit, "dB");
    EXPECT_EQ(p.minimum, -24);
    EXPECT_EQ(p.maximum, 24);
    EXPECT_EQ(p.default_value, 0);
    EXPECT_EQ(p.scale, 0u);
    EXPECT_EQ(p.fixed_word, 1u);
    // With 410 parameters the last index is 409, and 410 is the first to be refused.
    ASSERT_EQ(a->parameter(409, &p), 0u);
    EXPECT_STREQ(p.key, "band.24.detector_q");
    EXPECT_EQ(a->parameter(410, &p), 2u);

    double result = 0;
    ASSERT_EQ(a->convert(0x10002, 1000, 1, &result), 0u);
    // Matches a logarithmic map from 10 to 20000: log(1000 / 10) / log(20000 / 10), about 0.606.
    EXPECT_NEAR(result, std::log(100.0) / std::log(2000.0), 1e-15);
    EXPECT_EQ(a->convert(0x10002, 1000, 2, &result), 2u);
    EXPECT_EQ(a->convert(0x10002, 1000, 0, &result), 2u);  // not a normalized value
    EXPECT_EQ(a->convert(0x10002, 1000, 1, nullptr), 2u);
}

TEST(EqFlatInterface, TokensAndObserverSlots) {
    Instance in;
    uint64_t token = 0;
    ASSERT_EQ(in.a->owner_token(in.h, &token), 0u);
    // Tokens start at the top bit and count up by one, so they stay far from small owner numbers
    // such as those used below.
    EXPECT_EQ(token, uint64_t(1) << 63);
    ASSERT_EQ(in.a->owner_token(in.h, &token), 0u);
    EXPECT_EQ(token, (uint64_t(1) << 63) + 1);
    EXPECT_EQ(in.a->owner_token(in.h, nullptr), 2u);
    EXPECT_EQ(in.a->owner_token(nullptr, &token), 2u);
    for (uint64_t owner = 1; owner <= 8; ++owner) EXPECT_EQ(in.a->observe_subscribe(in.h, owner, 1), 0u);
    // Eight owners fill the slots, so a ninth gets 4. Dropping an owner that holds no slot still
    // succeeds, and once owner 3 lets go, owner 9 fits.
    EXPECT_EQ(in.a->observe_subscribe(in.h, 9, 1), 4u);
    EXPECT_EQ(in.a->observe_subscribe(in.h, 9, 0), 0u);
    EXPECT_EQ(in.a->observe_subscribe(in.h, 3, 0), 0u);
    EXPECT_EQ(in.a->observe_subscribe(in.h, 9, 2), 0u);
    // Owner 0 is refused, and so is the value 8, while 7 is accepted by subscribe in the
    // concurrency test.
    EXPECT_EQ(in.a->observe_subscribe(in.h, 0, 1), 2u);
    EXPECT_EQ(in.a->observe_subscribe(in.h, 1, 8), 2u);
    EXPECT_EQ(in.a->subscribe(in.h, 8), 2u);
}

TEST(EqFlatInterface, CommandChecks) {
    Instance in;
    in.start();
    const uint64_t e = in.epoch();
    ZEQ_Receipt r = blank_receipt();
    ZEQ_Command c = command(6, e, 5);
    EXPECT_EQ(in.a->dispatch(in.h, &c, &r), 2u);  // dispatch assigns the transaction itself
    c.transaction = 0;
    // A value that the library is not expected to return, so a changed status proves that the
    // receipt was written.
    r.status = 77;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 2u);
    EXPECT_EQ(r.status, 2u);
    // One more than the 410 parameters, so that a count of 411 goes over the limit while the array
    // really has that many entries.
    ZEQ_Value values[411] = {};
    values[0] = ZEQ_Value{kGain0, 0, 1.0};
    c = command(6, e, 1);
    c.values = values;
    c.count = 1;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 2u);
    c.count = 411;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 4u);
    c = command(0, e, 1);
    c.values = values;
    c.count = 1;
    // Does not match the instance's generation, so the edit is refused with 6 rather than applied
    // over a state the sender did not see.
    c.generation = 12345;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 6u);
    EXPECT_EQ(r.status, 6u);
    c.generation = ZEQ_ANY_GENERATION;
    values[0].reserved = 1;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 2u);
    values[0].reserved = 0;
    c.size = 80;
    r.status = 77;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 2u);
    EXPECT_EQ(r.status, 77u);  // a bad command leaves the receipt alone
    c.size = sizeof c;
    c.epoch = e - 1;
    EXPECT_EQ(in.a->command(in.h, &c, &r), 6u);
    c.epoch = e;
    c.transaction = 0;
    // The command is now valid and leaves the transaction to dispatch. It gets 1, so the refusals
    // above used up no number.
    ASSERT_EQ(in.a->dispatch(in.h, &c, &r), 1u);
    EXPECT_EQ(r.transaction, 1u);
    // The first block lands the edit but its ramp is still running, so the receipt stays at 1. The
    // second block finishes the ramp and turns it to 0.
    ASSERT_EQ(in.process(256), 0u);
    ZEQ_Receipt found = blank_receipt();
    ASSERT_EQ(in.a->receipt(in.h, e, 1, &found), 0u);
    EXPECT_EQ(found.status, 1u);  // ramping
    EXPECT_NE(found.applied_generation, 0u);
    ASSERT_EQ(in.process(256), 0u);
    ASSERT_EQ(in.a->receipt(in.h, e, 1, &found), 0u);
    EXPECT_EQ(found.status, 0u);
    EXPECT_EQ(in.a->receipt(in.h, e - 1, 1, &found), 6u);
    EXPECT_EQ(in.a->receipt(in.h, e, 0, &found), 2u);
    // Thirty-two newer receipts push it out.
    for (int i = 0; i < 32; ++i) {
        ZEQ_Command barrier = command(11, e);
        ASSERT_EQ(in.a->dispatch(in.h, &barrier, &r), 0u);  // mark clean records no receipt
        // Each turn queues one command that does record a receipt, and the short block lands it
        // before the next. After 32 turns the receipt of transaction 1 is gone and its lookup
        // gives 8.
        ZEQ_Command release = command(12, e);
        release.origin = ZEQ_ORIGIN_AUTOMATION;
        ASSERT_EQ(in.a->dispatch(in.h, &release, &r), 1u);
        ASSERT_EQ(in.process(16), 0u);
    }
    EXPECT_EQ(in.a->receipt(in.h, e, 1, &found), 8u);

    // An audition through the table, stopped by its owner's end-gesture command.
    ZEQ_Command audition = command(15, e);
    // The gesture number doubles as the owner: the observation reports 4242 and takes its mode
    // from the destination. Ending the same gesture sets the owner back to 0.
    audition.gesture = 4242;
    audition.argument = 3;
    audition.destination = 2;
    ASSERT_EQ(in.a->dispatch(in.h, &audition, &r), 1u);
    ASSERT_EQ(in.process(64), 0u);
    EXPECT_EQ(in.observe()->audition_request_mode, 2u);
    EXPECT_EQ(in.observe()->audition_owner, 4242u);
    ZEQ_Command stop = command(2, e);
    stop.gesture = 4242;
    ASSERT_EQ(in.a->dispatch(in.h, &stop, &r), 1u);
    ASSERT_EQ(in.process(64), 0u);
    EXPECT_EQ(in.observe()->audition_owner, 0u);
}

// A restore whose receipt newer commands pushed out of the ring still reads
// as landed once a later restore (an editor's preset) landed after it: it
// had its turn, in order. A later command's pushed-out receipt does not.
TEST(EqFlatInterface, ARestoreBeforeTheLastOneLandedReadsAsLanded) {
    Instance in;
    in.start();
    const uint64_t e = in.epoch();
    ZEQ_Receipt r = blank_receipt();
    ZEQ_Value five{kGain0, 0, 5.0};
    ZEQ_Command patch = command(0, e);
    patch.values = &five;
    patch.count = 1;
    ASSERT_LE(in.a->dispatch(in.h, &patch, &r), 1u);
    ASSERT_EQ(in.process(256), 0u);
    std::vector<uint8_t> state(65536);
    uint32_t size = 0;
    ASSERT_EQ(in.a->current_state(in.h, state.data(), uint32_t(state.size()), &size), 0u);
    ASSERT_EQ(in.a->restore_dispatch(in.h, state.data(), size, e, &r), 1u);
    const uint64_t restore = r.transaction;
    ASSERT_EQ(in.process(256), 0u);
    std::vector<uint8_t> preset(65536);
    ASSERT_EQ(in.a->factory(1, preset.data(), uint32_t(preset.size()), &size), 0u);
    // The comma expression resets the receipt and dispatches again on each try. Only status 5
    // repeats, with one block processed in between, so a transition gets up to 20 blocks to
    // finish.
    for (int i = 0; i < 20 && (r = blank_receipt(), in.a->preset_dispatch(in.h, preset.data(), size, e, &r)) == 5u; ++i)
        ASSERT_EQ(in.process(256), 0u);  // the restore's transition
    ASSERT_EQ(r.status, 1u);
    const uint64_t later = r.transaction;
    // Forty receipts exceed the 32 that push an older one out in CommandChecks, so neither the
    // restore nor the preset can be answered from its own receipt any more.
    for (int i = 0; i < 40; ++i) {
        ZEQ_Command release = command(12, e);
        release.origin = ZEQ_ORIGIN_AUTOMATION;
        ASSERT_EQ(in.a->dispatch(in.h, &release, &r), 1u);
        ASSERT_EQ(in.process(256), 0u);
    }
    for (uint64_t t : {restore, later}) {
        ZEQ_Receipt found = blank_receipt();
        ASSERT_EQ(in.a->receipt(in.h, e, t, &found), 0u) << t;
        EXPECT_NE(found.applied_generation, 0u) << t;
    }
    // The number after the preset belongs to the first release command of the loop. The 39 that
    // follow push it out too, and as it is newer than the last restore, nothing vouches for it.
    ZEQ_Receipt found = blank_receipt();
    EXPECT_EQ(in.a->receipt(in.h, e, later + 1, &found), 8u) << "a later command's receipt, pushed out";
}

TEST(EqFlatInterface, RefusedBlocksHandBackTheDrySignal) {
    Instance in;
    // A ramp of distinct values that float holds exactly, so silence, a shifted copy or a
    // processed signal would fail the equality test.
    for (uint32_t i = 0; i < 256; ++i) in.in[0][i] = in.in[1][i] = float(i) / 256;
    auto check = [&](const char* when) {
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(in.out[c][i], in.in[c][i]) << when << " " << c << " " << i;
        // Refills the output with -1, which the ramp from 0 to 255/256 never contains, so the next
        // case cannot pass on samples left by this one.
        for (auto& b : in.out) b.assign(256, -1.0f);
    };
    ZEQ_Audio b = in.audio(64);
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, 1), 7u);  // not prepared
    check("unprepared");
    ASSERT_EQ(in.a->prepare(in.h, Instance::ptr(config())), 0u);
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 7u);  // not active
    check("inactive");
    ASSERT_EQ(in.a->activate(in.h), 0u);
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch() - 1), 6u);  // stale epoch
    check("stale");
    b.inputs[1] = nullptr;  // a bad buffer: what can be written is, the rest stays
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 2u);
    EXPECT_EQ(in.out[0][10], in.in[0][10]);
    // The last check left -1 here, so 0 was written by this call: a channel without an input is
    // silenced, while the intact one still gets its dry signal.
    EXPECT_EQ(in.out[1][10], 0.0f);
}

TEST(EqFlatInterface, ProcessChecks) {
    Instance in;
    in.start();
    ZEQ_Audio b = in.audio(64);
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 0u);
    ZEQ_Event e{};
    // Only one event exists behind the pointer, so the count has to be refused before the list is
    // read.
    EXPECT_EQ(in.a->process(in.h, &b, &e, 32769, in.epoch()), 4u);
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 1, in.epoch()), 2u);
    b.size = 88;
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 2u);
    // Rebuilding the block before each case keeps a single field wrong at a time, so each status
    // can be tied to that field.
    b = in.audio(64);
    b.offline = 2;
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 2u);
    b = in.audio(64);
    b.channels = 3;
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 2u);
    b = in.audio(64);
    b.sample_bits = 24;
    // An unsupported width answers 3, apart from the 2 given to malformed blocks.
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 3u);
    b = in.audio(64);
    b.sample_bits = 64;  // prepared for 32-bit, not flexible
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 3u);
    EXPECT_EQ(in.a->process(nullptr, &b, nullptr, 0, 1), 2u);
    EXPECT_EQ(in.a->destroy(in.h), 7u);  // active
    EXPECT_EQ(in.process(64), 0u);       // and still working
    EXPECT_EQ(in.a->reset_audio(in.h), 0u);

    // A flexible instance takes either width.
    ASSERT_EQ(in.a->deactivate(in.h), 0u);
    ASSERT_EQ(in.a->prepare_flexible(in.h, Instance::ptr(config())), 0u);
    ASSERT_EQ(in.a->activate(in.h), 0u);
    std::vector<double> din[2] = {std::vector<double>(64, 0.5), std::vector<double>(64, 0.5)};
    std::vector<double> dout[2] = {std::vector<double>(64), std::vector<double>(64)};
    b = in.audio(64);
    b.sample_bits = 64;
    for (int c = 0; c < 2; ++c) {
        b.inputs[c] = din[c].data();
        b.outputs[c] = dout[c].data();
    }
    EXPECT_EQ(in.a->process(in.h, &b, nullptr, 0, in.epoch()), 0u);
    // The last sample of the second channel, equal only if the block was read and written as
    // 64-bit values over its whole length.
    EXPECT_EQ(dout[1][63], 0.5);
}

TEST(EqFlatInterface, TheAudioSnapshotFillsWhatTheRecordHolds) {
    Instance in;
    in.start();
    ASSERT_EQ(in.process(64), 0u);
    // A whole record over stale bytes: every field written, the values in use.
    ZEQ_AudioSnapshot full;
    std::memset(&full, 0xEE, sizeof full);
    full.size = sizeof full;
    full.version = 1;
    ASSERT_EQ(in.a->audio_snapshot(in.h, &full), 0u);
    EXPECT_EQ(full.epoch, in.epoch());
    EXPECT_EQ(full.reserved, 0u);
    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) {
        ZEQ_Parameter p{};
        p.size = sizeof p;
        p.version = 1;
        ASSERT_EQ(in.a->parameter(i, &p), 0u);
        // The record is in the same order as the parameter index, and with no edits made both
        // arrays must hold the defaults.
        ASSERT_EQ(full.applied[i], p.default_value) << i;
        ASSERT_EQ(full.requested[i], p.default_value) << i;
    }
    // A shorter record gets its own bytes only.
    std::vector<unsigned char> shorter(sizeof(ZEQ_AudioSnapshot), 0xEE);
    // Size and version are the first two 32-bit words of the record, so the pair written here
    // makes a valid header claiming 48 bytes.
    const uint32_t header[2] = {48, 1};
    std::memcpy(shorter.data(), header, sizeof header);
    ASSERT_EQ(in.a->audio_snapshot(in.h, reinterpret_cast<ZEQ_AudioSnapshot*>(shorter.data())), 0u);
    // Compares bytes 8 to 47 with the full record and skips the header, where the sizes differ. No
    // block runs between the two snapshots, so the contents must agree.
    EXPECT_EQ(std::memcmp(shorter.data() + 8, reinterpret_cast<const unsigned char*>(&full) + 8, 40), 0);
    for (size_t i = 48; i < shorter.size(); ++i) ASSERT_EQ(shorter[i], 0xEE) << i;
}

TEST(EqFlatInterface, StateBuffersCapturesAndRestores) {
    Instance in;
    uint32_t size = 0;
    std::vector<uint8_t> buffer(65536);
    ASSERT_EQ(in.a->prepare(in.h, Instance::ptr(config())), 0u);
    EXPECT_EQ(in.a->get_state(in.h, buffer.data(), 65536, &size), 8u);  // no capture requested
    ZEQ_Receipt r = blank_receipt();
    ZEQ_Command capture = command(9, in.epoch());
    ASSERT_EQ(in.a->dispatch(in.h, &capture, &r), 0u);  // inactive: at once
    // A null buffer with capacity 0 asks for the size alone; a null buffer with capacity 10 is an
    // error.
    EXPECT_EQ(in.a->get_state(in.h, nullptr, 0, &size), 0u);
    // The sum comes to 13244 bytes, and the later size checks compare against the same figure.
    EXPECT_EQ(size, 32u + 2 * (8 + 6592) + 8 + 4);
    EXPECT_EQ(in.a->get_state(in.h, buffer.data(), 100, &size), 4u);
    EXPECT_EQ(in.a->get_state(in.h, nullptr, 10, &size), 2u);
    EXPECT_EQ(in.a->get_state(in.h, buffer.data(), 65536, nullptr), 2u);
    ASSERT_EQ(in.a->get_state(in.h, buffer.data(), 65536, &size), 0u);
    buffer.resize(size);

    const uint64_t e = in.epoch();
    // One byte below the smallest length taken; 65537 is one above the largest. The buffer holds
    // only 13244 bytes, so the length must be refused before the data is read.
    EXPECT_EQ(in.a->restore(in.h, buffer.data(), 31, e, 1, &r), 2u);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(in.a->restore(in.h, buffer.data(), 65537, e, 1, &r), 2u);
    EXPECT_EQ(in.a->restore(in.h, buffer.data(), size, e + 1, 1, &r), 6u);
    EXPECT_EQ(r.status, 6u);
    EXPECT_EQ(in.a->restore(in.h, buffer.data(), size, e, 1, nullptr), 2u);
    EXPECT_EQ(in.a->restore_dispatch(in.h, buffer.data(), size, e, &r), 0u);  // inactive: done at once
    EXPECT_EQ(r.status, 0u);

    // Current state needs no capture; the factory builds presets without an instance.
    uint32_t current = 0;
    ASSERT_EQ(in.a->current_state(in.h, nullptr, 0, &current), 0u);
    EXPECT_EQ(current, size);
    uint32_t preset_size = 0;
    ASSERT_EQ(in.a->factory(2, nullptr, 0, &preset_size), 0u);
    std::vector<uint8_t> preset(preset_size);
    ASSERT_EQ(in.a->factory(2, preset.data(), preset_size, &preset_size), 0u);
    // There are five factory presets, indexed 0 to 4, so 5 is the first that does not exist.
    EXPECT_EQ(in.a->factory(5, preset.data(), preset_size, &preset_size), 8u);
    ASSERT_EQ(in.a->preset_dispatch(in.h, preset.data(), preset_size, e, &r), 0u);
    // The parameter's offset is 3, which puts it at index 5 of the base values.
    EXPECT_EQ(in.observe()->base[2 + kGain0 - 0x10000], 2.0);
    EXPECT_EQ(in.observe()->dirty, 1u);
    // One entry, although both a restore and a preset have been applied by now.
    EXPECT_EQ(in.observe()->history_count, 1u);

    // Export takes the identity and name from the metadata and the sound from the instance.
    std::vector<uint8_t> exported(65536);
    uint32_t exported_size = 0;
    ASSERT_EQ(in.a->export_preset(in.h, preset.data(), preset_size, exported.data(), 65536, &exported_size), 0u);
    EXPECT_EQ(exported_size, preset_size);
    EXPECT_EQ(in.a->export_preset(in.h, preset.data(), 31, exported.data(), 65536, &exported_size), 2u);
}

// A host that runs out of memory in a slot gets the capacity answer, never a
// terminated process: the failure is injected at each allocation in turn.
TEST(EqFlatInterface, AllocationFailuresAnswerCapacity) {
    const ZEQ_Api* a = api();
    // Allocated before the failure is armed and far larger than a preset, so the loop meets only
    // the allocations made during the call.
    std::vector<uint8_t> preset(1 << 20);
    for (size_t skip = 0;; ++skip) {
        ASSERT_LT(skip, 10000u);
        uint32_t size = 0;
        zendri::test::AllocFailure failure(skip);
        const ZEQ_Status status = a->factory(2, preset.data(), uint32_t(preset.size()), &size);
        // No failure fired, so the call made no more than skip allocations and each earlier one
        // has been tried. Requiring skip above 0 proves that at least one was really hit.
        if (!failure.fired()) {
            EXPECT_EQ(status, 0u);
            EXPECT_GT(skip, 0u);
            break;
        }
        EXPECT_EQ(status, 4u) << "factory, allocation " << skip;
    }
    for (size_t skip = 0;; ++skip) {
        ASSERT_LT(skip, 10000u);
        ZEQ_Instance* h = nullptr;
        ZEQ_Status status;
        bool fired;
        {
            // The inner scope ends the failure object before the checks and destroy run, which is
            // why its result is copied out first.
            zendri::test::AllocFailure failure(skip);
            status = a->create(&h);
            fired = failure.fired();
        }
        if (!fired) {
            ASSERT_EQ(status, 0u);
            EXPECT_EQ(a->destroy(h), 0u);
            break;
        }
        EXPECT_EQ(status, 4u) << "create, allocation " << skip;
        // A failed create may still have set the handle, so it is released before the next turn.
        if (h) a->destroy(h);
    }
}

TEST(EqFlatInterface, FilesSavedAtomicallyAndLoadedBack) {
    namespace fs = std::filesystem;
    // The process id keeps test runs side by side from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("zendri_eq_files_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "state.zeqp").string();
    Instance in;
    in.start();
    const uint64_t e = in.epoch();
    ZEQ_Receipt r = blank_receipt();
    ZEQ_Value v{kGain0, 0, -4.5};
    ZEQ_Command patch = command(0, e);
    patch.values = &v;
    patch.count = 1;
    ASSERT_EQ(in.a->dispatch(in.h, &patch, &r), 1u);
    ASSERT_EQ(in.process(256), 0u);
    EXPECT_EQ(in.observe()->dirty, 1u);
    EXPECT_EQ(in.a->save_file(in.h, path.c_str()), 8u);  // no capture requested
    ZEQ_Command capture = command(9, e);
    ASSERT_EQ(in.a->dispatch(in.h, &capture, &r), 1u);
    EXPECT_EQ(in.a->save_file(in.h, path.c_str()), 1u);  // the audio side has not reached it yet
    ASSERT_EQ(in.process(64), 0u);
    ASSERT_EQ(in.a->save_file(in.h, path.c_str()), 0u);
    // Saving marks the instance clean; the edit above had made it dirty.
    EXPECT_EQ(in.observe()->dirty, 0u);
    EXPECT_EQ(in.a->save_file(in.h, ""), 2u);

    // Reads the file with a separate tool, so a mistake that save and load had in common would
    // still show. The key 65539 is kGain0 in decimal.
    const std::string dump =
        command_output("/usr/bin/python3 " + zendri::test::shell_source_path("tools/eq_container.py") + " dump '" + path + "'");
    EXPECT_NE(dump.find("\"magic\": \"ZDEQDV\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"crc_ok\": true"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"65539\": -4.5"), std::string::npos) << dump;

    Instance other;
    other.start();
    const uint64_t oe = other.epoch();
    EXPECT_EQ(other.a->load_file(other.h, (dir / "missing.zeqp").c_str(), oe, 1, &r), 10u);
    EXPECT_EQ(r.status, 10u);
    EXPECT_EQ(other.a->load_file(other.h, "", oe, 1, &r), 2u);
    // Transaction 1 can be used again because the refused loads above did not claim it.
    ASSERT_EQ(other.a->load_file(other.h, path.c_str(), oe, 1, &r), 1u);
    ASSERT_EQ(other.process(256), 0u);
    EXPECT_EQ(other.observe()->base[2 + 3], -4.5);
    // A loaded state counts as saved, unlike the preset in the earlier test, which leaves the
    // instance dirty.
    EXPECT_EQ(other.observe()->dirty, 0u);
    fs::remove_all(dir);
}

TEST(EqFlatInterface, SpectrumThroughTheTable) {
    Instance in;
    in.start();
    for (uint32_t i = 0; i < 256; ++i) in.in[0][i] = in.in[1][i] = 0;
    EXPECT_EQ(in.a->analysis_subscribe(in.h, 5, 1, 2), 2u);
    ASSERT_EQ(in.a->analysis_subscribe(in.h, 5, 3, 0), 0u);
    auto spectrum = std::make_unique<ZEQ_Spectrum>();
    spectrum->size = sizeof(ZEQ_Spectrum);
    spectrum->version = 1;
    EXPECT_EQ(in.a->spectrum(in.h, 5, spectrum.get()), 8u);
    uint64_t n = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint32_t status = 8;
    while (status != 0 && std::chrono::steady_clock::now() < until) {
        // 2343.75 is 100 * 48000 / 2048, so with bins 23.4375 Hz wide the tone falls on bin 100,
        // checked below. A block holds 12.5 cycles, so restarting n in each block would flip the
        // phase at every edge.
        for (uint32_t i = 0; i < 256; ++i, ++n)
            in.in[0][i] = in.in[1][i] = float(std::sin(2 * std::numbers::pi * 2343.75 * double(n) / 48000));
        ASSERT_EQ(in.process(256), 0u);
        // The spectrum is made on the analysis thread, so the loop gives it time between blocks
        // and polls until one is ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        status = in.a->spectrum(in.h, 5, spectrum.get());
    }
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(spectrum->selector, 3u);
    EXPECT_EQ(spectrum->available, 3u);
    // A sine of amplitude 1 reads as 0 dB.
    EXPECT_NEAR(spectrum->level_db[0][100], 0.0, 0.01);
    EXPECT_NEAR(spectrum->level_db[1][100], 0.0, 0.01);  // a flat EQ
    EXPECT_EQ(spectrum->restarts, 0u);
    // Owner 6 never subscribed, so it gets 8 even though owner 5 has a spectrum.
    EXPECT_EQ(in.a->spectrum(in.h, 6, spectrum.get()), 8u);
}

}  // namespace
