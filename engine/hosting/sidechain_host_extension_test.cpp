/*
 * Exercises the sidechain service from both ends: the engine side sets the offered ids and the
 * answer, and the plug-in side calls the C table it gets from its link. The service holds the
 * lists, the answer and the counters, while a link ties one plug-in's id and node to it. A
 * question goes from a table entry through the link to the answer callback, and comes back as a
 * status and copied records; changes go the other way, from notify_changed to the registered
 * listeners. The thread that calls set_answer is the one that may ask and notify afterwards, so
 * tests with more threads depend on where they call it.
 */
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/hosting/vst3_instance_objects.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zendri {
namespace {

using Ask = SidechainAsk;

// A service and one link to it, configured but not yet offered a table. The link's node function
// captures this object, so a test can change node later and the link sees the new value; the
// fixture must therefore stay at its address. The link is declared after the service and so is
// destroyed first.
struct Fixture {
    std::shared_ptr<SidechainHostExtension> service = std::make_shared<SidechainHostExtension>();
    SidechainHostLink link;
    std::uint32_t node = 42;

    explicit Fixture(bool vst3 = false, const char* id = "com.maker.plugin") {
        // One VST3 class id and one CLAP id are listed. The id argument is what the plug-in under
        // test claims to be, so passing another one gives a link that is refused.
        service->set_offered({"0123456789ABCDEF0123456789ABCDEF"}, {"com.maker.plugin"});
        link.configure(service, vst3, id, [this] { return node; });
    }
    const zendri_sidechain_host* table() { return link.offer(); }
};

// Fills the record with 0x7F bytes so that fields the host leaves alone can be recognised: an
// untouched 32-bit field reads 0x7F7F7F7F. Only struct_size is valid, as the entry checks it
// before it writes.
zendri_sidechain_source source_record() {
    zendri_sidechain_source s;
    std::memset(&s, 0x7F, sizeof s);
    s.struct_size = sizeof s;
    return s;
}

// A zeroed record with the size a caller has to set; a smaller size makes the entries refuse the
// record.
zendri_sidechain_route route_record() {
    zendri_sidechain_route r{};
    r.struct_size = sizeof r;
    return r;
}

TEST(SidechainHostExtension, OffersOnlyToListedPluginsAndCountsEveryRequest) {
    Fixture f(false, "com.maker.other");
    EXPECT_EQ(f.table(), nullptr);
    EXPECT_EQ(f.table(), nullptr);
    // Both refusals count although they come from the same link, so the counter is of requests,
    // not of plug-ins.
    EXPECT_EQ(f.service->stats().declined, 2u);
    EXPECT_FALSE(f.link.offered());

    // VST3 class ids match in any ASCII case; CLAP ids only byte for byte.
    EXPECT_TRUE(f.service->offers(true, "0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(f.service->offers(false, "COM.MAKER.PLUGIN"));

    Fixture g;
    const zendri_sidechain_host* t = g.table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->struct_size, 56u);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(g.service->stats().offered, 1u);
    EXPECT_TRUE(g.link.offered());
    // A caller that knows only the first 40 bytes gets the same table, since the host's 56 bytes
    // cover them. A request for 57 bytes or for version 2 asks for more than the host has and gets
    // null.
    EXPECT_EQ(g.link.table_for(1, 40), t);
    EXPECT_EQ(g.link.table_for(2, 56), nullptr);
    EXPECT_EQ(g.link.table_for(1, 57), nullptr);
    // Closing the link is final for offers: the id is still listed, yet both ways to the table now
    // give null.
    g.link.close();
    EXPECT_EQ(g.link.offer(), nullptr);
    EXPECT_EQ(g.link.table_for(1, 56), nullptr);
}

TEST(SidechainHostExtension, DefaultSetsApplyUntilTheEngineSetsItsOwn) {
    // The default sets are static state shared by the whole process, and a service made afterwards
    // starts out with them.
    SidechainHostExtension::set_default_offered({"abcdef"}, {"com.default"});
    auto service = std::make_shared<SidechainHostExtension>();
    EXPECT_TRUE(service->offers(true, "ABCDEF"));
    EXPECT_TRUE(service->offers(false, "com.default"));
    // Empty sets are still the engine's own choice: they replace the defaults instead of falling
    // back to them.
    service->set_offered({}, {});
    EXPECT_FALSE(service->offers(false, "com.default"));
    // Empties the shared defaults again, so that services made by later tests do not start with
    // these ids.
    SidechainHostExtension::set_default_offered({}, {});
}

TEST(SidechainHostExtension, QuestionsWithoutAnswerAreUnavailableAndNotificationsHaveNoMainThread) {
    Fixture f;
    const zendri_sidechain_host* t = f.table();
    auto r = route_record();
    // No answer has been set, so the question ends as unavailable (3). It still counts as a call.
    EXPECT_EQ(t->get_route(t, &r), 3u);
    // Without set_answer there is no thread that may notify. The result is -1, which differs from
    // the 0 of a delivery that found no listener, and it counts under wrong_thread.
    EXPECT_EQ(f.service->notify_changed(), -1);
    const SidechainStats s = f.service->stats();
    EXPECT_EQ(s.unavailable, 1u);
    EXPECT_EQ(s.calls, 1u);
    EXPECT_EQ(s.wrong_thread, 1u);
}

TEST(SidechainHostExtension, ListsSourcesIntoTheCallersRecords) {
    Fixture f;
    // The text is 300 bytes long (254 + 2 + 44) for a field of 256. Beside the NUL there is room
    // for 255 bytes, which would take in just the first byte of the two-byte character.
    std::string long_reason(254, 'r');
    long_reason += "\xC3\xA9";  // a two-byte character over bytes 254 and 255
    long_reason += std::string(44, 'x');
    f.service->set_answer(
        [&](std::uint32_t node, Ask ask, const std::string&, std::uint32_t) {
            EXPECT_EQ(node, 42u);
            EXPECT_EQ(ask, Ask::ListSources);
            SidechainAnswer a;
            a.status = 0;
            for (int i = 0; i < 5; ++i)
                a.sources.push_back({1u, 2u, i, 0xFF00FFu, "src" + std::to_string(i), "Track", "T", long_reason});
            return a;
        },
        {});
    const zendri_sidechain_host* t = f.table();
    // Three records are passed with a capacity of 2, so the third acts as a guard against writing
    // too far.
    zendri_sidechain_source items[3] = {source_record(), source_record(), source_record()};
    std::uint32_t count = 99;
    EXPECT_EQ(t->list_sources(t, items, 2, &count), 0u);
    // The count is the number of sources there are, not the two copied, so a caller can tell that
    // its array was too small.
    EXPECT_EQ(count, 5u);
    EXPECT_STREQ(items[1].id, "src1");
    EXPECT_EQ(items[1].number, 1);
    EXPECT_EQ(items[1].color, 0xFF00FFu);
    // The cut falls inside the two-byte character: it is left out whole.
    EXPECT_EQ(std::strlen(items[0].reason), 254u);
    EXPECT_EQ(items[2].kind, 0x7F7F7F7Fu);  // beyond the capacity: untouched

    // Invalid arguments are refused before anything is asked.
    items[1].struct_size = 100;
    const auto calls = f.service->stats().calls;
    // The second record claims 100 bytes where 596 are needed. One bad record within the capacity
    // refuses the whole call.
    EXPECT_EQ(t->list_sources(t, items, 2, &count), 4u);
    EXPECT_EQ(t->list_sources(t, nullptr, 1, &count), 4u);
    // The count pointer is required even when the capacity is 0 and no record could be filled.
    EXPECT_EQ(t->list_sources(t, items, 0, nullptr), 4u);
    EXPECT_EQ(f.service->stats().calls, calls);
}

TEST(SidechainHostExtension, CopySidechainTextCutsOnCharacterBoundaries) {
    struct Case {
        std::string text;
        std::size_t capacity;
        std::string expected;
    };
    // The capacity includes the NUL. In the third case the text has 5 bytes and 4 may be copied:
    // "ab" and two bytes of the three-byte character, which are dropped, leaving "ab". With
    // capacity 6 all 5 bytes fit. The four-byte character in capacity 4 leaves an empty string.
    const Case cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"ab\xE2\x82\xAC", 5, "ab"},  // a three-byte character cut after its second byte
        {"ab\xE2\x82\xAC", 6, "ab\xE2\x82\xAC"},
        {"\xF0\x9F\x8E\xB5", 4, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        // The filler makes a missing NUL show, as the comparison would then read on into the Zs.
        std::memset(buf, 'Z', sizeof buf);
        copy_sidechain_text(buf, c.capacity, c.text);
        EXPECT_EQ(std::string(buf), c.expected) << c.text;
    }
    // A null buffer is accepted and ignored. With capacity 0 there is no room even for the NUL, so
    // nothing may be written.
    copy_sidechain_text(nullptr, 4, "x");
    char one = 'Z';
    copy_sidechain_text(&one, 0, "x");
    EXPECT_EQ(one, 'Z');
}

TEST(SidechainHostExtension, SetAndClearRouteCopyMessageAndRoute) {
    Fixture f;
    std::string seen_text;
    std::uint32_t seen_value = 0;
    f.service->set_answer(
        [&](std::uint32_t, Ask ask, const std::string& text, std::uint32_t value) {
            seen_text = text;
            seen_value = value;
            SidechainAnswer a;
            a.status = ask == Ask::SetRoute ? 1 : 7;  // 7 is outside the statuses: unavailable
            a.message = "routed";
            // The tap and source id that came in are sent back in the route, so the checks below
            // cover the way in and the way out.
            a.route = {1, 2, value, text, "Kick", "Kick → key"};
            return a;
        },
        {});
    const zendri_sidechain_host* t = f.table();
    auto r = route_record();
    char error[8];
    // The 8-byte buffer takes the 6 characters of "routed" and the NUL without a cut.
    EXPECT_EQ(t->set_route(t, "kick", 2, &r, error, sizeof error), 1u);
    EXPECT_EQ(seen_text, "kick");
    EXPECT_EQ(seen_value, 2u);
    EXPECT_STREQ(error, "routed");
    EXPECT_STREQ(r.source_id, "kick");
    EXPECT_EQ(r.tap, 2u);

    // A null route is allowed and just means that no record is copied out. The answer's 7 arrives
    // here as 3.
    EXPECT_EQ(t->clear_route(t, nullptr, error, sizeof error), 3u);

    // Invalid requests never reach the host and leave the error buffer empty.
    seen_text = "untouched";
    // Old text is put in the buffer so that the next call can be seen to clear it.
    std::strcpy(error, "old");
    // Taps run from 0 to 2, so 3 is the first value to be refused.
    EXPECT_EQ(t->set_route(t, "kick", 3, &r, error, sizeof error), 4u);
    EXPECT_STREQ(error, "");
    EXPECT_EQ(t->set_route(t, nullptr, 0, &r, error, sizeof error), 4u);
    // An id of 5000 bytes is over the accepted length, and the call is refused rather than passing
    // on a shortened id.
    const std::string huge(5000, 'a');
    EXPECT_EQ(t->set_route(t, huge.c_str(), 0, &r, error, sizeof error), 4u);
    // A null route would pass, but a record that is given must have its full size.
    r.struct_size = 10;
    EXPECT_EQ(t->clear_route(t, &r, error, sizeof error), 4u);
    EXPECT_EQ(seen_text, "untouched");
}

TEST(SidechainHostExtension, AnswerFailuresBecomeUnavailableWithTheirText) {
    Fixture f;
    f.service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) -> SidechainAnswer {
        throw std::runtime_error("no routes today");
    }, {});
    const zendri_sidechain_host* t = f.table();
    char error[64];
    // The exception must not cross the C entry into the plug-in. Its what() text goes to the error
    // buffer and the status becomes 3.
    EXPECT_EQ(t->clear_route(t, nullptr, error, sizeof error), 3u);
    EXPECT_STREQ(error, "no routes today");
    // A thrown int carries no text, so the fixed sentence checked below is used instead.
    f.service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) -> SidechainAnswer { throw 5; }, {});
    EXPECT_EQ(t->clear_route(t, nullptr, error, sizeof error), 3u);
    EXPECT_STREQ(error, "Zendri Studio could not answer");
    // Questions whose answer threw still count as answered, since the callback was reached both
    // times.
    EXPECT_EQ(f.service->stats().answered, 2u);
}

// A thread ended inside the answer (pthread_exit, as an embedding
// interpreter ends one at shutdown) unwinds through the question: swallowing
// the unwind aborts the process.
TEST(SidechainHostExtension, AThreadEndedInsideTheAnswerEndsAndTheServiceAnswersOn) {
    Fixture f;
    struct Run {
        Fixture* f;
        bool returned = false;
    } run{&f};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void* p) -> void* {
        Run& r = *static_cast<Run*>(p);
        // The answer is set on the new thread, which makes that thread the one that may ask. Set
        // outside, the question would be refused as wrong_thread and pthread_exit never reached.
        r.f->service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) -> SidechainAnswer {
            pthread_exit(nullptr);
        }, {});
        const zendri_sidechain_host* t = r.f->table();
        char error[64];
        t->clear_route(t, nullptr, error, sizeof error);
        // Runs only if clear_route came back, so the flag staying false shows that the unwind went
        // all the way through.
        r.returned = true;
        return nullptr;
    }, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(run.returned);
    // The question no longer counts as in progress: a change is told at once.
    f.service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) { return SidechainAnswer{}; }, {});
    // The result 0 means that a delivery ran and found no listener. Had the ended thread left its
    // question open, this would be -1 and count as deferred.
    EXPECT_EQ(f.service->notify_changed(), 0);
    EXPECT_EQ(f.service->stats().deferred, 0u);
}

TEST(SidechainHostExtension, QuestionsFromOtherThreadsAreRefused) {
    Fixture f;
    int asked = 0;
    f.service->set_answer([&](std::uint32_t, Ask, const std::string&, std::uint32_t) {
        ++asked;
        return SidechainAnswer{};
    }, {});
    const zendri_sidechain_host* t = f.table();
    std::uint32_t status = 0;
    // The thread is joined before status and asked are read, so these plain variables need no
    // lock.
    std::thread([&] {
        auto r = route_record();
        status = t->get_route(t, &r);
    }).join();
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(f.service->stats().wrong_thread, 1u);
}

TEST(SidechainHostExtension, ReplacingTheAnswerLetsTheRunningQuestionFinish) {
    Fixture f;
    // After alive.reset() below, the answer's capture is the only owner of this value, so the weak
    // pointer tells when the old callback is destroyed.
    auto alive = std::make_shared<int>(1);
    std::weak_ptr<int> watch = alive;
    f.service->set_answer(
        [&f, alive](std::uint32_t, Ask, const std::string&, std::uint32_t) {
            // Replaces the callback that is now running. If that destroyed it at once, the read of
            // alive a few lines further on would touch a freed capture.
            f.service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) {
                SidechainAnswer a;
                a.status = 1;
                return a;
            }, {});
            SidechainAnswer a;
            a.status = 0;
            a.route.summary = "from the old answer, still alive: " + std::to_string(*alive);
            return a;
        },
        {});
    alive.reset();
    const zendri_sidechain_host* t = f.table();
    auto r = route_record();
    EXPECT_EQ(t->get_route(t, &r), 0u);
    EXPECT_STREQ(r.summary, "from the old answer, still alive: 1");
    // The old callback is kept only until its question ends. It is gone by now, and the next
    // question gets status 1 from the new one.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(t->get_route(t, &r), 1u);
}

// Adds a counting listener whose reaction a test can set through on_call. The context pointer
// brings the object back into the static function, since the C table takes no bound methods. An
// answer is set because notify_changed delivers nothing without one.
struct ListenerFixture : Fixture {
    int calls = 0;
    std::function<void()> on_call;
    static void listener(void* context) {
        auto* self = static_cast<ListenerFixture*>(context);
        ++self->calls;
        if (self->on_call) self->on_call();
    }
    ListenerFixture() {
        service->set_answer([](std::uint32_t, Ask, const std::string&, std::uint32_t) { return SidechainAnswer{}; },
                            {});
    }
};

TEST(SidechainHostExtension, ListenersAreToldOfChanges) {
    ListenerFixture f;
    const zendri_sidechain_host* t = f.table();
    EXPECT_EQ(t->set_listener(t, &ListenerFixture::listener, &f), 0u);
    EXPECT_EQ(t->set_listener(t, &ListenerFixture::listener, &f), 0u);  // registered once
    EXPECT_TRUE(f.link.listening());
    EXPECT_EQ(f.service->notify_changed(), 1);
    EXPECT_EQ(f.calls, 1);

    // A node that is not in the graph yet (id 0) is not told.
    f.node = 0;
    EXPECT_EQ(f.service->notify_changed(), 0);
    f.node = 42;

    // Notifying again from inside a delivery repeats the delivery once.
    f.on_call = [&] { EXPECT_EQ(f.service->notify_changed(), -1); };
    // The listener asks for another round each time it is called, and the rounds still end: three
    // deliveries take calls from 1 to 4, and the three inner requests count as deferred.
    EXPECT_EQ(f.service->notify_changed(), 3);
    EXPECT_EQ(f.calls, 4);
    EXPECT_EQ(f.service->stats().deferred, 3u);

    // A listener that removes itself from inside its call returns at once.
    f.on_call = [&] { EXPECT_EQ(t->set_listener(t, nullptr, nullptr), 0u); };
    // Waiting for the running listener, as a removal from another thread does, would here mean
    // waiting for itself.
    EXPECT_EQ(f.service->notify_changed(), 1);
    EXPECT_FALSE(f.link.listening());
    EXPECT_EQ(f.service->stats().listeners, 0u);

    // A change raised while an answer runs waits for the next notification.
    f.service->set_answer([&](std::uint32_t, Ask, const std::string&, std::uint32_t) {
        EXPECT_EQ(f.service->notify_changed(), -1);
        return SidechainAnswer{};
    }, {});
    auto r = route_record();
    t->get_route(t, &r);

    f.link.close();
    // The table pointer can still be called after close; the entry answers unavailable and
    // registers nothing.
    EXPECT_EQ(t->set_listener(t, &ListenerFixture::listener, &f), 3u);
}

// A VST3 plug-in reaches the service through the component handler it is given.
TEST(SidechainHostExtension, Vst3PlugInsReachTheTableThroughTheHandler) {
    auto service = std::make_shared<SidechainHostExtension>();
    service->set_offered({"abcdef0123456789abcdef0123456789"}, {});
    // The first pass uses an id that is not listed, the second the listed id in upper case.
    for (const bool offered : {false, true}) {
        VST3PluginInstance instance;
        instance.sidechain_link.configure(service, true, offered ? "ABCDEF0123456789ABCDEF0123456789" : "00", {});
        VST3PluginInstance::BasicComponentHandler handler(&instance);
        // Starts as a non-null value so that the check below can tell that a refused query sets it
        // to null.
        void* obj = reinterpret_cast<void*>(1);
        const auto result = handler.queryInterface(zendri_sidechain::IZendriSidechainHost::iid, &obj);
        if (!offered) {
            EXPECT_EQ(result, Steinberg::kNoInterface);
            EXPECT_EQ(obj, nullptr);
            continue;
        }
        ASSERT_EQ(result, Steinberg::kResultOk);
        auto* face = static_cast<zendri_sidechain::IZendriSidechainHost*>(obj);
        const zendri_sidechain_host* t = face->table_for(1, sizeof(zendri_sidechain_host));
        ASSERT_NE(t, nullptr);
        // The context is the link inside the instance, so the table is of use only while that
        // instance exists.
        EXPECT_EQ(t->context, &instance.sidechain_link);
        EXPECT_EQ(face->table_for(2, 56), nullptr);
        void* again = nullptr;
        EXPECT_EQ(face->queryInterface(Steinberg::FUnknown::iid, &again), Steinberg::kResultOk);
        EXPECT_EQ(again, face);
    }
    // The two passes count once each. Asking for version 2 adds nothing to declined.
    EXPECT_EQ(service->stats().offered, 1u);
    EXPECT_EQ(service->stats().declined, 1u);
}

// Once close returns, a plug-in may free what its listener uses, so close has to wait for a call
// that is under way. The listener is held inside a delivery on this thread, one thread closes the
// link, and another checks that the close has not returned before it lets the listener go.
TEST(SidechainHostExtensionConcurrency, ForgettingWaitsForAListenerInFlight) {
    ListenerFixture f;
    const zendri_sidechain_host* t = f.table();
    std::atomic<bool> inside{false}, release{false}, forgotten{false};
    f.on_call = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
    };
    t->set_listener(t, &ListenerFixture::listener, &f);
    std::thread closer([&] {
        while (!inside) std::this_thread::yield();
        f.link.close();  // from the plug-in's own thread, while its listener runs
        forgotten = true;
    });
    std::thread releaser([&] {
        while (!inside) std::this_thread::yield();
        // Gives the closer time to return too early. The check must come before release is set,
        // because close may rightly return after that.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(forgotten.load());
        release = true;
    });
    EXPECT_EQ(f.service->notify_changed(), 1);
    closer.join();
    releaser.join();
    EXPECT_TRUE(forgotten.load());
    EXPECT_EQ(f.service->stats().listeners, 0u);
}

}  // namespace
}  // namespace zendri
