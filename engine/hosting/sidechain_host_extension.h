#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zendri {

// What a plug-in may ask the host about its key input.
enum class SidechainAsk : std::uint32_t { Routes = 0, Select = 1, Describe = 2 };

struct SidechainAnswer {
    std::int32_t status = 0;
    std::string text;
    std::uint32_t value = 0;
};

// The host application's answers to plug-in sidechain queries, shared by the
// engine with its in-process plug-in nodes. This build holds the answer
// functions only; offering the extension to plug-ins comes with the hosting layer.
class SidechainHostExtension {
public:
    using Answer = std::function<SidechainAnswer(std::uint32_t, SidechainAsk, const std::string&, std::uint32_t)>;
    using WaitWrapper = std::function<void(const std::function<void()>&)>;

    // A non-empty answer becomes current and the calling thread its main thread;
    // an empty one removes the answer. The previous answer is released after
    // the mutex, so a call in progress keeps its own reference.
    void set_answer(Answer answer, WaitWrapper wait);
    bool has_answer() const;
    bool on_main_thread() const { return main_thread.load() == std::this_thread::get_id(); }

private:
    mutable std::mutex mutex;
    std::shared_ptr<const Answer> answer;
    WaitWrapper wait_wrapper;
    std::atomic<std::thread::id> main_thread{};
};

}  // namespace zendri

namespace zendri {

// The per-instance link through which a hosted plug-in reaches the engine's
// sidechain service. The service is not offered to plug-ins yet: the link
// keeps its configuration and offers nothing, so no plug-in is told of an
// extension that would not answer.
class SidechainHostLink {
public:
    void configure(std::shared_ptr<SidechainHostExtension> extension, bool vst3, std::string id,
                   std::function<std::uint32_t()> graph_id);
    void close();
    // The service table for a plug-in that asks; null while nothing is offered.
    const void* offer() { return nullptr; }
    bool offered() const { return false; }
    bool listening() const { return false; }

private:
    std::shared_ptr<SidechainHostExtension> extension_;
    bool vst3_ = true;
    std::string id_;
    std::function<std::uint32_t()> graph_id_;
};

}  // namespace zendri
