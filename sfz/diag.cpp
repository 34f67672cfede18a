/*
 * Writes each diagnostic as one prefixed line to standard error, filtering repeats through a
 * mutex-guarded set of texts shared by all threads.
 */
#include "sfz/diag.h"

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace zendri::sfz {

void diag(const std::string& message) {
    std::string line = "[sfizz] " + message + "\n";
    std::fputs(line.c_str(), stderr);
}

void diag_once(const std::string& message) {
    static std::mutex mutex;
    static std::unordered_set<std::string> seen;
    constexpr size_t kMaxRemembered = 4096;
    {
        std::lock_guard lock(mutex);
        if (seen.count(message)) return;
        // The cap bounds the set's memory; once it is reached, texts not yet seen are dropped.
        if (seen.size() >= kMaxRemembered) {
            if (seen.size() == kMaxRemembered) {
                seen.insert(std::string());  // marks the notice as given
                diag("further diagnostics suppressed");
            }
            return;
        }
        seen.insert(message);
    }
    diag(message);
}

}  // namespace zendri::sfz
