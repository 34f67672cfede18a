// The synth's pseudo-random and hash primitives. Every random number of the
// synth (seeded phases, noise, dither, the note hash) comes from SplitMix64 so
// that a patch seed reproduces the same sound on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zendri_synth {

inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// SplitMix64's output finaliser.
constexpr uint64_t splitmix64_mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One SplitMix64 step: advances `state` by the golden gamma and returns the
// mixed value.
constexpr uint64_t splitmix64_next(uint64_t& state) {
  state += kGoldenGamma;
  return splitmix64_mix(state);
}

// One xorshift32 step (13, 17, 5); the state must not be 0.
constexpr uint32_t xorshift32(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// FNV-1a, 64 bits, one byte at a time.
constexpr uint64_t fnv1a64(const unsigned char* bytes, std::size_t length,
                           uint64_t hash = 0xcbf29ce484222325ull) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace zendri_synth
