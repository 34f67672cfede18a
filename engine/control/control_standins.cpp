/*
 * Handles automation lags without producing any: computing always yields an empty list, and a
 * pending request is only acknowledged and counted.
 */
#include "engine/control/automation_lags.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/parameter_history.h"

namespace zendri {

void AutomationLags::compute(AudioEngine&, const ParameterHistory&, std::vector<std::int32_t>& lags) const {
    lags.clear();
}

void AutomationLags::prepare(AudioEngine&, EventScheduler&) const {}

void AutomationLags::refresh(AudioEngine&) {}

void AutomationLags::apply_pending(AudioEngine&) {
    std::uint8_t expected = 1;
    // Claims the request by moving it from 1 to 2, so only one caller counts it.
    if (!pending.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    applied.fetch_add(1, std::memory_order_relaxed);
    pending.store(0, std::memory_order_release);
}

}  // namespace zendri
