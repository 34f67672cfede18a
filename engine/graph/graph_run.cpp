#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/graph_executor.h"
#include "engine/graph/mix_kernels.h"

namespace zendri {

void run_graph_node(void* context, uint32_t slot) {
    GraphRunContext& cx = *static_cast<GraphRunContext*>(context);
    const PlanNode& pn = cx.plan_nodes[slot];
    AudioNode* node = pn.node;
    float* S = pn.buffer;
    const uint64_t start = cx.profiling && !cx.chained_time ? profile_now_ticks() : cx.last_time;
    const size_t n = cx.block_floats;
    const size_t frames = cx.frames;
    const int channels = cx.channels;

    // The output block is cleared only when something must accumulate into it:
    // the first plain input writes it in one pass with the same bits.
    // Plain unity inputs wait here and are summed in one pass; anything else
    // that writes S drains them first so the order of the sums is kept.
    bool cleared = false;
    constexpr uint32_t kPending = 8;
    const float* pending[kPending];
    uint32_t pending_count = 0;
    auto flush = [&] {
        if (pending_count == 0) return;
        // A lone waiting input takes the plain kernel: the group sum's checks
        // and dispatch cost more than they save there.
        if (pending_count == 1)
            (cleared ? mix_add : mix_set)(S, pending[0], n);
        else
            mix_add_many(S, pending, pending_count, n, !cleared);
        pending_count = 0;
        cleared = true;
    };
    auto clear = [&] {
        flush();
        if (!cleared) std::memset(S, 0, n * sizeof(float));
        cleared = true;
    };
    const bool pan_sends = node->pans_sends && channels == 2;
    bool keyed = false;
    // Whether the node's input combines values (two or more inputs, or a
    // gain): only then can finite samples have passed float range here.
    uint32_t summed = 0;
    bool scaled = false;
    const size_t delay_count = cx.delay_lines ? cx.delay_lines->size() : 0;

    for (uint32_t k = 0; k < pn.input_count; ++k) {
        PlanInput& R = cx.plan_inputs[pn.first_input + k];
        if (R.sidechain_target) R.sidechain_target->set_sidechain_input(nullptr, 0, channels);

        const float* B;
        if (R.source_output != 0) {
            if (!R.source) continue;
            B = R.source->aux_output(int(R.source_output) - 1);
        } else {
            B = R.source_buffer;
            if (R.key_root && R.key_root->key_feed_active() && R.source)
                if (const float* key = R.source->key_buffer()) B = key;
        }
        if (!B) continue;

        if (R.delay_line >= 0 && size_t(R.delay_line) < delay_count) {
            run_delay_line((*cx.delay_lines)[size_t(R.delay_line)], B, cx.delay_scratch, frames);
            B = cx.delay_scratch;
        }

        if (R.sidechain_target) {
            R.sidechain_target->set_sidechain_input(B, frames, channels);
            continue;
        }

        if (R.dest_input != 0) {
            if (R.gain != 1.0f) scaled = true;
            if (R.gain == 1.0f)
                (keyed ? mix_add : mix_set)(cx.key_mix, B, n);
            else
                (keyed ? mix_add_gain : mix_set_gain)(cx.key_mix, B, n, R.gain);
            keyed = true;
            continue;
        }

        if (pan_sends && R.source_output == 0 && R.source) {
            if (SendLaw* P = R.source->send_pan()) {
                clear();
                ++summed;
                scaled = true;
                unsigned ramp = R.gain_ramp;
                P->add(S, B, frames, R.gain, R.target_gain, ramp);
                R.gain_ramp = ramp;
                continue;
            }
        }

        ++summed;
        if (R.gain_ramp > 0) {
            clear();
            scaled = true;
            uint32_t r = R.gain_ramp;
            float g = R.gain;
            const size_t ch = size_t(channels);
            for (size_t f = 0; f < frames; ++f) {
                if (r > 0) {
                    g = g + (R.target_gain - g) / float(r);
                    --r;
                }
                for (size_t c = 0; c < ch; ++c) S[f * ch + c] = std::fma(B[f * ch + c], g, S[f * ch + c]);
            }
            R.gain = r == 0 ? R.target_gain : g;
            R.gain_ramp = r;
        } else if (R.gain == 1.0f && pn.input_count > 1 && B != cx.delay_scratch) {
            // The delay scratch is rewritten by the next delayed input, so
            // only stable buffers may wait; a node with one input, as in a
            // chain, has nothing to group and mixes at once.
            pending[pending_count++] = B;
            if (pending_count == kPending) flush();
            continue;
        } else {
            flush();
            if (R.gain != 1.0f) scaled = true;
            if (R.gain == 1.0f)
                (cleared ? mix_add : mix_set)(S, B, n);
            else
                (cleared ? mix_add_gain : mix_set_gain)(S, B, n, R.gain);
        }
        cleared = true;
    }
    clear();
    if (summed > 1 || scaled) cx.sum_guard(S, n);

    if (keyed) {
        cx.sum_guard(cx.key_mix, n);
        node->set_sidechain_input(cx.key_mix, frames, channels);
    }
    AudioBuffer buf{S, frames, channels};
    node->process(buf, frames);

    if (cx.profiling) {
        const uint64_t now = profile_now_ticks();
        node->profile.record(now - start, cx.epoch);
        cx.last_time = now;
    }
}

void AudioGraph::process(AudioBuffer& out, size_t frames, int channels, bool offline, double budget_us) {
    if (dirty.load(std::memory_order_acquire)) {
        process_refusals.fetch_add(1, std::memory_order_relaxed);
        if (render_failures) render_failures->report(RenderSourceKind::Graph, 0, nullptr, -1);
        return;
    }
    for (AudioNode* idle : plan.idle) idle->passed_by();
    if (plan.nodes.empty()) return;
    for (const KeyRoot& root : plan.key_roots) plan.nodes[root.slot].node->refresh_key_feed();
    const uint64_t n = uint64_t(frames) * uint64_t(std::max(channels, 0));
    if (n > plan.slot_stride_floats || n > key_mix.size() || n > delay_scratch.size()) {
        capacity_refusals.fetch_add(1, std::memory_order_relaxed);
        if (render_failures) render_failures->report(RenderSourceKind::Graph, 0, nullptr, -1);
        return;
    }
    const bool gate = (sleep_control.armed.load(std::memory_order_acquire) & 1) != 0;
    if (gate) sleep_control.block_seq.fetch_add(1, std::memory_order_release);

    GraphRunContext cx;
    cx.profiling = (profile_control.armed.load(std::memory_order_acquire) & 1) != 0;
    if (cx.profiling) {
        cx.epoch = profile_control.epoch.load(std::memory_order_acquire);
        cx.last_time = profile_now_ticks();
    }
    cx.plan_nodes = plan.nodes.data();
    cx.plan_inputs = plan.inputs.data();
    cx.delay_lines = &delay_lines;
    cx.key_mix = key_mix.data();
    cx.sum_guard = sum_guard;
    cx.delay_scratch = delay_scratch.data();
    cx.block_floats = n;
    cx.frames = frames;
    cx.channels = channels;
    cx.chained_time = true;

    bool ran_parallel = false;
    uint64_t sum_start = 0;
    const uint32_t tasks = uint32_t(plan.nodes.size());
    if (executor) {
        GraphRunArgs args;
        args.task = &run_graph_node;
        args.context = &cx;
        args.task_count = tasks;
        args.offline = offline;
        args.budget_us = budget_us;
        // Per-worker contexts live on this stack frame for the block; the
        // executor bounds the worker count it may offer.
        constexpr uint32_t kMaxSets = 64;
        GraphRunContext set_cx[kMaxSets];
        void* set_ptrs[kMaxSets];
        if (!offline && executor->parallel_permitted()) {
            args.chain = &chain;
            args.exclusive_slices = plan.exclusive_slices;
            // The caller is set 0 and worker i is set i: every opened worker
            // takes part, so a single worker already halves the block.
            const uint32_t w = std::min(executor->workers() + 1, kMaxSets);
            const size_t l = executor->scratch_floats_per_set();
            if (w >= 2 && l / 2 >= n) {
                bool ready = true;
                set_cx[0] = cx;
                set_cx[0].chained_time = false;
                set_ptrs[0] = &set_cx[0];
                for (uint32_t i = 1; i < w && ready; ++i) {
                    float* scratch = executor->worker_scratch(i, l & ~size_t{1});
                    if (!scratch) {
                        ready = false;
                        break;
                    }
                    set_cx[i] = set_cx[0];
                    set_cx[i].key_mix = scratch;
                    set_cx[i].delay_scratch = scratch + l / 2;
                    set_ptrs[i] = &set_cx[i];
                }
                if (ready) {
                    args.set_contexts = set_ptrs;
                    args.set_count = w;
                }
            }
        }
        ran_parallel = executor->run(args);
        if (ran_parallel && cx.profiling) sum_start = profile_now_ticks();
    } else {
        for (uint32_t s = 0; s < tasks; ++s) run_graph_node(&cx, s);
    }

    const std::vector<uint32_t>& taps =
        plan.solo_active ? plan.solo_taps : (plan.outputs_given ? plan.outputs : plan.leaves);
    for (uint32_t slot : taps) mix_add(out.data, plan.nodes[slot].buffer, n);

    if (cx.profiling) graph_sum.record(profile_now_ticks() - (ran_parallel ? sum_start : cx.last_time), cx.epoch);
    if (gate) sleep_control.block_seq.fetch_add(1, std::memory_order_release);
    const int64_t left = transition_frames_left.load(std::memory_order_relaxed);
    if (left > 0)
        transition_frames_left.store(std::max<int64_t>(0, left - int64_t(frames)), std::memory_order_release);
}

}  // namespace zendri
