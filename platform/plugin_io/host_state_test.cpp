#include "platform/plugin_io/host_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zendri::plugin_io {
namespace {

using Bytes = std::vector<uint8_t>;

// A plug-in side whose answers a test scripts; it records what it was sent.
struct FakeTarget final : HostStateTarget {
    std::deque<Sent> answers;      // for send(); Queued when empty
    Progress progress_now = Progress::Waiting;
    bool way_clear = true;
    int failure_code = 2;
    std::vector<Bytes> sent;
    Bytes playing;

    Progress progress() override { return progress_now; }
    bool make_way() override { return way_clear; }
    Sent send(std::span<const uint8_t> bytes, int& failure) override {
        sent.emplace_back(bytes.begin(), bytes.end());
        Sent a = Sent::Queued;
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        if (a == Sent::Done) playing.assign(bytes.begin(), bytes.end());
        if (a == Sent::Failed) failure = failure_code;
        return a;
    }
};

TEST(HostStateHold, HeldStatesAreSavedReplacedAndRetried) {
    FakeTarget t;
    HostStateHold hold(t, 100000);  // no retry within the test: settle is called by hand
    // Done at once: nothing held.
    t.answers = {HostStateTarget::Sent::Done};
    EXPECT_EQ(hold.accept({1}), 0);
    EXPECT_FALSE(hold.held());

    // Queued: held until the audio side reports it landed; a save returns it.
    EXPECT_EQ(hold.accept({2}), HostStateHold::kHeld);
    ASSERT_TRUE(hold.held());
    EXPECT_EQ(*hold.held(), Bytes{2});
    // A second restore while the first is on its way replaces it (not a
    // refusal), though the plug-in cannot take it yet.
    t.answers = {HostStateTarget::Sent::Retry};
    EXPECT_EQ(hold.accept({3}), HostStateHold::kHeld);
    EXPECT_EQ(*hold.held(), Bytes{3});
    // The first one landing does not clear the newer one: it is sent next.
    t.progress_now = HostStateTarget::Progress::Landed;
    t.answers = {HostStateTarget::Sent::Queued};
    EXPECT_EQ(hold.settle(), HostStateHold::kHeld);
    EXPECT_EQ(t.sent.back(), Bytes{3});
    EXPECT_EQ(hold.settle(), 0);
    EXPECT_FALSE(hold.held());

    // Refused by the audio side (overtaken): sent again.
    t.progress_now = HostStateTarget::Progress::Refused;
    EXPECT_EQ(hold.accept({4}), HostStateHold::kHeld);
    const size_t before = t.sent.size();
    EXPECT_EQ(hold.settle(), HostStateHold::kHeld);
    EXPECT_EQ(t.sent.size(), before + 1);
    EXPECT_EQ(t.sent.back(), Bytes{4});

    // Busy or stale: kept and tried again; something in the way: not sent.
    FakeTarget busy;
    HostStateHold second(busy, 100000);
    busy.answers = {HostStateTarget::Sent::Retry, HostStateTarget::Sent::Retry, HostStateTarget::Sent::Done};
    EXPECT_EQ(second.accept({5}), HostStateHold::kHeld);
    busy.way_clear = false;
    EXPECT_EQ(second.settle(), HostStateHold::kHeld);
    EXPECT_EQ(busy.sent.size(), 1u);
    busy.way_clear = true;
    EXPECT_EQ(second.settle(), HostStateHold::kHeld);
    EXPECT_EQ(second.settle(), 0);
    EXPECT_EQ(busy.playing, Bytes{5});

    // A refusal for good is reported once and nothing stays held.
    busy.answers = {HostStateTarget::Sent::Failed};
    EXPECT_EQ(second.accept({6}), 2);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.settle(), 0);
}

// Found by the torture host: damaged bytes refused while an earlier restore
// was still held dropped that restore, so a save returned the state from
// before it.
// An edit of the plug-in's own while a host state is held: the later of the
// two wins, so the edit goes into the held bytes, which are what is sent and
// saved from then on; with nothing held the caller applies it as usual.
TEST(HostStateHold, EditsWhileHeldGoIntoTheHeldState) {
    auto add = [](uint8_t v) {
        return [v](Bytes& b) {
            b.push_back(v);
            return true;
        };
    };
    struct Case {
        const char* name;
        std::deque<HostStateTarget::Sent> first;  // the host state's first send
        HostStateTarget::Progress before_edit;
        bool edited;
        Bytes held_after;
    } cases[] = {
        {"kept for a retry", {HostStateTarget::Sent::Retry}, HostStateTarget::Progress::Waiting, true, {7, 1}},
        {"on its way", {HostStateTarget::Sent::Queued}, HostStateTarget::Progress::Waiting, true, {7, 1}},
        {"landed meanwhile", {HostStateTarget::Sent::Queued}, HostStateTarget::Progress::Landed, false, {}},
        {"landed at once", {HostStateTarget::Sent::Done}, HostStateTarget::Progress::Waiting, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTarget t;
        HostStateHold hold(t, 100000);
        t.answers = c.first;
        hold.accept({7});
        t.progress_now = c.before_edit;
        t.answers = {HostStateTarget::Sent::Retry};
        EXPECT_EQ(hold.edit_held(add(1)), c.edited);
        EXPECT_EQ(hold.held().value_or(Bytes{}), c.held_after);
        if (c.edited) { EXPECT_EQ(t.sent.back(), c.held_after) << "the edited state is the one sent"; }
    }
    // An edit that cannot be made changes nothing.
    FakeTarget t;
    HostStateHold hold(t, 100000);
    t.answers = {HostStateTarget::Sent::Retry};
    hold.accept({7});
    EXPECT_FALSE(hold.edit_held([](Bytes&) { return false; }));
    EXPECT_EQ(*hold.held(), Bytes{7});
}

TEST(HostStateHold, ARefusedRestoreKeepsTheOneHeldBefore) {
    FakeTarget t;
    HostStateHold hold(t, 100000);
    EXPECT_EQ(hold.accept({7}), HostStateHold::kHeld);
    t.answers = {HostStateTarget::Sent::Failed};
    EXPECT_EQ(hold.accept({8}), 2);
    ASSERT_TRUE(hold.held());
    EXPECT_EQ(*hold.held(), Bytes{7});
    // Still brought in: sent again and cleared once it lands.
    EXPECT_EQ(t.sent.back(), Bytes{7});
    t.progress_now = HostStateTarget::Progress::Landed;
    EXPECT_EQ(hold.settle(), 0);
    EXPECT_FALSE(hold.held());
}

// Found by the torture host (twins, twins-state): a held restore that had
// already landed, though no one had asked yet, was sent again when newer
// bytes were refused, and took back what came after it.
TEST(HostStateHold, ARefusedRestoreDoesNotResendOneThatLanded) {
    FakeTarget t;
    HostStateHold hold(t, 100000);
    EXPECT_EQ(hold.accept({7}), HostStateHold::kHeld);
    t.progress_now = HostStateTarget::Progress::Landed;  // the audio side took it
    t.answers = {HostStateTarget::Sent::Failed};
    EXPECT_EQ(hold.accept({8}), 2);
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(t.sent, (std::vector<Bytes>{{7}, {8}}));
}

// The audio side's view of the order: automation given after a held state
// waits while the state is held and not known to have landed; the block after
// a block took the queued state gives it again, before the hold looks; what
// waited behind a state goes once a newer one is accepted.
TEST(HostStateHold, AutomationWaitsBehindAHeldStateAndGoesWithANewerOne) {
    struct Marked final : HostStateTarget {
        std::deque<Sent> answers;
        Progress progress() override { return Progress::Waiting; }
        bool make_way() override { return true; }
        Sent send(std::span<const uint8_t>, int& failure) override {
            Sent a = answers.empty() ? Sent::Queued : answers.front();
            if (!answers.empty()) answers.pop_front();
            if (a == Sent::Failed) failure = 2;
            ++transaction;
            return a;
        }
        HostStateOrder::Mark queued_at() override { return {1, transaction}; }
        std::uint64_t transaction = 0;
    } t;
    HostStateHold hold(t, 100000);
    AutomationBehindHostState audio;
    std::uint64_t taken = 0;  // the last transaction a block took
    const auto landed = [&](const HostStateOrder::Mark& m) { return m.epoch == 1 && m.transaction <= taken; };
    EXPECT_FALSE(audio.begin(hold.order(), landed).wait);

    // Busy: held and not sent, so nothing tells the audio side it is in.
    t.answers = {HostStateTarget::Sent::Retry};
    EXPECT_EQ(hold.accept({1}), HostStateHold::kHeld);
    auto v = audio.begin(hold.order(), landed);
    EXPECT_TRUE(v.wait);
    EXPECT_TRUE(v.drop);  // what waited before this state is older than it
    EXPECT_TRUE(audio.begin(hold.order(), landed).wait);
    EXPECT_FALSE(audio.begin(hold.order(), landed).drop);
    // Sent and queued: waits until a block took it, then no longer, though
    // the hold has not looked since.
    EXPECT_EQ(hold.settle(), HostStateHold::kHeld);
    HostStateOrder::Look look;
    ASSERT_TRUE(hold.order().look(look));
    EXPECT_EQ(look.mark.transaction, t.transaction);
    EXPECT_TRUE(audio.begin(hold.order(), landed).wait);
    taken = t.transaction;
    v = audio.begin(hold.order(), landed);
    EXPECT_FALSE(v.wait);
    EXPECT_FALSE(v.drop);
    taken = 0;  // a later epoch's restores do not bring it back
    EXPECT_FALSE(audio.begin(hold.order(), landed).wait);

    // A newer state: what waits goes, and the automation waits for that one.
    EXPECT_EQ(hold.accept({2}), HostStateHold::kHeld);
    v = audio.begin(hold.order(), landed);
    EXPECT_TRUE(v.drop);
    EXPECT_TRUE(v.wait);
    // Landed at once, or refused for good with nothing held: nothing to wait for.
    t.answers = {HostStateTarget::Sent::Done};
    EXPECT_EQ(hold.accept({3}), 0);
    v = audio.begin(hold.order(), landed);
    EXPECT_TRUE(v.drop);
    EXPECT_FALSE(v.wait);
    t.answers = {HostStateTarget::Sent::Failed};
    EXPECT_EQ(hold.accept({4}), 2);
    EXPECT_FALSE(audio.begin(hold.order(), landed).wait);
}

// A state the plug-in refuses replaces nothing: the automation waiting from
// before it must still land. Blocks meeting the call while the bytes are
// judged wait without dropping; after the refusal the order is as before,
// with or without an earlier state still held.
TEST(HostStateHold, ARefusedStateDropsNoAutomationWaitingBeforeIt) {
    struct Judging final : HostStateTarget {
        std::function<void()> during_send;
        std::deque<Sent> answers;
        Progress progress() override { return Progress::Waiting; }
        bool make_way() override { return true; }
        Sent send(std::span<const uint8_t>, int& failure) override {
            if (during_send) during_send();
            Sent a = answers.empty() ? Sent::Queued : answers.front();
            if (!answers.empty()) answers.pop_front();
            if (a == Sent::Failed) failure = 2;
            ++transaction;
            return a;
        }
        HostStateOrder::Mark queued_at() override { return {1, transaction}; }
        std::uint64_t transaction = 0;
    };
    for (const bool held_before : {false, true}) {
        SCOPED_TRACE(held_before ? "a state held before" : "nothing held");
        Judging t;
        HostStateHold hold(t, 100000);
        AutomationBehindHostState audio;
        const auto landed = [](const HostStateOrder::Mark&) { return false; };
        if (held_before) EXPECT_EQ(hold.accept({1}), HostStateHold::kHeld);
        audio.begin(hold.order(), landed);
        const std::uint64_t states = hold.order().states();
        // Every send: the refused bytes, then the held state sent again.
        std::vector<AutomationBehindHostState::Verdict> during;
        t.during_send = [&] { during.push_back(audio.begin(hold.order(), landed)); };
        t.answers = {HostStateTarget::Sent::Failed};
        EXPECT_EQ(hold.accept({2}), 2);
        ASSERT_EQ(during.size(), held_before ? 2u : 1u);
        for (const auto& v : during) {
            EXPECT_TRUE(v.wait) << "a block passed automation while the state was judged";
            EXPECT_FALSE(v.drop) << "a block met the refused state while it was judged";
        }
        t.during_send = nullptr;
        const auto after = audio.begin(hold.order(), landed);
        EXPECT_FALSE(after.drop) << "the refused state still counts: what waited before it goes";
        EXPECT_EQ(after.wait, held_before);
        EXPECT_EQ(hold.order().states(), states);
        // A state taken afterwards is counted as ever.
        EXPECT_EQ(hold.accept({3}), HostStateHold::kHeld);
        EXPECT_TRUE(audio.begin(hold.order(), landed).drop);
        EXPECT_EQ(hold.order().states(), states + 1);
    }
}

// A target may step in for the audio side from a host's call between blocks,
// never from the retry thread, which meets blocks at any moment: it can tell
// the two apart.
TEST(HostStateHold, TargetsTellTheRetryThreadFromTheHostsCall) {
    struct Recording final : HostStateTarget {
        std::mutex m;
        std::vector<bool> on_retry;
        Progress progress() override { return Progress::Waiting; }
        bool make_way() override { return true; }
        Sent send(std::span<const uint8_t>, int&) override {
            std::lock_guard lock(m);
            on_retry.push_back(HostStateHold::on_retry_thread());
            return on_retry.size() < 3 ? Sent::Retry : Sent::Done;
        }
    } t;
    HostStateHold hold(t, 1);
    EXPECT_EQ(hold.accept({1}), HostStateHold::kHeld);
    for (int i = 0; i < 60000 && hold.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(hold.held());
    hold.stop();
    ASSERT_EQ(t.on_retry.size(), 3u);
    EXPECT_FALSE(t.on_retry[0]);
    EXPECT_TRUE(t.on_retry[1]);
    EXPECT_TRUE(t.on_retry[2]);
    EXPECT_FALSE(HostStateHold::on_retry_thread());
}

}  // namespace
}  // namespace zendri::plugin_io
