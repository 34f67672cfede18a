#include "cmake/build_root.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

// Generated with the build (zendri_build_roots.c): the only text that names
// this checkout's folders, so that this file is the same in every checkout.
extern "C" const char zendri_root_source[];
extern "C" const char zendri_root_binary[];

extern "C" const char* zendri_build_rooted(int root, const char* relative) {
    // Never destroyed: a static object's destructor elsewhere may still ask.
    static auto* const mutex = new std::mutex;
    static auto* const paths = new std::map<std::pair<int, std::string>, std::string>;
    const std::lock_guard<std::mutex> lock(*mutex);
    const std::string rel = relative ? relative : "";
    auto [at, added] = paths->try_emplace({root, rel});
    if (added) at->second = std::string(root == 0 ? zendri_root_source : zendri_root_binary) + (rel.empty() ? "" : "/" + rel);
    return at->second.c_str();
}
