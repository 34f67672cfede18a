/*
 * Chooses parallel or serial execution for each block by comparing a work estimate with two
 * thresholds derived from the block's budget. `decide` keeps its state in `engaged_`, so the same
 * work can give different answers depending on the previous block. Settings, state and counters
 * are separate atomics, which lets setters and `report` run beside `decide`, but a report may mix
 * values from different blocks.
 */
#include "engine/graph/executor_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zendri {

namespace {

double clean(double v) { return std::isfinite(v) && v >= 0 ? v : 0.0; }

// A decimal number at the start of the variable's value, within [lo, hi].
bool env_number(const char* name, double lo, double hi, double& out) {
    const char* s = std::getenv(name);
    if (!s || !*s) return false;
    double v = 0;
    // Text after the number is ignored, so "200us" gives 200, while a leading space or plus sign
    // fails. `from_chars` also accepts "inf" and "nan", hence the finite check.
    const auto r = std::from_chars(s, s + std::strlen(s), v);
    if (r.ec != std::errc() || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

ExecutorPolicy::ExecutorPolicy() {
    double v;
    if (env_number("ZENDRI_PARALLEL_THRESHOLD_US", 0, 1e9, v)) floor_us_.store(v);
    // Preloaded with the defaults so that setting one variable keeps the other fraction, subject
    // to the cap in `set_fractions`: an enter fraction of 0.4 alone also lowers exit to 0.4.
    double enter = enter_fraction_.load(), exit = exit_fraction_.load();
    const bool e1 = env_number("ZENDRI_PARALLEL_ENTER_FRACTION", 0, 8, enter);
    const bool e2 = env_number("ZENDRI_PARALLEL_EXIT_FRACTION", 0, 8, exit);
    if (e1 || e2) set_fractions(enter, exit);
}

double ExecutorPolicy::enter_us(double budget) const {
    const double floor = floor_us_.load(std::memory_order_relaxed);
    // With the defaults a budget of 1000 gives max(150, 780) = 780 to enter, and 550 to exit; a
    // budget of 100 gives 150 for both.
    return budget > 0 ? std::max(floor, enter_fraction_.load(std::memory_order_relaxed) * budget) : floor;
}

double ExecutorPolicy::exit_us(double budget) const {
    const double floor = floor_us_.load(std::memory_order_relaxed);
    return budget > 0 ? std::max(floor, exit_fraction_.load(std::memory_order_relaxed) * budget) : floor;
}

int ExecutorPolicy::decide(double work, double budget) {
    constexpr auto relaxed = std::memory_order_relaxed;
    decisions_.fetch_add(1, relaxed);
    if (session_veto_.load(relaxed)) {
        if (engaged_.exchange(0)) disengagements_.fetch_add(1, relaxed);
        return kSessionVeto;
    }
    // Written as a negation so that a NaN budget counts as absent too; the thresholds then fall
    // back to the floor.
    if (!(budget > 0)) budget_absent_.fetch_add(1, relaxed);
    const double enter = enter_us(budget), exit = exit_us(budget);
    last_budget_us_.store(budget, relaxed);
    last_enter_us_.store(enter, relaxed);
    last_exit_us_.store(exit, relaxed);
    if (!engaged_.load(relaxed)) {
        if (work < enter) return kBelowThreshold;
        engaged_.store(1, relaxed);
        engagements_.fetch_add(1, relaxed);
        return kParallel;
    }
    if (work < exit) {
        engaged_.store(0, relaxed);
        disengagements_.fetch_add(1, relaxed);
        return kBelowThreshold;
    }
    // Between the thresholds an engaged policy stays parallel: with 780 and 550, work of 600 holds
    // but would not engage.
    if (work < enter) hysteresis_holds_.fetch_add(1, relaxed);
    return kParallel;
}

void ExecutorPolicy::set_floor_us(double us) { floor_us_.store(clean(us)); }

void ExecutorPolicy::set_fractions(double enter, double exit) {
    enter = clean(enter);
    enter_fraction_.store(enter);
    // Exit may not exceed enter, or work between them would engage and disengage on alternate
    // blocks.
    exit_fraction_.store(std::min(clean(exit), enter));
}

void ExecutorPolicy::set_session_veto(bool veto) {
    session_veto_.store(veto ? 1 : 0);
    // Cleared when the veto is lifted as well, so work must reach the enter threshold again. This
    // is not counted as a disengagement.
    engaged_.store(0);
}

void ExecutorPolicy::reset_counters() {
    decisions_ = engagements_ = disengagements_ = hysteresis_holds_ = budget_absent_ = 0;
    last_budget_us_ = last_enter_us_ = last_exit_us_ = 0.0;
}

ExecutorPolicy::Snapshot ExecutorPolicy::report() const {
    Snapshot s;
    s.floor_us = floor_us_.load();
    s.enter_fraction = enter_fraction_.load();
    s.exit_fraction = exit_fraction_.load();
    s.session_veto = session_veto_.load() != 0;
    s.engaged = engaged_.load() != 0;
    s.last_budget_us = last_budget_us_.load();
    s.last_enter_us = last_enter_us_.load();
    s.last_exit_us = last_exit_us_.load();
    s.decisions = decisions_.load();
    s.engagements = engagements_.load();
    s.disengagements = disengagements_.load();
    s.hysteresis_holds = hysteresis_holds_.load();
    s.budget_absent = budget_absent_.load();
    return s;
}

}  // namespace zendri
