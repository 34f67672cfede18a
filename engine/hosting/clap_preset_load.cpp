/*
 * Matches a plug-in's preset-load reports to the load they belong to, through one table keyed by
 * host pointer. Registering adds an entry, the two callbacks look it up and write into the
 * caller's outcome, and unregistering removes it. One mutex covers both lookup and write.
 */
#include "engine/hosting/clap_preset_load.h"

#include <map>
#include <mutex>

#include "engine/graph/fork_kept_mutexes.h"

namespace zendri {

namespace {

// Reports may come from any thread during the load call.
std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
// A forked child's own engine loads presets too.
const bool g_pending_kept = (keep_across_fork(ForkKeptMutex::ClapPresetLoads, pending_mutex()), true);
std::map<const clap_host*, ClapPresetLoadOutcome*>& pending() {
    static std::map<const clap_host*, ClapPresetLoadOutcome*> loads;
    return loads;
}

void on_error(const clap_host* host, std::uint32_t, const char*, const char*, std::int32_t, const char* message) {
    std::lock_guard<std::mutex> lock(pending_mutex());
    const auto it = pending().find(host);
    if (it == pending().end()) return;
    // A null or empty message still leaves a non-empty error; a later report overwrites an earlier
    // one.
    it->second->error = message && *message ? message : "the plug-in could not load the preset";
}

void loaded(const clap_host* host, std::uint32_t, const char*, const char*) {
    std::lock_guard<std::mutex> lock(pending_mutex());
    const auto it = pending().find(host);
    if (it != pending().end()) it->second->loaded = true;
}

const clap_host_preset_load kExtension{on_error, loaded};

}  // namespace

const clap_host_preset_load* clap_host_preset_load_extension() { return &kExtension; }

void register_clap_preset_load(const clap_host* host, ClapPresetLoadOutcome* outcome) {
    std::lock_guard<std::mutex> lock(pending_mutex());
    // The table borrows the pointer; registering a host again redirects its reports to the new
    // outcome.
    pending()[host] = outcome;
}

void unregister_clap_preset_load(const clap_host* host) {
    // Waits out a report still being written, so the outcome may be destroyed once this returns.
    std::lock_guard<std::mutex> lock(pending_mutex());
    pending().erase(host);
}

}  // namespace zendri
