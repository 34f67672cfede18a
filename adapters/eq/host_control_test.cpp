// The control table as the engine reaches it, and the editor bridge that
// reports its edits to the VST3 host and recognises their echo.
#include <gtest/gtest.h>

#include <thread>

#include "adapters/eq/test_support.h"

namespace zendri::eq::vst3::test {
namespace {

constexpr uint32_t kGain0 = 0x10003;  // band 1 gain, dB

// One host automation point for `id` at the block's start, in a 256-frame block.
tresult automate(Pair& p, uint32_t id, double plain) {
    Changes changes;
    changes.queues.push_back(Queue(id, {{0, normalized(id, plain)}}));
    Block block(256);
    block.data.inputParameterChanges = &changes;
    return p.processor->process(block.data);
}

tresult silent_block(Pair& p) {
    Block block(256);
    return p.processor->process(block.data);
}

TEST(EqControlTable, HandedOutByVersionAndSize) {
    Pair p;
    auto face = query<IHostControl>(static_cast<IAudioProcessor*>(p.processor.get()));
    ASSERT_TRUE(face);
    const ZEQ_Control* t = face->hostControl(1, 128);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(face->hostControl(1, 40), t);
    EXPECT_EQ(face->hostControl(1, 129), nullptr);
    EXPECT_EQ(face->hostControl(2, 128), nullptr);
    EXPECT_EQ(t->size, 128u);
    EXPECT_EQ(t->version, 1u);
    const void* const* entries = reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(t) + 8);
    for (int i = 0; i < 15; ++i) EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(t->factory, adapter::runtime_api()->factory);
    EXPECT_EQ(p.processor->queryInterface(IHostControl::iid, nullptr), kInvalidArgument);

    ZEQ_Observation small{};
    small.size = 17015;
    small.version = 1;
    EXPECT_EQ(t->observe(t->context, &small), 2u);
    EXPECT_EQ(t->observe(t->context, nullptr), 2u);
    EXPECT_EQ(t->reset(t->context), 0u);  // inactive: two flushes
}

TEST(EqControlTable, EditsReachTheHostAsGesturesAndTheirEchoIsDropped) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_EQ(p.command(0, {{kGain0, 0, 6.0}}), 1u);  // queued for the audio side
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"begin 65539", "perform 65539", "end 65539"}));
    ASSERT_EQ(p.handler.performed.size(), 1u);
    EXPECT_DOUBLE_EQ(p.handler.performed[0].second, normalized(kGain0, 6.0));
    EXPECT_DOUBLE_EQ(p.controller->getParamNormalized(kGain0), normalized(kGain0, 6.0));

    // The host plays the reported value back: an echo, no event.
    ASSERT_EQ(automate(p, kGain0, 6.0), kResultOk);
    EXPECT_EQ(p.observe()->automated[index_of(kGain0)], 0u);
    // A second identical change is the host's own: it becomes automation.
    ASSERT_EQ(automate(p, kGain0, 6.0), kResultOk);
    EXPECT_EQ(p.observe()->automated[index_of(kGain0)], 1u);
}

TEST(EqControlTable, EchoesExpireAfterThirtyTwoBlocks) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_LE(p.command(0, {{kGain0, 0, -3.0}}), 1u);
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    ASSERT_EQ(silent_block(p), kResultOk);  // takes the record: block 1 of 32
    EXPECT_EQ(p.services().bridge.echo_count(), 1u);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(silent_block(p), kResultOk);
    EXPECT_EQ(p.services().bridge.echo_count(), 1u);  // still matchable in block 32
    ASSERT_EQ(silent_block(p), kResultOk);
    EXPECT_EQ(p.services().bridge.echo_count(), 0u);
    ASSERT_EQ(automate(p, kGain0, -3.0), kResultOk);
    EXPECT_EQ(p.observe()->automated[index_of(kGain0)], 1u);
}

TEST(EqControlTable, EngineGestureOpensAndClosesOnce) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    uint64_t owner = 0;
    ASSERT_EQ(p.table()->owner_token(p.table()->context, &owner), 0u);
    ASSERT_LE(p.command(1, {{kGain0, 0, 0}}, owner), 1u);  // begin: the engine holds band 1 gain
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"begin 65539"}));
    for (double v : {1.0, 2.0}) {
        ASSERT_LE(p.command(0, {{kGain0, 0, v}}, owner), 1u);
        ASSERT_EQ(silent_block(p), kResultOk);
        p.observe();
    }
    p.observe();  // nothing new
    EXPECT_EQ(p.handler.calls,
              (std::vector<std::string>{"begin 65539", "perform 65539", "perform 65539"}));
    ASSERT_LE(p.command(2, {}, owner), 1u);  // end of the gesture
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    EXPECT_EQ(p.handler.calls.back(), "end 65539");
    EXPECT_EQ(p.handler.calls.size(), 4u);
}

TEST(EqControlTable, ObservationsOffTheOwnerThreadReportNothingUntilTheOwnerObserves) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_LE(p.command(0, {{kGain0, 0, 4.0}}), 1u);
    ASSERT_EQ(silent_block(p), kResultOk);
    std::thread([&] {
        ZEQ_Observation* o = new ZEQ_Observation{};
        o->size = sizeof *o;
        o->version = 1;
        EXPECT_EQ(p.table()->observe(p.table()->context, o), 0u);
        EXPECT_EQ(o->base[index_of(kGain0)], 4.0);
        delete o;
    }).join();
    EXPECT_TRUE(p.handler.calls.empty());
    p.observe();
    EXPECT_EQ(p.handler.calls.size(), 3u);
}

TEST(EqControlTable, RestoresAreAdoptedSilentlyAndDropEarlierEchoes) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    ASSERT_LE(p.command(0, {{kGain0, 0, 5.0}}), 1u);
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    p.handler.calls.clear();

    // A state with another gain, restored through the processor.
    state::Device device;
    device.slots[0].sound.band(0, kGain) = -7.0;
    state::Bytes bytes;
    ASSERT_EQ(state::encode(device, bytes), 0u);
    zendri::vst3::MemoryStream stream(bytes);
    ASSERT_EQ(p.processor->setState(&stream), kResultOk);
    ASSERT_EQ(silent_block(p), kResultOk);  // the echo of 5 dB goes with the restore
    EXPECT_EQ(p.services().bridge.echo_count(), 0u);
    p.observe();
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], -7.0);
    EXPECT_TRUE(p.handler.calls.empty());
    ASSERT_EQ(automate(p, kGain0, 5.0), kResultOk);
    EXPECT_EQ(p.observe()->automated[index_of(kGain0)], 1u);
}

TEST(EqControlTable, ARestoreWhoseReceiptIsGoneDoesNotHoldReportsBack) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    // A pending restore the runtime keeps no receipt of (it keeps the latest
    // 32): finished long ago, so the next observation adopts and the one
    // after reports again.
    p.services().bridge.mark_restore(987654, p.observe()->epoch);
    ASSERT_EQ(silent_block(p), kResultOk);
    ASSERT_LE(p.command(0, {{kGain0, 0, 2.5}}), 1u);
    ASSERT_EQ(silent_block(p), kResultOk);
    for (uint32_t i = 0; i < adapter::EditorBridge::kMissedReceiptLimit; ++i) p.observe();
    EXPECT_TRUE(p.handler.calls.empty());  // 2.5 adopted silently
    ASSERT_LE(p.command(0, {{kGain0, 0, 3.5}}), 1u);
    ASSERT_EQ(silent_block(p), kResultOk);
    p.observe();
    EXPECT_EQ(p.handler.calls.size(), 3u);
}

TEST(EqControlTable, SubscriptionSlots) {
    Pair p;
    const ZEQ_Control* t = p.table();
    uint64_t owners[9];
    for (uint64_t& o : owners) ASSERT_EQ(t->owner_token(t->context, &o), 0u);
    EXPECT_EQ(t->subscribe(t->context, 0, 1, 0, 0), 2u);
    EXPECT_EQ(t->subscribe(t->context, owners[0], 8, 0, 0), 2u);
    EXPECT_EQ(t->subscribe(t->context, owners[0], 1, 8, 0), 2u);
    EXPECT_EQ(t->subscribe(t->context, owners[0], 1, 0, 2), 2u);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(t->subscribe(t->context, owners[i], 1, 0, 0), 0u) << i;
    EXPECT_EQ(t->subscribe(t->context, owners[8], 1, 0, 0), 4u);
    EXPECT_EQ(t->subscribe(t->context, owners[3], 0, 0, 0), 0u);  // frees its slot
    EXPECT_EQ(p.services().control.slot(3).owner, 0u);
    EXPECT_EQ(t->subscribe(t->context, owners[8], 7, 1, 1), 0u);
    EXPECT_EQ(p.services().control.slot(3).owner, owners[8]);
    EXPECT_EQ(p.services().control.slot(3).mask, 7u);
}

}  // namespace
}  // namespace zendri::eq::vst3::test
