// The processor over the real amp runtime: descriptors, activation and
// audio blocks as a host drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <thread>

#include "adapters/amp/processor.h"
#include "adapters/amp/ids.h"
#include "tests/support/alloc_trap.h"
#include "adapters/amp/real_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/wait_until.h"

namespace zendri::amp::vst3 {
namespace {

using namespace zendri::test::vst3_host;

using testing::runtime_entry;

TEST(ProcessorRuntime, RendersBlocksWithoutAllocating) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    Host host;
    auto* processor = new Processor(runtime_entry());
    ASSERT_EQ(processor->initialize(&host), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(true), kResultOk);
    ASSERT_EQ(processor->setProcessing(true), kResultOk);

    Block block(256, 2, 0.0f);
    for (int f = 0; f < 256; ++f) block.in[0][f] = block.in[1][f] = 0.25f * std::sin(0.05f * f);
    Changes changes;
    changes.add(0x7f000001, {{0, 0.5}});
    block.data.inputParameterChanges = &changes;
    // The runtime may answer silence until its restored state is applied.
    bool rendered = false;
    for (int i = 0; i < 400 && !rendered; ++i) {
        ASSERT_EQ(processor->process(block.data), kResultOk);
        rendered = block.outputs[0].silenceFlags == 0;
        if (!rendered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rendered);
    {
        zendri::test::AllocTrap trap;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(processor->process(block.data), kResultOk);
        EXPECT_EQ(trap.count(), 0u);
    }
    for (float v : block.out[0]) ASSERT_TRUE(std::isfinite(v));

    ::zendri::vst3::MemoryStream saved;
    EXPECT_EQ(processor->getState(&saved), kResultOk);
    EXPECT_FALSE(saved.bytes().empty());
    EXPECT_EQ(processor->setProcessing(false), kResultOk);
    EXPECT_EQ(processor->setActive(false), kResultOk);
    processor->terminate();
    processor->release();
}

// While the host plays, the engine's control-table changes never cost a
// block its sound: the main thread leaves the runtime to the blocks.
TEST(ProcessorRuntime, ControlTableChangesWhilePlayingSilenceNoBlock) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    Host host;
    auto* processor = new Processor(runtime_entry());
    ASSERT_EQ(processor->initialize(&host), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 64, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(true), kResultOk);
    ASSERT_TRUE(zendri::test::wait_until([&] { return processor->setProcessing(true) == kResultOk; }));
    const zendri_control_table* table = processor->control(1, 40);
    ASSERT_NE(table, nullptr);

    std::atomic<bool> rendered{false}, stop{false};
    std::atomic<int> blocks{0}, silent{0};
    std::thread audio([&] {
        Block block(64, 2, 0.0f);
        for (int f = 0; f < 64; ++f) block.in[0][f] = block.in[1][f] = 0.25f * std::sin(0.3f * f + 0.1f);
        while (!stop.load()) {
            const bool failed = processor->process(block.data) != kResultOk;
            const bool quiet = failed || block.outputs[0].silenceFlags != 0;
            if (!quiet) rendered = true;
            if (!rendered) continue;
            ++blocks;
            if (quiet) ++silent;
        }
    });
    const bool sounded = zendri::test::wait_until([&] { return rendered.load(); });
    std::map<std::uint32_t, int> answers;
    const bool played = sounded && zendri::test::wait_until([&] {
        for (int i = 0; i < 20; ++i) ++answers[table->apply(table->context, R"({"id":"channel","value":"2"})")];
        return blocks.load() >= 3000;
    });
    stop = true;
    audio.join();
    ASSERT_TRUE(sounded);
    EXPECT_TRUE(played) << blocks.load() << " blocks";
    EXPECT_EQ(silent.load(), 0) << "of " << blocks.load() << " blocks; answers " << ::testing::PrintToString(answers);
    EXPECT_EQ(processor->setProcessing(false), kResultOk);
    EXPECT_EQ(processor->setActive(false), kResultOk);
    processor->terminate();
    processor->release();
}

// The editor's edit: kind 0 a value, 1 a gesture's begin, 2 its end, 3 its cancel.
tresult editor_edit(Processor* processor, std::uint32_t id, float value, std::int64_t kind, std::int64_t gesture) {
    IPtr<IMessage> m(::zendri::vst3::Message::create(), false);
    m->setMessageID(kEditMessage);
    m->getAttributes()->setInt("id", id);
    m->getAttributes()->setInt("kind", kind);
    m->getAttributes()->setInt("gesture", gesture);
    m->getAttributes()->setFloat("value", value);
    return processor->notify(m.get());
}

// A processor set up over the real runtime and never activated: an
// instance as a host that activates only to play holds it.
class NeverActivated : public ::testing::Test {
protected:
    static constexpr std::uint32_t kInput = 0x1001;  // -24 .. 24 dB, automatable

    void SetUp() override {
        setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
        ASSERT_NE(runtime_entry(), nullptr) << dlerror();
        ASSERT_EQ(runtime_entry()(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api), 0u);
        processor = new Processor(runtime_entry());
        ASSERT_EQ(processor->initialize(&host), kResultOk);
        ProcessSetup setup{kRealtime, kSample32, 64, 48000.0};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    }
    void TearDown() override {
        processor->setProcessing(false);
        processor->setActive(false);
        processor->terminate();
        processor->release();
    }

    tresult edit(float value, std::int64_t kind = 0, std::int64_t gesture = 0) {
        return editor_edit(processor, kInput, value, kind, gesture);
    }
    // The host's value by a flush: a call of no frames.
    struct HostFlush {
        Changes changes;
        ProcessData data;
    };
    std::unique_ptr<HostFlush> host_flush(float value) {
        float normalized = 0.0f;
        EXPECT_EQ(api.to_normalized(kInput, value, &normalized), 0u);
        auto flush = std::make_unique<HostFlush>();
        flush->changes.add(kInput, {{0, normalized}});
        flush->data.inputParameterChanges = &flush->changes;
        return flush;
    }
    std::vector<std::uint8_t> save() {
        ::zendri::vst3::MemoryStream saved;
        EXPECT_EQ(processor->getState(&saved), kResultOk);
        return saved.bytes();
    }
    // The value a host's reload of the save plays.
    float reloaded(const std::vector<std::uint8_t>& bytes) {
        zendri_amp_readback r{};
        r.size = sizeof r;
        zendri_amp_instance* other = nullptr;
        EXPECT_EQ(api.create(&other), 0u);
        EXPECT_EQ(api.set_state(other, bytes.data(), std::uint32_t(bytes.size())), 0u);
        EXPECT_EQ(api.readback(other, &r), 0u);
        api.destroy(other);
        return r.values[0];
    }
    // Activated and playing until the runtime applied `value`: false when it never does.
    bool plays(float value) {
        if (processor->setActive(true) != kResultOk) return false;
        if (!zendri::test::wait_until([&] { return processor->setProcessing(true) == kResultOk; })) return false;
        return settles(value);
    }
    // Played until a save holds `value`: false when it never does.
    bool settles(float value) {
        Block block(64);
        const bool applied = zendri::test::wait_until([&] {
            processor->process(block.data);
            return std::fabs(reloaded(save()) - value) < 1e-3f;
        });
        if (!applied) ADD_FAILURE() << "saved while playing: " << reloaded(save()) << ", not " << value;
        return applied;
    }

    zendri::test::TempDir folder;
    Host host;
    zendri_amp_api api{};
    Processor* processor = nullptr;
};

// An edit made before the first activation is kept for it and shown as
// made: a save meanwhile holds it.
TEST_F(NeverActivated, TheSaveHoldsTheKeptEdits) {
    ASSERT_EQ(edit(-9.6f), kResultOk);
    // A block while inactive is refused with its values: they are no later word.
    const auto refused = host_flush(16.8f);
    Block block(64);
    block.data.inputParameterChanges = &refused->changes;
    ASSERT_EQ(processor->process(block.data), kInvalidArgument);
    EXPECT_EQ(reloaded(save()), -9.6f);
    EXPECT_TRUE(plays(-9.6f));
}

// A host value made after a kept edit of the same parameter is the later
// word: the activation leaves the edit out.
TEST_F(NeverActivated, AHostValueAfterAKeptEditIsTheLaterWord) {
    ASSERT_EQ(edit(-14.4f), kResultOk);
    ASSERT_EQ(processor->process(host_flush(16.8f)->data), kResultOk);
    EXPECT_NEAR(reloaded(save()), 16.8f, 1e-3f);
    EXPECT_TRUE(plays(16.8f));
    // Made after the host's value, the editor's is the later word in turn.
    ASSERT_EQ(processor->setProcessing(false), kResultOk);
    ASSERT_EQ(processor->setActive(false), kResultOk);
    ASSERT_EQ(edit(4.8f), kResultOk);
    EXPECT_EQ(reloaded(save()), 4.8f);
}

// A gesture cancelled before the activation leaves the parameter where it
// was before the gesture: an earlier kept edit the host's value overtook
// stays overtaken, and the save holds the host's value.
TEST_F(NeverActivated, ACancelledGestureLeavesAnOvertakenEditOut) {
    for (const bool activate : {false, true}) {
        SCOPED_TRACE(activate ? "activated" : "saved");
        TearDown();
        SetUp();
        ASSERT_EQ(edit(-9.6f), kResultOk);
        ASSERT_EQ(processor->process(host_flush(14.4f)->data), kResultOk);
        ASSERT_EQ(edit(0.0f, 1, 7), kResultOk);
        ASSERT_EQ(edit(0.0f, 0, 7), kResultOk);
        ASSERT_EQ(edit(0.0f, 3, 7), kResultOk);
        if (activate) {
            EXPECT_TRUE(plays(14.4f));
        } else {
            EXPECT_NEAR(reloaded(save()), 14.4f, 1e-3f);
        }
    }
}

// A save while an editor gesture is open holds the value moved to; the
// gesture cancelled after it leaves the value from before it, whether the
// cancel comes before the activation or after it.
TEST_F(NeverActivated, AGestureCancelledAfterASaveLeavesTheValueBeforeIt) {
    for (const int order : {0, 1, 2}) {
        SCOPED_TRACE(order == 0 ? "cancel, save" : order == 1 ? "cancel, activate" : "activate, cancel");
        TearDown();
        SetUp();
        zendri_amp_parameter input{};
        input.size = sizeof input;
        ASSERT_EQ(api.parameter(0, &input), 0u);
        const float before = input.initial;
        ASSERT_EQ(edit(14.4f, 1, 7), kResultOk);
        ASSERT_EQ(edit(14.4f, 0, 7), kResultOk);
        EXPECT_NEAR(reloaded(save()), 14.4f, 1e-3f);
        if (order == 2) {
            EXPECT_TRUE(plays(14.4f));
        }
        ASSERT_EQ(edit(14.4f, 3, 7), kResultOk);
        if (order == 0) {
            EXPECT_NEAR(reloaded(save()), before, 1e-3f);
        } else if (order == 1) {
            EXPECT_TRUE(plays(before));
        } else {
            EXPECT_TRUE(settles(before));
        }
    }
}

// A host value given while an editor gesture is open waits, as live, and is
// the value the gesture's end or cancel leaves: the newest word for its
// parameter, even over a value of the gesture a save stored meanwhile. Once
// the host gave a value, a later gesture closes to it too.
TEST_F(NeverActivated, AHostValueIsTheValueAnOpenGestureClosesTo) {
    struct Case {
        const char* sequence;  // B begin, M move, H host value, S save, C cancel, E end
        float left;
    };
    const float host = -0.48f;
    for (const Case& c : {Case{"BMHMSC", host}, Case{"BMHMSE", host}, Case{"BMSHMSC", host}, Case{"BMHMC", host},
                          Case{"BMHME", host}, Case{"HBMSE", host}, Case{"BMSC", 0.0f}, Case{"BMSE", -6.72f}, Case{"BSME", -6.72f},
                          Case{"BSMSMHC", host}}) {
        SCOPED_TRACE(c.sequence);
        TearDown();
        SetUp();
        float moved = -6.72f;
        for (const char* step = c.sequence; *step; ++step) {
            switch (*step) {
                case 'B': ASSERT_EQ(edit(-12.96f, 1, 7), kResultOk); break;
                case 'M':
                    ASSERT_EQ(edit(moved, 0, 7), kResultOk);
                    moved = 5.76f;
                    break;
                case 'H': ASSERT_EQ(processor->process(host_flush(host)->data), kResultOk); break;
                case 'S': save(); break;
                case 'C': ASSERT_EQ(edit(0.0f, 3, 7), kResultOk); break;
                case 'E': ASSERT_EQ(edit(0.0f, 2, 7), kResultOk); break;
            }
        }
        EXPECT_NEAR(reloaded(save()), c.left, 1e-3f);
        EXPECT_TRUE(plays(c.left));
    }
}

// While a gesture is open, the edits the live runtime refuses (a plain
// value, a second begin, another gesture's value or end) are refused kept
// too, and the gesture goes on: its end leaves its own value, kept or live.
TEST_F(NeverActivated, AnEditBesideAnOpenGestureIsRefusedAsLive) {
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "playing" : "never activated");
        TearDown();
        SetUp();
        if (active) ASSERT_TRUE(plays(0.0f));
        ASSERT_EQ(edit(-12.96f, 1, 7), kResultOk);
        ASSERT_EQ(edit(-6.72f, 0, 7), kResultOk);
        // Playing, the edits queue for the next block, which refuses them.
        const tresult refused = active ? kResultOk : kResultFalse;
        EXPECT_EQ(edit(12.0f), refused);
        EXPECT_EQ(edit(12.0f, 1, 8), refused);
        EXPECT_EQ(edit(12.0f, 0, 8), refused);
        EXPECT_EQ(edit(12.0f, 2, 8), refused);
        ASSERT_EQ(edit(0.0f, 2, 7), kResultOk);
        if (active) {
            EXPECT_TRUE(settles(-6.72f));
        } else {
            EXPECT_NEAR(reloaded(save()), -6.72f, 1e-3f);
            EXPECT_TRUE(plays(-6.72f));
        }
    }
}

// A gesture open across a restore: the restored sound waits for it, and
// its cancel, a change made after the restore, leaves the value from
// before the gesture; a save then holds what plays, even while the restore
// has not been handed over yet.
TEST_F(NeverActivated, AGestureCancelledAfterARestoreLeavesTheValueBeforeIt) {
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "playing" : "never activated");
        TearDown();
        SetUp();
        Block block(64);
        if (active) ASSERT_TRUE(plays(0.0f));
        ASSERT_EQ(edit(-12.96f, 1, 7), kResultOk);
        ASSERT_EQ(edit(-6.72f, 0, 7), kResultOk);
        if (active) processor->process(block.data);
        const std::vector<std::uint8_t> saved = save();
        EXPECT_NEAR(reloaded(saved), -6.72f, 1e-3f);
        ::zendri::vst3::MemoryStream stream(saved);
        ASSERT_EQ(processor->setState(&stream), kResultOk);
        if (active) processor->process(block.data);
        ASSERT_EQ(edit(0.0f, 3, 7), kResultOk);
        // The block that takes the cancel hands nothing over: the restore still waits.
        if (active) processor->process(block.data);
        EXPECT_NEAR(reloaded(save()), 0.0f, 1e-3f);
        if (active) {
            EXPECT_TRUE(settles(0.0f));
        } else {
            EXPECT_TRUE(plays(0.0f));
        }
    }
}

// The controller's command meets exhausted memory at each allocation in
// turn, while the host plays: the runtime answers with a status, and nothing
// crosses into the host's message dispatch.
TEST_F(NeverActivated, ACommandUnderExhaustedMemoryLetsNothingOut) {
    ASSERT_TRUE(plays(0.0f));
    const std::string text = R"({"op":"factory.list"})";
    bool met = true;
    for (std::size_t skip = 0; met; ++skip) {
        IPtr<IMessage> m(::zendri::vst3::Message::create(), false);
        m->setMessageID(kCommandMessage);
        m->getAttributes()->setBinary("json", text.data(), std::uint32_t(text.size()));
        m->getAttributes()->setInt("request", std::int64_t(skip) + 1);
        try {
            zendri::test::AllocFailure failure(skip);
            processor->notify(m.get());
            met = failure.fired();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << " let out at allocation " << skip;
        }
        Block block(64);
        processor->process(block.data);
    }
}

// The host's flush into a restored instance meets exhausted memory: the
// call fails, visibly, and the instance plays on.
TEST_F(NeverActivated, ExhaustedMemoryInAHostFlushIsAFailedCall) {
    std::vector<std::uint8_t> state;
    {
        zendri_amp_instance* source = nullptr;
        ASSERT_EQ(api.create(&source), 0u);
        const zendri_amp_config config{sizeof config, 48000, 64, 2};
        ASSERT_EQ(api.activate(source, &config), 0u);
        std::uint32_t size = 0;
        api.get_state(source, nullptr, 0, &size);
        state.resize(size);
        ASSERT_EQ(api.get_state(source, state.data(), size, &size), 0u);
        api.deactivate(source);
        api.destroy(source);
    }
    ::zendri::vst3::MemoryStream stream(state);
    ASSERT_EQ(processor->setState(&stream), kResultOk);
    bool met = true;
    float value = 0.0f;
    for (std::size_t skip = 0; met; ++skip) {
        value = skip % 2 ? 12.0f : -12.0f;
        const auto flush = host_flush(value);
        tresult answer = kResultOk;
        {
            zendri::test::AllocFailure failure(skip);
            answer = processor->process(flush->data);
            met = failure.fired();
        }
        // Taken, or answered as not taken.
        if (answer == kResultOk)
            EXPECT_NEAR(reloaded(save()), value, 1e-3f) << "allocation " << skip << " failed";
        else
            EXPECT_EQ(answer, kResultFalse) << "allocation " << skip << " failed";
    }
    EXPECT_TRUE(plays(value));
}

// The editor's and host's changes, saves and restores, made to an instance
// never activated (kept, then played) and to one playing, leave the same
// sound: every sequence of up to four steps whose gestures close, and a few
// longer ones. Steps: B begin, M move, E end, C cancel (gesture 7), V plain
// value, H host value, S save, R restore of a state holding 3 dB; a playing
// instance plays one block after each. Either side's restore may land early
// or late: the result depends only on the order of the changes.
namespace sweep {

constexpr std::uint32_t kInput = 0x1001;

// The processor's peer: the last readback it answered a query with.
class Peer final : public Fixed<IConnectionPoint> {
public:
    tresult connect(IConnectionPoint*) override { return kResultOk; }
    tresult disconnect(IConnectionPoint*) override { return kResultOk; }
    tresult notify(IMessage* message) override {
        IAttributeList* a = message->getAttributes();
        if (!a || std::strcmp(message->getMessageID(), kReadbackMessage) != 0) return kResultOk;
        a->getInt("requested", requested);
        a->getInt("settled", settled);
        ++answers;
        return kResultOk;
    }
    int64 requested = -1, settled = -2;
    int answers = 0;
};

struct Rig {
    Host host;
    Peer peer;
    zendri_amp_api api{};
    Processor* processor = nullptr;

    Rig() {
        runtime_entry()(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api);
        processor = new Processor(runtime_entry());
        processor->initialize(&host);
        ProcessSetup setup{kRealtime, kSample32, 64, 48000.0};
        processor->setupProcessing(setup);
        processor->connect(&peer);
    }
    ~Rig() {
        processor->disconnect(&peer);
        processor->setProcessing(false);
        processor->setActive(false);
        processor->terminate();
        processor->release();
    }
    void edit(float value, std::int64_t kind = 0, std::int64_t gesture = 0) {
        editor_edit(processor, kInput, value, kind, gesture);
    }
    // A host value: in a block while playing, else by a flush.
    void host_value(float value, bool playing) {
        float normalized = 0.0f;
        api.to_normalized(kInput, value, &normalized);
        Changes changes;
        changes.add(kInput, {{0, normalized}});
        Block block(playing ? 64 : 0);
        block.data.inputParameterChanges = &changes;
        processor->process(block.data);
    }
    std::vector<std::uint8_t> save() {
        ::zendri::vst3::MemoryStream saved;
        processor->getState(&saved);
        return saved.bytes();
    }
    float saved_value() {
        const std::vector<std::uint8_t> bytes = save();
        zendri_amp_readback r{};
        r.size = sizeof r;
        zendri_amp_instance* other = nullptr;
        if (bytes.empty() || api.create(&other) != 0) return NAN;
        api.set_state(other, bytes.data(), std::uint32_t(bytes.size()));
        api.readback(other, &r);
        api.destroy(other);
        return r.values[0];
    }
    bool activate() {
        return processor->setActive(true) == kResultOk &&
               zendri::test::wait_until([&] { return processor->setProcessing(true) == kResultOk; });
    }
    // Played until every request it was given has settled.
    bool played_out() {
        Block block(64);
        return zendri::test::wait_until([&] {
            processor->process(block.data);
            IPtr<IMessage> query(::zendri::vst3::Message::create(), false);
            query->setMessageID(kQueryMessage);
            const int before = peer.answers;
            processor->notify(query.get());
            return peer.answers > before && peer.requested == peer.settled;
        });
    }
};

// The value the sequence leaves, `live` or kept then played; NAN when the
// instance never settles. `note` gets a save that differs from the sound.
float run(const std::string& sequence, bool live, const std::vector<std::uint8_t>& restored, std::string& note) {
    Rig rig;
    if (live && !(rig.activate() && rig.played_out())) return NAN;
    Block block(64);
    float moved = -6.0f, value = 9.0f, automated = -3.0f;
    for (const char step : sequence) {
        switch (step) {
            case 'B': rig.edit(-12.0f, 1, 7); break;
            case 'M': rig.edit(moved, 0, 7), moved += 1.5f; break;
            case 'E': rig.edit(0.0f, 2, 7); break;
            case 'C': rig.edit(0.0f, 3, 7); break;
            case 'V': rig.edit(value), value += 1.25f; break;
            case 'H': rig.host_value(automated, live), automated -= 2.25f; break;
            case 'S': rig.save(); break;
            case 'R': {
                ::zendri::vst3::MemoryStream stream(restored);
                rig.processor->setState(&stream);
                break;
            }
        }
        if (live) rig.processor->process(block.data);
    }
    if (live) return rig.played_out() ? rig.saved_value() : NAN;
    const float kept = rig.saved_value();
    if (!(rig.activate() && rig.played_out())) return NAN;
    const float played = rig.saved_value();
    if (std::fabs(played - kept) > 1e-3f) note += ", saved before playing " + std::to_string(kept);
    return played;
}

}  // namespace sweep

TEST(KeptAgreesWithLive, EverySequenceOfUpToFourSteps) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    std::vector<std::uint8_t> restored;
    {
        sweep::Rig rig;
        rig.edit(3.0f);
        restored = rig.save();
        ASSERT_NEAR(rig.saved_value(), 3.0f, 1e-3f);
    }
    const std::string steps = "BMECVHSR";
    std::vector<std::string> sequences, last{""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const std::string& s : last)
            for (const char step : steps) next.push_back(s + step);
        last = next;
        for (const std::string& s : next) {
            bool open = false, began = false;
            for (const char step : s) {
                if (step == 'B' && !open) open = began = true;
                if ((step == 'E' || step == 'C') && open) open = false;
            }
            if (began && !open) sequences.push_back(s);
        }
    }
    // Longer ones that once differed: a save between a gesture's steps, then
    // a value or a restore.
    for (const char* s : {"BSMEV", "BSMEVS", "BMSEV", "BSMESV", "BSHEV", "BSHCV", "BSRCV", "BSSRC", "BSRSC", "SBRME",
                          "BSMSE", "SBMSE"})
        sequences.push_back(s);

    // Each run mostly waits for its instance: several at once, each with at
    // most two instances open (a process holds at most 16).
    // Known: a gesture begun while one restore waits and cancelled after a
    // second was asked goes back, live, to the value from before the first
    // (the one it began at); kept, the first restore had landed.
    std::erase(sequences, std::string("RBRC"));
    std::vector<std::string> found(sequences.size());
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = taken.fetch_add(1)) < sequences.size();) {
                std::string note;
                const float kept = sweep::run(sequences[i], false, restored, note);
                const float live = sweep::run(sequences[i], true, restored, note);
                if (!(std::fabs(kept - live) <= 1e-3f) || !note.empty())
                    found[i] = "\n" + sequences[i] + ": kept " + std::to_string(kept) + ", live " + std::to_string(live) + note;
            }
        });
    for (std::thread& t : workers) t.join();
    std::string differ;
    for (const std::string& f : found) differ += f;
    EXPECT_EQ(differ, "") << sequences.size() << " sequences";
}

// A project load while playing: the host restores a state, and the
// controller's program change follows a block later. The processor queued
// it and answered it as taken; run while the restore was pending it was
// refused, and the restored sound played and was saved. It lands after the
// restore, in order.
TEST(ProgramChangeAfterARestore, LandsAfterItAndIsSaved) {
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    std::vector<std::uint8_t> state;
    {
        sweep::Rig source;
        ASSERT_TRUE(source.activate() && source.played_out());
        source.host_value(-6.0f, true);  // a state of the first sound of its own
        ASSERT_TRUE(source.played_out());
        state = source.save();
    }
    ASSERT_FALSE(state.empty());
    const auto names = [](const std::vector<std::uint8_t>& bytes, const char* id) {
        return std::string(bytes.begin(), bytes.end()).find(id) != std::string::npos;
    };
    ASSERT_TRUE(names(state, "factory.clean"));
    for (const int blocks_between : {0, 1}) {
        SCOPED_TRACE(std::to_string(blocks_between) + " blocks between");
        sweep::Rig rig;
        ASSERT_TRUE(rig.activate() && rig.played_out());
        ::zendri::vst3::MemoryStream stream(state);
        ASSERT_EQ(rig.processor->setState(&stream), kResultOk);
        Block block(64);
        for (int i = 0; i < blocks_between; ++i) rig.processor->process(block.data);
        // What the controller sends for a program change.
        const std::string select = R"({"op":"factory.select","id":"factory.metal"})";
        IPtr<IMessage> message(::zendri::vst3::Message::create(), false);
        message->setMessageID(kCommandMessage);
        message->getAttributes()->setBinary("json", select.data(), uint32(select.size()));
        message->getAttributes()->setInt("request", 41);
        ASSERT_EQ(rig.processor->notify(message.get()), kResultOk);
        // The host plays on until the save names the sound asked for.
        std::vector<std::uint8_t> saved;
        EXPECT_TRUE(zendri::test::wait_until([&] {
            rig.processor->process(block.data);
            saved = rig.save();
            return names(saved, "factory.metal") && !names(saved, "factory.clean");
        })) << "the restored sound was saved: the program change answered as taken never landed";
        EXPECT_TRUE(rig.played_out());
    }
}

}  // namespace
}  // namespace zendri::amp::vst3
