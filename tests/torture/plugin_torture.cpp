// plugin_torture PATH [--seconds N] [--seed S] [--sandboxed] [--node] [--rounds R] [--first-round K]
//                [--skip CHECK,...] [--verbose]
//
// A hostile but legal host for one plug-in bundle (a ".vst3" folder or a
// ".clap" file), built on the engine's own hosting layers. It scans the
// bundle, makes and drops instances (some on other threads at once),
// activates them at every common rate and at block sizes from 1 to 4096,
// moves parameters inside and between blocks, saves, restores and corrupts
// state, feeds silence, full scale, denormals and non-finite samples, asks
// for latency and tail, switches bypass, opens editors and, for instruments,
// plays notes and expression. Two instances receive every call the same way
// and must give the same bits.
//
// The run ends after --seconds (20 by default) or --rounds, whichever comes
// first. Every round draws its calls from its own seed (the run's seed and the
// round number), so a finding is replayed with `--seed S --first-round R
// --rounds 1`. The run itself is a child process: a crash or a hang is
// reported with the seed and round it happened in.
//
// Each finding names its check; --skip leaves named checks unjudged (for a
// fault known and still open), --verbose lists every step on stderr.
//
// --node runs the plug-in through the engine's plug-in node in process;
// --sandboxed through the node with the plug-in in a sandbox worker.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/clap_backend.h"
#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/vst3_backend.h"
#include "engine/hosting/vst3_discovery.h"
#include "platform/vst3/host_objects.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/vst3_test_host.h"

// ---- Locks taken on the audio thread ----------------------------------------
// The executable's own pthread_mutex_lock comes before the C library's for
// every image loaded later (it is exported for that), so a plug-in that locks
// while it processes is seen. Only threads that armed the count are counted.
namespace {
thread_local int t_lock_armed = 0;
thread_local std::size_t t_locks = 0;
using LockFn = int (*)(pthread_mutex_t*);
LockFn real_mutex_lock() {
    static LockFn fn = reinterpret_cast<LockFn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return fn;
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_lock_armed > 0) ++t_locks;
    return real_mutex_lock()(m);
}

namespace zendri::torture {
namespace {

using namespace std::chrono;

// ---- What the child reports to the parent -----------------------------------
struct Progress {
    std::atomic<std::uint64_t> rounds{0}, calls{0}, findings{0};
    std::atomic<std::uint64_t> round{0}, step{0};
    std::atomic<int> finished{0};
    char doing[160]{};
};
Progress* g_progress = nullptr;
std::uint64_t g_seed = 0;

void doing(const char* what) {
    std::size_t n = std::min(std::strlen(what), sizeof g_progress->doing - 1);
    std::memcpy(g_progress->doing, what, n);
    g_progress->doing[n] = 0;
}

std::mutex g_print_mutex;
std::set<std::string> g_seen;

std::set<std::string> g_skipped;
bool g_verbose = false;

// One line per distinct finding, named by its check; the same fault met
// again is not repeated. Checks named by --skip are not judged.
void finding(const char* check, const char* format, ...) {
    if (g_skipped.count(check)) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::string key = check;
    for (const char* p = text; *p && *p != '('; ++p)
        if (!(*p >= '0' && *p <= '9')) key += *p;
    if (!g_seen.insert(key).second) return;
    g_progress->findings.fetch_add(1);
    std::printf("finding: seed %llu round %llu step %llu [%s]: %s\n", static_cast<unsigned long long>(g_seed),
                static_cast<unsigned long long>(g_progress->round.load()),
                static_cast<unsigned long long>(g_progress->step.load()), check, text);
    std::fflush(stdout);
}

void call() { g_progress->calls.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Rng {
    std::mt19937_64 g;
    explicit Rng(std::uint64_t seed) : g(seed) {}
    std::uint64_t next() { return g(); }
    int below(int n) { return n <= 1 ? 0 : static_cast<int>(g() % static_cast<std::uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    double unit() { return static_cast<double>(g() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return unit() < p; }
};

// Where two states part: the first differing byte and a few bytes of each,
// and the last differing byte (check values come first in most formats, the
// field that changed after them).
std::string state_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::size_t at = 0;
    while (at < common && a[at] == b[at]) ++at;
    auto show = [&](const std::vector<std::uint8_t>& v) {
        std::string out;
        for (std::size_t i = at; i < v.size() && i < at + 24; ++i)
            out += v[i] >= 32 && v[i] < 127 && v[i] != '\'' ? char(v[i]) : '.';
        return out;
    };
    std::string text = "first difference at byte " + std::to_string(at) + ": '" + show(a) + "' / '" + show(b) + "'";
    std::size_t last = common;
    while (last > at && a[last - 1] == b[last - 1]) --last;
    if (last > at + 1 && a.size() == b.size()) {
        char hex[48];
        std::snprintf(hex, sizeof hex, ", last at byte %zu: %02x / %02x", last - 1, a[last - 1], b[last - 1]);
        text += hex;
    }
    return text;
}

// The amp's state carries the identity its instance drew at creation (16
// random bytes, kept across restores so a project's copies stay apart), and
// the digest that closes the state covers it: two instances fed the same
// calls save the same sound under different identities. This rule blanks
// both so that everything else is compared; only the amp's states use it.
std::vector<std::uint8_t> amp_state_without_identity(std::vector<std::uint8_t> s) {
    static const std::uint8_t kMagic[8] = {'Z', 'A', 'M', 'P', 'S', 'T', 0, 1};
    constexpr std::size_t kHeader = 16, kDigest = 32, kIdentity = 16;
    if (s.size() < kHeader + 4 + kDigest || std::memcmp(s.data(), kMagic, sizeof kMagic) != 0) return s;
    std::uint32_t format_length = 0;  // the format name's text comes first in the payload
    for (int i = 3; i >= 0; --i) format_length = format_length << 8 | s[kHeader + std::size_t(i)];
    const std::size_t at = kHeader + 4 + std::size_t(format_length);
    if (at + kIdentity > s.size() - kDigest) return s;
    std::fill_n(s.begin() + std::ptrdiff_t(at), kIdentity, 0);
    std::fill(s.end() - std::ptrdiff_t(kDigest), s.end(), 0);
    return s;
}

// ---- The audio thread ---------------------------------------------------------
// Runs one job at a time for the control thread; inside a job the caller arms
// the allocation and lock checks around the calls a real audio thread makes.
class AudioThread {
public:
    AudioThread() : thread_([this] { loop(); }) {}
    ~AudioThread() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void run(const std::function<void()>& job) {
        std::unique_lock<std::mutex> lock(m_);
        job_ = &job;
        done_ = false;
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_; });
    }
    // Starts a job and returns at once; `wait` joins it.
    void start(const std::function<void()>& job) {
        std::lock_guard<std::mutex> lock(m_);
        job_ = &job;
        done_ = false;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return done_; });
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || job_ != nullptr; });
            if (quit_) return;
            const std::function<void()>* job = job_;
            job_ = nullptr;
            lock.unlock();
            (*job)();
            lock.lock();
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = true;
    bool quit_ = false;
    std::thread thread_;
};

// Counts allocations and locks of the calls made while it lives (audio thread).
struct RealtimeCheck {
    test::AllocTrap trap;
    std::size_t locks_before;
    RealtimeCheck() : locks_before(t_locks) { ++t_lock_armed; }
    ~RealtimeCheck() { --t_lock_armed; }
    std::size_t allocations() const { return trap.count(); }
    std::size_t locks() const { return t_locks - locks_before; }
};

// ---- The plug-in under test, whatever holds it --------------------------------
struct Event {
    enum Kind { Param, NoteOn, NoteOff, CC, Bend, ChannelPressure, PolyPressure, Expression } kind = Param;
    std::int32_t offset = 0;
    std::uint32_t id = 0;
    double value = 0;
    std::int16_t key = 60;
    std::int32_t note_id = -1;
    std::uint8_t a = 0, b = 0;
};

class Target {
public:
    virtual ~Target() = default;
    virtual bool activate(double rate, int max_frames) = 0;
    virtual void deactivate() = 0;
    virtual bool set_offline(bool offline) = 0;
    // Audio thread: the block's events (sorted by offset), then the block.
    virtual void deliver(const std::vector<Event>& events, int frames) = 0;
    virtual bool render(float** in, float** out, int frames) = 0;
    bool process(const std::vector<Event>& events, float** in, float** out, int frames) {
        deliver(events, frames);
        return render(in, out, frames);
    }
    virtual int parameter_count() = 0;
    virtual bool parameter_info(int index, ParameterInfoResult& out) = 0;
    virtual double parameter(std::uint32_t id) = 0;
    virtual bool set_parameter(std::uint32_t id, double value) = 0;
    virtual std::string display(std::uint32_t id, double value) = 0;
    virtual bool parse(std::uint32_t id, const std::string& text, double& value) = 0;
    virtual bool save(std::vector<std::uint8_t>& out) = 0;
    virtual bool restore(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool has_controller_state() { return false; }
    virtual bool save_controller(std::vector<std::uint8_t>&) { return false; }
    virtual bool restore_controller(const std::vector<std::uint8_t>&) { return false; }
    // The plug-in's own state calls, legal from another thread while the
    // audio thread processes (the host layer's helpers are not).
    virtual bool raw_save(std::vector<std::uint8_t>&) { return false; }
    virtual bool raw_restore(const std::vector<std::uint8_t>&) { return false; }
    virtual std::int64_t latency() = 0;
    virtual std::int64_t tail() = 0;
    virtual bool bypass(bool on) = 0;  // false: no bypass to switch
    virtual bool instrument() = 0;
    // Editor: create, size, resize and close; false when the step failed.
    virtual bool editor(Rng& rng) = 0;
    // What the host layer counted on its side (dropped events, scrubbed samples...).
    virtual std::string host_report() { return {}; }
    // The host's control-side timer: what blocks changed reaches the parts
    // of the plug-in that live on the control thread.
    virtual void pump() {}
};

// The bypass parameter: flagged as such by either format, else titled so.
std::int64_t find_bypass(Target& t) {
    const int n = t.parameter_count();
    for (int i = 0; i < n; ++i) {
        ParameterInfoResult info;
        if (!t.parameter_info(i, info)) continue;
        if (info.flags & (1 << 16)) return info.id;
    }
    return -1;
}

// The parent window offered to editors.
constexpr std::uint64_t kOffscreenParent = 0x200001;

class BackendTarget : public Target {
public:
    explicit BackendTarget(std::unique_ptr<PluginBackend> b) : b_(std::move(b)) {
        if (auto* v = dynamic_cast<VST3Backend*>(b_.get())) vst3_ = &v->instance();
        if (auto* c = dynamic_cast<ClapBackend*>(b_.get())) clap_ = &c->instance();
        frame_.on_close = [this](Steinberg::FUnknown*) { close_view(); };
    }
    ~BackendTarget() override {
        close_view();
        b_->deactivate();
    }
    bool activate(double rate, int max_frames) override { return b_->activate(rate, max_frames); }
    void deactivate() override { b_->deactivate(); }
    bool set_offline(bool offline) override { return b_->set_offline_processing(offline); }
    void deliver(const std::vector<Event>& events, int frames) override {
        b_->begin_events(frames);
        for (const Event& e : events) {
            switch (e.kind) {
                case Event::Param: b_->set_parameter(e.id, e.value, true, e.offset); break;
                case Event::NoteOn: b_->queue_note_on(0, e.key, float(e.value), e.offset, e.note_id); break;
                case Event::NoteOff: b_->queue_note_off(0, e.key, float(e.value), e.offset, e.note_id); break;
                case Event::CC: b_->queue_cc(0, e.a, e.b, e.offset); break;
                case Event::Bend: b_->queue_pitch_bend(0, e.a, e.b, e.offset); break;
                case Event::ChannelPressure: b_->queue_channel_aftertouch(0, e.a, e.offset); break;
                case Event::PolyPressure: b_->queue_poly_pressure(0, e.key, e.a, e.offset); break;
                case Event::Expression:
                    b_->queue_note_expression(e.note_id, e.id, e.value, std::uint8_t(e.key), e.offset);
                    break;
            }
        }
    }
    bool render(float** in, float** out, int frames) override { return b_->process(in, out, frames, nullptr, 0); }
    int parameter_count() override {
        return static_cast<int>(std::min<std::int64_t>(b_->parameter_count(), INT32_MAX));
    }
    bool parameter_info(int index, ParameterInfoResult& out) override { return b_->parameter_info(index, out); }
    double parameter(std::uint32_t id) override { return b_->parameter(id); }
    bool set_parameter(std::uint32_t id, double value) override { return b_->set_parameter(id, value, false, 0); }
    std::string display(std::uint32_t id, double value) override { return b_->display_for_normalized(id, value); }
    bool parse(std::uint32_t id, const std::string& text, double& value) override {
        return b_->normalized_for_display(id, text, value);
    }
    bool save(std::vector<std::uint8_t>& out) override { return b_->save_component_state(out); }
    bool restore(const std::vector<std::uint8_t>& bytes) override { return b_->set_component_state(bytes); }
    bool has_controller_state() override { return b_->has_controller_state(); }
    bool save_controller(std::vector<std::uint8_t>& out) override { return b_->save_controller_state(out); }
    bool restore_controller(const std::vector<std::uint8_t>& bytes) override {
        return b_->set_controller_state(bytes);
    }
    bool raw_save(std::vector<std::uint8_t>& out) override {
        out.clear();
        if (vst3_ && vst3_->component) {
            Steinberg::IPtr<vst3::MemoryStream> s(new vst3::MemoryStream(), false);
            if (vst3_->component->getState(s.get()) != Steinberg::kResultOk) return false;
            out = s->take_bytes();
            return true;
        }
        if (clap_) return clap_->save_state(out);
        return false;
    }
    bool raw_restore(const std::vector<std::uint8_t>& bytes) override {
        if (vst3_ && vst3_->component) {
            Steinberg::IPtr<vst3::MemoryStream> s(new vst3::MemoryStream(bytes), false);
            return vst3_->component->setState(s.get()) == Steinberg::kResultOk;
        }
        if (clap_) return clap_->set_state(bytes);
        return false;
    }
    std::int64_t latency() override { return b_->latency(); }
    std::int64_t tail() override { return b_->tail(); }
    bool bypass(bool on) override {
        if (bypass_id_ == -2) bypass_id_ = find_bypass(*this);
        if (bypass_id_ < 0) return false;
        return b_->set_parameter(std::uint32_t(bypass_id_), on ? 1.0 : 0.0, false, 0);
    }
    bool instrument() override { return b_->is_instrument(); }
    bool editor(Rng& rng) override {
        if (vst3_) {
            if (!view_) {
                if (!vst3_->has_editor()) return true;
                view_ = vst3_->create_view();
                if (!view_) return false;
                view_->setFrame(&frame_);
            }
            Steinberg::ViewRect r{};
            if (view_->getSize(&r) != Steinberg::kResultOk) return false;
            // Under the offscreen platform the parent is a window id no display
            // knows: the view may refuse it, but must survive it.
            if (!attached_ && rng.chance(0.5)) {
                attached_ = view_->attached(reinterpret_cast<void*>(std::uintptr_t(kOffscreenParent)),
                                            Steinberg::kPlatformTypeX11EmbedWindowID) == Steinberg::kResultOk;
            }
            Steinberg::ViewRect want(0, 0, rng.between(1, 4000), rng.between(1, 3000));
            view_->checkSizeConstraint(&want);
            view_->onSize(&want);
            view_->canResize();
            if (attached_ && rng.chance(0.5)) {
                // The user asks the editor to close (Escape or Command-W as
                // the host hands keys to the view); this host answers by
                // destroying the view inside the request. The view stays
                // alive for the key's sake only through its own reference.
                Steinberg::IPlugView* raw = view_;
                raw->addRef();
                if (rng.chance(0.5))
                    raw->onKeyDown(0, 6, 0);
                else
                    raw->onKeyDown(u'w', 0, 1 << 2);
                raw->release();
                for (int i = 0; i < 3; ++i) frame_.fire();  // a view closed in its event goes now
                return true;
            }
            if (rng.chance(0.5)) close_view();
            return true;
        }
        if (clap_) {
            if (!clap_->has_editor()) return true;
            if (!clap_open_ && !clap_->create_editor()) return false;
            clap_open_ = true;
            if (rng.chance(0.5)) clap_->attach_editor(kOffscreenParent);
            clap_->editor_size();
            if (clap_->editor_can_resize()) clap_->resize_editor(rng.between(1, 4000), rng.between(1, 3000));
            clap_->service_editor_events();
            if (rng.chance(0.5)) close_view();
            return true;
        }
        return true;
    }
    void pump() override {
        if (vst3_) vst3_->deliver_controller_changes();
        frame_.fire();
    }
    std::string host_report() override {
        if (vst3_) {
            const std::uint64_t dropped =
                vst3_->dropped_events() + vst3_->controller_misses();
            if (dropped) return std::to_string(dropped) + " event(s) or edit(s) dropped by the host layer";
        }
        return {};
    }

private:
    void close_view() {
        if (view_) {
            if (attached_) view_->removed();
            attached_ = false;
            view_->release();
            view_ = nullptr;
        }
        if (clap_ && clap_open_) {
            clap_->close_editor();
            clap_open_ = false;
        }
    }
    std::unique_ptr<PluginBackend> b_;
    VST3PluginInstance* vst3_ = nullptr;
    CLAPPluginInstance* clap_ = nullptr;
    // The editor window's frame: the host's run loop for the view's timers,
    // and the close requests it answers by destroying the view at once.
    test::vst3_host::HostFrame frame_;
    Steinberg::IPlugView* view_ = nullptr;
    bool attached_ = false;
    bool clap_open_ = false;
    std::int64_t bypass_id_ = -2;
};

// Through the engine's plug-in node: its pending events, bypass crossfade,
// scrubbing and watchdogs, in process or with the plug-in in a worker.
class NodeTarget : public Target {
public:
    explicit NodeTarget(std::unique_ptr<PluginNode> n) : n_(std::move(n)) {}
    ~NodeTarget() override { n_->deactivate(); }
    bool activate(double rate, int max_frames) override {
        if (n_->is_sandboxed) max_frames = std::min(max_frames, n_->sandbox_host()->max_frames());
        buffer_.assign(2 * std::size_t(std::max(max_frames, 1)), 0.0f);
        return n_->activate(max_frames, rate);
    }
    void deactivate() override { n_->deactivate(); }
    bool set_offline(bool offline) override { return n_->set_offline_render_mode(offline); }
    void deliver(const std::vector<Event>& events, int) override {
        for (const Event& e : events) {
            ScheduledEvent s{};
            s.channel = 0;
            s.note_id = e.note_id;
            switch (e.kind) {
                case Event::Param: n_->set_parameter(e.id, e.value, true, e.offset, true); continue;
                case Event::NoteOn:
                    s.type = EventType::NoteOn;
                    s.data1 = std::uint8_t(e.key);
                    s.data2 = std::uint8_t(std::clamp(e.value * 127.0, 1.0, 127.0));
                    break;
                case Event::NoteOff:
                    s.type = EventType::NoteOff;
                    s.data1 = std::uint8_t(e.key);
                    break;
                case Event::CC:
                    s.type = EventType::CC;
                    s.data1 = e.a;
                    s.data2 = e.b;
                    break;
                case Event::Bend:
                    s.type = EventType::PitchBend;
                    s.data1 = e.a;
                    s.data2 = e.b;
                    break;
                case Event::ChannelPressure:
                    s.type = EventType::ChannelAftertouch;
                    s.data1 = e.a;
                    break;
                case Event::PolyPressure:
                    s.type = EventType::PolyAftertouch;
                    s.data1 = std::uint8_t(e.key);
                    s.data2 = e.a;
                    break;
                case Event::Expression: continue;
            }
            n_->handle_event(s, e.offset, false);
        }
    }
    bool render(float** in, float** out, int frames) override {
        const std::size_t f = std::size_t(std::max(frames, 0));
        if (buffer_.size() < 2 * f) return false;
        for (std::size_t i = 0; i < f; ++i) {
            buffer_[2 * i] = in[0][i];
            buffer_[2 * i + 1] = in[1][i];
        }
        AudioBuffer b{buffer_.data(), f, 2};
        n_->process(b, f);
        for (std::size_t i = 0; i < f; ++i) {
            out[0][i] = buffer_[2 * i];
            out[1][i] = buffer_[2 * i + 1];
        }
        return !n_->is_auto_bypassed.load() && !n_->is_offline_placeholder.load();
    }
    int parameter_count() override { return n_->get_parameter_count(); }
    bool parameter_info(int index, ParameterInfoResult& out) override {
        out = n_->get_parameter_info(index);
        return true;
    }
    double parameter(std::uint32_t id) override { return n_->get_parameter(id); }
    bool set_parameter(std::uint32_t id, double value) override {
        n_->begin_parameter_gesture(id);
        const bool ok = n_->set_parameter(id, value, false, 0, false);
        n_->resume_parameter_automation(id);
        return ok;
    }
    std::string display(std::uint32_t id, double value) override { return n_->param_display_for_normalized(id, value); }
    bool parse(std::uint32_t id, const std::string& text, double& value) override {
        return n_->param_normalized_for_display(id, text, value);
    }
    bool save(std::vector<std::uint8_t>& out) override {
        out = n_->get_component_state();
        return !out.empty();
    }
    bool restore(const std::vector<std::uint8_t>& bytes) override { return n_->set_component_state(bytes); }
    bool has_controller_state() override { return true; }
    bool save_controller(std::vector<std::uint8_t>& out) override {
        out = n_->get_controller_state();
        return !out.empty();
    }
    bool restore_controller(const std::vector<std::uint8_t>& bytes) override {
        return n_->set_controller_state(bytes);
    }
    std::int64_t latency() override {
        n_->refresh_reported_latency_and_tail();
        return n_->latency_samples();
    }
    std::int64_t tail() override { return n_->tail_samples(); }
    bool bypass(bool on) override {
        n_->switch_bypass(on, true);
        return true;
    }
    bool instrument() override { return n_->is_instrument; }
    bool editor(Rng& rng) override {
        if (!n_->has_editor()) return true;
        if (!n_->create_editor_view()) return false;
        if (rng.chance(0.5)) n_->attach_editor_view(kOffscreenParent, 1.0);
        n_->editor_size();
        if (n_->editor_can_resize()) n_->resize_editor(rng.between(1, 4000), rng.between(1, 3000));
        n_->close_editor();
        return true;
    }
    void pump() override { n_->service_editor_events(); }
    // The node's own notes (scrubbed samples, silent instruments) are what a
    // hostile host's input earns; a node that gave up on its plug-in is a fault.
    std::string host_report() override {
        const std::string notes = n_->consume_diagnostics();
        if (g_verbose && !notes.empty()) std::fprintf(stderr, "  node: %s\n", notes.c_str());
        std::string d;
        if (n_->is_auto_bypassed.load()) d = "auto-bypassed: " + notes;
        if (n_->is_offline_placeholder.load()) d += (d.empty() ? "" : "; ") + std::string("offline: ") + n_->offline_reason;
        return d;
    }

private:
    std::unique_ptr<PluginNode> n_;
    std::vector<float> buffer_;
};

// ---- The bundle ----------------------------------------------------------------
struct Options {
    std::string path;
    double seconds = 20;
    bool seconds_given = false;
    std::uint64_t seed = 0;
    bool seed_given = false;
    bool sandboxed = false;
    bool node = false;
    std::uint64_t rounds = 0;  // 0: until the time is up
    std::uint64_t first_round = 0;
    bool verbose = false;
};

struct Bundle {
    std::string path;
    bool clap = false;
    std::string id;  // VST3 class id in hexadecimal, or the CLAP plug-in id
    std::string name;
    bool instrument = false;
    bool identity_in_state = false;  // the amp: see amp_state_without_identity
};

std::vector<PluginInfo> scan_in_process(const Bundle& b) {
    return b.clap ? scan_clap_bundle_in_process(b.path) : scan_vst3_bundle_in_process(b.path);
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const Options* g_options = nullptr;

std::unique_ptr<Target> make_target(const Bundle& b, std::string& error) {
    if (g_options->sandboxed || g_options->node) {
        auto node = std::make_unique<PluginNode>();
        bool ok;
        if (g_options->sandboxed)
            ok = node->load_plugin_sandboxed(b.path, (b.clap ? "clap:" : "vst3:") + b.id, 4096,
                                             ZENDRI_SANDBOX_WORKER, "/nowhere");
        else
            ok = node->load_plugin(b.path, b.id);
        if (!ok) {
            error = node->last_error;
            return nullptr;
        }
        return std::make_unique<NodeTarget>(std::move(node));
    }
    std::unique_ptr<PluginBackend> backend;
    if (b.clap)
        backend = ClapBackend::load(b.path, b.id, nullptr, [] { return 0u; }, error);
    else
        backend = VST3Backend::load(b.path, b.id, nullptr, [] { return 0u; }, error);
    if (!backend) return nullptr;
    return std::make_unique<BackendTarget>(std::move(backend));
}

// ---- One round -------------------------------------------------------------------
constexpr double kRates[] = {44100, 48000, 88200, 96000, 192000};
// The rates every plug-in of ours takes.
constexpr double kCommonRates[] = {44100, 48000, 96000};

struct Twin {
    std::unique_ptr<Target> t[2];
    std::vector<std::vector<float>> in = std::vector<std::vector<float>>(2);
    std::vector<std::vector<float>> out[2];
    int max_frames = 0;
    double rate = 48000;
    bool active = false;
    bool twins = true;  // both received the same calls so far
    // A new sound was asked for while the twins were active: a plug-in may
    // prepare it off the host's call and take it at the first block after
    // its preparation, so each twin takes it at a block of its own. Their
    // outputs and saves may part from there until they start over from one
    // state; parting is then no finding, only the end of the comparison.
    bool landing_open = false;
    std::vector<ParameterInfoResult> params;
    std::int64_t bypass_id = -1;
    bool bypassed = false;
    int bypass_switched = 0;  // frames left of the host's bypass fade, counting down
    bool saved_once = false;
    std::int32_t next_note_id = 1;
    std::uint64_t blocks_run = 0;
    std::vector<std::pair<std::int16_t, std::int32_t>> held;  // key, note id
};

class Round {
public:
    Round(const Bundle& bundle, AudioThread& audio, std::uint64_t seed) : b_(bundle), audio_(audio), rng_(seed) {}

    void run() {
        step("scan");
        {
            const std::vector<PluginInfo> list = scan_in_process(b_);
            call();
            bool found = false;
            for (const PluginInfo& p : list) found |= p.ok && p.name == b_.name;
            if (!found) finding("scan", "the in-process scan no longer lists '%s'", b_.name.c_str());
        }
        if (rng_.chance(0.3)) churn();
        if (rng_.chance(0.25)) threads_at_once();

        step("instantiate twins");
        for (auto& t : w_.t) {
            t = instantiate();
            if (!t) return;
        }
        const int n = w_.t[0]->parameter_count();
        if (n != w_.t[1]->parameter_count()) finding("parameters", "two instances report %d and %d parameters", n,
                                                     w_.t[1]->parameter_count());
        for (int i = 0; i < n; ++i) {
            ParameterInfoResult info;
            if (w_.t[0]->parameter_info(i, info)) w_.params.push_back(info);
        }
        w_.bypass_id = find_bypass(*w_.t[0]);
        activate_both();

        const int steps = rng_.between(20, 80);
        for (int s = 0; s < steps && w_.active; ++s) {
            switch (rng_.below(16)) {
                case 0: case 1: case 2: case 3: case 4: blocks(rng_.between(1, 4)); break;
                case 5: control_change(); break;
                case 6: text_round_trip(); break;
                case 7: save_restore(); break;
                case 8: hostile_restore(); break;
                case 9: cross_instance_state(); break;
                case 10: bypass(); break;
                case 11: queries(); break;
                case 12: reactivate(); break;
                case 13: offline_toggle(); break;
                case 14: editor(); break;
                case 15: if (rng_.chance(0.3)) concurrent(); else blocks(1); break;
            }
        }
        step("destroy twins");
        for (auto& t : w_.t) {
            if (std::string r = t->host_report(); !r.empty()) finding("host-report", "host layer: %s", r.c_str());
            t.reset();
            call();
        }
    }

private:
    void step(const char* what) {
        const std::uint64_t n = g_progress->step.fetch_add(1) + 1;
        doing(what);
        if (g_verbose) std::fprintf(stderr, "round %llu step %llu: %s\n",
                                    static_cast<unsigned long long>(g_progress->round.load()),
                                    static_cast<unsigned long long>(n), what);
    }

    std::unique_ptr<Target> instantiate() {
        std::string error;
        std::unique_ptr<Target> t = make_target(b_, error);
        call();
        if (!t) finding("instantiate", "instantiation failed: %s", error.c_str());
        return t;
    }

    double value() {
        switch (rng_.below(6)) {
            case 0: return 0.0;
            case 1: return 1.0;
            case 2: return 1e-9;
            case 3: return 1.0 - 1e-9;
            default: return rng_.unit();
        }
    }

    int frames_for(int max) {
        switch (rng_.below(8)) {
            case 0: return 0;
            case 1: return 1;
            case 2: return max;
            case 3: return std::max(max - 1, 0);
            default: return rng_.between(0, max);
        }
    }

    void fill_input(int frames, int kind) {
        for (int c = 0; c < 2; ++c) {
            float* x = w_.in[c].data();
            for (int i = 0; i < frames; ++i) {
                switch (kind) {
                    case 0: x[i] = 0.0f; break;
                    case 1: x[i] = (i / 7 + c) % 2 ? 1.0f : -1.0f; break;
                    case 2: x[i] = (i % 2 ? 1.0f : -1.0f) * 1e-39f; break;
                    case 3: x[i] = float(std::sin(0.05 * (phase_ + i) + c)) * 0.5f; break;
                    case 4: x[i] = float(rng_.unit() * 2 - 1); break;
                    case 5: {
                        const int r = rng_.below(8);
                        x[i] = r == 0 ? std::numeric_limits<float>::quiet_NaN()
                             : r == 1 ? std::numeric_limits<float>::infinity()
                             : r == 2 ? -std::numeric_limits<float>::infinity()
                                      : float(rng_.unit() * 2 - 1);
                        break;
                    }
                }
            }
        }
        phase_ += frames;
    }

    // A plug-in may refuse some rates: a refusal is no fault when both
    // instances agree and the instance then starts at a rate it takes.
    void activate_both() {
        step("activate");
        const int r = rng_.below(6);
        w_.max_frames = r == 0 ? 1 : r == 1 ? 4096 : r == 2 ? rng_.between(1, 64) : rng_.between(1, 4096);
        const std::size_t f = std::size_t(w_.max_frames);
        for (auto& v : w_.in) v.assign(f, 0.0f);
        for (auto& o : w_.out) o.assign(2, std::vector<float>(f, 0.0f));
        w_.active = false;
        w_.held.clear();
        double rate = kRates[rng_.below(5)];
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool ok[2];
            for (int i = 0; i < 2; ++i) {
                ok[i] = w_.t[i]->activate(rate, w_.max_frames);
                call();
            }
            if (ok[0] != ok[1]) {
                finding("activate", "two instances disagree on activation at %.0f Hz, max block %d", rate,
                        w_.max_frames);
                w_.twins = false;
            }
            if (ok[0] && ok[1]) {
                w_.rate = rate;
                w_.active = true;
                return;
            }
            for (auto& t : w_.t) t->deactivate();
            if (g_verbose) std::fprintf(stderr, "  activation refused at %.0f Hz, max block %d\n", rate, w_.max_frames);
            rate = 48000;
        }
        finding("activate", "activation refused at 48000 Hz, max block %d, after a refusal", w_.max_frames);
    }

    std::vector<Event> plan_events(int frames) {
        std::vector<Event> ev;
        if (frames <= 0) return ev;
        const int params = rng_.below(4);
        for (int i = 0; i < params && !w_.params.empty(); ++i) {
            Event e;
            e.kind = Event::Param;
            e.offset = rng_.below(frames);
            const ParameterInfoResult& p = w_.params[std::size_t(rng_.below(int(w_.params.size())))];
            if (int64_t(p.id) == w_.bypass_id) continue;
            e.id = p.id;
            e.value = value();
            ev.push_back(e);
        }
        if (b_.instrument) {
            const int notes = rng_.below(5);
            for (int i = 0; i < notes; ++i) {
                Event e;
                e.offset = rng_.below(frames);
                const int k = rng_.below(8);
                if (k <= 2 || w_.held.empty()) {
                    e.kind = Event::NoteOn;
                    e.key = std::int16_t(rng_.between(0, 127));
                    e.value = rng_.chance(0.2) ? (rng_.chance(0.5) ? 0.0 : 1.0) : rng_.unit();
                    e.note_id = w_.next_note_id++;
                    w_.held.push_back({e.key, e.note_id});
                } else if (k == 3) {
                    const std::size_t h = std::size_t(rng_.below(int(w_.held.size())));
                    e.kind = Event::NoteOff;
                    e.key = w_.held[h].first;
                    e.note_id = w_.held[h].second;
                    e.value = rng_.unit();
                    w_.held.erase(w_.held.begin() + std::ptrdiff_t(h));
                } else if (k == 4) {
                    e.kind = Event::CC;
                    e.a = std::uint8_t(rng_.below(128));
                    e.b = std::uint8_t(rng_.below(128));
                } else if (k == 5) {
                    e.kind = Event::Bend;
                    e.a = std::uint8_t(rng_.below(128));
                    e.b = std::uint8_t(rng_.below(128));
                } else if (k == 6) {
                    e.kind = rng_.chance(0.5) ? Event::ChannelPressure : Event::PolyPressure;
                    e.a = std::uint8_t(rng_.below(128));
                    e.key = w_.held[std::size_t(rng_.below(int(w_.held.size())))].first;
                } else {
                    const auto& h = w_.held[std::size_t(rng_.below(int(w_.held.size())))];
                    e.kind = Event::Expression;
                    e.note_id = h.second;
                    e.key = h.first;
                    e.id = std::uint32_t(rng_.below(8));
                    e.value = value();
                }
                ev.push_back(e);
            }
        }
        std::stable_sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });
        return ev;
    }

    // Blocks on the audio thread, the same calls to both instances.
    void blocks(int count) {
        for (int k = 0; k < count; ++k) {
            step("process");
            const int frames = frames_for(w_.max_frames);
            const int kind = rng_.below(6);
            fill_input(frames, kind);
            const std::vector<Event> events = plan_events(frames);
            if (changes_program(events)) w_.landing_open = true;
            bool ok[2]{};
            std::size_t allocs[2]{}, locks[2]{}, event_allocs[2]{}, event_locks[2]{};
            for (int i = 0; i < 2; ++i) {
                std::vector<float>* o = w_.out[i].data();
                for (auto& ch : std::vector<std::vector<float>*>{&o[0], &o[1]})
                    std::fill(ch->begin(), ch->end(), 12345.0f);
                float* in[2] = {w_.in[0].data(), w_.in[1].data()};
                float* out[2] = {o[0].data(), o[1].data()};
                // The host gives each instance its own copy of the input.
                std::vector<float> in0(w_.in[0]), in1(w_.in[1]);
                in[0] = in0.data();
                in[1] = in1.data();
                const std::function<void()> job = [&] {
                    {
                        RealtimeCheck check;
                        w_.t[i]->deliver(events, frames);
                        event_allocs[i] = check.allocations();
                        event_locks[i] = check.locks();
                    }
                    RealtimeCheck check;
                    ok[i] = w_.t[i]->render(in, out, frames);
                    allocs[i] = check.allocations();
                    locks[i] = check.locks();
                };
                audio_.run(job);
                call();
            }
            const char* input_names[] = {"silence", "full scale", "denormals", "sine", "noise", "non-finite"};
            // Each instance's own result is judged, twins or not: a block that
            // fails, also one of no frames (a host's flush of the changes it
            // carries), loses what it carried. Whether the twins agree is
            // judged only while they are meant to be the same: the concurrent
            // step parts them on purpose, and after it one twin may take at
            // a block of no frames what the other took while it ran.
            for (int i = 0; i < 2; ++i)
                if (!ok[i]) finding("block-result", "a %d-frame block of %s failed (instance %d, %zu events)", frames,
                                    input_names[kind], i, events.size());
            if (w_.twins && ok[0] != ok[1]) {
                if (!w_.landing_open)
                    finding("twins", "two instances fed the same calls disagree on a %d-frame block's result", frames);
                w_.twins = false;
            }
            for (int i = 0; i < 2; ++i) {
                if (allocs[i]) finding("rt-process", "the audio thread allocated %zu time(s) in a %d-frame block (%zu events)",
                                       allocs[i], frames, events.size());
                if (event_allocs[i] || event_locks[i])
                    finding("rt-events", "the audio thread allocated %zu and locked %zu time(s) delivering %zu events",
                            event_allocs[i], event_locks[i], events.size());
                if (locks[i]) finding("rt-process", "the audio thread locked a mutex %zu time(s) in a %d-frame block", locks[i],
                                      frames);
            }
            for (int c = 0; c < 2; ++c)
                for (int f = 0; f < frames; ++f) {
                    const float y = w_.out[0][c][f];
                    // Bypass passes the input as it is, also while it fades.
                    // The node passes its input dry when the plug-in fails a block.
                    const bool dry_allowed = w_.bypassed || w_.bypass_switched > 0 || g_options->node ||
                                             g_options->sandboxed;
                    if (!std::isfinite(y) && !(dry_allowed && kind == 5)) {
                        finding("finite", "non-finite output after %s input (max block %d, %.0f Hz)",
                                input_names[kind], w_.max_frames, w_.rate);
                        c = 2;
                        break;
                    }
                }
            w_.bypass_switched = std::max(0, w_.bypass_switched - frames);
            // The host's timer comes every few blocks.
            if (++w_.blocks_run % 3 == 0) controller_values(events);
            if (w_.twins) {
                for (int c = 0; c < 2 && w_.twins; ++c)
                    if (std::memcmp(w_.out[0][c].data(), w_.out[1][c].data(), sizeof(float) * std::size_t(frames)) != 0) {
                        int at = 0;
                        while (at < frames && (w_.out[0][c][at] == w_.out[1][c][at] ||
                                               (std::isnan(w_.out[0][c][at]) && std::isnan(w_.out[1][c][at]))))
                            ++at;
                        if (at == frames) continue;
                        if (!w_.landing_open)
                            finding("twins", "two instances fed the same calls differ at frame %d of a %d-frame block (%s input)",
                                    at, frames, input_names[kind]);
                        w_.twins = false;
                    }
            }
        }
    }

    // After the host's control-side pump a VST3 controller holds the last
    // value the block's automation gave each parameter: nothing is lost on
    // the way from the audio thread. A program change moves the others, a
    // stepped parameter shows its step and a read-only one (an output of the
    // plug-in) keeps its own value, so those blocks and parameters are not
    // judged.
    void controller_values(const std::vector<Event>& events) {
        for (auto& t : w_.t) t->pump();
        call();
        if (b_.clap || g_options->sandboxed) return;
        // A node that bypasses its plug-in drives the plug-in's own bypass
        // parameter, which a plug-in need not flag as such.
        if (g_options->node && (w_.bypassed || w_.bypass_switched > 0)) return;
        constexpr std::int32_t kReadOnly = 1 << 1, kProgramChange = 1 << 15;
        std::vector<std::pair<std::uint32_t, double>> last;
        for (const Event& e : events) {
            if (e.kind != Event::Param) continue;
            const auto p = std::find_if(w_.params.begin(), w_.params.end(),
                                        [&](const ParameterInfoResult& i) { return i.id == e.id; });
            if (p == w_.params.end() || (p->flags & kProgramChange)) return;
            if (p->step_count != 0 || (p->flags & kReadOnly)) continue;
            const auto seen = std::find_if(last.begin(), last.end(), [&](const auto& l) { return l.first == e.id; });
            if (seen == last.end()) last.emplace_back(e.id, e.value);
            else seen->second = e.value;
        }
        for (const auto& [id, value] : last) {
            const double got = w_.t[0]->parameter(id);
            call();
            if (!(std::fabs(got - value) <= 1e-6))
                finding("controller-values", "parameter %u set to %.17g in a block reads %.17g after the host's pump", id,
                        value, got);
        }
    }

    // A block carrying a program change asks for a new sound (see landing_open).
    bool changes_program(const std::vector<Event>& events) const {
        constexpr std::int32_t kProgramChange = 1 << 15;
        if (b_.clap) return false;
        for (const Event& e : events) {
            if (e.kind != Event::Param) continue;
            const auto p = std::find_if(w_.params.begin(), w_.params.end(),
                                        [&](const ParameterInfoResult& i) { return i.id == e.id; });
            if (p != w_.params.end() && (p->flags & kProgramChange)) return true;
        }
        return false;
    }

    void control_change() {
        if (w_.params.empty()) return;
        step("control-side parameter change");
        const ParameterInfoResult& p = w_.params[std::size_t(rng_.below(int(w_.params.size())))];
        if (int64_t(p.id) == w_.bypass_id) return;
        if (w_.active && !b_.clap && (p.flags & (1 << 15))) w_.landing_open = true;  // a program change
        // A gesture: a few values in a row, ending at the last.
        const int n = rng_.between(1, 3);
        double v = 0;
        for (int k = 0; k < n; ++k) {
            v = value();
            if (g_verbose) std::fprintf(stderr, "  parameter %u to %.17g\n", p.id, v);
            for (auto& t : w_.t) {
                t->set_parameter(p.id, v);
                call();
            }
        }
        if (rng_.chance(0.5)) blocks(1);
    }

    void text_round_trip() {
        step("value-text round trip");
        for (const ParameterInfoResult& p : w_.params) {
            for (double v : {0.0, 1.0, 0.5, rng_.unit()}) {
                const std::string text = w_.t[0]->display(p.id, v);
                call();
                if (text.empty()) continue;
                double back = -1;
                const bool parsed = w_.t[0]->parse(p.id, text, back);
                call();
                if (!parsed) {
                    finding("text", "parameter %u ('%s'): its own text '%s' of %.17g is refused", p.id, p.title.c_str(),
                            text.c_str(), v);
                    continue;
                }
                if (!std::isfinite(back) || back < 0 || back > 1) {
                    finding("text", "parameter %u ('%s'): text '%s' parses to %.17g, outside 0..1", p.id, p.title.c_str(),
                            text.c_str(), back);
                    continue;
                }
                const std::string again = w_.t[0]->display(p.id, back);
                call();
                if (again != text)
                    finding("text", "parameter %u ('%s'): %.17g shows '%s', parsed back shows '%s'", p.id, p.title.c_str(),
                            v, text.c_str(), again.c_str());
            }
        }
    }

    bool save_both(std::vector<std::uint8_t> out[2]) {
        bool ok = true;
        for (int i = 0; i < 2; ++i) {
            ok &= w_.t[i]->save(out[i]);
            call();
        }
        return ok;
    }

    void save_restore() {
        step("save and restore");
        std::vector<std::uint8_t> s[2];
        if (!save_both(s)) {
            // A plug-in without state never saves; one that saved before must go on.
            if (w_.saved_once) finding("save", "state save failed%s after an earlier save worked",
                                       w_.active ? " while processing" : "");
            return;
        }
        w_.saved_once = true;
        if (s[0].empty()) return;  // no state to restore
        if (w_.twins && s[0] != s[1] && !same_state(s[0], s[1]) && !same_sound(s[0], s[1])) {
            if (!w_.landing_open)
                finding("twins-state", "two instances fed the same calls save different states (%zu and %zu bytes, %s)",
                        s[0].size(), s[1].size(), state_diff(s[0], s[1]).c_str());
            w_.twins = false;
        }
        // Change something, then restore the saved state and save at once.
        control_change_quiet();
        if (rng_.chance(0.5)) blocks(1);
        for (auto& t : w_.t) {
            if (!t->restore(s[0])) finding("restore", "restore of the instance's own saved state refused");
            call();
        }
        if (w_.active) w_.landing_open = true;
        std::vector<std::uint8_t> again[2];
        save_both(again);
        if (again[0] != s[0])
            finding("restore-save", "a save right after a restore does not return the restored state (%zu bytes, saved %zu, %s)",
                    again[0].size(), s[0].size(), state_diff(s[0], again[0]).c_str());
        if (rng_.chance(0.5)) blocks(1);
        // The saved parameters read back through the host's parameter view.
        if (w_.t[0]->has_controller_state() && rng_.chance(0.5)) {
            std::vector<std::uint8_t> c;
            if (w_.t[0]->save_controller(c)) {
                call();
                for (auto& t : w_.t) {
                    t->restore_controller(c);
                    call();
                }
            }
        }
    }

    bool same_state(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const {
        return b_.identity_in_state && amp_state_without_identity(a) == amp_state_without_identity(b);
    }

    // A state may hold its instance's own identity: two states are the same
    // sound when the other one, restored into the twins, saves as `mine`.
    bool same_sound(const std::vector<std::uint8_t>& mine, const std::vector<std::uint8_t>& other) {
        for (auto& t : w_.t) {
            if (!t->restore(other)) return false;
            call();
        }
        if (w_.active) w_.landing_open = true;
        std::vector<std::uint8_t> again;
        w_.t[0]->save(again);
        call();
        return again == mine;
    }

    void control_change_quiet() {
        if (w_.params.empty()) return;
        const ParameterInfoResult& p = w_.params[std::size_t(rng_.below(int(w_.params.size())))];
        if (int64_t(p.id) == w_.bypass_id) return;
        if (w_.active && !b_.clap && (p.flags & (1 << 15))) w_.landing_open = true;  // a program change
        const double v = value();
        for (auto& t : w_.t) {
            t->set_parameter(p.id, v);
            call();
        }
    }

    void hostile_restore() {
        step("restore of damaged state");
        // Changes made in blocks still on their way to a controller reach it
        // at the next pump (a restore pumps first): a program change among
        // them changes the state by itself, so it lands before the baseline.
        for (auto& t : w_.t) t->pump();
        std::vector<std::uint8_t> good;
        if (!w_.t[0]->save(good) || good.empty()) return;
        call();
        std::vector<std::uint8_t> bad;
        const int kind = rng_.below(3);
        const char* names[] = {"empty", "truncated", "random"};
        if (kind == 1) {
            if (good.size() < 2) return;
            bad.assign(good.begin(), good.begin() + rng_.between(1, int(good.size()) - 1));
        } else if (kind == 2) {
            bad.resize(std::size_t(rng_.between(1, 4096)));
            for (auto& x : bad) x = std::uint8_t(rng_.next());
        }
        bool accepted[2];
        for (int i = 0; i < 2; ++i) {
            accepted[i] = w_.t[i]->restore(bad);
            call();
        }
        if (accepted[0]) finding("damaged-state", "a restore of %s state bytes (%zu of %zu) is accepted", names[kind], bad.size(),
                                 good.size());
        if (accepted[0] != accepted[1]) w_.twins = false;
        std::vector<std::uint8_t> after;
        w_.t[0]->save(after);
        call();
        if (!accepted[0] && after != good)
            finding("damaged-state", "a refused restore of %s state bytes changed the state (%zu bytes before, %zu after)", names[kind],
                    good.size(), after.size());
        if (rng_.chance(0.5)) blocks(1);
    }

    // One instance's state in a fresh instance: after both start over, the same
    // input gives the same output.
    void cross_instance_state() {
        step("state into a fresh instance");
        std::vector<std::uint8_t> s;
        if (!w_.t[0]->save(s) || s.empty()) return;
        call();
        std::unique_ptr<Target> fresh = instantiate();
        if (!fresh) return;
        const bool restore_before = rng_.chance(0.5);
        if (restore_before && !fresh->restore(s)) finding("fresh-state", "a fresh instance refuses another's state");
        if (!fresh->activate(w_.rate, w_.max_frames)) {
            finding("fresh-state", "activation of a fresh instance refused");
            return;
        }
        if (!restore_before && !fresh->restore(s)) finding("fresh-state", "a fresh active instance refuses another's state");
        call();
        std::vector<std::uint8_t> back;
        fresh->save(back);
        if (back != s && !same_sound(s, back)) finding("fresh-state", "a fresh instance given another's state saves it differently (%zu and %zu bytes, %s)",
                               s.size(), back.size(), state_diff(s, back).c_str());
        // Both start over from the same state.
        for (auto& t : w_.t) {
            t->deactivate();
            t->restore(s);
            t->activate(w_.rate, w_.max_frames);
        }
        fresh->deactivate();
        fresh->activate(w_.rate, w_.max_frames);
        // The host's own bypass is no part of the plug-in's state.
        if (!w_.twins || ((w_.bypassed || w_.bypass_switched > 0) && (g_options->node || g_options->sandboxed))) return;
        std::vector<float> out_a[2], out_f[2];
        for (int k = 0; k < 4; ++k) {
            const int frames = std::max(1, frames_for(w_.max_frames));
            fill_input(frames, 3);
            for (auto* o : {out_a, out_f})
                for (int c = 0; c < 2; ++c) o[c].assign(std::size_t(frames), 0.0f);
            for (int which = 0; which < 2; ++which) {
                Target* t = which ? fresh.get() : w_.t[0].get();
                std::vector<float>* o = which ? out_f : out_a;
                float* in[2];
                std::vector<float> in0(w_.in[0].begin(), w_.in[0].begin() + frames), in1(w_.in[1].begin(), w_.in[1].begin() + frames);
                in[0] = in0.data();
                in[1] = in1.data();
                float* out[2] = {o[0].data(), o[1].data()};
                const std::function<void()> job = [&] { t->process({}, in, out, frames); };
                audio_.run(job);
                call();
            }
            // The twin gets the same block to stay a twin.
            {
                float* in[2];
                std::vector<float> in0(w_.in[0].begin(), w_.in[0].begin() + frames), in1(w_.in[1].begin(), w_.in[1].begin() + frames);
                in[0] = in0.data();
                in[1] = in1.data();
                std::vector<float> o0(static_cast<std::size_t>(frames)), o1(static_cast<std::size_t>(frames));
                float* out[2] = {o0.data(), o1.data()};
                const std::function<void()> job = [&] { w_.t[1]->process({}, in, out, frames); };
                audio_.run(job);
                call();
            }
            if (out_a[0] != out_f[0] || out_a[1] != out_f[1]) {
                const int c = out_a[0] != out_f[0] ? 0 : 1;
                std::size_t at = 0;
                while (out_a[c][at] == out_f[c][at]) ++at;
                finding("fresh-sound",
                        "an instance given another's saved state sounds different after both start over (block %d of "
                        "%d frames, restored %s activation, frame %zu: %.9g / %.9g)",
                        k, frames, restore_before ? "before" : "after", at, double(out_a[c][at]), double(out_f[c][at]));
                break;
            }
        }
    }

    void bypass() {
        step("bypass");
        const bool on = !w_.bypassed;
        bool ok = true;
        for (auto& t : w_.t) {
            ok &= t->bypass(on);
            call();
        }
        if (ok) {
            w_.bypassed = on;
            w_.bypass_switched = 2 * PluginNode::kBypassRampSamples;
        }
        blocks(1);
    }

    void queries() {
        step("latency and tail");
        for (auto& t : w_.t) {
            const std::int64_t l = t->latency();
            const std::int64_t tl = t->tail();
            call();
            call();
            if (l < 0 || l > (1 << 20)) finding("latency", "latency %lld out of range", static_cast<long long>(l));
            if (tl < -1) finding("latency", "tail %lld out of range", static_cast<long long>(tl));
        }
        blocks(1);
    }

    void reactivate() {
        step("deactivate and activate");
        for (auto& t : w_.t) {
            t->deactivate();
            call();
        }
        w_.active = false;
        // Changes while deactivated, then activation with new settings.
        if (rng_.chance(0.5)) control_change_quiet();
        if (rng_.chance(0.3)) {
            std::vector<std::uint8_t> s[2];
            if (save_both(s) && !s[0].empty()) {
                for (auto& t : w_.t) {
                    if (!t->restore(s[0])) finding("restore", "restore refused while deactivated");
                    call();
                }
                std::vector<std::uint8_t> again;
                w_.t[0]->save(again);
                if (again != s[0]) finding("restore-save", "a save right after a restore while deactivated differs from the restored state");
            }
        }
        activate_both();
        if (w_.active) blocks(1);
    }

    void offline_toggle() {
        step("offline processing");
        const bool offline = rng_.chance(0.5);
        for (auto& t : w_.t) {
            if (!t->set_offline(offline)) finding("offline", "switching to %s processing refused", offline ? "offline" : "realtime");
            call();
        }
        blocks(1);
    }

    // Only the first twin shows an editor: a view must not change the sound.
    void editor() {
        step("editor");
        if (!w_.t[0]->editor(rng_)) finding("editor", "editor create, size or resize failed");
        call();
    }

    // The audio thread processes the first instance without pause while the
    // control thread saves, restores and moves parameters through the
    // plug-in's own calls. The twins part ways here.
    void concurrent() {
        step("state and parameters while the audio thread processes");
        w_.twins = false;
        std::atomic<bool> stop{false};
        std::size_t allocs = 0, locks = 0, bad = 0;
        const int frames = std::max(1, std::min(w_.max_frames, 256));
        const std::function<void()> job = [&] {
            const auto n = static_cast<std::size_t>(frames);
            std::vector<float> i0(n), i1(n), o0(n), o1(n);
            std::uint64_t t = 0;
            while (!stop.load(std::memory_order_acquire)) {
                for (int f = 0; f < frames; ++f) i0[std::size_t(f)] = i1[std::size_t(f)] = float(std::sin(0.01 * double(t++)));
                float* in[2] = {i0.data(), i1.data()};
                float* out[2] = {o0.data(), o1.data()};
                RealtimeCheck check;
                w_.t[0]->process({}, in, out, frames);
                allocs += check.allocations();
                locks += check.locks();
                for (int f = 0; f < frames; ++f)
                    if (!std::isfinite(o0[std::size_t(f)]) || !std::isfinite(o1[std::size_t(f)])) ++bad;
                call();
            }
        };
        audio_.start(job);
        std::vector<std::uint8_t> s;
        const int n = rng_.between(5, 30);
        for (int k = 0; k < n; ++k) {
            switch (rng_.below(3)) {
                case 0: {
                    std::vector<std::uint8_t> mine;
                    if (w_.t[0]->raw_save(mine)) s = mine;
                    break;
                }
                case 1: {
                    if (s.empty()) break;
                    w_.t[0]->raw_restore(s);
                    std::vector<std::uint8_t> again;
                    // Restore then save at once: the restored state, even while processing.
                    if (w_.t[0]->raw_save(again) && again != s)
                        finding("restore-save", "a save right after a restore while processing differs from the restored state "
                                "(%zu and %zu bytes)", again.size(), s.size());
                    break;
                }
                case 2:
                    if (!w_.params.empty()) {
                        const ParameterInfoResult& p = w_.params[std::size_t(rng_.below(int(w_.params.size())))];
                        w_.t[0]->display(p.id, value());
                    }
                    break;
            }
            call();
            std::this_thread::sleep_for(microseconds(rng_.between(0, 2000)));
        }
        stop.store(true, std::memory_order_release);
        audio_.wait();
        if (allocs) finding("rt-concurrent", "the audio thread allocated %zu time(s) while the control thread restored state", allocs);
        if (locks) finding("rt-concurrent", "the audio thread locked a mutex %zu time(s) while the control thread restored state", locks);
        if (bad) finding("finite", "non-finite output while the control thread restored state");
        rejoin();
    }

    // The twins meet again after the concurrent step: both start over from
    // the first one's state, which must give the same output (the
    // fresh-sound check holds every plug-in to it), so the rest of the round
    // is compared again. Where that check is skipped, or the node's own
    // bypass fade (no part of the state) is under way, they stay parted.
    void rejoin() {
        if (g_skipped.count("fresh-sound") ||
            ((w_.bypassed || w_.bypass_switched > 0) && (g_options->node || g_options->sandboxed)))
            return;
        step("twins start over from one state");
        std::vector<std::uint8_t> s;
        const bool saved = w_.t[0]->save(s) && !s.empty();
        call();
        bool ok = saved, active = true;
        for (auto& t : w_.t) {
            t->deactivate();
            if (saved) ok &= t->restore(s);
            const bool on = t->activate(w_.rate, w_.max_frames);
            active &= on;
            call();
            call();
            call();
        }
        if (!active) finding("activate", "activation refused at %.0f Hz, max block %d, after a restore", w_.rate, w_.max_frames);
        w_.active = active;
        w_.held.clear();
        w_.twins = ok && active;
        w_.landing_open = false;
    }

    // Instances made and dropped one after another, some never activated.
    void churn() {
        const int n = rng_.between(1, 4);
        for (int k = 0; k < n; ++k) {
            step("instantiate and destroy");
            std::unique_ptr<Target> t = instantiate();
            if (!t) return;
            if (rng_.chance(0.5)) {
                t->activate(kRates[rng_.below(5)], rng_.between(1, 4096));
                call();
            }
        }
    }

    // Several instances made, run and dropped on their own threads at once.
    // CLAP keeps its lifecycle calls on one main thread, so for a CLAP file
    // they take turns (the blocks still run side by side); a VST3 bundle
    // gets them all at once.
    void threads_at_once() {
        step("instances on several threads at once");
        const int n = rng_.between(2, 4);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0}, nonfinite{0};
        std::mutex main_thread;
        std::vector<std::uint64_t> seeds;
        for (int k = 0; k < n; ++k) seeds.push_back(rng_.next());
        for (int k = 0; k < n; ++k)
            threads.emplace_back([&, k] {
                Rng r(seeds[std::size_t(k)]);
                std::unique_lock<std::mutex> lifecycle(main_thread, std::defer_lock);
                if (b_.clap) lifecycle.lock();
                std::string error;
                std::unique_ptr<Target> t = make_target(b_, error);
                call();
                const int max = r.between(1, 1024);
                if (!t || !t->activate(kCommonRates[r.below(3)], max)) {
                    failures.fetch_add(1);
                    return;
                }
                if (b_.clap) lifecycle.unlock();
                std::vector<float> i0(std::size_t(max), 0.25f), i1(i0), o0(i0), o1(i0);
                for (int b = 0; b < 8; ++b) {
                    float* in[2] = {i0.data(), i1.data()};
                    float* out[2] = {o0.data(), o1.data()};
                    const int frames = r.between(0, max);
                    t->process({}, in, out, frames);
                    call();
                    for (int f = 0; f < frames; ++f)
                        if (!std::isfinite(o0[std::size_t(f)]) || !std::isfinite(o1[std::size_t(f)])) nonfinite.fetch_add(1);
                }
                if (b_.clap) lifecycle.lock();
                t->deactivate();
                t.reset();
            });
        for (auto& t : threads) t.join();
        if (failures.load()) finding("threads", "%d of %d instances made on threads at once failed", failures.load(), n);
        if (nonfinite.load()) finding("threads", "instances run on threads at once gave non-finite output");
    }

    const Bundle& b_;
    AudioThread& audio_;
    Rng rng_;
    Twin w_;
    std::uint64_t phase_ = 0;
};

// ---- The child: the run itself ---------------------------------------------------
int child_run(const Options& o) {
    Bundle b;
    b.path = o.path;
    b.clap = ends_with(o.path, ".clap");
    doing("first scan");
    const std::vector<PluginInfo> list = b.clap ? scan_clap_bundle_in_process(o.path)
                                                : scan_vst3_bundle_in_process(o.path);
    for (const PluginInfo& p : list) {
        if (!p.ok) continue;
        b.id = b.clap ? p.clap_id : tuid_to_hex(p.uid);
        b.name = p.name;
        b.instrument = p.is_instrument;
        b.identity_in_state = p.name == "Zendri Amp";
        break;
    }
    if (b.id.empty()) {
        finding("scan", "the bundle lists no plug-in class");
        return 0;
    }
    if (o.sandboxed && b.clap) {
        std::fprintf(stderr, "plugin_torture: the sandbox worker hosts VST3 bundles only\n");
        return 2;
    }
    std::fprintf(stderr, "plugin_torture: %s '%s' (%s)%s\n", b.clap ? "CLAP" : "VST3", b.name.c_str(), b.id.c_str(),
                 o.sandboxed ? " sandboxed" : o.node ? " through the plug-in node" : "");
    AudioThread audio;
    const auto start = steady_clock::now();
    for (std::uint64_t r = o.first_round;; ++r) {
        // Whichever limit comes first; without --seconds a round count alone.
        if (o.rounds && r >= o.first_round + o.rounds) break;
        if ((o.seconds_given || !o.rounds) && duration<double>(steady_clock::now() - start).count() >= o.seconds) break;
        g_progress->round.store(r);
        g_progress->step.store(0);
        Round round(b, audio, mix(o.seed ^ mix(r)));
        round.run();
        g_progress->rounds.fetch_add(1);
    }
    return 0;
}

bool parse_number(const char* text, double& out) {
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

bool parse_u64(const char* text, std::uint64_t& out) {
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, out);
    return r.ec == std::errc() && r.ptr == end;
}

int usage() {
    std::fprintf(stderr,
                 "usage: plugin_torture PATH [--seconds N] [--seed S] [--sandboxed] [--node] [--rounds R] "
                 "[--first-round K] [--skip CHECK,...] [--verbose]\n");
    return 2;
}

}  // namespace
}  // namespace zendri::torture

int main(int argc, char** argv) {
    using namespace zendri::torture;
    real_mutex_lock();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--seconds" && has_value) {
            if (!parse_number(argv[++i], o.seconds) || !(o.seconds >= 0)) return usage();
            o.seconds_given = true;
        } else if (a == "--seed" && has_value) {
            if (!parse_u64(argv[++i], o.seed)) return usage();
            o.seed_given = true;
        } else if (a == "--rounds" && has_value) {
            if (!parse_u64(argv[++i], o.rounds)) return usage();
        } else if (a == "--first-round" && has_value) {
            if (!parse_u64(argv[++i], o.first_round)) return usage();
        } else if (a == "--sandboxed") {
            o.sandboxed = true;
        } else if (a == "--node") {
            o.node = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--skip" && has_value) {
            std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) g_skipped.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (!a.empty() && a[0] != '-' && o.path.empty()) {
            o.path = a;
        } else {
            return usage();
        }
    }
    if (o.path.empty()) return usage();
    while (!o.path.empty() && o.path.back() == '/') o.path.pop_back();
    if (!o.seed_given) {
        std::random_device rd;
        o.seed = (std::uint64_t(rd()) << 32) ^ rd() ^ std::uint64_t(::getpid());
    }
    g_seed = o.seed;
    g_options = &o;
    g_verbose = o.verbose;
    // A sandboxed block waits for its worker under the host's request lock by
    // design: the real-time checks have nothing to judge there.
    if (o.sandboxed) g_skipped.insert({"rt-process", "rt-events", "rt-concurrent"});
    std::printf("seed: %llu\n", static_cast<unsigned long long>(o.seed));
    std::fflush(stdout);

    void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        std::perror("plugin_torture: mmap");
        return 2;
    }
    g_progress = new (shared) Progress();

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("plugin_torture: fork");
        return 2;
    }
    if (child == 0) {
        const int rc = child_run(o);
        g_progress->finished.store(1);
        std::fflush(stdout);
        std::_Exit(rc);
    }
    // A round is short; a child that runs far past its time hangs.
    const double limit = (o.rounds && !o.seconds_given ? 60.0 * double(o.rounds) : o.seconds) + 120.0;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool hung = false;
    for (;;) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::uint64_t findings = g_progress->findings.load();
    const bool clean_exit = WIFEXITED(status) && g_progress->finished.load();
    if (hung || !clean_exit) {
        char how[64];
        if (hung)
            std::snprintf(how, sizeof how, "hung");
        else if (WIFSIGNALED(status))
            std::snprintf(how, sizeof how, "crashed (signal %d)", WTERMSIG(status));
        else
            std::snprintf(how, sizeof how, "exited early (status %d)", WEXITSTATUS(status));
        std::printf("finding: seed %llu round %llu step %llu: %s during '%s'\n",
                    static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(g_progress->round.load()),
                    static_cast<unsigned long long>(g_progress->step.load()), how, g_progress->doing);
        ++findings;
    } else if (WEXITSTATUS(status) == 2) {
        return 2;
    }
    std::printf("rounds: %llu, calls: %llu, findings: %llu\n", static_cast<unsigned long long>(g_progress->rounds.load()),
                static_cast<unsigned long long>(g_progress->calls.load()), static_cast<unsigned long long>(findings));
    return findings == 0 ? 0 : 1;
}
