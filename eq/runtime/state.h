// The EQ's stored forms: sound states, A/B device states and presets, all in
// one CRC-checked container format, plus preset files written atomically and
// the factory presets. Control-side only: these allocate.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "eq/runtime/parameters.h"

namespace zendri::eq::state {

inline constexpr uint32_t kHeaderSize = 32;
inline constexpr uint32_t kMaxContainer = 65536;
inline constexpr uint32_t kMaxRecords = 512;
inline constexpr uint32_t kFactoryPresetCount = 5;

// A record no reader here knows, carried unchanged (id has the top bit set).
struct Extension {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;
    friend bool operator==(const Extension&, const Extension&) = default;
};

struct SoundState {
    Sound sound = Sound::defaults();
    std::vector<Extension> extensions;
    friend bool operator==(const SoundState&, const SoundState&) = default;
};

struct Device {
    std::array<SoundState, 2> slots{};
    uint32_t active = 0;
    std::vector<Extension> extensions;
    friend bool operator==(const Device&, const Device&) = default;
};

struct Preset {
    SoundState sound;
    std::string name;
    std::array<uint8_t, 16> identity{};
    std::vector<Extension> extensions;
};

using Bytes = std::vector<uint8_t>;

uint32_t encode(const SoundState& state, Bytes& out) noexcept;
uint32_t encode(const Device& device, Bytes& out) noexcept;
uint32_t encode(const Preset& preset, Bytes& out) noexcept;
uint32_t decode(std::span<const uint8_t> bytes, SoundState& out) noexcept;
uint32_t decode(std::span<const uint8_t> bytes, Device& out) noexcept;
uint32_t decode(std::span<const uint8_t> bytes, Preset& out) noexcept;

uint32_t read_file(const std::filesystem::path& path, Bytes& out) noexcept;
uint32_t write_file_atomic(std::span<const uint8_t> bytes, const std::filesystem::path& path) noexcept;

std::filesystem::path personal_preset_directory();
constexpr uint32_t factory_preset_count() noexcept { return kFactoryPresetCount; }
uint32_t factory_preset(uint32_t index, Preset& out) noexcept;

// The container's check value: CRC-32 of every byte with offsets 24..27 as zero.
uint32_t container_crc(std::span<const uint8_t> bytes) noexcept;

}  // namespace zendri::eq::state
