#pragma once
// Key sets that searches keyed by parameter id are tested with: ids as plug-ins
// number them (in a row, spaced, scattered) and ids crowded onto a few home
// slots of the Fibonacci hash the engine's tables use.
#include <cstdint>
#include <string>
#include <vector>

namespace zendri::test {

struct KeySet {
    std::string name;
    std::vector<std::uint32_t> keys;
};

// `count` keys of each kind; the crowded ones have a home below 8 in a table
// whose home is (key * 0x9E3779B97F4A7C15) >> `shift`, masked by `mask`.
inline std::vector<KeySet> probe_key_sets(std::uint32_t count, unsigned shift, std::uint64_t mask = ~0ull) {
    std::vector<KeySet> sets = {{"sequential", {}}, {"i << 16", {}}, {"i * 1000", {}}, {"hashed", {}}, {"crowded", {}}};
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (std::uint32_t i = 0; i < count; ++i) {
        sets[0].keys.push_back(i);
        sets[1].keys.push_back(i << 16);
        sets[2].keys.push_back(i * 1000u);
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        sets[3].keys.push_back(static_cast<std::uint32_t>(state >> 16));
    }
    for (std::uint32_t id = 0; sets[4].keys.size() < count; ++id)
        if ((((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift) & mask) < 8) sets[4].keys.push_back(id);
    return sets;
}

}  // namespace zendri::test
