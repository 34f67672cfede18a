#include "engine/timeline/node_event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

ScheduledEvent note(int key) {
    ScheduledEvent e;
    e.type = EventType::NoteOn;
    e.data1 = key;
    return e;
}

template <typename Queue>
std::vector<int> drained(Queue& queue) {
    std::vector<int> keys;
    queue.drain([&](const typename Queue::Entry& entry) { keys.push_back(entry.event.data1); });
    return keys;
}

// Bounds a hang only.
template <typename Done>
bool wait_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
}

TEST(NodeEventQueue, KeepsOrderAndCountsWhatDoesNotFit) {
    NodeEventQueue<3> queue;
    for (int key = 1; key <= 4; ++key) EXPECT_EQ(queue.push(note(key), 0, false), key <= 3);
    EXPECT_EQ(queue.dropped.load(), 1u);
    EXPECT_EQ(drained(queue), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.push(note(5), 7, true));
    EXPECT_EQ(drained(queue), (std::vector<int>{5}));
    EXPECT_TRUE(drained(queue).empty());
}

// The block takes the queue on the audio thread while the control thread,
// the host or a render pushes: a producer preempted inside its push must not
// keep the block waiting. What it was pushing arrives in a later block.
TEST(NodeEventQueue, AProducerStoppedInsideItsPushKeepsNoBlockWaiting) {
    NodeEventQueue<8> queue;
    std::atomic<bool> inside{false}, let_go{false}, block_done{false};
    std::vector<int> first_block;
    ASSERT_TRUE(queue.push(note(1), 0, false));
    test::ScopedThreads threads([&] { let_go.store(true); });
    threads.start([&] {
        queue.push_holding(note(2), 0, false, [&] {
            inside.store(true);
            while (!let_go.load()) std::this_thread::yield();
        });
    });
    ASSERT_TRUE(wait_for([&] { return inside.load(); }));
    threads.start([&] {
        first_block = drained(queue);
        block_done.store(true);
    });
    EXPECT_TRUE(wait_for([&] { return block_done.load(); })) << "the block waited for the preempted producer";
    let_go.store(true);
    threads.join();
    EXPECT_EQ(first_block, (std::vector<int>{1}));
    EXPECT_EQ(drained(queue), (std::vector<int>{2}));
}

}  // namespace
}  // namespace zendri
