// The sidechain service the engine offers hosted plug-ins: a plug-in lists
// the sources that could feed its key input, reads, sets or clears its route
// and may register a listener for changes. The engine decides nothing itself:
// every question goes to an answer function the host application installs,
// on the thread that installed it, and the answer is copied back to the
// plug-in in fixed C records. Text from plug-ins and hosts is untrusted: it is
// bounded by the records and cut on character boundaries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/hosting/sidechain_host_table.h"
#include "platform/vst3/funknown.h"

namespace zendri {

// The question put to the answer function.
enum class SidechainAsk : std::uint32_t { ListSources = 0, GetRoute = 1, SetRoute = 2, ClearRoute = 3 };

struct SidechainAnswer {
    struct Source {
        std::uint32_t kind = 0, flags = 0;
        std::int32_t number = 0;
        std::uint32_t color = 0;
        std::string id, name, label, reason;
    };
    struct Route {
        std::uint32_t state = 0, kind = 0, tap = 0;
        std::string source_id, source_name, summary;
    };
    std::int32_t status = ZENDRI_SIDECHAIN_UNAVAILABLE;
    std::string message;
    std::vector<Source> sources;
    Route route;
};

struct SidechainStats {
    std::uint64_t offered = 0, declined = 0, calls = 0, answered = 0, wrong_thread = 0, unavailable = 0, told = 0,
                  deferred = 0, listeners = 0;
};

class SidechainHostLink;

// Copies `text` into `destination` (capacity bytes with the NUL), cut so that
// no UTF-8 character is split. Nothing for a null destination or capacity 0.
void copy_sidechain_text(char* destination, std::size_t capacity, const std::string& text);

// One per engine, shared between the engine and every plug-in's link.
class SidechainHostExtension {
public:
    using Answer = std::function<SidechainAnswer(std::uint32_t, SidechainAsk, const std::string&, std::uint32_t)>;
    using WaitWrapper = std::function<void(const std::function<void()>&)>;

    // The plug-in ids the service is offered to (VST3 class ids compared in
    // upper case, CLAP ids exactly); until set_offered the process-wide
    // default sets apply.
    void set_offered(std::vector<std::string> vst3_ids, std::vector<std::string> clap_ids);
    static void set_default_offered(std::vector<std::string> vst3_ids, std::vector<std::string> clap_ids);
    bool offers(bool is_vst3, const std::string& id) const;

    // A non-empty answer becomes current and the calling thread its main
    // thread; an empty one removes the answer. The previous answer is
    // released after the mutex, so a call in progress keeps its own reference.
    void set_answer(Answer answer, WaitWrapper wait);
    bool has_answer() const;
    bool on_main_thread() const { return main_thread.load() == std::this_thread::get_id(); }

    std::uint32_t ask(SidechainHostLink& link, SidechainAsk question, const std::string& text, std::uint32_t value,
                      SidechainAnswer& answer);
    void listen(SidechainHostLink& link, zendri_sidechain_listener listener, void* context);
    void forget(SidechainHostLink& link);
    // Tells every listening plug-in that sources or routes changed: the
    // number told, or -1 off the main thread or while deferred.
    std::int32_t notify_changed();
    SidechainStats stats() const;

    // A delivery its host runs with the host's own mutex free (a listener's
    // answer may wait for a thread that calls the host) keeps every told
    // plug-in alive: the host frees no plug-in while one is pinned. Pinned
    // with that mutex held, so a free under it either ended before or sees
    // the pin.
    void pin_listeners() { pins_.fetch_add(1); }
    void unpin_listeners() { pins_.fetch_sub(1); }
    bool listeners_pinned() const { return pins_.load() > 0; }

    // Counted by the links as they offer the table.
    std::atomic<std::uint64_t> offered{0}, declined{0};

private:
    friend class SidechainHostLink;
    std::int32_t deliver();

    mutable std::mutex mutex;
    std::condition_variable delivered;
    std::unordered_set<std::string> vst3_ids_, clap_ids_;
    bool own_sets = false;
    std::shared_ptr<const Answer> answer;
    WaitWrapper wait_wrapper;
    std::vector<SidechainHostLink*> listeners;
    SidechainHostLink* delivering_to = nullptr;
    std::atomic<std::thread::id> main_thread{};
    // Main thread only.
    std::int32_t answer_depth = 0;
    bool delivering = false;
    bool change_pending = false;
    std::atomic<int> pins_{0};
    std::atomic<std::uint64_t> calls{0}, answered{0}, wrong_thread{0}, unavailable{0}, told{0}, deferred{0};
};

// The per-instance link through which a hosted plug-in reaches the service.
// Its first member is the table handed to the plug-in, whose context points
// back at the link, so a link is never copied or moved.
class SidechainHostLink {
public:
    SidechainHostLink();
    ~SidechainHostLink();
    SidechainHostLink(const SidechainHostLink&) = delete;
    SidechainHostLink& operator=(const SidechainHostLink&) = delete;

    // Called before the plug-in loads, so it can reach the service while it
    // initialises.
    void configure(std::shared_ptr<SidechainHostExtension> service, bool is_vst3, std::string plugin_id,
                   std::function<std::uint32_t()> node_id);
    // The table when the service is offered to this plug-in (each request is
    // counted), else null.
    const zendri_sidechain_host* offer();
    const zendri_sidechain_host* table_for(std::uint32_t version, std::uint32_t size) const;
    std::uint32_t call(SidechainAsk question, const std::string& text, std::uint32_t value, SidechainAnswer& answer);
    bool offered() const { return offered_.load(std::memory_order_acquire); }
    bool listening() const;
    bool closed() const { return closed_.load(std::memory_order_acquire); }
    // Idempotent; the plug-in's instance closes its link before the plug-in goes.
    void close();

private:
    friend class SidechainHostExtension;
    static SidechainHostLink* of(const zendri_sidechain_host* host);
    static std::uint32_t list_sources(const zendri_sidechain_host* host, zendri_sidechain_source* items,
                                      std::uint32_t capacity, std::uint32_t* out_count);
    static std::uint32_t get_route(const zendri_sidechain_host* host, zendri_sidechain_route* route);
    static std::uint32_t set_route(const zendri_sidechain_host* host, const char* source_id, std::uint32_t tap,
                                   zendri_sidechain_route* route, char* error, std::uint32_t error_capacity);
    static std::uint32_t clear_route(const zendri_sidechain_host* host, zendri_sidechain_route* route, char* error,
                                     std::uint32_t error_capacity);
    static std::uint32_t set_listener(const zendri_sidechain_host* host, zendri_sidechain_listener listener,
                                      void* context);
    static std::uint32_t change_route(const zendri_sidechain_host* host, SidechainAsk question, const char* source_id,
                                      std::uint32_t tap, zendri_sidechain_route* route, char* error,
                                      std::uint32_t error_capacity);

    zendri_sidechain_host table_{};
    std::shared_ptr<SidechainHostExtension> service_;
    bool is_vst3_ = true;
    std::string plugin_id_;
    std::function<std::uint32_t()> node_id_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> offered_{false};
    // Guarded by the service's mutex.
    zendri_sidechain_listener listener_ = nullptr;
    void* listener_context_ = nullptr;
};

}  // namespace zendri

namespace zendri_sidechain {

// The VST3 face of the service, reached through the host objects a VST3
// plug-in is given.
class IZendriSidechainHost : public Steinberg::FUnknown {
public:
    virtual const zendri_sidechain_host* table_for(Steinberg::uint32 version, Steinberg::uint32 size) = 0;
    static constexpr Steinberg::TUID iid = ZENDRI_VST3_UID(0x4E673DD2, 0x1659422C, 0x97590E0A, 0x3F603B6D);
};

}  // namespace zendri_sidechain
