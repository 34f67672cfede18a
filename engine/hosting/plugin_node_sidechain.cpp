// Restarts of a hosted plug-in while the graph keeps running: switching its
// key (sidechain) input and the sound reset. The backend is taken away from
// the audio thread through the hold-off hand-off instead of the graph lock.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/hand_off_fence.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandOffLimit = std::chrono::seconds(2);

}  // namespace

bool PluginNode::hold_backend_off() {
    // Each side stores its flag before it reads the other's, so either the
    // block sees hold_off or this sees the block.
    hold_off.store(true, std::memory_order_seq_cst);
    if (!hand_off_fence::order_against_blocks()) {
        hold_off.store(false, std::memory_order_seq_cst);
        std::fprintf(stderr, "PluginNode: '%s' could not order a restart against its blocks (barrier failed)\n",
                     plugin_name.c_str());
        return false;
    }
    const auto limit = Clock::now() + kHandOffLimit;
    while (in_process.load(std::memory_order_seq_cst)) {
        if (Clock::now() >= limit) {
            hold_off.store(false, std::memory_order_seq_cst);
            return false;
        }
        sched_yield();
    }
    return true;
}

void PluginNode::flag_latency_change_after_restart() {
    if (VST3PluginInstance* v = vst3_instance()) {
        if (v->active && static_cast<std::int32_t>(v->get_latency_samples()) != latency_samples())
            v->latency_changed.store(1, std::memory_order_release);
    } else if (CLAPPluginInstance* c = clap_instance()) {
        if (c->activated && static_cast<std::int32_t>(c->get_latency_samples()) != latency_samples())
            c->latency_changed.store(1, std::memory_order_release);
    }
}

bool PluginNode::sidechain_input_on() const {
    if (is_sandboxed || is_offline_placeholder.load(std::memory_order_acquire)) return false;
    if (const CLAPPluginInstance* c = clap_instance()) {
        if (c->aux_input < 0 || !c->activated) return false;
        return c->ports_activation ? c->aux_active.load(std::memory_order_acquire) : true;
    }
    if (const VST3PluginInstance* v = vst3_instance()) return v->active && v->sidechain_active;
    return false;
}

std::string PluginNode::sidechain_input_switch() const {
    if (is_sandboxed || is_offline_placeholder.load(std::memory_order_acquire)) return "none";
    if (const CLAPPluginInstance* c = clap_instance()) {
        if (c->aux_input < 0 || !c->ports_activation) return "none";
        return c->aux_switch_while_processing ? "while_processing" : "restart";
    }
    if (const VST3PluginInstance* v = vst3_instance()) return v->aux_input_bus >= 0 ? "restart" : "none";
    return "none";
}

bool PluginNode::set_sidechain_input_on(bool on) {
    if (is_sandboxed) return false;
    if (CLAPPluginInstance* c = clap_instance()) {
        if (c->aux_input < 0 || !c->ports_activation) return false;
        const bool active_now = c->aux_active.load(std::memory_order_acquire);
        const bool activated = c->activated;
        c->aux_requested.store(on, std::memory_order_release);
        if (!activated || active_now == on) return true;
        if (c->aux_switch_while_processing) {
            last_sidechain_restart_us = 0.0;
            return true;
        }
        if (c->aux_refused == (on ? 1 : 0)) return false;
        return restart_for_sidechain_input(on);
    }
    if (VST3PluginInstance* v = vst3_instance()) {
        if (v->aux_input_bus < 0) return false;
        v->sidechain_wanted = on;
        if (v->active && on != v->sidechain_active) return restart_for_sidechain_input(on);
        return true;
    }
    return false;
}

bool PluginNode::restart_for_sidechain_input(bool on) {
    CLAPPluginInstance* c = clap_instance();
    VST3PluginInstance* v = c ? nullptr : vst3_instance();
    if (!c && !v) return false;
    auto put_request_back = [&] {
        if (c) c->aux_requested.store(!on, std::memory_order_release);
        if (v) v->sidechain_wanted = !on;
    };
    auto restart = [&] {
        if (c) {
            c->deactivate();
            return c->activate_like_before();
        }
        v->deactivate();
        return v->activate();
    };
    const auto start = Clock::now();
    if (!hold_backend_off()) {
        put_request_back();
        std::fprintf(stderr, "PluginNode: '%s' stayed in process(); its sidechain input was not switched %s\n",
                     plugin_name.c_str(), on ? "on" : "off");
        return false;
    }
    bool ok = restart();
    if (!ok) {
        put_request_back();
        const bool back = restart();
        std::fprintf(stderr, "PluginNode: '%s' refused to restart with its sidechain input %s%s\n",
                     plugin_name.c_str(), on ? "on" : "off", back ? "; it plays on as before" : "; it is inactive");
    }
    hold_off.store(false, std::memory_order_seq_cst);
    last_sidechain_restart_us =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1000.0;
    flag_latency_change_after_restart();
    if (!ok) return false;
    if (c) return c->ports_activation ? on == c->aux_active.load(std::memory_order_acquire) : on;
    return v->active ? on == v->sidechain_active : !on;
}

bool PluginNode::reset_sound() {
    if (is_sandboxed || native_effect) return false;
    CLAPPluginInstance* c = clap_instance();
    VST3PluginInstance* v = c ? nullptr : vst3_instance();
    if (!(c && c->activated) && !(v && v->active)) return false;

    // Fade out first so that the restart is not heard as a click; a node
    // that is not being processed lets the wait run out.
    fade_state.store(1, std::memory_order_release);
    const auto fade_limit = Clock::now() + std::chrono::milliseconds(80);
    while (fade_state.load(std::memory_order_acquire) != 2 && Clock::now() < fade_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    bool ok = false;
    {
        std::unique_lock<ControlMutex> lock;
        if (render_blocks_edit(lock, "reset_sound")) {
            fade_state.store(0, std::memory_order_release);
            return false;
        }
        if (!hold_backend_off()) {
            std::fprintf(stderr, "PluginNode: '%s' stayed in process(); it was not reset\n", plugin_name.c_str());
            fade_state.store(0, std::memory_order_release);
            return false;
        }
        if (c) {
            ok = c->reset_sound();
        } else {
            v->deactivate();
            ok = v->activate();
        }
        forget_events_and_notes();
        hold_off.store(false, std::memory_order_seq_cst);
        flag_latency_change_after_restart();
    }
    if (!ok) std::fprintf(stderr, "PluginNode: '%s' did not come back from its reset\n", plugin_name.c_str());
    fade_state.store(0, std::memory_order_release);
    return ok;
}

void PluginNode::forget_events_and_notes() {
    take_pending_lock();
    pending_count = 0;
    queued_since_drain = 0;
    stale_front = 0;
    release_pending_lock();
    sounding_count = 0;
    sounding_overflow = 0;
    sounding_note_count.store(0, std::memory_order_release);
}

bool PluginNode::restart_for_render_pass() {
    forget_events_and_notes();
    quarantine_primed = false;
    // A placeholder or a plug-in that is not running has nothing to restart;
    // the pass that plays it learns so from its block.
    if (is_offline_placeholder.load(std::memory_order_acquire)) return true;
    if (!backend_ready()) {
        // A worker found gone between passes stopped during the render: it
        // goes offline now, with the reason its host gives, so that the pass
        // that plays it and the render's end tell one story.
        if (PluginSandboxHost* host = sandbox_host()) {
            backend->take_failure();
            mark_sandbox_offline(host->fault_text());
        }
        return true;
    }
    // Every kind the same way: a sandboxed plug-in restarts in its worker
    // when it is activated again.
    deactivate();
    if (!activate(activated_max_frames, activated_rate_)) {
        // A worker that died since the last pass is as gone as one that dies
        // inside it.
        if (PluginSandboxHost* host = sandbox_host()) mark_sandbox_offline(host->fault_text());
        return false;
    }
    return set_offline_render_mode(true);
}

bool PluginNode::take_control_edits_after_render() {
    // A placeholder or a plug-in not running has nothing to take them.
    if (is_offline_placeholder.load(std::memory_order_acquire) || !backend_ready()) return true;
    // One switched off after a fault is not called again: the values wait,
    // as live edits do, for it to be switched on.
    if (is_auto_bypassed.load(std::memory_order_acquire)) return true;
    float in_left = 0.0f, in_right = 0.0f, out_left = 0.0f, out_right = 0.0f;
    float* ins[2] = {&in_left, &in_right};
    float* outs[2] = {&out_left, &out_right};
    // The frame is a call of the block's kind, under its guard: a plug-in
    // that throws is switched off as its block would have it.
    bool threw = false;
    const auto silent_frame = [&](PluginBackend& plugin) { return plugin.process(ins, outs, 1, nullptr, 0); };
    if (is_sandboxed) {
        // The worker's plug-in holds the values sent to it for its next
        // block, and its flush is a call without samples, which a VST3
        // plug-in may leave unread: it gets one silent frame, its output
        // dropped, through the channel blocks take. A control request of
        // another thread may hold that channel; it ends within its own
        // time-out. A worker that refuses the frame or is gone fails it.
        PluginSandboxHost* host = sandbox_host();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (call_plugin(silent_frame, threw)) return true;
            if (threw || !host || !host->last_block_missed() || std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const auto flush = [](PluginBackend& plugin) { return plugin.flush_parameters(false); };
    // A native runtime's flush runs its own block of one silent frame.
    if (own_block_) return call_plugin(flush, threw);
    if (!backend->edits_unprocessed()) return true;
    // A VST3 plug-in may leave the changes of a call without samples unread
    // (the framework's plug-ins here do): it gets one frame of silence, its
    // output dropped, as a native runtime does. A CLAP plug-in's flush is
    // made for this.
    if (backend->format() != PluginFormat::VST3) return call_plugin(flush, threw);
    backend->begin_events(1);
    return call_plugin(silent_frame, threw);
}

}  // namespace zendri
