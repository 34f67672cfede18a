/*
 * Carries a plug-in's sidechain calls from a C function table to an installed answer callable, and
 * change notices back to plug-ins. A table entry checks the caller's pointers and record sizes,
 * recovers the link from the table's context and asks through the shared extension, which refuses
 * when no answer is installed, the link is closed or the thread is wrong. In the other direction,
 * notify_changed calls registered listeners one at a time with the mutex free. That mutex guards
 * the answer, the listener list and the delivering_to marker, on which forget waits while another
 * thread is inside the link's listener.
 */
#include "engine/hosting/sidechain_host_extension.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/graph/forced_unwind.h"

namespace zendri {

namespace {

constexpr std::uint32_t kOk = ZENDRI_SIDECHAIN_OK;
constexpr std::uint32_t kOkOther = ZENDRI_SIDECHAIN_OK_OTHER;
constexpr std::uint32_t kWrongThread = ZENDRI_SIDECHAIN_WRONG_THREAD;
constexpr std::uint32_t kUnavailable = ZENDRI_SIDECHAIN_UNAVAILABLE;
constexpr std::uint32_t kInvalid = ZENDRI_SIDECHAIN_INVALID;
constexpr std::size_t kMaxSourceId = 4096;

// Changes only a to z, so the result does not depend on the locale and the bytes of multi-byte
// characters pass through untouched.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Ids that fold to the same text become one entry: with upper set, "ab01" and "AB01" both end as
// "AB01".
std::unordered_set<std::string> id_set(std::vector<std::string> ids, bool upper) {
    std::unordered_set<std::string> out;
    for (std::string& id : ids) out.insert(upper ? upper_ascii(std::move(id)) : std::move(id));
    return out;
}

// Has its own mutex because the static setter has no extension instance whose mutex it could take.
struct DefaultSets {
    std::mutex mutex;
    std::unordered_set<std::string> vst3, clap;
};

// Created once, thread-safely, on first use and never freed, so the sets stay usable by code that
// runs during static destruction.
DefaultSets& default_sets() {
    static DefaultSets* sets = new DefaultSets();
    return *sets;
}

// Leaves struct_size as the caller set it; text too long for a fixed field is cut.
void fill_route(zendri_sidechain_route& out, const SidechainAnswer::Route& r) {
    out.state = r.state;
    out.kind = r.kind;
    out.tap = r.tap;
    copy_sidechain_text(out.source_id, sizeof out.source_id, r.source_id);
    copy_sidechain_text(out.source_name, sizeof out.source_name, r.source_name);
    copy_sidechain_text(out.summary, sizeof out.summary, r.summary);
}

}  // namespace

void copy_sidechain_text(char* destination, std::size_t capacity, const std::string& text) {
    if (!destination || capacity == 0) return;
    std::size_t n = text.size();
    // One byte is kept for the NUL. With capacity 8 and "abcdefé" (8 bytes, the last two being é),
    // n starts at 7, where text[7] is a continuation byte, and backs off to 6, so "abcdef" is
    // copied without half a character.
    if (n > capacity - 1) {
        n = capacity - 1;
        // Back off to the first byte of the character the cut falls in.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
    }
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

void SidechainHostExtension::set_offered(std::vector<std::string> vst3_ids, std::vector<std::string> clap_ids) {
    auto vst3 = id_set(std::move(vst3_ids), true);
    auto clap = id_set(std::move(clap_ids), false);
    // The sets are built before the lock, and the replaced ones, now in the locals, are freed
    // after it, so the mutex is held only for the swaps.
    std::lock_guard<std::mutex> lock(mutex);
    vst3_ids_.swap(vst3);
    clap_ids_.swap(clap);
    // Nothing sets this back: after two empty lists the service is offered to no plug-in, rather
    // than falling back to the defaults.
    own_sets = true;
}

void SidechainHostExtension::set_default_offered(std::vector<std::string> vst3_ids,
                                                 std::vector<std::string> clap_ids) {
    auto vst3 = id_set(std::move(vst3_ids), true);
    auto clap = id_set(std::move(clap_ids), false);
    DefaultSets& d = default_sets();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.vst3.swap(vst3);
    d.clap.swap(clap);
}

// Folds the id just as id_set folded the stored ones, or VST3 lookups would miss. The instance
// mutex is released before the default one is taken, so the two are not held together here.
bool SidechainHostExtension::offers(bool is_vst3, const std::string& id) const {
    const std::string key = is_vst3 ? upper_ascii(id) : id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (own_sets) return (is_vst3 ? vst3_ids_ : clap_ids_).count(key) != 0;
    }
    DefaultSets& d = default_sets();
    std::lock_guard<std::mutex> lock(d.mutex);
    return (is_vst3 ? d.vst3 : d.clap).count(key) != 0;
}

void SidechainHostExtension::set_answer(Answer fn, WaitWrapper wait) {
    std::shared_ptr<const Answer> next;
    if (fn) {
        next = std::make_shared<const Answer>(std::move(fn));
        // Stored before the answer is published under the mutex, so a thread that picks up the new
        // answer in ask also sees the thread it belongs to.
        main_thread.store(std::this_thread::get_id());
    }
    // Declared outside the locked block so that the old callables are destroyed with the mutex
    // free: their destructors may run arbitrary code, and the mutex is not recursive.
    std::shared_ptr<const Answer> previous;
    WaitWrapper previous_wait;
    {
        std::lock_guard<std::mutex> lock(mutex);
        previous = std::move(answer);
        previous_wait = std::move(wait_wrapper);
        answer = std::move(next);
        wait_wrapper = std::move(wait);
    }
}

bool SidechainHostExtension::has_answer() const {
    std::lock_guard<std::mutex> lock(mutex);
    return answer != nullptr;
}

// Every question is counted in calls, and one that returns is also counted once as unavailable,
// wrong_thread or answered. A missing answer or closed link is tested first, so it yields
// kUnavailable even on the wrong thread.
std::uint32_t SidechainHostExtension::ask(SidechainHostLink& link, SidechainAsk question, const std::string& text,
                                          std::uint32_t value, SidechainAnswer& out) {
    out = SidechainAnswer{};
    calls.fetch_add(1);
    std::shared_ptr<const Answer> fn;
    {
        std::lock_guard<std::mutex> lock(mutex);
        fn = answer;
    }
    if (!fn || link.closed()) {
        unavailable.fetch_add(1);
        return kUnavailable;
    }
    if (!on_main_thread()) {
        wrong_thread.fetch_add(1);
        out.status = static_cast<std::int32_t>(kWrongThread);
        return kWrongThread;
    }
    // While this is above zero, notify_changed defers, so listeners are not called in the middle
    // of an answer. It needs no lock because only the main thread gets past the check above.
    ++answer_depth;
    const std::uint32_t node = link.node_id_ ? link.node_id_() : 0;
    passing_forced_unwind(
        [&] {
            out = (*fn)(node, question, text, value);
            // The status goes to the plug-in as an unsigned code, so a value outside 0 to 4, such
            // as -1 or 7, is turned into kUnavailable.
            if (out.status < 0 || out.status > 4) out.status = static_cast<std::int32_t>(kUnavailable);
        },
        [&] {
            // The fresh answer carries the unavailable status, so an exception reaches the plug-in
            // as a status and a message and does not cross the C boundary.
            out = SidechainAnswer{};
            try {
                // Rethrows the exception being handled just to read its text; this works only
                // while a handler is active.
                throw;
            } catch (const std::exception& e) {
                out.message = e.what();
            } catch (...) {
                out.message = "Zendri Studio could not answer";
            }
        },
        // The thread is being ended inside the answer: the next question is
        // not taken for one asked from inside this one.
        [&] { --answer_depth; });
    --answer_depth;
    // Also counts answers that threw or gave an out-of-range status, since the callable did run.
    answered.fetch_add(1);
    return static_cast<std::uint32_t>(out.status);
}

void SidechainHostExtension::listen(SidechainHostLink& link, zendri_sidechain_listener listener, void* context) {
    if (!listener) {
        forget(link);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    link.listener_ = listener;
    link.listener_context_ = context;
    // A link is listed once however often it registers; a second call only replaces the listener
    // and context, so one delivery does not call it twice.
    if (std::find(listeners.begin(), listeners.end(), &link) == listeners.end()) listeners.push_back(&link);
}

// Once this returns on another thread, a listener call that was in progress for the link has
// ended, so its context can be released. Removal and the delivering_to test share one hold of the
// mutex: deliver either finds the link gone or has already marked it.
void SidechainHostExtension::forget(SidechainHostLink& link) {
    std::unique_lock<std::mutex> lock(mutex);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &link), listeners.end());
    link.listener_ = nullptr;
    link.listener_context_ = nullptr;
    if (delivering_to != &link) return;
    // A listener forgetting itself from inside its own call must not wait for it.
    if (on_main_thread()) return;
    // The wrapper gives the interpreter lock up around the wait and takes it
    // back after: the mutex must be free by then, or a thread holding the
    // interpreter lock and waiting for the mutex deadlocks with this one.
    lock.unlock();
    auto wait = [&] {
        std::unique_lock<std::mutex> relock(mutex);
        // Waits for this link only, so a delivery that has moved on to the next listener ends the
        // wait. The predicate is tested before sleeping, so a call that finished between the
        // unlock and here is not missed.
        delivered.wait(relock, [&] { return delivering_to != &link; });
    };
    if (wait_wrapper) {
        WaitWrapper wrapper = wait_wrapper;
        wrapper(wait);
    } else {
        wait();
    }
}

std::int32_t SidechainHostExtension::notify_changed() {
    if (!on_main_thread()) {
        wrong_thread.fetch_add(1);
        return -1;
    }
    // A listener that reports a change from inside its own call lands here instead of recursing
    // into deliver; the flag makes the outer call run another pass.
    if (answer_depth >= 1 || delivering) {
        change_pending = true;
        deferred.fetch_add(1);
        return -1;
    }
    change_pending = false;
    std::int32_t total = deliver();
    // At most three passes in all, so listeners that keep reporting changes cannot loop forever.
    // The total counts calls, not plug-ins: two listeners told in two passes give 4.
    for (int pass = 1; pass < 3 && change_pending; ++pass) {
        change_pending = false;
        total += deliver();
    }
    return total;
}

// Works from a copy because listeners run with the mutex free and may register or forget links. A
// link added during the pass is not in the copy and is not called in it.
std::int32_t SidechainHostExtension::deliver() {
    delivering = true;
    std::vector<SidechainHostLink*> copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = listeners;
    }
    std::int32_t count = 0;
    for (SidechainHostLink* link : copy) {
        std::unique_lock<std::mutex> lock(mutex);
        // The copied pointer may belong to a link that has since been destroyed, so it is only
        // compared until it is found in the live list under the mutex.
        if (std::find(listeners.begin(), listeners.end(), link) == listeners.end()) continue;
        zendri_sidechain_listener fn = link->listener_;
        void* context = link->listener_context_;
        if (!fn || link->closed() || !link->node_id_) continue;
        // Node id 0 means the link is skipped. The function runs with the mutex held, so it must
        // not call back into anything that takes that mutex.
        if (link->node_id_() == 0) continue;
        // Set in the same hold of the mutex as the checks above; with a gap between them, forget
        // could return and the link be destroyed just before its listener is called.
        delivering_to = link;
        lock.unlock();
        passing_forced_unwind([&] { fn(context); }, [] {},
                              // The thread is being ended inside the listener: the
                              // delivery ends with it, so a thread waiting for it is let go.
                              [&] {
                                  lock.lock();
                                  delivering_to = nullptr;
                                  delivering = false;
                                  lock.unlock();
                                  delivered.notify_all();
                              });
        lock.lock();
        delivering_to = nullptr;
        lock.unlock();
        delivered.notify_all();
        ++count;
    }
    delivering = false;
    told.fetch_add(static_cast<std::uint64_t>(count));
    return count;
}

// Counters are loaded one by one, so while other threads are active the figures may not belong to
// a single moment.
SidechainStats SidechainHostExtension::stats() const {
    SidechainStats s;
    s.offered = offered.load();
    s.declined = declined.load();
    s.calls = calls.load();
    s.answered = answered.load();
    s.wrong_thread = wrong_thread.load();
    s.unavailable = unavailable.load();
    s.told = told.load();
    s.deferred = deferred.load();
    std::lock_guard<std::mutex> lock(mutex);
    s.listeners = listeners.size();
    return s;
}

SidechainHostLink::SidechainHostLink() {
    table_.struct_size = sizeof(zendri_sidechain_host);
    table_.version = 1;
    table_.context = this;
    table_.list_sources = &list_sources;
    table_.get_route = &get_route;
    table_.set_route = &set_route;
    table_.clear_route = &clear_route;
    table_.set_listener = &set_listener;
}

SidechainHostLink::~SidechainHostLink() { close(); }

// Writes plain members without a lock, so it must finish before another thread can use the link.
// The node id is kept as a function and asked for at each question and delivery, so it may change
// later.
void SidechainHostLink::configure(std::shared_ptr<SidechainHostExtension> service, bool is_vst3,
                                  std::string plugin_id, std::function<std::uint32_t()> node_id) {
    service_ = std::move(service);
    is_vst3_ = is_vst3;
    plugin_id_ = std::move(plugin_id);
    node_id_ = std::move(node_id);
}

const zendri_sidechain_host* SidechainHostLink::offer() {
    if (!service_ || closed()) return nullptr;
    if (service_->offers(is_vst3_, plugin_id_)) {
        // Stays set once an offer has succeeded, which is what lets table_for hand out the table
        // afterwards.
        offered_.store(true, std::memory_order_release);
        service_->offered.fetch_add(1);
        return &table_;
    }
    service_->declined.fetch_add(1);
    return nullptr;
}

// Refuses until offer has succeeded. A caller expecting a larger table than this one gets null,
// since it could read past the end; a smaller size is accepted.
const zendri_sidechain_host* SidechainHostLink::table_for(std::uint32_t version, std::uint32_t size) const {
    if (!offered() || closed() || version != 1 || size > sizeof(zendri_sidechain_host)) return nullptr;
    return &table_;
}

std::uint32_t SidechainHostLink::call(SidechainAsk question, const std::string& text, std::uint32_t value,
                                      SidechainAnswer& answer) {
    if (service_) return service_->ask(*this, question, text, value, answer);
    answer = SidechainAnswer{};
    return kUnavailable;
}

bool SidechainHostLink::listening() const {
    if (!service_) return false;
    std::lock_guard<std::mutex> lock(service_->mutex);
    return listener_ != nullptr;
}

void SidechainHostLink::close() {
    // The exchange lets only the first caller go on to forget. The flag is raised before that, so
    // new questions are already refused while forget waits for a running listener.
    if (closed_.exchange(true)) return;
    if (service_) service_->forget(*this);
}

SidechainHostLink* SidechainHostLink::of(const zendri_sidechain_host* host) {
    return host ? static_cast<SidechainHostLink*>(host->context) : nullptr;
}

std::uint32_t SidechainHostLink::list_sources(const zendri_sidechain_host* host, zendri_sidechain_source* items,
                                              std::uint32_t capacity, std::uint32_t* out_count) {
    SidechainHostLink* link = of(host);
    if (!link || !out_count || (!items && capacity > 0)) return kInvalid;
    // All records are checked before anything is written or asked, so one bad struct_size leaves
    // the whole array and the count untouched.
    for (std::uint32_t i = 0; i < capacity; ++i)
        if (items[i].struct_size < sizeof(zendri_sidechain_source)) return kInvalid;
    *out_count = 0;
    SidechainAnswer answer;
    const std::uint32_t status = link->call(SidechainAsk::ListSources, {}, 0, answer);
    if (status != kOk) return status;
    *out_count = static_cast<std::uint32_t>(std::min<std::size_t>(answer.sources.size(), UINT32_MAX));
    // The count reports all sources while only those that fit are written: 5 sources with capacity
    // 2 fill two records and report 5. Null items with capacity 0 therefore just asks for the
    // count.
    const std::size_t n = std::min<std::size_t>(answer.sources.size(), capacity);
    for (std::size_t i = 0; i < n; ++i) {
        const SidechainAnswer::Source& s = answer.sources[i];
        zendri_sidechain_source& out = items[i];
        out.kind = s.kind;
        out.flags = s.flags;
        out.number = s.number;
        out.color = s.color;
        copy_sidechain_text(out.id, sizeof out.id, s.id);
        copy_sidechain_text(out.name, sizeof out.name, s.name);
        copy_sidechain_text(out.label, sizeof out.label, s.label);
        copy_sidechain_text(out.reason, sizeof out.reason, s.reason);
    }
    return status;
}

std::uint32_t SidechainHostLink::get_route(const zendri_sidechain_host* host, zendri_sidechain_route* route) {
    SidechainHostLink* link = of(host);
    if (!link || !route || route->struct_size < sizeof(zendri_sidechain_route)) return kInvalid;
    SidechainAnswer answer;
    const std::uint32_t status = link->call(SidechainAsk::GetRoute, {}, 0, answer);
    // On any other status the caller's record is left as it was.
    if (status == kOk) fill_route(*route, answer.route);
    return status;
}

std::uint32_t SidechainHostLink::change_route(const zendri_sidechain_host* host, SidechainAsk question,
                                              const char* source_id, std::uint32_t tap,
                                              zendri_sidechain_route* route, char* error,
                                              std::uint32_t error_capacity) {
    // Cleared before validation, so a call refused as invalid leaves an empty string rather than
    // stale text.
    if (error && error_capacity > 0) error[0] = '\0';
    SidechainHostLink* link = of(host);
    if (!link || (route && route->struct_size < sizeof(zendri_sidechain_route))) return kInvalid;
    // A source id is the plug-in's text: read no further than an id can be.
    const std::size_t id_length = source_id ? strnlen(source_id, kMaxSourceId + 1) : 0;
    // The scan stops at 4097 bytes, so an id of 4096 passes, while a result of 4097 means too long
    // or unterminated and is refused. Clearing skips these checks because it passes no id.
    if (question == SidechainAsk::SetRoute && (!source_id || tap > 2 || id_length > kMaxSourceId)) return kInvalid;
    SidechainAnswer answer;
    const std::uint32_t status = question == SidechainAsk::SetRoute
                                     ? link->call(question, std::string(source_id, id_length), tap, answer)
                                     : link->call(question, {}, 0, answer);
    // Copied whatever the status, so a refusal can explain itself; a null or zero-sized buffer is
    // ignored.
    copy_sidechain_text(error, error_capacity, answer.message);
    if (route && (status == kOk || status == kOkOther)) fill_route(*route, answer.route);
    return status;
}

std::uint32_t SidechainHostLink::set_route(const zendri_sidechain_host* host, const char* source_id,
                                           std::uint32_t tap, zendri_sidechain_route* route, char* error,
                                           std::uint32_t error_capacity) {
    return change_route(host, SidechainAsk::SetRoute, source_id, tap, route, error, error_capacity);
}

std::uint32_t SidechainHostLink::clear_route(const zendri_sidechain_host* host, zendri_sidechain_route* route,
                                             char* error, std::uint32_t error_capacity) {
    return change_route(host, SidechainAsk::ClearRoute, nullptr, 0, route, error, error_capacity);
}

std::uint32_t SidechainHostLink::set_listener(const zendri_sidechain_host* host, zendri_sidechain_listener listener,
                                              void* context) {
    SidechainHostLink* link = of(host);
    if (!link) return kInvalid;
    if (!link->service_) return kUnavailable;
    // Handled before the closed test, so removing a listener still succeeds on a closed link.
    if (!listener) {
        link->service_->forget(*link);
        return kOk;
    }
    if (link->closed()) return kUnavailable;
    link->service_->listen(*link, listener, context);
    return kOk;
}

}  // namespace zendri
