// The engine's access to hosted plug-ins' private control tables, through a
// CLAP plug-in of our own (the EQ one over the real EQ runtime), and the
// CLAP main-thread service.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/control/eq_control_access.h"
#include "engine/control/testing/test_control_fixture.h"
#include "engine/control/zendri_control_access.h"
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_node.h"

namespace zendri {
namespace {

// Drives the engine's control classes against one loaded test plug-in whose ControlFixture both
// scripts the answers and records the calls. Rig creates a control node and an EQ node, then finds
// the fixture inside the loaded bundle, so a test writes its fields, calls through the engine and
// reads the counters back. Tests with several stages often assign a new ControlFixture between
// them, which drops earlier counts and scripted faults. The engine belongs to each test, but the
// fixture lives in the plug-in and is shared, so SetUp resets it too.
const char* const kNoControls = "This plug-in does not offer its controls to the host (studio.zendri.control/1)";
// Both texts are compared whole with the thrown message, so rewording either one in the engine
// means changing it here as well.
const char* const kNoEq = "Device does not expose the public EQ control capability; update the plugin";

// Used under two alias names, so the control and EQ tests form separate suites with the same
// setup.
struct Rig : ::testing::Test {
    AudioEngine e;
    ControlFixture* fx = nullptr;
    // The nodes come first because creating them is what loads the bundle that the lookup below
    // relies on. A fatal assertion here keeps the test body from running with a zero id or a null
    // fixture.
    void SetUp() override {
        e.initialize();
        control = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.control");
        eq = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.eq");
        ASSERT_NE(control, 0u);
        ASSERT_NE(eq, 0u);
        // RTLD_NOLOAD loads nothing: it gives a handle only if the bundle is already in the
        // process, so fx belongs to the same copy the nodes run. The handle still counts as a
        // reference, which the close below gives back; the nodes' own load keeps fx valid.
        void* h = ::dlopen(ZENDRI_TEST_CONTROL_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        fx = static_cast<ControlFixture*>(::dlsym(h, "fixture_control"));
        ::dlclose(h);
        ASSERT_NE(fx, nullptr);
        *fx = ControlFixture{};
    }
    // Copies by length and adds no terminator, so a text may hold a zero byte. The text must fit
    // the fixture's buffer.
    void say(const std::string& text) {
        std::memcpy(fx->text, text.data(), text.size());
        fx->text_length = static_cast<std::uint32_t>(text.size());
    }
    template <class F>
    std::string error_of(F f) {
        try {
            f();
        } catch (const std::exception& x) {
            return x.what();
        }
        // A call that does not throw yields this marker, so a missing error can't be mistaken for
        // an exception with an empty message.
        return "(no error)";
    }
    std::uint32_t control = 0, eq = 0;
};

using ControlAccess = Rig;

TEST_F(ControlAccess, DescribeReadsTextsThatGrowOnceOrTwice) {
    say("{\"model\":1}");
    EXPECT_EQ(ZendriControlAccess::describe(e, control), "{\"model\":1}");
    EXPECT_EQ(fx->describe_calls, 1u);
    // The first call offers 8192 bytes, and the short text fits, so there is no second call.
    EXPECT_EQ(fx->capacities[0], 8192u);

    *fx = ControlFixture{};
    // 9999 characters do not fit the first 8192 bytes. The second call offers 10000, the text plus
    // one byte for its terminator.
    const std::string big(9999, 'x');
    say(big);
    EXPECT_EQ(ZendriControlAccess::describe(e, control), big);
    EXPECT_EQ(fx->describe_calls, 2u);
    EXPECT_EQ(fx->capacities[1], 10000u);

    *fx = ControlFixture{};
    // The explicit length keeps all five bytes; building from the bare literal would stop at the
    // zero. The result ends at that zero, so "cd" is dropped.
    say(std::string("ab\0cd", 5));
    EXPECT_EQ(ZendriControlAccess::describe(e, control), "ab");
}

TEST_F(ControlAccess, DescribeRefusesUnusableAnswers) {
    // Each answer is a status and the size it asks for. Status 1 leads to another call only when
    // the size exceeds the buffer just offered: 8000 is below the first 8192, and a second 9000
    // equals the 9000 just given, so both end as unreadable. 16777217, one byte over 16 MiB, is
    // refused as well. In the last row every size is larger than the one before, so the calls run
    // out and the other message appears.
    struct Case {
        std::vector<ControlFixture::Answer> answers;
        const char* error;
    } cases[] = {
        {{{1, 8000}}, "The plug-in's control text is unreadable (status 1)"},
        {{{1, 16777217}}, "The plug-in's control text is unreadable (status 1)"},
        {{{5, 0}}, "The plug-in's control text is unreadable (status 5)"},
        {{{1, 9000}, {1, 9000}}, "The plug-in's control text is unreadable (status 1)"},
        {{{1, 9000}, {1, 10000}, {1, 11000}}, "The plug-in's control text kept growing"},
    };
    for (const Case& c : cases) {
        *fx = ControlFixture{};
        for (const auto& a : c.answers) fx->answers[fx->answer_count++] = a;
        EXPECT_EQ(error_of([&] { ZendriControlAccess::describe(e, control); }), c.error);
    }
    // Three calls suffice when the third fits.
    *fx = ControlFixture{};
    // The 8192-byte call is told 9000 and the 9000-byte call is told 9500. The third call has no
    // scripted answer left, so it delivers the text set by say.
    fx->answers[0] = {1, 9000};
    fx->answers[1] = {1, 9500};
    fx->answer_count = 2;
    say("ok");
    EXPECT_EQ(ZendriControlAccess::describe(e, control), "ok");
    EXPECT_EQ(fx->capacities[2], 9500u);
}

TEST_F(ControlAccess, ApplyPassesTheTextAndReportsRefusals) {
    auto ok = ZendriControlAccess::apply(e, control, "{\"cab\":2}");
    EXPECT_EQ(ok.status, 0u);
    EXPECT_EQ(ok.message, "");
    EXPECT_STREQ(fx->last_json, "{\"cab\":2}");
    // An accepted change never asks the plug-in for its error text.
    EXPECT_EQ(fx->error_calls, 0u);

    fx->apply_status = 2;
    std::strcpy(fx->error, "no such cabinet");
    auto refused = ZendriControlAccess::apply(e, control, "{}");
    EXPECT_EQ(refused.status, 2u);
    EXPECT_EQ(refused.message, "no such cabinet");

    fx->apply_status = 3;
    // Now the error text call fails too. The host words the message itself, using the status of
    // the change (3) and not that of the failed text call (4), and the older text still in the
    // fixture does not leak in.
    fx->error_status = 4;
    auto silent = ZendriControlAccess::apply(e, control, "{}");
    EXPECT_EQ(silent.status, 3u);
    EXPECT_EQ(silent.message, "the plug-in refused the change (status 3)");
}

TEST_F(ControlAccess, InvalidTablesMissingNodesAndOtherPluginsOfferNothing) {
    EXPECT_TRUE(ZendriControlAccess::available(e, control));
    EXPECT_FALSE(ZendriControlAccess::available(e, eq));  // offers only the EQ table
    EXPECT_FALSE(ZendriControlAccess::available(e, 9999));
    // One byte short of the 40 that is accepted. The node is already running and was available a
    // moment ago, so the table is checked again on each of these calls.
    fx->table_size = 39;
    EXPECT_FALSE(ZendriControlAccess::available(e, control));
    // The size is put back first, so the version alone causes the next refusal.
    fx->table_size = 40;
    fx->table_version = 2;
    EXPECT_FALSE(ZendriControlAccess::available(e, control));
    EXPECT_EQ(error_of([&] { ZendriControlAccess::describe(e, control); }), kNoControls);
    EXPECT_EQ(error_of([&] { ZendriControlAccess::apply(e, control, "{}"); }), kNoControls);
}

TEST_F(ControlAccess, MainThreadServiceRunsEachPendingRequestOnce) {
    for (std::uint32_t id : {control, eq}) {
        CLAPPluginInstance* clap = e.plugin_node(id)->clap_instance();
        // Calls the host callback directly, as a plug-in would; this only marks the request, and
        // the plug-in's main-thread function runs later, inside service.
        clap->host.request_callback(&clap->host);
    }
    EXPECT_EQ(PluginMainThread::service(e), 2u);
    EXPECT_EQ(fx->main_thread_calls, 2u);
    // Taking a request clears it, so a second pass finds nothing and makes no further calls.
    EXPECT_EQ(PluginMainThread::service(e), 0u);
    EXPECT_EQ(fx->main_thread_calls, 2u);
}

// Requests made from another thread while the service runs are each taken
// exactly once: in the call that sees them or in the next.
TEST_F(ControlAccess, MainThreadRequestsFromAnotherThreadAreNeverLostNorDoubled) {
    CLAPPluginInstance* clap = e.plugin_node(control)->clap_instance();
    constexpr int kRequests = 2000;
    std::atomic<int> made{0};
    // Either side that finds nothing to do sleeps a moment rather than spin:
    // on a loaded machine a spinning side burns the core the other one needs.
    const auto wait_a_moment = [] { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
    std::thread other([&] {
        // Waits until the previous request has been taken, so at most one is outstanding and each
        // of the 2000 can be counted by itself.
        for (int i = 0; i < kRequests; ++i) {
            while (clap->callback_requested.load(std::memory_order_acquire) != 0) wait_a_moment();
            clap->host.request_callback(&clap->host);
            // Counted only after the request is made. The release pairs with the acquire in the
            // loop below, so a reader that sees 2000 also sees the last request.
            made.fetch_add(1, std::memory_order_release);
        }
    });
    std::uint32_t served = 0;
    // Both conditions are needed: the count alone could end the loop with the last request still
    // pending.
    while (made.load(std::memory_order_acquire) < kRequests || clap->callback_requested.load() != 0) {
        const std::uint32_t now = PluginMainThread::service(e);
        served += now;
        if (now == 0) wait_a_moment();
    }
    other.join();
    // Anything taken here still counts, so a request served twice would push the total past 2000.
    served += PluginMainThread::service(e);
    EXPECT_EQ(served, static_cast<std::uint32_t>(kRequests));
    EXPECT_EQ(fx->main_thread_calls, static_cast<std::uint32_t>(kRequests));
}

// The host's main thread services requests while a worker thread publishes
// and destroys plug-in nodes: the walk never meets a list being reallocated
// or a node being destroyed, and every request is taken exactly once.
TEST_F(ControlAccess, MainThreadServiceWalksSafelyWhileNodesComeAndGo) {
    // The worker destroys only nodes it created itself, so this pointer stays valid throughout.
    CLAPPluginInstance* clap = e.plugin_node(control)->clap_instance();
    std::atomic<bool> editing{true};
    std::atomic<int> edits{0};
    std::thread worker([&] {
        for (int i = 0; i < 40; ++i) {
            const std::uint32_t a = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.control");
            const std::uint32_t b = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.eq");
            if (a) e.destroy_plugin_node(a);
            if (b) e.destroy_plugin_node(b);
            // An id of 0 means creation failed. Only rounds in which both nodes were created
            // count, so the final 40 shows that none failed.
            if (a && b) edits.fetch_add(1);
        }
        editing = false;
    });
    std::uint32_t requested = 0, served = 0;
    while (editing.load()) {
        // Asks again only once the last request was taken, which keeps requested and served
        // comparable one to one.
        if (clap->callback_requested.load(std::memory_order_acquire) == 0) {
            clap->host.request_callback(&clap->host);
            ++requested;
        }
        served += PluginMainThread::service(e);
    }
    worker.join();
    served += PluginMainThread::service(e);
    EXPECT_EQ(edits.load(), 40);
    EXPECT_GT(requested, 0u);
    EXPECT_EQ(served, requested);
    EXPECT_EQ(fx->main_thread_calls, requested);
    // Only the two nodes made in SetUp remain.
    EXPECT_EQ(e.plugin_node_ptrs().size(), 2u);
}

using EqAccess = Rig;

TEST_F(EqAccess, CommandsSettleThroughForcedFlushes) {
    ASSERT_TRUE(EqControlAccess::available(e, eq));
    const ZEQ_Observation before = EqControlAccess::observe(e, eq);
    const auto params = EqControlAccess::parameters(e, eq);
    ASSERT_EQ(params.size(), 410u);
    const std::uint32_t output = params[0].id;
    // A quarter of the way up the range: a range of 0 to 8 would give 2. The observation must
    // return exactly this value.
    const double target = params[0].minimum + (params[0].maximum - params[0].minimum) / 4;
    auto r = EqControlAccess::command(e, eq, 0, before.epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {{output, target}});
    EXPECT_EQ(r.status, 0u);
    EXPECT_NE(r.receipt.applied_generation, 0u);
    EXPECT_NE(r.receipt.transaction, 0u);
    // The requested values follow the order of parameters(), so entry 0 belongs to params[0].
    EXPECT_EQ(r.observation.requested[0], target);
    EXPECT_EQ(fx->last_origin, 2u);
    EXPECT_GE(fx->resets, 1u);  // the stream is stopped: a stopped boundary

    const auto again = EqControlAccess::receipt(e, eq, r.receipt.epoch, r.receipt.transaction);
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(EqControlAccess::receipt(e, eq, r.receipt.epoch, 999999).status, 1u);  // unknown: 8 reads as waiting
}

TEST_F(EqAccess, SettlingStopsAtFinalStatusesAndGivesUpAfterFourRounds) {
    const std::uint64_t epoch = EqControlAccess::observe(e, eq).epoch;
    // Status 3 is final: the command returns at once without a flush, yet still with a filled
    // observation.
    fx->command_status = 3;
    auto refused = EqControlAccess::command(e, eq, 0, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {});
    EXPECT_EQ(refused.status, 3u);
    EXPECT_EQ(fx->flushes, 0u);  // not pumped
    EXPECT_EQ(refused.observation.size, sizeof(ZEQ_Observation));

    *fx = ControlFixture{};
    // Command status 1 with receipt status 8 means still waiting. Each round makes one flush and
    // one receipt call, and after four of them the command returns its own status 1.
    fx->command_status = 1;
    fx->receipt_status = 8;
    auto waiting = EqControlAccess::command(e, eq, 0, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {});
    EXPECT_EQ(waiting.status, 1u);
    EXPECT_EQ(fx->flushes, 4u);
    EXPECT_EQ(fx->receipt_calls, 4u);

    *fx = ControlFixture{};
    // A receipt status of 6 ends the settling and becomes the command's result.
    fx->receipt_status = 6;
    EXPECT_EQ(EqControlAccess::command(e, eq, 0, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {}).status, 6u);
}

TEST_F(EqAccess, CommandLimitsOriginAndStoppedBoundary) {
    const std::uint64_t epoch = EqControlAccess::observe(e, eq).epoch;
    // One value over the limit of 512. The check comes before the plug-in is reached, so
    // command_calls stays 0.
    EqControlAccess::Values values(513, {1, 0.0});
    EXPECT_THROW(EqControlAccess::command(e, eq, 0, epoch, 0, 0, 0, 0, values), std::invalid_argument);
    EXPECT_EQ(fx->command_calls, 0u);
    values.resize(512);
    EqControlAccess::command(e, eq, 0, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, values);
    EXPECT_EQ(fx->last_count, 512u);

    *fx = ControlFixture{};
    EqControlAccess::command(e, eq, 15, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {});
    EXPECT_EQ(fx->last_kind, 15u);
    // Kind 15 causes no reset, although the stream is stopped here just as it is for kind 0 above.
    EXPECT_EQ(fx->resets, 0u);
    EqControlAccess::command(e, eq, 12, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {});
    // Kind 12 is sent with origin 0, where kind 0 was sent with origin 2.
    EXPECT_EQ(fx->last_origin, 0u);
    EXPECT_TRUE(EqControlAccess::pump_stopped(e, eq));
}

TEST_F(EqAccess, StatePresetsAndRestoreRoundTrip) {
    // Taken before a preset is loaded, so the restore further down returns to the starting state.
    const auto saved = EqControlAccess::state(e, eq);
    ASSERT_FALSE(saved.empty());
    const auto factory = EqControlAccess::preset(e, eq, 0);
    EXPECT_FALSE(factory.empty());
    // rfind with position 0 tests only how the message starts, which leaves the EQ's status number
    // open.
    EXPECT_EQ(error_of([&] { EqControlAccess::preset(e, eq, 100000); }).rfind("EQ factory preset rejected (EQ status ", 0),
              0u);
    auto loaded = EqControlAccess::restore(e, eq, factory, true);
    // Status 1 passes as well as 0, since a change may still be waiting when the settling rounds
    // end.
    EXPECT_LE(loaded.status, 1u);
    auto restored = EqControlAccess::restore(e, eq, saved, false);
    EXPECT_LE(restored.status, 1u);
    EXPECT_THROW(EqControlAccess::restore(e, eq, {}, false), std::invalid_argument);
    // 65536 bytes is the largest state accepted; this is one more. The same bound holds when
    // reading a state from the plug-in, as the forced lengths below show.
    EXPECT_THROW(EqControlAccess::restore(e, eq, std::vector<std::uint8_t>(65537), false), std::invalid_argument);
    EXPECT_THROW(EqControlAccess::export_preset(e, eq, {}), std::invalid_argument);

    fx->state_length = 65536;
    EXPECT_EQ(EqControlAccess::state(e, eq).size(), 65536u);
    fx->state_length = 65537;
    EXPECT_EQ(error_of([&] { EqControlAccess::state(e, eq); }), "Invalid EQ state size");
}

TEST_F(EqAccess, OwnersSubscriptionsAndSpectra) {
    const std::uint64_t owner = EqControlAccess::owner(e, eq);
    EXPECT_NE(owner, 0u);
    EqControlAccess::subscribe(e, eq, owner, 7, 1, true);
    // Nothing was analysed yet (no audio ran): the EQ's own answer, labelled.
    EXPECT_EQ(error_of([&] { EqControlAccess::spectrum(e, eq, owner); }), "EQ spectrum rejected (EQ status 8)");
    // Owner 0 is refused, so a caller needs the nonzero id that owner() returns.
    EXPECT_EQ(error_of([&] { EqControlAccess::subscribe(e, eq, 0, 7, 1, true); }),
              "EQ subscription rejected (EQ status 2)");
}

TEST_F(EqAccess, InvalidTablesAndOtherNodesOfferNothing) {
    EXPECT_FALSE(EqControlAccess::available(e, control));
    EXPECT_FALSE(EqControlAccess::available(e, 4242));
    // The fixture is reset for each round, so one fault at a time is tested. A single null
    // function is enough to make the whole table unusable.
    for (int fault = 0; fault < 3; ++fault) {
        *fx = ControlFixture{};
        if (fault == 0) fx->eq_version = 2;
        if (fault == 1) fx->eq_size = 127;
        if (fault == 2) fx->eq_null_spectrum = true;
        EXPECT_FALSE(EqControlAccess::available(e, eq)) << fault;
        EXPECT_EQ(error_of([&] { EqControlAccess::observe(e, eq); }), kNoEq);
        EXPECT_EQ(error_of([&] { EqControlAccess::command(e, eq, 0, 1, 0, 0, 0, 0, {}); }), kNoEq);
    }
    // Argument checks come before the capability.
    EXPECT_THROW(EqControlAccess::restore(e, control, {}, false), std::invalid_argument);
}

TEST_F(EqAccess, EditScopeHoldsTheGraphLockAndNestsOperations) {
    {
        EqControlAccess::Edit edit(e);
        EXPECT_EQ(e.graph_lock_state().depth.load(), 1);
        const std::uint64_t epoch = EqControlAccess::observe(e, eq).epoch;
        EqControlAccess::command(e, eq, 0, epoch, ZEQ_ANY_GENERATION, 0, 0, 0, {});
        // The nested operations released only what they took themselves; the scope's own hold
        // remains.
        EXPECT_EQ(e.graph_lock_state().depth.load(), 1);
        edit.close();
        // Closing twice is allowed: the second call releases nothing, and the depth ends at 0, not
        // below it.
        edit.close();
        EXPECT_EQ(e.graph_lock_state().depth.load(), 0);
    }
    // Dropped on another thread: the owner's hold moves there and is released
    // there, though the owner never calls the engine again.
    auto edit = std::make_unique<EqControlAccess::Edit>(e);
    std::thread([&] { edit.reset(); }).join();
    EXPECT_EQ(e.graph_lock_state().depth.load(), 0);
    EXPECT_EQ(EngineTestSeam::orphaned_hold_count(e), 0u);
    // An owner that holds the engine for more than the scope keeps it: the
    // hold goes back to it, released at its next guarded call.
    edit = std::make_unique<EqControlAccess::Edit>(e);
    {
        // Gives this thread a second hold while the scope is dropped elsewhere. It ends with the
        // block, so the depth of 1 seen next is the scope's hold alone.
        std::lock_guard<ControlMutex> busy(e.control_mutex());
        std::thread([&] { edit.reset(); }).join();
    }
    EXPECT_EQ(e.graph_lock_state().depth.load(), 1);
    EXPECT_EQ(EngineTestSeam::orphaned_hold_count(e), 1u);
    // This is the guarded call that releases the returned hold; the result itself matters less
    // than the depth falling to 0 after it.
    EXPECT_TRUE(EqControlAccess::available(e, eq));
    EXPECT_EQ(e.graph_lock_state().depth.load(), 0);
    EXPECT_EQ(EngineTestSeam::orphaned_hold_count(e), 0u);
    // The counters alone would not show that the lock is free, so another thread enters the engine
    // to prove it.
    bool other_entered = false;
    std::thread([&] {
        OfflineRenderGuard g(e, "probe", OfflineRenderGuard::Mode::Rejecting);
        other_entered = true;
    }).join();
    EXPECT_TRUE(other_entered);
}

}  // namespace
}  // namespace zendri
