/*
 * Reads the files or sound bank entries that asset references name, accepts them when size and
 * SHA-256 match the record, and copies accepted bytes into a project's assets folder. A read
 * validates the reference, picks the bank or a disk file by location and root, and compares what
 * it got with the record. Resolving a state and collecting an asset both call read_asset while
 * already holding the preparation mutex, so that mutex has to stay recursive. Bytes are gathered
 * in locals and reach the caller's output on success alone.
 */
#include "amp/core/asset_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>

#include "amp/core/file_access.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/sound_bank.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri::amp {
namespace {

using file_detail::Descriptor;
using file_detail::OpenOutcome;

using asset_detail::kAssetsFolder;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Location 1 by itself does not mean the sound bank: with an ordinary folder as factory root, the
// same reference goes through the disk path and its link checks.
bool built_in(const AssetReference& reference, const AssetRoots& roots) {
  return reference.location == 1 && embedded::contains(roots.factory_root);
}

AssetStatus open_status(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::opened: return AssetStatus::ok;
    case OpenOutcome::missing: return AssetStatus::unavailable;
    case OpenOutcome::replaced: return AssetStatus::changed;
    case OpenOutcome::symlink:
    case OpenOutcome::not_directory:
    case OpenOutcome::not_regular: break;
  }
  return AssetStatus::unsafe;
}

AssetStatus check_bytes(std::span<const std::uint8_t> bytes, const AssetReference& reference) {
  return bytes.size() == reference.bytes && sha256(bytes) == reference.sha256 ? AssetStatus::ok
                                                                               : AssetStatus::changed;
}

AssetStatus read_built_in(const AssetReference& reference, bool model, const AssetRoots& roots,
                          std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> bytes;
  // An exception from the bank, even one for lack of memory, becomes unavailable here and does not
  // reach the io_error handler in read_asset.
  try {
    bytes = embedded::read(roots.factory_root / reference.path, model ? kMaxModelBytes : kMaxIrBytes);
  } catch (const std::exception&) {
    return AssetStatus::unavailable;
  }
  const AssetStatus status = check_bytes(bytes, reference);
  if (status == AssetStatus::ok) out = std::move(bytes);
  return status;
}

// Takes the file that the reference names, without following a final link
// (and, below a root, no link at all).
Descriptor open_file(const AssetReference& reference, const AssetRoots& roots, AssetStatus& status) {
  OpenOutcome outcome;
  Descriptor fd;
  if (reference.location == 3) {
    // Relative text would be resolved against the process's working directory through AT_FDCWD, so
    // the result would depend on where the host was started.
    if (!std::filesystem::path(reference.path).has_root_directory()) {
      status = AssetStatus::unsafe;
      return {};
    }
    fd = file_detail::open_regular_at(AT_FDCWD, reference.path.c_str(), outcome);
  } else {
    // Location 0 has already been answered as absent by read_unlocked, so whatever is not 1 here
    // is looked up below the project root.
    fd = file_detail::open_beneath(reference.location == 1 ? roots.factory_root : roots.project_root,
                                   reference.path, outcome);
  }
  status = open_status(outcome);
  return fd;
}

// The size test, the exact read and the digest, on an open file.
AssetStatus read_verified(int fd, const AssetReference& reference, std::vector<std::uint8_t>& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return AssetStatus::io_error;
  if (!S_ISREG(st.st_mode)) return AssetStatus::unsafe;
  // st_size is signed; testing for a negative value first keeps the cast from turning it into a
  // huge length. With 3000 recorded, a file of 3001 bytes stops here, before the buffer is
  // allocated.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != reference.bytes) return AssetStatus::changed;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(reference.bytes));
  // ESTALE reports bytes left beyond the requested count, so the file grew after fstat. A file
  // that shrank ends the read early with EIO and comes out as io_error.
  switch (plugin_io::read_exact(fd, bytes)) {
    case 0: break;
    case ESTALE: return AssetStatus::changed;
    default: return AssetStatus::io_error;
  }
  if (sha256(bytes) != reference.sha256) return AssetStatus::changed;
  out = std::move(bytes);
  return AssetStatus::ok;
}

AssetStatus read_unlocked(const AssetReference& reference, bool model, const AssetRoots& roots,
                          std::vector<std::uint8_t>& out) {
  // Validation goes first because later steps use the recorded path and size as they stand.
  if (!valid_reference(reference, model)) return AssetStatus::invalid;
  if (reference.location == 0) return AssetStatus::absent;
  if (built_in(reference, roots)) return read_built_in(reference, model, roots, out);
  AssetStatus status;
  const Descriptor fd = open_file(reference, roots, status);
  if (!fd.valid()) return status;
  return read_verified(fd.get(), reference, out);
}

// A copy already under the collected name counts only when it holds exactly
// the asset's bytes; anything else there is someone's file and stays as it is.
AssetStatus keep_existing_copy(int assets, const std::string& name, std::span<const std::uint8_t> bytes) {
  OpenOutcome outcome;
  const Descriptor fd = file_detail::open_regular_at(assets, name.c_str(), outcome);
  if (outcome == OpenOutcome::missing) return AssetStatus::io_error;  // gone again: no copy to vouch for
  if (!fd.valid()) return AssetStatus::changed;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return AssetStatus::io_error;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return AssetStatus::changed;
  if (file_detail::read_descriptor(fd.get(), bytes.size()) != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
    return AssetStatus::changed;
  }
  // An earlier attempt may have failed before its flush finished, so the copy is flushed again,
  // file before folder, before it counts as ok. publish_copy turns a flush that throws into
  // io_error.
  file_detail::sync_file(fd.get());
  file_detail::sync_directory(assets);
  return AssetStatus::ok;
}

AssetStatus copy_into_project(std::span<const std::uint8_t> bytes, const std::string& name,
                              const AssetRoots& roots) {
  // Throws for a destination it refuses, such as a project inside the factory root. This runs
  // before anything is created, and collect_asset turns the exception into io_error.
  file_detail::validate_destination(roots.project_root / kAssetsFolder, roots.factory_root);
  const Descriptor project(::open(roots.project_root.c_str(), kDirectoryFlags));
  if (!project.valid()) return AssetStatus::io_error;
  // EEXIST is accepted for repeated collections, but it also arises when a file or a link has the
  // name. The openat below sorts those out: O_DIRECTORY and O_NOFOLLOW make it fail, and the
  // answer is unsafe.
  if (::mkdirat(project.get(), kAssetsFolder.data(), 0700) != 0 && errno != EEXIST) return AssetStatus::io_error;
  const Descriptor assets(::openat(project.get(), kAssetsFolder.data(), kDirectoryFlags | O_NOFOLLOW));
  if (!assets.valid()) return AssetStatus::unsafe;

  const AssetStatus published = asset_detail::publish_copy(assets.get(), name, bytes);
  if (published != AssetStatus::ok) return published;
  // The entry for a newly made assets folder lives in the project folder, which therefore needs
  // its own flush.
  file_detail::sync_directory(project.get());
  return AssetStatus::ok;
}

}  // namespace

AssetStatus read_asset(const AssetReference& reference, bool model, const AssetRoots& roots,
                       std::vector<std::uint8_t>& out) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  try {
    return read_unlocked(reference, model, roots, out);
  } catch (const std::exception&) {  // out of memory
    return AssetStatus::io_error;
  }
}

std::uint32_t unhonoured_switches(const DeviceState& state) {
  const std::uint32_t cabinet = parameter_index(static_cast<std::uint32_t>(Parameter::cabinet_enabled));
  const std::uint32_t calibration = parameter_index(static_cast<std::uint32_t>(Parameter::calibration_enabled));
  std::uint32_t lacking = 0;
  // An IR with the cabinet on, origin 1 and no explicit choice sets the bit; origin 2 or an
  // explicit choice keeps it clear. Without an IR it stays clear too, and resolve_assets answers
  // absent for that case instead.
  if (state.ir.location != 0 && state.values[cabinet] != 0.0f && state.cabinet_origin != 2 && !state.cabinet_explicit)
    lacking |= 1u << cabinet;
  if (state.values[calibration] != 0.0f && state.calibration_origin == 0) lacking |= 1u << calibration;
  return lacking;
}

std::uint32_t yield_unhonoured_switches(DeviceState& state) {
  const std::uint32_t lacking = unhonoured_switches(state);
  // A mask of 0b101 zeroes values 0 and 2. Both tests above require a non-zero value, so a second
  // call on the same state returns 0. The mask has 32 bits, so the shift relies on there being no
  // more than 32 values.
  for (std::uint32_t i = 0; i < state.values.size(); ++i)
    if (lacking & (1u << i)) state.values[i] = 0.0f;
  return lacking;
}

AssetStatus resolve_assets(const DeviceState& state, const AssetRoots& roots, PreparedAssets& out) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (!valid_state(state)) return AssetStatus::invalid;
  const bool has_model = state.model.location != 0;
  const bool has_ir = state.ir.location != 0;
  const bool cabinet_on = state.values[parameter_index(static_cast<std::uint32_t>(Parameter::cabinet_enabled))] != 0.0f;
  // Settings the chain cannot honour are refused before any file is touched.
  if (has_model && (state.model.sample_rate != 48000 || state.model.channels != 1)) return AssetStatus::unsupported;
  if (unhonoured_switches(state) != 0) return AssetStatus::unsupported;

  PreparedAssets assets;
  // A state without a model passes the earlier checks and gets absent from this call, because its
  // location is 0.
  AssetStatus status = read_asset(state.model, true, roots, assets.model);
  if (status != AssetStatus::ok) return status;
  if (has_ir) {
    status = read_asset(state.ir, false, roots, assets.ir);
    if (status != AssetStatus::ok) return status;
  } else if (cabinet_on) {
    return AssetStatus::absent;
  }
  out = std::move(assets);
  return AssetStatus::ok;
}

AssetStatus collect_asset(const AssetReference& reference, bool model, const AssetRoots& roots, bool sharing,
                          AssetReference& out) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (!valid_reference(reference, model)) return AssetStatus::invalid;
  // Rights 0 and 1 forbid the copy, 2 allows it as long as sharing is false, and 3 allows it
  // either way. Built-in content is refused whatever its rights.
  if (built_in(reference, roots) || reference.copy_rights < 2 || (sharing && reference.copy_rights != 3)) {
    return AssetStatus::not_permitted;
  }
  std::vector<std::uint8_t> bytes;
  const AssetStatus read = read_asset(reference, model, roots, bytes);
  if (read != AssetStatus::ok) return read;

  const std::string name = asset_detail::collected_name(reference, model);
  try {
    const AssetStatus copied = copy_into_project(bytes, name, roots);
    if (copied != AssetStatus::ok) return copied;
    out = asset_detail::collected_reference(reference, name);
    return AssetStatus::ok;
  } catch (const std::exception&) {  // a refused destination, a failed flush, out of memory
    return AssetStatus::io_error;
  }
}

namespace asset_detail {

AssetStatus publish_copy(int assets, const std::string& name, std::span<const std::uint8_t> bytes) {
  try {
    const SaveResult saved = file_detail::atomic_write_at(assets, name, bytes, std::nullopt);
    // Status 1 means the name is already taken. That still counts as success if the file there
    // holds the same bytes, so collecting an asset twice returns ok both times.
    if (saved.status == 1) return keep_existing_copy(assets, name, bytes);
    return saved.status == 0 ? AssetStatus::ok : AssetStatus::io_error;
  } catch (const std::exception&) {  // a failed flush, out of memory
    return AssetStatus::io_error;
  }
}

AssetReference collected_reference(const AssetReference& reference, const std::string& name) {
  AssetReference collected = reference;
  collected.location = 2;
  collected.path = std::string(kAssetsFolder) + "/" + name;
  // A project reference keeps the source_path it came with, since its own path is relative to the
  // project and says nothing about the origin.
  if (reference.location == 3) collected.source_path = reference.path;
  return collected;
}

std::string collected_name(const AssetReference& reference, bool model) {
  return hex_digest(reference.sha256) + (model ? ".nam" : ".wav");
}

}  // namespace asset_detail
}  // namespace zendri::amp
