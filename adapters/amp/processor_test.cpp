/*
 * Drives a VST3 audio processor through the calls a host makes, and checks what reaches a fake amp
 * runtime below it and a recording connection point beside it. Fixture tests start from an
 * initialized, connected processor, and run() takes it to playing by set-up, activation and start,
 * in that order. Host changes come in as points normalized to 0..1, editor edits as messages with
 * plain values. Much of the checking is about order: the fake answers busy at a chosen moment, and
 * values already accepted from the host must still go in before anything made later.
 */
#include "adapters/amp/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "adapters/amp/fake_runtime.h"
#include "adapters/amp/ids.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/vst3_test_host.h"

namespace zendri::amp::vst3 {
namespace {

using namespace zendri::test::vst3_host;
using testing::FakeRuntime;

// Keeps what the processor sends to its controller.
class Receiver final : public Fixed<IConnectionPoint> {
public:
    ~Receiver() {
        // Gives back the references notify() took, one for each stored message.
        for (IMessage* m : messages) m->release();
    }
    tresult connect(IConnectionPoint*) override { return kResultOk; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage* message) override {
        // The list outlives the call that delivers the message, so it needs a reference of its
        // own.
        message->addRef();
        messages.push_back(message);
        return kResultOk;
    }
    int64 integer(const char* key, std::size_t index = 0) {
        // A value no test expects: if the key is missing, the check below reports the key and the
        // caller's comparison normally fails too. An index beyond the messages received throws
        // from at().
        int64 value = -12345;
        EXPECT_EQ(messages.at(index)->getAttributes()->getInt(key, value), kResultOk) << key;
        return value;
    }
    bool has(const char* key) {
        int64 i = 0;
        double d = 0;
        const void* b = nullptr;
        uint32 n = 0;
        // Looks at the newest message, unlike integer(), which defaults to the oldest. The key
        // counts as present if it reads as an integer, a float or a binary, so the caller need not
        // know its type. With no message received, back() would be undefined.
        IAttributeList* a = messages.back()->getAttributes();
        return a->getInt(key, i) == kResultOk || a->getFloat(key, d) == kResultOk || a->getBinary(key, b, n) == kResultOk;
    }
    // Kept in order of arrival, so index 1 is the answer to the second request of a test.
    std::vector<IMessage*> messages;
};

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        processor = new Processor(&FakeRuntime::get_api);
        // The processor gets its runtime here, so the fake's refusals for this step must be set
        // before initialize(), which is why ProcessorStart below does not use the fixture.
        ASSERT_EQ(processor->initialize(&host), kResultOk);
        processor->connect(&receiver);
    }
    void TearDown() override {
        // Terminate comes before the last reference goes, while the receiver, the host and the
        // fake are still alive: as members they are destroyed after TearDown.
        processor->terminate();
        processor->release();
    }

    // Set up, activated and running at 48 kHz with 512-sample blocks.
    void run(int32 max_block = 512) {
        // The set-up has to come before the activation, as setupProcessing() is refused while
        // active. A test that calls run() again must therefore deactivate first. A failed ASSERT
        // here leaves run() alone, and the test goes on.
        ProcessSetup setup{kRealtime, kSample32, max_block, 48000.0};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        ASSERT_EQ(processor->setActive(true), kResultOk);
        ASSERT_EQ(processor->setProcessing(true), kResultOk);
    }

    IPtr<IMessage> message(const char* id) {
        // Passing false makes the pointer take over the reference that create() returned instead
        // of adding a second one, which nobody would release.
        IPtr<IMessage> m(::zendri::vst3::Message::create(), false);
        m->setMessageID(id);
        return m;
    }

    // The editor's plain edit of one parameter, outside any gesture.
    IPtr<IMessage> edit_message(int64 id, double value) {
        IPtr<IMessage> m = message(kEditMessage);
        IAttributeList* a = m->getAttributes();
        a->setInt("id", id);
        // Kind and gesture come out as the event's phase and gesture number, so two zeros mean a
        // lone edit. The value is plain, not normalized: 8.0 here is what a host would send as 0.8
        // for a parameter running from 0 to 10.
        a->setInt("kind", 0);
        a->setInt("gesture", 0);
        a->setFloat("value", value);
        return m;
    }

    // The values of one parameter flushed into the runtime, in order.
    std::vector<float> values_in(std::uint32_t id) const {
        // Joins the recorded flushes into one sequence, so the result does not depend on how the
        // values were split between them. Events that went in with a block or through the queue do
        // not show up here.
        std::vector<float> values;
        for (const auto& chunk : fake.flushed)
            for (const zendri_amp_event& e : chunk)
                if (e.id == id) values.push_back(e.value);
        return values;
    }

    // Declared first and so destroyed last, after the receiver and the host.
    FakeRuntime fake;
    Host host;
    Receiver receiver;
    Processor* processor = nullptr;
};

TEST(ProcessorStart, MissingRuntimeOrInstanceMakesItUnusable) {
    FakeRuntime fake;
    Host host;
    fake.refuse_api = true;
    auto* p = new Processor(&FakeRuntime::get_api);
    // A processor that found no runtime is released without terminate(), so its destruction must
    // cope with a start that never got that far.
    EXPECT_EQ(p->initialize(&host), kNoInterface);
    p->release();
    fake.refuse_api = false;
    fake.refuse_create = true;
    p = new Processor(&FakeRuntime::get_api);
    EXPECT_EQ(p->initialize(&host), kOutOfMemory);
    // Here the runtime was found but gave no instance: terminate() has to work after a failed
    // initialize() as well.
    p->terminate();
    p->release();
}

TEST_F(ProcessorTest, HandsOutTheControlInterfaceAndItsClasses) {
    void* obj = nullptr;
    // queryInterface() hands out a counted reference, which is why the test releases it below.
    // Calling processor->control() directly, as later tests do, leaves nothing to release.
    ASSERT_EQ(processor->queryInterface(zendri_control::IZendriControl::iid, &obj), kResultOk);
    auto* control = static_cast<zendri_control::IZendriControl*>(obj);
    EXPECT_NE(control->control(1, 40), nullptr);
    // The second argument does not select another table here: 0 and 40 give the same pointer. A
    // first argument of 2 gives none.
    EXPECT_EQ(control->control(1, 0), control->control(1, 40));
    EXPECT_EQ(control->control(2, 40), nullptr);
    control->release();
    EXPECT_EQ(processor->queryInterface(zendri_control::IZendriControl::iid, nullptr), kInvalidArgument);
    TUID cid;
    ASSERT_EQ(processor->getControllerClassId(cid), kResultOk);
    EXPECT_TRUE(uid_equal(cid, kControllerId.data));
    EXPECT_EQ(processor->getBusCount(kAudio, kInput), 1);
    EXPECT_EQ(processor->getBusCount(kAudio, kOutput), 1);
}

TEST_F(ProcessorTest, AcceptsOnlyTheSetUpsTheRuntimeSupports) {
    struct Case {
        int32 size;
        int32 block;
        double rate;
        tresult expected;
    };
    // The limits are tried from both sides: blocks of 1 and 16384 samples pass, 0 and 16385 do
    // not. 44100 and 96000 Hz pass while 88200, between them, is refused, so the rate is matched
    // against certain values and not a range.
    const Case cases[] = {
        {kSample32, 16384, 44100.0, kResultOk}, {kSample32, 1, 96000.0, kResultOk},
        {kSample32, 512, 88200.0, kResultFalse}, {kSample64, 512, 48000.0, kResultFalse},
        {kSample32, 0, 48000.0, kResultFalse},   {kSample32, 16385, 48000.0, kResultFalse},
    };
    for (const Case& c : cases) {
        ProcessSetup setup{kRealtime, c.size, c.block, c.rate};
        EXPECT_EQ(processor->setupProcessing(setup), c.expected) << c.block << " " << c.rate;
    }
    EXPECT_EQ(processor->canProcessSampleSize(kSample32), kResultTrue);
    EXPECT_EQ(processor->canProcessSampleSize(kSample64), kResultFalse);
    run();
    EXPECT_EQ(processor->getLatencySamples(), 64u);
    // This set-up differs from the one run() just made only in its block size, so the refusal
    // comes from the processor being active.
    ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
    EXPECT_EQ(processor->setupProcessing(setup), kResultFalse);  // while active
}

TEST_F(ProcessorTest, MonoInputReachesTheRuntimeAsOneChannel) {
    SpeakerArrangement stereo = SpeakerArr::kStereo, mono = SpeakerArr::kMono;
    // The output has to be stereo even for a mono input.
    EXPECT_EQ(processor->setBusArrangements(&mono, 1, &mono, 1), kResultFalse);
    EXPECT_EQ(processor->setBusArrangements(&mono, 1, &stereo, 1), kResultOk);
    run();
    EXPECT_EQ(fake.last_config.channels, 1u);
    EXPECT_EQ(fake.last_config.sample_rate, 48000u);
    EXPECT_EQ(fake.last_config.max_frames, 512u);
    // Once active, the arrangement is fixed: the runtime was configured with its channel count at
    // activation, so even stereo to stereo is refused now.
    EXPECT_EQ(processor->setBusArrangements(&stereo, 1, &stereo, 1), kResultFalse);

    Block block(64, 1);
    // The input stays at one channel while the output bus has two, as in the arrangement accepted
    // above.
    block.outputs[0].numChannels = 2;
    EXPECT_EQ(processor->process(block.data), kResultOk);
    EXPECT_EQ(fake.last_audio.channels, 1u);
    // A mono input leaves the second input pointer null instead of repeating the first channel.
    EXPECT_EQ(fake.last_audio.input[1], nullptr);
    // The fake's blocks write 1.0, so reading it in the second output channel shows that a mono
    // input still fills both outputs.
    EXPECT_EQ(block.out[1][10], 1.0f);
}

TEST_F(ProcessorTest, HostChangesBecomeSortedPlainEvents) {
    run();
    Changes changes;
    // Eleven points go in and seven events come out. Offset -5 is moved to frame 0 and 600 to 511,
    // the last of the block; 1.7 is held at 1 and gives 10, -0.2 at 0 gives 0. The NaN, the
    // infinity and the two ids the processor does not pass on are left out.
    changes.add(101, {{5, 0.1}})
        .add(102, {{5, 0.2}})
        .add(104, {{10, 0.4}, {3, 0.3}, {-5, 1.7}, {600, -0.2}, {7, std::nan("")},
                   {8, std::numeric_limits<double>::infinity()}})
        .add(0x7f000001, {{0, 0.5}})
        .add(999, {{0, 0.5}})
        .add(103, {{5, 0.5}});
    Block block(512);
    block.data.inputParameterChanges = &changes;
    // The fake records events in this vector, so room is made beforehand: its growth would
    // otherwise be counted by the trap as an allocation of the processor.
    fake.processed_events.reserve(64);
    {
        // process() runs on the host's audio thread, where an allocation can block, so gathering,
        // converting and sorting the changes must do without one.
        zendri::test::AllocTrap trap;
        EXPECT_EQ(processor->process(block.data), kResultOk);
        EXPECT_EQ(trap.count(), 0u);
    }
    struct Expected {
        std::uint32_t id, frame, source;
        float value;
    };
    // Sorted by frame across the parameters, though the points of 104 were added as 10, 3, -5. At
    // frame 5 the three parameters come as 101, 102, 103. Values are plain: 0.4 becomes 4. Events
    // of 103 carry source 3 where the others carry 0.
    const Expected expected[] = {
        {104, 0, 0, 10.0f}, {104, 3, 0, 3.0f}, {101, 5, 0, 1.0f},
        {102, 5, 0, 2.0f},  {103, 5, 3, 5.0f}, {104, 10, 0, 4.0f}, {104, 511, 0, 0.0f},
    };
    ASSERT_EQ(fake.processed_events.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const zendri_amp_event& e = fake.processed_events[i];
        EXPECT_EQ(e.id, expected[i].id) << i;
        EXPECT_EQ(e.frame, expected[i].frame) << i;
        EXPECT_EQ(e.source, expected[i].source) << i;
        EXPECT_FLOAT_EQ(e.value, expected[i].value) << i;
        EXPECT_EQ(e.phase, 0u);
        EXPECT_EQ(e.gesture, 0u);
    }
    EXPECT_EQ(block.out[0][0], 1.0f);
    EXPECT_EQ(block.outputs[0].silenceFlags, 0u);
}

// A change the runtime refuses is left out of its block, and the count of
// what was left out reaches the host through the control table's status.
TEST_F(ProcessorTest, ChangesLeftOutOfABlockAreCountedWhereTheHostReads) {
    run();
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, R"({"generation":1})"}; };
    // Refuses one of the two ids sent below, so a block loses that change and keeps the other.
    fake.refused_event = 102;
    void* obj = nullptr;
    ASSERT_EQ(processor->queryInterface(zendri_control::IZendriControl::iid, &obj), kResultOk);
    auto* control = static_cast<zendri_control::IZendriControl*>(obj);
    const zendri_control_table* table = control->control(1, 40);
    auto dropped = [&] {
        char text[65536];
        std::uint32_t size = 0;
        EXPECT_EQ(table->describe(table->context, text, sizeof text, &size), 0u);
        // The default of 999 tells a missing field from a count of zero, which is what the first
        // check expects.
        return nlohmann::json::parse(text)["status"].value("dropped_events", uint64_t(999));
    };
    EXPECT_EQ(dropped(), 0u);
    for (int b = 0; b < 2; ++b) {
        Changes changes;
        changes.add(101, {{5, 0.1}}).add(102, {{9, 0.2}});
        Block block(512);
        block.data.inputParameterChanges = &changes;
        EXPECT_EQ(processor->process(block.data), kResultOk);
        ASSERT_EQ(fake.processed_events.size(), 1u);
        EXPECT_EQ(fake.processed_events[0].id, 101u);
    }
    // One refused change in each of two blocks: the count adds up over blocks and does not start
    // again with each.
    EXPECT_EQ(dropped(), 2u);
    control->release();
}

TEST_F(ProcessorTest, AtMostOneBlockOfChangesIsUsed) {
    run();
    Changes changes;
    std::vector<std::pair<int32, ParamValue>> points;
    for (int i = 0; i < 10000; ++i) points.push_back({i % 512, i / 10000.0});
    // 20000 points are offered and 16384 are taken. The limit is applied in the order the changes
    // arrive, before sorting by frame: 101 gets in whole with 10000 and 102 with the 6384 left. A
    // limit applied after sorting would split the room about evenly.
    changes.add(101, points).add(102, points);
    Block block(512);
    block.data.inputParameterChanges = &changes;
    EXPECT_EQ(processor->process(block.data), kResultOk);
    ASSERT_EQ(fake.processed_events.size(), 16384u);
    std::size_t second = 0;
    for (const zendri_amp_event& e : fake.processed_events) second += e.id == 102;
    EXPECT_EQ(second, 16384u - 10000u);
}

TEST_F(ProcessorTest, ParameterOnlyBlocksFlushAtFrameZero) {
    run();
    Changes changes;
    std::vector<std::pair<int32, ParamValue>> points;
    for (int i = 0; i < 300; ++i) points.push_back({i, 0.5});
    changes.add(101, points);
    // Without audio the data is a parameter flush. Every one of the 300 points is passed on, not
    // just the last, but their offsets 0 to 299 mean nothing without a block, so they go in at
    // frame 0.
    ProcessData data;
    data.inputParameterChanges = &changes;
    EXPECT_EQ(processor->process(data), kResultOk);
    // 300 values make one full chunk of 256 and a rest of 44.
    ASSERT_EQ(fake.flushed.size(), 3u);  // the empty flush, then chunks of 256
    EXPECT_TRUE(fake.flushed[0].empty());
    EXPECT_EQ(fake.flushed[1].size(), 256u);
    EXPECT_EQ(fake.flushed[2].size(), 44u);
    for (const auto& chunk : fake.flushed)
        for (const zendri_amp_event& e : chunk) EXPECT_EQ(e.frame, 0u);

}

// A host's flush while stopped can meet an edit the editor is putting in
// at that moment (or a block of the runtime's own): the runtime is busy for
// it, as for a block. Its values are kept, each parameter's last, and go in
// before anything later; the host is not told of a failure it cannot mend.
TEST_F(ProcessorTest, ABusyFlushKeepsItsValuesForWhatComesNext) {
    run();
    // Stopped but still active, which is when the host sends parameters without blocks.
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    for (const bool busy_at_values : {false, true}) {
        SCOPED_TRACE(busy_at_values ? "busy as the values go in" : "busy at the first flush");
        fake.flushed.clear();
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        if (busy_at_values) {
            fake.refuse.clear();
            // The hook runs inside a flush, so the opening empty flush still succeeds and the one
            // carrying the values is the first to be refused. This reaches the case where the
            // runtime turns busy halfway through the call.
            fake.during_flush = [this] { fake.refuse = {{"flush", ZENDRI_AMP_BUSY}}; };
        }
        Changes changes;
        changes.add(101, {{0, 0.1}, {0, 0.3}}).add(102, {{0, 0.2}});
        ProcessData busy;
        busy.inputParameterChanges = &changes;
        // Accepted although nothing went in: from here on the processor owes these values.
        EXPECT_EQ(processor->process(busy), kResultOk);
        fake.refuse.clear();
        // Leaves in the record just what the second call brings.
        fake.flushed.clear();
        Changes later;
        later.add(104, {{0, 0.5}});
        ProcessData next;
        next.inputParameterChanges = &later;
        EXPECT_EQ(processor->process(next), kResultOk);
        std::vector<std::pair<std::uint32_t, float>> in;
        for (const auto& chunk : fake.flushed)
            for (const zendri_amp_event& e : chunk) in.push_back({e.id, e.value});
        // Of the two values for 101 the last one, 0.3, is kept and arrives as 3. The owed values
        // come ahead of 104, which the host sent later.
        const std::vector<std::pair<std::uint32_t, float>> expected{{101, 3.0f}, {102, 2.0f}, {104, 5.0f}};
        EXPECT_EQ(in, expected);
    }
}

// The start is the runtime's answer, given at once: busy there means a
// restored state not in yet, and the host hears it. A block of the
// runtime's own that still holds it after the start makes the host's first
// block busy: that block is silence, reported as such and not as a failure,
// and each parameter's last value in it goes in before the next block,
// which plays, unless the host restored a state since.
TEST_F(ProcessorTest, TheStartIsTheRuntimesAnswerAndABusyBlockIsSilenceThatLosesNothing) {
    ProcessSetup setup{kRealtime, kSample32, 512, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    EXPECT_EQ(processor->setProcessing(true), kResultFalse);  // not active
    ASSERT_EQ(processor->setActive(true), kResultOk);
    fake.refuse = {{"start", ZENDRI_AMP_BUSY}};
    EXPECT_EQ(processor->setProcessing(true), kResultFalse);
    Block stopped(128);
    // The refused start leaves the processor stopped, so a block is an error here, and its output
    // is still cleared.
    EXPECT_EQ(processor->process(stopped.data), kInvalidArgument);
    EXPECT_EQ(stopped.out[0][5], 0.0f);
    fake.refuse.clear();
    ASSERT_EQ(processor->setProcessing(true), kResultOk);

    for (const bool restored : {false, true}) {
        SCOPED_TRACE(restored ? "a state restored after the busy block" : "no restore between");
        // One block meets a busy runtime, and the next one finds it free.
        fake.busy_blocks = 1;
        fake.flushed.clear();
        Changes changes;
        changes.add(101, {{5, 0.1}, {9, 0.3}}).add(102, {{2, 0.2}});
        Block busy(128);
        busy.data.inputParameterChanges = &changes;
        EXPECT_EQ(processor->process(busy.data), kResultOk);
        EXPECT_EQ(busy.out[0][5], 0.0f);
        // One bit per channel: 3 marks both outputs as silent.
        EXPECT_EQ(busy.outputs[0].silenceFlags, 3u);
        EXPECT_TRUE(fake.flushed.empty());
        if (restored) {
            ::zendri::vst3::MemoryStream state(std::vector<std::uint8_t>(16, 1));
            // A restored state replaces what came before it, so values owed from earlier must be
            // dropped, or they would overwrite the restored ones.
            ASSERT_EQ(processor->setState(&state), kResultOk);
        }
        Block next(128);
        EXPECT_EQ(processor->process(next.data), kResultOk);
        EXPECT_EQ(next.out[0][5], 1.0f) << "the next block plays";
        EXPECT_EQ(next.outputs[0].silenceFlags, 0u);
        if (restored) {
            EXPECT_TRUE(fake.flushed.empty()) << "older than the restored state";
            continue;
        }
        ASSERT_EQ(fake.flushed.size(), 1u) << "the busy block's values go in before the next";
        ASSERT_EQ(fake.flushed[0].size(), 2u);
        // The owed values keep their order in time: 102 changed at frame 2, 101 last at frame 9.
        // The earlier 0.1 of 101 at frame 5 is gone.
        EXPECT_EQ(fake.flushed[0][0].id, 102u);
        EXPECT_FLOAT_EQ(fake.flushed[0][0].value, 2.0f);
        EXPECT_EQ(fake.flushed[0][1].id, 101u);
        EXPECT_FLOAT_EQ(fake.flushed[0][1].value, 3.0f);
    }
    // The two are the start refused as busy and the one that worked. The attempt while inactive
    // never reached the runtime, and neither a busy block nor a restore starts it again.
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "start"), 2) << "started once, by the host";

    fake.calls.clear();
    EXPECT_EQ(processor->setActive(false), kResultOk);
    // Deactivating while playing stops the runtime first. No flush comes before it, as nothing is
    // owed any more.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"stop", "deactivate"}));
    Block idle(128);
    EXPECT_EQ(processor->process(idle.data), kInvalidArgument);
    EXPECT_EQ(idle.out[1][0], 0.0f);
}

// Values a busy block owes were answered as taken: a save made before any
// further block holds them, and so does the deactivation; while the runtime
// is still busy for them the save is refused, never written without them.
TEST_F(ProcessorTest, ValuesABusyBlockOwesAreInTheSaveAndTheDeactivation) {
    fake.state = {1, 2, 3};
    for (const bool deactivate : {false, true}) {
        SCOPED_TRACE(deactivate ? "deactivated" : "saved");
        // Possible in the second round because the first ends with a deactivation; set-up is
        // refused while active.
        run();
        fake.busy_blocks = 1;
        Changes changes;
        changes.add(101, {{5, 0.1}, {9, 0.3}}).add(102, {{2, 0.2}});
        Block busy(128);
        busy.data.inputParameterChanges = &changes;
        ASSERT_EQ(processor->process(busy.data), kResultOk);
        // Stops the host before another block can put the owed values in, so the save or the
        // deactivation has to do it.
        ASSERT_EQ(processor->setProcessing(false), kResultOk);
        fake.flushed.clear();
        fake.calls.clear();
        // Like values_in(), but with the ids, so that the order between parameters is checked too.
        const auto owed_in = [this] {
            std::vector<std::pair<std::uint32_t, float>> in;
            for (const auto& chunk : fake.flushed)
                for (const zendri_amp_event& e : chunk) in.push_back({e.id, e.value});
            return in;
        };
        const std::vector<std::pair<std::uint32_t, float>> expected{{102, 2.0f}, {101, 3.0f}};
        if (deactivate) {
            ASSERT_EQ(processor->setActive(false), kResultOk);
            EXPECT_EQ(owed_in(), expected);
            ASSERT_FALSE(fake.calls.empty());
            EXPECT_EQ(fake.calls.front(), "flush") << "before the deactivation";
            continue;
        }
        // First the runtime stays busy: the save must fail and still keep the values, or the save
        // that follows would lack them.
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        ::zendri::vst3::MemoryStream refused;
        EXPECT_EQ(processor->getState(&refused), kResultFalse) << "a save without the owed values";
        fake.refuse.clear();
        fake.flushed.clear();
        ::zendri::vst3::MemoryStream saved;
        EXPECT_EQ(processor->getState(&saved), kResultOk);
        EXPECT_EQ(owed_in(), expected);
        fake.flushed.clear();
        Block next(128);
        EXPECT_EQ(processor->process(next.data), kInvalidArgument) << "stopped";
        // A flush that brings nothing shows what is still owed: a single empty flush means the
        // save already put the values in and forgot them.
        ProcessData flush;
        EXPECT_EQ(processor->process(flush), kResultOk);
        ASSERT_EQ(fake.flushed.size(), 1u) << "owed once only";
        EXPECT_TRUE(fake.flushed[0].empty());
        ASSERT_EQ(processor->setActive(false), kResultOk);
    }
}

// A host value owed since a busy flush was made before an editor edit that
// follows it: whatever comes next (a save, the deactivation, another host
// flush), the runtime gets the host's value first and the editor's after.
TEST_F(ProcessorTest, AnEditorEditMadeAfterAnOwedHostValueGoesInAfterIt) {
    fake.state = {1, 2, 3};
    for (const char* next : {"save", "deactivation", "host flush"}) {
        SCOPED_TRACE(next);
        run();
        ASSERT_EQ(processor->setProcessing(false), kResultOk);
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        Changes changes;
        changes.add(101, {{0, 0.3}});
        ProcessData busy;
        busy.inputParameterChanges = &changes;
        ASSERT_EQ(processor->process(busy), kResultOk);
        fake.refuse.clear();
        fake.flushed.clear();
        // The edit arrives while the host's 3.0 for the same parameter is still owed. Whichever
        // value goes in last is the one that stays, so the wrong order would bring the older value
        // back.
        ASSERT_EQ(processor->notify(edit_message(101, 8.0).get()), kResultOk);
        // Making a std::string compares the text; two plain char pointers would be compared as
        // addresses.
        if (next == std::string("save")) {
            ::zendri::vst3::MemoryStream saved;
            ASSERT_EQ(processor->getState(&saved), kResultOk);
        } else if (next == std::string("deactivation")) {
            ASSERT_EQ(processor->setActive(false), kResultOk);
        } else {
            Changes other;
            other.add(104, {{0, 0.5}});
            ProcessData flush;
            flush.inputParameterChanges = &other;
            ASSERT_EQ(processor->process(flush), kResultOk);
        }
        EXPECT_EQ(values_in(101), (std::vector<float>{3.0f, 8.0f}));
        // The next round's run() needs an inactive processor. After the deactivation round this is
        // a second call, and its result is not checked.
        processor->setActive(false);
    }
}

// The editor's command and the engine's control-table change made after an
// owed host value go to the runtime after it too.
TEST_F(ProcessorTest, CommandsAndControlChangesMadeAfterAnOwedHostValueGoAfterIt) {
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, "{}"}; };
    const zendri_control_table* table = processor->control(1, 40);
    ASSERT_NE(table, nullptr);
    run();
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    // Each name is also what the fake records for the call: the editor's message goes out as
    // async_command, the change through the control table as command.
    for (const std::string send : {"async_command", "command"}) {
        SCOPED_TRACE(send);
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        Changes changes;
        changes.add(101, {{0, 0.3}});
        ProcessData busy;
        busy.inputParameterChanges = &changes;
        ASSERT_EQ(processor->process(busy), kResultOk);
        fake.refuse.clear();
        fake.flushed.clear();
        fake.calls.clear();
        if (send == "async_command") {
            auto command = message(kCommandMessage);
            const std::string text = R"({"op":"preset.load","id":"x"})";
            command->getAttributes()->setBinary("json", text.data(), uint32(text.size()));
            ASSERT_EQ(processor->notify(command.get()), kResultOk);
        } else {
            ASSERT_EQ(table->apply(table->context, R"({"id":"channel","value":"1"})"), 0u);
        }
        EXPECT_EQ(values_in(101), (std::vector<float>{3.0f}));
        // The first flush (the owed value) comes before the send, the last call of its kind.
        const auto first_flush = std::find(fake.calls.begin(), fake.calls.end(), "flush") - fake.calls.begin();
        // Turns a search from the back into an index from the front: with command, flush, command
        // the last command is at 2. If the send never happened this is -1, and if no flush did,
        // first_flush is the number of calls; the comparison below fails either way.
        const auto last_send = fake.calls.rend() - std::find(fake.calls.rbegin(), fake.calls.rend(), send) - 1;
        EXPECT_LT(first_flush, last_send) << "calls: " << ::testing::PrintToString(fake.calls);
    }
}

// Playing: a busy block owes the host's value; the editor's edit made after
// it waits for the owed value to go in before it is queued, as the runtime
// takes its queue before whatever a flush brings.
TEST_F(ProcessorTest, AnEditorEditQueuedWhilePlayingGoesInAfterAnOwedHostValue) {
    run();
    fake.busy_blocks = 1;
    Changes changes;
    changes.add(101, {{3, 0.3}});
    Block busy(64);
    busy.data.inputParameterChanges = &changes;
    ASSERT_EQ(processor->process(busy.data), kResultOk);
    fake.calls.clear();
    ASSERT_EQ(processor->notify(edit_message(101, 8.0).get()), kResultOk);
    Block next(64);
    ASSERT_EQ(processor->process(next.data), kResultOk);
    // The host's value goes in by a flush and the editor's through the queue, so each is looked
    // for in its own record, and their order can be read only from the list of calls.
    EXPECT_EQ(values_in(101), (std::vector<float>{3.0f}));
    ASSERT_EQ(fake.enqueued.size(), 1u);
    EXPECT_EQ(fake.enqueued[0][0].value, 8.0f);
    // Gives the position of the first such call, or the number of calls if there is none, so a
    // missing flush cannot pass as the earlier one.
    const auto at = [&](const char* call) { return std::find(fake.calls.begin(), fake.calls.end(), call) - fake.calls.begin(); };
    EXPECT_LT(at("flush"), at("enqueue")) << "calls: " << ::testing::PrintToString(fake.calls);
}

// A deactivation the runtime was too busy for keeps the owed host values:
// they go in before the editor edits kept while inactive, made later.
TEST_F(ProcessorTest, OwedValuesADeactivationCouldNotPutInPrecedeTheKeptEdits) {
    run();
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    Changes changes;
    changes.add(101, {{0, 0.3}});
    ProcessData busy;
    busy.inputParameterChanges = &changes;
    ASSERT_EQ(processor->process(busy), kResultOk);
    // Succeeds although its flush was refused: the deactivation does not wait for a busy runtime
    // and leaves the value owed.
    ASSERT_EQ(processor->setActive(false), kResultOk);
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}, {"enqueue", ZENDRI_AMP_REFUSED}};  // inactive: edits are kept
    ASSERT_EQ(processor->notify(edit_message(101, 8.0).get()), kResultOk);
    fake.refuse.clear();
    fake.flushed.clear();
    ASSERT_EQ(processor->setActive(true), kResultOk);
    ProcessData flush;
    ASSERT_EQ(processor->process(flush), kResultOk);
    // Two stores were waiting by now, the owed host value and the edit kept while inactive. The
    // host's was made first and goes in first.
    EXPECT_EQ(values_in(101), (std::vector<float>{3.0f, 8.0f}));
}

// While the host plays, a control-table change never takes the runtime from
// the main thread (the host's block meanwhile would be silence): it goes
// once a block took the editor's edits queued before it. Stopped, or once
// the blocks stopped coming, it puts the queue in itself.
TEST_F(ProcessorTest, AControlTableChangeWhilePlayingLeavesTheRuntimeToTheBlocks) {
    run();
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, "{}"}; };
    const zendri_control_table* table = processor->control(1, 40);
    ASSERT_NE(table, nullptr);
    const char* change = R"({"id":"channel","value":"1"})";
    // Puts an edit in the queue ahead of the change, so that apply() has something to wait for.
    ASSERT_EQ(processor->notify(edit_message(101, 8.0).get()), kResultOk);
    fake.calls.clear();
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        Block block(64);
        while (!stop.load()) {
            processor->process(block.data);  // the fake's blocks touch nothing the main thread does
            ++blocks;
            std::this_thread::yield();
        }
    });
    // Runs on the main thread while the other one plays, and returns after a block has taken the
    // queued edit.
    const std::uint32_t playing = table->apply(table->context, change);
    stop = true;
    audio.join();
    EXPECT_EQ(playing, 0u);
    EXPECT_GT(blocks.load(), 0);
    // No flush among them: the main thread did not touch the queue, the block emptied it.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"command", "command"}));  // a look, then the change
    EXPECT_EQ(fake.ops().back(), "device.configure");
    // In the first round the processor still counts as playing but the audio thread has ended, so
    // apply() has to notice that no block comes. The second round is stopped outright.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "no block comes");
        if (stopped) {
            ASSERT_EQ(processor->setProcessing(false), kResultOk);
        }
        ASSERT_EQ(processor->notify(edit_message(101, 7.0).get()), kResultOk);
        fake.calls.clear();
        EXPECT_EQ(table->apply(table->context, change), 0u);
        // With no block to take the edit, a flush from apply() itself stands between the look and
        // the change, so the edit still goes in first.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"command", "flush", "command"}));
    }
}

// A save while the host plays with values a busy block owes: the next block
// puts them in and the save waits for it, never taking the runtime (or the
// block's turn) from the playing blocks.
TEST_F(ProcessorTest, ASaveWhilePlayingLeavesTheOwedValuesToTheNextBlock) {
    fake.state = {1, 2, 3};
    run();
    fake.busy_blocks = 1;
    Changes changes;
    changes.add(101, {{3, 0.3}});
    Block busy(64);
    busy.data.inputParameterChanges = &changes;
    ASSERT_EQ(processor->process(busy.data), kResultOk);
    fake.flushed.clear();
    std::thread::id flusher;
    // Records which thread brought the owed value in. It is read after the join, so the two
    // threads do not race for it.
    fake.during_flush = [&] { flusher = std::this_thread::get_id(); };
    // The audio thread holds its blocks back until the save is about to begin; an earlier block
    // would put the owed value in and leave the save nothing to wait for.
    std::atomic<bool> saving{false}, stop{false};
    std::atomic<int> silent{0}, blocks{0};
    std::thread audio([&] {
        Block block(64);
        while (!saving.load()) std::this_thread::yield();
        while (!stop.load()) {
            // Counts a block that failed or came out silent, which is what the host would hear if
            // the save held the runtime.
            if (processor->process(block.data) != kResultOk || block.outputs[0].silenceFlags != 0) ++silent;
            ++blocks;
            std::this_thread::yield();
        }
    });
    saving = true;
    ::zendri::vst3::MemoryStream saved;
    const tresult result = processor->getState(&saved);
    stop = true;
    // Has to be read before the join, after which the thread object no longer has the id.
    const std::thread::id audio_id = audio.get_id();
    audio.join();
    EXPECT_EQ(result, kResultOk);
    EXPECT_EQ(silent.load(), 0) << "of " << blocks.load() << " blocks";
    EXPECT_EQ(flusher, audio_id) << "the owed value went in from the main thread";
    EXPECT_EQ(values_in(101), (std::vector<float>{3.0f}));
}

TEST_F(ProcessorTest, MalformedBlocksAreSilenced) {
    run();
    Block narrow(64);
    // One output channel is too few even though the input is in order: the block is refused, the
    // channel it has is cleared and flagged with bit 0, and memory outside the bus keeps the 7.0
    // it was filled with.
    narrow.outputs[0].numChannels = 1;
    EXPECT_EQ(processor->process(narrow.data), kInvalidArgument);
    EXPECT_EQ(narrow.out[0][3], 0.0f);
    EXPECT_EQ(narrow.outputs[0].silenceFlags, 1u);
    EXPECT_EQ(narrow.out[1][3], 7.0f);  // not part of the bus

    Block failing(64);
    fake.refuse_process = true;
    // A block the runtime refuses is reported as failed, unlike a busy one, which is answered as
    // taken. Both give silence.
    EXPECT_EQ(processor->process(failing.data), kResultFalse);
    EXPECT_EQ(failing.out[0][3], 0.0f);
}

TEST_F(ProcessorTest, CommandsAreAnsweredWithTheReadback) {
    auto command = message(kCommandMessage);
    command->getAttributes()->setInt("request", 41);
    EXPECT_EQ(processor->notify(command.get()), kInvalidArgument);  // no text
    command->getAttributes()->setBinary("json", "", 0);
    EXPECT_EQ(processor->notify(command.get()), kInvalidArgument);
    // A command without usable text is refused by the return value alone, and no reply is sent.
    EXPECT_TRUE(receiver.messages.empty());

    const char text[] = R"({"op":"preset.inspect"})";
    // The length leaves out the literal's closing zero; the runtime must receive exactly the text,
    // as checked below.
    command->getAttributes()->setBinary("json", text, sizeof text - 1);
    fake.async_status = ZENDRI_AMP_BUSY;
    ASSERT_EQ(processor->notify(command.get()), kResultOk);
    // The message itself was handled, so notify() succeeded, and the runtime's refusal travels in
    // the reply as 3 for busy. The request number 41 is not taken over as command_request, which
    // stays 0.
    EXPECT_EQ(receiver.integer("result"), 3);
    EXPECT_EQ(receiver.integer("reply_status"), 3);
    EXPECT_EQ(receiver.integer("command_request"), 0);
    EXPECT_EQ(receiver.integer("command"), 1);

    fake.async_status = ZENDRI_AMP_OK;
    // The command is accepted, yet its reply has a status of its own, so result is 0 while
    // reply_status is 5 in the same message.
    fake.async_reply_status = ZENDRI_AMP_BUFFER;
    fake.async_reply_text = R"({"ok":true})";
    fake.readback_record.values[18] = 2.5f;
    fake.readback_record.output_peak[1] = 0.25f;
    ASSERT_EQ(processor->notify(command.get()), kResultOk);
    EXPECT_EQ(fake.async_text, text);
    EXPECT_EQ(receiver.integer("result", 1), 0);
    EXPECT_EQ(receiver.integer("request", 1), 41);
    // Now that the runtime took the command, its request number is the one the reply text belongs
    // to.
    EXPECT_EQ(receiver.integer("command_request", 1), 41);
    EXPECT_EQ(receiver.integer("reply_status", 1), 5);
    double p18 = 0, out1 = 0;
    receiver.messages[1]->getAttributes()->getFloat("p18", p18);
    receiver.messages[1]->getAttributes()->getFloat("output1", out1);
    // 2.5 and 0.25 are exact in float as in double, so they can be compared for equality after the
    // conversion.
    EXPECT_EQ(p18, 2.5);
    EXPECT_EQ(out1, 0.25);
    const void* json = nullptr;
    uint32 size = 0;
    ASSERT_EQ(receiver.messages[1]->getAttributes()->getBinary("json", json, size), kResultOk);
    // The text has 11 characters; the length of 12 takes in the closing zero, which is sent along
    // with it.
    EXPECT_EQ(std::string(static_cast<const char*>(json), size), std::string(R"({"ok":true})", 12));
}

TEST_F(ProcessorTest, AQueryWithoutReadbackCarriesOnlyTheHeader) {
    fake.readback_status = ZENDRI_AMP_BUSY;
    fake.async_reply_status = ZENDRI_AMP_BUFFER;
    fake.async_reply_text = "{}";
    auto query = message(kQueryMessage);
    query->getAttributes()->setInt("request", 9);
    ASSERT_EQ(processor->notify(query.get()), kResultOk);
    // The readback's own status comes with the message, so the controller can tell missing values
    // from zeros.
    EXPECT_EQ(receiver.integer("readback"), 3);
    EXPECT_EQ(receiver.integer("request"), 9);
    EXPECT_EQ(receiver.integer("command"), 0);
    EXPECT_EQ(receiver.integer("reply_status"), 5);
    for (const char* key : {"result", "command_request", "json"}) EXPECT_TRUE(receiver.has(key)) << key;
    // These fields come from the readback record. With the runtime busy they are left out instead
    // of being sent as zeros or old values.
    for (const char* key : {"availability", "flags", "drain", "p0", "input0", "output1"})
        EXPECT_FALSE(receiver.has(key)) << key;
}

TEST_F(ProcessorTest, EditsAreAppliedOrQueuedAsGestures) {
    auto edit = message(kEditMessage);
    IAttributeList* a = edit->getAttributes();
    a->setInt("id", 105);
    a->setInt("kind", 1);
    a->setInt("gesture", 77);
    // The value has to be there: without it the edit is refused before anything reaches the
    // runtime.
    EXPECT_EQ(processor->notify(edit.get()), kInvalidArgument);  // no value
    a->setFloat("value", 3.5);
    // Never activated, the gesture is kept whole for the activation.
    EXPECT_EQ(processor->notify(edit.get()), kResultOk);
    EXPECT_TRUE(fake.enqueued.empty());
    run();
    EXPECT_EQ(processor->notify(edit.get()), kResultOk);
    ASSERT_EQ(fake.enqueued.size(), 1u);
    const zendri_amp_event& e = fake.enqueued[0][0];
    EXPECT_EQ(e.id, 105u);
    EXPECT_EQ(e.source, 1u);
    EXPECT_EQ(e.phase, 1u);
    EXPECT_EQ(e.gesture, 77u);
    EXPECT_EQ(e.value, 3.5f);
    // Refused while active, the edit is lost (inactive, it is kept for the
    // activation): refused by the sound, or busy with no room to queue it.
    fake.refuse = {{"enqueue", ZENDRI_AMP_BUSY}};
    EXPECT_EQ(processor->notify(edit.get()), kResultFalse);
    // Stopped but active, the edit meets the runtime through a flush, so the refusal is set there.
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    fake.refuse = {{"flush", ZENDRI_AMP_INVALID_ARGUMENT}};
    EXPECT_EQ(processor->notify(edit.get()), kResultFalse);
    EXPECT_EQ(fake.enqueued.size(), 2u);
}

TEST_F(ProcessorTest, StateTravelsUnchangedWithinItsLimit) {
    fake.state.assign(10000, 'a');
    // A last byte unlike the rest shows up a copy that was cut short or filled up.
    fake.state[9999] = 'z';
    ::zendri::vst3::MemoryStream saved;
    ASSERT_EQ(processor->getState(&saved), kResultOk);
    EXPECT_EQ(saved.bytes().size(), 10000u);
    EXPECT_EQ(saved.bytes().back(), 'z');

    ::zendri::vst3::MemoryStream largest(std::vector<std::uint8_t>(ZENDRI_AMP_MAX_STATE_BYTES, 1));
    EXPECT_EQ(processor->setState(&largest), kResultOk);
    EXPECT_EQ(fake.restored.size(), ZENDRI_AMP_MAX_STATE_BYTES);
    fake.restored.clear();
    ::zendri::vst3::MemoryStream larger(std::vector<std::uint8_t>(ZENDRI_AMP_MAX_STATE_BYTES + 1, 1));
    // One byte over the limit is refused before the runtime sees any of it, so the state in use
    // stays as it was. An empty stream and a null one are refused too.
    EXPECT_EQ(processor->setState(&larger), kResultFalse);
    EXPECT_TRUE(fake.restored.empty());
    ::zendri::vst3::MemoryStream empty;
    EXPECT_EQ(processor->setState(&empty), kResultFalse);
    EXPECT_EQ(processor->setState(nullptr), kResultFalse);
    fake.state.clear();
    // A runtime that has no state to give makes the save fail instead of writing an empty one.
    EXPECT_EQ(processor->getState(&saved), kResultFalse);
}

TEST_F(ProcessorTest, TailFollowsTheReadback) {
    fake.readback_record.drain_frames = 4800;
    EXPECT_EQ(processor->getTailSamples(), 4800u);
    fake.readback_record.flags = 16;
    // The flag outweighs the drain count, which is still 4800 here.
    EXPECT_EQ(processor->getTailSamples(), kInfiniteTail);
    fake.readback_record.flags = 0;
    fake.readback_status = ZENDRI_AMP_BUSY;
    // Without a readback the tail is unknown, and the endless answer keeps a host from cutting off
    // sound that is still to come.
    EXPECT_EQ(processor->getTailSamples(), kInfiniteTail);
}

}  // namespace
}  // namespace zendri::amp::vst3
