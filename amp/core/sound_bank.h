// The built-in sound bank: the amp's factory content carried inside the
// loaded library image as one read-only ELF note (magic "ZABANK01"), so the
// factory sounds cannot go missing or be edited on disk. To the rest of the
// amp library it looks like a folder under a virtual root: the image file's
// path followed by one ".zendri-amp-factory" component.
//
// Every lookup validates the whole table; entries are inflated with zlib and
// compared with their SHA-256 on every read (nothing is cached but the list
// of images found before).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "amp/core/digest.h"

namespace zendri::amp::embedded {

inline constexpr std::string_view kRootComponent = ".zendri-amp-factory";
inline constexpr std::string_view kInvalidBank = "Built-in sound bank is invalid; reinstall the plugin";
inline constexpr std::string_view kMissingSound = "Built-in sound is missing; reinstall the plugin";

// The ELF note that carries a bank: owner name and note type.
inline constexpr std::string_view kNoteName = "Zendri";
inline constexpr std::uint32_t kNoteType = 0x4b42415au;  // "ZABK"

inline constexpr std::size_t kMaxBankBytes = std::size_t{64} << 20;
inline constexpr std::uint32_t kMaxEntries = 4096;
inline constexpr std::uint32_t kMaxNameBytes = 512;
inline constexpr std::uint32_t kMaxEntryBytes = 8u << 20;

struct BankEntry {
  std::uint64_t size = 0;
  Digest sha256{};
};

// True when any component of `path` is the bank's root component.
bool contains(const std::filesystem::path& path);
// 1..512 printable ASCII bytes without "\\", no leading or trailing "/",
// and no empty, "." or ".." component.
bool safe_name(std::string_view name);

// The virtual root of the bank of the image holding `address`, or an empty
// path when the address is in no image or that image carries no bank.
std::filesystem::path root_for_image(const void* address);

// Throw std::runtime_error with kInvalidBank or kMissingSound.
std::vector<std::uint8_t> read(const std::filesystem::path& virtual_path, std::size_t limit);
BankEntry entry(const std::filesystem::path& virtual_path);
std::vector<std::uint8_t> read_bank(std::span<const std::uint8_t> bank, std::string_view name, std::size_t limit);
BankEntry bank_entry(std::span<const std::uint8_t> bank, std::string_view name);

}  // namespace zendri::amp::embedded
