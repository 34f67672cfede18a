#pragma once
#include <atomic>
#include <cstdint>

namespace zendri {

// Decides block by block whether the executor may run in parallel: engage when
// the smoothed work estimate reaches a share of the block's budget, stay
// engaged until it falls below a lower share, never below an absolute floor.
class ExecutorPolicy {
public:
    static constexpr int kParallel = 0, kBelowThreshold = 1, kSessionVeto = 2;

    struct Snapshot {
        double floor_us = 0, enter_fraction = 0, exit_fraction = 0;
        bool session_veto = false, engaged = false;
        double last_budget_us = 0, last_enter_us = 0, last_exit_us = 0;
        uint64_t decisions = 0, engagements = 0, disengagements = 0, hysteresis_holds = 0, budget_absent = 0;
    };

    // Defaults, then ZENDRI_PARALLEL_THRESHOLD_US, ZENDRI_PARALLEL_ENTER_FRACTION
    // and ZENDRI_PARALLEL_EXIT_FRACTION when they hold acceptable values.
    ExecutorPolicy();

    // Audio thread only.
    int decide(double work_us, double budget_us);
    double enter_us(double budget_us) const;
    double exit_us(double budget_us) const;

    void set_floor_us(double us);
    void set_fractions(double enter, double exit);
    void set_session_veto(bool veto);
    void reset_engagement() { engaged_.store(0); }
    void reset_counters();
    Snapshot report() const;

private:
    std::atomic<double> floor_us_{150.0};
    std::atomic<double> enter_fraction_{0.78};
    std::atomic<double> exit_fraction_{0.55};
    std::atomic<uint8_t> session_veto_{0};
    std::atomic<uint8_t> engaged_{0};
    std::atomic<double> last_budget_us_{0}, last_enter_us_{0}, last_exit_us_{0};
    std::atomic<uint64_t> decisions_{0}, engagements_{0}, disengagements_{0}, hysteresis_holds_{0},
        budget_absent_{0};
};

}  // namespace zendri
